// UTF-16 code units to UTF-8, one unit at a time, so that text is decoded
// as it is read: layer names, descriptor strings, text engine data.
#pragma once

#include <cstdint>
#include <cstring>

#include "psd/kernel_array.h"

namespace psd {

class Utf16ToUtf8 {
public:
    explicit Utf16ToUtf8(KernelArray<char>* text) : text_(text) {}

    // Appends the character a unit completes; an unpaired surrogate becomes
    // U+FFFD. False when the text cannot grow.
    [[nodiscard]] bool feed(uint16_t unit)
    {
        if (high_ != 0) {
            const uint32_t high = high_;
            high_ = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return put(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00u));
            if (!put(kReplacement))
                return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high_ = unit;
            return true;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return put(kReplacement);
        return put(unit);
    }

    // Ends the text: a high surrogate left waiting becomes U+FFFD.
    [[nodiscard]] bool finish()
    {
        const bool unpaired = high_ != 0;
        high_ = 0;
        return !unpaired || put(kReplacement);
    }

private:
    static constexpr uint32_t kReplacement = 0xFFFD;

    bool put(uint32_t c)
    {
        char bytes[4];
        size_t n = 0;
        if (c < 0x80) {
            bytes[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        char* out = text_->grow(n);
        if (!out)
            return false;
        std::memcpy(out, bytes, n);
        return true;
    }

    KernelArray<char>* text_;
    uint32_t high_ = 0;
};

}  // namespace psd
