// The tool's use of the public library (<psdfilter/psdfilter.h>) for
// everything it reads: opening an input (a file, or standard input read
// into memory), the document's settings, and failures turned into the
// tool's one-line reports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "cli/failure.h"

namespace cli {

// An input as the command line names it: a path, or "-" for standard
// input. Standard input, and named pipes or devices given by path, cannot
// be read at random places, so they are read whole into memory once; a
// regular file is read where it lies.
class InputFile {
public:
    // Throws Failure when the input cannot be opened or read.
    explicit InputFile(std::string path);

    const std::string& path() const { return path_; }
    bool fromStandardInput() const { return path_ == "-"; }
    // The bytes held in memory, or null for a file read where it lies.
    const std::vector<uint8_t>* bytes() const { return bytes_.get(); }
    // The first bytes of the input (up to `count`), for the words of a
    // failure that say what the input is.
    std::vector<uint8_t> start(size_t count) const;

private:
    std::string path_;
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// What every read of a document may use.
struct ReadSettings {
    uint64_t maxPixels = PSDFILTER_DEFAULT_MAX_PIXELS;  // 0: no limit
    int threads = 0;                                     // 0: every core
};

// An open document. Used by one thread at a time; a command that reads one
// input on several threads opens it once per thread.
class Document {
public:
    // Opens and parses the input's structure (no pixel is read). Throws
    // Failure with words that say what the input is when it is no readable
    // Photoshop file.
    Document(const InputFile& input, const ReadSettings& settings);
    // A document opened elsewhere, named `path` in messages: used, not
    // closed, with the settings it has.
    Document(psdfilter_document* borrowed, std::string path);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    psdfilter_document* handle() const { return doc_; }
    const std::string& path() const { return input_ ? input_->path() : path_; }
    const psdfilter_info& info() const { return info_; }
    int layerCount() const { return info_.layer_count; }

    // Layer `index`'s record; throws Failure for an index the file has not.
    psdfilter_layer layer(int index) const;
    // Its name, whole (a name may hold NUL characters).
    std::string layerName(int index) const;

    void setThreads(int threads);

    // The failure for a result of a read: the file, `what` ("layer 3") and
    // the words of the result.
    Failure failure(int result, const std::string& what) const;

private:
    const InputFile* input_ = nullptr;
    std::string path_;  // the name of a borrowed document
    bool owned_ = true;
    psdfilter_document* doc_ = nullptr;
    psdfilter_info info_{};
};

}  // namespace cli
