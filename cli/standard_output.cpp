/*
 * Writes text to stdout and remembers the first error, which the closing flush turns into the exit
 * status.
 */
#include "cli/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/failure.h"
#include "cli/messages.h"
#include "filter/filter.h"

namespace cli {
namespace {

int firstError = 0;  // errno of the first failed write; -1 when it gave none

void noteFailure()
{
    if (firstError == 0)
        firstError = errno != 0 ? errno : -1;
}

}  // namespace

void writeStandardOutput(const std::string& text)
{
    // Cleared first, because a failing write need not set errno and an old value would be reported
    // as the reason.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        noteFailure();
}

int finishStandardOutput(int status)
{
    errno = 0;
    // Buffered text may fail only at the flush; ferror also catches an earlier error the stream
    // still remembers.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        noteFailure();
    if (firstError == 0)
        return status;
    const std::string reason = firstError > 0 ? std::strerror(firstError) : "a write failed";
    reportFailure(Failure("standard output", "cannot write: " + reason, FLT_ERR_WRITE).line());
    return 1;
}

}  // namespace cli
