// Depth conversion of bitmaps in place.
//
// Every supported depth converts to every other. Samples pass through 16-bit
// red, green, blue and alpha (8-bit samples v widen to v * 257 and narrow back
// exactly), so:
//   - gray (8 bits or below with a gray palette, or 16-bit gray) to 16 or 48
//     bits scales by 257; to 24 or 32 bits it replicates the level (alpha 255);
//   - colour to 16-bit gray takes the Rec. 601 luminance (x 257 for 8-bit
//     sources);
//   - to 8, 4 or 1 bit the bitmap gets a palette that its indices refer to:
//       gray sources keep a gray palette: the standard levels where they
//       represent the image exactly or the image has more levels than the
//       depth holds, otherwise the image's own levels in ascending order;
//       colour sources get their own colours (ascending by red, green, blue)
//       when there are few enough (256, 16, 2), otherwise a fixed palette
//       with the nearest colour: a 6 x 7 x 6 cube at 8 bits, the 16 standard
//       VGA colours at 4 bits, black and white by luminance at 1 bit;
//       a colour palette going to a wider paletted depth keeps its indices.
//   - paletteColours is the number of palette entries the indices use, 0 at
//     16 bits and above.
// The new storage comes from the kernel's bitmap storage; the old storage is
// freed only once the conversion has succeeded, so a failure leaves the
// bitmap as it was.
#include <algorithm>
#include <cstring>

#include "toolkit/kernel_internal.h"
#include "toolkit/pixel_rows.h"

namespace {

using krn::Rgba16;

using krn::hasStorage;

uint32_t packRgb(uint32_t red, uint32_t green, uint32_t blue)
{
    return red << 16 | green << 8 | blue;
}

// A set of up to 256 distinct 24-bit colours with the index of each.
class ColourIndex {
public:
    // Adds a colour; false once more than `capacity` distinct colours came.
    bool add(uint32_t rgb, int32_t capacity)
    {
        size_t slot = find(rgb);
        if (keys_[slot] == (rgb | kUsed))
            return true;
        if (count_ >= capacity) {
            overflow_ = true;
            return false;
        }
        keys_[slot] = rgb | kUsed;
        colours_[count_++] = rgb;
        return true;
    }
    bool overflowed() const { return overflow_; }
    int32_t count() const { return count_; }

    // Sorts the colours and numbers them in that order.
    void assignIndexes()
    {
        std::sort(colours_, colours_ + count_);
        for (int32_t i = 0; i < count_; ++i)
            indexes_[find(colours_[i])] = static_cast<uint8_t>(i);
    }
    uint32_t colour(int32_t i) const { return colours_[i]; }
    uint8_t indexOf(uint32_t rgb) const { return indexes_[find(rgb)]; }

private:
    static constexpr uint32_t kUsed = 1u << 24;
    static constexpr size_t kSlots = 1024;  // a power of two, well above 257

    size_t find(uint32_t rgb) const
    {
        size_t slot = ((rgb * 2654435761u) >> 22) & (kSlots - 1);
        while (keys_[slot] != 0 && keys_[slot] != (rgb | kUsed))
            slot = (slot + 1) & (kSlots - 1);
        return slot;
    }

    uint32_t keys_[kSlots] = {};
    uint8_t indexes_[kSlots] = {};
    uint32_t colours_[256] = {};
    int32_t count_ = 0;
    bool overflow_ = false;
};

// The 16 standard VGA colours: red, green, blue.
constexpr uint8_t kVgaColours[16][3] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},   {0, 0, 128},   {128, 0, 128},
    {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};

uint8_t nearestVga(uint32_t red, uint32_t green, uint32_t blue)
{
    uint8_t best = 0;
    int32_t bestDistance = INT32_MAX;
    for (uint8_t i = 0; i < 16; ++i) {
        const int32_t dr = int32_t(red) - kVgaColours[i][0], dg = int32_t(green) - kVgaColours[i][1],
                      db = int32_t(blue) - kVgaColours[i][2];
        const int32_t distance = dr * dr + dg * dg + db * db;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

// Levels of the 6 x 7 x 6 colour cube.
constexpr uint32_t cubeLevel(uint32_t value, uint32_t steps)
{
    return (value * steps + 127u) / 255u;
}

// How the indices of a paletted target are found.
enum class Indexing {
    Levels,     // levelMap[gray level, or luminance of a colour]
    Exact,      // the colour's own palette entry
    Cube,       // the nearest entry of the 6 x 7 x 6 cube
    Vga,        // the nearest of the 16 VGA colours
    KeepIndex,  // the source's index, palette kept
};

struct Plan {
    Indexing indexing = Indexing::Levels;
    uint8_t levelMap[256] = {};
    uint8_t palette[256][4] = {};  // blue, green, red, 0
    int32_t paletteColours = 0;
};

void setEntry(Plan& plan, int32_t i, uint32_t red, uint32_t green, uint32_t blue)
{
    plan.palette[i][0] = static_cast<uint8_t>(blue);
    plan.palette[i][1] = static_cast<uint8_t>(green);
    plan.palette[i][2] = static_cast<uint8_t>(red);
    plan.palette[i][3] = 0;
}

// The standard gray palette of a depth and the level map onto it.
void planStandardGray(Plan& plan, int32_t bitsPerPixel)
{
    const int32_t levels = 1 << bitsPerPixel;
    for (int32_t i = 0; i < levels; ++i) {
        const auto level = static_cast<uint32_t>(krn::grayLevel(i, levels));
        setEntry(plan, i, level, level, level);
    }
    for (uint32_t v = 0; v < 256; ++v)
        plan.levelMap[v] = static_cast<uint8_t>((v * (levels - 1) + 127) / 255);
    plan.paletteColours = levels;
    plan.indexing = Indexing::Levels;
}

struct Source {
    const BitmapHandle& bitmap;
    const krn::PixelReader& reader;
    Rgba16* row;  // width pixels

    const Rgba16* decode(int32_t y) const
    {
        reader.read(bitmap.pixels + static_cast<size_t>(y) * static_cast<size_t>(bitmap.bytesPerLine), row);
        return row;
    }
};

void planGrayIndexes(Plan& plan, const Source& source, int32_t bitsPerPixel)
{
    if (bitsPerPixel == 8) {
        planStandardGray(plan, 8);
        return;
    }
    const int32_t capacity = 1 << bitsPerPixel;
    bool used[256] = {};
    int32_t distinct = 0;
    for (int32_t y = 0; y < source.bitmap.height; ++y) {
        const Rgba16* pixels = source.decode(y);
        for (int32_t x = 0; x < source.bitmap.width; ++x) {
            const uint8_t level = krn::narrow16(pixels[x].red);
            distinct += !used[level];
            used[level] = true;
        }
    }
    bool onStandardLevels = true;
    const int32_t step = 255 / (capacity - 1);
    for (int32_t v = 0; v < 256; ++v)
        if (used[v] && v % step != 0)
            onStandardLevels = false;
    if (onStandardLevels || distinct > capacity || distinct == 0) {
        planStandardGray(plan, bitsPerPixel);
        return;
    }
    // The image's own levels, darkest first; levels in between (there are
    // none in the image) go to the entry below them.
    int32_t index = -1;
    for (int32_t v = 0; v < 256; ++v) {
        if (used[v]) {
            ++index;
            setEntry(plan, index, uint32_t(v), uint32_t(v), uint32_t(v));
        }
        plan.levelMap[v] = static_cast<uint8_t>(std::max(index, 0));
    }
    plan.paletteColours = distinct;
    plan.indexing = Indexing::Levels;
}

void planColourIndexes(Plan& plan, ColourIndex& colours, const Source& source, int32_t bitsPerPixel)
{
    const int32_t capacity = 1 << bitsPerPixel;
    for (int32_t y = 0; y < source.bitmap.height && !colours.overflowed(); ++y) {
        const Rgba16* pixels = source.decode(y);
        for (int32_t x = 0; x < source.bitmap.width; ++x)
            if (!colours.add(packRgb(krn::narrow16(pixels[x].red), krn::narrow16(pixels[x].green),
                                     krn::narrow16(pixels[x].blue)),
                             capacity))
                break;
    }
    if (!colours.overflowed() && colours.count() > 0) {
        colours.assignIndexes();
        for (int32_t i = 0; i < colours.count(); ++i) {
            const uint32_t rgb = colours.colour(i);
            setEntry(plan, i, rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF);
        }
        plan.paletteColours = colours.count();
        plan.indexing = Indexing::Exact;
        return;
    }
    switch (bitsPerPixel) {
    case 8:
        for (uint32_t r = 0; r < 6; ++r)
            for (uint32_t g = 0; g < 7; ++g)
                for (uint32_t b = 0; b < 6; ++b)
                    setEntry(plan, int32_t(r * 42 + g * 6 + b), (r * 255 + 2) / 5, (g * 255 + 3) / 6,
                             (b * 255 + 2) / 5);
        plan.paletteColours = 252;
        plan.indexing = Indexing::Cube;
        break;
    case 4:
        for (int32_t i = 0; i < 16; ++i)
            setEntry(plan, i, kVgaColours[i][0], kVgaColours[i][1], kVgaColours[i][2]);
        plan.paletteColours = 16;
        plan.indexing = Indexing::Vga;
        break;
    default:
        planStandardGray(plan, 1);  // black and white by luminance
        break;
    }
}

void writeBigEndian16(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// One target row from decoded source pixels.
void encodeRow(const Rgba16* pixels, const uint8_t* sourceRow, uint8_t* out, int32_t width, int32_t bitsPerPixel,
               int32_t sourceBitsPerPixel, const krn::PixelReader& reader, const Plan& plan,
               const ColourIndex& colours)
{
    switch (bitsPerPixel) {
    case 16:
        for (int32_t x = 0; x < width; ++x) {
            const Rgba16& p = pixels[x];
            uint32_t gray = p.red;
            if (!reader.gray)
                gray = reader.wide() ? krn::luminance16(p.red, p.green, p.blue)
                                     : krn::luminance8(krn::narrow16(p.red), krn::narrow16(p.green),
                                                       krn::narrow16(p.blue)) *
                                           257u;
            writeBigEndian16(out + 2 * static_cast<size_t>(x), gray);
        }
        return;
    case 24:
    case 32: {
        const size_t step = static_cast<size_t>(bitsPerPixel / 8);
        for (int32_t x = 0; x < width; ++x, out += step) {
            out[0] = krn::narrow16(pixels[x].red);
            out[1] = krn::narrow16(pixels[x].green);
            out[2] = krn::narrow16(pixels[x].blue);
            if (bitsPerPixel == 32)
                out[3] = krn::narrow16(pixels[x].alpha);
        }
        return;
    }
    case 48:
        for (int32_t x = 0; x < width; ++x, out += 6) {
            writeBigEndian16(out, pixels[x].red);
            writeBigEndian16(out + 2, pixels[x].green);
            writeBigEndian16(out + 4, pixels[x].blue);
        }
        return;
    default:
        break;
    }
    for (int32_t x = 0; x < width; ++x) {
        const Rgba16& p = pixels[x];
        uint32_t index = 0;
        switch (plan.indexing) {
        case Indexing::Levels: {
            const uint8_t red = krn::narrow16(p.red);
            index = plan.levelMap[reader.gray ? red
                                              : krn::luminance8(red, krn::narrow16(p.green), krn::narrow16(p.blue))];
            break;
        }
        case Indexing::Exact:
            index = colours.indexOf(packRgb(krn::narrow16(p.red), krn::narrow16(p.green), krn::narrow16(p.blue)));
            break;
        case Indexing::Cube:
            index = cubeLevel(krn::narrow16(p.red), 5) * 42 + cubeLevel(krn::narrow16(p.green), 6) * 6 +
                    cubeLevel(krn::narrow16(p.blue), 5);
            break;
        case Indexing::Vga:
            index = nearestVga(krn::narrow16(p.red), krn::narrow16(p.green), krn::narrow16(p.blue));
            break;
        case Indexing::KeepIndex:
            index = krn::packedSample(sourceRow, x, sourceBitsPerPixel);
            break;
        }
        krn::putPackedSample(out, x, bitsPerPixel, index);
    }
}

}  // namespace

extern "C" {

int32_t krnBitmapConvertDepth(BitmapHandle* destination, BitmapHandle* source, int32_t sizeTag,
                              int32_t bitsPerPixel, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
    if (!destination || !source || sizeTag != FLT_BITMAP_SIZE_TAG || source->sizeTag != FLT_BITMAP_SIZE_TAG)
        return FLT_ERR_FORMAT;
    if (!krn::isSupportedDepth(bitsPerPixel))
        return FLT_ERR_BITS_PER_PIXEL;
    int32_t expectedBytesPerLine = 0;
    if (!hasStorage(source) || !krn::isSupportedDepth(source->bitsPerPixel) || source->width < 0 ||
        source->height < 0 || !krn::bytesPerLineFor(source->width, source->bitsPerPixel, &expectedBytesPerLine) ||
        source->bytesPerLine < expectedBytesPerLine)
        return FLT_ERR_FORMAT;
    if (bitsPerPixel == source->bitsPerPixel)
        return destination == source ? FLT_SUCCESS : krnBitmapCopy(destination, source, FLT_BITMAP_SIZE_TAG);

    size_t rowBytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(source->width), sizeof(Rgba16), &rowBytes))
        return FLT_ERR_NO_MEMORY;
    auto* decoded = static_cast<Rgba16*>(krnMemAlloc(rowBytes));
    if (!decoded)
        return FLT_ERR_NO_MEMORY;
    BitmapHandle made{};
    int32_t result = krnBitmapInit(&made, FLT_BITMAP_SIZE_TAG, source->width, source->height, bitsPerPixel);
    if (result == FLT_SUCCESS)
        result = krnBitmapAllocate(&made, 1);
    if (result != FLT_SUCCESS) {
        krnBitmapFree(&made);
        krnMemFree(decoded);
        return result;
    }

    const krn::PixelReader reader(*source);
    const Source rows{*source, reader, decoded};
    Plan plan;
    ColourIndex colours;
    if (bitsPerPixel <= 8) {
        if (source->bitsPerPixel < bitsPerPixel && !reader.gray) {
            // A colour palette keeps its entries and the pixels their indices.
            std::memcpy(plan.palette, source->palette, sizeof plan.palette);
            plan.paletteColours = source->paletteColours;
            plan.indexing = Indexing::KeepIndex;
        } else if (reader.gray) {
            planGrayIndexes(plan, rows, bitsPerPixel);
        } else {
            planColourIndexes(plan, colours, rows, bitsPerPixel);
        }
    }

    for (int32_t y = 0; y < source->height; ++y) {
        const uint8_t* sourceRow = source->pixels + static_cast<size_t>(y) * static_cast<size_t>(source->bytesPerLine);
        uint8_t* out = made.pixels + static_cast<size_t>(y) * static_cast<size_t>(made.bytesPerLine);
        encodeRow(rows.decode(y), sourceRow, out, source->width, bitsPerPixel, source->bitsPerPixel, reader, plan,
                  colours);
    }
    krnMemFree(decoded);

    // Put the new storage and palette in place; shape, orientation,
    // resolution and the caller's other fields stay.
    if (destination != source) {
        const BitmapHandle shape = *source;
        krnBitmapFree(destination);
        *destination = shape;
        destination->accessCount = 0;
    } else {
        const int32_t accessCount = destination->accessCount;
        krnBitmapFree(destination);
        destination->accessCount = accessCount;  // the conversion does not end an access
    }
    destination->bitsPerPixel = bitsPerPixel;
    destination->bytesPerLine = made.bytesPerLine;
    destination->pixels = made.pixels;
    destination->flags |= FLT_BITMAP_HAS_STORAGE;
    std::memcpy(destination->palette, plan.palette, sizeof plan.palette);
    destination->paletteColours = plan.paletteColours;
    return FLT_SUCCESS;
}

}  // extern "C"
