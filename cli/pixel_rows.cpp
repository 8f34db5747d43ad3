/*
 * Decides how a document's pixels are asked of the library and stored in a PNG, then converts rows
 * accordingly. The choice is made once per picture from its mode, depth and transparency, or from
 * an explicit output depth, and is carried in a PixelForm. Packing then follows that form for each
 * row without looking at the document again. The caller has to fill in the layout's width in
 * between, because choosing a form leaves it unset.
 */
#include "cli/pixel_rows.h"

#include <cstring>

namespace cli {
namespace {

bool grayDocument(int mode)
{
    return mode == PSDFILTER_MODE_BITMAP || mode == PSDFILTER_MODE_GRAYSCALE || mode == PSDFILTER_MODE_DUOTONE ||
           mode == PSDFILTER_MODE_MULTICHANNEL;
}

// Whether the library gives more than 8 bits of the document's samples in
// 16-bit formats: CMYK and Lab are converted from 8-bit samples.
bool wideDocument(const psdfilter_info& info)
{
    return info.depth >= 16 && info.mode != PSDFILTER_MODE_CMYK && info.mode != PSDFILTER_MODE_LAB;
}

// The four values must agree, as packRow does not check them: Copy needs the library's row to
// match the PNG's byte for byte, Swap16 two-byte samples, and Bits1 one gray byte per pixel.
void setForm(PixelForm& form, int format, PngColour colour, int32_t bitDepth, PixelForm::Pack pack)
{
    form.format = format;
    form.layout.colour = colour;
    form.layout.bitDepth = bitDepth;
    form.pack = pack;
}

}  // namespace

size_t PngLayout::samples() const
{
    switch (colour) {
    case PngColour::Gray:
    case PngColour::Palette: return 1;
    case PngColour::GrayAlpha: return 2;
    case PngColour::Rgb: return 3;
    case PngColour::Rgba: return 4;
    }
    return 3;
}

size_t PngLayout::rowBytes() const
{
    // Rounds up to whole bytes: 10 pixels of 1-bit gray take (10 + 7) / 8 = 2 bytes, 10 of 16-bit
    // RGB take 60.
    return (static_cast<size_t>(width) * samples() * static_cast<size_t>(bitDepth) + 7) / 8;
}

bool isOutputDepth(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1: case 8: case 16: case 24: case 32: case 48: return true;
    default: return false;
    }
}

PixelForm choosePixelForm(const psdfilter_info& info, Picture picture, int32_t outputDepth,
                          const uint8_t* palette, int paletteCount)
{
    using Pack = PixelForm::Pack;
    PixelForm form;
    // Set before the switch so that every return below carries it, whatever the output depth.
    form.linear = info.depth == 32;
    const bool alpha = picture != Picture::Merged || info.merged_has_transparency;
    const bool gray = grayDocument(info.mode);
    const bool wide = wideDocument(info);
    switch (outputDepth) {
    case 1:
        setForm(form, PSDFILTER_GRAY8, PngColour::Gray, 1, Pack::Bits1);
        return form;
    case 8:
        // Alpha is already true for layers and renders, so the picture decides: a merged image
        // loses its transparency at this depth, as it does at 16, 24 and 48.
        if (alpha && picture != Picture::Merged)
            setForm(form, PSDFILTER_GRAYA8, PngColour::GrayAlpha, 8, Pack::Copy);
        else
            setForm(form, PSDFILTER_GRAY8, PngColour::Gray, 8, Pack::Copy);
        return form;
    case 16:
        if (alpha && picture != Picture::Merged)
            setForm(form, PSDFILTER_GRAYA16, PngColour::GrayAlpha, 16, Pack::Swap16);
        else
            setForm(form, PSDFILTER_GRAY16, PngColour::Gray, 16, Pack::Swap16);
        return form;
    case 24:
        if (alpha && picture != Picture::Merged)
            setForm(form, PSDFILTER_RGBA8, PngColour::Rgba, 8, Pack::Copy);
        else
            setForm(form, PSDFILTER_RGB8, PngColour::Rgb, 8, Pack::Copy);
        return form;
    case 32:
        // The one explicit depth at which a merged image is written with an alpha channel, even if
        // it has no transparency.
        setForm(form, PSDFILTER_RGBA8, PngColour::Rgba, 8, Pack::Copy);
        return form;
    case 48:
        if (alpha && picture != Picture::Merged)
            setForm(form, PSDFILTER_RGBA16, PngColour::Rgba, 16, Pack::Swap16);
        else
            setForm(form, PSDFILTER_RGB16, PngColour::Rgb, 16, Pack::Swap16);
        return form;
    default:
        break;
    }
    // Tested before the gray branch, which also accepts bitmap mode. A bitmap layer has alpha, so
    // it goes there and becomes 8-bit gray with alpha.
    if (picture == Picture::Merged && info.mode == PSDFILTER_MODE_BITMAP && !alpha) {
        setForm(form, PSDFILTER_GRAY8, PngColour::Gray, 1, Pack::Bits1);
    } else if (picture == Picture::Merged && info.mode == PSDFILTER_MODE_INDEXED && !alpha && paletteCount > 0) {
        // With alpha or an empty palette, an indexed document falls through to RGB or RGBA
        // instead.
        setForm(form, PSDFILTER_INDEX8, PngColour::Palette, 8, Pack::Copy);
        form.layout.palette.assign(palette, palette + 3 * paletteCount);
    } else if (gray) {
        if (wide)
            setForm(form, alpha ? PSDFILTER_GRAYA16 : PSDFILTER_GRAY16, alpha ? PngColour::GrayAlpha : PngColour::Gray,
                    16, Pack::Swap16);
        else
            setForm(form, alpha ? PSDFILTER_GRAYA8 : PSDFILTER_GRAY8, alpha ? PngColour::GrayAlpha : PngColour::Gray, 8,
                    Pack::Copy);
    } else if (wide) {
        setForm(form, alpha ? PSDFILTER_RGBA16 : PSDFILTER_RGB16, alpha ? PngColour::Rgba : PngColour::Rgb, 16,
                Pack::Swap16);
    } else {
        setForm(form, alpha ? PSDFILTER_RGBA8 : PSDFILTER_RGB8, alpha ? PngColour::Rgba : PngColour::Rgb, 8,
                Pack::Copy);
    }
    return form;
}

void packRow(const PixelForm& form, const uint8_t* row, uint8_t* out)
{
    const size_t width = static_cast<size_t>(form.layout.width);
    switch (form.pack) {
    case PixelForm::Pack::Copy:
        std::memcpy(out, row, form.layout.rowBytes());
        return;
    case PixelForm::Pack::Swap16: {
        const size_t samples = width * form.layout.samples();
        for (size_t i = 0; i < samples; ++i) {
            uint16_t v;
            std::memcpy(&v, row + 2 * i, 2);
            // Shifting writes the high byte first whatever the machine's byte order: 0x1234
            // becomes 0x12, 0x34.
            out[2 * i] = static_cast<uint8_t>(v >> 8);
            out[2 * i + 1] = static_cast<uint8_t>(v);
        }
        return;
    }
    case PixelForm::Pack::Bits1:
        // Pixels are only ORed in below, so old bits must be cleared first; this also zeroes the
        // padding after the last pixel.
        std::memset(out, 0, form.layout.rowBytes());
        for (size_t x = 0; x < width; ++x) {
            // Samples from 128 up become 1, the leftmost pixel in the highest bit: x = 9 sets 0x40
            // in out[1].
            if (row[x] >= 128)
                out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7u));
        }
        return;
    }
}

}  // namespace cli
