// parseDocument on files made by the fixture builder: each part of the
// structure, PSD and PSB, layers in Lr16 / Lr32, masks, tagged-block
// fields, kinds and the group tree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "filter/filter.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/image_resources.h"
#include "testing/psd_builder.h"
#include "tests/support/kernel_memory.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::Layer;
using fixture::Psd;

// Bundles the source, the document and the result of one parse. The source gets a pointer and a
// length, so a test that reads through p.source again after the constructor, as for the thumbnail,
// keeps the built bytes in a named variable.
struct Parsed {
    fixture::CountedSource source;
    psd::Document document;
    psd::Result result;
    explicit Parsed(const Bytes& bytes) : source(bytes.data(), bytes.size())
    {
        // Runs once all three members exist. The result is stored and not asserted here, because
        // some tests expect Format or Read.
        result = psd::parseDocument(source, psd::ParseOptions{}, &document);
    }
};

// Copies the displayed name out of its span so that it compares with a literal. displayName gives
// the Unicode name when the record has one, while pascalName still gives the short one;
// FieldsFromTaggedBlocks checks both.
std::string nameOf(const psd::Document& d, const psd::LayerRecord& r)
{
    const std::span<const char> name = d.displayName(r);
    return std::string(name.begin(), name.end());
}

// A key is four characters with no terminator, so the length is passed explicitly. Trailing spaces
// count: "mul " has to compare with its space.
std::string key(const char (&k)[4])
{
    return std::string(k, 4);
}

// Two records in file order, bottom first. "Bottom" has four channels and "Top" three, hence the
// seven channel entries and the last index 6 that the tests rely on. The record count and names
// are also used by the Lr16 / Lr32 test and the one without image data.
Psd twoLayerFile(uint16_t version)
{
    Psd psd = Psd::rgb(8, 4);
    psd.version = version;
    psd.flatPlanes(7);
    psd.compression = 1;
    Layer a = Layer::at(0, 0, 4, 8).named("Bottom");
    // The third argument is the channel's compression. Channel 2 leaves it out and is stored raw,
    // so its length can be worked out by hand: 2 bytes of compression word plus 8 x 4 samples
    // makes 34.
    a.flatChannel(-1, 255, 1).flatChannel(0, 10, 1).flatChannel(1, 20, 1).flatChannel(2, 30);
    a.opacity = 128;
    // This flag bit means hidden, so visible() is expected to be false.
    a.flags = 0x02;
    // Rectangles are given as top, left, bottom, right: this one is 2 rows by 4 columns. The layer
    // has no channel -1, so a reader can't assume that a record starts with transparency.
    Layer b = Layer::at(1, 2, 3, 6).named("Top");
    b.flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    b.blendKey = "mul ";
    b.clipping = 1;
    psd.layers = {a, b};
    return psd;
}

TEST(Document, ReadsHeaderSectionsRecordsAndChannelsInBothVersions)
{
    // Version 1 is PSD and 2 is PSB, where several length fields are wider. A length read at the
    // wrong width would shift what follows, so both versions must meet the same expectations.
    for (uint16_t version : {1, 2}) {
        SCOPED_TRACE(version);
        const Psd psd = twoLayerFile(version);
        const Bytes bytes = psd.build();
        Parsed p(bytes);
        ASSERT_EQ(p.result, psd::Result::Ok);
        const psd::Document& d = p.document;
        EXPECT_EQ(d.header.version, version);
        EXPECT_EQ(d.header.width, 8u);
        EXPECT_EQ(d.header.height, 4u);
        EXPECT_EQ(d.header.channels, 3);
        EXPECT_EQ(d.header.mode, 3);
        ASSERT_EQ(d.layers.size(), 2u);
        EXPECT_FALSE(d.layersFromTaggedBlock);
        // The count as stored, sign included; the Lr16 / Lr32 test has the negative case.
        EXPECT_EQ(d.storedLayerCount, 2);

        const psd::LayerRecord& a = d.layers[0];
        EXPECT_EQ(nameOf(d, a), "Bottom");
        EXPECT_EQ(a.rect.right, 8);
        EXPECT_EQ(a.opacity, 128);
        EXPECT_FALSE(a.visible());
        EXPECT_EQ(key(a.blendKey), "norm");
        EXPECT_EQ(a.kind, psd::LayerKind::Pixel);
        const psd::LayerRecord& b = d.layers[1];
        EXPECT_EQ(nameOf(d, b), "Top");
        EXPECT_EQ(key(b.blendKey), "mul ");
        EXPECT_EQ(b.clipping, 1);
        EXPECT_EQ(b.rect.top, 1);
        EXPECT_EQ(b.rect.left, 2);

        // Channel regions follow the stored lengths, back to back, and lie
        // inside the layer information.
        ASSERT_EQ(d.channels.size(), 7u);
        // Walks the channels with a running end: each must start where the one before it stopped.
        // After the loop this is the end of the last channel, which may lie before the end of the
        // layer information, since padding can follow.
        uint64_t at = d.channels[0].data.offset;
        for (const psd::ChannelEntry& c : d.channels) {
            EXPECT_EQ(c.data.offset, at);
            at = c.data.end();
        }
        EXPECT_LE(at, d.layerInfo.end());
        EXPECT_EQ(d.channels[0].id, -1);
        // A raw 8 x 4 channel: the compression word and 32 samples.
        EXPECT_EQ(d.channels[3].data.length, 34u);
        // Numbers are big-endian, so offset + 1 is the low byte of the compression word, and the
        // first sample, 30, is at offset + 2.
        EXPECT_EQ(bytes[d.channels[3].data.offset + 1], 0);  // compression 0
        EXPECT_EQ(bytes[d.channels[3].data.offset + 2], 30);

        EXPECT_TRUE(d.merged.present);
        EXPECT_EQ(d.merged.compression, 1);
        // The merged image's region starts after its own two-byte compression word and runs to the
        // last byte of the file.
        EXPECT_EQ(d.merged.data.offset, psd.offsets().imageData + 2);
        EXPECT_EQ(d.merged.data.end(), bytes.size());
    }
}

TEST(Document, ReadsResourcesAndTheReportedOnes)
{
    Psd psd = Psd::gray(2, 2);
    psd.flatPlanes(0);
    psd.resources.push_back(fixture::resolutionResource(300, 300));
    fixture::Resource named;
    // An entry with another signature, a name and three bytes of data. Resource data is padded to
    // an even length, so the reader must step over four bytes yet report a length of 3; otherwise
    // the entries after it would be misread.
    named.signature = "MeSa";
    named.id = 7000;
    named.name = "odd";
    named.data = {1, 2, 3};
    psd.resources.push_back(named);
    psd.resources.push_back(fixture::iccProfileResource(Bytes(41, 0xAB)));
    psd.resources.push_back(fixture::thumbnailResource(16, 9, Bytes(10, 0xFF)));
    psd.resources.push_back(fixture::versionInfoResource(false));
    fixture::Resource names;
    names.id = 1006;
    // Pascal strings back to back: a length byte, then that many characters, here 5 for "Alpha"
    // and 1 for "B".
    names.data = {5, 'A', 'l', 'p', 'h', 'a', 1, 'B'};
    psd.resources.push_back(names);
    const Bytes bytes = psd.build();
    Parsed p(bytes);
    ASSERT_EQ(p.result, psd::Result::Ok);
    const psd::Document& d = p.document;
    ASSERT_EQ(d.resourceIndex.size(), 6u);
    const psd::ResourceEntry* resolution = d.resource(1005);
    ASSERT_NE(resolution, nullptr);
    EXPECT_EQ(resolution->data.length, 16u);
    // The resolution is 16.16 fixed point, so its first two bytes hold the whole number. 300 is
    // 0x012C, and the second byte must be 0x2C.
    EXPECT_EQ(bytes[resolution->data.offset + 1], 300 & 0xFF);
    ASSERT_NE(d.resource(7000), nullptr);
    EXPECT_EQ(d.resource(7000)->data.length, 3u);
    // An id that is not in the file gives null and not an error.
    EXPECT_EQ(d.resource(4242), nullptr);

    EXPECT_EQ(psd::iccProfile(d).length, 41u);
    EXPECT_EQ(bytes[psd::iccProfile(d).offset], 0xAB);
    psd::Thumbnail thumbnail;
    ASSERT_EQ(psd::readThumbnail(p.source, d, &thumbnail), psd::Result::Ok);
    EXPECT_TRUE(thumbnail.present);
    EXPECT_EQ(thumbnail.width, 16u);
    EXPECT_EQ(thumbnail.height, 9u);
    EXPECT_FALSE(thumbnail.blueGreenRed);
    EXPECT_EQ(thumbnail.data.length, 10u);
    psd::VersionInfo version;
    ASSERT_EQ(psd::readVersionInfo(p.source, d, &version), psd::Result::Ok);
    EXPECT_TRUE(version.present);
    EXPECT_FALSE(version.hasRealMergedData);
    psd::Array<char> alphaNames;
    ASSERT_EQ(psd::readAlphaNames(p.source, d, &alphaNames), psd::Result::Ok);
    // Each name comes back followed by a NUL: 5 + 1 + 1 + 1 = 8 characters. The length is passed
    // because a plain literal would stop at the first NUL.
    EXPECT_EQ(std::string(alphaNames.begin(), alphaNames.end()), std::string("Alpha\0B\0", 8));
}

TEST(Document, LayersInLr16AndLr32BlocksWithNegativeCounts)
{
    // Each key is tried in both versions. The depth stays 16 under both keys, so the layers have
    // to be found by the block's key.
    for (const char* block : {"Lr16", "Lr32"}) {
        for (uint16_t version : {1, 2}) {
            SCOPED_TRACE(std::string(block) + " v" + std::to_string(version));
            Psd psd = twoLayerFile(version);
            psd.depth = 16;
            psd.layersInBlock = block;
            // The sign is a flag and the size is the count: -2 means two records, and that the
            // merged image carries transparency.
            psd.layerCountOverride = -2;
            psd.globalMask = Bytes(16, 0);
            // A block after the one with the layers, to show that the walk over the document's
            // blocks goes on past it.
            psd.documentBlocks = fixture::taggedBlock("Patt", Bytes(6, 1), version, 4);
            Parsed p(psd.build());
            ASSERT_EQ(p.result, psd::Result::Ok);
            const psd::Document& d = p.document;
            EXPECT_TRUE(d.layersFromTaggedBlock);
            EXPECT_EQ(d.storedLayerCount, -2);
            EXPECT_TRUE(d.mergedHasTransparency());
            ASSERT_EQ(d.layers.size(), 2u);
            EXPECT_EQ(nameOf(d, d.layers[1]), "Top");
            ASSERT_EQ(d.documentTags.size(), 2u);
            EXPECT_EQ(key(d.documentTags[0].key), block);
            EXPECT_EQ(key(d.documentTags[1].key), "Patt");
            // The layer information starts at the first data byte of the block, with no second
            // length field before it.
            EXPECT_EQ(d.layerInfo.offset, d.documentTags[0].data.offset);
            EXPECT_LE(d.channels[6].data.end(), d.layerInfo.end());
            EXPECT_TRUE(d.globalMask.present);
        }
    }
}

TEST(Document, MasksWithOneAndTwoRectanglesAndParameters)
{
    Psd psd = Psd::rgb(8, 8);
    psd.flatPlanes(0);
    Layer plain = Layer::at(0, 0, 4, 4);
    // A mask with one rectangle, as top, left, bottom, right. No real mask may be reported for it.
    plain.maskRect = std::vector<int32_t>{1, 1, 3, 3};
    // The second layer's mask has both rectangles, and two of the optional parameters: user
    // density and vector feather. Vector density is left unset, and the test expects 255 for it.
    fixture::MaskSpec spec;
    spec.rect = {0, 0, 2, 2};
    spec.defaultColour = 255;
    spec.flags = 0x01;
    spec.realRect = std::vector<int32_t>{2, 2, 6, 7};
    spec.realFlags = 0x04;
    spec.realDefaultColour = 0;
    spec.userDensity = 128;
    spec.vectorFeather = 2.5;
    Layer both = Layer::at(0, 0, 8, 8);
    both.maskData = fixture::maskData(spec);
    // Each list is four source bytes and then four destination bytes. In the second list the
    // fourth byte, 4, is source[1][3], and the fifth, 5, is destination[1][0].
    both.blendingRanges = fixture::blendingRanges({{0, 0, 255, 255, 0, 0, 255, 255}, {1, 2, 3, 4, 5, 6, 7, 8}});
    psd.layers = {plain, both};
    Parsed p(psd.build());
    ASSERT_EQ(p.result, psd::Result::Ok);
    const psd::LayerMask& m0 = p.document.layers[0].mask;
    EXPECT_TRUE(m0.present);
    EXPECT_FALSE(m0.hasRealMask);
    EXPECT_EQ(m0.rect.top, 1);
    EXPECT_EQ(m0.rect.right, 3);
    const psd::LayerMask& m1 = p.document.layers[1].mask;
    EXPECT_TRUE(m1.present);
    EXPECT_EQ(m1.defaultColour, 255);
    // Compares just the bit that was set, because the mask's flags also have a bit that announces
    // the density and feather parameters.
    EXPECT_EQ(m1.flags & 0x01, 0x01);
    ASSERT_TRUE(m1.hasRealMask);
    EXPECT_EQ(m1.realRect.bottom, 6);
    EXPECT_EQ(m1.realRect.right, 7);
    EXPECT_EQ(m1.realFlags, 0x04);
    EXPECT_EQ(m1.userDensity, 128);
    // 2.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(m1.vectorFeather, 2.5);
    EXPECT_EQ(m1.vectorDensity, 255);
    const psd::BlendingRanges& r = p.document.layers[1].ranges;
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.source[1][3], 4);
    EXPECT_EQ(r.destination[1][0], 5);
    EXPECT_EQ(p.document.layers[0].ranges.count, 0);
}

// Channels found by their stored lengths, whatever their ids and order: an
// empty user mask holding only its compression word, a real user mask with
// its own rectangle, unknown ids and spot channels.
TEST(Document, ChannelsAreSteppedOverByTheirStoredLengths)
{
    Psd psd = Psd::rgb(8, 8);
    psd.flatPlanes(0);
    Layer odd = Layer::at(0, 0, 4, 4);
    // The ids come in the order -1, 0, 1, 2, -2, -3, 7, -4, and the first is compressed while the
    // next three are raw. The entries must keep this order, as the indexes 4 to 7 below depend on
    // it.
    odd.flatChannel(-1, 255, 1).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    odd.channel(-2, {});  // empty mask rectangle: the compression word only
    fixture::Channel real;
    real.id = -3;
    // Two rows of three samples, matching the real rectangle given to the mask below. With the
    // compression word that makes the 8 bytes expected for channel 5.
    real.samples = Bytes(2 * 3, 9);
    real.width = 3;
    real.height = 2;
    odd.channels.push_back(real);
    odd.flatChannel(7, 5, 1);  // spot channel
    odd.flatChannel(-4, 6);    // an id nobody knows
    fixture::MaskSpec spec;
    spec.realRect = std::vector<int32_t>{0, 0, 2, 3};
    odd.maskData = fixture::maskData(spec);
    odd.additional = fixture::taggedBlock("vmsk", Bytes(8, 0));  // and a vector mask
    // This layer proves the stepping: its channel data follows that of the odd layer, so one wrong
    // length there would move its sample 42 away from offset + 2.
    Layer after = Layer::at(0, 0, 2, 2).named("after");
    after.flatChannel(0, 42);
    psd.layers = {odd, after};
    const Bytes bytes = psd.build();
    Parsed p(bytes);
    ASSERT_EQ(p.result, psd::Result::Ok);
    const psd::Document& d = p.document;
    ASSERT_EQ(d.layers.size(), 2u);
    const std::span<const psd::ChannelEntry> channels = d.channelsOf(d.layers[0]);
    ASSERT_EQ(channels.size(), 8u);
    EXPECT_EQ(channels[4].id, -2);
    EXPECT_EQ(channels[4].data.length, 2u);
    EXPECT_EQ(channels[5].id, -3);
    EXPECT_EQ(channels[5].data.length, 8u);
    EXPECT_EQ(channels[6].id, 7);
    EXPECT_EQ(channels[7].id, -4);
    const psd::ChannelEntry& last = d.channelsOf(d.layers[1])[0];
    EXPECT_EQ(bytes[last.data.offset + 2], 42);
    EXPECT_EQ(nameOf(d, d.layers[1]), "after");
    EXPECT_NE(d.findTag(d.layers[0], {'v', 'm', 's', 'k'}), nullptr);
}

TEST(Document, FieldsFromTaggedBlocks)
{
    Psd psd = Psd::rgb(4, 4);
    psd.flatPlanes(0);
    Layer layer = Layer::at(0, 0, 1, 1).named("ascii");
    // "Ünï" with a pair (U+1F600), an unpaired high surrogate and a stored terminator.
    layer.additional = fixture::unicodeNameBlock(u"\u00DCn\u00EF \U0001F600 \xD800x\0");
    // Eight blocks after the Unicode name give the nine tags expected below. "zzzz" is an unknown
    // key with an odd number of bytes; it must be stepped over and still counted.
    for (const Bytes& b : {fixture::fillOpacityBlock(77), fixture::layerIdBlock(0xDEADBEEF),
                           fixture::blendClippedBlock(0), fixture::nameSourceBlock("cust"),
                           fixture::taggedBlock("infx", {1, 0, 0, 0}), fixture::taggedBlock("knko", {1, 0, 0, 0}),
                           fixture::taggedBlock("tsly", {0, 0, 0, 0}), fixture::taggedBlock("zzzz", Bytes(5, 0))})
        layer.additional.insert(layer.additional.end(), b.begin(), b.end());
    psd.layers = {layer};
    Parsed p(psd.build());
    ASSERT_EQ(p.result, psd::Result::Ok);
    const psd::Document& d = p.document;
    const psd::LayerRecord& r = d.layers[0];
    EXPECT_TRUE(r.hasUnicodeName);
    // The surrogate pair becomes one character, the unpaired surrogate becomes U+FFFD, and the
    // stored terminator is dropped.
    EXPECT_EQ(nameOf(d, r), "\u00DCn\u00EF \U0001F600 \uFFFDx");
    const std::span<const char> pascal = d.pascalName(r);
    EXPECT_EQ(std::string(pascal.begin(), pascal.end()), "ascii");
    EXPECT_EQ(r.fillOpacity, 77);
    EXPECT_TRUE(r.hasLayerId);
    // The top bit is set, so the id has to be read as an unsigned 32-bit number.
    EXPECT_EQ(r.layerId, 0xDEADBEEFu);
    EXPECT_EQ(r.blendClipped, 0);
    // The value is the first of the block's four bytes. Taken as a big-endian 32-bit number, {1,
    // 0, 0, 0} would not be 1.
    EXPECT_EQ(r.blendInterior, 1);
    EXPECT_EQ(r.knockout, 1);
    EXPECT_EQ(r.transparencyShapes, 0);
    EXPECT_EQ(key(r.nameSource), "cust");
    EXPECT_EQ(r.tagCount, 9u);
    EXPECT_EQ(r.sectionType, psd::kSectionNone);
}

TEST(Document, KindsFromKeys)
{
    // The blocks are written in the order listed, which matters for the last two cases. The flags
    // stay 0 unless a case sets them.
    struct Case {
        std::vector<Bytes> blocks;
        psd::LayerKind kind;
        uint8_t flags = 0;
    };
    // Two record flags together: 0x10 says that the pixel data is irrelevant, and 0x08 says that
    // 0x10 is meaningful.
    constexpr uint8_t kPixelDataIrrelevant = 0x18;
    // Four zero bytes stand in for the contents, which is enough here because the kind is expected
    // to follow from the key alone, even for text and smart objects.
    auto block = [](const char* k) { return fixture::taggedBlock(k, Bytes(4, 0)); };
    // Cases with two keys fix the precedence: text over fill, smart object over adjustment, and a
    // group divider over text. A divider of type 0 leaves the choice to the other keys.
    const Case cases[] = {
        {{}, psd::LayerKind::Pixel},
        {{block("levl")}, psd::LayerKind::Adjustment},
        {{block("hue ")}, psd::LayerKind::Adjustment},
        {{block("CgEd")}, psd::LayerKind::Adjustment},
        {{block("SoCo")}, psd::LayerKind::Fill},
        {{block("GdFl"), block("vmsk")}, psd::LayerKind::Shape, kPixelDataIrrelevant},
        {{block("vsms"), block("vogk")}, psd::LayerKind::Shape, kPixelDataIrrelevant},
        {{block("vmsk")}, psd::LayerKind::Pixel},
        // Without the flag the pixels are the layer: a pixel layer and a fill
        // held to their vector masks.
        {{block("vsms"), block("vogk")}, psd::LayerKind::Pixel},
        {{block("GdFl"), block("vmsk")}, psd::LayerKind::Fill},
        {{block("TySh"), block("SoCo")}, psd::LayerKind::Text},
        {{block("PlLd"), block("levl")}, psd::LayerKind::SmartObject},
        {{fixture::sectionDividerBlock(0), block("curv")}, psd::LayerKind::Adjustment},
        {{fixture::sectionDividerBlock(1, "pass"), block("TySh")}, psd::LayerKind::GroupStart},
        {{fixture::sectionDividerBlock(2)}, psd::LayerKind::GroupStart},
        {{fixture::sectionDividerBlock(3)}, psd::LayerKind::GroupEnd},
        // The divider inside a smart object stands over lsct, in either order.
        {{fixture::sectionDividerBlock(3), fixture::sectionDividerBlock(1, "", "lsdk")}, psd::LayerKind::GroupStart},
        {{fixture::sectionDividerBlock(2, "", "lsdk"), fixture::sectionDividerBlock(3)}, psd::LayerKind::GroupStart},
    };
    Psd psd = Psd::rgb(4, 4);
    psd.flatPlanes(0);
    // All cases go into one file, one record each, so record i belongs to case i. The dividers
    // among them don't balance, and the parse must still succeed.
    for (const Case& c : cases) {
        Layer layer = Layer::at(0, 0, 0, 0);
        layer.flags = c.flags;
        for (const Bytes& b : c.blocks)
            layer.additional.insert(layer.additional.end(), b.begin(), b.end());
        psd.layers.push_back(layer);
    }
    Parsed p(psd.build());
    ASSERT_EQ(p.result, psd::Result::Ok);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(static_cast<int>(p.document.layers[i].kind), static_cast<int>(cases[i].kind)) << "case " << i;
    // Case 13 is the divider written with "pass". Adding a case above it shifts this index.
    EXPECT_EQ(key(p.document.layers[13].sectionBlendKey), "pass");
}

// Types in file order (bottom first) and the parents expected: 3 opens a
// group, 1 or 2 closes it; 0 a plain layer.
TEST(Document, GroupTreeFromDividers)
{
    struct Case {
        std::vector<int> types;
        std::vector<int32_t> parents;
    };
    // In the first case record 4 closes the group opened by 2, so 2 and 3 get parent 4. Record 5
    // closes the one opened by 0, so 0, 1 and 4 get parent 5. A divider belongs to the group it
    // opens, and -1 means no group.
    const Case cases[] = {
        // divider, layer, [divider, layer, group], group, layer
        {{3, 0, 3, 0, 1, 2, 0}, {5, 5, 4, 4, 5, -1, -1}},
        // A group start without its divider: nothing it can be said to hold.
        {{0, 1, 0}, {-1, -1, -1}},
        // A divider nothing closes: nothing in it has a group.
        {{3, 0, 0}, {-1, -1, -1}},
        // An unclosed divider under a balanced group: the group still holds
        // what lies between its own divider and itself.
        {{3, 3, 0, 1}, {-1, 3, 3, -1}},
    };
    for (const Case& c : cases) {
        Psd psd = Psd::rgb(4, 4);
        psd.flatPlanes(0);
        for (int type : c.types) {
            Layer layer = Layer::at(0, 0, 0, 0);
            // Type 0 writes no divider block at all, so these are ordinary layers.
            if (type != 0)
                layer.additional = fixture::sectionDividerBlock(type);
            psd.layers.push_back(layer);
        }
        Parsed p(psd.build());
        ASSERT_EQ(p.result, psd::Result::Ok);
        for (size_t i = 0; i < c.parents.size(); ++i)
            EXPECT_EQ(p.document.layers[i].parent, c.parents[i]) << "record " << i;
    }
}

TEST(Document, FilesWithoutLayersOrMergedImage)
{
    Psd empty = Psd::gray(3, 3);
    empty.flatPlanes(1);
    Parsed a(empty.build());
    ASSERT_EQ(a.result, psd::Result::Ok);
    EXPECT_TRUE(a.document.layers.empty());
    EXPECT_EQ(a.document.layerSection.length, 0u);
    EXPECT_TRUE(a.document.merged.present);
    // Raw 3 x 3 gray: nine bytes, with the compression word left out of the region.
    EXPECT_EQ(a.document.merged.data.length, 9u);

    Psd layersOnly = twoLayerFile(1);
    // A file that ends after the layer section still parses; the missing merged image is reported
    // through present.
    layersOnly.omitImageData = true;
    Parsed b(layersOnly.build());
    ASSERT_EQ(b.result, psd::Result::Ok);
    EXPECT_EQ(b.document.layers.size(), 2u);
    EXPECT_FALSE(b.document.merged.present);
}

TEST(Document, HeaderChecksAreFormatErrors)
{
    // Builds a file that would parse, then applies the change, so that the refusal can be traced
    // to the header field under test.
    auto withHeader = [](auto change) {
        Psd psd = Psd::rgb(4, 4);
        psd.flatPlanes(0);
        change(psd);
        return psd.build();
    };
    // Values just past a limit are used where there is one: 57 channels against 56, a height of
    // 30001 against 30000 for version 1, and a width of 300001 against 300000 for version 2.
    const std::vector<Bytes> files = {
        withHeader([](Psd& p) { p.signature = "8BPX"; }),
        withHeader([](Psd& p) { p.version = 3; }),
        withHeader([](Psd& p) { p.channels = 0; }),
        withHeader([](Psd& p) { p.channels = 57; }),
        withHeader([](Psd& p) { p.depth = 4; }),
        withHeader([](Psd& p) { p.width = 0; }),
        withHeader([](Psd& p) { p.height = 30001; }),
        withHeader([](Psd& p) { p.version = 2; p.width = 300001; }),
    };
    for (size_t i = 0; i < files.size(); ++i) {
        Parsed p(files[i]);
        EXPECT_EQ(p.result, psd::Result::Format) << "file " << i;
        EXPECT_TRUE(p.document.layers.empty());
    }
    // The other side of the limit: exactly 300000 is accepted in version 2. Leaving out the image
    // data avoids writing 900000 samples.
    Psd large = Psd::rgb(300000, 1);
    large.version = 2;
    large.omitImageData = true;
    EXPECT_EQ(Parsed(large.build()).result, psd::Result::Ok);
    // A correct signature and version, then the file ends. Running out of bytes is Read, not
    // Format.
    EXPECT_EQ(Parsed(Bytes{'8', 'B', 'P', 'S', 0, 1}).result, psd::Result::Read);
}

// Thousands of empty records: the parse is linear in the records and reads
// no pixel data.
TEST(Document, ManyEmptyRecordsParseQuickly)
{
    Psd psd = Psd::gray(1, 1);
    psd.flatPlanes(0);
    // 32767 is the largest count that the signed 16-bit field can hold.
    psd.layers.assign(32767, Layer::at(0, 0, 0, 0));
    const Bytes bytes = psd.build();
    // The read counter is shared state, so it is cleared before the parse, to count this parse
    // alone, and again at the end for the tests that follow.
    krnFaultReset();
    Parsed p(bytes);
    ASSERT_EQ(p.result, psd::Result::Ok);
    EXPECT_EQ(p.document.layers.size(), 32767u);
    // Reads in blocks, not field by field.
    EXPECT_LT(krnFaultCount(KRN_FAULT_READ), int64_t(bytes.size() / 1024 + 16));
    krnFaultReset();
}

}  // namespace
