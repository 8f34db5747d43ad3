// The one kind of failure the tool reports: which file, what went wrong in
// words, and the library's result code when there is one. Every command
// turns a failure into exactly one line on standard error.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace cli {

class Failure : public std::runtime_error {
public:
    // `code` is a library or kernel result; 0 when the failure has none.
    Failure(std::string file, std::string what, int32_t code = 0)
        : std::runtime_error(what), file_(std::move(file)), code_(code)
    {
    }

    const std::string& file() const { return file_; }
    int32_t code() const { return code_; }

    // "scan.psd: not a Photoshop file (FLT_ERR_FORMAT)"
    std::string line() const;

private:
    std::string file_;
    int32_t code_;
};

// The words for a result code, and its name in parentheses: "(FLT_ERR_READ)",
// or "(result 7)" for a code that is not in the table.
std::string resultWords(int32_t code);
std::string resultTag(int32_t code);

// Throws the failure for a library result other than FLT_SUCCESS, using the
// table's words unless `what` gives better ones.
void check(int32_t result, const std::string& file, const char* what = nullptr);

}  // namespace cli
