/*
 * Runs a command line through /bin/sh and captures its output and error streams in two temporary
 * files, read back and removed once the child has ended. With files instead of pipes, the child
 * cannot block on a full pipe while the parent only waits.
 */
#include "tests/support/shell_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace support {
namespace {

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final newline adds no empty line, but inner blank lines stay: "a\n\nb\n" gives "a", "",
    // "b".
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::string slurpAndRemove(const std::string& path)
{
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    ::unlink(path.c_str());
    return text;
}

}  // namespace

std::vector<std::string> ShellRun::errLines() const
{
    return linesOf(err);
}

std::vector<std::string> ShellRun::outLines() const
{
    return linesOf(out);
}

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

ShellRun runShell(const std::string& command, const std::string& cwd)
{
    // Writable arrays, because mkstemp replaces the X's in place; the resulting names are needed
    // again for reading back.
    char outPath[] = "/tmp/psdfilter-shell-out-XXXXXX";
    char errPath[] = "/tmp/psdfilter-shell-err-XXXXXX";
    const int out = ::mkstemp(outPath);
    const int err = ::mkstemp(errPath);
    ShellRun run;
    if (out < 0 || err < 0)
        return run;
    const pid_t child = ::fork();
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or flush twice.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A shell killed by a signal gives 128 plus its number, so SIGKILL (9) reads as 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurpAndRemove(outPath);
    run.err = slurpAndRemove(errPath);
    return run;
}

}  // namespace support
