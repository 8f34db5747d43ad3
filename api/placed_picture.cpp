/*
 * Decodes a picture file embedded in a document into premultiplied RGBA floats.
 * decodePlacedPicture reads the file's bytes and hands them to the decoder for its type. Each
 * decoder first learns the picture's size and passes it to sizePicture, which applies the pixel
 * limit and makes the samples, and only then decodes. PNG and JPEG go through a temporary integer
 * buffer, while an embedded Photoshop document is written straight into the samples and
 * premultiplied there.
 */
#include "api/placed_picture.h"

#include <spng.h>

#include <algorithm>
#include <cstring>

#include "api/jpeg_decode.h"
#include "psd/guards.h"
#include "psd/try_result.h"

namespace api {

namespace {

// Call this before decoding: it is where a declared size is held to the limit, and the decoders
// write into the samples it makes.
psd::Result sizePicture(uint64_t width, uint64_t height, uint64_t maxPixels, render::Picture* picture)
{
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX)
        return psd::Result::Read;
    // A limit of 0 means none. Both sides fit in 32 bits by now, so their product cannot overflow
    // 64 bits: 6000 by 5000 is compared as 30000000.
    if (maxPixels != 0 && width * height > maxPixels)
        return psd::Result::TooLarge;
    picture->width = static_cast<uint32_t>(width);
    picture->height = static_cast<uint32_t>(height);
    // Three colours plus alpha, which is why four floats are made per pixel below.
    picture->colours = 3;
    if (!picture->samples.grow(static_cast<size_t>(width * height * 4)))
        return psd::Result::NoMemory;
    return psd::Result::Ok;
}

// Straight RGBA samples (of `scale`) into premultiplied floats.
template <typename Sample>
void premultiply(const Sample* in, size_t pixels, float scale, float* out)
{
    // At a scale of 1/255 the pixel 255, 128, 0, 128 becomes about 0.502, 0.252, 0, 0.502. A fully
    // transparent pixel becomes four zeros, whatever colour it had.
    for (size_t i = 0; i < pixels; ++i, in += 4, out += 4) {
        const float a = static_cast<float>(in[3]) * scale;
        out[0] = static_cast<float>(in[0]) * scale * a;
        out[1] = static_cast<float>(in[1]) * scale * a;
        out[2] = static_cast<float>(in[2]) * scale * a;
        out[3] = a;
    }
}

psd::Result decodePng(std::span<const uint8_t> bytes, uint64_t maxPixels, render::Picture* picture)
{
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx)
        return psd::Result::NoMemory;
    // Frees the context on every return below, including those hidden in PSD_TRY.
    const psd::ScopeExit freeContext([&] { spng_ctx_free(ctx); });
    // Chunks whose checksum does not match are used all the same, so a wrong checksum alone does
    // not reject the picture.
    spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE);
    if (spng_set_png_buffer(ctx, bytes.data(), bytes.size()) != 0)
        return psd::Result::Read;
    spng_ihdr header{};
    if (spng_get_ihdr(ctx, &header) != 0)
        return psd::Result::Read;
    // Sizes the header declares are only taken once they are allowed.
    PSD_TRY(sizePicture(header.width, header.height, maxPixels, picture));
    // 16-bit pictures keep their precision through RGBA16. Other depths, gray and palette pictures
    // among them, are expanded to RGBA8, so premultiply meets just two layouts.
    const bool deep = header.bit_depth == 16;
    const int format = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    size_t size = 0;
    if (spng_decoded_image_size(ctx, format, &size) != 0)
        return psd::Result::Read;
    psd::Block<uint8_t> decoded;
    if (!decoded.allocate(size))
        return psd::Result::NoMemory;
    // SPNG_DECODE_TRNS applies the tRNS chunk, so transparency given as a colour key or per
    // palette entry also arrives in the alpha sample.
    if (spng_decode_image(ctx, decoded.get(), size, format, SPNG_DECODE_TRNS) != 0)
        return psd::Result::Read;
    const size_t pixels = size_t{picture->width} * picture->height;
    if (deep) {
        // libspng gives 16-bit samples in the machine's byte order.
        const auto* samples = reinterpret_cast<const uint16_t*>(decoded.get());
        premultiply(samples, pixels, 1.0f / 65535.0f, picture->samples.data());
    } else {
        premultiply(decoded.get(), pixels, 1.0f / 255.0f, picture->samples.data());
    }
    return psd::Result::Ok;
}

psd::Result decodeJpegPicture(std::span<const uint8_t> bytes, uint64_t maxPixels, render::Picture* picture)
{
    uint32_t width = 0, height = 0;
    // The size is read ahead of decoding, so the limit is checked before either buffer is made.
    PSD_TRY(jpegSize(bytes, &width, &height));
    PSD_TRY(sizePicture(width, height, maxPixels, picture));
    psd::Block<uint8_t> rgba;
    const size_t pixels = size_t{width} * height;
    if (!rgba.allocate(pixels * 4))
        return psd::Result::NoMemory;
    JpegTarget target;
    target.width = width;
    target.height = height;
    // premultiply reads four samples per pixel and takes the fourth as alpha, so the decoder must
    // write that layout. The stride below counts bytes: 400 for a width of 100.
    target.alpha = true;
    target.buffer = rgba.get();
    target.stride = size_t{width} * 4;
    PSD_TRY(decodeJpeg(bytes, target));
    premultiply(rgba.get(), pixels, 1.0f / 255.0f, picture->samples.data());
    return psd::Result::Ok;
}

// An embedded Photoshop document: its merged image, or its layers rendered
// where the merged image is only a placeholder.
psd::Result decodeDocument(std::span<const uint8_t> bytes, uint64_t maxPixels, render::Picture* picture)
{
    psdfilter_document* inner = nullptr;
    if (psdfilter_open_memory(bytes.data(), bytes.size(), &inner) != PSDFILTER_OK)
        return psd::Result::Read;
    const psd::ScopeExit close([&] { psdfilter_close(inner); });
    psdfilter_info info{};
    if (psdfilter_get_info(inner, &info) != PSDFILTER_OK)
        return psd::Result::Read;
    PSD_TRY(sizePicture(info.width, info.height, maxPixels, picture));
    // The inner document has a limit of its own, which readMerged checks, so the caller's limit is
    // passed on to it.
    psdfilter_set_max_pixels(inner, maxPixels);
    float* samples = picture->samples.data();
    // In bytes, as the public calls take it: a width of 100 gives 100 * 4 * 4 = 1600.
    const size_t stride = size_t{info.width} * 4 * sizeof(float);
    const bool merged = info.has_merged_data && info.compression >= 0;
    int result = merged ? psdfilter_read_merged(inner, PSDFILTER_RGBA32F, samples, stride)
                        : psdfilter_render(inner, PSDFILTER_RGBA32F, samples, stride);
    // Running out of memory and exceeding the limit stay distinct for the caller; other failures
    // become Read.
    if (result == PSDFILTER_ERR_NO_MEMORY)
        return psd::Result::NoMemory;
    if (result == PSDFILTER_ERR_TOO_LARGE)
        return psd::Result::TooLarge;
    if (result != PSDFILTER_OK)
        return psd::Result::Read;
    const size_t pixels = size_t{info.width} * info.height;
    // The samples arrive with straight alpha and are premultiplied in place. Floats can lie
    // outside 0..1, so both are clamped first: a colour of 1.5 at alpha 0.5 is stored as 0.5, and
    // no colour ends up above its alpha.
    for (size_t i = 0; i < pixels; ++i, samples += 4) {
        const float a = std::clamp(samples[3], 0.0f, 1.0f);
        for (int c = 0; c < 3; ++c)
            samples[c] = std::clamp(samples[c], 0.0f, 1.0f) * a;
        samples[3] = a;
    }
    return psd::Result::Ok;
}

}  // namespace

psd::Result decodePlacedPicture(psdfilter_document& doc, const psd::LinkedFile& file, uint64_t maxPixels,
                            render::Picture* picture)
{
    // Cleared first, so that the early returns below leave no samples of an earlier picture
    // behind.
    picture->samples.clear();
    if (file.data.length == 0)
        return psd::Result::Unsupported;
    // Checked before the file's bytes are read, so an unknown type costs no memory. It also leaves
    // the default case of the switch with only Psd and Psb.
    const bool known = file.type == psd::PlacedFileType::Png || file.type == psd::PlacedFileType::Jpeg ||
                       file.type == psd::PlacedFileType::Psd || file.type == psd::PlacedFileType::Psb;
    if (!known)
        return psd::Result::Unsupported;
    // The length is compared before it is narrowed to size_t, which matters where size_t has 32
    // bits.
    if (file.data.length > SIZE_MAX)
        return psd::Result::TooLarge;
    psd::Block<uint8_t> bytes;
    if (!bytes.allocate(static_cast<size_t>(file.data.length)))
        return psd::Result::NoMemory;
    PSD_TRY(doc.source->read(file.data.offset, {bytes.get(), static_cast<size_t>(file.data.length)}));
    const std::span<const uint8_t> data(bytes.get(), static_cast<size_t>(file.data.length));
    psd::Result result = psd::Result::Ok;
    switch (file.type) {
    case psd::PlacedFileType::Png:
        result = decodePng(data, maxPixels, picture);
        break;
    case psd::PlacedFileType::Jpeg:
        result = decodeJpegPicture(data, maxPixels, picture);
        break;
    default:
        result = decodeDocument(data, maxPixels, picture);
        break;
    }
    // A decoder can fail after sizePicture has made the samples. Clearing them keeps a partly
    // decoded picture from being taken for a whole one, though width and height may still be set.
    if (result != psd::Result::Ok)
        picture->samples.clear();
    return result;
}

}  // namespace api
