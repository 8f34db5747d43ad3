// Reading the descriptors of layer settings (fill layers' SoCo and GdFl
// blocks): values read just far enough to step over them or to take the
// numbers they hold, and the colour objects they store turned into working
// samples of the document's mode.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "psd/field_reader.h"

namespace render {

constexpr int kMaxDescriptorDepth = 16;

inline bool keyIs(const char (&key)[4], const char* text)
{
    return std::memcmp(key, text, 4) == 0;
}

// Descriptor values, read just far enough to step over them or to take the
// numbers of a colour. Any failure leaves the reader failed.
class DescriptorReader {
public:
    explicit DescriptorReader(psd::FieldReader& in) : in_(in) {}

    // A class or key: a length, then that many characters, or 4 when it is 0.
    void id(char (&out)[4])
    {
        const uint32_t length = in_.u32();
        std::memset(out, 0, 4);
        if (length == 0) {
            in_.key(out);
            return;
        }
        if (length > in_.remaining()) {
            in_.fail(FLT_ERR_READ);
            return;
        }
        const uint32_t kept = std::min<uint32_t>(length, 4);
        in_.bytes({reinterpret_cast<uint8_t*>(out), kept});
        in_.skip(length - kept);
    }

    void unicode()
    {
        const uint64_t count = in_.u32();
        in_.skip(2 * count);
    }

    // Steps over a value of `type`.
    void skip(const char (&type)[4], int depth)
    {
        if (in_.failed())
            return;
        if (depth > kMaxDescriptorDepth)
            return in_.fail(FLT_ERR_FORMAT);
        char a[4];
        if (keyIs(type, "Objc") || keyIs(type, "GlbO")) {
            descriptor(depth + 1, [&](const char(&)[4], const char (&t)[4]) { skip(t, depth + 1); });
        } else if (keyIs(type, "VlLs")) {
            const uint32_t count = in_.u32();
            for (uint32_t i = 0; i < count && !in_.failed(); ++i) {
                char t[4];
                in_.key(t);
                skip(t, depth + 1);
            }
        } else if (keyIs(type, "doub") || keyIs(type, "comp")) {
            in_.skip(8);
        } else if (keyIs(type, "UntF")) {
            in_.skip(12);
        } else if (keyIs(type, "UnFl")) {
            in_.skip(4);
            in_.skip(8 * uint64_t{in_.u32()});
        } else if (keyIs(type, "long")) {
            in_.skip(4);
        } else if (keyIs(type, "bool")) {
            in_.skip(1);
        } else if (keyIs(type, "TEXT")) {
            unicode();
        } else if (keyIs(type, "enum")) {
            id(a);
            id(a);
        } else if (keyIs(type, "type") || keyIs(type, "GlbC")) {
            unicode();
            id(a);
        } else if (keyIs(type, "alis") || keyIs(type, "tdta") || keyIs(type, "Pth ")) {
            in_.skip(in_.u32());
        } else if (keyIs(type, "obj ")) {
            reference();
        } else {
            in_.fail(FLT_ERR_FORMAT);  // a type no fill setting uses
        }
    }

    // A descriptor: its name, class and items; `item(key, type)` reads or
    // steps over each value.
    template <typename Item>
    void descriptor(int depth, const Item& item, char (*classOut)[4] = nullptr)
    {
        char cls[4];
        unicode();
        id(cls);
        if (classOut)
            std::memcpy(*classOut, cls, 4);
        const uint32_t count = in_.u32();
        for (uint32_t i = 0; i < count && !in_.failed(); ++i) {
            char key[4], type[4];
            id(key);
            in_.key(type);
            (void)depth;
            item(key, type);
        }
    }

    psd::FieldReader& in() { return in_; }

private:
    void reference()
    {
        const uint32_t count = in_.u32();
        char a[4];
        for (uint32_t i = 0; i < count && !in_.failed(); ++i) {
            char form[4];
            in_.key(form);
            if (keyIs(form, "prop")) {
                unicode(), id(a), id(a);
            } else if (keyIs(form, "Clss")) {
                unicode(), id(a);
            } else if (keyIs(form, "Enmr")) {
                unicode(), id(a), id(a), id(a);
            } else if (keyIs(form, "rele")) {
                unicode(), id(a), in_.skip(4);
            } else if (keyIs(form, "Idnt") || keyIs(form, "indx")) {
                in_.skip(4);
            } else if (keyIs(form, "name")) {
                unicode(), id(a), unicode();
            } else {
                in_.fail(FLT_ERR_FORMAT);
            }
        }
    }

    psd::FieldReader& in_;
};

// A number of any of the forms the settings store numbers in; NaN (the
// value stepped over) for anything else.
inline double numberOf(DescriptorReader& reader, const char (&type)[4], int depth)
{
    psd::FieldReader& in = reader.in();
    if (keyIs(type, "doub"))
        return in.f64();
    if (keyIs(type, "UntF")) {
        in.skip(4);  // the unit: percent or degrees, as the key implies
        return in.f64();
    }
    if (keyIs(type, "long"))
        return in.i32();
    reader.skip(type, depth);
    return NAN;
}

// An enumerated value's value (its type stepped over), or zeros for
// another type.
inline void enumOf(DescriptorReader& reader, const char (&type)[4], int depth, char (&value)[4])
{
    std::memset(value, 0, 4);
    if (!keyIs(type, "enum"))
        return reader.skip(type, depth);
    char enumType[4];
    reader.id(enumType);
    reader.id(value);
}

inline bool boolOf(DescriptorReader& reader, const char (&type)[4], int depth)
{
    if (!keyIs(type, "bool")) {
        reader.skip(type, depth);
        return false;
    }
    return reader.in().u8() != 0;
}

// A colour object: its class (the colour space) and its numbers.
struct Colour {
    char space[4] = {};
    double values[4] = {};  // by the space's keys, in order
    bool found = false;
};

// Reads the items of a colour object (an 'Objc' value) at the reader's
// position; `found` stays false for a space without a plain form here.
void readColourObject(DescriptorReader& reader, int depth, Colour* colour);

// The colour as working samples of the document's mode: RGB 0..1, gray and
// CMYK as 1 - ink (working CMYK and gray hold 1 for no ink and white).
// False for a colour the mode has no plain form of.
bool workingColour(const Colour& c, uint16_t mode, float out[4]);

}  // namespace render
