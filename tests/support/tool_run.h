// Running the built psdfilter tool as a person or a script would: arguments,
// exit status, standard output and error, peak memory, and a scratch folder
// for the files it leaves. Shared by the tool's tests in tests/cli/.
#pragma once

#ifdef PSDFILTER_CLI

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tooltest {

namespace fs = std::filesystem;

// Bounds on the tool's peak memory. The address sanitizer's runtime pads every
// allocation and keeps freed blocks in quarantine, so in that build the same
// program holds several times the pages; its bounds are scaled to match.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kMemoryScale = 4;
#else
inline constexpr long kMemoryScale = 1;
#endif

constexpr long peakBoundKilobytes(long megabytes)
{
    return megabytes * 1024 * kMemoryScale;
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
    long peakKilobytes = 0;  // the tool's peak resident memory
    std::vector<std::string> errLines() const;
};

std::string slurp(const fs::path& path);

// A fresh folder, removed with everything in it at the end.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    // Every path below the folder, relative to it.
    std::set<std::string> listing() const;

private:
    fs::path path_;
};

// Where the run's standard streams go, beyond the defaults (standard input
// this process's, standard output and error captured).
struct ToolIo {
    std::string cwd;         // the folder the tool runs in; empty: this one
    std::string stdinPath;   // a file to read standard input from
    std::string stdoutPath;  // a file (or device, such as /dev/full) to write standard output to; not captured
};

ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd = "");
ToolRun runTool(const std::vector<std::string>& args, const ToolIo& io);

// The tool run by /bin/sh with `prefix` before it (a ulimit, say), in `cwd`;
// the tool's path is $0 there and its arguments "$@".
ToolRun runToolInShell(const std::string& prefix, const std::vector<std::string>& args, const std::string& cwd);

// A file of samples/ in the source tree.
std::string sample(const std::string& name);

}  // namespace tooltest

#endif
