// PNG input through libspng: samples as stored (no gamma conversion), 16-bit
// samples scaled to 8 bits with v * 255 / 65535, colours to gray by Rec. 601
// luminance (as the toolkit converts), transparency laid over white unless
// it is kept in a plane of its own. Rows are decoded one at a time straight
// into the bitmap; nothing sized from the file is allocated before its
// dimensions are known to be ones a Photoshop file can hold, within the
// tool's pixel limit, and the file is large enough to carry that many pixels.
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
#include "toolkit/toolkit.h"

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
// read.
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

OpenPng openPng(const std::string& path)
{
    OpenPng png;
    png.file.reset(std::fopen(path.c_str(), "rb"));
    if (!png.file)
        throw Failure(path, std::string("cannot open the file: ") + std::strerror(errno), FLT_ERR_OPEN);
    struct stat info {};
    if (::fstat(::fileno(png.file.get()), &info) == 0 && info.st_size > 0)
        png.fileSize = static_cast<uint64_t>(info.st_size);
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

void makeBitmap(const std::string& path, BitmapHandle& bitmap, int32_t width, int32_t height, int32_t bits)
{
    std::memset(&bitmap, 0, sizeof bitmap);
    if (krnBitmapInit(&bitmap, FLT_BITMAP_SIZE_TAG, width, height, bits) != FLT_SUCCESS ||
        krnBitmapAllocate(&bitmap, 1) != FLT_SUCCESS) {
        krnBitmapFree(&bitmap);
        throw Failure(path, "not enough memory to hold the image", FLT_ERR_NO_MEMORY);
    }
}

// Bitmaps made by the reader, freed unless the reader hands them over.
struct MadeBitmaps {
    BitmapHandle* image = nullptr;
    BitmapHandle* alpha = nullptr;
    bool handedOver = false;
    ~MadeBitmaps()
    {
        if (handedOver)
            return;
        if (image)
            krnBitmapFree(image);
        if (alpha)
            krnBitmapFree(alpha);
    }
};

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

inline uint8_t narrow16(uint16_t v)
{
    return static_cast<uint8_t>(uint32_t{v} * 255u / 65535u);
}

inline uint8_t luminance(uint32_t r, uint32_t g, uint32_t b)
{
    return static_cast<uint8_t>((r * 299u + g * 587u + b * 114u + 500u) / 1000u);
}

// Laid over white.
inline uint8_t overWhite(uint32_t v, uint32_t a)
{
    return static_cast<uint8_t>((v * a + 255u * (255u - a) + 127u) / 255u);
}

// Pixel x of an RGBA8 or RGBA16 row, as 8-bit samples.
struct Rgba {
    uint32_t r, g, b, a;
};
inline Rgba pixelAt(const uint8_t* row, size_t x, bool wide)
{
    if (!wide) {
        const uint8_t* p = row + 4 * x;
        return {p[0], p[1], p[2], p[3]};
    }
    uint16_t s[4];
    std::memcpy(s, row + 8 * x, sizeof s);
    return {narrow16(s[0]), narrow16(s[1]), narrow16(s[2]), narrow16(s[3])};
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

void readIndexed(const std::string& path, OpenPng& png, BitmapHandle& bitmap)
{
    spng_ctx* ctx = png.ctx.get();
    spng_plte plte{};
    int error = spng_get_plte(ctx, &plte);
    if (error != SPNG_OK)
        readFailed(path, png, error);
    spng_trns trns{};
    const bool transparent = spng_get_trns(ctx, &trns) == SPNG_OK;
    const auto width = static_cast<int32_t>(png.ihdr.width);
    const auto height = static_cast<int32_t>(png.ihdr.height);
    makeBitmap(path, bitmap, width, height, 8);
    MadeBitmaps made{&bitmap};
    // Entries blue, green, red, unused; transparent entries laid over white.
    uint8_t entries[256][4] = {};
    for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
        const uint32_t a = transparent && i < trns.n_type3_entries ? trns.type3_alpha[i] : 255u;
        entries[i][0] = overWhite(plte.entries[i].blue, a);
        entries[i][1] = overWhite(plte.entries[i].green, a);
        entries[i][2] = overWhite(plte.entries[i].red, a);
    }
    krnBitmapSetPalette(&bitmap, &entries[0][0], 256);
    bitmap.paletteColours = 256;
    RowSource rows(path, png, SPNG_FMT_PNG);
    for (int32_t y = 0; y < height; ++y)
        unpackIndexes(rows.row(static_cast<uint32_t>(y)), png.ihdr.width, png.ihdr.bit_depth,
                      krnBitmapRow(&bitmap, y));
    rows.finish();
    made.handedOver = true;
}

void readConverted(const std::string& path, OpenPng& png, PngTarget target, BitmapHandle& bitmap,
                   BitmapHandle* alpha)
{
    const auto width = static_cast<int32_t>(png.ihdr.width);
    const auto height = static_cast<int32_t>(png.ihdr.height);
    const bool wide = png.ihdr.bit_depth == 16;
    const bool colourSource = (png.ihdr.color_type & kColourMask) != 0;
    MadeBitmaps made;
    if (alpha) {
        makeBitmap(path, *alpha, width, height, 8);
        made.alpha = alpha;
        krnBitmapGrayPalette(alpha);
        alpha->paletteColours = 256;
    }
    makeBitmap(path, bitmap, width, height, target == PngTarget::Bitmap1 ? 1 : target == PngTarget::Rgb24 ? 24 : 8);
    made.image = &bitmap;
    if (target == PngTarget::Bitmap1) {
        const uint8_t entries[2][4] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
        krnBitmapSetPalette(&bitmap, &entries[0][0], 2);
        bitmap.paletteColours = 2;
    } else if (target == PngTarget::Gray8) {
        krnBitmapGrayPalette(&bitmap);
        bitmap.paletteColours = 256;
    }

    // Opaque 8-bit RGB to RGB and 8-bit gray to gray need no conversion: the
    // decoder's rows are the bitmap's.
    spng_trns trns{};
    const bool opaque = (png.ihdr.color_type == 2 || png.ihdr.color_type == 0) && png.ihdr.bit_depth == 8 &&
                        spng_get_trns(png.ctx.get(), &trns) != SPNG_OK;
    if (opaque && !alpha && (target == PngTarget::Rgb24) == colourSource && target != PngTarget::Bitmap1) {
        RowSource rows(path, png, colourSource ? SPNG_FMT_RGB8 : SPNG_FMT_G8);
        const size_t rowBytes = static_cast<size_t>(width) * (colourSource ? 3 : 1);
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(krnBitmapRow(&bitmap, y), rows.row(static_cast<uint32_t>(y)), rowBytes);
        rows.finish();
        made.handedOver = true;
        return;
    }

    RowSource rows(path, png, wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* source = rows.row(static_cast<uint32_t>(y));
        uint8_t* out = krnBitmapRow(&bitmap, y);
        uint8_t* alphaRow = alpha ? krnBitmapRow(alpha, y) : nullptr;
        for (int32_t x = 0; x < width; ++x) {
            Rgba p = pixelAt(source, static_cast<size_t>(x), wide);
            if (alphaRow) {
                alphaRow[x] = static_cast<uint8_t>(p.a);
            } else if (p.a != 255) {
                p = {overWhite(p.r, p.a), overWhite(p.g, p.a), overWhite(p.b, p.a), 255};
            }
            switch (target) {
            case PngTarget::Rgb24:
                out[3 * x] = static_cast<uint8_t>(p.r);
                out[3 * x + 1] = static_cast<uint8_t>(p.g);
                out[3 * x + 2] = static_cast<uint8_t>(p.b);
                break;
            case PngTarget::Gray8:
                out[x] = colourSource ? luminance(p.r, p.g, p.b) : static_cast<uint8_t>(p.r);
                break;
            case PngTarget::Bitmap1:
                if ((colourSource ? luminance(p.r, p.g, p.b) : p.r) < 128)
                    out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
                break;
            case PngTarget::Indexed8:
                break;
            }
        }
    }
    rows.finish();
    made.handedOver = true;
}

}  // namespace

PngSummary inspectPng(const std::string& path, uint64_t maxPixels)
{
    OpenPng png = openPng(path);
    checkSize(path, png, maxPixels);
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

void readPng(const std::string& path, PngTarget target, BitmapHandle& bitmap, BitmapHandle* alpha,
             uint64_t maxPixels)
{
    try {
        OpenPng png = openPng(path);
        checkSize(path, png, maxPixels);
        const int32_t ppi = pixelsPerInch(png.ctx.get());
        if (target == PngTarget::Indexed8 && png.ihdr.color_type == kPaletteType)
            readIndexed(path, png, bitmap);
        else
            readConverted(path, png, target == PngTarget::Indexed8 ? PngTarget::Gray8 : target, bitmap, alpha);
        bitmap.xResolution = ppi > 0 ? ppi : 72;
        bitmap.yResolution = bitmap.xResolution;
        bitmap.orientation = 1;
    } catch (const std::bad_alloc&) {
        throw Failure(path, "not enough memory to read the PNG", FLT_ERR_NO_MEMORY);
    }
}

}  // namespace cli
