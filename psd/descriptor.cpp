/*
 * Parses a descriptor into one flat array of nodes in file order and answers queries by walking
 * that array. Strings and UnFl doubles go to two side arrays, and nodes refer to them by offset,
 * so growing an array breaks no reference. A node's `end` gives the index after its last
 * descendant, which is how the queries step from one item to the next without entering nested
 * containers. The parser appends nodes as it reads, and readDescriptor empties the tree again if
 * any step fails.
 */
#include "psd/descriptor.h"

#include <cmath>
#include <cstring>

#include "psd/key_path.h"
#include "psd/try_result.h"
#include "psd/utf16.h"

namespace psd {

namespace {

struct TypeKey {
    // Four characters without a terminating NUL, so keys are compared with memcmp.
    char key[4];
    DescriptorType type;
};

// Every value type, by the key that announces it.
constexpr TypeKey kTypeKeys[] = {
    {{'O', 'b', 'j', 'c'}, DescriptorType::Object},       {{'G', 'l', 'b', 'O'}, DescriptorType::GlobalObject},
    {{'V', 'l', 'L', 's'}, DescriptorType::List},         {{'O', 'b', 'A', 'r'}, DescriptorType::ObjectArray},
    {{'o', 'b', 'j', ' '}, DescriptorType::Reference},    {{'d', 'o', 'u', 'b'}, DescriptorType::Double},
    {{'U', 'n', 't', 'F'}, DescriptorType::UnitDouble},   {{'U', 'n', 'F', 'l'}, DescriptorType::UnitDoubles},
    {{'l', 'o', 'n', 'g'}, DescriptorType::Integer},      {{'c', 'o', 'm', 'p'}, DescriptorType::LargeInteger},
    {{'b', 'o', 'o', 'l'}, DescriptorType::Boolean},      {{'T', 'E', 'X', 'T'}, DescriptorType::Text},
    {{'e', 'n', 'u', 'm'}, DescriptorType::Enumerated},   {{'t', 'y', 'p', 'e'}, DescriptorType::Class},
    {{'G', 'l', 'b', 'C'}, DescriptorType::GlobalClass},  {{'a', 'l', 'i', 's'}, DescriptorType::Alias},
    {{'P', 't', 'h', ' '}, DescriptorType::FilePath},     {{'t', 'd', 't', 'a'}, DescriptorType::RawData},
};

// An unknown key leaves *type as it was; item() then refuses the descriptor, since nothing tells
// how many bytes such a value takes.
bool typeOf(const char (&key)[4], DescriptorType* type)
{
    for (const TypeKey& known : kTypeKeys)
        if (std::memcmp(known.key, key, 4) == 0) {
            *type = known.type;
            return true;
        }
    return false;
}

// The containers whose items carry keys and which have a class id and a name. Lists and references
// are containers too, but have neither.
bool keyed(DescriptorType type)
{
    return type == DescriptorType::Object || type == DescriptorType::GlobalObject ||
           type == DescriptorType::ObjectArray;
}

}  // namespace

// Reads the tree with an explicit stack of the containers open at the
// moment: each step reads one item of the innermost one.
class DescriptorParser {
public:
    DescriptorParser(FieldReader& in, Descriptor* out) : in_(in), out_(*out) {}

    Result run()
    {
        // The root has no type key in the stream, so its code is filled in by hand and its type
        // stays the default, Object.
        DescriptorNode root;
        std::memcpy(root.code, "Objc", 4);
        PSD_TRY(objectHeader(&root));
        PSD_TRY(append(root));
        PSD_TRY(open(0, root.count, Items::Keyed));
        while (depth_ > 0) {
            Frame& frame = stack_[depth_ - 1];
            if (frame.left == 0) {
                // The innermost container is complete, so the node count is now the index after
                // its last descendant. For a root holding a list of two integers and then a
                // boolean, the nodes are root 0, list 1, integers 2 and 3, boolean 4: the list
                // ends at 4 and the root at 5.
                out_.nodes_[frame.node].end = static_cast<uint32_t>(out_.nodes_.size());
                --depth_;
                continue;
            }
            // Counted off before the read, because item() may push a child frame that the next
            // turns work on until it is used up.
            --frame.left;
            PSD_TRY(item(frame.items));
        }
        return in_.result();
    }

private:
    // How item() reads an entry: a key, a type and a value; a type and a value; or a reference
    // form, which has no type key.
    enum class Items : uint8_t { Keyed, Listed, ReferenceForms };
    struct Frame {
        // An index into the tree's nodes rather than a pointer, so it stays right while the array
        // grows.
        uint32_t node;
        uint32_t left;
        Items items;
    };

    Result check() const { return in_.failed() ? in_.result() : Result::Ok; }

    Result append(const DescriptorNode& node)
    {
        // Keeps the node count within 32 bits, so that `end`, one past the last node, still fits
        // its field.
        if (out_.nodes_.size() >= UINT32_MAX || !out_.nodes_.push(node))
            return Result::NoMemory;
        return Result::Ok;
    }

    Result open(uint32_t node, uint32_t count, Items items)
    {
        // The root takes the first of the 64 levels. References and empty containers take a level
        // as well.
        if (depth_ == kMaxDescriptorDepth)
            return Result::Format;
        stack_[depth_++] = {node, count, items};
        return Result::Ok;
    }

    // Characters appended to the text as stored.
    Result bytes(uint64_t count, DescriptorText* text)
    {
        // A reader that has already failed reports its own error; otherwise the length runs past
        // the bytes left.
        if (count > in_.remaining())
            return in_.failed() ? in_.result() : Result::Read;
        const size_t start = out_.text_.size();
        // Text offsets are 32 bits, so the text of the whole tree must stay below 4 GB.
        if (start + count > UINT32_MAX)
            return Result::NoMemory;
        char* at = out_.text_.grow(count);
        // A null from grow is a failure only when something was asked for; an empty string is
        // valid.
        if (count > 0 && !at)
            return Result::NoMemory;
        in_.bytes({reinterpret_cast<uint8_t*>(at), count});
        *text = {static_cast<uint32_t>(start), static_cast<uint32_t>(count)};
        return check();
    }

    // A key or class id: a length, then that many characters, or four
    // when the length is 0.
    Result id(DescriptorText* text)
    {
        const uint32_t length = in_.u32();
        // Checked before the length is used, so that a failed read is not taken for a stored
        // length.
        PSD_TRY(check());
        return bytes(length == 0 ? 4 : length, text);
    }

    // A Unicode string: a count of UTF-16 code units, then the units; the
    // terminating NULs many strings carry are not kept.
    Result unicode(DescriptorText* text)
    {
        const uint32_t count = in_.u32();
        PSD_TRY(check());
        // Multiplied in 64 bits: a count of 0x80000000 would wrap to 0 in 32 bits and pass the
        // check.
        if (uint64_t{count} * 2 > in_.remaining())
            return Result::Read;
        const size_t start = out_.text_.size();
        // The decoder appends straight to the tree's text, so `start` has to be noted before it
        // runs.
        Utf16ToUtf8 decoder(&out_.text_);
        for (uint32_t i = 0; i < count; ++i)
            if (!decoder.feed(in_.u16()))
                return Result::NoMemory;
        if (!decoder.finish())
            return Result::NoMemory;
        PSD_TRY(check());
        size_t end = out_.text_.size();
        // Stops at `start`, so an earlier string's bytes are never cut. The units of "A" and a NUL
        // leave a length of 1; a NUL in the middle stays.
        while (end > start && out_.text_[end - 1] == '\0')
            --end;
        out_.text_.shrink(end);
        if (end > UINT32_MAX)
            return Result::NoMemory;
        *text = {static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
        return Result::Ok;
    }

    // A descriptor's head: Unicode name, class id, item count.
    Result objectHeader(DescriptorNode* node)
    {
        // The file stores the name before the class id, while the node keeps the class id in
        // `first` and the name in `second`. Nothing is reserved for the item count, so one that is
        // too large costs no memory by itself.
        PSD_TRY(unicode(&node->second));
        PSD_TRY(id(&node->first));
        node->count = in_.u32();
        return check();
    }

    Result raw(DescriptorNode* node)
    {
        const uint32_t length = in_.u32();
        PSD_TRY(check());
        if (length > in_.remaining())
            return Result::Read;
        // The position must be taken before the skip, while the reader still stands on the first
        // byte.
        node->data = {in_.position(), length};
        in_.skip(length);
        return check();
    }

    Result doubles(DescriptorNode* node)
    {
        in_.key(node->unit);
        node->count = in_.u32();
        PSD_TRY(check());
        // The product is taken in 64 bits: 0x20000000 doubles would wrap to 0 bytes in 32. The
        // check comes before the array grows, so a false count reserves nothing.
        if (uint64_t{node->count} * 8 > in_.remaining())
            return Result::Read;
        const size_t first = out_.numbers_.size();
        double* values = out_.numbers_.grow(node->count);
        if (node->count > 0 && !values)
            return Result::NoMemory;
        for (uint32_t i = 0; i < node->count; ++i)
            values[i] = in_.f64();
        // The index of the first double in numbers_, which numbers() turns back into a span.
        node->integer = static_cast<int64_t>(first);
        return check();
    }

    // One form of a reference.
    Result referenceItem(DescriptorNode* node)
    {
        // Set by hand, because forms are not in kTypeKeys and the default type would make the node
        // an Object.
        node->type = DescriptorType::ReferenceItem;
        in_.key(node->code);
        PSD_TRY(check());
        const auto is = [&](const char* form) { return std::memcmp(node->code, form, 4) == 0; };
        // These two forms hold a number alone; the others begin with a name and a class id.
        if (is("Idnt") || is("indx")) {
            node->integer = in_.u32();
            return check();
        }
        if (!is("prop") && !is("Clss") && !is("Enmr") && !is("rele") && !is("name"))
            return Result::Format;
        PSD_TRY(unicode(&node->second));
        PSD_TRY(id(&node->first));
        if (is("prop"))
            return id(&node->third);
        if (is("Enmr")) {
            PSD_TRY(id(&node->third));
            return id(&node->fourth);
        }
        if (is("rele")) {
            // An offset can be negative, so it is read as signed, unlike the numbers of Idnt and
            // indx.
            node->integer = in_.i32();
            return check();
        }
        if (is("name"))
            return unicode(&node->third);
        // Clss ends here: its name and class id are all it holds.
        return Result::Ok;
    }

    // One item of the innermost container, with its value; a container's
    // items come in the steps after.
    Result item(Items items)
    {
        DescriptorNode node;
        if (items == Items::ReferenceForms) {
            PSD_TRY(referenceItem(&node));
            // A form has no items, so its `end` is the index after its own, worked out before
            // append adds it.
            node.end = static_cast<uint32_t>(out_.nodes_.size() + 1);
            return append(node);
        }
        if (items == Items::Keyed)
            PSD_TRY(id(&node.key));
        in_.key(node.code);
        PSD_TRY(check());
        if (!typeOf(node.code, &node.type))
            return Result::Format;
        Items inner = Items::Keyed;
        bool opens = false;
        switch (node.type) {
        case DescriptorType::Object:
        case DescriptorType::GlobalObject:
            PSD_TRY(objectHeader(&node));
            opens = true;
            break;
        case DescriptorType::ObjectArray:
            // The count of objects comes before the head; the head's own count, the number of
            // keyed items, goes to node.count.
            node.integer = in_.u32();
            PSD_TRY(objectHeader(&node));
            opens = true;
            break;
        case DescriptorType::List:
            node.count = in_.u32();
            inner = Items::Listed;
            opens = true;
            break;
        case DescriptorType::Reference:
            node.count = in_.u32();
            inner = Items::ReferenceForms;
            opens = true;
            break;
        case DescriptorType::Double:
            node.number = in_.f64();
            break;
        case DescriptorType::UnitDouble:
            in_.key(node.unit);
            node.number = in_.f64();
            break;
        case DescriptorType::UnitDoubles:
            PSD_TRY(doubles(&node));
            break;
        case DescriptorType::Integer:
            node.integer = in_.i32();
            break;
        case DescriptorType::LargeInteger:
            // The 64 bits are taken as signed, so a value with all bits set reads as -1.
            node.integer = static_cast<int64_t>(in_.u64());
            break;
        case DescriptorType::Boolean:
            // Any byte other than 0 counts as true and is kept as 1.
            node.integer = in_.u8() != 0;
            break;
        case DescriptorType::Text:
            PSD_TRY(unicode(&node.first));
            break;
        case DescriptorType::Enumerated:
            PSD_TRY(id(&node.first));
            PSD_TRY(id(&node.second));
            break;
        case DescriptorType::Class:
        case DescriptorType::GlobalClass:
            PSD_TRY(unicode(&node.second));
            PSD_TRY(id(&node.first));
            break;
        case DescriptorType::Alias:
        case DescriptorType::FilePath:
        case DescriptorType::RawData:
            PSD_TRY(raw(&node));
            break;
        // typeOf never gives this type, as kTypeKeys has no key for it.
        case DescriptorType::ReferenceItem:
            return Result::Format;
        }
        // Catches a failure in the plain reads above, such as a list's count, before the node is
        // kept or a frame opened with it.
        PSD_TRY(check());
        // The place append will give the node. An `end` of index + 1 is final for a plain value;
        // run() replaces a container's when its last item is in.
        const uint32_t index = static_cast<uint32_t>(out_.nodes_.size());
        node.end = index + 1;
        PSD_TRY(append(node));
        // Opened only after the append, since the frame refers to the node by index.
        return opens ? open(index, node.count, inner) : Result::Ok;
    }

    FieldReader& in_;
    Descriptor& out_;
    // The open containers, outermost first; the innermost is at depth_ - 1.
    Frame stack_[kMaxDescriptorDepth];
    int depth_ = 0;
};

void Descriptor::clear()
{
    nodes_.clear();
    text_.clear();
    numbers_.clear();
}

Result readDescriptor(FieldReader& in, Descriptor* out)
{
    out->clear();
    const Result result = DescriptorParser(in, out).run();
    if (result != Result::Ok) {
        out->clear();
        // Marks the reader failed also for errors the parser found itself, such as an unknown
        // type, so that later checks of the reader see them.
        in.fail(result);
    }
    return result;
}

Result readVersionedDescriptor(FieldReader& in, Descriptor* out)
{
    // Cleared here as well, because a bad version returns before readDescriptor and would leave
    // the previous tree in place.
    out->clear();
    const uint32_t version = in.u32();
    if (in.failed())
        return in.result();
    if (version != kDescriptorVersion) {
        in.fail(Result::Format);
        return Result::Format;
    }
    return readDescriptor(in, out);
}

// ---- queries ----------------------------------------------------------------

const DescriptorNode& DescriptorValue::node() const
{
    // Needs a present value: tree_ is not checked here, so the getters test present(), is() or
    // container() first.
    return tree_->nodes_[index_];
}

std::string_view DescriptorValue::textOf(const DescriptorText& t) const
{
    if (!present() || t.length == 0)
        return {};
    // A view into the tree's text, without a terminating NUL; it lasts only while the tree is
    // unchanged.
    return {tree_->text_.data() + t.offset, t.length};
}

bool DescriptorValue::container() const
{
    if (!present())
        return false;
    const DescriptorType t = node().type;
    return keyed(t) || t == DescriptorType::List || t == DescriptorType::Reference;
}

std::string_view DescriptorValue::code() const
{
    return present() ? std::string_view(node().code, 4) : std::string_view();
}

std::string_view DescriptorValue::key() const
{
    return present() ? textOf(node().key) : std::string_view();
}

uint32_t DescriptorValue::size() const
{
    // Counts direct items only, not what is nested in them.
    return container() ? node().count : 0;
}

DescriptorValue::Iterator DescriptorValue::begin() const
{
    // Both begin and end give index 0 for a value that holds no items, so a loop over it runs zero
    // times.
    if (!container())
        return {tree_, 0};
    // The first item directly follows its container. In an empty container this index equals
    // `end`.
    return {tree_, index_ + 1};
}

DescriptorValue::Iterator DescriptorValue::end() const
{
    if (!container())
        return {tree_, 0};
    return {tree_, node().end};
}

DescriptorValue::Iterator& DescriptorValue::Iterator::operator++()
{
    // Jumps over everything nested in the current item. It must not be used on end(), whose index
    // may lie past the last node.
    index_ = tree_->nodes_[index_].end;
    return *this;
}

DescriptorValue DescriptorValue::operator[](std::string_view wanted) const
{
    if (!container() || !keyed(node().type))
        return {};
    // A linear search with an exact match, so padding counts: "Clr " is found only with its
    // trailing space.
    for (DescriptorValue item : *this)
        if (item.key() == wanted)
            return item;
    return {};
}

DescriptorValue DescriptorValue::at(uint32_t index) const
{
    // Steps from the first item each time, so going through a large container by index costs
    // quadratic time; iterate instead.
    uint32_t i = 0;
    for (DescriptorValue item : *this)
        if (i++ == index)
            return item;
    return {};
}

DescriptorValue DescriptorValue::find(std::string_view path) const
{
    // The callback tells followPath whether a value's items have keys.
    return followPath(*this, path, [](const DescriptorValue& v) { return keyed(v.type()); });
}

double DescriptorValue::number(double fallback) const
{
    if (!present())
        return fallback;
    switch (node().type) {
    case DescriptorType::Double:
    case DescriptorType::UnitDouble:
        return node().number;
    case DescriptorType::Integer:
    case DescriptorType::LargeInteger:
        // Above 2^53 a double cannot hold every integer: 9007199254740993 comes out as
        // 9007199254740992.
        return static_cast<double>(node().integer);
    default:
        return fallback;
    }
}

int64_t DescriptorValue::integer(int64_t fallback) const
{
    if (!present())
        return fallback;
    switch (node().type) {
    case DescriptorType::Integer:
    case DescriptorType::LargeInteger:
        return node().integer;
    case DescriptorType::ReferenceItem: {
        const char* form = node().code;
        // The other forms never set `integer`, so they give the fallback rather than its default
        // 0.
        const bool numbered = std::memcmp(form, "rele", 4) == 0 || std::memcmp(form, "Idnt", 4) == 0 ||
                              std::memcmp(form, "indx", 4) == 0;
        return numbered ? node().integer : fallback;
    }
    case DescriptorType::Double:
    case DescriptorType::UnitDouble: {
        // 3.0 gives 3, while 2.5, NaN and the infinities give the fallback. The bound of 9.0e18
        // lies below 2^63, about 9.22e18, from where the cast would be undefined.
        const double v = node().number;
        // Whole values inside the range an int64 holds exactly.
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e18)
            return static_cast<int64_t>(v);
        return fallback;
    }
    default:
        return fallback;
    }
}

bool DescriptorValue::boolean(bool fallback) const
{
    // Numbers are not converted: an Integer of 1 gives the fallback.
    return is(DescriptorType::Boolean) ? node().integer != 0 : fallback;
}

std::string_view DescriptorValue::text(std::string_view fallback) const
{
    // A stored text that is empty gives an empty view, not the fallback.
    return is(DescriptorType::Text) ? textOf(node().first) : fallback;
}

std::string_view DescriptorValue::enumType() const
{
    return is(DescriptorType::Enumerated) ? textOf(node().first) : std::string_view();
}

std::string_view DescriptorValue::enumValue(std::string_view fallback) const
{
    return is(DescriptorType::Enumerated) ? textOf(node().second) : fallback;
}

std::string_view DescriptorValue::classId() const
{
    if (!present())
        return {};
    const DescriptorType t = node().type;
    // Idnt and indx items store no class id, so for them this is empty.
    if (keyed(t) || t == DescriptorType::Class || t == DescriptorType::GlobalClass ||
        t == DescriptorType::ReferenceItem)
        return textOf(node().first);
    return {};
}

std::string_view DescriptorValue::name() const
{
    if (!present())
        return {};
    const DescriptorType t = node().type;
    if (keyed(t) || t == DescriptorType::Class || t == DescriptorType::GlobalClass ||
        t == DescriptorType::ReferenceItem)
        return textOf(node().second);
    return {};
}

std::string_view DescriptorValue::unit() const
{
    if (is(DescriptorType::UnitDouble) || is(DescriptorType::UnitDoubles))
        return {node().unit, 4};
    return {};
}

std::span<const double> DescriptorValue::numbers() const
{
    // With no doubles there is nothing to point at, so the offset is not used.
    if (!is(DescriptorType::UnitDoubles) || node().count == 0)
        return {};
    return {tree_->numbers_.data() + node().integer, node().count};
}

uint32_t DescriptorValue::objectCount() const
{
    // Not the same as size(), which for an object array counts its keyed items.
    return is(DescriptorType::ObjectArray) ? static_cast<uint32_t>(node().integer) : 0;
}

Region DescriptorValue::data() const
{
    if (is(DescriptorType::Alias) || is(DescriptorType::FilePath) || is(DescriptorType::RawData))
        return node().data;
    return {};
}

std::string_view DescriptorValue::third() const
{
    // Empty for the forms that store no third string: Clss, rele, Idnt and indx.
    return is(DescriptorType::ReferenceItem) ? textOf(node().third) : std::string_view();
}

std::string_view DescriptorValue::fourth() const
{
    // Only Enmr fills this, with its value; prop and name stop at the third string.
    return is(DescriptorType::ReferenceItem) ? textOf(node().fourth) : std::string_view();
}

}  // namespace psd
