// Text layers for fixtures: strings as the text engine data writes them, and
// whole type tool blocks (TySh) with their engine data.
#pragma once

#include <string>
#include <vector>

#include "testing/psd_builder.h"

namespace fixture {

// A string of text engine data: in parentheses, a byte-order mark and
// UTF-16BE units, with the parentheses and backslashes among the bytes
// escaped by a backslash (other bytes, line ends included, as they are).
std::string engineString(const std::u16string& text);

struct TextRunSpec {
    int32_t length = 0;           // UTF-16 units, the engine's closing CR counted in the last run
    int32_t font = 0;             // index into the font set; -1 writes none (the normal style sheet's)
    double size = 12;
    std::vector<double> argb = {1, 0, 0, 0};  // FillColor values; empty writes none
    int32_t tracking = 0;
    bool fauxBold = false, fauxItalic = false, underline = false;
};

struct TextParagraphSpec {
    int32_t length = 0;           // UTF-16 units
    int32_t justification = 0;    // 0 left, 1 right, 2 centre, ...
};

struct TextSpec {
    std::u16string text = u"Text";  // the descriptor's Txt ; the engine's text is it and a CR
    std::vector<std::u16string> fonts = {u"ArialMT"};
    std::vector<TextRunSpec> runs;  // empty: one run of the whole text
    std::vector<TextParagraphSpec> paragraphs;  // empty: one left-aligned paragraph
    int32_t normalFont = 0;         // the normal style sheet's font
    double transform[6] = {1, 0, 0, 1, 10, 20};
    double bounds[4] = {0, -10, 40, 2};  // left, top, right, bottom
    std::string warpStyle = "warpNone";
    double warpValue = 0;
    bool vertical = false;
    std::string engineData;         // in place of the engine data built from the above, when not empty
};

// The engine data of a text: editor text, style and paragraph runs, the
// resources with the font set and the normal style sheet.
std::string engineDataText(const TextSpec& spec);
// A TySh block of the text.
Bytes typeToolBlock(const TextSpec& spec);

}  // namespace fixture
