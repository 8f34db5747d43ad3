/*
 * Collects the options of a run over many files, completes its input list, names its outputs and
 * reports how each input ended. The options are taken one by one during the argument walk and
 * checked together afterwards. The listed inputs must be appended before batchNames runs, since a
 * name depends on the whole list and is matched to its input by position. BatchReport then
 * receives one record per input, possibly from several threads, and is committed once after the
 * last.
 */
#include "cli/batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "cli/failure.h"
#include "cli/output_files.h"
#include "cli/text.h"
#include "filter/filter.h"

namespace cli {

bool BatchOptions::take(ArgCursor& cursor)
{
    if (cursor.is("--files-from")) {
        filesFrom = cursor.value();
        // An empty string in filesFrom or report means the option was not given, so an empty value
        // has to be refused here.
        if (filesFrom.empty())
            throw UsageError(cursor.command(), "--files-from needs a file ('-' for standard input)");
    } else if (cursor.isFlag("-0") || cursor.isFlag("--null")) {
        nulSeparated = true;
    } else if (cursor.isFlag("--skip-existing")) {
        skipExisting = true;
    } else if (cursor.is("--report")) {
        report = cursor.value();
        if (report.empty())
            throw UsageError(cursor.command(), "--report needs a file ('-' for standard output)");
    } else {
        return false;
    }
    return true;
}

void BatchOptions::check(const std::string& command, const std::vector<std::string>& operands) const
{
    // This can be judged only after the whole command line is read, because -0 may stand before
    // --files-from.
    if (nulSeparated && filesFrom.empty())
        throw UsageError(command, "-0 says how --files-from's list is separated, and needs --files-from");
    if (skipExisting && command == "info")
        throw UsageError(command, "info writes no files, so it has nothing to skip (--skip-existing)");
    if (report == "-" && command == "info")
        throw UsageError(command, "info prints to standard output: give --report a file");
    if (filesFrom == "-") {
        for (const std::string& operand : operands)
            if (operand == "-")
                throw UsageError(command, "standard input is the list of files (--files-from -), so it cannot be an input too");
    }
}

void appendListedInputs(const BatchOptions& options, std::vector<std::string>& inputs)
{
    if (options.filesFrom.empty())
        return;
    const bool standardInput = options.filesFrom == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(options.filesFrom.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(options.filesFrom, std::string("cannot open the list of files: ") + std::strerror(errno),
                      FLT_ERR_OPEN);
    const char separator = options.nulSeparated ? '\0' : '\n';
    const size_t first = inputs.size();
    std::string name;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved first, because close may overwrite errno before the message is built.
            const int error = errno;
            if (!standardInput)
                ::close(fd);
            throw Failure(options.filesFrom, std::string("cannot read the list of files: ") + std::strerror(error),
                          FLT_ERR_READ);
        }
        if (got == 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != separator) {
                // name outlives each buffer, so a name cut by the 65536-byte boundary is joined
                // again. Empty names are dropped: "a\n\nb\n" gives a and b.
                name += buffer[i];
            } else if (!name.empty()) {
                inputs.push_back(std::move(name));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // name is gathered.
                name.clear();
            }
        }
    }
    if (!standardInput)
        ::close(fd);
    // The last name needs no separator after it.
    if (!name.empty())
        inputs.push_back(std::move(name));
    if (options.filesFrom == "-") {
        // Starts at first, so it judges only names from the list; BatchOptions::check has already
        // refused "-" among the operands.
        for (size_t i = first; i < inputs.size(); ++i)
            if (inputs[i] == "-")
                throw Failure(options.filesFrom,
                              "the list names standard input ('-'), which is the list itself", FLT_ERR_OPEN);
    }
}

std::vector<std::string> batchNames(const std::vector<std::string>& inputs, const std::string& folder,
                                    const std::string& suffix, std::vector<std::string>* collisions)
{
    std::vector<std::string> stems;
    stems.reserve(inputs.size());
    // Maps each stem to the positions of its inputs in ascending order, so front() is the group's
    // first input.
    std::unordered_map<std::string, std::vector<size_t>> sharing;
    for (size_t i = 0; i < inputs.size(); ++i) {
        stems.push_back(inputs[i] == "-" ? std::string("stdin") : fileStem(inputs[i]));
        sharing[stems.back()].push_back(i);
    }
    std::vector<std::string> names(inputs.size());
    std::unordered_set<std::string> taken;
    taken.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Standard input keeps "stdin" even in a shared group, as "-" has no file name to fall
        // back on.
        const std::string wanted = sharing[stems[i]].size() > 1 && inputs[i] != "-" ? baseName(inputs[i]) : stems[i];
        std::string name = wanted;
        // insert fails while a name is taken, and numbered names go through the same test, so they
        // cannot collide either. With ".png", the inputs a/p.psd, b/p.psd and b/p.psb share the
        // stem p and become p.psd.png, p.psd-2.png and p.psb.png.
        for (size_t n = 2; !taken.insert(name + suffix).second; ++n)
            name = wanted + "-" + std::to_string(n);
        names[i] = name + suffix;
    }
    if (collisions) {
        // One line a group, in the order of the group's first input.
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::vector<size_t>& group = sharing[stems[i]];
            // Skipping all but the front member gives a group its one line.
            if (group.size() < 2 || group.front() != i)
                continue;
            std::string line = "inputs that would share the name '" + folder + "/" + stems[i] + suffix + "' are named";
            for (size_t k = 0; k < group.size(); ++k)
                line += (k == 0 ? " " : ", ") + inputs[group[k]] + " -> " + folder + "/" + names[group[k]];
            collisions->push_back(line);
        }
        // Inputs renamed only because another input's name was taken before them.
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::vector<size_t>& group = sharing[stems[i]];
            const std::string plain = group.size() > 1 && inputs[i] != "-" ? baseName(inputs[i]) : stems[i];
            // An input alone in its group can still lose its name to a fallback name: the stem
            // "p.psd" finds p.psd.png taken when two earlier inputs shared the stem p. Larger
            // groups were already reported by the loop above.
            if (group.size() == 1 && names[i] != plain + suffix)
                collisions->push_back("the name '" + folder + "/" + plain + suffix + "' is taken by another input: " +
                                      inputs[i] + " -> " + folder + "/" + names[i]);
        }
    }
    return names;
}

namespace {

const char* statusName(InputStatus status)
{
    switch (status) {
    case InputStatus::Done:
        return "done";
    case InputStatus::Failed:
        return "failed";
    case InputStatus::Skipped:
        return "skipped";
    }
    return "failed";
}

}  // namespace

// The file is opened here, so a target that cannot be made fails before the run reaches its
// inputs. An empty target leaves both members unset, which turns record and commit into no-ops.
BatchReport::BatchReport(const std::string& target)
{
    if (!target.empty() && target != "-")
        output_ = std::make_unique<OutputFile>(target);
    toStandardOutput_ = target == "-";
}

// Defined here because the header only declares OutputFile, and unique_ptr needs the complete type
// to destroy it.
BatchReport::~BatchReport() = default;

void BatchReport::record(const std::string& input, const InputOutcome& outcome)
{
    if (!output_ && !toStandardOutput_)
        return;
    std::string line = "{\"input\": " + jsonString(input) + ", \"status\": \"" + statusName(outcome.status) + "\"";
    line += ", \"error\": " + (outcome.status == InputStatus::Failed ? jsonString(outcome.error) : std::string("null"));
    // A code that resultName has no word for is written as null, the same as code 0.
    const std::string code = outcome.code != 0 ? resultName(outcome.code) : std::string();
    line += ", \"code\": " + (code.empty() ? std::string("null") : jsonString(code));
    line += ", \"outputs\": [";
    for (size_t i = 0; i < outcome.outputs.size(); ++i)
        line += (i ? ", " : "") + jsonString(outcome.outputs[i]);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", outcome.seconds);
    line += std::string("], \"seconds\": ") + seconds + "}\n";
    // The line is built before the lock is taken, so threads wait only for the write and flush,
    // and lines never mix.
    std::lock_guard<std::mutex> lock(mutex_);
    std::FILE* stream = toStandardOutput_ ? stdout : output_->stream();
    // A failed write does not stop the run; it is remembered here and thrown by commit.
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0)
        failed_ = true;
}

// Reads failed_ without the lock, so it must be called after the last record has returned.
void BatchReport::commit()
{
    if (toStandardOutput_) {
        if (failed_ || std::fflush(stdout) != 0)
            throw Failure("-", "cannot write the report to standard output", FLT_ERR_WRITE);
        return;
    }
    if (!output_)
        return;
    // Throwing before output_->commit() keeps an incomplete report from being put in place.
    if (failed_)
        throw Failure(output_->target(), std::string("cannot write the report: ") + std::strerror(errno),
                      FLT_ERR_WRITE);
    output_->commit();
}

}  // namespace cli
