// The public library's writer: psdfilter_writer_* over the core's
// EditableDocument. Pixels are read from the caller's buffers as they are
// encoded; a changed document's merged image is the render of the layers as
// saved, read back from the file being written.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api/psdfilter.h"
#include "api/result_codes.h"
#include "filter/filter.h"
#include "psd/blend_keys.h"
#include "psd/byte_source.h"
#include "psd/editable_document.h"
#include "psd/layer_name.h"
#include "psd/psd_layout.h"
#include "psd/try_result.h"

struct psdfilter_writer {
    std::unique_ptr<psd::DescriptorSource> source;
    psd::EditableDocument document;
    std::string path;            // of the file opened for editing
    struct stat opened {};       // as it was when opened
    int compression = -1;
};

namespace {

// One channel of interleaved pixels in the caller's buffer, as the file
// stores it: 8-bit samples as they are, 16-bit and float samples big-endian.
class InterleavedRows final : public psd::SampleRows {
public:
    InterleavedRows(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height, uint16_t depth,
                    size_t pixelSamples, size_t channel)
        : SampleRows(width, height, depth), pixels_(pixels), stride_(stride), pixelSamples_(pixelSamples),
          channel_(channel)
    {
    }

    void row(uint32_t y, uint8_t* out) const override
    {
        const size_t bytes = depth() / 8;
        const uint8_t* in = pixels_ + size_t{y} * stride_ + channel_ * bytes;
        const size_t step = pixelSamples_ * bytes;
        for (uint32_t x = 0; x < width(); ++x, in += step, out += bytes) {
            if (bytes == 1) {
                *out = *in;
            } else if (bytes == 2) {
                uint16_t v;
                std::memcpy(&v, in, 2);
                out[0] = static_cast<uint8_t>(v >> 8);
                out[1] = static_cast<uint8_t>(v);
            } else {
                uint32_t v;
                std::memcpy(&v, in, 4);
                for (int k = 0; k < 4; ++k)
                    out[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
            }
        }
    }

private:
    const uint8_t* pixels_;
    size_t stride_;
    size_t pixelSamples_, channel_;
};

// Samples a pixel of the format has and whether its last is alpha; 0 for a
// format that does not fit the document.
size_t samplesOf(int format, const psd::Header& header, bool* alpha)
{
    struct Fit {
        int format;
        uint16_t mode, depth;
        size_t samples;
        bool alpha;
    };
    static constexpr Fit kFits[] = {
        {PSDFILTER_GRAY8, psd::kModeGrayscale, 8, 1, false},   {PSDFILTER_GRAYA8, psd::kModeGrayscale, 8, 2, true},
        {PSDFILTER_RGB8, psd::kModeRgb, 8, 3, false},          {PSDFILTER_RGBA8, psd::kModeRgb, 8, 4, true},
        {PSDFILTER_GRAY16, psd::kModeGrayscale, 16, 1, false}, {PSDFILTER_GRAYA16, psd::kModeGrayscale, 16, 2, true},
        {PSDFILTER_RGB16, psd::kModeRgb, 16, 3, false},        {PSDFILTER_RGBA16, psd::kModeRgb, 16, 4, true},
        {PSDFILTER_RGBA32F, psd::kModeRgb, 32, 4, true},
    };
    for (const Fit& fit : kFits)
        if (fit.format == format && fit.mode == header.mode && fit.depth == header.depth) {
            *alpha = fit.alpha;
            return fit.samples;
        }
    return 0;
}

int32_t channelsOf(const psd::Header& header, uint32_t width, uint32_t height, int format, const void* pixels,
                   size_t stride, std::vector<std::shared_ptr<const psd::SampleRows>>* channels)
{
    bool alpha = false;
    const size_t samples = samplesOf(format, header, &alpha);
    if (samples == 0)
        return PSDFILTER_ERR_UNSUPPORTED;
    const size_t rowBytes = size_t{width} * samples * (header.depth / 8);
    if ((width > 0 && height > 0 && !pixels) || (height > 0 && stride < rowBytes))
        return PSDFILTER_ERR_ARGUMENT;
    for (size_t c = 0; c < samples; ++c)
        channels->push_back(std::make_shared<InterleavedRows>(static_cast<const uint8_t*>(pixels), stride, width,
                                                              height, header.depth, samples, c));
    return FLT_SUCCESS;
}

// The core refuses what the format cannot store with FLT_ERR_UNSUPPORTED;
// at this boundary that is a value the caller chose.
int valueResult(int32_t code)
{
    return code == FLT_ERR_UNSUPPORTED ? PSDFILTER_ERR_VALUE : api::publicResult(code);
}

bool validIndex(const psdfilter_writer* writer, int index)
{
    return writer && index >= 0 && static_cast<size_t>(index) < writer->document.layers().size();
}

const psd::BlendKeyName* blendOf(const char* text)
{
    return text ? psd::findBlendKey(text) : nullptr;
}

psd::Rect rectAt(int left, int top, uint32_t width, uint32_t height)
{
    return psd::Rect{top, left, static_cast<int32_t>(int64_t{top} + height), static_cast<int32_t>(int64_t{left} + width)};
}

bool fitsCoordinates(int left, int top, uint32_t width, uint32_t height)
{
    return int64_t{left} + width <= INT32_MAX && int64_t{top} + height <= INT32_MAX;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the file opened for editing is still as it was.
bool unchangedSinceOpen(const psdfilter_writer& writer)
{
    if (!writer.source)
        return true;
    struct stat now {};
    struct stat named {};
    return fstat(writer.source->descriptor(), &now) == 0 && sameFile(now, writer.opened) &&
           (writer.path.empty() || stat(writer.path.c_str(), &named) != 0 || sameFile(named, writer.opened));
}

// The render of the saved layers, read back from the file at `path`, as the
// merged image's channels; whether it has any transparency.
struct MergedRender {
    std::vector<uint8_t> pixels;
    std::vector<std::shared_ptr<const psd::SampleRows>> channels;
    bool transparency = false;
};

int32_t renderSaved(const char* path, const psd::Header& header, MergedRender* out)
{
    const bool gray = header.mode == psd::kModeGrayscale;
    int format = 0;
    switch (header.depth) {
    case 8:
        format = gray ? PSDFILTER_GRAYA8 : PSDFILTER_RGBA8;
        break;
    case 16:
        format = gray ? PSDFILTER_GRAYA16 : PSDFILTER_RGBA16;
        break;
    default:
        format = PSDFILTER_RGBA32F;
        break;
    }
    psdfilter_document* saved = nullptr;
    int result = psdfilter_open(path, &saved);
    if (result != PSDFILTER_OK)
        return result;
    const size_t pixelBytes = psdfilter_format_bytes(format);
    const size_t stride = size_t{header.width} * pixelBytes;
    try {
        out->pixels.resize(stride * header.height);
    } catch (const std::bad_alloc&) {
        psdfilter_close(saved);
        return PSDFILTER_ERR_NO_MEMORY;
    }
    psdfilter_set_max_pixels(saved, 0);
    result = psdfilter_render(saved, format, out->pixels.data(), stride);
    psdfilter_close(saved);
    if (result != PSDFILTER_OK)
        return result;

    // Photoshop stores a transparent merged image over white.
    const size_t samples = format == PSDFILTER_RGBA32F ? 4 : gray ? 2 : 4;
    const size_t colour = gray ? 1 : 3;
    const size_t pixels = size_t{header.width} * header.height;
    uint8_t* p = out->pixels.data();
    for (size_t i = 0; i < pixels; ++i) {
        if (header.depth == 8) {
            uint8_t* px = p + i * samples;
            const unsigned a = px[samples - 1];
            out->transparency |= a != 255;
            for (size_t c = 0; c < colour; ++c)
                px[c] = static_cast<uint8_t>((px[c] * a + 255 * (255 - a) + 127) / 255);
        } else if (header.depth == 16) {
            uint16_t* px = reinterpret_cast<uint16_t*>(p) + i * samples;
            const uint64_t a = px[samples - 1];
            out->transparency |= a != 65535;
            for (size_t c = 0; c < colour; ++c)
                px[c] = static_cast<uint16_t>((px[c] * a + 65535 * (65535 - a) + 32767) / 65535);
        } else {
            float* px = reinterpret_cast<float*>(p) + i * samples;
            const float a = px[3];
            out->transparency |= a != 1.0f;
            for (size_t c = 0; c < 3; ++c)
                px[c] = px[c] * a + (1.0f - a);
        }
    }
    // A gray 32-bit render comes as RGB of one value: its red is the gray.
    const size_t channels = gray ? 1 : 3;
    for (size_t c = 0; c < channels; ++c)
        out->channels.push_back(std::make_shared<InterleavedRows>(out->pixels.data(), stride, header.width,
                                                                  header.height, header.depth, samples, c));
    if (out->transparency)
        out->channels.push_back(std::make_shared<InterleavedRows>(out->pixels.data(), stride, header.width,
                                                                  header.height, header.depth, samples, samples - 1));
    return FLT_SUCCESS;
}

// A temporary file beside `path`, made with O_EXCL (mkstemp), with the
// permissions of the file it replaces (or read and write for its owner,
// read for the others).
int makeTemporary(const std::string& path, std::string* temporary)
{
    *temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary->data());
    if (fd < 0)
        return fd;
    struct stat existing {};
    fchmod(fd, stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
    return fd;
}

int32_t writeTo(psdfilter_writer& writer, int fd, const std::string& temporary)
{
    psd::DescriptorSink sink(fd);
    psd::SaveOptions options;
    options.compression = writer.compression;
    psd::EditableDocument& document = writer.document;
    const bool render = document.layersChanged() && !document.layers().empty() &&
                        (document.header().mode == psd::kModeRgb || document.header().mode == psd::kModeGrayscale);
    if (!render)
        return document.save(sink, options);
    document.expectRenderedMerged();
    PSD_TRY(document.saveWithoutMerged(sink, options));
    MergedRender merged;
    PSD_TRY(renderSaved(temporary.c_str(), document.header(), &merged));
    std::vector<const psd::SampleRows*> channels;
    for (const auto& rows : merged.channels)
        channels.push_back(rows.get());
    return document.appendRenderedMerged(sink, channels, merged.transparency, options);
}

}  // namespace

extern "C" {

int psdfilter_writer_new(const psdfilter_new_options* options, psdfilter_writer** writer)
{
    if (!writer)
        return PSDFILTER_ERR_ARGUMENT;
    *writer = nullptr;
    if (!options || options->size < sizeof(psdfilter_new_options) ||
        (options->icc_profile_bytes > 0 && !options->icc_profile) || options->compression < -1 ||
        options->compression > 3)
        return PSDFILTER_ERR_ARGUMENT;
    try {
        auto made = std::make_unique<psdfilter_writer>();
        psd::NewDocument settings;
        settings.width = options->width;
        settings.height = options->height;
        settings.mode = static_cast<uint16_t>(options->mode);
        settings.depth = static_cast<uint16_t>(options->depth);
        settings.resolution = options->resolution > 0 ? options->resolution : 72;
        const auto* icc = static_cast<const uint8_t*>(options->icc_profile);
        settings.iccProfile.assign(icc, icc + options->icc_profile_bytes);
        const int32_t result = psd::EditableDocument::create(settings, &made->document);
        if (result != FLT_SUCCESS)
            return valueResult(result);
        made->compression = options->compression;
        *writer = made.release();
        return PSDFILTER_OK;
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

int psdfilter_writer_open(const char* path, psdfilter_writer** writer)
{
    if (!writer)
        return PSDFILTER_ERR_ARGUMENT;
    *writer = nullptr;
    if (!path)
        return PSDFILTER_ERR_ARGUMENT;
    try {
        auto made = std::make_unique<psdfilter_writer>();
        int fd = -1;
        uint64_t size = 0;
        int32_t result = psd::DescriptorSource::openPath(path, &fd, &size);
        if (result != FLT_SUCCESS)
            return api::publicResult(result);
        made->source = std::make_unique<psd::DescriptorSource>(fd, size, true);
        if (fstat(fd, &made->opened) != 0)
            return PSDFILTER_ERR_OPEN;
        made->path = path;
        result = psd::EditableDocument::open(*made->source, &made->document);
        if (result != FLT_SUCCESS)
            return api::publicResult(result);
        *writer = made.release();
        return PSDFILTER_OK;
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

void psdfilter_writer_close(psdfilter_writer* writer)
{
    delete writer;
}

int psdfilter_writer_layer_count(const psdfilter_writer* writer)
{
    return writer ? static_cast<int>(writer->document.layers().size()) : PSDFILTER_ERR_ARGUMENT;
}

int psdfilter_writer_find_layer(const psdfilter_writer* writer, const char* utf8)
{
    if (!writer || !utf8)
        return PSDFILTER_ERR_ARGUMENT;
    const auto& layers = writer->document.layers();
    for (size_t i = layers.size(); i-- > 0;)
        if (layers[i].name == utf8 && layers[i].fields.kind != psd::LayerKind::GroupEnd)
            return static_cast<int>(i);
    return PSDFILTER_ERR_INDEX;
}

int psdfilter_writer_set_name(psdfilter_writer* writer, int index, const char* utf8)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    if (!utf8)
        return PSDFILTER_ERR_ARGUMENT;
    return valueResult(writer->document.rename(static_cast<size_t>(index), utf8));
}

int psdfilter_writer_set_visible(psdfilter_writer* writer, int index, int visible)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    writer->document.setVisible(static_cast<size_t>(index), visible != 0);
    return PSDFILTER_OK;
}

int psdfilter_writer_set_opacity(psdfilter_writer* writer, int index, int opacity)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    if (opacity < 0 || opacity > 255)
        return PSDFILTER_ERR_VALUE;
    writer->document.setOpacity(static_cast<size_t>(index), static_cast<uint8_t>(opacity));
    return PSDFILTER_OK;
}

int psdfilter_writer_set_fill_opacity(psdfilter_writer* writer, int index, int opacity)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    if (opacity < 0 || opacity > 255)
        return PSDFILTER_ERR_VALUE;
    writer->document.setFillOpacity(static_cast<size_t>(index), static_cast<uint8_t>(opacity));
    return PSDFILTER_OK;
}

int psdfilter_writer_set_blend(psdfilter_writer* writer, int index, const char* blend)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    const psd::BlendKeyName* found = blendOf(blend);
    if (!found)
        return blend ? PSDFILTER_ERR_VALUE : PSDFILTER_ERR_ARGUMENT;
    return valueResult(writer->document.setBlendKey(static_cast<size_t>(index), found->key));
}

int psdfilter_writer_set_clipping(psdfilter_writer* writer, int index, int clipped)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    writer->document.setClipping(static_cast<size_t>(index), clipped != 0);
    return PSDFILTER_OK;
}

int psdfilter_writer_move_by(psdfilter_writer* writer, int index, int dx, int dy)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    const psd::Rect& rect = writer->document.layers()[static_cast<size_t>(index)].fields.rect;
    const auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    if (!fits(int64_t{rect.left} + dx) || !fits(int64_t{rect.right} + dx) || !fits(int64_t{rect.top} + dy) ||
        !fits(int64_t{rect.bottom} + dy))
        return PSDFILTER_ERR_VALUE;
    writer->document.moveBy(static_cast<size_t>(index), dx, dy);
    return PSDFILTER_OK;
}

int psdfilter_writer_set_pixels(psdfilter_writer* writer, int index, int left, int top, uint32_t width,
                                uint32_t height, int format, const void* pixels, size_t stride)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    if (!fitsCoordinates(left, top, width, height))
        return PSDFILTER_ERR_VALUE;
    try {
        std::vector<std::shared_ptr<const psd::SampleRows>> channels;
        PSD_TRY(channelsOf(writer->document.header(), width, height, format, pixels, stride, &channels));
        return valueResult(writer->document.replacePixels(static_cast<size_t>(index),
                                                          rectAt(left, top, width, height), std::move(channels)));
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

int psdfilter_writer_add_layer(psdfilter_writer* writer, int index, const char* name, int left, int top,
                               uint32_t width, uint32_t height, int format, const void* pixels, size_t stride)
{
    if (!writer || !name)
        return PSDFILTER_ERR_ARGUMENT;
    if (index < 0 || static_cast<size_t>(index) > writer->document.layers().size())
        return PSDFILTER_ERR_INDEX;
    if (!fitsCoordinates(left, top, width, height))
        return PSDFILTER_ERR_VALUE;
    try {
        std::vector<std::shared_ptr<const psd::SampleRows>> channels;
        PSD_TRY(channelsOf(writer->document.header(), width, height, format, pixels, stride, &channels));
        return valueResult(writer->document.insertLayer(static_cast<size_t>(index), name,
                                                        rectAt(left, top, width, height), std::move(channels)));
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

int psdfilter_writer_add_group(psdfilter_writer* writer, int index, const char* name, int open, const char* blend,
                               int* group)
{
    if (!writer || !name)
        return PSDFILTER_ERR_ARGUMENT;
    if (index < 0 || static_cast<size_t>(index) > writer->document.layers().size())
        return PSDFILTER_ERR_INDEX;
    const psd::BlendKeyName* found = blendOf(blend ? blend : "pass");
    if (!found)
        return PSDFILTER_ERR_VALUE;
    size_t at = 0;
    try {
        const int32_t result =
            writer->document.insertGroup(static_cast<size_t>(index), name, open != 0, found->key, &at);
        if (result != FLT_SUCCESS)
            return valueResult(result);
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
    if (group)
        *group = static_cast<int>(at);
    return PSDFILTER_OK;
}

int psdfilter_writer_delete_layer(psdfilter_writer* writer, int index)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    writer->document.remove(static_cast<size_t>(index));
    return PSDFILTER_OK;
}

int psdfilter_writer_move_layer(psdfilter_writer* writer, int from, int to)
{
    if (!validIndex(writer, from))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    if (to < 0 || static_cast<size_t>(to) > writer->document.layers().size())
        return PSDFILTER_ERR_INDEX;
    try {
        writer->document.move(static_cast<size_t>(from), static_cast<size_t>(to));
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
    return PSDFILTER_OK;
}

int psdfilter_writer_set_layer_block(psdfilter_writer* writer, int index, const char* key, const void* data,
                                     size_t size)
{
    if (!validIndex(writer, index))
        return writer ? PSDFILTER_ERR_INDEX : PSDFILTER_ERR_ARGUMENT;
    if (!key || std::strlen(key) != 4 || (size > 0 && !data))
        return PSDFILTER_ERR_ARGUMENT;
    try {
        const char k[4] = {key[0], key[1], key[2], key[3]};
        const auto* bytes = static_cast<const uint8_t*>(data);
        return valueResult(
            writer->document.setLayerTag(static_cast<size_t>(index), k, std::vector<uint8_t>(bytes, bytes + size)));
    } catch (const std::bad_alloc&) {
        return PSDFILTER_ERR_NO_MEMORY;
    }
}

int psdfilter_writer_save(psdfilter_writer* writer, const char* path)
{
    if (!writer || !path || !*path)
        return PSDFILTER_ERR_ARGUMENT;
    if (!unchangedSinceOpen(*writer))
        return PSDFILTER_ERR_CHANGED;
    std::string temporary;
    const int fd = makeTemporary(path, &temporary);
    if (fd < 0)
        return PSDFILTER_ERR_OPEN;
    int32_t result = FLT_SUCCESS;
    try {
        result = writeTo(*writer, fd, temporary);
    } catch (const std::bad_alloc&) {
        result = FLT_ERR_NO_MEMORY;
    }
    if (result == FLT_SUCCESS && fsync(fd) != 0)
        result = FLT_ERR_WRITE;
    if (close(fd) != 0 && result == FLT_SUCCESS)
        result = FLT_ERR_WRITE;
    // What was read while writing must still be what was opened.
    if (result == FLT_SUCCESS && !unchangedSinceOpen(*writer))
        result = PSDFILTER_ERR_CHANGED;
    if (result == FLT_SUCCESS && rename(temporary.c_str(), path) != 0)
        result = FLT_ERR_WRITE;
    if (result != FLT_SUCCESS) {
        unlink(temporary.c_str());
        return valueResult(result);
    }
    // The name now holds what was written; the writer goes on reading the
    // file it opened, which the rename did not touch.
    if (writer->path == path)
        writer->path.clear();
    return PSDFILTER_OK;
}

}  // extern "C"
