#include "cli/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>


namespace cli {
namespace {

// Reads everything a descriptor gives until its end.
std::shared_ptr<const std::vector<uint8_t>> readAll(int fd, const std::string& shown)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    try {
        std::vector<uint8_t>& data = *bytes;
        size_t used = 0;
        data.resize(1 << 16);
        for (;;) {
            if (used == data.size())
                data.resize(data.size() * 2);
            const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
            if (got == 0)
                break;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                throw Failure(shown, std::string("cannot read the input: ") + std::strerror(errno), PSDFILTER_ERR_READ);
            }
            used += static_cast<size_t>(got);
        }
        data.resize(used);
        data.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        throw Failure(shown, "not enough memory to hold the input", PSDFILTER_ERR_NO_MEMORY);
    }
    return bytes;
}

}  // namespace

InputFile::InputFile(std::string path) : path_(std::move(path))
{
    if (fromStandardInput()) {
        bytes_ = readAll(STDIN_FILENO, "standard input");
        return;
    }
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0)
        throw Failure(path_, std::string("cannot open the file: ") + std::strerror(errno), PSDFILTER_ERR_OPEN);
    if (S_ISDIR(status.st_mode))
        throw Failure(path_, "cannot open the file: it is a folder", PSDFILTER_ERR_OPEN);
    if (S_ISREG(status.st_mode))
        return;
    // A named pipe, a device or a socket: read once, into memory.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(path_, std::string("cannot open the file: ") + std::strerror(errno), PSDFILTER_ERR_OPEN);
    try {
        bytes_ = readAll(fd, path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

Document::Document(const InputFile& input, const ReadSettings& settings) : input_(&input)
{
    int result = PSDFILTER_OK;
    if (const std::vector<uint8_t>* bytes = input.bytes())
        result = psdfilter_open_memory(bytes->data(), bytes->size(), &doc_);
    else
        result = psdfilter_open(input.path().c_str(), &doc_);
    if (result != PSDFILTER_OK)
        throw Failure(input.path(), libraryWords(nullptr, result), result);
    result = psdfilter_get_info(doc_, &info_);
    if (result != PSDFILTER_OK) {
        const std::string words = libraryWords(doc_, result);
        psdfilter_close(doc_);
        doc_ = nullptr;
        throw Failure(input.path(), "cannot read the image resources: " + words, result);
    }
    psdfilter_set_max_pixels(doc_, settings.maxPixels);
    psdfilter_set_threads(doc_, settings.threads);
}

Document::Document(psdfilter_document* borrowed, std::string path)
    : path_(std::move(path)), owned_(false), doc_(borrowed)
{
    const int result = psdfilter_get_info(doc_, &info_);
    if (result != PSDFILTER_OK)
        throw Failure(path_, "cannot read the image resources: " + libraryWords(doc_, result), result);
}

Document::~Document()
{
    if (owned_)
        psdfilter_close(doc_);
}

psdfilter_layer Document::layer(int index) const
{
    psdfilter_layer layer{};
    const int result = psdfilter_get_layer(doc_, index, &layer);
    if (result == PSDFILTER_ERR_INDEX)
        throw Failure(path(), "no layer " + std::to_string(index) + " (the file has " +
                                  std::to_string(info_.layer_count) +
                                  (info_.layer_count == 1 ? " layer)" : " layers)"),
                      PSDFILTER_ERR_INDEX);
    if (result != PSDFILTER_OK)
        throw failure(result, "layer " + std::to_string(index));
    return layer;
}

std::string Document::layerName(int index) const
{
    const char* name = nullptr;
    size_t length = 0;
    const int result = psdfilter_get_layer_name(doc_, index, &name, &length);
    if (result != PSDFILTER_OK)
        throw failure(result, "layer " + std::to_string(index));
    return std::string(name, length);
}

void Document::setThreads(int threads)
{
    psdfilter_set_threads(doc_, threads);
}

Failure Document::failure(int result, const std::string& what) const
{
    std::string words = psdfilter_last_error(doc_);
    if (words.empty()) {
        switch (result) {
        case PSDFILTER_ERR_READ: words = "truncated or malformed image data"; break;
        case PSDFILTER_ERR_COMPRESSION: words = "unknown compression of the image data"; break;
        case PSDFILTER_ERR_TOO_LARGE: words = "more memory than one read may use"; break;
        case PSDFILTER_ERR_NO_PIXELS: words = "holds no pixels"; break;
        default: words = resultWords(result); break;
        }
    }
    // The process's budget is the run's: say how to give it more.
    if (result == PSDFILTER_ERR_TOO_LARGE && words.find("process's budget") != std::string::npos)
        words += " (--memory-budget)";
    // The library's detail may name the layer already ("layer 4, channel 2: ...").
    if (what.empty() || words.rfind(what, 0) == 0)
        return Failure(path(), words, result);
    return Failure(path(), what + ": " + words, result);
}

}  // namespace cli
