// The one kind of failure the tool reports: which file, what went wrong in
// words, and the result code when there is one. Every command turns a
// failure into exactly one line on standard error.
//
// Codes are the public library's (PSDFILTER_ERR_READ, ...), shown by its
// names, also for the tool's own failures (an output that cannot be made is
// PSDFILTER_ERR_CREATE), so that scripts see one set of names.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "api/psdfilter.h"

namespace cli {

class Failure : public std::runtime_error {
public:
    // `code` is a PSDFILTER_ERR_* result; 0 when the failure has none.
    Failure(std::string file, std::string what, int32_t code = 0)
        : std::runtime_error(what), file_(std::move(file)), code_(code)
    {
    }

    const std::string& file() const { return file_; }
    int32_t code() const { return code_; }

    // "scan.psd: error: not a Photoshop file: signature 'GIF8' (PSDFILTER_ERR_FORMAT)"
    std::string line() const;

private:
    std::string file_;
    int32_t code_;
};

// The words for a code, and its name in parentheses: "(PSDFILTER_ERR_READ)", or
// "(result 7)" for a code that is not in the table.
std::string resultWords(int32_t code);
std::string resultTag(int32_t code);
// The code's name ("PSDFILTER_ERR_READ"), or an empty string for an unknown code.
std::string resultName(int32_t code);

// The words for a failed call of the library: what it said was wrong and
// where (psdfilter_last_error of `doc`, or of the thread's last open with
// null), or the code's words when it said nothing more.
std::string libraryWords(const psdfilter_document* doc, int32_t code);

}  // namespace cli
