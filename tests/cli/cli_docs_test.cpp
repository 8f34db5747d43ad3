// The manual page and the shell completions against the tool's own help:
// every command the help lists, and every option of the tool and of each
// command, is described in the manual page (in the command's section, or
// among the options every command takes) and offered by the bash and zsh
// completions (for that command). A command or option added to the tool
// without them fails here.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tool_run.h"

namespace {

using tooltest::slurp;

std::string help(const std::vector<std::string>& args)
{
    const tooltest::ToolRun run = tooltest::runTool(args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    return run.out;
}

// The text from the first line that starts with `from` up to (not including)
// the first line after it that starts with one of `to`.
std::string between(const std::string& text, const std::string& from, const std::vector<std::string>& to)
{
    size_t start = text.rfind(from, 0) == 0 ? 0 : text.find("\n" + from);
    if (start == std::string::npos)
        return "";
    start = text.find('\n', start + 1);
    if (start == std::string::npos)
        return "";
    size_t end = std::string::npos;
    for (const std::string& marker : to)
        end = std::min(end, text.find("\n" + marker, start));
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool isWordCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The options a text names: "-j", "--max-pixels", "-0", ... (a dash after a
// word character or a dash, as in "top-left", starts no option).
std::set<std::string> optionsIn(const std::string& text)
{
    std::set<std::string> found;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-' || (i > 0 && (isWordCharacter(text[i - 1]) || text[i - 1] == '-')))
            continue;
        size_t end = i + 1;
        if (end < text.size() && text[end] == '-')
            ++end;
        const bool letter = end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]));
        const bool zero = end == i + 1 && end < text.size() && text[end] == '0' &&
                          (end + 1 == text.size() || !isWordCharacter(text[end + 1]));
        if (!letter && !zero)
            continue;
        while (end < text.size() && (isWordCharacter(text[end]) || text[end] == '-'))
            ++end;
        found.insert(text.substr(i, end - i));
        i = end;
    }
    return found;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The options of a command's help: those of its usage lines (up to the
// first blank line) and the ones each line of its option list starts with
// (up to the words that describe them, after two spaces).
std::set<std::string> optionsOfCommandHelp(const std::string& text)
{
    std::set<std::string> found = optionsIn(text.substr(0, text.find("\n\n")));
    for (const std::string& line : linesOf(text)) {
        const size_t start = line.find_first_not_of(' ');
        if (start < 2 || start == std::string::npos || line[start] != '-')
            continue;
        for (const std::string& option : optionsIn(line.substr(start, line.find("  ", start) - start)))
            found.insert(option);
    }
    return found;
}

bool names(const std::string& text, const std::string& option)
{
    return optionsIn(text).count(option) > 0;
}

// The commands of the tool's help: the first word of each line of its
// "Commands:" list.
std::set<std::string> commandsOfHelp(const std::string& toolHelp)
{
    std::set<std::string> commands;
    for (const std::string& line : linesOf(between(toolHelp, "Commands:", {"\n"}))) {
        if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || !std::islower(static_cast<unsigned char>(line[2])))
            continue;
        commands.insert(line.substr(2, line.find(' ', 2) - 2));
    }
    return commands;
}

// The manual page's source as text: "\-" as "-", font changes dropped.
std::string manualText()
{
    const std::string source = slurp(std::string(PSDFILTER_SOURCE_DIR) + "/cli/psdfilter.1");
    std::string text;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\' && i + 1 < source.size() && source[i + 1] == '-') {
            text += '-';
            ++i;
        } else if (source[i] == '\\' && i + 2 < source.size() && source[i + 1] == 'f') {
            i += 2;
        } else {
            text += source[i];
        }
    }
    return text;
}

// The text after `start` up to the first `end` after it ("" when `start`
// is not there).
std::string after(const std::string& text, const std::string& start, const std::string& end)
{
    const size_t from = text.find(start);
    if (from == std::string::npos)
        return "";
    const size_t to = text.find(end, from + start.size());
    return text.substr(from + start.size(), to == std::string::npos ? std::string::npos : to - from - start.size());
}

// A shell variable's definition in a script: name="..." or name=(...) on
// lines of their own, also with "local".
std::string definitionOf(const std::string& script, const std::string& name)
{
    for (const std::string& line : linesOf(script)) {
        std::string text = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
        if (text.rfind("local ", 0) == 0)
            text = text.substr(text.find_first_not_of(' ', 6));
        if (text.rfind("local -a ", 0) == 0 || text.rfind(name + "=", 0) != 0)
            continue;
        if (text.compare(name.size() + 1, 2, "(\n") == 0 || text == name + "=(")
            return after(script, "\n" + line + "\n", "\n  )");
        return text.substr(name.size() + 1);
    }
    return "";
}

// `text` followed by the definitions of the shell variables it uses
// ($name), and of those they use, a few levels deep.
std::string withDefinitions(const std::string& script, const std::string& text)
{
    std::string expanded = text;
    std::set<std::string> seen;
    for (int level = 0; level < 3; ++level) {
        const std::string current = expanded;
        for (size_t at = current.find('$'); at != std::string::npos; at = current.find('$', at + 1)) {
            size_t end = at + 1;
            while (end < current.size() && isWordCharacter(current[end]))
                ++end;
            const std::string name = current.substr(at + 1, end - at - 1);
            if (!name.empty() && seen.insert(name).second)
                expanded += " " + definitionOf(script, name);
        }
    }
    return expanded;
}

// A completion's branch for `command` ("  decode) ... ;;"), with the
// variables it uses followed by their definitions.
std::string completionBranch(const std::string& script, const std::string& command)
{
    for (size_t at = script.find(command + ") "); at != std::string::npos; at = script.find(command + ") ", at + 1)) {
        const size_t lineStart = script.rfind('\n', at);
        if (lineStart == std::string::npos || script.find_first_not_of(' ', lineStart + 1) != at)
            continue;
        const size_t end = script.find(";;", at);
        return withDefinitions(script, script.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return "";
}

TEST(CliDocs, ManualAndCompletionsCoverEveryCommandAndOption)
{
    const std::string toolHelp = help({"--help"});
    const std::set<std::string> commands = commandsOfHelp(toolHelp);
    ASSERT_GE(commands.size(), 5u) << toolHelp;
    const std::set<std::string> toolOptions = optionsIn(between(toolHelp, "Options:", {"\n"}));
    ASSERT_TRUE(toolOptions.count("--jobs") && toolOptions.count("--version")) << toolHelp;

    const std::string manual = manualText();
    const std::string manualOptions = between(manual, ".SH OPTIONS", {".SH"});
    const std::string bash = slurp(std::string(PSDFILTER_SOURCE_DIR) + "/cli/completion/psdfilter.bash");
    const std::string zsh = slurp(std::string(PSDFILTER_SOURCE_DIR) + "/cli/completion/_psdfilter");
    const std::string bashCommands = " " + after(bash, "local commands=\"", "\"") + " ";
    const std::string bashCommon = after(bash, "local common=\"", "\"");
    const std::string zshCommon = after(zsh, "common=(", "\n  )");
    ASSERT_GT(bashCommands.size(), 2u);
    ASSERT_FALSE(bashCommon.empty());
    ASSERT_FALSE(zshCommon.empty());

    for (const std::string& option : toolOptions) {
        EXPECT_TRUE(names(manualOptions, option)) << "the manual page's OPTIONS lack " << option;
        EXPECT_TRUE(names(bash, option)) << "the bash completion lacks " << option;
        EXPECT_TRUE(names(zsh, option)) << "the zsh completion lacks " << option;
    }
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const std::string section = between(manual, ".SS " + command, {".SS", ".SH"});
        EXPECT_FALSE(section.empty()) << "the manual page has no section for " << command;
        EXPECT_NE(bashCommands.find(" " + command + " "), std::string::npos) << "bash lacks the command";
        EXPECT_NE(zsh.find("'" + command + ":"), std::string::npos) << "zsh lacks the command";
        const std::string bashBranch = completionBranch(bash, command);
        EXPECT_FALSE(bashBranch.empty()) << "bash has no branch for the command";
        const std::string zshText = completionBranch(zsh, command);
        EXPECT_FALSE(zshText.empty()) << "zsh has no branch for the command";
        for (const std::string& option : optionsOfCommandHelp(help({command, "--help"}))) {
            EXPECT_TRUE(names(section, option) || names(manualOptions, option))
                << "the manual page lacks " << command << " " << option;
            EXPECT_TRUE(names(bashBranch, option) || names(bashCommon, option))
                << "the bash completion lacks " << command << " " << option;
            EXPECT_TRUE(names(zshText, option) || names(zshCommon, option))
                << "the zsh completion lacks " << command << " " << option;
        }
    }
}

}  // namespace

#endif  // PSDFILTER_CLI
