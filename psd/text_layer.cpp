/*
 * Turns a type tool block into a TextLayer in two passes: the block's fields and both descriptors
 * are parsed first, then the layer is filled from them, ending with the style and paragraph runs
 * found in the engine data. Text and names are copied into one growing array and referred to by
 * offset, so they outlive the parsed trees. The content has to go in before the runs, because its
 * character count limits their positions. readTextLayer empties the layer on failure;
 * locateEngineData needs the first pass alone and gives a region of the source.
 */
#include "psd/text_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "psd/descriptor.h"
#include "psd/engine_data.h"
#include "psd/field_reader.h"
#include "psd/try_result.h"

namespace psd {

namespace {

constexpr uint16_t kTypeToolVersion = 1;
constexpr uint16_t kTextVersion = 50;
constexpr uint16_t kWarpVersion = 1;

// The block's fields up to the warp descriptor.
struct TypeTool {
    double transform[6] = {};
    Descriptor text;
    Descriptor warp;
    // Stays zero when fewer than 16 bytes (four 32-bit values) follow the warp descriptor; that is
    // not an error.
    int32_t bounds[4] = {};
};

Result readTypeTool(ByteSource& source, const TaggedBlock& block, TypeTool* out)
{
    FieldReader in(source, block.data);
    const uint16_t version = in.u16();
    for (double& v : out->transform)
        v = in.f64();
    const uint16_t textVersion = in.u16();
    // Tested ahead of the versions, so that a block cut short gives its read failure and not
    // Format.
    if (in.failed())
        return in.result();
    if (version != kTypeToolVersion || textVersion != kTextVersion)
        return Result::Format;
    PSD_TRY(readVersionedDescriptor(in, &out->text));
    const uint16_t warpVersion = in.u16();
    if (in.failed())
        return in.result();
    if (warpVersion != kWarpVersion)
        return Result::Format;
    PSD_TRY(readVersionedDescriptor(in, &out->warp));
    // The layer's bounds, where the block keeps them.
    if (in.remaining() >= 16)
        for (int32_t& v : out->bounds)
            v = in.i32();
    return in.result();
}

// Characters of UTF-8 text, and where each boundary of UTF-16 units falls.
class Utf16Positions {
public:
    // Keeps a view, so the text must outlive this object. The walk only goes forward: successive
    // calls need units that do not decrease, and a whole series of calls then passes over the text
    // once.
    explicit Utf16Positions(std::string_view text) : text_(text) {}

    // The character at which `units` UTF-16 units from the start end
    // (characters beyond the text clamp to its end).
    uint32_t characterAt(uint64_t units)
    {
        // A position inside a surrogate pair moves to the end of its character. With "a", a
        // four-byte character and "b", 1 unit gives 1 character, 2 units give 2 (units_ jumps from
        // 1 to 3), 3 units still give 2, and 4 give 3.
        while (units_ < units && byte_ < text_.size()) {
            const auto lead = static_cast<uint8_t>(text_[byte_]);
            const size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // A sequence cut off by the end of the text still counts as one character, and byte_
            // stops at the size.
            byte_ = std::min(text_.size(), byte_ + bytes);
            units_ += bytes == 4 ? 2 : 1;
            ++characters_;
        }
        return characters_;
    }

private:
    std::string_view text_;
    size_t byte_ = 0;
    uint64_t units_ = 0;
    uint32_t characters_ = 0;
};

uint32_t countCharacters(std::string_view text)
{
    uint32_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts characters.
    for (char c : text)
        n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    return n;
}

Result appendText(TextLayer* layer, std::string_view text, TextSpan* span)
{
    const size_t start = layer->text.size();
    // Spans hold 32-bit offsets and lengths, so the array as a whole may not pass UINT32_MAX
    // bytes.
    if (start + text.size() > UINT32_MAX)
        return Result::NoMemory;
    // A null from grow counts as failure only when there are bytes to add: an empty name gives an
    // empty span.
    char* to = layer->text.grow(text.size());
    if (!text.empty() && !to)
        return Result::NoMemory;
    if (!text.empty())
        std::memcpy(to, text.data(), text.size());
    *span = {static_cast<uint32_t>(start), static_cast<uint32_t>(text.size())};
    return Result::Ok;
}

// The content: paragraph ends (CR) and line breaks (U+0003) as line feeds.
Result appendContent(TextLayer* layer, std::string_view text)
{
    PSD_TRY(appendText(layer, text, &layer->content));
    // Both replaced characters are single bytes below 0x80, which never occur inside a longer
    // UTF-8 sequence, so going byte by byte is enough and neither the length nor the character
    // count changes.
    for (uint32_t i = 0; i < layer->content.length; ++i) {
        char& c = layer->text[layer->content.offset + i];
        if (c == '\r' || c == '\x03')
            c = '\n';
    }
    layer->characters = countCharacters(text);
    return Result::Ok;
}

bool rectangle(const DescriptorValue& object, double out[4])
{
    // On false, out keeps its former values. An object gives true even if a side has no number;
    // that side is then 0.
    if (!object.is(DescriptorType::Object))
        return false;
    const char* keys[4] = {"Left", "Top ", "Rght", "Btom"};
    for (int i = 0; i < 4; ++i)
        out[i] = object[keys[i]].number(0);
    return true;
}

// A style property: the run's own, else the normal style sheet's.
struct StyleSheets {
    EngineValue own;
    EngineValue normal;
    EngineValue operator[](std::string_view key) const
    {
        // The choice is made per property: a run that sets only FontSize still takes Font and
        // FillColor from the normal sheet.
        const EngineValue v = own[key];
        return v ? v : normal[key];
    }
};

Result readStyleRun(TextLayer* layer, const StyleSheets& style, const EngineValue& fonts, TextStyleRun* run)
{
    const int64_t font = style["Font"].integer(-1);
    // Without a usable index the run's font span stays empty. The name is appended anew for each
    // run that has one, even when several share a font.
    if (font >= 0 && font < INT32_MAX) {
        const std::string_view name = fonts.at(static_cast<uint32_t>(font))["Name"].text();
        PSD_TRY(appendText(layer, name, &run->font));
    }
    run->size = style["FontSize"].number(0);
    const EngineValue colour = style["FillColor"];
    const EngineValue values = colour["Values"];
    // Type 1: alpha, red, green, blue, 0..1.
    if (colour["Type"].integer(-1) == 1 && values.size() == 4) {
        run->hasColour = true;
        // Alpha is stored first but goes last: Values of 1, 0.5, 0.25, 0 become the colour 0.5,
        // 0.25, 0, 1. An alpha that is no number counts as 1 (opaque), a colour part as 0.
        for (int i = 0; i < 3; ++i)
            run->colour[i] = std::clamp(values.at(static_cast<uint32_t>(i + 1)).number(0), 0.0, 1.0);
        run->colour[3] = std::clamp(values.at(0).number(1), 0.0, 1.0);
    }
    run->tracking = style["Tracking"].number(0);
    run->autoLeading = style["AutoLeading"].boolean(true);
    run->leading = style["Leading"].number(0);
    run->fauxBold = style["FauxBold"].boolean(false);
    run->fauxItalic = style["FauxItalic"].boolean(false);
    run->underline = style["Underline"].boolean(false);
    run->strikethrough = style["Strikethrough"].boolean(false);
    return Result::Ok;
}

// 0 and values outside 1 to 6 give Left.
TextAlignment alignmentOf(int64_t justification)
{
    switch (justification) {
    case 1:
        return TextAlignment::Right;
    case 2:
        return TextAlignment::Centre;
    case 3:
        return TextAlignment::JustifyLeft;
    case 4:
        return TextAlignment::JustifyRight;
    case 5:
        return TextAlignment::JustifyCentre;
    case 6:
        return TextAlignment::JustifyAll;
    default:
        return TextAlignment::Left;
    }
}

// The runs of one kind (style or paragraph) over the engine's text: each
// run's length in UTF-16 units, turned into characters of the content.
template <typename Visit>
Result walkRuns(const EngineValue& runs, std::string_view engineText, uint32_t characters, Visit visit)
{
    const EngineValue array = runs["RunArray"];
    const EngineValue lengths = runs["RunLengthArray"];
    // Take "a", a four-byte character, "b" and the closing CR, with lengths 3 and 2 and 3
    // characters of content. The first run ends at unit 3, character 2, and is visited as start 0,
    // length 2. The second ends at unit 5, character 4, clamped to 3, and is visited as start 2,
    // length 1.
    Utf16Positions positions(engineText);
    uint64_t units = 0;
    // Runs and lengths advance in step; the shorter array ends the walk without an error.
    EngineValue::Iterator run = array.begin();
    for (EngineValue length : lengths) {
        if (run == array.end())
            break;
        const int64_t n = length.integer(-1);
        // Catches a length that is no integer as well as a negative one, so units never decreases,
        // as positions requires.
        if (n < 0)
            return Result::Format;
        const uint32_t start = std::min(positions.characterAt(units), characters);
        units += static_cast<uint64_t>(n);
        const uint32_t end = std::min(positions.characterAt(units), characters);
        // A run of length 0, or one holding just the closing CR, is not visited, but run still
        // advances to stay level with the lengths.
        if (end > start)
            PSD_TRY(visit(*run, start, end - start));
        ++run;
    }
    return Result::Ok;
}

Result readEngineRuns(ByteSource& source, Region data, TextLayer* layer)
{
    Array<uint8_t> bytes;
    // A null from grow for an empty region means there is no engine data, hence Format and not
    // NoMemory.
    if (data.length > SIZE_MAX || !bytes.grow(static_cast<size_t>(data.length)))
        return data.length == 0 ? Result::Format : Result::NoMemory;
    PSD_TRY(source.read(data.offset, {bytes.data(), bytes.size()}));
    EngineData engine;
    PSD_TRY(parseEngineData({bytes.data(), bytes.size()}, &engine));
    // Everything below reads the parsed tree, which therefore must not refer to these bytes.
    bytes.clear();
    const EngineValue root = engine.root();
    const EngineValue dict = root["EngineDict"];
    const EngineValue resources = root["ResourceDict"];
    // Run lengths count units of the engine's own text, so positions are measured there and not in
    // the content. The view is used by both walks.
    const std::string_view engineText = dict.find("Editor/Text").text();
    const EngineValue fonts = resources["FontSet"];
    const EngineValue normalStyle = resources.find("StyleSheetSet")
                                        .at(static_cast<uint32_t>(resources["TheNormalStyleSheet"].integer(0)))
                                        .find("StyleSheetData");
    const EngineValue normalParagraph = resources.find("ParagraphSheetSet")
                                            .at(static_cast<uint32_t>(resources["TheNormalParagraphSheet"].integer(0)))
                                            .find("Properties");
    PSD_TRY(walkRuns(dict["StyleRun"], engineText, layer->characters,
                     [&](const EngineValue& run, uint32_t start, uint32_t length) -> Result {
                         TextStyleRun style;
                         style.start = start;
                         style.length = length;
                         PSD_TRY(readStyleRun(layer, {run.find("StyleSheet/StyleSheetData"), normalStyle}, fonts,
                                              &style));
                         return layer->runs.push(style) ? Result::Ok : Result::NoMemory;
                     }));
    return walkRuns(dict["ParagraphRun"], engineText, layer->characters,
                    [&](const EngineValue& run, uint32_t start, uint32_t length) -> Result {
                        const EngineValue own = run.find("ParagraphSheet/Properties/Justification");
                        // A justification of the run's own wins by being present: if it is no
                        // integer it reads as 0, Left, and the normal sheet is not asked.
                        const int64_t justification = own ? own.integer(0) : normalParagraph["Justification"].integer(0);
                        const TextParagraphRun paragraph{start, length, alignmentOf(justification)};
                        return layer->paragraphs.push(paragraph) ? Result::Ok : Result::NoMemory;
                    });
}

Result readText(ByteSource& source, const TaggedBlock& block, TextLayer* layer)
{
    TypeTool tool;
    PSD_TRY(readTypeTool(source, block, &tool));
    std::copy(tool.transform, tool.transform + 6, layer->transform);
    std::copy(tool.bounds, tool.bounds + 4, layer->bounds);
    const DescriptorValue text = tool.text.root();
    // Comes before the runs: this sets layer->characters, and with 0 there walkRuns would visit
    // nothing.
    PSD_TRY(appendContent(layer, text["Txt "].text()));
    layer->hasBox = rectangle(text["bounds"], layer->box);
    layer->hasBoundingBox = rectangle(text["boundingBox"], layer->boundingBox);
    layer->vertical = text["Ornt"].enumValue() == "Vrtc";
    PSD_TRY(appendText(layer, text["AntA"].enumValue(), &layer->antiAlias));
    const DescriptorValue warp = tool.warp.root();
    PSD_TRY(appendText(layer, warp["warpStyle"].enumValue(), &layer->warpStyle));
    layer->warpValue = warp["warpValue"].number(0);
    layer->warpPerspective = warp["warpPerspective"].number(0);
    layer->warpPerspectiveOther = warp["warpPerspectiveOther"].number(0);
    layer->warpVertical = warp["warpRotate"].enumValue() == "Vrtc";
    const DescriptorValue engine = text["EngineData"];
    // The engine data are required: without them the call fails, though the content has been read.
    if (!engine.is(DescriptorType::RawData))
        return Result::Format;
    return readEngineRuns(source, engine.data(), layer);
}

}  // namespace

void TextLayer::clear()
{
    text.clear();
    runs.clear();
    paragraphs.clear();
    *this = TextLayer();
}

Result readTextLayer(ByteSource& source, const TaggedBlock& block, TextLayer* out)
{
    // A layer may be used again: runs are pushed onto what is there, so old ones must go first.
    out->clear();
    const psd::Result result = readText(source, block, out);
    if (result != Result::Ok)
        out->clear();
    return result;
}

Result locateEngineData(ByteSource& source, const TaggedBlock& block, Region* engineData)
{
    TypeTool tool;
    PSD_TRY(readTypeTool(source, block, &tool));
    const DescriptorValue engine = tool.text.root()["EngineData"];
    if (!engine.is(DescriptorType::RawData))
        return Result::Format;
    *engineData = engine.data();
    return Result::Ok;
}

}  // namespace psd
