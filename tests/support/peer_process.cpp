/*
 * Starts a child program with fork and execv, collects its standard output through a pipe and
 * reports its exit status. The check for psd_tools is built on this: it runs a one-line import and
 * looks only at the status. A separate helper turns hex text into bytes.
 */
#include "tests/support/peer_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace fixture {

bool executable(const char* path)
{
    return ::access(path, X_OK) == 0;
}

std::string runProgram(const std::vector<std::string>& argv, int* status, const std::vector<std::string>& env)
{
    // Set first, so that the early returns below already report failure.
    if (status)
        *status = -1;
    if (argv.empty())
        return {};
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return {};
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        // putenv keeps the pointer instead of copying the text; the strings in env stay alive
        // until execv replaces the process.
        for (const std::string& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent's write end has to be closed by now, or read would never see the end of the
    // output.
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(pipeFds[0]);
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (status)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

bool havePsdTools()
{
    if (!executable(kPeerPython))
        return false;
    int status = -1;
    runProgram({kPeerPython, "-c", "import psd_tools"}, &status);
    return status == 0;
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    if (hex == "-")
        return out;
    out.reserve(hex.size() / 2);
    // An unpaired last digit is ignored, so "0aff1" gives 0x0A and 0xFF.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace fixture
