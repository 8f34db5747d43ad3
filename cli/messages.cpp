#include "cli/messages.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "cli/text.h"

namespace cli {
namespace {

std::mutex& stderrMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The progress line as it stands on the terminal; empty when none is shown.
std::string& shownProgress()
{
    static std::string text;
    return text;
}

constexpr const char* kEraseLine = "\r\033[K";

// One line on standard error, under the lock, with the progress line moved
// below it.
void writeLine(const std::string& line)
{
    const std::string shown = printable(line);
    std::lock_guard<std::mutex> lock(stderrMutex());
    const std::string& progress = shownProgress();
    if (!progress.empty())
        std::fputs(kEraseLine, stderr);
    std::fprintf(stderr, "%s\n", shown.c_str());
    if (!progress.empty())
        std::fputs(progress.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

void reportFailure(const std::string& line)
{
    writeLine(line);
}

void reportNotice(const std::string& subject, const std::string& words)
{
    writeLine(subject + ": note: " + words);
}

bool progressLineEnabled()
{
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

void showProgressLine(const std::string& text)
{
    if (!progressLineEnabled())
        return;
    const std::string shown = printable(text);
    std::lock_guard<std::mutex> lock(stderrMutex());
    std::fprintf(stderr, "%s%s", kEraseLine, shown.c_str());
    std::fflush(stderr);
    shownProgress() = shown;
}

void clearProgressLine()
{
    std::lock_guard<std::mutex> lock(stderrMutex());
    if (shownProgress().empty())
        return;
    std::fputs(kEraseLine, stderr);
    std::fflush(stderr);
    shownProgress().clear();
}

}  // namespace cli
