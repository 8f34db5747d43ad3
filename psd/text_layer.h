// A text layer as data, from its type tool block (TySh): the characters
// with their paragraphs, the style runs (font, size, colour, tracking,
// leading, faux bold and italic, underline, strikethrough), the paragraph
// runs (alignment), the transform, the text's box and its warp.
//
// The block: a version (1), the transform (six doubles: xx, xy, yx, yy,
// tx, ty), a text version (50) and the text descriptor (Txt , Ornt, AntA,
// bounds, boundingBox, EngineData, ...), a warp version (1) and the warp
// descriptor (warpStyle, warpValue, warpPerspective, warpPerspectiveOther,
// warpRotate), then the layer's bounds. The runs come from the descriptor's
// text engine data (psd/engine_data.h): each run's style sheet over the
// document's normal one, fonts by their index into the font set.
//
// Positions and lengths count Unicode characters of the content. The
// content is the descriptor's text; paragraphs and the line breaks inside
// them (stored as CR and U+0003) are given as line feeds. Runs cover the
// content; the engine's closing CR is not part of it.
//
// Codes: Result::Read for a block shorter than its fields; Result::Format
// for a version the reader does not know, or descriptors or engine data
// that do not parse; Result::NoMemory; the source's codes. On failure the
// layer holds nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/memory.h"

namespace psd {

enum class TextAlignment : uint8_t {
    Left,
    Right,
    Centre,
    JustifyLeft,    // the last line to the left
    JustifyRight,
    JustifyCentre,
    JustifyAll,
};

// Text within a TextLayer's text.
struct TextSpan {
    uint32_t offset = 0;
    uint32_t length = 0;
};

struct TextStyleRun {
    uint32_t start = 0;        // characters
    uint32_t length = 0;
    TextSpan font;             // the PostScript name as stored; empty when the run names none
    double size = 0;           // points, before the transform
    bool hasColour = false;
    double colour[4] = {};     // red, green, blue, alpha, 0..1 (fill colours of RGB form)
    double tracking = 0;       // thousandths of an em
    bool autoLeading = true;
    double leading = 0;        // points, where autoLeading is false
    bool fauxBold = false;
    bool fauxItalic = false;
    bool underline = false;
    bool strikethrough = false;
};

struct TextParagraphRun {
    uint32_t start = 0;        // characters
    uint32_t length = 0;
    TextAlignment alignment = TextAlignment::Left;
};

struct TextLayer {
    Array<char> text;    // the content (UTF-8), then the names the runs and the warp refer to
    TextSpan content;
    uint32_t characters = 0;   // the content's length in characters
    Array<TextStyleRun> runs;
    Array<TextParagraphRun> paragraphs;
    double transform[6] = {1, 0, 0, 1, 0, 0};  // xx, xy, yx, yy, tx, ty
    bool hasBox = false;
    double box[4] = {};        // the text's bounds: left, top, right, bottom (before the transform)
    bool hasBoundingBox = false;
    double boundingBox[4] = {};
    bool vertical = false;     // Ornt
    TextSpan antiAlias;        // AntA's value: "Anno" none, "antiAliasSharp", "AnCr" crisp, ...
    TextSpan warpStyle;        // "warpNone", "warpArc", ...
    double warpValue = 0;      // bend, percent
    double warpPerspective = 0;
    double warpPerspectiveOther = 0;
    bool warpVertical = false; // warpRotate "Vrtc"
    int32_t bounds[4] = {};    // left, top, right, bottom as the block stores them

    std::string_view view(TextSpan span) const
    {
        return span.length == 0 ? std::string_view() : std::string_view(text.data() + span.offset, span.length);
    }
    void clear();
};

Result readTextLayer(ByteSource& source, const TaggedBlock& block, TextLayer* out);

// The engine data of a type tool block, where it lies in the source (for
// readers that want the tree itself).
Result locateEngineData(ByteSource& source, const TaggedBlock& block, Region* engineData);

}  // namespace psd
