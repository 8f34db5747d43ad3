/*
 * Runs the tool as a child process and collects its results. The child points its standard streams
 * at files in a temporary folder, changes directory and execs, while the parent waits, turns the
 * wait status into one number and reads the files back into a ToolRun. That folder lives until the
 * run function returns, so the files must be read before then.
 */
#include "tests/support/tool_run.h"

#ifdef PSDFILTER_CLI

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tooltest {

namespace {

constexpr const char* kTime = "/usr/bin/time";

}  // namespace

std::vector<std::string> ToolRun::errLines() const
{
    std::vector<std::string> lines;
    std::istringstream stream(err);
    // "a\n\nb\n" gives "a", "" and "b": blank lines count, but the final newline adds no entry.
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::string slurp(const fs::path& path)
{
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

WorkDir::WorkDir()
{
    std::string pattern = (fs::temp_directory_path() / "psdfilter-cli-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern then holds the real folder name.
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
}

WorkDir::~WorkDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::set<std::string> WorkDir::listing() const
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(path_))
        names.insert(fs::relative(entry.path(), path_).string());
    return names;
}

ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd)
{
    ToolIo io;
    io.cwd = cwd;
    return runTool(args, io);
}

ToolRun runTool(const std::vector<std::string>& args, const ToolIo& io)
{
    WorkDir capture;
    const std::string outPath = io.stdoutPath.empty() ? capture / "stdout" : io.stdoutPath;
    const std::string errPath = capture / "stderr";
    const std::string rssPath = capture / "rss";
    // Tested before the fork so that parent and child agree on whether the rss file will exist.
    const bool timed = ::access(kTime, X_OK) == 0;
    const pid_t child = ::fork();
    if (child == 0) {
        if (!io.stdinPath.empty()) {
            const int in = ::open(io.stdinPath.c_str(), O_RDONLY);
            ::dup2(in, 0);
        }
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Comes after the opens, so relative stream paths resolve against the caller's folder, not
        // io.cwd.
        if (!io.cwd.empty() && ::chdir(io.cwd.c_str()) != 0)
            ::_exit(126);
        // GNU time, when there, measures the tool's peak memory: a child
        // forked from this process would count this process's pages too.
        std::vector<std::string> copies;
        if (timed)
            copies = {kTime, "--quiet", "-f", "%M", "-o", rssPath};
        copies.push_back(PSDFILTER_CLI);
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of copies, which must not change from here on.
        for (std::string& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(copies[0].c_str(), argv.data());
        ::_exit(127);
    }
    ToolRun run;
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    run.peakKilobytes = usage.ru_maxrss;
    if (timed)
        run.peakKilobytes = std::atol(slurp(rssPath).c_str());
    // Exit code 3 stays 3; death by signal 11 gives 139. A failed chdir shows as 126, a failed
    // exec as 127.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (io.stdoutPath.empty())
        run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

ToolRun runToolInShell(const std::string& prefix, const std::vector<std::string>& args, const std::string& cwd)
{
    // The words after the script become $0 and "$@", so arguments need no quoting. exec replaces
    // the shell, so limits set by prefix still hold and the status is the tool's own.
    std::vector<std::string> shell = {"-c", prefix + "; exec \"$0\" \"$@\"", PSDFILTER_CLI};
    shell.insert(shell.end(), args.begin(), args.end());
    WorkDir capture;
    const std::string outPath = capture / "stdout";
    const std::string errPath = capture / "stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Unlike in runTool, an empty cwd fails here and gives 126.
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> argv;
        std::string binary = "/bin/sh";
        argv.push_back(binary.data());
        for (std::string& arg : shell)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    // peakKilobytes keeps its default of 0, as memory is not measured here.
    ToolRun run;
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

std::string sample(const std::string& name)
{
    return std::string(PSDFILTER_SOURCE_DIR) + "/samples/" + name;
}

}  // namespace tooltest

#endif
