/*
 * Walks one command's arguments and turns option text into checked numbers, throwing UsageError
 * with the command's name on a mistake. ArgCursor::next consumes the options common to every
 * command through takeCommonOption and stops at each other argument, which the command then
 * classifies and may follow with a call for its value. All of these share index_, so taking a
 * value also moves the walk past it. The methods that look at the current argument index args_
 * unchecked and are valid only after next has returned true.
 */
#include "cli/args.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/psdfilter.h"
#include "toolkit/toolkit.h"

namespace cli {

ArgCursor::ArgCursor(std::string command, std::vector<std::string> args, Options& options)
    : command_(std::move(command)), args_(std::move(args)), options_(options)
{
}

bool ArgCursor::next()
{
    for (;;) {
        // The first call must look at index 0, so the step forward happens only from the second
        // turn on. It also passes a value that value() or takeCommonOption left the index on.
        if (started_)
            ++index_;
        started_ = true;
        if (index_ >= args_.size())
            return false;
        const std::string& arg = args_[index_];
        // Tested before "--" itself, so only the first "--" is a marker: "-- -- -h" yields the
        // operands "--" and "-h".
        if (operandsOnly_)
            return true;
        if (arg == "--") {
            operandsOnly_ = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options_.help = true;
            continue;
        }
        if (takeCommonOption(command_, args_, &index_, options_))
            continue;
        return true;
    }
}

bool ArgCursor::isOperand() const
{
    // An empty argument counts as an operand, and so does a lone "-", which names standard input.
    const std::string& arg = args_[index_];
    return operandsOnly_ || arg.empty() || arg[0] != '-' || arg == "-";
}

bool ArgCursor::is(const char* name) const
{
    if (operandsOnly_)
        return false;
    const std::string& arg = args_[index_];
    const size_t length = std::strlen(name);
    // The character after the name must be the end or '=', so "--layer" matches "--layer=2" but
    // not "--layers".
    return arg.compare(0, length, name) == 0 && (arg.size() == length || arg[length] == '=');
}

bool ArgCursor::isFlag(const char* name) const
{
    if (!is(name))
        return false;
    if (args_[index_].size() != std::strlen(name))
        throw UsageError(command_, "option '" + std::string(name) + "' takes no value, not '" + args_[index_] + "'");
    return true;
}

std::string ArgCursor::value()
{
    const std::string arg = args_[index_];
    // The split is at the first '=', so "--layer=a=b" gives "a=b" and "--report=" gives an empty
    // string, which callers have to refuse themselves. A separate value is taken even when it
    // starts with '-'.
    const size_t equals = arg.find('=');
    if (equals != std::string::npos)
        return arg.substr(equals + 1);
    if (index_ + 1 >= args_.size())
        throw UsageError(command_, "option '" + arg + "' needs a value");
    return args_[++index_];
}

std::string ArgCursor::secondValue()
{
    if (index_ + 1 >= args_.size())
        throw UsageError(command_, "option needs two values, after '" + args_[index_] + "'");
    return args_[++index_];
}

void ArgCursor::unknown() const
{
    throw UsageError(command_, "unknown option '" + args_[index_] + "'");
}

int64_t parseInteger(const std::string& command, const std::string& text, int64_t minimum, int64_t maximum,
                     const std::string& what)
{
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Empty text needs its own test, because strtoll then leaves end on the terminator, just as
    // after a complete number.
    if (text.empty() || *end != '\0' || errno == ERANGE || value < minimum || value > maximum)
        throw UsageError(command, what + " must be a whole number from " + std::to_string(minimum) + " to " +
                                      std::to_string(maximum) + ", not '" + text + "'");
    return value;
}

int parseJobs(const std::string& command, const std::string& text)
{
    return static_cast<int>(parseInteger(command, text, 1, 1024, "the number of jobs"));
}

void refuseStandardInputTwice(const std::string& command, const std::vector<std::string>& inputs)
{
    int count = 0;
    for (const std::string& input : inputs)
        count += input == "-" ? 1 : 0;
    if (count > 1)
        throw UsageError(command, "standard input ('-') can be read only once");
}

uint64_t parseMaxPixels(const std::string& command, const std::string& text)
{
    return static_cast<uint64_t>(parseInteger(command, text, 0, int64_t{1} << 62, "--max-pixels"));
}

uint64_t parseMemorySize(const std::string& command, const std::string& text)
{
    std::string digits = text;
    unsigned shift = 0;
    if (!digits.empty()) {
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
        const char* units = "KMGT";
        // strchr also finds the terminating NUL of "KMGT", hence the test of unit. For "512M" the
        // match is at position 1, so shift is 20 and "512" is left to parse.
        if (const char* found = std::strchr(units, unit); found && unit != '\0') {
            shift = 10 * static_cast<unsigned>(found - units + 1);
            digits.pop_back();
        }
    }
    // Limiting the number before the shift keeps the result within 2^62: with M at most 2^42 is
    // accepted, and 512 becomes 536870912.
    const auto most = static_cast<int64_t>((uint64_t{1} << 62) >> shift);
    const int64_t value = parseInteger(command, digits, 0, most, "--memory-budget");
    return static_cast<uint64_t>(value) << shift;
}

uint64_t defaultMemoryBudget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageBytes = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot tell; the machine then counts as 0 and krnMemBudget()
    // decides.
    const uint64_t machine = pages > 0 && pageBytes > 0 ? uint64_t(pages) * uint64_t(pageBytes) : 0;
    return std::max<uint64_t>(machine / 2, krnMemBudget());
}

bool takeCommonOption(const std::string& command, const std::vector<std::string>& args, size_t* index,
                      Options& options)
{
    const std::string& arg = args[*index];
    // Moves the caller's index onto the value, while arg stays bound to the option for the error
    // message.
    auto valueAfter = [&]() -> const std::string& {
        if (*index + 1 >= args.size())
            throw UsageError(command, "option '" + arg + "' needs a number");
        return args[++*index];
    };
    if (arg == "-j" || arg == "--jobs") {
        options.jobs = parseJobs(command, valueAfter());
    } else if (arg.rfind("--jobs=", 0) == 0) {
        options.jobs = parseJobs(command, arg.substr(7));
    } else if (arg.size() > 2 && arg.rfind("-j", 0) == 0) {
        options.jobs = parseJobs(command, arg.substr(2));
    } else if (arg == "--max-pixels") {
        options.maxPixels = parseMaxPixels(command, valueAfter());
    } else if (arg.rfind("--max-pixels=", 0) == 0) {
        options.maxPixels = parseMaxPixels(command, arg.substr(13));
    } else if (arg == "--memory-budget") {
        psdfilter_set_memory_budget(parseMemorySize(command, valueAfter()));
    } else if (arg.rfind("--memory-budget=", 0) == 0) {
        psdfilter_set_memory_budget(parseMemorySize(command, arg.substr(16)));
    } else {
        return false;
    }
    return true;
}

}  // namespace cli
