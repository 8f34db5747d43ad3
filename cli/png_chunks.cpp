#include "cli/png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace cli {
namespace {

constexpr size_t kSignatureBytes = 8;
constexpr size_t kHeaderBytes = 8;  // length and type
constexpr size_t kCrcBytes = 4;
constexpr uint32_t kLongestChunk = 0x7FFFFFFF;
// Ancillary chunks handed on are tiny (tRNS 256 bytes, pHYs 9); one longer
// than this is not a sound one and is left out.
constexpr uint32_t kLongestSmallChunk = 1024;
constexpr uint8_t kPaletteType = 3;
constexpr uint32_t kMostPaletteEntries = 256;

uint32_t be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool isLetter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A chunk whose first letter is upper case is critical: a reader that does
// not know it cannot read the image.
bool isCritical(const char* type)
{
    return (static_cast<uint8_t>(type[0]) & 0x20) == 0;
}

uint32_t crcOf(const char* type, const uint8_t* data, size_t length)
{
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    if (length > 0)
        crc = crc32(crc, data, static_cast<uInt>(length));
    return static_cast<uint32_t>(crc);
}

std::string checksumWords(const char* type)
{
    return std::string("the checksum (CRC) of the PNG's ") + type + " chunk does not match its data: the file is damaged";
}

}  // namespace

PngChunkFilter::PngChunkFilter(std::FILE* file) : file_(file) {}

int PngChunkFilter::read(spng_ctx*, void* user, void* destination, size_t length)
{
    return static_cast<PngChunkFilter*>(user)->fill(static_cast<uint8_t*>(destination), length);
}

bool PngChunkFilter::fail(std::string words)
{
    if (reason_.empty())
        reason_ = std::move(words);
    stage_ = Stage::End;
    return false;
}

bool PngChunkFilter::readExactly(uint8_t* out, size_t length)
{
    return std::fread(out, 1, length, file_) == length;
}

bool PngChunkFilter::skip(uint64_t bytes)
{
    if (bytes <= static_cast<uint64_t>(INT64_MAX) && ::fseeko(file_, static_cast<off_t>(bytes), SEEK_CUR) == 0)
        return true;
    // Not a file that seeks: read over it.
    uint8_t scratch[4096];
    while (bytes > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, sizeof scratch));
        if (!readExactly(scratch, n))
            return false;
        bytes -= n;
    }
    return true;
}

// The next chunk to hand on, stepping over those the encode does not use.
// False at the end of the file (reason_ empty) or on a damaged chunk.
bool PngChunkFilter::nextChunk()
{
    for (;;) {
        uint8_t header[kHeaderBytes];
        if (!readExactly(header, sizeof header))
            return false;
        const uint32_t length = be32(header);
        char type[5] = {};
        std::memcpy(type, header + 4, 4);
        if (!std::all_of(header + 4, header + 8, isLetter))
            return fail("the PNG's chunks are damaged (a chunk type that is not four letters)");
        if (length > kLongestChunk)
            return fail(std::string("the PNG's ") + type + " chunk claims " + std::to_string(length) +
                        " bytes, more than a PNG chunk can hold");
        const std::string name = type;
        if (name == "IDAT") {
            // Image data are streamed to the decoder, their checksum taken on the way.
            served_.assign(header, header + sizeof header);
            servedAt_ = 0;
            afterServed_ = Stage::Streamed;
            stage_ = Stage::Served;
            std::memcpy(type_, type, sizeof type_);
            left_ = length;
            crc_ = crcOf(type, nullptr, 0);
            return true;
        }
        const bool palette = name == "PLTE";
        const bool handedOn = name == "IHDR" || name == "IEND" || (palette && colourType_ == kPaletteType) ||
                              name == "tRNS" || name == "pHYs";
        if (!handedOn) {
            if (isCritical(type) && !palette)
                return fail(std::string("the PNG has a critical chunk \"") + type +
                            "\" that this reader does not know, so its image cannot be read");
            // Text, profiles, Exif, a colour image's suggested palette: not used.
            if (!skip(uint64_t{length} + kCrcBytes))
                return false;
            continue;
        }
        if (palette && (length % 3 != 0 || length / 3 > kMostPaletteEntries || length == 0))
            return fail(length % 3 != 0 ? "the PNG's palette (PLTE) is " + std::to_string(length) +
                                              " bytes, not a whole number of entries"
                                        : "the PNG's palette (PLTE) has " + std::to_string(length / 3) +
                                              " entries; a PNG's palette has 1 to 256");
        if (name == "IHDR" && length != 13)
            return fail("the PNG's header (IHDR) is " + std::to_string(length) + " bytes, not 13");
        if (length > kLongestSmallChunk) {
            if (!skip(uint64_t{length} + kCrcBytes))
                return false;
            continue;  // an ancillary chunk too long to be sound: left out
        }
        served_.assign(header, header + sizeof header);
        served_.resize(sizeof header + length + kCrcBytes);
        if (!readExactly(served_.data() + sizeof header, length + kCrcBytes))
            return false;
        const uint8_t* data = served_.data() + sizeof header;
        if (crcOf(type, data, length) != be32(data + length)) {
            if (isCritical(type))
                return fail(checksumWords(type));
            continue;  // an ancillary chunk that fails its checksum is left out
        }
        if (name == "IHDR")
            colourType_ = data[9];
        servedAt_ = 0;
        afterServed_ = name == "IEND" ? Stage::End : Stage::ChunkHeader;
        stage_ = Stage::Served;
        return true;
    }
}

int PngChunkFilter::fill(uint8_t* out, size_t length)
{
    while (length > 0) {
        switch (stage_) {
        case Stage::Signature:
            served_.resize(kSignatureBytes);
            if (!readExactly(served_.data(), kSignatureBytes))
                return SPNG_IO_EOF;
            servedAt_ = 0;
            afterServed_ = Stage::ChunkHeader;
            stage_ = Stage::Served;
            break;
        case Stage::ChunkHeader:
            if (!nextChunk())
                return reason_.empty() ? SPNG_IO_EOF : SPNG_IO_ERROR;
            break;
        case Stage::Served: {
            const size_t n = std::min(length, served_.size() - servedAt_);
            std::memcpy(out, served_.data() + servedAt_, n);
            servedAt_ += n;
            out += n;
            length -= n;
            if (servedAt_ == served_.size())
                stage_ = afterServed_;
            break;
        }
        case Stage::Streamed: {
            const size_t n = std::min<size_t>(length, left_);
            if (n > 0) {
                if (!readExactly(out, n))
                    return SPNG_IO_EOF;
                crc_ = static_cast<uint32_t>(crc32(crc_, out, static_cast<uInt>(n)));
                left_ -= static_cast<uint32_t>(n);
                out += n;
                length -= n;
            }
            if (left_ == 0) {
                if (!readExactly(crcBytes_, kCrcBytes))
                    return SPNG_IO_EOF;
                if (be32(crcBytes_) != crc_) {
                    fail(checksumWords(type_));
                    return SPNG_IO_ERROR;
                }
                crcAt_ = 0;
                stage_ = Stage::StreamedCrc;
            }
            break;
        }
        case Stage::StreamedCrc: {
            const size_t n = std::min(length, kCrcBytes - crcAt_);
            std::memcpy(out, crcBytes_ + crcAt_, n);
            crcAt_ += n;
            out += n;
            length -= n;
            if (crcAt_ == kCrcBytes)
                stage_ = Stage::ChunkHeader;
            break;
        }
        case Stage::End:
            return SPNG_IO_EOF;
        }
    }
    return 0;
}

bool PngChunkFilter::finish()
{
    // What the decoder did not read is read the same way, into nothing.
    uint8_t scratch[65536];
    for (;;) {
        const int result = fill(scratch, sizeof scratch);
        if (result == SPNG_IO_ERROR)
            return false;
        if (result == SPNG_IO_EOF)
            return reason_.empty();  // the end of the file, or after IEND
    }
}

}  // namespace cli
