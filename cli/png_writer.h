// PNG output that takes one row at a time, so a decode never holds the whole
// image: rows gather into bands, each band is filtered and deflated on a
// worker thread (cli/png_deflate.h says how the bands join into one zlib
// stream), and the bands go to the file in order as IDAT chunks. Memory is a
// few bands, whatever the image's height. Band boundaries depend only on the
// image's shape, so the file is the same for any number of threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "cli/png_deflate.h"
#include "cli/png_layout.h"

namespace cli {

// Chunks written before the image data.
struct PngExtras {
    int32_t pixelsPerInch = 0;              // 0: no pHYs
    std::span<const uint8_t> iccProfile;    // an iCCP chunk when not empty; the caller keeps the bytes
    std::string iccName;                    // its name (printable Latin-1; "ICC profile" when empty)
    bool linear = false;                    // gAMA of 1.0: the samples are linear light
    // oFFs: where the image's top-left pixel stands on a larger canvas (a
    // layer's place in its document), in pixels.
    bool hasOffset = false;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
};

struct PngOutput {
    PngCompression compression = PngCompression::Default;
    int threads = 1;  // 1: everything on the calling thread
};

class PngWriter {
public:
    // The widest image the writer takes.
    static constexpr int32_t kMaxWidth = 1000000;

    // Writes to `out` (left open); `path` names the file in messages.
    // Throws Failure for an empty or too wide image, or when the header
    // cannot be written.
    PngWriter(std::FILE* out, std::string path, const PngLayout& layout, int32_t height, const PngExtras& extras,
              const PngOutput& output = {});
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // `row` holds layout.rowBytes() bytes. Throws Failure on an error of
    // the file or of compression, or for a row beyond the image's height.
    void writeRow(const uint8_t* row);
    // After the last row: the end of the image data and of the file. Throws
    // Failure when rows are missing or the file cannot be written.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cli
