// PNG input through libspng: samples as stored (no gamma conversion), 16-bit
// samples scaled to 8 bits with v * 255 / 65535 where 8 are asked for,
// colours to gray by Rec. 601 luminance (as the toolkit converts),
// transparency laid over white unless it is kept as an alpha sample. Rows
// are decoded one at a time straight into the image; nothing sized from the
// file is allocated before its dimensions are known to be ones a Photoshop
// file can hold, within the tool's pixel limit, and the file is large
// enough to carry that many pixels.
#include "cli/png_io.h"

#include <spng.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cli/failure.h"
#include "cli/png_chunks.h"
#include "psd/limits.h"
#include "filter/filter.h"

namespace cli {
namespace {

constexpr uint8_t kColourMask = 2;  // colour types 2, 3 and 6
constexpr uint8_t kAlphaMask = 4;   // colour types 4 and 6
constexpr uint8_t kPaletteType = 3;
// Deflate packs at most 1,032 bytes into one: a file smaller than its image's
// data / 1,032 cannot hold the image.
constexpr uint64_t kMostInflation = 1032;
// What the decoder may hold of chunks: the filter (png_chunks.h) hands it
// only small ones besides the image data.
constexpr size_t kChunkLimit = 16u << 20;
constexpr size_t kChunkCacheLimit = 64u << 20;

struct ContextDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// An open PNG whose header and the chunks before its image data have been
// read: from its file, or from the bytes of standard input (or a pipe) held
// in memory.
struct OpenPng {
    std::unique_ptr<std::FILE, FileCloser> file;
    std::unique_ptr<PngChunkFilter> chunks;
    std::unique_ptr<spng_ctx, ContextDeleter> ctx;
    spng_ihdr ihdr{};
    uint64_t fileSize = 0;
};

// The decoder's failures in words: the first one is reported, before the
// decoder's state goes bad and every later call gives "non-recoverable state".
std::string decoderWords(int error)
{
    switch (error) {
    case SPNG_IO_EOF:
    case SPNG_EIDAT_TOO_SHORT:
        return "the PNG ends before its image data do: the file is cut short";
    case SPNG_EIDAT_STREAM:
    case SPNG_EZLIB:
        return "the PNG's compressed image data (IDAT) are damaged";
    case SPNG_EFILTER:
        return "a row of the PNG's image data has an unknown filter type: the data are damaged";
    case SPNG_ECHUNK_CRC:
        return "the checksum (CRC) of a chunk of the PNG does not match its data: the file is damaged";
    case SPNG_ECHUNK_POS:
        return "the PNG's chunks are out of order";
    case SPNG_ENOPLTE:
        return "the PNG has a palette image and no palette";
    case SPNG_EPLTE_IDX:
        return "the PNG's image uses palette entries its palette does not have";
    default:
        return std::string("the PNG is damaged: ") + spng_strerror(error);
    }
}

[[noreturn]] void readFailed(const std::string& path, const OpenPng& png, int error)
{
    if (!png.chunks->reason().empty())
        throw Failure(path, png.chunks->reason(), FLT_ERR_READ);
    if (error == SPNG_EMEM)
        throw Failure(path, "not enough memory to read the PNG", FLT_ERR_NO_MEMORY);
    throw Failure(path, decoderWords(error), FLT_ERR_READ);
}

OpenPng openPng(const InputFile& input)
{
    const std::string& path = input.path();
    OpenPng png;
    if (const std::vector<uint8_t>* bytes = input.bytes()) {
        png.fileSize = bytes->size();
        // fmemopen takes no buffer of no bytes: an empty input is an empty file.
        static const uint8_t kNothing[1] = {};
        png.file.reset(::fmemopen(const_cast<uint8_t*>(bytes->empty() ? kNothing : bytes->data()), bytes->size(),
                                  "rb"));
    } else {
        png.file.reset(std::fopen(path.c_str(), "rb"));
        if (!png.file)
            throw Failure(path, std::string("cannot open the file: ") + std::strerror(errno), FLT_ERR_OPEN);
        struct stat info {};
        if (::fstat(::fileno(png.file.get()), &info) == 0 && info.st_size > 0)
            png.fileSize = static_cast<uint64_t>(info.st_size);
    }
    if (!png.file)
        throw Failure(path, "not enough memory to read the PNG", FLT_ERR_NO_MEMORY);
    png.ctx.reset(spng_ctx_new(0));
    if (!png.ctx)
        throw Failure(path, "not enough memory to read the PNG", FLT_ERR_NO_MEMORY);
    png.chunks = std::make_unique<PngChunkFilter>(png.file.get());
    spng_set_chunk_limits(png.ctx.get(), kChunkLimit, kChunkCacheLimit);
    spng_set_png_stream(png.ctx.get(), &PngChunkFilter::read, png.chunks.get());
    int error = spng_get_ihdr(png.ctx.get(), &png.ihdr);
    if (error != SPNG_OK && !png.chunks->reason().empty())
        throw Failure(path, png.chunks->reason(), FLT_ERR_FORMAT);
    if (error == SPNG_ESIGNATURE || error == SPNG_IO_EOF || error == SPNG_IO_ERROR)
        throw Failure(path, "not a PNG file", FLT_ERR_FORMAT);
    if (error != SPNG_OK)
        throw Failure(path, std::string("not a valid PNG: ") + spng_strerror(error), FLT_ERR_FORMAT);
    // The chunks before the image data, so that a damaged one is reported
    // as what it is.
    error = spng_decode_chunks(png.ctx.get());
    if (error != SPNG_OK)
        readFailed(path, png, error);
    return png;
}

int32_t pixelsPerInch(spng_ctx* ctx)
{
    spng_phys phys{};
    if (spng_get_phys(ctx, &phys) != SPNG_OK || phys.unit_specifier != 1)
        return 0;
    const long ppi = std::lround(phys.ppu_x * 0.0254);
    return ppi > 0 && ppi < 65536 ? static_cast<int32_t>(ppi) : 0;
}

// Refuses, before anything is allocated, an image a Photoshop file cannot
// hold (a PSB file takes 300,000 pixels a side), that the file is too small
// to carry, or of more pixels than `maxPixels` (0: no limit).
void checkSize(const std::string& path, const OpenPng& png, uint64_t maxPixels)
{
    const uint64_t width = png.ihdr.width, height = png.ihdr.height;
    const uint32_t most = psd::kMaxSideVersion2;
    if (width == 0 || height == 0 || width > most || height > most)
        throw Failure(path,
                      "a PNG of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels is larger than a Photoshop file can hold (" + std::to_string(most) + " x " +
                          std::to_string(most) + " as a large document)",
                      FLT_ERR_TOO_WIDE);
    const uint64_t channels = png.ihdr.color_type == 2 ? 3 : png.ihdr.color_type == 4 ? 2 : png.ihdr.color_type == 6 ? 4 : 1;
    const uint64_t rowBytes = (width * channels * png.ihdr.bit_depth + 7) / 8;
    // The filtered rows: a filter-type byte and the row's bytes, each row of
    // an interlaced image at most once more.
    const uint64_t data = height * (rowBytes + 1);
    if (png.fileSize * kMostInflation < data)
        throw Failure(path,
                      "the file (" + std::to_string(png.fileSize) + " bytes) is too small to hold a PNG of " +
                          std::to_string(width) + " x " + std::to_string(height) + " pixels",
                      FLT_ERR_FORMAT);
    if (maxPixels > 0 && width * height > maxPixels)
        throw Failure(path,
                      "a PNG of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels, above the limit of " + std::to_string(maxPixels) +
                          " pixels; --max-pixels N raises it",
                      FLT_ERR_TOO_LARGE);
}

// The rows of the image one by one in the format asked for: straight from
// the decoder, or, for an interlaced image (whose rows fill in over seven
// passes), from a whole image decoded first.
class RowSource {
public:
    RowSource(const std::string& path, OpenPng& png, int format)
        : path_(path), png_(png), ctx_(png.ctx.get()), format_(format)
    {
        spng_ctx* ctx = ctx_;
        const spng_ihdr& ihdr = png.ihdr;
        size_t imageBytes = 0;
        int error = spng_decoded_image_size(ctx, format, &imageBytes);
        if (error != SPNG_OK)
            readFailed(path, png, error);
        rowBytes_ = imageBytes / ihdr.height;
        interlaced_ = ihdr.interlace_method != 0;
        if (interlaced_) {
            image_.resize(imageBytes);
            error = spng_decode_image(ctx, image_.data(), imageBytes, format, SPNG_DECODE_TRNS);
        } else {
            row_.resize(rowBytes_);
            error = spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        }
        if (error != SPNG_OK)
            readFailed(path, png, error);
    }

    const uint8_t* row(uint32_t y)
    {
        if (interlaced_)
            return image_.data() + static_cast<size_t>(y) * rowBytes_;
        const int error = spng_decode_row(ctx_, row_.data(), row_.size());
        if (error != SPNG_OK && error != SPNG_EOI)
            readFailed(path_, png_, error);
        return row_.data();
    }

    // After the last row: the rest of the file, every checksum checked.
    void finish()
    {
        if (!png_.chunks->finish())
            readFailed(path_, png_, SPNG_ECHUNK_CRC);
    }

private:
    const std::string& path_;
    OpenPng& png_;
    spng_ctx* ctx_;
    int format_;
    size_t rowBytes_ = 0;
    bool interlaced_ = false;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> image_;
};

inline uint32_t narrow16(uint32_t v)
{
    return v * 255u / 65535u;
}

inline uint32_t luminance(uint32_t r, uint32_t g, uint32_t b)
{
    return (r * 299u + g * 587u + b * 114u + 500u) / 1000u;
}

// Laid over white (`most` is white and opaque).
inline uint32_t overWhite(uint32_t v, uint32_t a, uint32_t most)
{
    return static_cast<uint32_t>((uint64_t{v} * a + uint64_t{most} * (most - a) + most / 2) / most);
}

// Indexes of one row of a palette image as stored (1, 2, 4 or 8 bits) to a
// byte each.
void unpackIndexes(const uint8_t* stored, uint32_t width, uint8_t depth, uint8_t* out)
{
    if (depth == 8) {
        std::memcpy(out, stored, width);
        return;
    }
    const uint32_t perByte = 8u / depth;
    const uint32_t mask = (1u << depth) - 1;
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t shift = 8 - depth * (x % perByte + 1);
        out[x] = static_cast<uint8_t>((stored[x / perByte] >> shift) & mask);
    }
}

void allocate(const std::string& path, PngImage& image)
{
    try {
        image.pixels.resize(image.stride() * image.height);
    } catch (const std::bad_alloc&) {
        throw Failure(path, "not enough memory to hold the image", FLT_ERR_NO_MEMORY);
    }
}

void readIndexed(const std::string& path, OpenPng& png, PngImage& image)
{
    spng_ctx* ctx = png.ctx.get();
    spng_plte plte{};
    const int error = spng_get_plte(ctx, &plte);
    if (error != SPNG_OK)
        readFailed(path, png, error);
    for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
        image.palette[i][0] = plte.entries[i].red;
        image.palette[i][1] = plte.entries[i].green;
        image.palette[i][2] = plte.entries[i].blue;
    }
    image.samples = 1;
    image.depth = 8;
    allocate(path, image);
    RowSource rows(path, png, SPNG_FMT_PNG);
    for (uint32_t y = 0; y < image.height; ++y)
        unpackIndexes(rows.row(y), image.width, png.ihdr.bit_depth, image.pixels.data() + y * image.stride());
    rows.finish();
}

template <typename Sample>
void store(uint8_t* out, size_t index, uint32_t value)
{
    const Sample s = static_cast<Sample>(value);
    std::memcpy(out + index * sizeof(Sample), &s, sizeof(Sample));
}

template <typename Sample>
void readConverted(const std::string& path, OpenPng& png, PngSamples colour, bool alpha, PngImage& image)
{
    constexpr bool wideOut = sizeof(Sample) == 2;
    constexpr uint32_t most = wideOut ? 65535u : 255u;
    const bool wideIn = png.ihdr.bit_depth == 16;
    const bool colourSource = (png.ihdr.color_type & kColourMask) != 0;
    const int colours = colour == PngSamples::Rgb ? 3 : 1;
    image.samples = colours + (alpha ? 1 : 0);
    image.depth = wideOut ? 16 : 8;
    allocate(path, image);

    // Opaque 8-bit RGB to RGB and 8-bit gray to gray need no conversion: the
    // decoder's rows are the image's.
    spng_trns trns{};
    const bool opaque = (png.ihdr.color_type == 2 || png.ihdr.color_type == 0) && png.ihdr.bit_depth == 8 &&
                        spng_get_trns(png.ctx.get(), &trns) != SPNG_OK;
    if (!wideOut && opaque && !alpha && (colour == PngSamples::Rgb) == colourSource && colour != PngSamples::Bits) {
        RowSource rows(path, png, colourSource ? SPNG_FMT_RGB8 : SPNG_FMT_G8);
        for (uint32_t y = 0; y < image.height; ++y)
            std::memcpy(image.pixels.data() + y * image.stride(), rows.row(y), image.stride());
        rows.finish();
        return;
    }

    RowSource rows(path, png, wideIn ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8);
    const size_t samples = static_cast<size_t>(image.samples);
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t* source = rows.row(y);
        uint8_t* out = image.pixels.data() + y * image.stride();
        for (uint32_t x = 0; x < image.width; ++x) {
            uint32_t p[4];
            if (wideIn) {
                uint16_t s[4];
                std::memcpy(s, source + 8 * size_t{x}, sizeof s);
                for (int k = 0; k < 4; ++k)
                    p[k] = wideOut ? s[k] : narrow16(s[k]);
            } else {
                for (int k = 0; k < 4; ++k)
                    p[k] = wideOut ? source[4 * size_t{x} + k] * 257u : source[4 * size_t{x} + k];
            }
            if (!alpha && p[3] != most)
                for (int k = 0; k < 3; ++k)
                    p[k] = overWhite(p[k], p[3], most);
            const size_t at = x * samples;
            const uint32_t gray = colourSource ? luminance(p[0], p[1], p[2]) : p[0];
            switch (colour) {
            case PngSamples::Rgb:
                for (int k = 0; k < 3; ++k)
                    store<Sample>(out, at + k, p[k]);
                break;
            case PngSamples::Gray:
                store<Sample>(out, at, gray);
                break;
            case PngSamples::Bits:
                store<Sample>(out, at, gray < (most + 1) / 2 ? 1 : 0);
                break;
            case PngSamples::Index:
                break;
            }
            if (alpha)
                store<Sample>(out, at + samples - 1, p[3]);
        }
    }
    rows.finish();
}

}  // namespace

PngSummary inspectPng(const InputFile& input, uint64_t maxPixels)
{
    OpenPng png = openPng(input);
    checkSize(input.path(), png, maxPixels);
    PngSummary summary;
    summary.width = static_cast<int32_t>(std::min<uint32_t>(png.ihdr.width, INT32_MAX));
    summary.height = static_cast<int32_t>(std::min<uint32_t>(png.ihdr.height, INT32_MAX));
    summary.colour = (png.ihdr.color_type & kColourMask) != 0;
    spng_trns trns{};
    summary.alpha = (png.ihdr.color_type & kAlphaMask) != 0 || spng_get_trns(png.ctx.get(), &trns) == SPNG_OK;
    summary.palette = png.ihdr.color_type == kPaletteType;
    summary.bitDepth = png.ihdr.bit_depth;
    summary.pixelsPerInch = pixelsPerInch(png.ctx.get());
    return summary;
}

PngImage readPngImage(const InputFile& input, PngSamples colour, bool alpha, int depth, uint64_t maxPixels)
{
    const std::string& path = input.path();
    try {
        OpenPng png = openPng(input);
        checkSize(path, png, maxPixels);
        PngImage image;
        image.width = png.ihdr.width;
        image.height = png.ihdr.height;
        image.pixelsPerInch = pixelsPerInch(png.ctx.get());
        if (colour == PngSamples::Index) {
            if (png.ihdr.color_type != kPaletteType)
                throw Failure(path, "the PNG has no palette", FLT_ERR_FORMAT);
            readIndexed(path, png, image);
        } else if (depth == 16) {
            readConverted<uint16_t>(path, png, colour, alpha, image);
        } else {
            readConverted<uint8_t>(path, png, colour, alpha, image);
        }
        return image;
    } catch (const std::bad_alloc&) {
        throw Failure(path, "not enough memory to read the PNG", FLT_ERR_NO_MEMORY);
    }
}

}  // namespace cli
