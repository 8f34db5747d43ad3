/*
 * Turns the bytes of an engine-data text into a flat tree and answers queries on it. The parser
 * appends nodes in the order they open, so a container comes directly before its contents, and
 * each node's end index says where its subtree stops. Keys, names and strings go as UTF-8 into one
 * shared text buffer, which the nodes refer to by offset and length. The query methods hold only a
 * tree and an index, walk siblings by jumping from end to end, and give an absent value or the
 * caller's fallback when something is missing or of another type. A tree must therefore outlive,
 * unchanged, the values and string views taken from it.
 */
#include "psd/engine_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "psd/key_path.h"
#include "psd/try_result.h"
#include "psd/utf16.h"

namespace psd {

namespace {

// NUL counts as white space, so zero bytes after the root value pass the final check in run().
bool space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
}

// Characters that end a name or a word.
bool delimiter(uint8_t c)
{
    return space(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' || c == '(' || c == ')' ||
           c == '{' || c == '}' || c == '%';
}

// Gives -1 for a byte that is no hexadecimal digit, which hexString turns into a format error.
int hexDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Reads the tree token by token with an explicit stack of the dictionaries
// and arrays open at the moment.
class EngineParser {
public:
    EngineParser(std::span<const uint8_t> bytes, EngineData* out)
        : at_(bytes.data()), end_(bytes.data() + bytes.size()), out_(*out)
    {
    }

    Result run()
    {
        // The root has no key. If it is a plain value, nothing is open afterwards and the loop is
        // skipped; if it is a container, the loop runs until that container closes.
        PSD_TRY(value({}));
        while (depth_ > 0) {
            skipSpace();
            if (at_ == end_)
                return Result::Format;
            // Each pass either closes the innermost container or reads one item of it. Nesting
            // costs a slot in stack_ rather than a recursive call, so deep input cannot exhaust
            // the call stack.
            const Frame& frame = stack_[depth_ - 1];
            if (frame.dictionary) {
                if (startsWith(">>")) {
                    at_ += 2;
                    close();
                    continue;
                }
                if (*at_ != '/')
                    return Result::Format;
                ++at_;
                Text key;
                PSD_TRY(word(&key));
                PSD_TRY(value(key));
            } else {
                if (*at_ == ']') {
                    ++at_;
                    close();
                    continue;
                }
                PSD_TRY(value({}));
            }
        }
        skipSpace();
        return at_ == end_ ? Result::Ok : Result::Format;
    }

private:
    struct Frame {
        uint32_t node;
        bool dictionary;
    };
    // A stretch of the shared text, kept as an offset because a pointer could go stale when the
    // buffer grows; a key, for one, is held while its value's text is appended.
    struct Text {
        uint32_t offset = 0, length = 0;
    };

    bool startsWith(const char* token) const
    {
        const size_t n = std::strlen(token);
        return static_cast<size_t>(end_ - at_) >= n && std::memcmp(at_, token, n) == 0;
    }

    void skipSpace()
    {
        while (at_ < end_ && space(*at_))
            ++at_;
    }

    void close()
    {
        // Everything appended since the container opened belongs to it, so the node count now is
        // its end. For << /A [1 2] /B 3 >> the dictionary is node 0 and the array node 1; the
        // array closes with end 4 and the dictionary with end 5.
        out_.nodes_[stack_[depth_ - 1].node].end = static_cast<uint32_t>(out_.nodes_.size());
        --depth_;
    }

    Result textEnd(size_t start, Text* text)
    {
        const size_t end = out_.text_.size();
        // Checked after the append: once the end fits 32 bits, the offset and the length fit as
        // well.
        if (end > UINT32_MAX)
            return Result::NoMemory;
        *text = {static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
        return Result::Ok;
    }

    Result put(const uint8_t* bytes, size_t count)
    {
        char* to = out_.text_.grow(count);
        if (count > 0 && !to)
            return Result::NoMemory;
        if (count > 0)
            std::memcpy(to, bytes, count);
        return Result::Ok;
    }

    // The characters of a name or word, up to a delimiter.
    Result word(Text* text)
    {
        const uint8_t* start = at_;
        while (at_ < end_ && !delimiter(*at_))
            ++at_;
        const size_t offset = out_.text_.size();
        PSD_TRY(put(start, static_cast<size_t>(at_ - start)));
        return textEnd(offset, text);
    }

    // String bytes, unescaped, as text: UTF-16 after a big-endian byte-order
    // mark, else one byte a character (Latin-1).
    Result stringText(const Array<uint8_t>& bytes, Text* text)
    {
        const size_t offset = out_.text_.size();
        const size_t n = bytes.size();
        if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
            // The mark itself is skipped, and the output is UTF-8 like all text in the tree.
            Utf16ToUtf8 decoder(&out_.text_);
            for (size_t i = 2; i + 1 < n; i += 2)
                if (!decoder.feed(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1])))
                    return Result::NoMemory;
            // A lone last byte is half a unit: a lone low surrogate stands for
            // it, which becomes U+FFFD as every unpaired one does.
            if (((n % 2) == 1 && !decoder.feed(0xDC00)) || !decoder.finish())
                return Result::NoMemory;
        } else {
            // Each byte is its own code point, so 0xE9 becomes U+00E9, two bytes of UTF-8. No
            // value below 0x100 is a surrogate, so none can be left waiting for its other half.
            Utf16ToUtf8 decoder(&out_.text_);
            for (size_t i = 0; i < n; ++i)
                if (!decoder.feed(bytes[i]))
                    return Result::NoMemory;
        }
        return textEnd(offset, text);
    }

    // A string in parentheses; a backslash makes the next byte literal
    // (the escaped parentheses and backslashes of the data).
    Result literalString(Text* text)
    {
        scratch_.shrink(0);
        ++at_;
        while (true) {
            if (at_ == end_)
                return Result::Format;
            uint8_t c = *at_++;
            if (c == ')')
                break;
            // Unescaping comes before the byte-order mark is looked at, since a byte of a UTF-16
            // unit may equal a parenthesis or a backslash. There are no letter escapes: a
            // backslash before n gives the letter n.
            if (c == '\\') {
                if (at_ == end_)
                    return Result::Format;
                c = *at_++;
            }
            if (!scratch_.push(c))
                return Result::NoMemory;
        }
        return stringText(scratch_, text);
    }

    // A string of hexadecimal digits in angle brackets.
    Result hexString(Text* text)
    {
        scratch_.shrink(0);
        ++at_;
        // The first digit of a pair while it waits for the second, or -1. White space between the
        // two does not break the pair.
        int high = -1;
        while (true) {
            if (at_ == end_)
                return Result::Format;
            const uint8_t c = *at_++;
            if (c == '>')
                break;
            if (space(c))
                continue;
            const int digit = hexDigit(c);
            if (digit < 0)
                return Result::Format;
            if (high < 0) {
                high = digit;
            } else {
                if (!scratch_.push(static_cast<uint8_t>(high << 4 | digit)))
                    return Result::NoMemory;
                high = -1;
            }
        }
        // An odd last digit counts as if a 0 followed it: <414> gives the bytes 0x41 and 0x40.
        if (high >= 0 && !scratch_.push(static_cast<uint8_t>(high << 4)))
            return Result::NoMemory;
        return stringText(scratch_, text);
    }

    Result numberToken(EngineNode* node)
    {
        const uint8_t* start = at_;
        while (at_ < end_ && !delimiter(*at_))
            ++at_;
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(at_);
        // from_chars accepts a leading minus but no plus, so the plus is stepped over here.
        if (first < last && *first == '+')
            ++first;
        double v = 0;
        const std::from_chars_result r = std::from_chars(first, last, v);
        // The whole token must be used up: 1.2.3 is refused, as is a number out of a double's
        // range.
        if (r.ec != std::errc() || r.ptr != last)
            return Result::Format;
        node->type = EngineType::Number;
        node->number = v;
        // Records how the number was written, not its value: 2 is whole, 2.0 and 2e0 are not.
        // written() reports this.
        node->whole = std::find_if(first, last, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == last;
        return Result::Ok;
    }

    // One value; a dictionary or an array opens, its items come in the
    // steps after.
    Result value(Text key)
    {
        skipSpace();
        if (at_ == end_)
            return Result::Format;
        EngineNode node;
        node.key = key.offset;
        node.keyLength = key.length;
        bool opens = false;
        const uint8_t c = *at_;
        Text text;
        // Must come before the test for a single <, which would take a dictionary for a
        // hexadecimal string.
        if (startsWith("<<")) {
            at_ += 2;
            node.type = EngineType::Dictionary;
            opens = true;
        } else if (c == '[') {
            ++at_;
            node.type = EngineType::Array;
            opens = true;
        } else if (c == '<') {
            PSD_TRY(hexString(&text));
            node.type = EngineType::String;
        } else if (c == '(') {
            PSD_TRY(literalString(&text));
            node.type = EngineType::String;
        } else if (c == '/') {
            ++at_;
            PSD_TRY(word(&text));
            node.type = EngineType::Name;
        } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
            // The word must end here, so that trueish is a format error and not a boolean with
            // letters left over.
            PSD_TRY(numberToken(&node));
        } else if (startsWith("true") && (at_ + 4 == end_ || delimiter(at_[4]))) {
            at_ += 4;
            node.type = EngineType::Boolean;
            node.number = 1;
        } else if (startsWith("false") && (at_ + 5 == end_ || delimiter(at_[5]))) {
            at_ += 5;
            node.type = EngineType::Boolean;
        } else {
            return Result::Format;
        }
        node.text = text.offset;
        node.textLength = text.length;
        const size_t index = out_.nodes_.size();
        if (index >= UINT32_MAX)
            return Result::NoMemory;
        // Final for a plain value, whose subtree is itself alone; for a container it holds until
        // close() sets the real end.
        node.end = static_cast<uint32_t>(index + 1);
        if (!out_.nodes_.push(node))
            return Result::NoMemory;
        // Only the direct parent counts the new node, so size() gives the items of a container and
        // not all its descendants.
        if (depth_ > 0)
            ++out_.nodes_[stack_[depth_ - 1].node].count;
        if (!opens)
            return Result::Ok;
        // stack_ has exactly kMaxEngineDepth slots, so one more open container is refused before
        // it would be written past the end.
        if (depth_ == kMaxEngineDepth)
            return Result::Format;
        stack_[depth_++] = {static_cast<uint32_t>(index), node.type == EngineType::Dictionary};
        return Result::Ok;
    }

    const uint8_t* at_;
    const uint8_t* end_;
    EngineData& out_;
    Array<uint8_t> scratch_;  // a string's bytes, unescaped
    Frame stack_[kMaxEngineDepth];
    int depth_ = 0;
};

void EngineData::clear()
{
    nodes_.clear();
    text_.clear();
}

Result parseEngineData(std::span<const uint8_t> bytes, EngineData* out)
{
    out->clear();
    const Result result = EngineParser(bytes, out).run();
    // A failed parse leaves no half-built tree, in which containers still open would carry a
    // provisional end.
    if (result != Result::Ok)
        out->clear();
    return result;
}

// ---- queries ----------------------------------------------------------------

const EngineNode& EngineValue::node() const
{
    // The value must be present: the index is used as it is, so callers test present() or the type
    // first.
    return tree_->nodes_[index_];
}

EngineType EngineValue::type() const
{
    // An absent value also reports Dictionary; present() tells the two apart.
    return present() ? node().type : EngineType::Dictionary;
}

bool EngineValue::container() const
{
    return is(EngineType::Dictionary) || is(EngineType::Array);
}

std::string_view EngineValue::key() const
{
    if (!present() || node().keyLength == 0)
        return {};
    return {tree_->text_.data() + node().key, node().keyLength};
}

uint32_t EngineValue::size() const
{
    return container() ? node().count : 0;
}

EngineValue::Iterator EngineValue::begin() const
{
    // The first item directly follows its container. An empty container has end equal to index_ +
    // 1, so the range is empty; other values give two equal iterators.
    return container() ? Iterator(tree_, index_ + 1) : Iterator(tree_, 0);
}

EngineValue::Iterator EngineValue::end() const
{
    return container() ? Iterator(tree_, node().end) : Iterator(tree_, 0);
}

EngineValue::Iterator& EngineValue::Iterator::operator++()
{
    // Steps over the item's whole subtree: in << /A [1 2] /B 3 >> it goes from the array at 1
    // straight to node 4.
    index_ = tree_->nodes_[index_].end;
    return *this;
}

EngineValue EngineValue::operator[](std::string_view wanted) const
{
    if (!is(EngineType::Dictionary))
        return {};
    // A linear search in file order; if a key occurs twice, the first one wins.
    for (EngineValue item : *this)
        if (item.key() == wanted)
            return item;
    return {};
}

EngineValue EngineValue::at(uint32_t index) const
{
    uint32_t i = 0;
    // Walks from the first item at each call, so a loop over all items should use the iterators
    // instead. Dictionaries work too, by position, and an index past the end gives an absent
    // value.
    for (EngineValue item : *this)
        if (i++ == index)
            return item;
    return {};
}

EngineValue EngineValue::find(std::string_view path) const
{
    return followPath(*this, path, [](const EngineValue& v) { return v.is(EngineType::Dictionary); });
}

double EngineValue::number(double fallback) const
{
    // A boolean gives the fallback, although its node stores 1 for true.
    return is(EngineType::Number) ? node().number : fallback;
}

EngineNumber EngineValue::written() const
{
    return is(EngineType::Number) && node().whole ? EngineNumber::Integer : EngineNumber::Real;
}

int64_t EngineValue::integer(int64_t fallback) const
{
    if (!is(EngineType::Number))
        return fallback;
    const double v = node().number;
    // 2.0 gives 2, while 2.5 gives the fallback. The bound lies below 2^63, about 9.22e18, so the
    // cast cannot overflow; the finite test catches -inf, which from_chars reads as a number.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e18)
        return static_cast<int64_t>(v);
    return fallback;
}

bool EngineValue::boolean(bool fallback) const
{
    // Numbers serve as booleans too: 0 is false and anything else true.
    if (is(EngineType::Boolean) || is(EngineType::Number))
        return node().number != 0;
    return fallback;
}

std::string_view EngineValue::text(std::string_view fallback) const
{
    if (!is(EngineType::String) && !is(EngineType::Name))
        return fallback;
    // An empty string that is present gives an empty view, not the fallback.
    if (node().textLength == 0)
        return {};
    return {tree_->text_.data() + node().text, node().textLength};
}

}  // namespace psd
