#include "cli/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace cli {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t utf8Length(const std::string& text, size_t i)
{
    const auto c = static_cast<uint8_t>(text[i]);
    size_t length = 0;
    uint32_t minimum = 0;
    uint32_t value = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        length = 2; minimum = 0x80; value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3; minimum = 0x800; value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4; minimum = 0x10000; value = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its
    // continuation bytes.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. For example, C0 AF
    // decodes to 0x2F, below the two-byte minimum of 0x80, so it does not pass as a second
    // spelling of '/'.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// "\xFF": how text for people shows a byte that is not UTF-8.
void appendByteEscape(std::string& out, uint8_t c)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
    out += escaped;
}

// UTF-8 of the text, with each byte that is not part of a valid sequence
// shown as \xFF.
std::string asUtf8(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8Length(text, i);
        if (length == 0) {
            appendByteEscape(out, static_cast<uint8_t>(text[i]));
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// The code point of the valid UTF-8 sequence of `length` bytes at text[i].
uint32_t codePoint(const std::string& text, size_t i, size_t length)
{
    const auto c = static_cast<uint8_t>(text[i]);
    if (length == 1)
        return c;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t value = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
        value = (value << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    return value;
}

// Characters a terminal acts on rather than shows: C0 and C1 controls, DEL,
// and the bidirectional controls that reorder what follows them.
bool isControl(uint32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8Length(text, i);
        if (length == 0) {
            // A byte that is not UTF-8 (of a file name): the lone surrogate
            // U+DC80 + byte, which gives the byte back (PEP 383).
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", 0xDC00u | static_cast<uint8_t>(text[i]));
            out += escaped;
            ++i;
            continue;
        }
        const uint32_t c = codePoint(text, i, length);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (isControl(c)) {
                // The same character, in a form no terminal acts on.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out.append(text, i, length);
            }
        }
        i += length;
    }
    return out + "\"";
}

std::string htmlEscape(const std::string& text)
{
    std::string out;
    // Going byte by byte is enough: the characters to escape are ASCII, and the bytes of a longer
    // sequence are all 0x80 or above, so they match no case and are copied unchanged.
    for (const char ch : asUtf8(text)) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would turn into '?'. Tabs and line breaks are replaced too.
            out += static_cast<uint8_t>(ch) < 0x20 ? '?' : ch;
        }
    }
    return out;
}

std::string printable(const std::string& text)
{
    const std::string utf8 = asUtf8(text);
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const size_t length = std::max<size_t>(utf8Length(utf8, i), 1);
        // One '?' stands for the whole character, not for each byte: the three bytes of U+202E
        // give a single '?'.
        if (isControl(codePoint(utf8, i, length)))
            out += '?';
        else
            out.append(utf8, i, length);
        i += length;
    }
    return out;
}

namespace {

// Both ends belong to the range.
struct Range {
    uint32_t first, last;
};

// Characters shown two columns wide: the East Asian Wide and Fullwidth
// blocks and the emoji planes.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters that take no column of their own: combining marks, joiners,
// variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200D}, {0x20D0, 0x20FF}, {0x302A, 0x302D}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Binary search, so a table must stay in ascending order without overlaps; an entry added out of
// place can be missed. Looking up 0x200B among the 18 zero-width ranges tries indexes 9, 14, 12
// and 11, then finds it at 10.
template <size_t N>
bool inRanges(const Range (&ranges)[N], uint32_t c)
{
    size_t low = 0, high = N;
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (c > ranges[middle].last)
            low = middle + 1;
        else if (c < ranges[middle].first)
            high = middle;
        else
            return true;
    }
    return false;
}

}  // namespace

size_t displayWidth(const std::string& text)
{
    // Measuring the printable form makes a control character count one column, for the '?' that is
    // shown in its place.
    const std::string shown = printable(text);
    size_t columns = 0;
    for (size_t i = 0; i < shown.size();) {
        const size_t length = std::max<size_t>(utf8Length(shown, i), 1);
        const uint32_t c = codePoint(shown, i, length);
        if (inRanges(kWide, c))
            columns += 2;
        else if (!inRanges(kZeroWidth, c))
            columns += 1;
        i += length;
    }
    return columns;
}

std::string padToWidth(const std::string& text, size_t columns)
{
    const size_t width = displayWidth(text);
    // The comparison comes first because the subtraction is unsigned and would wrap for text that
    // is already too wide. Two wide ideographs take 6 bytes but 4 columns, so padding them to 6
    // adds two spaces.
    return width >= columns ? text : text + std::string(columns - width, ' ');
}

}  // namespace cli
