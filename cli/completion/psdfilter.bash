# bash completion for psdfilter                                -*- shell-script -*-
# Commands, each command's options, and file names of the kinds each place
# takes (PSD and PSB inputs, PNG images, folders).

_psdfilter()
{
    local cur prev command i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}

    local commands="info decode render encode extract edit help"
    local common="-j --jobs --max-pixels --memory-budget -h --help"

    # The command is the first word that is no option (nor an option's value).
    command=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -j|--jobs|--max-pixels|--memory-budget) ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    # Values of options.
    case $prev in
        -j|--jobs|--max-pixels|--memory-budget|--layer|--bits|--group)
            if [[ $command == encode && $prev == --layer ]]; then
                COMPREPLY=($(compgen -f -X '!*.[pP][nN][gG]' -- "$cur") $(compgen -d -- "$cur"))
            elif [[ $prev == --bits ]]; then
                COMPREPLY=($(compgen -W "1 8 16 24 48" -- "$cur"))
            fi
            return ;;
        --depth)
            COMPREPLY=($(compgen -W "1 8 16 24 32 48" -- "$cur")); return ;;
        --compression)
            COMPREPLY=($(compgen -W "fast default small" -- "$cur")); return ;;
        -o|--output-folder)
            COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --files-from|--report)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --merged)
            COMPREPLY=($(compgen -f -X '!*.[pP][nN][gG]' -- "$cur") $(compgen -d -- "$cur")); return ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$common --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options inputs='!*.[pP][sS][dDbB]'
    local batch="--files-from -0 --null --skip-existing --report"
    case $command in
        info) options="--layers --json --files-from -0 --null --report" ;;
        decode) options="--layer --depth --compression -o --output-folder $batch" ;;
        render) options="--comp --depth --compression -o --output-folder $batch" ;;
        encode) options="--bits --layer --group --end-group --merged"; inputs='!*.[pP][nN][gG]' ;;
        extract) options="--compression --smart-objects $batch" ;;
        edit) options="--rename --hide --show --opacity --fill --blend --move --replace --delete --add" ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
    else
        # Inputs of the command's kind, outputs of any name, and folders.
        COMPREPLY=($(compgen -f -X "$inputs" -- "$cur") $(compgen -d -- "$cur"))
        [[ $command == decode || $command == render ]] &&
            COMPREPLY+=($(compgen -f -X '!*.[pP][nN][gG]' -- "$cur"))
        [[ $command == encode ]] && COMPREPLY+=($(compgen -f -X '!*.[pP][sS][dDbB]' -- "$cur"))
    fi
} &&
    complete -o filenames -F _psdfilter psdfilter
