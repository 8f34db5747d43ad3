/*
 * Builds descriptor values in memory and serialises them depth first into one ByteWriter. The
 * factory functions set the type key and the fields that belong to it; writeValue later chooses
 * the layout from that key alone, so key and fields must agree. writeObject and writeValue call
 * each other to walk nested objects and lists. Whoever calls writeValue has already written the
 * type key, while encode and versioned start at writeObject and so write no key for the root.
 */
#include "testing/descriptor_builder.h"

#include <cstring>

namespace fixture::desc {

namespace {

Value typed(const char* type)
{
    Value v;
    v.type = type;
    return v;
}

void writeDouble(ByteWriter& w, double v)
{
    // The bits are copied, not converted, so 1.0 goes out as 3F F0 and six zero bytes, high byte
    // first.
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    w.u64(bits);
}

void writeForm(ByteWriter& w, const ReferenceForm& f)
{
    w.text(f.form);
    // These two forms hold an integer alone, so they return before the name and class id that the
    // other forms start with. Clss matches no branch below and ends after those two.
    if (f.form == "Idnt" || f.form == "indx") {
        w.i32(f.integer);
        return;
    }
    writeUnicode(w, f.name);
    writeId(w, f.classId);
    if (f.form == "prop") {
        writeId(w, f.keyId);
    } else if (f.form == "Enmr") {
        writeId(w, f.keyId);
        writeId(w, f.value);
    } else if (f.form == "rele") {
        w.i32(f.integer);
    } else if (f.form == "name") {
        writeUnicode(w, f.text);
    }
}

}  // namespace

Value object(const std::string& classId, std::vector<Item> items, const std::u16string& name)
{
    Value v = typed("Objc");
    v.classId = classId;
    v.items = std::move(items);
    v.name = name;
    return v;
}

Value globalObject(const std::string& classId, std::vector<Item> items)
{
    // Objc and GlbO share one layout in writeValue, so changing the key of a finished object is
    // enough.
    Value v = object(classId, std::move(items));
    v.type = "GlbO";
    return v;
}

Value objectArray(uint32_t objects, const std::string& classId, std::vector<Item> items)
{
    Value v = object(classId, std::move(items));
    v.type = "ObAr";
    // This count is written ahead of the object's fields and is independent of the item count,
    // which comes from items.
    v.integer = objects;
    return v;
}

Value list(std::vector<Value> values)
{
    Value v = typed("VlLs");
    v.values = std::move(values);
    return v;
}

Value reference(std::vector<ReferenceForm> forms)
{
    Value v = typed("obj ");
    v.forms = std::move(forms);
    return v;
}

Value number(double x)
{
    Value v = typed("doub");
    v.number = x;
    return v;
}

Value unitNumber(const std::string& unit, double x)
{
    Value v = typed("UntF");
    v.unit = unit;
    v.number = x;
    return v;
}

Value unitNumbers(const std::string& unit, std::vector<double> x)
{
    Value v = typed("UnFl");
    v.unit = unit;
    v.numbers = std::move(x);
    return v;
}

Value integer(int32_t x)
{
    Value v = typed("long");
    v.integer = x;
    return v;
}

Value largeInteger(int64_t x)
{
    Value v = typed("comp");
    v.integer = x;
    return v;
}

Value boolean(bool x)
{
    Value v = typed("bool");
    v.integer = x ? 1 : 0;
    return v;
}

Value text(const std::u16string& x)
{
    Value v = typed("TEXT");
    // Kept without its NUL; writeValue adds that to a copy.
    v.name = x;
    return v;
}

Value enumerated(const std::string& type, const std::string& value)
{
    Value v = typed("enum");
    v.enumType = type;
    v.enumValue = value;
    return v;
}

Value classValue(const std::string& classId, const std::u16string& name)
{
    Value v = typed("type");
    v.classId = classId;
    v.name = name;
    return v;
}

Value rawValue(const std::string& type, Bytes bytes)
{
    Value v = typed(type.c_str());
    v.raw = std::move(bytes);
    return v;
}

void writeId(ByteWriter& w, const std::string& id)
{
    // A length of 0 stands for four characters: "Clr " is written as 0 and its four characters,
    // "solidColorLayer" as 15 and its fifteen.
    if (id.size() == 4)
        w.u32(0);
    else
        w.u32(static_cast<uint32_t>(id.size()));
    w.text(id);
}

void writeUnicode(ByteWriter& w, const std::u16string& s)
{
    // The count is in UTF-16 units, so a character outside the basic plane counts as two. No
    // terminator is added here.
    w.u32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s)
        w.u16(static_cast<uint16_t>(c));
}

void writeObject(ByteWriter& w, const Value& object)
{
    writeUnicode(w, object.name);
    writeId(w, object.classId);
    w.u32(static_cast<uint32_t>(object.items.size()));
    for (const Item& item : object.items) {
        writeId(w, item.key);
        w.text(item.value.type);
        writeValue(w, item.value);
    }
}

void writeValue(ByteWriter& w, const Value& v)
{
    const std::string& t = v.type;
    if (t == "Objc" || t == "GlbO") {
        writeObject(w, v);
    } else if (t == "ObAr") {
        w.u32(static_cast<uint32_t>(v.integer));
        writeObject(w, v);
    } else if (t == "VlLs") {
        w.u32(static_cast<uint32_t>(v.values.size()));
        for (const Value& item : v.values) {
            // List elements have a type key but no item key, unlike the items of an object.
            w.text(item.type);
            writeValue(w, item);
        }
    } else if (t == "obj ") {
        w.u32(static_cast<uint32_t>(v.forms.size()));
        for (const ReferenceForm& f : v.forms)
            writeForm(w, f);
    } else if (t == "doub") {
        writeDouble(w, v.number);
    } else if (t == "UntF") {
        w.text(v.unit);
        writeDouble(w, v.number);
    } else if (t == "UnFl") {
        w.text(v.unit);
        w.u32(static_cast<uint32_t>(v.numbers.size()));
        for (double x : v.numbers)
            writeDouble(w, x);
    } else if (t == "long") {
        w.i32(static_cast<int32_t>(v.integer));
    } else if (t == "comp") {
        w.u64(static_cast<uint64_t>(v.integer));
    } else if (t == "bool") {
        w.u8(static_cast<uint8_t>(v.integer));
    } else if (t == "TEXT") {
        // The NUL is part of the count: u"fill" is written with a count of 5 and ten bytes.
        std::u16string terminated = v.name;
        terminated.push_back(u'\0');
        writeUnicode(w, terminated);
    } else if (t == "enum") {
        writeId(w, v.enumType);
        writeId(w, v.enumValue);
    } else if (t == "type" || t == "GlbC") {
        writeUnicode(w, v.name);
        writeId(w, v.classId);
    } else if (t == "alis" || t == "Pth " || t == "tdta") {
        w.u32(static_cast<uint32_t>(v.raw.size()));
        w.bytes(v.raw);
    } else {
        // A key with no layout here gets its bytes with no length before them, so a reader cannot
        // skip the value by a stored size.
        w.bytes(v.raw);
    }
}

Bytes encode(const Value& object)
{
    ByteWriter w;
    writeObject(w, object);
    return w.data;
}

Bytes versioned(const Value& object)
{
    ByteWriter w;
    w.u32(16);
    writeObject(w, object);
    return w.data;
}

}  // namespace fixture::desc
