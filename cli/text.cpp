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
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

void appendLatin1(std::string& out, uint8_t c)
{
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
}

// UTF-8 of the text, with each byte that is not part of a valid sequence
// read as Latin-1.
std::string asUtf8(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8Length(text, i);
        if (length == 0) {
            appendLatin1(out, static_cast<uint8_t>(text[i]));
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
    const std::string utf8 = asUtf8(text);
    std::string out = "\"";
    for (size_t i = 0; i < utf8.size();) {
        const size_t length = std::max<size_t>(utf8Length(utf8, i), 1);
        const uint32_t c = codePoint(utf8, i, length);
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
                out.append(utf8, i, length);
            }
        }
        i += length;
    }
    return out + "\"";
}

std::string htmlEscape(const std::string& text)
{
    std::string out;
    for (const char ch : asUtf8(text)) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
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
        if (isControl(codePoint(utf8, i, length)))
            out += '?';
        else
            out.append(utf8, i, length);
        i += length;
    }
    return out;
}

}  // namespace cli
