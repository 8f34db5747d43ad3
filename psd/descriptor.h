// Descriptors: the typed trees of keyed values Photoshop keeps its settings
// in (fill and adjustment settings, layer effects, placed layers, text,
// smart-object links, ...), parsed into a tree that answers queries.
//
// A descriptor is a Unicode name, a class id and a count of items, each a
// key and a typed value; objects and lists nest. Keys and class ids are
// either four characters (a stored length of 0) or a length and that many
// characters ("textGridding", "warpStyle").
//
// The parse:
//   - reads every value type Photoshop writes: objects (Objc, GlbO), lists
//     (VlLs), object arrays (ObAr), references (obj , with the forms prop,
//     Clss, Enmr, rele, Idnt, indx, name), doub, UntF, UnFl, long, comp,
//     bool, TEXT, enum, type, GlbC, and the raw kinds alis, Pth and tdta,
//     whose bytes stay in the source (only their place is kept);
//   - never reads past the reader's limit: every count and length is
//     checked against the bytes left before anything is kept for it, and
//     every value kept costs at least four bytes of input, so the tree's
//     memory is a small multiple of the bytes read;
//   - walks the nesting with an explicit stack of at most
//     kMaxDescriptorDepth levels: a deeper descriptor is refused
//     (FLT_ERR_FORMAT), never recursed into;
//   - keeps text as UTF-8 (Unicode strings decoded, unpaired surrogates
//     replaced), keys and ids as stored.
//
// Queries go through DescriptorValue handles: an item by key or by a path
// of keys, typed getters that give a fallback for a value that is absent or
// of another type, iteration over an object's or a list's items.
//
// Codes: FLT_SUCCESS; FLT_ERR_READ for a descriptor the bytes end inside
// (or a count or length beyond them); FLT_ERR_FORMAT for a type key that is
// none of the above, a reference form that is unknown, nesting deeper than
// the limit, a version other than 16; FLT_ERR_NO_MEMORY; the source's
// codes. On failure the descriptor holds nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "psd/document.h"
#include "psd/field_reader.h"
#include "psd/kernel_array.h"

namespace psd {

// Objects, lists and references nested inside one another, at most.
inline constexpr int kMaxDescriptorDepth = 64;
// The version word before the descriptors tagged blocks hold.
inline constexpr uint32_t kDescriptorVersion = 16;

enum class DescriptorType : uint8_t {
    Object,         // Objc: a class and keyed items
    GlobalObject,   // GlbO: the same
    List,           // VlLs: values without keys
    ObjectArray,    // ObAr: a count of objects, then keyed items of as many values each
    Reference,      // obj : reference items
    ReferenceItem,  // one form of a reference: prop, Clss, Enmr, rele, Idnt, indx, name
    Double,         // doub
    UnitDouble,     // UntF: a unit and a double
    UnitDoubles,    // UnFl: a unit and a count of doubles
    Integer,        // long
    LargeInteger,   // comp
    Boolean,        // bool
    Text,           // TEXT
    Enumerated,     // enum: a type id and a value id
    Class,          // type: a Unicode name and a class id
    GlobalClass,    // GlbC: the same
    Alias,          // alis: raw bytes
    FilePath,       // Pth : raw bytes
    RawData,        // tdta: raw bytes
};

// Where a piece of text lies in a descriptor's text.
struct DescriptorText {
    uint32_t offset = 0;
    uint32_t length = 0;
};

// One value of the tree, in file order; its items follow it, and `end` is
// the index after the last of them.
struct DescriptorNode {
    DescriptorType type = DescriptorType::Object;
    char code[4] = {};      // the stored type key; a reference item's form
    char unit[4] = {};      // UntF, UnFl: the unit ("#Pxl", "#Prc", "#Ang", ...)
    uint32_t end = 0;
    uint32_t count = 0;     // items of a container; doubles of UnFl
    DescriptorText key;     // the item's key in its object (empty in a list)
    // By type: Text the text; Enumerated the type id and the value id;
    // objects, classes and reference items the class id and the Unicode
    // name; ReferenceItem the key id (prop), type id and value (Enmr) or
    // name (name) in `third` and `fourth`.
    DescriptorText first, second, third, fourth;
    double number = 0;      // doub, UntF
    // long, comp, bool; rele's offset, Idnt, indx; UnFl's first double in
    // the tree's numbers; ObAr's count of objects.
    int64_t integer = 0;
    Region data;            // alis, Pth , tdta
};

class Descriptor;

// A value of a parsed descriptor, or nothing (a key that is not there, an
// item past the end): a handle to the tree, valid while the tree lives
// unchanged. Getters of a value that is absent or of another type give
// their fallback.
class DescriptorValue {
public:
    DescriptorValue() = default;

    bool present() const { return tree_ != nullptr; }
    explicit operator bool() const { return present(); }
    // The type; Object for an absent value (check present() first).
    DescriptorType type() const { return present() ? node().type : DescriptorType::Object; }
    bool is(DescriptorType t) const { return present() && node().type == t; }
    // The type key as stored ("doub", "Objc", ...), or a reference item's form.
    std::string_view code() const;
    // The key of an object's item; empty for a list's items and the root.
    std::string_view key() const;

    // ---- containers: objects, lists, object arrays, references ----
    // Items it holds (0 for other values).
    uint32_t size() const;
    // The item of an object with that key (the first, when a key repeats).
    DescriptorValue operator[](std::string_view key) const;
    // Item `index` of a container, in file order.
    DescriptorValue at(uint32_t index) const;
    // Follows a path of keys separated by '/'; a segment of digits picks an
    // item of a list by position ("Grad/Clrs/0/Clr ").
    DescriptorValue find(std::string_view path) const;

    class Iterator {
    public:
        Iterator() = default;
        DescriptorValue operator*() const { return {tree_, index_}; }
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        friend class DescriptorValue;
        Iterator(const Descriptor* tree, uint32_t index) : tree_(tree), index_(index) {}
        const Descriptor* tree_ = nullptr;
        uint32_t index_ = 0;
    };
    // The items of a container (none for other values).
    Iterator begin() const;
    Iterator end() const;

    // ---- values ----
    // doub, UntF, long, comp as a double.
    double number(double fallback = 0) const;
    // long, comp; a doub or UntF with a whole value in range; the number
    // of a reference item of the forms rele, Idnt and indx.
    int64_t integer(int64_t fallback = 0) const;
    bool boolean(bool fallback = false) const;
    // TEXT as UTF-8.
    std::string_view text(std::string_view fallback = {}) const;
    // enum's type id and value id.
    std::string_view enumType() const;
    std::string_view enumValue(std::string_view fallback = {}) const;
    // The class id of an object, object array, class or reference item.
    std::string_view classId() const;
    // The Unicode name of an object, object array, class or reference item.
    std::string_view name() const;
    // UntF and UnFl: the unit key.
    std::string_view unit() const;
    // UnFl: its doubles; ObAr's items are UnFl values of one double an object.
    std::span<const double> numbers() const;
    // ObAr: the objects it stands for.
    uint32_t objectCount() const;
    // alis, Pth , tdta: where the bytes lie in the source read from.
    Region data() const;
    // A reference item's further strings: prop's key id, Enmr's type id
    // and value, name's name (in that order, as third and fourth).
    std::string_view third() const;
    std::string_view fourth() const;

private:
    friend class Descriptor;
    DescriptorValue(const Descriptor* tree, uint32_t index) : tree_(tree), index_(index) {}
    const DescriptorNode& node() const;
    std::string_view textOf(const DescriptorText& t) const;
    bool container() const;

    const Descriptor* tree_ = nullptr;
    uint32_t index_ = 0;
};

class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&&) = default;
    Descriptor& operator=(Descriptor&&) = default;

    // The descriptor itself: an Object with the descriptor's class and name;
    // absent when nothing was parsed.
    DescriptorValue root() const { return nodes_.size() > 0 ? DescriptorValue(this, 0) : DescriptorValue(); }
    // Values in the tree, the root included.
    size_t nodeCount() const { return nodes_.size(); }
    void clear();

private:
    friend class DescriptorValue;
    friend class DescriptorParser;
    KernelArray<DescriptorNode> nodes_;
    KernelArray<char> text_;
    KernelArray<double> numbers_;
};

// Reads a descriptor (name, class id, items) at the reader's position,
// leaving the reader after it.
int32_t readDescriptor(FieldReader& in, Descriptor* out);
// The same after a version word, which must be 16 (the form tagged blocks
// store their descriptors in).
int32_t readVersionedDescriptor(FieldReader& in, Descriptor* out);

}  // namespace psd
