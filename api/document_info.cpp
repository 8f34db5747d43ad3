// What a document holds beside its pixels: psdfilter_get_info (read from the
// header, the parsed structure and a few resources on the first call) and
// psdfilter_get_palette.
#include <cstring>

#include "api/document.h"
#include "api/pixel_convert.h"
#include "api/read_entry.h"
#include "api/result_codes.h"
#include "psd/field_reader.h"
#include "psd/image_resources.h"
#include "psd/limits.h"
#include "psd/psd_layout.h"
#include "psd/record_layout.h"
#include "psd/result.h"
#include "psd/try_result.h"

namespace {

// Resolution: 16.16 fixed-point values with their units (1 pixels per inch,
// 2 pixels per centimetre), as pixels per inch.
psd::Result readResolution(psdfilter_document& doc, psdfilter_info& info)
{
    const psd::ResourceEntry* entry = doc.parsed.resource(psd::kResolutionResourceId);
    if (!entry || entry->data.length < psd::kResolutionBytes)
        return psd::Result::Ok;
    psd::FieldReader in(*doc.source, entry->data);
    psd::ResolutionFields fields;
    psd::readResolutionFields(in, &fields);
    PSD_TRY(in.result());
    auto perInch = [](uint32_t fixed, uint16_t unit) {
        const double value = fixed / 65536.0;
        return unit == psd::kUnitPixelsPerCentimetre ? value * 2.54 : value;
    };
    info.has_resolution = 1;
    info.x_resolution = perInch(fields.horizontal, fields.horizontalUnit);
    info.y_resolution = perInch(fields.vertical, fields.verticalUnit);
    return psd::Result::Ok;
}

// The version-info resource says whether the merged image is real or only a
// placeholder ("maximise compatibility" off): a version, then that flag.
psd::Result readMergedDataFlag(psdfilter_document& doc, psdfilter_info& info)
{
    info.has_merged_data = doc.parsed.merged.present ? 1 : 0;
    if (!info.has_merged_data)
        return psd::Result::Ok;
    psd::VersionInfo version;
    PSD_TRY(psd::readVersionInfo(*doc.source, doc.parsed, &version));
    info.has_merged_data = version.hasRealMergedData ? 1 : 0;
    return psd::Result::Ok;
}

psd::Result readIccProfile(psdfilter_document& doc)
{
    const psd::Region profile = psd::iccProfile(doc.parsed);
    if (profile.length == 0)
        return psd::Result::Ok;
    // The parse checked that the source holds the resource's data.
    uint8_t* bytes = doc.iccProfile.grow(static_cast<size_t>(profile.length));
    if (!bytes)
        return psd::Result::NoMemory;
    return doc.source->read(profile.offset, std::span<uint8_t>(bytes, doc.iccProfile.size()));
}

// The newer thumbnail resource where there is one, else the older one.
// Formats: 1 JPEG, 0 raw rows of 24-bit pixels. A header that does not
// describe what follows it leaves the document without a thumbnail.
psd::Result readThumbnail(psdfilter_document& doc)
{
    psd::Thumbnail stored;
    PSD_TRY(psd::readThumbnail(*doc.source, doc.parsed, &stored));
    if (!stored.present)
        return psd::Result::Ok;
    api::ThumbnailResource t;
    t.format = stored.format;
    t.width = stored.width;
    t.height = stored.height;
    t.rowBytes = stored.rowBytes;
    t.blueFirst = stored.blueGreenRed;
    t.data = stored.data;
    const uint64_t available = stored.data.length;
    if (t.width == 0 || t.height == 0 || t.width > psd::kMaxSideVersion1 || t.height > psd::kMaxSideVersion1)
        return psd::Result::Ok;
    if (t.format == 1) {
        if (stored.compressedSize > 0 && stored.compressedSize < available)
            t.data.length = stored.compressedSize;
    } else if (t.format == 0) {
        if (stored.bitsPerPixel != 24 || t.rowBytes < uint64_t{t.width} * 3 ||
            uint64_t{t.rowBytes} * t.height > available)
            return psd::Result::Ok;
    } else {
        return psd::Result::Ok;
    }
    t.present = true;
    doc.thumbnail = t;
    return psd::Result::Ok;
}

// Whether the merged image's first channel after the colour ones is its
// transparency: the layer count says so, or a tagged block of the document
// says the merged image was saved with its transparency.
bool mergedTransparency(const psd::Document& parsed)
{
    const int colour = psd::colourChannelsOf(parsed.header.mode);
    if (parsed.header.channels <= colour)
        return false;
    if (parsed.mergedHasTransparency())
        return true;
    return parsed.findDocumentTag({'M', 't', 'r', 'n'}) || parsed.findDocumentTag({'M', 't', '1', '6'}) ||
           parsed.findDocumentTag({'M', 't', '3', '2'});
}

psd::Result fillInfo(psdfilter_document& doc)
{
    const psd::Document& parsed = doc.parsed;
    psdfilter_info info{};
    info.width = parsed.header.width;
    info.height = parsed.header.height;
    info.depth = parsed.header.depth;
    info.mode = parsed.header.mode;
    info.channels = parsed.header.channels;
    info.version = parsed.header.version;
    info.layer_count = static_cast<int>(parsed.layers.size());
    info.compression = parsed.merged.present ? parsed.merged.compression : -1;
    info.merged_has_transparency = mergedTransparency(parsed) ? 1 : 0;
    PSD_TRY(readResolution(doc, info));
    PSD_TRY(readMergedDataFlag(doc, info));
    PSD_TRY(readIccProfile(doc));
    PSD_TRY(readThumbnail(doc));
    if (!doc.iccProfile.empty()) {
        info.icc_profile = doc.iccProfile.data();
        info.icc_profile_length = doc.iccProfile.size();
    }
    if (doc.thumbnail.present) {
        info.has_thumbnail = 1;
        info.thumbnail_width = doc.thumbnail.width;
        info.thumbnail_height = doc.thumbnail.height;
    }
    doc.info = info;
    doc.infoRead = true;
    return psd::Result::Ok;
}

}  // namespace

namespace api {

psd::Result documentInfo(psdfilter_document& doc, const psdfilter_info** info)
{
    if (!doc.infoRead) {
        const psd::Result result = fillInfo(doc);
        if (result != psd::Result::Ok) {
            doc.iccProfile.clear();
            doc.thumbnail = {};
            return result;
        }
    }
    *info = &doc.info;
    return psd::Result::Ok;
}

}  // namespace api

extern "C" {

int psdfilter_get_info(psdfilter_document* doc, psdfilter_info* info)
{
    if (!doc || !info)
        return PSDFILTER_ERR_ARGUMENT;
    return api::readInScope(*doc, [&](psd::Operation&) {
        const psdfilter_info* read = nullptr;
        PSD_TRY(api::documentInfo(*doc, &read));
        *info = *read;
        return psd::Result::Ok;
    });
}

int psdfilter_get_palette(psdfilter_document* doc, uint8_t rgb[768], int* count)
{
    if (!doc || !rgb || !count)
        return PSDFILTER_ERR_ARGUMENT;
    *count = 0;
    if (doc->paletteCount == 0)
        return PSDFILTER_ERR_UNSUPPORTED;
    std::memcpy(rgb, doc->palette, static_cast<size_t>(doc->paletteCount) * 3);
    *count = doc->paletteCount;
    return PSDFILTER_OK;
}

}  // extern "C"
