// Runs a shell command line, as a script would run the tool: its exit
// status, standard output and standard error.
#pragma once

#include <string>
#include <vector>

namespace support {

struct ShellRun {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    std::vector<std::string> errLines() const;
    std::vector<std::string> outLines() const;
};

// Runs `command` with /bin/sh -c in the folder `cwd` (the current one when
// empty), standard input from /dev/null unless the command redirects it.
ShellRun runShell(const std::string& command, const std::string& cwd = "");

// `text` quoted for the shell.
std::string shellQuote(const std::string& text);

}  // namespace support
