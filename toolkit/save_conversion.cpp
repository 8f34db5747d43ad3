// Conversion of a bitmap of any depth to the 1, 8 or 24 bits per pixel a save
// writes: red-green-blue rows, gray or colour palettes, a two-entry palette
// for 1 bit.
#include "toolkit/save_conversion.h"

#include <algorithm>
#include <cstring>

#include "toolkit/pixel_rows.h"

namespace krn {
namespace {


// Reads the rows of a bitmap as red, green, blue triplets.
class RowReader {
public:
    // A direct-colour source leaves palette_ all zero, since read() looks entries up only at 1, 4
    // and 8 bits. The bitmap is kept by pointer, so it must outlive the reader.
    explicit RowReader(const BitmapHandle* bitmap) : bitmap_(bitmap)
    {
        const int32_t bpp = bitmap->bitsPerPixel;
        if (bpp > 8)
            return;
        if (bitmap->paletteColours == 0) {
            // No palette: gray levels spread over 0..255.
            const int32_t levels = 1 << bpp;
            // With 4 bits there are 16 levels 17 apart, so index 5 becomes 5 * 255 / 15 = 85. With
            // 1 bit the two entries are 0 and 255.
            for (int32_t i = 0; i < levels; ++i) {
                const auto level = static_cast<uint8_t>(grayLevel(i, levels));
                palette_[i][0] = palette_[i][1] = palette_[i][2] = level;
            }
        } else {
            // Copies all 256 four-byte entries whatever paletteColours says, so an index beyond
            // that count still reads inside the table.
            std::memcpy(palette_, bitmap->palette, sizeof palette_);
        }
    }

    const uint8_t (*palette() const)[4] { return palette_; }

    const uint8_t* row(int32_t y) const
    {
        // Both factors are widened first, because y * bytesPerLine can exceed 32 bits in a large
        // bitmap.
        return bitmap_->pixels + static_cast<size_t>(y) * static_cast<size_t>(bitmap_->bytesPerLine);
    }

    // Writes exactly 3 * width bytes to out, which must have room for them; padding at the end of
    // a longer target row is left untouched.
    void read(int32_t y, uint8_t* out) const
    {
        const uint8_t* in = row(y);
        const int32_t width = bitmap_->width;
        switch (bitmap_->bitsPerPixel) {
        case 1:
        case 4:
        case 8:
            for (int32_t x = 0; x < width; ++x, out += 3) {
                const uint8_t* entry = palette_[packedSample(in, x, bitmap_->bitsPerPixel)];
                // Palette entries are stored blue, green, red, while out is red first, hence the
                // reversed order.
                out[0] = entry[2];
                out[1] = entry[1];
                out[2] = entry[0];
            }
            break;
        case 16:
            // Samples are stored high byte first: bytes 0x80 0x00 give 32768, which narrows to
            // 128.
            for (int32_t x = 0; x < width; ++x, out += 3, in += 2)
                out[0] = out[1] = out[2] = narrow16((uint32_t(in[0]) << 8) | in[1]);
            break;
        case 24:
            std::memcpy(out, in, static_cast<size_t>(width) * 3);
            break;
        case 32:
            // The fourth byte of each pixel is skipped, so alpha has no effect on the result.
            for (int32_t x = 0; x < width; ++x, out += 3, in += 4) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
            }
            break;
        case 48:
            for (int32_t x = 0; x < width; ++x, out += 3, in += 6) {
                out[0] = narrow16((uint32_t(in[0]) << 8) | in[1]);
                out[1] = narrow16((uint32_t(in[2]) << 8) | in[3]);
                out[2] = narrow16((uint32_t(in[4]) << 8) | in[5]);
            }
            break;
        default:
            break;
        }
    }

private:
    const BitmapHandle* bitmap_;
    uint8_t palette_[256][4] = {};
};

// The result never exceeds 0xFFFFFF, so ColourTable can store it plus one without wrapping and
// keep 0 for an empty slot.
uint32_t packRgb(const uint8_t* rgb)
{
    return (uint32_t(rgb[0]) << 16) | (uint32_t(rgb[1]) << 8) | rgb[2];
}

// Up to 256 distinct colours, in the order first seen, with their indexes.
class ColourTable {
public:
    // The colour's index, adding it when new; -1 once a 257th would be needed.
    int32_t add(uint32_t rgb)
    {
        // Open addressing with linear probing: start at the hashed slot and step on, wrapping at
        // the end, until the colour or an empty slot turns up. At most 256 of the 1024 slots are
        // filled, so an empty one always ends the search.
        size_t slot = hash(rgb);
        while (keys_[slot] != 0) {
            if (keys_[slot] == rgb + 1)
                return indexes_[slot];
            slot = (slot + 1) & (kSlots - 1);
        }
        // Tested only after the search, so a full table still returns the index of a colour it
        // already holds.
        if (count_ == 256)
            return -1;
        keys_[slot] = rgb + 1;
        indexes_[slot] = static_cast<uint8_t>(count_);
        // The low byte of the packed colour is blue, which gives the blue, green, red order
        // palettes use.
        entries_[count_][0] = static_cast<uint8_t>(rgb);
        entries_[count_][1] = static_cast<uint8_t>(rgb >> 8);
        entries_[count_][2] = static_cast<uint8_t>(rgb >> 16);
        return count_++;
    }
    // The index of a colour known to be in the table.
    uint8_t find(uint32_t rgb) const
    {
        // Follows the same probe path as add(). A colour that was never added ends at an empty
        // slot and yields index 0, so callers must look up only colours they have added.
        size_t slot = hash(rgb);
        while (keys_[slot] != rgb + 1 && keys_[slot] != 0)
            slot = (slot + 1) & (kSlots - 1);
        return indexes_[slot];
    }
    int32_t count() const { return count_; }
    const uint8_t* entries() const { return &entries_[0][0]; }

private:
    // The size must stay a power of two, as the probe wraps with kSlots - 1, and must agree with
    // the shift in hash(): 32 - 22 leaves 10 bits, that is 0..1023.
    static constexpr size_t kSlots = 1024;  // at most a quarter full
    static size_t hash(uint32_t rgb) { return (rgb * 2654435761u) >> 22; }
    uint32_t keys_[kSlots] = {};  // colour + 1; 0 is an empty slot
    uint8_t indexes_[kSlots] = {};
    uint8_t entries_[256][4] = {};  // blue, green, red, 0
    int32_t count_ = 0;
};

// Median cut over a histogram of 5 bits a channel: boxes of colour space are
// split at the median of their population along their longest side until
// there are 256 of them; every histogram cell then maps to the index of its
// box, and each palette entry is the mean of the pixels mapped to it.
class MedianCut {
public:
    // 32 levels for each of three channels: 32 * 32 * 32 cells.
    static constexpr size_t kCells = 32768;

    // Has to succeed before anything else is called. After it the order is count() for every
    // pixel, build() once, then index() and colours().
    bool allocate()
    {
        counts_ = static_cast<uint32_t*>(krnMemAlloc(kCells * sizeof(uint32_t)));
        map_ = static_cast<uint8_t*>(krnMemAlloc(kCells));
        return counts_ && map_;
    }
    // Also runs when allocate() has failed, so either pointer may be null here. The object owns
    // both blocks and must not be copied.
    ~MedianCut()
    {
        krnMemFree(counts_);
        krnMemFree(map_);
    }

    // Keeps the top five bits of each channel, red highest: (255, 128, 7) gives 31, 16, 0 and so
    // cell 31 * 1024 + 16 * 32 + 0 = 32256.
    static size_t cell(const uint8_t* rgb)
    {
        return (size_t(rgb[0] >> 3) << 10) | (size_t(rgb[1] >> 3) << 5) | size_t(rgb[2] >> 3);
    }
    void count(const uint8_t* rgb)
    {
        uint32_t& c = counts_[cell(rgb)];
        // The count stops at its maximum. Wrapping to 0 would make a crowded cell look empty, and
        // shrink() could then leave it out of every box and out of the map.
        if (c != UINT32_MAX)
            ++c;
    }

    void build()
    {
        boxCount_ = 0;
        Box whole{{0, 0, 0}, {31, 31, 31}, 0};
        if (!shrink(&whole))
            return;  // no pixels
        boxes_[boxCount_++] = whole;
        while (boxCount_ < 256) {
            // The most populated box that spans more than one cell is split next; on a tie the
            // lowest index wins. When every box is down to a single cell, the loop ends with fewer
            // than 256 colours.
            int32_t chosen = -1;
            for (int32_t i = 0; i < boxCount_; ++i) {
                const Box& box = boxes_[i];
                const bool splittable = box.hi[0] > box.lo[0] || box.hi[1] > box.lo[1] || box.hi[2] > box.lo[2];
                if (splittable && (chosen < 0 || box.population > boxes_[chosen].population))
                    chosen = i;
            }
            if (chosen < 0)
                break;
            split(chosen);
        }
        // Boxes never overlap, and shrinking drops only empty cells, so each cell that was counted
        // gets exactly one index. Cells outside the boxes are not written.
        for (int32_t i = 0; i < boxCount_; ++i) {
            const Box& box = boxes_[i];
            for (int r = box.lo[0]; r <= box.hi[0]; ++r)
                for (int g = box.lo[1]; g <= box.hi[1]; ++g)
                    for (int b = box.lo[2]; b <= box.hi[2]; ++b)
                        map_[(size_t(r) << 10) | (size_t(g) << 5) | size_t(b)] = static_cast<uint8_t>(i);
        }
    }

    // Meaningful only for colours that went through count() before build(); other cells of the map
    // may never have been set.
    uint8_t index(const uint8_t* rgb) const { return map_[cell(rgb)]; }
    int32_t colours() const { return boxCount_; }

private:
    struct Box {
        int lo[3], hi[3];
        // 64 bits wide, because it adds up many 32-bit cell counts.
        uint64_t population;
    };

    uint32_t at(int r, int g, int b) const { return counts_[(size_t(r) << 10) | (size_t(g) << 5) | size_t(b)]; }

    // Narrows the box to the cells it holds pixels in; false when it holds none.
    bool shrink(Box* box) const
    {
        // Starts inside out, with low at 31 and high at 0, so the first occupied cell sets both
        // ends. The box itself changes only if some cell is occupied.
        int lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0};
        uint64_t population = 0;
        for (int r = box->lo[0]; r <= box->hi[0]; ++r)
            for (int g = box->lo[1]; g <= box->hi[1]; ++g)
                for (int b = box->lo[2]; b <= box->hi[2]; ++b) {
                    const uint32_t c = at(r, g, b);
                    if (c == 0)
                        continue;
                    population += c;
                    const int v[3] = {r, g, b};
                    for (int k = 0; k < 3; ++k) {
                        lo[k] = std::min(lo[k], v[k]);
                        hi[k] = std::max(hi[k], v[k]);
                    }
                }
        if (population == 0)
            return false;
        std::memcpy(box->lo, lo, sizeof lo);
        std::memcpy(box->hi, hi, sizeof hi);
        box->population = population;
        return true;
    }

    void split(int32_t chosen)
    {
        Box box = boxes_[chosen];
        int axis = 0;
        // The comparison is strict, so equal sides favour red, then green.
        for (int k = 1; k < 3; ++k)
            if (box.hi[k] - box.lo[k] > box.hi[axis] - box.lo[axis])
                axis = k;
        uint64_t slices[32] = {};
        for (int r = box.lo[0]; r <= box.hi[0]; ++r)
            for (int g = box.lo[1]; g <= box.hi[1]; ++g)
                for (int b = box.lo[2]; b <= box.hi[2]; ++b) {
                    const int v[3] = {r, g, b};
                    slices[v[axis]] += at(r, g, b);
                }
        // The cut leaves the lowest slice below and the highest above (both
        // hold pixels, the box being shrunk), and halves the population as
        // nearly as that allows.
        uint64_t below = 0;
        int cut = box.lo[axis];
        // Stops short of the highest slice, so that one always goes to the upper box. With slices
        // 5, 6, 7 holding 10, 30 and 60 pixels, the sum reaches 10, then 40, never half of 100,
        // and the cut stays at 6: the boxes are 5..6 and 7. With 60, 30 and 10 it stops at once at
        // 5.
        for (int s = box.lo[axis]; s < box.hi[axis]; ++s) {
            below += slices[s];
            cut = s;
            if (2 * below >= box.population)
                break;
        }
        Box low = box, high = box;
        low.hi[axis] = cut;
        high.lo[axis] = cut + 1;
        // Both halves still carry the parent's population and its full extent on the other two
        // axes; shrinking recomputes both. The results can be ignored, as each half holds pixels.
        shrink(&low);
        shrink(&high);
        // The lower half takes over the parent's place and the upper half is appended, so indexes
        // stay dense. The caller has made sure that boxCount_ is below 256.
        boxes_[chosen] = low;
        boxes_[boxCount_++] = high;
    }

    uint32_t* counts_ = nullptr;
    uint8_t* map_ = nullptr;
    Box boxes_[256] = {};
    int32_t boxCount_ = 0;
};

uint8_t* rowOf(BitmapHandle* bitmap, int32_t y)
{
    return bitmap->pixels + static_cast<size_t>(y) * static_cast<size_t>(bitmap->bytesPerLine);
}

// Needs no scratch row: the reader's output is already the 24-bit layout, so it goes straight into
// the target.
int32_t toTwentyFour(const RowReader& reader, BitmapHandle* target)
{
    for (int32_t y = 0; y < target->height; ++y)
        reader.read(y, rowOf(target, y));
    return FLT_SUCCESS;
}

// A 1-bit source keeps its bits and its own two colours, whichever of them is the darker. Other
// depths are thresholded to black and white without dithering. rgb is used only in the second case
// and may be null in the first.
int32_t toOneBit(const BitmapHandle* source, const RowReader& reader, BitmapHandle* target, uint8_t* rgb)
{
    if (source->bitsPerPixel == 1) {
        // Copies the target's line length, so the source's lines must be at least that long.
        for (int32_t y = 0; y < target->height; ++y)
            std::memcpy(rowOf(target, y), reader.row(y), static_cast<size_t>(target->bytesPerLine));
        krnBitmapSetPalette(target, &reader.palette()[0][0], 2);
        return FLT_SUCCESS;
    }
    for (int32_t y = 0; y < target->height; ++y) {
        reader.read(y, rgb);
        uint8_t* out = rowOf(target, y);
        for (int32_t x = 0; x < target->width; ++x) {
            const uint8_t* p = rgb + size_t(x) * 3;
            // The sum is left in thousandths and compared unrounded with 128 * 1000. The weights
            // add up to 1000, so gray 127 gives 127000 and bit 0, and gray 128 gives bit 1. Pure
            // red gives 76245, bit 0; pure green gives 149685, bit 1.
            const uint32_t luminance = 299u * p[0] + 587u * p[1] + 114u * p[2];
            putPackedSample(out, x, 1, luminance >= 128u * 1000u);
        }
    }
    krnBitmapGrayPalette(target);  // entry 0 black, entry 1 white
    return FLT_SUCCESS;
}

// Takes the first form that fits: gray levels, the source's own indexes and palette, an exact
// palette of up to 256 colours, or median cut. Only the last loses colour beyond the narrowing to
// 8-bit samples that the reader does.
int32_t toEightBit(const BitmapHandle* source, const RowReader& reader, BitmapHandle* target, uint8_t* rgb)
{
    const int32_t width = target->width, height = target->height, bpp = source->bitsPerPixel;
    // First look: is every pixel gray, and (direct colour) how many colours.
    bool gray = true;
    bool exact = true;
    ColourTable table;
    // 16-bit sources are gray by nature, so they skip the first look and go to the gray branch
    // with gray still true.
    const bool direct = bpp > 8 && bpp != 16;
    if (bpp != 16) {
        // Stops as soon as nothing is left to learn: at the first coloured row for a paletted
        // source, and for direct colour once a 257th colour has turned up as well. While exact
        // stays true, every row is read, so the table is complete.
        for (int32_t y = 0; y < height && (gray || (direct && exact)); ++y) {
            reader.read(y, rgb);
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* p = rgb + size_t(x) * 3;
                // Judges the pixels, not the palette, so coloured entries that no pixel uses do
                // not prevent a gray result.
                if (p[0] != p[1] || p[1] != p[2])
                    gray = false;
                if (direct && exact && table.add(packRgb(p)) < 0)
                    exact = false;
            }
        }
    }

    if (gray) {
        for (int32_t y = 0; y < height; ++y) {
            reader.read(y, rgb);
            uint8_t* out = rowOf(target, y);
            // The three samples are equal, so the first one is the gray level, and the level is
            // its own index in a 256-entry gray palette. A 4-bit pixel whose colour is gray 85 is
            // stored as 85, not as its old index.
            for (int32_t x = 0; x < width; ++x)
                out[x] = rgb[size_t(x) * 3];
        }
        krnBitmapGrayPalette(target);
        return FLT_SUCCESS;
    }
    if (!direct) {
        // Paletted: the indices and the palette as they are.
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* in = reader.row(y);
            uint8_t* out = rowOf(target, y);
            for (int32_t x = 0; x < width; ++x)
                out[x] = static_cast<uint8_t>(packedSample(in, x, bpp));
        }
        krnBitmapSetPalette(target, &reader.palette()[0][0], 256);
        // Comes after the call that passes 256 entries, so that the source's own count is what
        // remains. It is not 0 here, since a source without a palette has only gray levels and was
        // handled above.
        target->paletteColours = source->paletteColours;
        return FLT_SUCCESS;
    }
    if (exact) {
        for (int32_t y = 0; y < height; ++y) {
            reader.read(y, rgb);
            uint8_t* out = rowOf(target, y);
            // Every colour was added during the first look, as find() requires.
            for (int32_t x = 0; x < width; ++x)
                out[x] = table.find(packRgb(rgb + size_t(x) * 3));
        }
        krnBitmapSetPalette(target, table.entries(), table.count());
        return FLT_SUCCESS;
    }

    MedianCut cut;
    if (!cut.allocate())
        return FLT_ERR_NO_MEMORY;
    // Two passes over the rows: the boxes must be final before a pixel can be given an index. The
    // second pass also sums the full 8-bit samples, so palette entries are finer than the 5-bit
    // cells.
    for (int32_t y = 0; y < height; ++y) {
        reader.read(y, rgb);
        for (int32_t x = 0; x < width; ++x)
            cut.count(rgb + size_t(x) * 3);
    }
    cut.build();
    uint64_t sums[256][3] = {};
    uint64_t members[256] = {};
    for (int32_t y = 0; y < height; ++y) {
        reader.read(y, rgb);
        uint8_t* out = rowOf(target, y);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = rgb + size_t(x) * 3;
            const uint8_t index = cut.index(p);
            out[x] = index;
            sums[index][0] += p[0];
            sums[index][1] += p[1];
            sums[index][2] += p[2];
            ++members[index];
        }
    }
    uint8_t entries[256][4] = {};
    for (int32_t i = 0; i < cut.colours(); ++i) {
        // Guards the divisions below against an index without pixels.
        if (members[i] == 0)
            continue;
        // Adding half the divisor rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4
        // = 3.
        const uint64_t half = members[i] / 2;
        entries[i][2] = static_cast<uint8_t>((sums[i][0] + half) / members[i]);
        entries[i][1] = static_cast<uint8_t>((sums[i][1] + half) / members[i]);
        entries[i][0] = static_cast<uint8_t>((sums[i][2] + half) / members[i]);
    }
    krnBitmapSetPalette(target, &entries[0][0], cut.colours());
    return FLT_SUCCESS;
}

}  // namespace

// Rows keep their storage order and the orientation is only copied, so any turning is left to the
// caller. The destination is initialised here, and it is freed again if the conversion itself
// fails.
int32_t convertForSave(const BitmapHandle* source, BitmapHandle* destination, int32_t bitsPerPixel)
{
    if (!source || !destination || !hasStorage(source) || !isSupportedDepth(source->bitsPerPixel) ||
        source->width < 0 || source->height < 0)
        return FLT_ERR_FORMAT;
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24)
        return FLT_ERR_BITS_PER_PIXEL;
    int32_t sourceLine = 0;
    // The readers step through width pixels of each row without further checks, so a line shorter
    // than the width needs would be read past its end.
    if (!bytesPerLineFor(source->width, source->bitsPerPixel, &sourceLine) || source->bytesPerLine < sourceLine)
        return FLT_ERR_FORMAT;  // storage too short for the shape it claims

    int32_t result = krnBitmapInit(destination, FLT_BITMAP_SIZE_TAG, source->width, source->height, bitsPerPixel);
    if (result != FLT_SUCCESS)
        return result;
    result = krnBitmapAllocate(destination, 1);
    if (result != FLT_SUCCESS)
        return result;
    destination->orientation = source->orientation;
    destination->xResolution = source->xResolution;
    destination->yResolution = source->yResolution;

    // One row of red, green, blue for the conversions that go through colour.
    uint8_t* rgb = nullptr;
    // A 24-bit target is written directly and 1 bit to 1 bit is copied, so neither needs the
    // scratch row and rgb stays null for them.
    const bool throughColour = !(bitsPerPixel == 24) && !(bitsPerPixel == 1 && source->bitsPerPixel == 1);
    if (throughColour) {
        size_t bytes = 0;
        // Tests the multiplication by three as well as the allocation, so a wrapped size cannot
        // produce a row too small for the reader.
        if (__builtin_mul_overflow(static_cast<size_t>(source->width), size_t{3}, &bytes) ||
            !(rgb = static_cast<uint8_t*>(krnMemAlloc(bytes)))) {
            krnBitmapFree(destination);
            return FLT_ERR_NO_MEMORY;
        }
    }
    const RowReader reader(source);
    switch (bitsPerPixel) {
    case 24: result = toTwentyFour(reader, destination); break;
    case 8: result = toEightBit(source, reader, destination, rgb); break;
    default: result = toOneBit(source, reader, destination, rgb); break;
    }
    // The scratch row is released on success and failure alike; the target's storage only on
    // failure.
    krnMemFree(rgb);
    if (result != FLT_SUCCESS)
        krnBitmapFree(destination);
    return result;
}

}  // namespace krn
