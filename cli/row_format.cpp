/*
 * Chooses the PNG layout that suits a bitmap and turns its rows into PNG rows. The RowConverter
 * constructor does all the deciding: it fills layout_ and picks one copy mode, which convert, a
 * const method, then applies to one row at a time. When the depth is kept, samples are mostly
 * copied as they stand, with an alpha plane woven in if asked for. Other cases go through fetch,
 * which widens a pixel to 16-bit samples, and convertGeneric, which narrows them to the layout.
 */
#include "cli/row_format.h"

#include <cstring>

namespace cli {
namespace {

// True when pixel values can stand as gray levels: the palette is empty, or it has all its entries
// and they climb evenly from black to white or fall evenly from white to black. For 4 bits the
// step is 255 / 15 = 17, so entry 5 must be 85, or 170 when reversed.
bool paletteIsGrayRamp(const BitmapHandle& bitmap, int32_t bitsPerPixel, bool* reversed)
{
    const int32_t count = 1 << bitsPerPixel;
    // No palette means that the index itself is the level; fetch takes it the same way.
    if (bitmap.paletteColours == 0) {
        *reversed = false;
        return true;
    }
    // A partly filled palette is not a ramp, even if its entries are gray.
    if (bitmap.paletteColours != count)
        return false;
    bool up = true, down = true;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* e = bitmap.palette[i];
        if (e[0] != e[1] || e[1] != e[2])
            return false;
        const int32_t level = i * 255 / (count - 1);
        up = up && e[0] == level;
        down = down && e[0] == 255 - level;
    }
    *reversed = !up && down;
    return up || down;
}

// The weights add up to 1000 and the 500 rounds, so white stays 65535. With 16-bit input the sum
// is at most 65,535,500, well within 32 bits.
uint32_t luminance(uint32_t r, uint32_t g, uint32_t b)
{
    return (299 * r + 587 * g + 114 * b + 500) / 1000;
}

// High byte first, as PNG stores 16-bit samples.
void put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// Rounded up to whole bytes, without the filter byte: 10 pixels of 1 bit take (10 + 7) / 8 = 2.
// The product is taken in size_t, as bits of a wide row could overflow 32 bits.
size_t PngLayout::rowBytes() const
{
    int32_t samples = 1;
    switch (colour) {
    case PngColour::Gray:
    case PngColour::Palette: samples = 1; break;
    case PngColour::GrayAlpha: samples = 2; break;
    case PngColour::Rgb: samples = 3; break;
    case PngColour::Rgba: samples = 4; break;
    }
    return (static_cast<size_t>(width) * static_cast<size_t>(samples) * static_cast<size_t>(bitDepth) + 7) / 8;
}

// Neither 4 nor 0 is accepted here, though the constructor below takes 0 as "keep the source's
// depth".
bool isOutputDepth(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1: case 8: case 16: case 24: case 32: case 48: return true;
    default: return false;
    }
}

// An outputDepth of 0, or the source's own, keeps the depth. Paths that settle on a direct copy
// return early; what falls through is converted by way of fetch.
RowConverter::RowConverter(const BitmapHandle& target, int32_t width, int32_t outputDepth, bool withAlpha)
    : sourceDepth_(target.bitsPerPixel), withAlpha_(withAlpha)
{
    layout_.width = width;
    sourceBytes_ = (static_cast<size_t>(width) * static_cast<size_t>(sourceDepth_) + 7) / 8;
    // Held to 0..256, the size of palette_.
    paletteColours_ = target.paletteColours < 0 ? 0 : (target.paletteColours > 256 ? 256 : target.paletteColours);
    for (int32_t i = 0; i < 256; ++i) {
        // The bitmap's entries have blue first; PLTE and fetch need red first.
        palette_[i][0] = target.palette[i][2];
        palette_[i][1] = target.palette[i][1];
        palette_[i][2] = target.palette[i][0];
    }

    const bool paletted = sourceDepth_ <= 8;
    bool reversed = false;
    const bool grayRamp = paletted && paletteIsGrayRamp(target, sourceDepth_, &reversed);
    const bool keepDepth = outputDepth == 0 || outputDepth == sourceDepth_;

    if (keepDepth && paletted) {
        // Delivered bits go out as they stand: gray when the palette is a
        // ramp (flipped bits for the white-first two-colour palette of bitmap
        // files), else as a PNG palette.
        layout_.bitDepth = sourceDepth_;
        // A reversed ramp passes as gray for 1 bit alone, where flipping the bits is enough: with
        // entry 0 white, bit 0 becomes 1, which is white in a gray PNG. Reversed ramps of more
        // bits keep their palette.
        if (grayRamp && (!reversed || sourceDepth_ == 1)) {
            layout_.colour = PngColour::Gray;
            invertBits_ = reversed;
            if (withAlpha_ && sourceDepth_ == 8) {
                layout_.colour = PngColour::GrayAlpha;
                copy_ = Copy::Gray8Alpha;
            } else {
                copy_ = Copy::Bits;
            }
            return;
        }
        if (!withAlpha_) {
            layout_.colour = PngColour::Palette;
            const int32_t count = paletteColours_ > 0 ? paletteColours_ : (1 << sourceDepth_);
            for (int32_t i = 0; i < count; ++i)
                layout_.palette.insert(layout_.palette.end(), palette_[i], palette_[i] + 3);
            copy_ = Copy::Bits;
            return;
        }
        // An index has no room for an alpha value per pixel, so the colours are looked up and
        // written as 8-bit Rgba.
        outputDepth = 32;  // a coloured paletted layer with transparency
    } else if (keepDepth) {
        switch (sourceDepth_) {
        case 16:
            layout_.colour = withAlpha_ ? PngColour::GrayAlpha : PngColour::Gray;
            layout_.bitDepth = 16;
            copy_ = withAlpha_ ? Copy::Gray16Alpha : Copy::Bits;
            return;
        case 24:
            layout_.colour = withAlpha_ ? PngColour::Rgba : PngColour::Rgb;
            copy_ = withAlpha_ ? Copy::RgbAlpha : Copy::Bits;
            return;
        case 32:
            layout_.colour = PngColour::Rgba;
            // Without a plane the row's fourth byte goes out as the alpha; with one, the plane
            // takes its place.
            copy_ = withAlpha_ ? Copy::RgbaAlpha : Copy::Bits;
            return;
        case 48:
            layout_.colour = withAlpha_ ? PngColour::Rgba : PngColour::Rgb;
            layout_.bitDepth = 16;
            copy_ = withAlpha_ ? Copy::Rgb48Alpha : Copy::Bits;
            return;
        default:
            // A depth with no direct PNG form is converted to 8 bits per sample.
            outputDepth = 24;
            break;
        }
    }

    copy_ = Copy::Generic;
    switch (outputDepth) {
    case 1:
        layout_.colour = PngColour::Gray;
        layout_.bitDepth = 1;
        // PNG has no 1-bit gray with alpha, so the plane is ignored.
        withAlpha_ = false;
        break;
    case 8:
        layout_.colour = withAlpha_ ? PngColour::GrayAlpha : PngColour::Gray;
        layout_.bitDepth = 8;
        break;
    case 16:
        layout_.colour = withAlpha_ ? PngColour::GrayAlpha : PngColour::Gray;
        layout_.bitDepth = 16;
        break;
    case 32:
        // Has an alpha channel even without a plane: it then holds the source's own alpha, or
        // opaque for sources that have none.
        layout_.colour = PngColour::Rgba;
        layout_.bitDepth = 8;
        break;
    case 48:
        layout_.colour = withAlpha_ ? PngColour::Rgba : PngColour::Rgb;
        layout_.bitDepth = 16;
        break;
    default:
        layout_.colour = withAlpha_ ? PngColour::Rgba : PngColour::Rgb;
        layout_.bitDepth = 8;
        break;
    }
}

// Brings a pixel of any handled depth to 0..65535 per sample. Multiplying a byte by 257 repeats it
// in both halves, so 255 becomes exactly 65535 and 128 becomes 32896.
RowConverter::Rgba16 RowConverter::fetch(const uint8_t* row, size_t x) const
{
    auto fromPalette = [this](uint32_t index, uint32_t levels) -> Rgba16 {
        if (paletteColours_ == 0) {
            // Spreads the index over the full range: 5 of 16 levels gives 5 * 65535 / 15 = 21845.
            const uint32_t v = index * 65535 / (levels - 1);
            return {v, v, v, 65535};
        }
        const uint8_t* e = palette_[index];
        return {e[0] * 257u, e[1] * 257u, e[2] * 257u, 65535};
    };
    switch (sourceDepth_) {
    case 1:
        // The leftmost pixel is in the highest bit: pixel 10 is in byte 1, shifted down by 7 - 2 =
        // 5.
        return fromPalette((row[x >> 3] >> (7u - (x & 7u))) & 1u, 2);
    case 4:
        // Even pixels are in the high half of the byte.
        return fromPalette((row[x >> 1] >> ((x & 1u) ? 0u : 4u)) & 15u, 16);
    case 8:
        return fromPalette(row[x], 256);
    case 16: {
        const uint32_t v = (uint32_t(row[2 * x]) << 8) | row[2 * x + 1];
        return {v, v, v, 65535};
    }
    case 32: {
        const uint8_t* p = row + 4 * x;
        return {p[0] * 257u, p[1] * 257u, p[2] * 257u, p[3] * 257u};
    }
    case 48: {
        const uint8_t* p = row + 6 * x;
        return {(uint32_t(p[0]) << 8) | p[1], (uint32_t(p[2]) << 8) | p[3], (uint32_t(p[4]) << 8) | p[5], 65535};
    }
    default: {
        const uint8_t* p = row + 3 * x;
        return {p[0] * 257u, p[1] * 257u, p[2] * 257u, 65535};
    }
    }
}

void RowConverter::convertGeneric(const uint8_t* row, const uint8_t* alphaRow, uint8_t* out) const
{
    const size_t width = static_cast<size_t>(layout_.width);
    if (layout_.bitDepth == 1) {
        // Bits are only ever set below, so the row must start at zero; this also clears the unused
        // bits at its end.
        std::memset(out, 0, layout_.rowBytes());
        for (size_t x = 0; x < width; ++x) {
            const Rgba16 p = fetch(row, x);
            // A set bit is white. Gray 127 widens to 32639 and turns black, 128 to 32896 and turns
            // white.
            if (luminance(p.r, p.g, p.b) >= 32768)
                out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7u));
        }
        return;
    }
    const bool alpha = layout_.colour == PngColour::GrayAlpha || layout_.colour == PngColour::Rgba;
    const bool gray = layout_.colour == PngColour::Gray || layout_.colour == PngColour::GrayAlpha;
    const bool wide = layout_.bitDepth == 16;
    for (size_t x = 0; x < width; ++x) {
        Rgba16 p = fetch(row, x);
        // Replaces the pixel's own alpha and does not multiply with it. With a null alphaRow the
        // value from fetch stays.
        if (withAlpha_ && alphaRow)
            p.a = alphaRow[x] * 257u;
        uint32_t samples[4] = {p.r, p.g, p.b, p.a};
        int32_t count = 3;
        if (gray) {
            samples[0] = luminance(p.r, p.g, p.b);
            // Alpha moves up behind the single gray sample, so the loop below can take samples in
            // order for both gray and colour.
            samples[1] = p.a;
            count = 1;
        }
        if (alpha)
            ++count;
        for (int32_t s = 0; s < count; ++s) {
            // For 8 bits, dividing by 257 with rounding undoes the widening in fetch exactly:
            // 32896 gives 128 again. A true 16-bit value goes to the nearest level, so 1000 gives
            // 4.
            if (wide) {
                put16(out, samples[s]);
                out += 2;
            } else {
                *out++ = static_cast<uint8_t>((samples[s] + 128) / 257);
            }
        }
    }
}

// `out` must have room for layout_.rowBytes() bytes and must not overlap `row`. A null alphaRow
// counts as fully opaque in the modes that add alpha.
void RowConverter::convert(const uint8_t* row, const uint8_t* alphaRow, uint8_t* out) const
{
    const size_t width = static_cast<size_t>(layout_.width);
    static const uint8_t opaque = 255;
    auto alphaAt = [alphaRow](size_t x) { return alphaRow ? alphaRow[x] : opaque; };
    switch (copy_) {
    case Copy::Bits: {
        const size_t bytes = layout_.rowBytes();
        std::memcpy(out, row, bytes);
        // Flips whole bytes, so the unused bits at the end of the row change as well.
        if (invertBits_) {
            for (size_t i = 0; i < bytes; ++i)
                out[i] = static_cast<uint8_t>(~out[i]);
        }
        return;
    }
    case Copy::Gray8Alpha:
        for (size_t x = 0; x < width; ++x) {
            out[2 * x] = row[x];
            out[2 * x + 1] = alphaAt(x);
        }
        return;
    case Copy::Gray16Alpha:
        for (size_t x = 0; x < width; ++x) {
            std::memcpy(out + 4 * x, row + 2 * x, 2);
            // The same byte twice widens alpha to 16 bits: 0x80 becomes 0x8080, equal to 128 *
            // 257.
            out[4 * x + 2] = out[4 * x + 3] = alphaAt(x);
        }
        return;
    case Copy::RgbAlpha:
        for (size_t x = 0; x < width; ++x) {
            std::memcpy(out + 4 * x, row + 3 * x, 3);
            out[4 * x + 3] = alphaAt(x);
        }
        return;
    case Copy::RgbaAlpha:
        for (size_t x = 0; x < width; ++x) {
            // Three of the four bytes are taken; the source's own alpha is dropped in favour of
            // the plane.
            std::memcpy(out + 4 * x, row + 4 * x, 3);
            out[4 * x + 3] = alphaAt(x);
        }
        return;
    case Copy::Rgb48Alpha:
        for (size_t x = 0; x < width; ++x) {
            // The samples are already high byte first, so 6 bytes are copied as they stand and 2
            // of alpha follow.
            std::memcpy(out + 8 * x, row + 6 * x, 6);
            out[8 * x + 6] = out[8 * x + 7] = alphaAt(x);
        }
        return;
    case Copy::Generic:
        convertGeneric(row, alphaRow, out);
        return;
    }
}

}  // namespace cli
