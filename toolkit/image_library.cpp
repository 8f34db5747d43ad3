// Image library: merging 8-bit planes into colour bitmaps, splitting them
// back, inverting samples.
#include <cstring>

#include "toolkit/kernel_internal.h"
#include "toolkit/pixel_rows.h"

namespace {

using krn::hasStorage;

// A plane the merge can read: 8 bits, storage, rows as long as the width.
bool isPlane(const BitmapHandle* plane)
{
    // One byte per pixel means a row needs at least width bytes. The merge reads columns 0 to
    // width - 1 and leaves any padding alone.
    return hasStorage(plane) && plane->sizeTag == FLT_BITMAP_SIZE_TAG && plane->bitsPerPixel == 8 &&
           plane->width >= 0 && plane->height >= 0 && plane->bytesPerLine >= plane->width;
}

const uint8_t* planeRow(const BitmapHandle* plane, int32_t row)
{
    // Both factors are widened before the product, which can pass INT32_MAX: 50000 rows of 60000
    // bytes put the end at 3,000,000,000.
    return plane->pixels + static_cast<size_t>(row) * static_cast<size_t>(plane->bytesPerLine);
}

// A new bitmap of that shape with zeroed storage, carrying the orientation
// and resolution of `like`.
int32_t makeBitmap(BitmapHandle* bitmap, const BitmapHandle& like, int32_t bitsPerPixel)
{
    // A failed init leaves the bitmap untouched, so callers pass a zeroed one and can call
    // krnBitmapFree on it whichever step failed.
    int32_t result = krnBitmapInit(bitmap, FLT_BITMAP_SIZE_TAG, like.width, like.height, bitsPerPixel);
    if (result != FLT_SUCCESS)
        return result;
    result = krnBitmapAllocate(bitmap, 1);
    if (result != FLT_SUCCESS)
        return result;
    // These replace the defaults krnBitmapInit has just set, orientation 1 and 72 by 72.
    bitmap->orientation = like.orientation;
    bitmap->xResolution = like.xResolution;
    bitmap->yResolution = like.yResolution;
    return FLT_SUCCESS;
}

// Replaces what `target` held by `made`.
void moveInto(BitmapHandle* target, BitmapHandle* made)
{
    // The target's flags decide whether its old storage is released, so it must have been zeroed
    // or initialised before. Clearing `made` afterwards leaves the pixels with a single owner.
    krnBitmapFree(target);
    *target = *made;
    std::memset(made, 0, sizeof *made);
}

}  // namespace

extern "C" {

// Builds a 24-bit bitmap on the side and hands it to the destination at the end, so a failure
// leaves the destination as it was. RGB mode reads three slots and the ink mode four; a fourth
// slot is not looked at in RGB mode.
int32_t imgMergePlanes(BitmapHandle* destination, BitmapHandle* const* slots, int32_t sizeTag, int32_t mode)
{
    if (!destination || !slots || sizeTag != FLT_BITMAP_SIZE_TAG)
        return FLT_ERR_FORMAT;
    if (mode != IMG_MERGE_RGB && mode != IMG_MERGE_CMYK_INK)
        return FLT_ERR_UNSUPPORTED;
    const int planeCount = mode == IMG_MERGE_RGB ? 3 : 4;
    const BitmapHandle* first = slots[0];
    for (int i = 0; i < planeCount; ++i) {
        const BitmapHandle* plane = slots[i];
        // The first turn checks slots[0] itself, so the comparisons below can read the fields of
        // `first`. Resolution may differ between planes; that of the first is kept.
        if (!isPlane(plane))
            return FLT_ERR_FORMAT;
        if (plane->width != first->width || plane->height != first->height ||
            plane->orientation != first->orientation)
            return FLT_ERR_FORMAT;
    }

    BitmapHandle merged{};
    const int32_t result = makeBitmap(&merged, *first, 24);
    if (result != FLT_SUCCESS) {
        krnBitmapFree(&merged);
        return result;
    }

    const int32_t width = first->width;
    for (int32_t y = 0; y < first->height; ++y) {
        uint8_t* out = merged.pixels + static_cast<size_t>(y) * static_cast<size_t>(merged.bytesPerLine);
        if (mode == IMG_MERGE_RGB) {
            const uint8_t* red = planeRow(slots[0], y);
            const uint8_t* green = planeRow(slots[1], y);
            const uint8_t* blue = planeRow(slots[2], y);
            for (int32_t x = 0; x < width; ++x, out += 3) {
                out[0] = red[x];
                out[1] = green[x];
                out[2] = blue[x];
            }
        } else {
            // Slots carry yellow, magenta, cyan and black ink: red is what
            // cyan and black leave of the light, and so on.
            const uint8_t* yellow = planeRow(slots[0], y);
            const uint8_t* magenta = planeRow(slots[1], y);
            const uint8_t* cyan = planeRow(slots[2], y);
            const uint8_t* black = planeRow(slots[3], y);
            for (int32_t x = 0; x < width; ++x, out += 3) {
                out[0] = krn::inkToLight(cyan[x], black[x]);
                out[1] = krn::inkToLight(magenta[x], black[x]);
                out[2] = krn::inkToLight(yellow[x], black[x]);
            }
        }
    }
    // The planes have been read by now, so the destination may be one of them: its old storage is
    // released only here.
    moveInto(destination, &merged);
    return FLT_SUCCESS;
}

// Writes three 8-bit planes to planes[0..2] in the order blue, green, red. IMG_MERGE_RGB expects
// red first, so the outer two must be swapped before merging them back. Alpha of a 32-bit source
// is dropped, and the planes are replaced only once all three are complete.
int32_t imgSplitPlanes(const BitmapHandle* source, BitmapHandle* planes, int32_t sizeTag, int32_t mode)
{
    if (!source || !planes || sizeTag != FLT_BITMAP_SIZE_TAG || source->sizeTag != FLT_BITMAP_SIZE_TAG)
        return FLT_ERR_FORMAT;
    if (mode != 0 || !krn::isSupportedDepth(source->bitsPerPixel))
        return FLT_ERR_UNSUPPORTED;
    int32_t expectedBytesPerLine = 0;
    // A row must be at least as long as its width and depth require, or the loops below would read
    // past it. Longer rows are accepted, since rows are located by the source's own bytesPerLine.
    if (!hasStorage(source) || source->width < 0 || source->height < 0 ||
        !krn::bytesPerLineFor(source->width, source->bitsPerPixel, &expectedBytesPerLine) ||
        source->bytesPerLine < expectedBytesPerLine)
        return FLT_ERR_FORMAT;

    // Zeroed from the start, so releaseMade can run over all three even when the first or second
    // could not be made.
    BitmapHandle made[3]{};
    auto releaseMade = [&made] {
        for (BitmapHandle& plane : made)
            krnBitmapFree(&plane);
    };
    for (BitmapHandle& plane : made) {
        const int32_t result = makeBitmap(&plane, *source, 8);
        if (result != FLT_SUCCESS) {
            releaseMade();
            return result;
        }
        krnBitmapGrayPalette(&plane);
    }

    // Depths other than 24 and 32 bits go through a row of decoded colours.
    const bool direct = source->bitsPerPixel == 24 || source->bitsPerPixel == 32;
    krn::Rgba16* colours = nullptr;
    if (!direct) {
        size_t bytes = 0;
        if (__builtin_mul_overflow(static_cast<size_t>(source->width), sizeof(krn::Rgba16), &bytes) ||
            !(colours = static_cast<krn::Rgba16*>(krnMemAlloc(bytes)))) {
            releaseMade();
            return FLT_ERR_NO_MEMORY;
        }
    }
    const krn::PixelReader reader(*source);

    const int32_t width = source->width;
    // Used for 24 and 32 bits only, where it is 3 or 4; the fourth byte of a 32-bit pixel is
    // stepped over.
    const size_t step = static_cast<size_t>(source->bitsPerPixel / 8);
    for (int32_t y = 0; y < source->height; ++y) {
        const uint8_t* in = planeRow(source, y);
        uint8_t* blue = made[0].pixels + static_cast<size_t>(y) * static_cast<size_t>(made[0].bytesPerLine);
        uint8_t* green = made[1].pixels + static_cast<size_t>(y) * static_cast<size_t>(made[1].bytesPerLine);
        uint8_t* red = made[2].pixels + static_cast<size_t>(y) * static_cast<size_t>(made[2].bytesPerLine);
        if (direct) {
            for (int32_t x = 0; x < width; ++x, in += step) {
                red[x] = in[0];
                green[x] = in[1];
                blue[x] = in[2];
            }
        } else {
            reader.read(in, colours);
            for (int32_t x = 0; x < width; ++x) {
                red[x] = krn::narrow16(colours[x].red);
                green[x] = krn::narrow16(colours[x].green);
                blue[x] = krn::narrow16(colours[x].blue);
            }
        }
    }
    krnMemFree(colours);
    // The source is no longer needed here, so it may itself be one of the output planes. Each of
    // those must be zeroed or initialised, as moveInto frees what it held.
    for (int i = 0; i < 3; ++i)
        moveInto(&planes[i], &made[i]);
    return FLT_SUCCESS;
}

// Works in place on the stored samples and leaves the palette alone, so at palette depths it is
// the indices that are complemented. Running it twice restores the bitmap.
int32_t imgInvert(BitmapHandle* bitmap)
{
    if (!hasStorage(bitmap) || bitmap->sizeTag != FLT_BITMAP_SIZE_TAG)
        return FLT_ERR_FORMAT;
    const int32_t bpp = bitmap->bitsPerPixel;
    int32_t expectedBytesPerLine = 0;
    if (!krn::isSupportedDepth(bpp))
        return FLT_ERR_UNSUPPORTED;
    if (bitmap->width < 0 || bitmap->height < 0 ||
        !krn::bytesPerLineFor(bitmap->width, bpp, &expectedBytesPerLine) ||
        bitmap->bytesPerLine < expectedBytesPerLine)
        return FLT_ERR_FORMAT;

    // The bits of a row that hold pixels; the padding after them is kept.
    const int64_t bits = static_cast<int64_t>(bitmap->width) * bpp;
    const size_t fullBytes = static_cast<size_t>(bits / 8);
    // Samples are packed from the high bit down. Three 4-bit pixels take 12 bits: one full byte,
    // then 0xFF00 >> 4 = 0x0FF0, cut to 0xF0, which flips the upper half of the second byte only.
    const auto tailMask = static_cast<uint8_t>(0xFF00u >> (bits % 8));
    for (int32_t y = 0; y < bitmap->height; ++y) {
        uint8_t* row = bitmap->pixels + static_cast<size_t>(y) * static_cast<size_t>(bitmap->bytesPerLine);
        if (bpp == 32) {
            // Red, green and blue are complemented; alpha is coverage, not a
            // sample of the image, and stays.
            for (int32_t x = 0; x < bitmap->width; ++x, row += 4) {
                row[0] = static_cast<uint8_t>(~row[0]);
                row[1] = static_cast<uint8_t>(~row[1]);
                row[2] = static_cast<uint8_t>(~row[2]);
            }
            continue;
        }
        // Complementing byte by byte also suits 16-bit samples, because 65535 - v flips both bytes
        // of v, whatever their order.
        for (size_t i = 0; i < fullBytes; ++i)
            row[i] = static_cast<uint8_t>(~row[i]);
        if (bits % 8 != 0)
            row[fullBytes] ^= tailMask;
    }
    return FLT_SUCCESS;
}

}  // extern "C"
