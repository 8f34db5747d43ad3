// psdfilter_read_thumbnail: the thumbnail resource's image, a preview that
// exists even where the file's merged image is only a placeholder.
#include "api/document.h"
#include "api/jpeg_decode.h"
#include "api/read_entry.h"
#include "filter/filter.h"
#include "psd/guards.h"
#include "psd/try_result.h"

namespace {

// Raw thumbnails: rows of red, green, blue (blue first in the older
// resource), rowBytes apart.
int32_t copyRawRows(psdfilter_document& doc, const api::ThumbnailResource& t, bool alpha, uint8_t* buffer,
                    size_t stride)
{
    psd::KernelBlock<uint8_t> row;
    if (!row.allocate(t.rowBytes))
        return FLT_ERR_NO_MEMORY;
    // Red and blue sit at opposite ends of the three bytes, so one flag gives both: blue first
    // puts red at 2 and blue at 0, otherwise red is 0 and blue 2. Green is byte 1 either way.
    const size_t red = t.blueFirst ? 2 : 0, blue = 2 - red;
    for (uint32_t y = 0; y < t.height; ++y) {
        // One row is read at a time, whole, so bytes past the last pixel are read but not copied.
        // y is widened first because the product with rowBytes can pass 32 bits.
        PSD_TRY(doc.source->read(t.data.offset + uint64_t{y} * t.rowBytes, std::span<uint8_t>(row.get(), row.size())));
        uint8_t* out = buffer + size_t{y} * stride;
        const uint8_t* in = row.get();
        for (uint32_t x = 0; x < t.width; ++x, in += 3, out += alpha ? 4 : 3) {
            out[0] = in[red];
            out[1] = in[1];
            out[2] = in[blue];
            if (alpha)
                out[3] = 255;
        }
    }
    return FLT_SUCCESS;
}

int32_t readThumbnail(psdfilter_document& doc, int format, void* buffer, size_t stride)
{
    if ((format != PSDFILTER_RGB8 && format != PSDFILTER_RGBA8) || !buffer)
        return PSDFILTER_ERR_ARGUMENT;
    const psdfilter_info* info = nullptr;
    PSD_TRY(api::documentInfo(doc, &info));
    const api::ThumbnailResource& t = doc.thumbnail;
    if (!t.present)
        return PSDFILTER_ERR_NO_PIXELS;
    const bool alpha = format == PSDFILTER_RGBA8;
    // The thumbnail's own size decides what the buffer must hold, so this check has to follow
    // documentInfo and come before the first pixel is written.
    if (!psd::rowsFitAt(buffer, stride, size_t{t.width} * (alpha ? 4 : 3), t.height))
        return PSDFILTER_ERR_ARGUMENT;
    // A maxPixels of 0 means no limit.
    if (doc.maxPixels != 0 && uint64_t{t.width} * t.height > doc.maxPixels)
        return PSDFILTER_ERR_TOO_LARGE;
    auto* out = static_cast<uint8_t*>(buffer);
    // Format 0 is the raw one; any other value is handed to the JPEG decoder.
    if (t.format == 0)
        return copyRawRows(doc, t, alpha, out, stride);
    psd::KernelBlock<uint8_t> jpeg;
    if (!jpeg.allocate(static_cast<size_t>(t.data.length)))
        return FLT_ERR_NO_MEMORY;
    PSD_TRY(doc.source->read(t.data.offset, std::span<uint8_t>(jpeg.get(), jpeg.size())));
    // The decoder is given the declared width and height, the same numbers the buffer was checked
    // against above.
    api::JpegTarget target;
    target.width = t.width;
    target.height = t.height;
    target.swapRedBlue = t.blueFirst;
    target.alpha = alpha;
    target.buffer = out;
    target.stride = stride;
    return api::decodeJpeg(std::span<const uint8_t>(jpeg.get(), jpeg.size()), target);
}

}  // namespace

extern "C" int psdfilter_read_thumbnail(psdfilter_document* doc, int format, void* buffer, size_t stride)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    return api::readInScope([&](KrnMemScope*) { return readThumbnail(*doc, format, buffer, stride); });
}
