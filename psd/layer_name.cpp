/*
 * Turns a UTF-8 layer name into its stored forms. One strict decoder feeds the check and both
 * encoders, so they agree on where each character begins. The encoders ignore the decoder's
 * failure and keep what came before the bad bytes, so isStorableName must have accepted the name
 * first.
 */
#include "psd/layer_name.h"

#include "psd/mac_roman.h"

namespace psd {

namespace {

// Decodes the code point at `at`, stepping past it; false for a byte
// sequence that is not well-formed UTF-8.
bool nextCodePoint(std::string_view text, size_t* at, uint32_t* code)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(*at);
    size_t extra = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        *code = lead;
        ++*at;
        return true;
    }
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, value = lead & 0x07, least = 0x10000;
    } else {
        return false;
    }
    // Refuses a sequence cut off by the end of the text, before its bytes are read: E2 82 alone
    // leaves 2 bytes where extra is 2.
    if (text.size() - *at <= extra)
        return false;
    for (size_t i = 1; i <= extra; ++i) {
        const uint8_t next = byte(*at + i);
        if ((next & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (next & 0x3F);
    }
    // The bit patterns alone let overlong forms through: C0 80 decodes to 0, below its least of
    // 0x80.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    *code = value;
    *at += extra + 1;
    return true;
}

template <typename Visit>
bool eachCodePoint(std::string_view text, Visit visit)
{
    size_t at = 0;
    while (at < text.size()) {
        uint32_t code = 0;
        if (!nextCodePoint(text, &at, &code))
            return false;
        visit(code);
    }
    return true;
}

}  // namespace

bool isStorableName(std::string_view utf8)
{
    bool hasNul = false;
    const bool wellFormed = eachCodePoint(utf8, [&](uint32_t code) { hasNul |= code == 0; });
    return wellFormed && !hasNul;
}

std::vector<uint16_t> utf16Of(std::string_view utf8)
{
    std::vector<uint16_t> units;
    eachCodePoint(utf8, [&](uint32_t code) {
        if (code < 0x10000) {
            units.push_back(static_cast<uint16_t>(code));
        } else {
            // U+1F600 leaves 0xF600 here, giving the pair D83D DE00.
            code -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + (code & 0x3FF)));
        }
    });
    return units;
}

std::vector<uint8_t> pascalNameOf(std::string_view utf8)
{
    std::vector<uint8_t> bytes;
    eachCodePoint(utf8, [&](uint32_t code) {
        // One byte per character, so the cut never splits one; later characters are decoded but
        // dropped.
        if (bytes.size() < kMaxPascalName)
            bytes.push_back(macRomanOf(code));
    });
    return bytes;
}

std::vector<uint8_t> unicodeNameBlock(std::string_view utf8)
{
    const std::vector<uint16_t> units = utf16Of(utf8);
    std::vector<uint8_t> data;
    const uint32_t count = static_cast<uint32_t>(units.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(count >> shift));
    for (uint16_t unit : units) {
        data.push_back(static_cast<uint8_t>(unit >> 8));
        data.push_back(static_cast<uint8_t>(unit));
    }
    // The count excludes this padding: 3 units make 4 + 6 = 10 bytes, padded to 12.
    while (data.size() % 4 != 0)
        data.push_back(0);
    return data;
}

}  // namespace psd
