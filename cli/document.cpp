/*
 * Turns a path or standard input into an open document of the library, and a failure on the way
 * into a Failure with words for the user. An InputFile comes first and settles whether the bytes
 * are held in memory or read from the path; Document then picks the matching open call by whether
 * `bytes()` is null. A Document keeps a pointer to its InputFile, which therefore has to outlive
 * it. When the open fails, the first 26 bytes of the input are read again to say what is wrong
 * with it.
 */
#include "cli/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "filter/filter.h"
#include "psd/limits.h"

namespace cli {
namespace {

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
// `be16` returns an unsigned 32-bit value, so the shift by 16 cannot overflow a signed int: bytes
// 00 00 75 30 give 30000.
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

// Reads everything a descriptor gives until its end.
std::shared_ptr<const std::vector<uint8_t>> readAll(int fd, const std::string& shown)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    try {
        std::vector<uint8_t>& data = *bytes;
        size_t used = 0;
        data.resize(1 << 16);
        for (;;) {
            // A full buffer is doubled before the read, since a read of zero bytes would return 0
            // and pass for the end of the input.
            if (used == data.size())
                data.resize(data.size() * 2);
            const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
            if (got == 0)
                break;
            if (got < 0) {
                // A signal that interrupts the read has lost no data, so the same read is tried
                // again.
                if (errno == EINTR)
                    continue;
                throw Failure(shown, std::string("cannot read the input: ") + std::strerror(errno), FLT_ERR_READ);
            }
            used += static_cast<size_t>(got);
        }
        // Cuts off the part of the buffer that no read filled, so that the size is the number of
        // bytes received.
        data.resize(used);
        data.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        throw Failure(shown, "not enough memory to hold the input", FLT_ERR_NO_MEMORY);
    }
    return bytes;
}

const char* modeWords(uint32_t mode)
{
    switch (mode) {
    case 0: return "bitmap";
    case 1: return "grayscale";
    case 2: return "indexed";
    case 3: return "RGB";
    case 4: return "CMYK";
    case 7: return "multichannel";
    case 8: return "duotone";
    case 9: return "Lab";
    default: return "unknown mode";
    }
}

// Words for a failed open that say what the input is rather than what the
// reader tripped on.
std::string openFailureWords(const InputFile& input, int32_t code)
{
    // 26 bytes is the whole fixed header: signature, version at 4, channels at 12, height at 14,
    // width at 18, depth at 22 and mode at 24, all big-endian. A shorter input gives fewer, so
    // `got` is checked before a field is used.
    const std::vector<uint8_t> start = input.start(26);
    const size_t got = start.size();
    if (got < 4 || std::memcmp(start.data(), "8BPS", 4) != 0)
        return got == 0 ? "empty file, not a Photoshop file" : "not a Photoshop file";
    const uint32_t version = got >= 6 ? be16(start.data() + 4) : 0;
    if (code == FLT_ERR_FORMAT) {
        // The checks go from the general to the particular: version, then size, then kind of
        // image. The size limit depends on the version, which is known to be 1 or 2 once this test
        // is passed.
        if (got >= 6 && version != 1 && version != 2)
            return "unknown Photoshop file version " + std::to_string(version);
        if (got >= 22) {
            const uint32_t height = be32(start.data() + 14);
            const uint32_t width = be32(start.data() + 18);
            const uint32_t most = psd::maxSide(static_cast<uint16_t>(version));
            if (width > most || height > most)
                return "the header claims " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels, more than a " + (version == 2 ? "large-document (PSB)" : "Photoshop") +
                       " file can hold (" + std::to_string(most) + " x " + std::to_string(most) + ")";
        }
        // With version and size ruled out, the message lists mode, depth and channels, such as
        // "unsupported image: Lab, 16 bits per sample, 3 channels".
        if (got == 26) {
            const uint32_t channels = be16(start.data() + 12);
            return std::string("unsupported image: ") + modeWords(be16(start.data() + 24)) + ", " +
                   std::to_string(be16(start.data() + 22)) + " bits per sample, " + std::to_string(channels) +
                   (channels == 1 ? " channel" : " channels");
        }
        return resultWords(code);
    }
    if (code == FLT_ERR_READ)
        return got < 26 ? "truncated file: the header is incomplete" : "truncated or malformed file";
    return resultWords(code);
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
        throw Failure(path_, std::string("cannot open the file: ") + std::strerror(errno), FLT_ERR_OPEN);
    if (S_ISDIR(status.st_mode))
        throw Failure(path_, "cannot open the file: it is a folder", FLT_ERR_OPEN);
    // For a regular file `bytes_` stays null, which tells Document to open it by its path.
    if (S_ISREG(status.st_mode))
        return;
    // A named pipe, a device or a socket: read once, into memory.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(path_, std::string("cannot open the file: ") + std::strerror(errno), FLT_ERR_OPEN);
    // The descriptor is a plain int that no destructor closes, so a Failure from `readAll` has to
    // pass through here to close it.
    try {
        bytes_ = readAll(fd, path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

// May return fewer than `count` bytes, or none when the file cannot be opened or read; callers go
// by the size of the result. `pread` at offset 0 reads the start whatever was read before.
std::vector<uint8_t> InputFile::start(size_t count) const
{
    if (bytes_)
        return std::vector<uint8_t>(bytes_->begin(), bytes_->begin() + static_cast<std::ptrdiff_t>(
                                                                            std::min(count, bytes_->size())));
    std::vector<uint8_t> out(count);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t got = ::pread(fd, out.data(), count, 0);
    ::close(fd);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

Document::Document(const InputFile& input, const ReadSettings& settings) : input_(&input)
{
    int result = PSDFILTER_OK;
    if (const std::vector<uint8_t>* bytes = input.bytes())
        result = psdfilter_open_memory(bytes->data(), bytes->size(), &doc_);
    else
        result = psdfilter_open(input.path().c_str(), &doc_);
    // When the file could not be opened at all there is no content to judge, so the header is
    // looked at only for the other codes.
    if (result != PSDFILTER_OK) {
        const int32_t code = toolCode(result);
        throw Failure(input.path(), code == FLT_ERR_OPEN ? "cannot open the file" : openFailureWords(input, code),
                      code);
    }
    result = psdfilter_get_info(doc_, &info_);
    if (result != PSDFILTER_OK) {
        // A constructor that throws gets no destructor call, so the handle is closed here or it
        // would leak.
        psdfilter_close(doc_);
        doc_ = nullptr;
        const int32_t code = toolCode(result);
        throw Failure(input.path(), "cannot read the image resources: " + resultWords(code), code);
    }
    psdfilter_set_max_pixels(doc_, settings.maxPixels);
    psdfilter_set_threads(doc_, settings.threads);
}

// `input_` stays null, so `path()` returns the given name, and with `owned_` false neither a throw
// here nor the destructor closes the caller's handle.
Document::Document(psdfilter_document* borrowed, std::string path)
    : path_(std::move(path)), owned_(false), doc_(borrowed)
{
    const int result = psdfilter_get_info(doc_, &info_);
    if (result != PSDFILTER_OK)
        throw Failure(path_, "cannot read the image resources: " + resultWords(toolCode(result)), toolCode(result));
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
    // A wrong index gets its own words, with the valid count: "no layer 5 (the file has 3
    // layers)".
    if (result == PSDFILTER_ERR_INDEX)
        throw Failure(path(), "no layer " + std::to_string(index) + " (the file has " +
                                  std::to_string(info_.layer_count) +
                                  (info_.layer_count == 1 ? " layer)" : " layers)"),
                      FLT_ERR_LAYER_INDEX);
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
    // Built from the length, as building it from the pointer alone would stop at the first NUL in
    // the name.
    return std::string(name, length);
}

void Document::setThreads(int threads)
{
    psdfilter_set_threads(doc_, threads);
}

// Chooses the words by the library's own result and falls back on those of the tool's code, while
// the Failure carries the tool's code in either case. With "layer 3" as `what`, a result without
// pixels reads "layer 3: holds no pixels"; an empty `what` leaves out the prefix.
Failure Document::failure(int result, const std::string& what) const
{
    const int32_t code = toolCode(result);
    std::string words;
    switch (result) {
    case PSDFILTER_ERR_READ: words = "truncated or malformed image data"; break;
    case PSDFILTER_ERR_COMPRESSION: words = "unknown compression of the image data"; break;
    case PSDFILTER_ERR_UNSUPPORTED: words = psdfilter_error_text(result); break;
    case PSDFILTER_ERR_TOO_LARGE:
        words = "more memory than one read may use, or than the run's memory budget leaves it (--memory-budget)";
        break;
    case PSDFILTER_ERR_NO_PIXELS: words = "holds no pixels"; break;
    default: words = resultWords(code); break;
    }
    return Failure(path(), what.empty() ? words : what + ": " + words, code);
}

}  // namespace cli
