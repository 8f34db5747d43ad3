// The chunks of a PNG file as the PNG decoder (libspng) gets them: the
// reader walks the chunks itself and hands on only those an encode uses
// (IHDR, PLTE of a palette image, tRNS, pHYs, IDAT, IEND), every checksum
// checked. Text, profiles, Exif and every other ancillary chunk are stepped
// over unread, however large, so that a valid PNG is never refused for
// what it carries beside its pixels; what is refused is said in words.
//
// Checksums: a critical chunk (IHDR, PLTE, IDAT, IEND) whose CRC does not
// match its data makes the PNG unreadable, as libpng's readers decide by
// default; an ancillary one that the encode uses (tRNS, pHYs) is left out,
// as libpng leaves it out. A palette image's palette of more than 256
// entries is refused, an RGB image's suggested palette left out.
#pragma once

#include <spng.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

class PngChunkFilter {
public:
    // Reads `file` (left open) from its start.
    explicit PngChunkFilter(std::FILE* file);

    // libspng's read callback (spng_set_png_stream), `user` the filter.
    static int read(spng_ctx* ctx, void* user, void* destination, size_t length);

    // After the image: the rest of the file read through its IEND chunk (or
    // its end), so that the checksum of the last image data is checked too.
    // False when a chunk was found damaged (reason() says how).
    bool finish();

    // Why the filter stopped the decoder, in words; empty when it did not.
    const std::string& reason() const { return reason_; }

private:
    enum class Stage { Signature, ChunkHeader, Served, Streamed, StreamedCrc, End };

    int fill(uint8_t* out, size_t length);
    bool nextChunk();
    bool skip(uint64_t bytes);
    bool readExactly(uint8_t* out, size_t length);
    bool fail(std::string words);

    std::FILE* file_;
    Stage stage_ = Stage::Signature;
    uint8_t colourType_ = 0;
    std::vector<uint8_t> served_;  // a whole chunk, a chunk's header or the signature being handed on
    size_t servedAt_ = 0;
    Stage afterServed_ = Stage::ChunkHeader;
    char type_[5] = {};            // the chunk being streamed
    uint32_t left_ = 0;            // its data bytes not yet handed on
    uint32_t crc_ = 0;             // the checksum of what was handed on of it
    uint8_t crcBytes_[4] = {};
    size_t crcAt_ = 0;
    std::string reason_;
};

}  // namespace cli
