// What the commands that work through many files share: the list of inputs
// read from a file (--files-from, -0), skipping inputs whose outputs exist
// (--skip-existing), a report with one JSON line per input (--report), and
// the names of a batch's outputs, which never collide.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/args.h"

namespace cli {

class OutputFile;

struct BatchOptions {
    std::string filesFrom;  // a file of input names, "-" for standard input; empty: none
    bool nulSeparated = false;
    bool skipExisting = false;
    std::string report;  // the report's file, "-" for standard output; empty: none

    // True when the cursor's current argument is one of these options
    // (which it then takes, with its value).
    bool take(ArgCursor& cursor);
    // Throws UsageError for options the command does not take (info writes
    // no outputs, so it has no --skip-existing), options that do not go
    // together, and standard input named twice (as the list and an input).
    void check(const std::string& command, const std::vector<std::string>& operands) const;
};

// The inputs given in the file --files-from names, appended to `inputs`:
// one name a line (empty lines skipped), or with -0 names ended by NUL
// bytes. Throws Failure when the list cannot be read.
void appendListedInputs(const BatchOptions& options, std::vector<std::string>& inputs);

// The names of a batch's outputs, one for each input, none the same: an
// input's name without its extension ("poster" for "art/poster.psd";
// "stdin" for standard input), or, when several inputs would share that,
// with their extension kept ("poster.psd", "poster.psb"), and when they
// still would, "-2", "-3", ... after the later ones, in the inputs' order.
// `collisions` receives one line for each group of inputs that would have
// shared a name, saying what each is named instead.
std::vector<std::string> batchNames(const std::vector<std::string>& inputs, const std::string& folder,
                                    const std::string& suffix, std::vector<std::string>* collisions);

// How one input of a batch ended.
enum class InputStatus { Done, Failed, Skipped };

struct InputOutcome {
    InputStatus status = InputStatus::Done;
    std::string error;  // the failure's words, for Failed
    int32_t code = 0;   // its result code, 0 when it has none
    std::vector<std::string> outputs;
    double seconds = 0;
};

// The report of --report: one JSON object a line, written as each input
// ends (so lines come in the order the inputs end, not the order given):
//   {"input": "a.psd", "status": "done" | "failed" | "skipped",
//    "error": null | "...", "code": null | "FLT_ERR_READ",
//    "outputs": ["out/a.png"], "seconds": 0.0123}
// The file appears whole when the run ends, as every output does.
class BatchReport {
public:
    // No report when `target` is empty; standard output for "-"; else a
    // file (or a pipe or device, written through). Throws Failure when the
    // report cannot be made.
    explicit BatchReport(const std::string& target);
    ~BatchReport();
    BatchReport(const BatchReport&) = delete;
    BatchReport& operator=(const BatchReport&) = delete;

    bool enabled() const { return output_ != nullptr || toStandardOutput_; }
    // Safe to call from several threads.
    void record(const std::string& input, const InputOutcome& outcome);
    // Puts the report in place. Throws Failure.
    void commit();

private:
    std::unique_ptr<OutputFile> output_;
    bool toStandardOutput_ = false;  // "-": lines go to standard output as they are made
    std::mutex mutex_;
    bool failed_ = false;  // a line could not be written
};

// Measures the time one input takes.
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace cli
