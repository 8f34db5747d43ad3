// Opening and closing documents, and their settings.
#include "api/document.h"

#include <cstring>

#include "api/kernel_object.h"
#include "psd/mac_roman.h"
#include "api/result_codes.h"
#include "filter/filter.h"
#include "psd/guards.h"
#include "psd/limits.h"
#include "psd/psd_layout.h"
#include "psd/try_result.h"

namespace {

using api::kernelDelete;
using api::kernelNew;

// The library's default pixel limit is the one the tool and the format
// limits share.
static_assert(PSDFILTER_DEFAULT_MAX_PIXELS == psd::kDefaultMaxPixels);

// Threads a read may use at most, whatever the caller asks for.
constexpr int kMaxThreads = 256;

// Every layer's name in UTF-8, NUL-terminated: the Unicode name where the
// record has one, else the Pascal name from Mac Roman.
int32_t prepareNames(psdfilter_document& doc)
{
    const psd::Document& parsed = doc.parsed;
    const size_t textSize = parsed.text.size();
    size_t total = 0;
    for (const psd::LayerRecord& layer : parsed.layers) {
        const uint64_t offset = layer.hasUnicodeName ? layer.unicodeNameOffset : layer.nameOffset;
        const uint64_t length = layer.hasUnicodeName ? layer.unicodeNameLength : layer.nameLength;
        if (offset > textSize || length > textSize - offset)
            return FLT_ERR_READ;
        const size_t bytes = layer.hasUnicodeName ? length : psd::macRomanUtf8Capacity(length);
        if (!psd::checkedAdd(total, bytes + 1, &total))
            return FLT_ERR_NO_MEMORY;
    }
    if (total == 0)
        return FLT_SUCCESS;
    char* out = doc.names.grow(total);
    if (!out || !doc.nameOffsets.reserve(parsed.layers.size()))
        return FLT_ERR_NO_MEMORY;
    size_t at = 0;
    for (const psd::LayerRecord& layer : parsed.layers) {
        if (!doc.nameOffsets.push(static_cast<uint32_t>(at)))
            return FLT_ERR_NO_MEMORY;
        if (layer.hasUnicodeName) {
            // A name of no characters may have no text at all behind it.
            if (layer.unicodeNameLength > 0)
                std::memcpy(out + at, parsed.text.data() + layer.unicodeNameOffset, layer.unicodeNameLength);
            at += layer.unicodeNameLength;
        } else if (layer.nameLength > 0) {
            at += psd::macRomanToUtf8(reinterpret_cast<const uint8_t*>(parsed.text.data() + layer.nameOffset),
                                      layer.nameLength, out + at);
        }
        out[at++] = '\0';
    }
    doc.names.shrink(at);  // room was made for the longest Mac Roman text could become
    return FLT_SUCCESS;
}

// The palette of an indexed document: the colour-mode data hold n red values,
// then n green, then n blue (n = 256 in every file Photoshop writes). Bitmap
// documents get white (0) and black (1).
int32_t preparePalette(psdfilter_document& doc)
{
    const uint16_t mode = doc.parsed.header.mode;
    if (mode == psd::kModeBitmap) {
        doc.paletteCount = 2;
        std::memset(doc.palette[0], 255, 3);
        return FLT_SUCCESS;
    }
    if (mode != psd::kModeIndexed)
        return FLT_SUCCESS;
    const psd::Region data = doc.parsed.colourModeData;
    const size_t entries = static_cast<size_t>(data.length >= 768 ? 256 : data.length / 3);
    if (entries == 0)
        return FLT_SUCCESS;
    uint8_t bytes[768];
    PSD_TRY(doc.source->read(data.offset, std::span<uint8_t>(bytes, 3 * entries)));
    for (size_t i = 0; i < entries; ++i) {
        doc.palette[i][0] = bytes[i];
        doc.palette[i][1] = bytes[entries + i];
        doc.palette[i][2] = bytes[2 * entries + i];
    }
    doc.paletteCount = static_cast<int>(entries);
    return FLT_SUCCESS;
}

// Parses the source's structure into a new document, which takes the source.
int32_t openSource(psd::ByteSource* source, psdfilter_document** out)
{
    psdfilter_document* doc = kernelNew<psdfilter_document>();
    if (!doc) {
        kernelDelete(source);
        return FLT_ERR_NO_MEMORY;
    }
    doc->source = source;
    const int32_t result = [&] {
        PSD_TRY(psd::parseDocument(*source, psd::ParseOptions{}, &doc->parsed));
        PSD_TRY(prepareNames(*doc));
        return preparePalette(*doc);
    }();
    if (result != FLT_SUCCESS) {
        psdfilter_close(doc);
        return result;
    }
    *out = doc;
    return FLT_SUCCESS;
}

}  // namespace

extern "C" {

int psdfilter_open(const char* path, psdfilter_document** doc)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    *doc = nullptr;
    if (!path)
        return PSDFILTER_ERR_ARGUMENT;
    int fd = -1;
    uint64_t size = 0;
    if (const int32_t opened = psd::DescriptorSource::openPath(path, &fd, &size); opened != FLT_SUCCESS)
        return api::publicResult(opened);
    psd::DescriptorSource* source = kernelNew<psd::DescriptorSource>(fd, size, true);
    if (!source) {
        psd::DescriptorSource closer(fd, size, true);
        return PSDFILTER_ERR_NO_MEMORY;
    }
    return api::publicResult(openSource(source, doc));
}

int psdfilter_open_memory(const void* data, size_t size, psdfilter_document** doc)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    *doc = nullptr;
    if (!data && size > 0)
        return PSDFILTER_ERR_ARGUMENT;
    psd::MemorySource* source = kernelNew<psd::MemorySource>(static_cast<const uint8_t*>(data), size);
    if (!source)
        return PSDFILTER_ERR_NO_MEMORY;
    return api::publicResult(openSource(source, doc));
}

void psdfilter_close(psdfilter_document* doc)
{
    if (!doc)
        return;
    psd::ByteSource* source = doc->source;
    kernelDelete(doc);
    kernelDelete(source);
}

int psdfilter_set_max_pixels(psdfilter_document* doc, uint64_t max_pixels)
{
    if (!doc)
        return PSDFILTER_ERR_ARGUMENT;
    doc->maxPixels = max_pixels;
    return PSDFILTER_OK;
}

int psdfilter_set_threads(psdfilter_document* doc, int threads)
{
    if (!doc || threads < 0)
        return PSDFILTER_ERR_ARGUMENT;
    doc->threads = threads > kMaxThreads ? kMaxThreads : threads;
    return PSDFILTER_OK;
}

}  // extern "C"
