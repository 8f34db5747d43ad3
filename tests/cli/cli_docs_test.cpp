// The manual page and the shell completions against the tool's own help:
// every command the help lists, and every option of the tool and of each
// command, is described in the manual page (in the command's section, or
// among the options every command takes) and offered by the bash and zsh
// completions (for that command). A command or option added to the tool
// without them fails here.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "tests/support/shell_run.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string help(const std::string& args)
{
    const support::ShellRun run = support::runShell(support::shellQuote(PSDFILTER_CLI) + " " + args);
    EXPECT_EQ(run.status, 0) << args << ": " << run.err;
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
    size_t end = std::string::npos;
    for (const std::string& marker : to)
        end = std::min(end, text.find("\n" + marker, start));
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The options a text names: "-j", "--max-pixels", ... (a dash after a word
// character, as in "top-left", is no option).
std::set<std::string> optionsIn(const std::string& text)
{
    static const std::regex option(R"((?:^|[^\w-])(--?[A-Za-z][A-Za-z0-9-]*))");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

// The options of a command's help: those of its usage lines (up to the
// first blank line) and the ones each line of its option list starts with
// (up to the words that describe them, after two spaces).
std::set<std::string> optionsOfCommandHelp(const std::string& text)
{
    const size_t blank = text.find("\n\n");
    std::set<std::string> found = optionsIn(text.substr(0, blank));
    static const std::regex listed(R"((?:^|\n) {2,}(-[^\n]*?)(?: {2,}|\n|$))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), listed); it != std::sregex_iterator(); ++it)
        for (const std::string& option : optionsIn((*it)[1]))
            found.insert(option);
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
    const std::string list = between(toolHelp, "Commands:", {"\n"});
    static const std::regex line(R"(\n  ([a-z]+) )");
    std::set<std::string> commands;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), line); it != std::sregex_iterator(); ++it)
        commands.insert((*it)[1]);
    return commands;
}

// The manual page's source as text: "\-" as "-", font changes dropped.
std::string manualText()
{
    std::string text = slurp(std::string(PSDFILTER_SOURCE_DIR) + "/cli/psdfilter.1");
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return text;
}

// The zsh completion's branch for `command`, with the variables it uses
// replaced by their definitions.
std::string zshBranch(const std::string& zsh, const std::string& command)
{
    const std::regex branch("\n\\s+" + command + R"(\) ([\s\S]*?);;)");
    std::smatch match;
    if (!std::regex_search(zsh, match, branch))
        return "";
    std::string text = match[1];
    static const std::regex variable(R"(\$(\w+))");
    std::string expanded = text;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), variable); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        std::smatch definition;
        if (std::regex_search(zsh, definition, std::regex("\n\\s*(?:local )?" + name + R"(=([\s\S]*?)\n)")))
            expanded += " " + definition[1].str();
    }
    return expanded;
}

TEST(CliDocs, ManualAndCompletionsCoverEveryCommandAndOption)
{
    const std::string toolHelp = help("--help");
    const std::set<std::string> commands = commandsOfHelp(toolHelp);
    ASSERT_GE(commands.size(), 5u) << toolHelp;
    const std::set<std::string> toolOptions = optionsIn(between(toolHelp, "Options:", {"\n"}));
    ASSERT_TRUE(toolOptions.count("--jobs") && toolOptions.count("--version")) << toolHelp;

    const std::string manual = manualText();
    const std::string manualOptions = between(manual, ".SH OPTIONS", {".SH"});
    const std::string bash = slurp(std::string(PSDFILTER_SOURCE_DIR) + "/cli/completion/psdfilter.bash");
    const std::string zsh = slurp(std::string(PSDFILTER_SOURCE_DIR) + "/cli/completion/_psdfilter");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(bash, match, std::regex(R"(local commands="([^"]*)\")")));
    const std::string bashCommands = " " + match[1].str() + " ";
    ASSERT_TRUE(std::regex_search(bash, match, std::regex(R"(local common="([^"]*)\")")));
    const std::string bashCommon = match[1];
    ASSERT_TRUE(std::regex_search(zsh, match, std::regex(R"(common=\(([\s\S]*?)\n\s*\))")));
    const std::string zshCommon = match[1];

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
        std::string bashBranch;
        if (std::regex_search(bash, match, std::regex("\n\\s+" + command + R"(\) ([^\n]*))")))
            bashBranch = match[1];
        const std::string zshText = zshBranch(zsh, command);
        EXPECT_FALSE(zshText.empty()) << "zsh has no branch for the command";
        for (const std::string& option : optionsOfCommandHelp(help(command + " --help"))) {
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
