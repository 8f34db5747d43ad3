// Descriptors for fixtures: a value tree written as Photoshop stores it, so
// that a test states the settings it needs and the counts and lengths follow.
//
//   using namespace fixture::desc;
//   Bytes data = versioned(object("null", {{"Clr ", object("RGBC", {{"Rd  ", number(255)}})},
//                                          {"Nm  ", text(u"fill")}}));
//
// Keys and class ids of four characters are written with a length of 0, as
// Photoshop writes them; other lengths with their length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/psd_builder.h"

namespace fixture::desc {

struct Item;
struct ReferenceForm;

struct Value {
    std::string type;              // the four-character type key, written as given
    std::string classId;           // Objc, GlbO, ObAr, type, GlbC
    std::u16string name;           // their Unicode name; TEXT's text
    std::string unit;              // UntF, UnFl
    double number = 0;
    std::vector<double> numbers;   // UnFl
    int64_t integer = 0;           // long, comp, bool; ObAr's object count
    std::string enumType, enumValue;
    Bytes raw;                     // alis, Pth , tdta; a type no reader knows: its bytes as given
    std::vector<Item> items;       // Objc, GlbO, ObAr
    std::vector<Value> values;     // VlLs
    std::vector<ReferenceForm> forms;  // obj
};

struct Item {
    std::string key;
    Value value;
};

struct ReferenceForm {
    std::string form;              // prop, Clss, Enmr, rele, Idnt, indx, name
    std::u16string name;
    std::string classId;
    std::string keyId;             // prop's key; Enmr's type
    std::string value;             // Enmr's value
    std::u16string text;           // name's name
    int32_t integer = 0;           // rele, Idnt, indx
};

Value object(const std::string& classId, std::vector<Item> items, const std::u16string& name = u"");
Value globalObject(const std::string& classId, std::vector<Item> items);
Value objectArray(uint32_t objects, const std::string& classId, std::vector<Item> items);
Value list(std::vector<Value> values);
Value reference(std::vector<ReferenceForm> forms);
Value number(double v);                                         // doub
Value unitNumber(const std::string& unit, double v);            // UntF
Value unitNumbers(const std::string& unit, std::vector<double> v);  // UnFl
Value integer(int32_t v);                                       // long
Value largeInteger(int64_t v);                                  // comp
Value boolean(bool v);
Value text(const std::u16string& v);                            // TEXT, written with a terminating NUL
Value enumerated(const std::string& type, const std::string& value);
Value classValue(const std::string& classId, const std::u16string& name = u"");  // type
Value rawValue(const std::string& type, Bytes bytes);           // alis, Pth , tdta (or any key, for bad input)

// A key or class id, and a Unicode string with its count.
void writeId(ByteWriter& w, const std::string& id);
void writeUnicode(ByteWriter& w, const std::u16string& s);
// The descriptor's own fields (name, class id, items) of an object.
void writeObject(ByteWriter& w, const Value& object);
// A value after its type key (the key written first).
void writeValue(ByteWriter& w, const Value& value);

// The descriptor of an object: name, class id, items.
Bytes encode(const Value& object);
// The same after the version word 16, as tagged blocks hold it.
Bytes versioned(const Value& object);

}  // namespace fixture::desc
