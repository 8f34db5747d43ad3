// PNG files taken apart and made in a few lines, independently of the tool's
// own PNG code: a checker that walks the chunks, verifies every CRC and
// inflates the image data as one zlib stream (which checks its Adler-32), and
// a minimal encoder for PNG inputs of any colour type and depth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

struct PngChunk {
    std::string type;
    std::vector<uint8_t> data;
};

struct PngStructure {
    std::string error;  // empty when the file is sound
    std::vector<PngChunk> chunks;
    uint32_t width = 0, height = 0;
    uint8_t bitDepth = 0, colourType = 0;
    std::vector<uint8_t> filtered;  // the inflated image data: a filter byte and a row, for each row
};

// Signature, chunk lengths and CRCs, IHDR first and IEND last, the IDAT
// chunks in one run, the zlib stream complete (Adler-32 checked) and ending
// with the last IDAT, and its size what the header's rows need.
PngStructure parsePng(const std::vector<uint8_t>& bytes);

// A non-interlaced PNG of the given rows (each row's bytes as the format
// stores them, big-endian 16-bit samples), unfiltered; `extraChunks` go
// between the header and the image data (PLTE, tRNS, pHYs...).
std::vector<uint8_t> makePng(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                             const std::vector<uint8_t>& rows, const std::vector<PngChunk>& extraChunks = {});

// A PNG whose header declares width x height but whose image data are `idat`
// as given (for inputs that lie about their size).
std::vector<uint8_t> makePngWithData(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                                     const std::vector<uint8_t>& idat);

}  // namespace fixture
