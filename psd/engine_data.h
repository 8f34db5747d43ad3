// Text engine data: the PostScript-like tree a text layer keeps its
// characters, style runs, paragraph runs and fonts in (the EngineData of
// TySh, and the document's Txt2), parsed into a tree that answers queries.
//
//   << /EngineDict << /Editor << /Text (\xFE\xFF...) >> /StyleRun << ... >> >>
//      /ResourceDict << /FontSet [ << /Name (...) >> ] >> >>
//
// Values: dictionaries (<< /Key value ... >>), arrays ([ ... ]), names
// (/Name), numbers (12, -0.5, .25), booleans (true, false), strings
// (parentheses, with backslash escapes; UTF-16 after a byte-order mark,
// else one byte a character) and hexadecimal strings (<48656C6C6F>).
//
// The parse reads bytes in memory, never past their end; every value kept
// costs at least one byte of input; the nesting is walked with an explicit
// stack of at most kMaxEngineDepth levels (deeper data is refused, never
// recursed into); strings are kept as UTF-8.
//
// Codes: Result::Ok; Result::Format for data that is not such a tree (a
// token it does not know, a dictionary key that is not a name, brackets
// that do not match, a string or the data ending early, nesting deeper than
// the limit, anything but white space after the tree); Result::NoMemory.
// On failure the tree holds nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "psd/memory.h"
#include "psd/result.h"

namespace psd {

inline constexpr int kMaxEngineDepth = 64;

enum class EngineType : uint8_t {
    Dictionary,
    Array,
    Name,     // a name given as a value (/Name)
    Number,
    Boolean,
    String,
};

enum class EngineNumber : uint8_t { Integer, Real };

struct EngineNode {
    EngineType type = EngineType::Dictionary;
    bool whole = false;     // a number written without a fraction or exponent
    uint32_t end = 0;       // the index after its items
    uint32_t count = 0;     // a dictionary's or an array's items
    uint32_t key = 0, keyLength = 0;    // a dictionary item's key in the tree's text
    uint32_t text = 0, textLength = 0;  // a string's or name's text
    double number = 0;      // numbers; booleans as 0 and 1
};

class EngineData;

// A value of the tree, or nothing: a handle valid while the tree lives
// unchanged. Getters of a value that is absent or of another type give
// their fallback.
class EngineValue {
public:
    EngineValue() = default;

    bool present() const { return tree_ != nullptr; }
    explicit operator bool() const { return present(); }
    EngineType type() const;
    bool is(EngineType t) const { return present() && type() == t; }
    // A dictionary item's key (without the slash); empty otherwise.
    std::string_view key() const;

    // Items of a dictionary or array.
    uint32_t size() const;
    // A dictionary's item with that key.
    EngineValue operator[](std::string_view key) const;
    // Item `index` of a dictionary or array, in order.
    EngineValue at(uint32_t index) const;
    // A path of keys separated by '/'; a segment of digits picks an array's
    // item ("EngineDict/StyleRun/RunArray/0/StyleSheet").
    EngineValue find(std::string_view path) const;

    class Iterator {
    public:
        Iterator() = default;
        EngineValue operator*() const { return {tree_, index_}; }
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        friend class EngineValue;
        Iterator(const EngineData* tree, uint32_t index) : tree_(tree), index_(index) {}
        const EngineData* tree_ = nullptr;
        uint32_t index_ = 0;
    };
    Iterator begin() const;
    Iterator end() const;

    double number(double fallback = 0) const;
    // How a number is written: without a fraction or exponent (Integer), or
    // with one (Real); Real for other values.
    EngineNumber written() const;
    // A number with a whole value in the range of int64.
    int64_t integer(int64_t fallback = 0) const;
    // A boolean; a number is true when it is not 0.
    bool boolean(bool fallback = false) const;
    // A string as UTF-8, or a name's text.
    std::string_view text(std::string_view fallback = {}) const;

private:
    friend class EngineData;
    EngineValue(const EngineData* tree, uint32_t index) : tree_(tree), index_(index) {}
    const EngineNode& node() const;
    bool container() const;

    const EngineData* tree_ = nullptr;
    uint32_t index_ = 0;
};

class EngineData {
public:
    EngineData() = default;
    EngineData(const EngineData&) = delete;
    EngineData& operator=(const EngineData&) = delete;
    EngineData(EngineData&&) = default;
    EngineData& operator=(EngineData&&) = default;

    // The outermost value; absent when nothing was parsed.
    EngineValue root() const { return nodes_.size() > 0 ? EngineValue(this, 0) : EngineValue(); }
    size_t nodeCount() const { return nodes_.size(); }
    void clear();

private:
    friend class EngineValue;
    friend class EngineParser;
    Array<EngineNode> nodes_;
    Array<char> text_;
};

Result parseEngineData(std::span<const uint8_t> bytes, EngineData* out);

}  // namespace psd
