// Command-line parsing shared by the commands: options in the forms
// "--name value", "--name=value" and "-j4", "--" to end the options, strict
// numbers, and usage errors that name the command.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

// A mistake in the command line. Shown as one line with a pointer to --help;
// the exit status is 2.
class UsageError : public std::runtime_error {
public:
    UsageError(std::string command, const std::string& message)
        : std::runtime_error(message), command_(std::move(command))
    {
    }
    const std::string& command() const { return command_; }

private:
    std::string command_;
};

struct Options {
    int jobs = 0;  // 0: the number of cores
    bool help = false;
    uint64_t maxPixels = 0;  // the largest image or layer decoded (width x height); 0: no limit
};

// Options every command takes, before or after its name: -j/--jobs N,
// --max-pixels N and --memory-budget SIZE (which sets the library's budget
// for the whole run at once, psdfilter_set_memory_budget). True when
// `args[*index]` was one; it then moves *index past the option's value.
bool takeCommonOption(const std::string& command, const std::vector<std::string>& args, size_t* index,
                      Options& options);

// Walks the arguments of one command.
class ArgCursor {
public:
    ArgCursor(std::string command, std::vector<std::string> args, Options& options);

    // Next argument; false at the end. Handles -j/--jobs and --help itself,
    // and everything after "--" counts as an operand.
    bool next();
    const std::string& current() const { return args_[index_]; }
    bool isOperand() const;

    // True when the current argument is the option `name` ("--layer" or
    // "--layer=…").
    bool is(const char* name) const;
    // The option's value, from "=value" or the next argument.
    std::string value();
    // True when the current argument is the flag `name`, an option that
    // takes no value; "--json=no" is a UsageError rather than the flag.
    bool isFlag(const char* name) const;
    // A second value of an option that takes two: the next argument.
    std::string secondValue();

    [[noreturn]] void unknown() const;
    const std::string& command() const { return command_; }

private:
    std::string command_;
    std::vector<std::string> args_;
    Options& options_;
    size_t index_ = 0;
    bool started_ = false;
    bool operandsOnly_ = false;
};

// A decimal integer in [minimum, maximum], or a UsageError naming `what`.
int64_t parseInteger(const std::string& command, const std::string& text, int64_t minimum, int64_t maximum,
                     const std::string& what);

int parseJobs(const std::string& command, const std::string& text);

// Throws a UsageError when "-" (standard input) is among `inputs` more than once.
void refuseStandardInputTwice(const std::string& command, const std::vector<std::string>& inputs);
// 0 (no limit) up to 2^62.
uint64_t parseMaxPixels(const std::string& command, const std::string& text);
// Bytes, with K, M, G or T for powers of 1024 ("512M", "8G"); 0 for none.
uint64_t parseMemorySize(const std::string& command, const std::string& text);

// The memory the tool's reads hold at once, together, unless --memory-budget
// says otherwise: half the machine's memory, and never less than what one
// read may hold by itself.
uint64_t defaultMemoryBudget();

}  // namespace cli
