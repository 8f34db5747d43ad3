#include "cli/failure.h"

#include <cstdio>
#include <mutex>

#include "cli/commands.h"
#include "cli/text.h"
#include "filter/filter.h"

namespace cli {

std::string resultWords(int32_t code)
{
    const char* text = fltResultText(code);
    return text ? text : "failed";
}

std::string resultTag(int32_t code)
{
    const char* name = fltResultName(code);
    return name ? std::string("(") + name + ")" : "(result " + std::to_string(code) + ")";
}

std::string Failure::line() const
{
    std::string text = file_.empty() ? std::string(what()) : file_ + ": " + what();
    if (code_ != 0)
        text += " " + resultTag(code_);
    return text;
}

void check(int32_t result, const std::string& file, const char* what)
{
    if (result == FLT_SUCCESS)
        return;
    throw Failure(file, what ? what : resultWords(result), result);
}

void reportFailure(const std::string& line)
{
    static std::mutex stderrMutex;
    std::lock_guard<std::mutex> lock(stderrMutex);
    // The line carries names from the command line and from files.
    std::fprintf(stderr, "%s\n", printable(line).c_str());
    std::fflush(stderr);
}

}  // namespace cli
