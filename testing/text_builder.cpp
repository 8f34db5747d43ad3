/*
 * Turns a TextSpec into the bytes of a type layer. engineDataText writes the engine's nested text
 * format by string concatenation, with engineString and numberText giving strings and numbers
 * their spelling, and typeToolBlock embeds the result as raw data in a text descriptor, followed
 * by the warp. The engine data is binary despite its textual look, since its strings hold UTF-16
 * bytes with zeros among them, so it must be passed on by length and not as a C string. Run
 * lengths and font indexes from the spec are written unchecked.
 */
#include "testing/text_builder.h"

#include <cstdio>

#include "testing/descriptor_builder.h"

namespace fixture {

namespace {

// Keeps six significant digits and makes sure a real number does not look like an integer: 12
// becomes "12.0", while 0.5 and 1e+06 already have a point or an exponent and stay as printed.
std::string numberText(double v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    std::string s = buffer;
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

std::string boolText(bool v)
{
    return v ? "true" : "false";
}

}  // namespace

std::string engineString(const std::u16string& text)
{
    std::string out = "(\xFE\xFF";
    // Escaping works on bytes, not characters, because either half of a unit can equal a
    // delimiter: U+2829 is the bytes 28 29, both parentheses, and each gets a backslash. The
    // enclosing parentheses are added without this helper, so they stay bare.
    const auto put = [&](char c) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    };
    for (char16_t unit : text) {
        // The high byte goes first, as the byte-order mark announces; a surrogate pair passes
        // through as two units.
        put(static_cast<char>(unit >> 8));
        put(static_cast<char>(unit & 0xFF));
    }
    return out + ")";
}

std::string engineDataText(const TextSpec& spec)
{
    // The lengths below count this closing CR, so the default text "Text" needs runs that add up
    // to 5.
    const std::u16string editor = spec.text + u"\r";
    std::vector<TextRunSpec> runs = spec.runs;
    // With no runs given, one default run covers the whole editor text. Runs that are given keep
    // their lengths, even if they do not add up to the text.
    if (runs.empty()) {
        runs.push_back({});
        runs.back().length = static_cast<int32_t>(editor.size());
    }
    std::vector<TextParagraphSpec> paragraphs = spec.paragraphs;
    if (paragraphs.empty())
        paragraphs.push_back({static_cast<int32_t>(editor.size()), 0});
    std::string e = "\n\n<<\n\t/EngineDict\n\t<<\n\t\t/Editor\n\t\t<<\n\t\t\t/Text " + engineString(editor) +
                    "\n\t\t>>\n\t\t/ParagraphRun\n\t\t<<\n\t\t\t/RunArray [";
    // The lengths form a second array after the run array, in the same order, so they are gathered
    // while the runs are written. The string is cleared and used again for the style runs.
    std::string lengths;
    for (const TextParagraphSpec& p : paragraphs) {
        e += "\n\t\t\t<<\n\t\t\t\t/ParagraphSheet\n\t\t\t\t<<\n\t\t\t\t\t/DefaultStyleSheet 0\n\t\t\t\t\t/Properties\n"
             "\t\t\t\t\t<<\n\t\t\t\t\t\t/Justification " +
             std::to_string(p.justification) + "\n\t\t\t\t\t>>\n\t\t\t\t>>\n\t\t\t>>";
        lengths += " " + std::to_string(p.length);
    }
    e += "\n\t\t\t]\n\t\t\t/RunLengthArray [" + lengths + " ]\n\t\t\t/IsJoinable 1\n\t\t>>\n\t\t/StyleRun\n\t\t<<\n"
         "\t\t\t/RunArray [";
    lengths.clear();
    for (const TextRunSpec& r : runs) {
        e += "\n\t\t\t<<\n\t\t\t\t/StyleSheet\n\t\t\t\t<<\n\t\t\t\t\t/StyleSheetData\n\t\t\t\t\t<<\n";
        if (r.font >= 0)
            e += "\t\t\t\t\t\t/Font " + std::to_string(r.font) + "\n";
        e += "\t\t\t\t\t\t/FontSize " + numberText(r.size) + "\n\t\t\t\t\t\t/AutoLeading true\n\t\t\t\t\t\t/Tracking " +
             std::to_string(r.tracking) + "\n\t\t\t\t\t\t/FauxBold " + boolText(r.fauxBold) +
             "\n\t\t\t\t\t\t/FauxItalic " + boolText(r.fauxItalic) + "\n\t\t\t\t\t\t/Underline " +
             boolText(r.underline) + "\n";
        if (!r.argb.empty()) {
            e += "\t\t\t\t\t\t/FillColor\n\t\t\t\t\t\t<<\n\t\t\t\t\t\t\t/Type 1\n\t\t\t\t\t\t\t/Values [";
            for (double v : r.argb)
                e += " " + numberText(v);
            e += " ]\n\t\t\t\t\t\t>>\n";
        }
        e += "\t\t\t\t\t>>\n\t\t\t\t>>\n\t\t\t>>";
        lengths += " " + std::to_string(r.length);
    }
    e += "\n\t\t\t]\n\t\t\t/RunLengthArray [" + lengths + " ]\n\t\t\t/IsJoinable 2\n\t\t>>\n\t>>\n\t/ResourceDict\n\t<<\n"
         "\t\t/FontSet [";
    // A run's font index is a position in this array, so the order of the spec's fonts matters.
    for (const std::u16string& font : spec.fonts)
        e += "\n\t\t<<\n\t\t\t/Name " + engineString(font) + "\n\t\t\t/Script 0\n\t\t\t/FontType 1\n\t\t\t/Synthetic 0\n\t\t>>";
    e += "\n\t\t]\n\t\t/StyleSheetSet [\n\t\t<<\n\t\t\t/Name " + engineString(u"Normal RGB") +
         "\n\t\t\t/StyleSheetData\n\t\t\t<<\n\t\t\t\t/Font " + std::to_string(spec.normalFont) +
         "\n\t\t\t\t/FontSize 12.0\n\t\t\t>>\n\t\t>>\n\t\t]\n\t\t/TheNormalStyleSheet 0\n\t>>\n>>";
    return e;
}

Bytes typeToolBlock(const TextSpec& spec)
{
    using namespace desc;
    // Engine data in the spec replaces the built one completely, and the runs, paragraphs and
    // fonts are then ignored. An empty string means "build it", so this field cannot ask for empty
    // engine data.
    const std::string engine = spec.engineData.empty() ? engineDataText(spec) : spec.engineData;
    // Both rectangles of the descriptor get the same numbers and differ in their class name alone.
    const auto rect = [&](const char* cls) {
        return object(cls, {{"Left", unitNumber("#Pnt", spec.bounds[0])},
                            {"Top ", unitNumber("#Pnt", spec.bounds[1])},
                            {"Rght", unitNumber("#Pnt", spec.bounds[2])},
                            {"Btom", unitNumber("#Pnt", spec.bounds[3])}});
    };
    // The variable hides desc::text from its own initializer onwards, which is why the call inside
    // has to be qualified.
    const Value text = object("TxLr", {{"Txt ", desc::text(spec.text)},
                                       {"textGridding", enumerated("textGridding", "None")},
                                       {"Ornt", enumerated("Ornt", spec.vertical ? "Vrtc" : "Hrzn")},
                                       {"AntA", enumerated("Annt", "antiAliasSharp")},
                                       {"bounds", rect("bounds")},
                                       {"boundingBox", rect("boundingBox")},
                                       {"TextIndex", integer(0)},
                                       {"EngineData", rawValue("tdta", Bytes(engine.begin(), engine.end()))}});
    const Value warp = object("warp", {{"warpStyle", enumerated("warpStyle", spec.warpStyle)},
                                       {"warpValue", number(spec.warpValue)},
                                       {"warpPerspective", number(0)},
                                       {"warpPerspectiveOther", number(0)},
                                       {"warpRotate", enumerated("Ornt", "Hrzn")}});
    ByteWriter w;
    w.u16(1);
    // The six transform numbers stand ahead of the descriptors, outside any of them, and must keep
    // the order of the spec.
    for (double v : spec.transform) {
        const Value d = number(v);
        writeValue(w, d);
    }
    w.u16(50);
    w.bytes(versioned(text));
    w.u16(1);
    w.bytes(versioned(warp));
    w.zeros(16);
    return taggedBlock("TySh", w.data);
}

}  // namespace fixture
