// The one kind of failure the tool reports: which file, what went wrong in
// words, and the result code when there is one. Every command turns a
// failure into exactly one line on standard error.
//
// Codes are shown by the filter's names (FLT_ERR_READ, ...), whichever
// library gave them: the public library's codes carry the same values where
// both have one, and its own few (an unknown layer index, a layer without
// pixels) are given the filter's names for the same thing (toolCode), so
// that scripts see one set of names.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace cli {

class Failure : public std::runtime_error {
public:
    // `code` is a filter, library or kernel result; 0 when the failure has none.
    Failure(std::string file, std::string what, int32_t code = 0)
        : std::runtime_error(what), file_(std::move(file)), code_(code)
    {
    }

    const std::string& file() const { return file_; }
    int32_t code() const { return code_; }

    // "scan.psd: error: not a Photoshop file (FLT_ERR_FORMAT)"
    std::string line() const;

private:
    std::string file_;
    int32_t code_;
};

// The filter's code for a public library result (PSDFILTER_ERR_*).
int32_t toolCode(int libraryResult);

// The words for a code, and its name in parentheses: "(FLT_ERR_READ)", or
// "(result 7)" for a code that is not in the table.
std::string resultWords(int32_t code);
std::string resultTag(int32_t code);
// The code's name ("FLT_ERR_READ"), or an empty string for an unknown code.
std::string resultName(int32_t code);

// Throws the failure for a filter result other than FLT_SUCCESS, using the
// table's words unless `what` gives better ones.
void check(int32_t result, const std::string& file, const char* what = nullptr);

}  // namespace cli
