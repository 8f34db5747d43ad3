#include "cli/png_io.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "cli/failure.h"
#include "toolkit/toolkit.h"

namespace cli {

// ------------------------------------------------------------------ writer

struct PngWriter::State {
    std::string path;
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = {};
};

namespace {

void pngError(png_structp png, png_const_charp text)
{
    auto* message = static_cast<char*>(png_get_error_ptr(png));
    std::snprintf(message, 256, "%s", text ? text : "libpng error");
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

int pngColourType(PngColour colour)
{
    switch (colour) {
    case PngColour::Gray: return PNG_COLOR_TYPE_GRAY;
    case PngColour::GrayAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PngColour::Palette: return PNG_COLOR_TYPE_PALETTE;
    case PngColour::Rgb: return PNG_COLOR_TYPE_RGB;
    case PngColour::Rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
    }
    return PNG_COLOR_TYPE_RGB;
}

// Each call into libpng sits in a function of its own with nothing to
// unwind, so that libpng's longjmp on an error only leaves that function.
bool startWrite(png_structp png, png_infop info, std::FILE* out, const PngLayout& layout, int32_t height,
                int32_t pixelsPerInch)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, out);
    png_set_compression_level(png, 6);
    png_set_IHDR(png, info, static_cast<png_uint_32>(layout.width), static_cast<png_uint_32>(height),
                 layout.bitDepth, pngColourType(layout.colour), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (layout.colour == PngColour::Palette) {
        png_color entries[256];
        const size_t count = layout.palette.size() / 3;
        for (size_t i = 0; i < count && i < 256; ++i)
            entries[i] = png_color{layout.palette[3 * i], layout.palette[3 * i + 1], layout.palette[3 * i + 2]};
        png_set_PLTE(png, info, entries, static_cast<int>(count < 256 ? count : 256));
    }
    if (pixelsPerInch > 0) {
        const auto perMetre = static_cast<png_uint_32>(std::lround(pixelsPerInch / 0.0254));
        png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    return true;
}

bool writeOneRow(png_structp png, const uint8_t* row)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_row(png, row);
    return true;
}

bool endWrite(png_structp png, png_infop info)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_write_end(png, info);
    return true;
}

}  // namespace

PngWriter::PngWriter(std::FILE* out, std::string path, const PngLayout& layout, int32_t height,
                     int32_t pixelsPerInch)
    : state_(std::make_unique<State>())
{
    state_->path = std::move(path);
    state_->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state_->message, pngError, pngWarning);
    if (state_->png)
        state_->info = png_create_info_struct(state_->png);
    if (!state_->png || !state_->info)
        throw Failure(state_->path, "cannot start the PNG writer", FLT_ERR_NO_MEMORY);
    if (layout.width <= 0 || height <= 0)
        throw Failure(state_->path, "an empty image cannot be written as PNG", FLT_ERR_WRITE);
    if (!startWrite(state_->png, state_->info, out, layout, height, pixelsPerInch))
        throw Failure(state_->path, std::string("cannot write the PNG: ") + state_->message, FLT_ERR_WRITE);
}

PngWriter::~PngWriter()
{
    png_destroy_write_struct(&state_->png, &state_->info);
}

void PngWriter::writeRow(const uint8_t* row)
{
    if (!writeOneRow(state_->png, row))
        throw Failure(state_->path, std::string("cannot write the PNG: ") + state_->message, FLT_ERR_WRITE);
}

void PngWriter::finish()
{
    if (!endWrite(state_->png, state_->info))
        throw Failure(state_->path, std::string("cannot write the PNG: ") + state_->message, FLT_ERR_WRITE);
}

// ------------------------------------------------------------------ reader

namespace {

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The pHYs chunk, looked for among the chunks before the image data.
int32_t readPixelsPerInch(std::FILE* file)
{
    uint8_t signature[8];
    if (std::fread(signature, 1, 8, file) != 8)
        return 0;
    for (int chunks = 0; chunks < 64; ++chunks) {
        uint8_t head[8];
        if (std::fread(head, 1, 8, file) != 8)
            return 0;
        const uint32_t length = be32(head);
        if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0 || length > (1u << 30))
            return 0;
        if (std::memcmp(head + 4, "pHYs", 4) == 0 && length == 9) {
            uint8_t data[9];
            if (std::fread(data, 1, 9, file) != 9 || data[8] != 1)
                return 0;
            const double perMetre = be32(data);
            const long ppi = std::lround(perMetre * 0.0254);
            return ppi > 0 && ppi < 65536 ? static_cast<int32_t>(ppi) : 0;
        }
        if (std::fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0)
            return 0;
    }
    return 0;
}

struct PngFile {
    std::FILE* file = nullptr;
    ~PngFile()
    {
        if (file)
            std::fclose(file);
    }
};

void beginRead(const std::string& path, png_image& image, PngFile& handle)
{
    handle.file = std::fopen(path.c_str(), "rb");
    if (!handle.file)
        throw Failure(path, std::string("cannot open the file: ") + std::strerror(errno), FLT_ERR_OPEN);
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, handle.file)) {
        const std::string message = image.message;
        png_image_free(&image);
        if (message == "Not a PNG file" || message.empty())
            throw Failure(path, "not a PNG file", FLT_ERR_FORMAT);
        throw Failure(path, "cannot read the PNG: " + message, FLT_ERR_FORMAT);
    }
}

[[noreturn]] void readFailed(const std::string& path, png_image& image)
{
    const std::string message = image.message;
    png_image_free(&image);
    throw Failure(path, "cannot read the PNG: " + message, FLT_ERR_READ);
}

void makeBitmap(const std::string& path, BitmapHandle& bitmap, int32_t width, int32_t height, int32_t bits)
{
    std::memset(&bitmap, 0, sizeof bitmap);
    if (krnBitmapInit(&bitmap, FLT_BITMAP_SIZE_TAG, width, height, bits) != FLT_SUCCESS ||
        krnBitmapAllocate(&bitmap, 1) != FLT_SUCCESS) {
        krnBitmapFree(&bitmap);
        throw Failure(path, "image too large to hold in memory", FLT_ERR_NO_MEMORY);
    }
}

}  // namespace

PngSummary inspectPng(const std::string& path)
{
    PngFile handle;
    png_image image;
    beginRead(path, image, handle);
    PngSummary summary;
    summary.width = static_cast<int32_t>(image.width);
    summary.height = static_cast<int32_t>(image.height);
    summary.colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    summary.alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    summary.palette = (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
    png_image_free(&image);
    std::rewind(handle.file);
    summary.pixelsPerInch = readPixelsPerInch(handle.file);
    return summary;
}

void readPng(const std::string& path, PngTarget target, BitmapHandle& bitmap, BitmapHandle* alpha)
{
    const PngSummary summary = inspectPng(path);
    if (summary.width <= 0 || summary.height <= 0 || summary.width > 300000 || summary.height > 300000)
        throw Failure(path, "image size out of range", FLT_ERR_TOO_WIDE);
    PngFile handle;
    png_image image;
    beginRead(path, image, handle);
    const auto width = static_cast<size_t>(summary.width);
    const auto height = static_cast<size_t>(summary.height);
    const int32_t ppi = summary.pixelsPerInch > 0 ? summary.pixelsPerInch : 72;
    const png_color white{255, 255, 255};
    const png_color* background = alpha ? nullptr : &white;

    if (target == PngTarget::Indexed8) {
        image.format = PNG_FORMAT_RGB_COLORMAP;
        std::vector<uint8_t> colourMap(PNG_IMAGE_COLORMAP_SIZE(image));
        std::vector<uint8_t> indexes(width * height);
        if (!png_image_finish_read(&image, &white, indexes.data(), static_cast<png_int_32>(width),
                                   colourMap.data()))
            readFailed(path, image);
        makeBitmap(path, bitmap, summary.width, summary.height, 8);
        uint8_t entries[256][4] = {};
        const uint32_t count = image.colormap_entries > 256 ? 256 : image.colormap_entries;
        for (uint32_t i = 0; i < count; ++i) {
            entries[i][0] = colourMap[3 * i + 2];
            entries[i][1] = colourMap[3 * i + 1];
            entries[i][2] = colourMap[3 * i];
        }
        krnBitmapSetPalette(&bitmap, &entries[0][0], 256);
        bitmap.paletteColours = 256;
        for (size_t y = 0; y < height; ++y)
            std::memcpy(krnBitmapRow(&bitmap, static_cast<int32_t>(y)), indexes.data() + y * width, width);
    } else {
        const bool gray = target != PngTarget::Rgb24;
        const size_t channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
        image.format = gray ? (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY) : (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB);
        std::vector<uint8_t> pixels(width * height * channels);
        if (!png_image_finish_read(&image, background, pixels.data(), static_cast<png_int_32>(width * channels),
                                   nullptr))
            readFailed(path, image);
        if (alpha) {
            makeBitmap(path, *alpha, summary.width, summary.height, 8);
            krnBitmapGrayPalette(alpha);
            alpha->paletteColours = 256;
        }
        try {
            makeBitmap(path, bitmap, summary.width, summary.height, target == PngTarget::Bitmap1 ? 1 : (gray ? 8 : 24));
        } catch (...) {
            if (alpha)
                krnBitmapFree(alpha);
            throw;
        }
        if (target == PngTarget::Bitmap1) {
            const uint8_t entries[2][4] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
            krnBitmapSetPalette(&bitmap, &entries[0][0], 2);
            bitmap.paletteColours = 2;
        } else if (gray) {
            krnBitmapGrayPalette(&bitmap);
            bitmap.paletteColours = 256;
        }
        const size_t colourSamples = gray ? 1 : 3;
        for (size_t y = 0; y < height; ++y) {
            const uint8_t* source = pixels.data() + y * width * channels;
            uint8_t* row = krnBitmapRow(&bitmap, static_cast<int32_t>(y));
            uint8_t* alphaRow = alpha ? krnBitmapRow(alpha, static_cast<int32_t>(y)) : nullptr;
            if (target == PngTarget::Bitmap1) {
                for (size_t x = 0; x < width; ++x) {
                    if (source[x * channels] < 128)
                        row[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7u));
                }
            } else if (channels == colourSamples) {
                std::memcpy(row, source, width * channels);
            } else {
                for (size_t x = 0; x < width; ++x)
                    std::memcpy(row + x * colourSamples, source + x * channels, colourSamples);
            }
            if (alphaRow) {
                for (size_t x = 0; x < width; ++x)
                    alphaRow[x] = source[x * channels + channels - 1];
            }
        }
    }
    bitmap.xResolution = ppi;
    bitmap.yResolution = ppi;
    bitmap.orientation = 1;
}

}  // namespace cli
