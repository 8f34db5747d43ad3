// psdfilter_get_layer_text: a text layer's text, from its type tool block,
// kept with the document.
#include <cstring>

#include "api/document.h"
#include "api/layer_data.h"
#include "api/read_entry.h"
#include "api/result_codes.h"
#include "psd/text_layer.h"
#include "psd/try_result.h"

namespace api {

// One layer's kept answer. out points into strings, runs and paragraphs, so none of them may grow
// once publish has filled it. A failure other than NoMemory is kept too and given again on later
// calls.
struct LayerText {
    psd::Result result = psd::Result::Ok;
    psd::TextLayer layer;
    psd::Array<char> strings;  // NUL-terminated copies of the texts the record points to
    psd::Array<psdfilter_text_run> runs;
    psd::Array<psdfilter_text_paragraph> paragraphs;
    psdfilter_text out{};
};

namespace {

// Appends `text` and a NUL; its offset in *at.
bool keep(psd::Array<char>* strings, std::string_view text, size_t* at)
{
    *at = strings->size();
    // The extra byte is taken for an empty text too, so each text has an offset of its own: after
    // "abc" at 0 the next starts at 4.
    char* to = strings->grow(text.size() + 1);
    if (!to)
        return false;
    // An empty view can have a null pointer, which memcpy must not be given even for 0 bytes.
    if (!text.empty())
        std::memcpy(to, text.data(), text.size());
    return true;
}

int alignmentOf(psd::TextAlignment a)
{
    switch (a) {
    case psd::TextAlignment::Left:
        return PSDFILTER_ALIGN_LEFT;
    case psd::TextAlignment::Right:
        return PSDFILTER_ALIGN_RIGHT;
    case psd::TextAlignment::Centre:
        return PSDFILTER_ALIGN_CENTER;
    case psd::TextAlignment::JustifyLeft:
        return PSDFILTER_ALIGN_JUSTIFY_LEFT;
    case psd::TextAlignment::JustifyRight:
        return PSDFILTER_ALIGN_JUSTIFY_RIGHT;
    case psd::TextAlignment::JustifyCentre:
        return PSDFILTER_ALIGN_JUSTIFY_CENTER;
    case psd::TextAlignment::JustifyAll:
        return PSDFILTER_ALIGN_JUSTIFY_ALL;
    }
    // Reached only by a value outside the enumeration.
    return PSDFILTER_ALIGN_LEFT;
}

// The public record of a text read: strings copied with their NULs first
// (the array may move while it grows), then every pointer set.
psd::Result publish(LayerText* entry)
{
    const psd::TextLayer& t = entry->layer;
    const size_t runCount = t.runs.size();
    const size_t paragraphCount = t.paragraphs.size();
    // Offsets of the font names in strings, held until the array has stopped growing and they can
    // be turned into pointers.
    psd::Array<size_t> fonts;
    // Zero counts skip grow, so an empty list is not taken for a failed allocation.
    if ((runCount > 0 && (!entry->runs.grow(runCount) || !fonts.grow(runCount))) ||
        (paragraphCount > 0 && !entry->paragraphs.grow(paragraphCount)))
        return psd::Result::NoMemory;
    size_t content = 0, antiAlias = 0, warpStyle = 0;
    if (!keep(&entry->strings, t.view(t.content), &content) || !keep(&entry->strings, t.view(t.antiAlias), &antiAlias) ||
        !keep(&entry->strings, t.view(t.warpStyle), &warpStyle))
        return psd::Result::NoMemory;
    for (size_t i = 0; i < runCount; ++i)
        if (!keep(&entry->strings, t.view(t.runs[i].font), &fonts[i]))
            return psd::Result::NoMemory;
    // The last keep is done, so this address holds from here on. With the content "Hi" at offset
    // 0, the anti-alias name is at strings + 3.
    const char* strings = entry->strings.data();
    for (size_t i = 0; i < runCount; ++i) {
        const psd::TextStyleRun& r = t.runs[i];
        psdfilter_text_run& o = entry->runs[i];
        o.start = r.start;
        o.length = r.length;
        o.font = strings + fonts[i];
        o.size = r.size;
        o.has_color = r.hasColour ? 1 : 0;
        std::memcpy(o.color, r.colour, sizeof o.color);
        o.tracking = r.tracking;
        o.auto_leading = r.autoLeading ? 1 : 0;
        o.leading = r.leading;
        o.faux_bold = r.fauxBold ? 1 : 0;
        o.faux_italic = r.fauxItalic ? 1 : 0;
        o.underline = r.underline ? 1 : 0;
        o.strikethrough = r.strikethrough ? 1 : 0;
    }
    for (size_t i = 0; i < paragraphCount; ++i)
        entry->paragraphs[i] = {t.paragraphs[i].start, t.paragraphs[i].length, alignmentOf(t.paragraphs[i].alignment)};
    psdfilter_text& out = entry->out;
    out.content = strings + content;
    // The length of the text alone; the extra byte kept after it is not counted.
    out.content_length = t.content.length;
    out.characters = t.characters;
    out.runs = entry->runs.data();
    out.run_count = runCount;
    out.paragraphs = entry->paragraphs.data();
    out.paragraph_count = paragraphCount;
    std::memcpy(out.transform, t.transform, sizeof out.transform);
    out.has_box = t.hasBox ? 1 : 0;
    std::memcpy(out.box, t.box, sizeof out.box);
    out.vertical = t.vertical ? 1 : 0;
    out.anti_alias = strings + antiAlias;
    out.warp_style = strings + warpStyle;
    out.warp_value = t.warpValue;
    out.warp_perspective = t.warpPerspective;
    out.warp_perspective_other = t.warpPerspectiveOther;
    out.warp_vertical = t.warpVertical ? 1 : 0;
    return psd::Result::Ok;
}

// A failed read or publish can leave the entry half filled; the caller looks at the result before
// it hands out any of it.
psd::Result readEntry(psdfilter_document& doc, const psd::TaggedBlock& block, LayerText* entry)
{
    PSD_TRY(psd::readTextLayer(*doc.source, block, &entry->layer));
    return publish(entry);
}

}  // namespace

// Here because LayerText is complete only in this file. The cache passes every slot, so null
// arrives for layers whose text was never asked for.
void endText(LayerText* text)
{
    psd::destroy(text);
}

}  // namespace api

extern "C" int psdfilter_get_layer_text(psdfilter_document* doc, int index, const psdfilter_text** text)
{
    if (!doc || !text)
        return PSDFILTER_ERR_ARGUMENT;
    *text = nullptr;
    const psd::Document& parsed = doc->parsed;
    if (index < 0 || static_cast<size_t>(index) >= parsed.layers.size())
        return PSDFILTER_ERR_INDEX;
    const psd::LayerRecord& record = parsed.layers[static_cast<size_t>(index)];
    const psd::TaggedBlock* block = parsed.findTag(record, {'T', 'y', 'S', 'h'});
    if (!block)
        return PSDFILTER_ERR_NO_DATA;
    return api::readInScope(*doc, [&](psd::Operation&) {
        // Makes the slots for all layers on the first call; later calls find them and return at
        // once.
        if (!doc->layerData.prepare(parsed.layers.size()))
            return psd::Result::NoMemory;
        // A reference to the cache's slot, so the assignment below hands the new entry to the
        // cache, which ends it with the document.
        api::LayerText*& entry = doc->layerData.text(static_cast<size_t>(index));
        if (!entry) {
            api::LayerText* made = psd::make<api::LayerText>();
            if (!made)
                return psd::Result::NoMemory;
            made->result = api::readEntry(*doc, *block, made);
            // Memory that ran out may be there next time: only other outcomes are kept.
            if (made->result == psd::Result::NoMemory) {
                // The slot is still null here, so the next call starts afresh.
                psd::destroy(made);
                return psd::Result::NoMemory;
            }
            entry = made;
        }
        // A kept failure returns here without a second read, and *text stays null.
        PSD_TRY(entry->result);
        *text = &entry->out;
        return psd::Result::Ok;
    });
}
