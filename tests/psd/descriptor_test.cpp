// The descriptor parser: every value type read back through the queries,
// the fallbacks of the getters, and descriptors that are cut, malformed,
// nested too deep or met with failing allocations.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "psd/byte_source.h"
#include "psd/descriptor.h"
#include "psd/field_reader.h"
#include "testing/descriptor_builder.h"
#include "tests/support/kernel_sweep.h"

namespace {

using namespace fixture::desc;
using fixture::Bytes;
using psd::DescriptorType;

// Members initialise in the order they are declared, so the source exists before the reader built
// on it, and the descriptor before the constructor body fills it. Moving `source` below `in` would
// hand the reader an object not yet constructed. Holding all three together lets a test look at
// the reader's position and the tree after the parse.
struct Parsed {
    psd::ReadBytes source;
    psd::FieldReader in;
    psd::Descriptor descriptor;
    int32_t result;
    explicit Parsed(const Bytes& bytes, bool withVersion = false)
        : source(bytes.data(), bytes.size()), in(source, {0, bytes.size()})
    {
        // The result is kept rather than asserted, because many tests here expect the parse to
        // fail; each test checks it before it relies on root().
        result = withVersion ? psd::readVersionedDescriptor(in, &descriptor) : psd::readDescriptor(in, &descriptor);
    }
    psd::DescriptorValue root() const { return descriptor.root(); }
};

// Sets only the form's kind. The caller fills in the fields which that kind carries, such as
// classId and keyId for "prop" but only integer for "Idnt".
ReferenceForm form(const std::string& kind)
{
    ReferenceForm f;
    f.form = kind;
    return f;
}

// One item of every type, nested objects and lists, keys of four
// characters and longer ones.
Value everyType()
{
    // The forms are built in one order here but listed in another in the "ref" item below. The
    // order of that list is what the test of all types compares, so changing it means changing the
    // expected `forms` array too.
    ReferenceForm prop = form("prop");
    prop.classId = "Lyr ";
    prop.keyId = "Nm  ";
    ReferenceForm enmr = form("Enmr");
    enmr.name = u"layer";
    enmr.classId = "Lyr ";
    enmr.keyId = "Ordn";
    enmr.value = "Trgt";
    ReferenceForm rele = form("rele");
    rele.classId = "Lyr ";
    rele.integer = -2;
    ReferenceForm name = form("name");
    name.classId = "Chnl";
    name.text = u"Alpha 1";
    ReferenceForm ident = form("Idnt");
    ident.integer = 77;
    ReferenceForm index = form("indx");
    index.integer = 3;
    ReferenceForm clss = form("Clss");
    clss.classId = "Dcmn";
    // Several tests depend on this exact content: 17 items at the top, four in "Clrs", seven in
    // "ref". A new item must be added to the size and to the key string that the first test
    // expects.
    return object("null",
                  {
                      {"doub", number(0.25)},
                      {"Angl", unitNumber("#Ang", -45.5)},
                      {"meshPoints", unitNumbers("#Pxl", {1, 2.5, -3})},
                      {"long", integer(-7)},
                      {"comp", largeInteger(int64_t{1} << 40)},
                      {"bool", boolean(true)},
                      {"Txt ", text(u"Hello\nw\u00f6rld")},
                      {"warpStyle", enumerated("warpStyle", "warpNone")},
                      {"type", classValue("Clr ", u"colour")},
                      {"tdta", rawValue("tdta", {1, 2, 3, 4, 5})},
                      {"alis", rawValue("alis", {9})},
                      {"Pth ", rawValue("Pth ", {})},
                      {"Clr ", object("RGBC", {{"Rd  ", number(255)}, {"Grn ", number(128)}}, u"red")},
                      {"glob", globalObject("Glbl", {{"x", integer(1)}})},
                      {"Clrs", list({object("Clrt", {{"Lctn", integer(0)}}), object("Clrt", {{"Lctn", integer(4096)}}),
                                     integer(5), list({boolean(false)})})},
                      {"ref", reference({prop, clss, enmr, rele, ident, index, name})},
                      {"rationalPoints", objectArray(2, "rationalPoint",
                                                     {{"Hrzn", unitNumbers("#Pxl", {10, 20})},
                                                      {"Vrtc", unitNumbers("#Pxl", {30, 40})}})},
                  },
                  u"root name");
}

TEST(Descriptor, EveryValueTypeReadsBackThroughTheQueries)
{
    const Bytes bytes = encode(everyType());
    Parsed p(bytes);
    ASSERT_EQ(p.result, FLT_SUCCESS);
    // The reader must stand exactly at the end: a value read short or long would shift each item
    // after it, and a wrong last item would show only here.
    EXPECT_EQ(p.in.position(), bytes.size());
    const psd::DescriptorValue root = p.root();
    EXPECT_TRUE(root.is(DescriptorType::Object));
    EXPECT_EQ(root.classId(), "null");
    EXPECT_EQ(root.name(), "root name");
    EXPECT_EQ(root.size(), 17u);

    // The fractions used (0.25, -45.5, 2.5) are exact in binary, so plain equality is enough.
    EXPECT_EQ(root["doub"].number(), 0.25);
    EXPECT_EQ(root["Angl"].type(), DescriptorType::UnitDouble);
    EXPECT_EQ(root["Angl"].unit(), "#Ang");
    EXPECT_EQ(root["Angl"].number(), -45.5);
    const auto mesh = root["meshPoints"].numbers();
    ASSERT_EQ(mesh.size(), 3u);
    EXPECT_EQ(mesh[1], 2.5);
    EXPECT_EQ(root["meshPoints"].unit(), "#Pxl");
    EXPECT_EQ(root["long"].integer(), -7);
    // 2^40 does not fit in 32 bits, so a value cut to its low word would come back as 0.
    EXPECT_EQ(root["comp"].integer(), int64_t{1} << 40);
    EXPECT_TRUE(root["bool"].boolean());
    EXPECT_EQ(root["Txt "].text(), "Hello\nw\u00f6rld");  // the terminating NUL not kept
    EXPECT_EQ(root["warpStyle"].enumType(), "warpStyle");
    EXPECT_EQ(root["warpStyle"].enumValue(), "warpNone");
    EXPECT_EQ(root["type"].classId(), "Clr ");
    EXPECT_EQ(root["type"].name(), "colour");

    // Raw values are kept as places in the source: the bytes after their length.
    const psd::Region raw = root["tdta"].data();
    // Asserted, not just expected, because the lines below index the input with offsets taken from
    // this region.
    ASSERT_EQ(raw.length, 5u);
    EXPECT_EQ(bytes[raw.offset], 1);
    EXPECT_EQ(bytes[raw.offset + 4], 5);
    EXPECT_EQ(root["alis"].data().length, 1u);
    EXPECT_TRUE(root["Pth "].is(DescriptorType::FilePath));
    EXPECT_EQ(root["Pth "].data().length, 0u);

    EXPECT_EQ(root["Clr "].classId(), "RGBC");
    EXPECT_EQ(root["Clr "].name(), "red");
    // Path steps are separated by "/" and a key's padding spaces are part of it: "Clr /Grn " looks
    // up "Clr " and then "Grn ", which holds 128.
    EXPECT_EQ(root.find("Clr /Grn ").number(), 128);
    EXPECT_EQ(root["glob"].type(), DescriptorType::GlobalObject);
    EXPECT_EQ(root.find("glob/x").integer(), 1);

    const psd::DescriptorValue stops = root["Clrs"];
    ASSERT_EQ(stops.size(), 4u);
    // Indexes start at 0, so at(1) is the second stop, whose Lctn is 4096. The path "Clrs/1/Lctn"
    // below reaches the same value, as a step into a list is read as an index.
    EXPECT_EQ(stops.at(1)["Lctn"].integer(), 4096);
    EXPECT_EQ(root.find("Clrs/1/Lctn").integer(), 4096);
    EXPECT_EQ(root.find("Clrs/2").integer(), 5);
    EXPECT_TRUE(root.find("Clrs/3/0").is(DescriptorType::Boolean));
    EXPECT_EQ(stops.at(0).key(), "");  // list items have no key

    const psd::DescriptorValue ref = root["ref"];
    ASSERT_EQ(ref.size(), 7u);
    const char* forms[] = {"prop", "Clss", "Enmr", "rele", "Idnt", "indx", "name"};
    uint32_t i = 0;
    // Walking the list and indexing `forms` with the same counter proves the order as well as the
    // kinds; the size asserted above keeps the counter within the array.
    for (psd::DescriptorValue f : ref) {
        EXPECT_TRUE(f.is(DescriptorType::ReferenceItem));
        EXPECT_EQ(f.code(), forms[i++]);
    }
    EXPECT_EQ(ref.at(0).classId(), "Lyr ");
    // What third() gives depends on the form: the key id for "prop" and "Enmr", but the text for
    // "name", as the last check of this group shows. Only "Enmr" is checked for a fourth part, its
    // value.
    EXPECT_EQ(ref.at(0).third(), "Nm  ");
    EXPECT_EQ(ref.at(1).classId(), "Dcmn");
    EXPECT_EQ(ref.at(2).name(), "layer");
    EXPECT_EQ(ref.at(2).third(), "Ordn");
    EXPECT_EQ(ref.at(2).fourth(), "Trgt");
    EXPECT_EQ(ref.at(3).integer(), -2);
    EXPECT_EQ(ref.at(4).integer(), 77);
    EXPECT_EQ(ref.at(5).integer(), 3);
    EXPECT_EQ(ref.at(6).classId(), "Chnl");
    EXPECT_EQ(ref.at(6).third(), "Alpha 1");

    const psd::DescriptorValue points = root["rationalPoints"];
    EXPECT_EQ(points.type(), DescriptorType::ObjectArray);
    // An object array stores one run of numbers for each key rather than one object after another.
    // With two objects, "Vrtc" holds {30, 40}, and element 1 belongs to the second object.
    EXPECT_EQ(points.objectCount(), 2u);
    EXPECT_EQ(points.classId(), "rationalPoint");
    ASSERT_EQ(points["Vrtc"].numbers().size(), 2u);
    EXPECT_EQ(points["Vrtc"].numbers()[1], 40);

    // Iteration gives the items in file order, nested containers stepped over.
    std::string keys;
    for (psd::DescriptorValue item : root)
        keys += std::string(item.key()) + ",";
    EXPECT_EQ(keys, "doub,Angl,meshPoints,long,comp,bool,Txt ,warpStyle,type,tdta,alis,Pth ,Clr ,glob,Clrs,ref,"
                    "rationalPoints,");
}

TEST(Descriptor, GettersGiveTheirFallbackForValuesThatAreAbsentOrOfAnotherType)
{
    const Bytes bytes = encode(everyType());
    Parsed p(bytes);
    ASSERT_EQ(p.result, FLT_SUCCESS);
    const psd::DescriptorValue root = p.root();
    const psd::DescriptorValue missing = root["nothing"];
    EXPECT_FALSE(missing.present());
    // "Rd  " is a number, so the path has nothing to descend into. The next two fail at the list:
    // 9 is past its four items, and "x" is no index.
    EXPECT_FALSE(root.find("Clr /Rd  /deeper").present());
    EXPECT_FALSE(root.find("Clrs/9").present());
    EXPECT_FALSE(root.find("Clrs/x").present());
    EXPECT_FALSE(root["Clrs"]["Lctn"].present());  // a list has no keys
    // An absent value acts as an empty container, so callers can loop over it without asking
    // present() first.
    EXPECT_EQ(missing.size(), 0u);
    EXPECT_TRUE(missing.begin() == missing.end());

    // Each row holds what the getters return when called with the fallbacks -1, -1, false and "-".
    // A cell equal to its fallback therefore means that the getter does not take that type.
    struct Case {
        const char* key;
        double number;   // number(-1)
        int64_t integer; // integer(-1)
        bool boolean;    // boolean(false)
        const char* text;
    };
    // Whole numbers answer both numeric getters: "long" gives -7 from each, and "comp" gives 2^40,
    // which a double holds exactly. A boolean is not turned into a number.
    const Case cases[] = {
        {"nothing", -1, -1, false, "-"},
        {"doub", 0.25, -1, false, "-"},      // not whole: no integer
        {"long", -7, -7, false, "-"},
        {"comp", 1099511627776.0, int64_t{1} << 40, false, "-"},
        {"bool", -1, -1, true, "-"},
        {"Txt ", -1, -1, false, "Hello\nw\u00f6rld"},
        {"Clr ", -1, -1, false, "-"},
        {"warpStyle", -1, -1, false, "-"},
        {"tdta", -1, -1, false, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const psd::DescriptorValue v = root[c.key];
        EXPECT_EQ(v.number(-1), c.number);
        EXPECT_EQ(v.integer(-1), c.integer);
        EXPECT_EQ(v.boolean(false), c.boolean);
        EXPECT_EQ(v.text("-"), c.text);
    }
    EXPECT_EQ(root["Angl"].integer(-1), -1);   // -45.5
    // These getters are asked for a type the item does not have: enumValue gives the fallback
    // passed in, while numbers(), data() and unit() give something empty.
    EXPECT_EQ(root["doub"].enumValue("none"), "none");
    EXPECT_TRUE(root["long"].numbers().empty());
    EXPECT_EQ(root["long"].data().length, 0u);
    EXPECT_EQ(root["long"].unit(), "");
}

TEST(Descriptor, KeysRepeatedAndPathsThroughListsOfObjects)
{
    // Both items named "Nm  " are kept. Lookup by key stops at the first, so the second can be
    // reached only by its index.
    const Bytes bytes = encode(object("null", {{"Nm  ", text(u"first")}, {"Nm  ", text(u"second")},
                                               {"a", object("b", {{"c", list({object("d", {{"e", integer(4)}})})}})}}));
    Parsed p(bytes);
    ASSERT_EQ(p.result, FLT_SUCCESS);
    EXPECT_EQ(p.root()["Nm  "].text(), "first");
    EXPECT_EQ(p.root().at(1).text(), "second");
    // The path alternates keys and an index: object "a", its list "c", item 0 of that list, then
    // "e". An empty path, as in the next check, gives the value it started from.
    EXPECT_EQ(p.root().find("a/c/0/e").integer(), 4);
    EXPECT_EQ(p.root().find("").classId(), "null");
}

TEST(Descriptor, UnicodeStringsBecomeUtf8WithSurrogatePairsAndReplacements)
{
    // D83D DE00 is a proper pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
    // The DC00 after 'B' has no high half before it, and the D800 at the end has no low half after
    // it; each becomes U+FFFD, the bytes EF BF BD.
    const std::u16string stored = {u'A', 0xD83D, 0xDE00, u'B', 0xDC00, u'C', 0xD800};
    const Bytes bytes = encode(object("null", {{"Txt ", text(stored)}}));
    Parsed p(bytes);
    ASSERT_EQ(p.result, FLT_SUCCESS);
    // The literal is split before B and C because both are hexadecimal digits, and a \x escape
    // would swallow them.
    EXPECT_EQ(p.root()["Txt "].text(), "A\xF0\x9F\x98\x80" "B\xEF\xBF\xBD" "C\xEF\xBF\xBD");
}

TEST(Descriptor, StopsAtItsEndInsideALargerRegionAndReadsTheVersionedForm)
{
    Bytes bytes = versioned(object("null", {{"Opct", unitNumber("#Prc", 75)}}));
    const size_t end = bytes.size();
    // Bytes of something else follow the descriptor. The reader may go on into them, so stopping
    // at `end` must come from the structure itself.
    bytes.insert(bytes.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    Parsed p(bytes, true);
    ASSERT_EQ(p.result, FLT_SUCCESS);
    EXPECT_EQ(p.in.position(), end);
    EXPECT_EQ(p.root()["Opct"].number(), 75);

    Bytes other = bytes;
    // Byte 3 is the low byte of the big-endian version word at the start. A wrong version is a
    // format error, not a read error, and leaves no root.
    other[3] = 15;
    Parsed wrongVersion(other, true);
    EXPECT_EQ(wrongVersion.result, FLT_ERR_FORMAT);
    EXPECT_FALSE(wrongVersion.root().present());
}

TEST(Descriptor, EveryCutEndsWithAReadErrorAndNothingKept)
{
    const Bytes bytes = encode(everyType());
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        Bytes shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        // With this padding the source goes on past the cut, so the error has to come from the
        // reader's own limit of `cut` bytes; a read that ignored the limit would find 0xAB and
        // carry on.
        shorter.insert(shorter.end(), 16, 0xAB);  // bytes beyond the reader's limit
        psd::ReadBytes source(shorter.data(), shorter.size());
        psd::FieldReader in(source, {0, cut});
        psd::Descriptor d;
        ASSERT_EQ(psd::readDescriptor(in, &d), FLT_ERR_READ);
        EXPECT_TRUE(in.failed());
        // Items before the cut had parsed correctly, yet a failed parse must drop them too rather
        // than leave half a tree.
        EXPECT_EQ(d.nodeCount(), 0u);
        EXPECT_FALSE(d.root().present());
    }
}

// A chain of objects, `levels` deep below the root.
Value nested(int levels)
{
    // Built from the inside out, with objects at even steps and lists at odd ones, so both kinds
    // of container count towards the depth. For levels = 2 the result is root, list, object,
    // integer.
    Value v = integer(1);
    for (int i = 0; i < levels; ++i)
        v = i % 2 == 0 ? object("o", {{"k", v}}) : list({v});
    return object("null", {{"k", v}});
}

TEST(Descriptor, MalformedDescriptorsAreRefusedWithTheirCode)
{
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t expected;
    };
    // Wraps one bad item in a sound root object, so the refusal can only come from that item.
    auto withItem = [](const std::string& key, const Value& v) { return encode(object("null", {{key, v}})); };
    fixture::ByteWriter hugeList;
    // Written by hand to claim 4,294,967,295 items in front of a single one. A zero length before
    // "null" and "list" means that a four-character key follows.
    hugeList.u32(0).u32(0).text("null").u32(1).u32(0).text("list").text("VlLs").u32(0xFFFFFFFF).text("long").u32(1);
    fixture::ByteWriter hugeCount;
    hugeCount.u32(0).u32(0).text("null").u32(0x7FFFFFFF);
    fixture::ByteWriter longKey;
    longKey.u32(0).u32(0).text("null").u32(1).u32(0x10000000).text("key");
    fixture::ByteWriter longName;
    // The count is in UTF-16 units, so 0x40000000 of them would take 0x80000000 bytes; only one
    // unit is there.
    longName.u32(0x40000000).u16('a');
    fixture::ByteWriter longRaw;
    longRaw.u32(0).u32(0).text("null").u32(1).u32(0).text("tdta").text("tdta").u32(100).zeros(8);
    fixture::ByteWriter manyDoubles;
    // 0x20000001 doubles take 0x100000008 bytes, which wraps to 8 in 32 bits. The 16 bytes present
    // would satisfy that wrapped size, so the length must be worked out in 64 bits.
    manyDoubles.u32(0).u32(0).text("null").u32(1).u32(0).text("mesh").text("UnFl").text("#Pxl").u32(0x20000001).zeros(16);
    ReferenceForm unknownForm = form("what");
    const Case cases[] = {
        {"an unknown type key", withItem("Xxxx", rawValue("Xxxx", {0, 0, 0, 0})), FLT_ERR_FORMAT},
        {"an unknown reference form", withItem("ref", reference({unknownForm})), FLT_ERR_FORMAT},
        {"nesting past the limit", encode(nested(psd::kMaxDescriptorDepth)), FLT_ERR_FORMAT},
        {"a list of more items than bytes", hugeList.data, FLT_ERR_READ},
        {"more items than bytes", hugeCount.data, FLT_ERR_READ},
        {"a key longer than the bytes", longKey.data, FLT_ERR_READ},
        {"a name longer than the bytes", longName.data, FLT_ERR_READ},
        {"raw data longer than the bytes", longRaw.data, FLT_ERR_READ},
        {"more doubles than the bytes", manyDoubles.data, FLT_ERR_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p(c.bytes);
        EXPECT_EQ(p.result, c.expected);
        EXPECT_EQ(p.descriptor.nodeCount(), 0u);
    }
    // As deep as the limit allows is read.
    Parsed deepest(encode(nested(psd::kMaxDescriptorDepth - 1)));
    ASSERT_EQ(deepest.result, FLT_SUCCESS);
    psd::DescriptorValue v = deepest.root();
    // With kMaxDescriptorDepth - 1 levels under the root, one step enters each level and one more
    // reaches the integer, which makes kMaxDescriptorDepth steps.
    for (int i = 0; i < psd::kMaxDescriptorDepth; ++i)
        v = v.at(0);
    EXPECT_EQ(v.integer(), 1);
}

TEST(Descriptor, EveryAllocationFailureEndsTheParseCleanly)
{
    const Bytes bytes = encode(everyType());
    // Taken once the input exists, so a later difference can only be something that a parse left
    // behind.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    fixture::sweepFaults(
        KRN_FAULT_ALLOC,
        [&] {
            // The parsed objects are local to this function and are gone before the check below
            // runs; only the result code gets out, so the live counts compare fairly.
            Parsed p(bytes);
            return p.result;
        },
        [&](int32_t result, int64_t n) {
            // No refused allocation may be absorbed: each one has to surface as FLT_ERR_NO_MEMORY.
            EXPECT_EQ(result, FLT_ERR_NO_MEMORY) << "allocation " << n;
            EXPECT_EQ(fixture::LiveCounts::now(), before) << "allocation " << n;
        });
}

}  // namespace
