// psdfilter_get_layer: a layer record's properties, from the parsed
// structure alone (no pixel is read).
#include <cstring>

#include "api/document.h"
#include "api/result_codes.h"
#include "filter/filter.h"

namespace {

// Translates the parser's layer kind into the constant the public interface promises, so the two
// enumerations can be numbered independently.
int kindOf(psd::LayerKind kind)
{
    switch (kind) {
    case psd::LayerKind::Pixel:
        return PSDFILTER_LAYER_PIXEL;
    case psd::LayerKind::GroupStart:
        return PSDFILTER_LAYER_GROUP_START;
    case psd::LayerKind::GroupEnd:
        return PSDFILTER_LAYER_GROUP_END;
    case psd::LayerKind::Adjustment:
        return PSDFILTER_LAYER_ADJUSTMENT;
    case psd::LayerKind::Fill:
        return PSDFILTER_LAYER_FILL;
    case psd::LayerKind::Text:
        return PSDFILTER_LAYER_TEXT;
    case psd::LayerKind::SmartObject:
        return PSDFILTER_LAYER_SMART_OBJECT;
    case psd::LayerKind::Shape:
        return PSDFILTER_LAYER_SHAPE;
    }
    // Reached just for a value that is none of the listed enumerators; such a record is reported
    // as a pixel layer.
    return PSDFILTER_LAYER_PIXEL;
}

// The key is four raw bytes without a terminator, so it is tested byte by byte; one non-zero byte
// is enough to count as a key.
bool hasKey(const char (&key)[4])
{
    return key[0] != 0 || key[1] != 0 || key[2] != 0 || key[3] != 0;
}

}  // namespace

namespace api {

// Whether a layer has pixels of its own: a non-empty rectangle and a colour
// channel that stores more than its compression word.
bool layerHasPixels(const psd::Document& parsed, const psd::LayerRecord& record)
{
    if (record.rect.empty())
        return false;
    for (uint32_t k = 0; k < record.channelCount; ++k) {
        const psd::ChannelEntry& channel = parsed.channels[record.firstChannel + k];
        // Negative ids are transparency and masks, which alone do not make a layer readable. A
        // length of 2 is just the compression word, so 3 is the smallest length that counts.
        if (channel.id >= 0 && channel.data.length > 2)
            return true;
    }
    return false;
}

}  // namespace api

extern "C" int psdfilter_get_layer(psdfilter_document* doc, int index, psdfilter_layer* layer)
{
    if (!doc || !layer)
        return PSDFILTER_ERR_ARGUMENT;
    const psd::Document& parsed = doc->parsed;
    // Valid indices run from 0 to size() - 1, so a document without layers refuses every index.
    if (index < 0 || static_cast<size_t>(index) >= parsed.layers.size())
        return PSDFILTER_ERR_INDEX;
    const psd::LayerRecord& record = parsed.layers[static_cast<size_t>(index)];
    // Built in a zeroed local and copied out at the end: fields not set below, such as the mask's
    // when there is none, read as 0, and the caller's struct stays untouched on an error return.
    psdfilter_layer out{};
    // Points into the document's own name storage, so the caller must not free it or use it after
    // that storage is gone.
    out.name = doc->names.data() + doc->nameOffsets[static_cast<size_t>(index)];
    out.kind = kindOf(record.kind);
    out.visible = record.visible() ? 1 : 0;
    out.opacity = record.opacity;
    out.fill_opacity = record.fillOpacity;
    // A group's blend mode is the one its divider block gives ("pass" for
    // pass-through), where it gives one.
    const bool groupKey = record.kind == psd::LayerKind::GroupStart && hasKey(record.sectionBlendKey);
    std::memcpy(out.blend, groupKey ? record.sectionBlendKey : record.blendKey, 4);
    out.blend[4] = '\0';
    out.clipping = record.clipping != 0 ? 1 : 0;
    out.left = record.rect.left;
    out.top = record.rect.top;
    out.right = record.rect.right;
    out.bottom = record.rect.bottom;
    out.parent = record.parent;
    out.has_pixels = api::layerHasPixels(parsed, record) ? 1 : 0;
    if (record.mask.present) {
        out.has_mask = 1;
        out.mask_left = record.mask.rect.left;
        out.mask_top = record.mask.rect.top;
        out.mask_right = record.mask.rect.right;
        out.mask_bottom = record.mask.rect.bottom;
        // The public value is either 0 or 255; a stored colour that is neither, say 7, is reported
        // as 255.
        out.mask_default_colour = record.mask.defaultColour != 0 ? 255 : 0;
        // Just the low four flag bits are passed on, so 0x1A becomes 0x0A.
        out.mask_flags = record.mask.flags & 0x0Fu;
    }
    // A record without an id reports 0.
    out.layer_id = record.hasLayerId ? record.layerId : 0;
    *layer = out;
    return PSDFILTER_OK;
}

extern "C" int psdfilter_get_layer_name(psdfilter_document* doc, int index, const char** name, size_t* length)
{
    if (!doc || !name || !length)
        return PSDFILTER_ERR_ARGUMENT;
    const size_t count = doc->parsed.layers.size();
    if (index < 0 || static_cast<size_t>(index) >= count)
        return PSDFILTER_ERR_INDEX;
    // Names lie back to back, each with its NUL: a name ends where the next
    // begins, or where the last one's NUL is.
    const auto i = static_cast<size_t>(index);
    const size_t from = doc->nameOffsets[i];
    const size_t to = i + 1 < count ? doc->nameOffsets[i + 1] : doc->names.size();
    *name = doc->names.data() + from;
    *length = to - from - 1;
    return PSDFILTER_OK;
}
