// psdfilter: reads and writes Photoshop files from the command line.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/output_files.h"
#include "cli/standard_output.h"
#include "cli/text.h"
#include "api/psdfilter.h"

#ifndef PSDFILTER_VERSION
// Used when the build defines no version; it must be a string literal or other text that can be
// appended to a std::string.
#define PSDFILTER_VERSION "0"
#endif

namespace {

// The command's name appears both in front and in the help hint: a usage error from edit starts
// with "psdfilter edit: error:" and ends by pointing to 'psdfilter edit --help'.
void usageLine(const cli::UsageError& error)
{
    const std::string prefix = error.command().empty() ? "psdfilter" : "psdfilter " + error.command();
    const std::string line = prefix + ": error: " + error.what() + " (see '" + prefix + " --help')";
    std::fprintf(stderr, "%s\n", cli::printable(line).c_str());
}

// Returns the exit status: 2 for wrong usage, 1 for any other exception, otherwise what the
// command returns.
int run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    cli::Options options;
    // Set before parsing, so that the options start from the library's default limit.
    options.maxPixels = PSDFILTER_DEFAULT_MAX_PIXELS;
    try {
        size_t i = 0;
        // Options before the command.
        for (; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--help" || arg == "-h" || arg == "help") {
                // Only the bare word help looks at the next argument; --help and -h print the
                // general help whatever follows.
                if (arg == "help" && i + 1 < args.size()) {
                    const char* text = cli::commandHelp(args[i + 1]);
                    if (!text)
                        throw cli::UsageError("", "unknown command '" + args[i + 1] + "'");
                    cli::writeStandardOutput(text);
                    return 0;
                }
                cli::writeStandardOutput(cli::toolHelp());
                return 0;
            }
            if (arg == "--version") {
                cli::writeStandardOutput(std::string("psdfilter ") + PSDFILTER_VERSION + "\n");
                return 0;
            }
            // The index is passed by address so that an option can also consume its value; the
            // loop then steps past the last argument used.
            if (cli::takeCommonOption("", args, &i, options)) {
                continue;
            } else if (!arg.empty() && arg[0] == '-') {
                throw cli::UsageError("", "unknown option '" + arg + "'");
            } else {
                // The first argument that is no option is the command, and i stays on it. An empty
                // argument also ends up here and is refused below as an unknown command.
                break;
            }
        }
        if (i >= args.size()) {
            // Help that was not asked for goes to standard error, keeping standard output empty
            // for a script.
            std::fputs(cli::toolHelp(), stderr);
            return 2;
        }
        const std::string command = args[i];
        // Everything after the command is left for it to parse, along with the common options
        // already taken.
        const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        if (command == "info")
            return cli::runInfo(rest, options);
        if (command == "decode")
            return cli::runDecode(rest, options);
        if (command == "render")
            return cli::runRender(rest, options);
        if (command == "encode")
            return cli::runEncode(rest, options);
        if (command == "extract")
            return cli::runExtract(rest, options);
        if (command == "edit")
            return cli::runEdit(rest, options);
        throw cli::UsageError("", "unknown command '" + command + "'");
    } catch (const cli::UsageError& error) {
        usageLine(error);
        return 2;
    } catch (const std::exception& error) {
        // Only the exception's text is carried over, with the tool's name standing where a file
        // name would.
        cli::reportFailure(cli::Failure("psdfilter", error.what()).line());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before any command runs, so the handlers are in place when the first temporary output
    // is made.
    cli::installInterruptCleanup();
    // One budget for every read of the run, however many run at once.
    psdfilter_set_memory_budget(cli::defaultMemoryBudget());
    // The run's status passes through here, and what comes back is the exit status.
    return cli::finishStandardOutput(run(argc, argv));
}
