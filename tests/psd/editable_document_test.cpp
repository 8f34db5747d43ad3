// The writer's document: edits of a file read back with only the field asked
// for changed (every other record, tagged block and channel byte for byte as
// it was), new documents at 8, 16 and 32 bits with groups, masks and Unicode
// names read back by psd-tools exactly, and the values it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/editable_document.h"
#include "psd/psd_layout.h"
#include "testing/psd_builder.h"
#include "tests/support/peer_process.h"

namespace {

using fixture::Bytes;

// Three layers over a 20 x 10 canvas; the middle one carries a block no
// reader models.
Bytes threeLayers()
{
    fixture::Psd psd = fixture::Psd::rgb(20, 10);
    for (int i = 0; i < 3; ++i) {
        // Layer i covers 5 rows by 8 columns with its corner at (i, i), so layer 1 is top 1, left
        // 1, bottom 6, right 9. The move check below depends on these numbers.
        fixture::Layer layer = fixture::Layer::at(i, i, 5 + i, 8 + i);
        // Sample values are 0 to 3, 40 to 43 and 80 to 83 for the three layers, so each channel
        // has its own and swapped data would show. The top layer is written with compression 1 and
        // the others with 0.
        for (int16_t id : {-1, 0, 1, 2})
            layer.flatChannel(id, static_cast<uint8_t>(40 * i + id + 1), i == 2 ? 1 : 0);
        layer.named("Layer " + std::to_string(i));
        // The block sits in the layer that the edits change, where a rewritten record would be
        // most likely to lose it.
        if (i == 1)
            layer.additional = fixture::taggedBlock("zzzz", Bytes{1, 2, 3, 4, 5, 6, 7, 8});
        psd.layers.push_back(layer);
    }
    psd.flatPlanes(200);
    return psd.build();
}

// Filled in by parse through a pointer. The document holds regions, which are offsets into the
// parsed bytes, so those bytes must be kept beside it to look at any data.
struct Parsed {
    psd::Document document;
    int32_t result = 0;
};

void parse(const std::vector<uint8_t>& bytes, Parsed* parsed)
{
    // The source is gone when this returns. Callers work from the document and from their own copy
    // of the bytes.
    psd::ReadBytes source(bytes.data(), bytes.size());
    parsed->result = psd::parseDocument(source, psd::ParseOptions{}, &parsed->document);
}

// Cuts a region out of the bytes it was parsed from. A region of the saved file must be paired
// with the output and one of the original with the input, since the same channel can lie at
// different offsets in the two.
std::vector<uint8_t> regionBytes(const std::vector<uint8_t>& bytes, psd::Region region)
{
    return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(region.offset),
                                bytes.begin() + static_cast<ptrdiff_t>(region.end()));
}

// The index is not checked, so tests assert the number of layers before they ask for a name.
std::string nameOf(const psd::Document& document, size_t index)
{
    const std::span<const char> name = document.displayName(document.layers[index]);
    return std::string(name.begin(), name.end());
}

// Saves to memory and returns the bytes. EXPECT is used because ASSERT can't return from a
// function with a value; after a failed save the test goes on with whatever the sink holds.
std::vector<uint8_t> save(psd::EditableDocument& document, const psd::SaveOptions& options = {})
{
    psd::MemorySink sink;
    EXPECT_EQ(document.save(sink, options), FLT_SUCCESS);
    return sink.take();
}

TEST(EditableDocument, AnEditChangesItsFieldAndLeavesEveryOtherByteAsItWas)
{
    const Bytes input = threeLayers();
    Parsed before;
    parse(input, &before);
    ASSERT_EQ(before.result, FLT_SUCCESS);

    // One edit and its check, as plain function pointers, so the lambdas in the table can't
    // capture anything. Both work on layer 1, and the check sees the record as parsed from the
    // saved file.
    struct Edit {
        const char* what;
        void (*apply)(psd::EditableDocument&);
        void (*check)(const psd::LayerRecord& record, const std::string& name);
    };
    // The UTF-8 literals are split, as in "\xAF" "c", because a hex escape takes in every hex
    // digit that follows, and c and d are hex digits. An ASSERT in a lambda leaves that lambda
    // alone, and the loop goes on to save and check.
    const Edit edits[] = {
        {"rename", [](psd::EditableDocument& d) { ASSERT_EQ(d.rename(1, "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9\xE2\x9C\x93"), FLT_SUCCESS); },
         [](const psd::LayerRecord&, const std::string& name) { EXPECT_EQ(name, "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9\xE2\x9C\x93"); }},
        {"hide", [](psd::EditableDocument& d) { d.setVisible(1, false); },
         [](const psd::LayerRecord& r, const std::string&) { EXPECT_FALSE(r.visible()); }},
        {"opacity", [](psd::EditableDocument& d) { d.setOpacity(1, 77); },
         [](const psd::LayerRecord& r, const std::string&) { EXPECT_EQ(r.opacity, 77); }},
        {"fill", [](psd::EditableDocument& d) { d.setFillOpacity(1, 9); },
         [](const psd::LayerRecord& r, const std::string&) { EXPECT_EQ(r.fillOpacity, 9); }},
        {"blend", [](psd::EditableDocument& d) { ASSERT_EQ(d.setBlendKey(1, {'s', 'c', 'r', 'n'}), FLT_SUCCESS); },
         [](const psd::LayerRecord& r, const std::string&) { EXPECT_EQ(std::memcmp(r.blendKey, "scrn", 4), 0); }},
        {"clipping", [](psd::EditableDocument& d) { d.setClipping(1, true); },
         [](const psd::LayerRecord& r, const std::string&) { EXPECT_EQ(r.clipping, 1); }},
        {"move", [](psd::EditableDocument& d) { d.moveBy(1, -30, 4); },
         [](const psd::LayerRecord& r, const std::string&) {
             // moveBy takes the horizontal shift first: left 1 - 30 = -29, right 9 - 30 = -21, top
             // 1 + 4 = 5. Negative positions are valid, as a layer may lie outside the canvas.
             EXPECT_EQ(r.rect.left, -29);
             EXPECT_EQ(r.rect.top, 5);
             EXPECT_EQ(r.rect.right, -21);
         }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        // Each edit starts from the untouched input with a new document, so edits don't add up and
        // a failure points to one of them.
        psd::ReadBytes source(input.data(), input.size());
        psd::EditableDocument document;
        ASSERT_EQ(psd::EditableDocument::open(source, &document), FLT_SUCCESS);
        edit.apply(document);
        const std::vector<uint8_t> output = save(document);
        Parsed after;
        parse(output, &after);
        ASSERT_EQ(after.result, FLT_SUCCESS);
        ASSERT_EQ(after.document.layers.size(), 3u);
        edit.check(after.document.layers[1], nameOf(after.document, 1));
        // The unknown block, every channel and the other records as they were.
        const psd::TaggedBlock* unknown = after.document.findTag(after.document.layers[1], {'z', 'z', 'z', 'z'});
        ASSERT_NE(unknown, nullptr);
        EXPECT_EQ(regionBytes(output, unknown->data), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        ASSERT_EQ(after.document.channels.size(), before.document.channels.size());
        // The regions include the compression word, so this also shows that channels are copied as
        // stored and not decoded and packed again. It holds for the move too, which changes the
        // rectangle and not the samples.
        for (size_t c = 0; c < before.document.channels.size(); ++c)
            EXPECT_EQ(regionBytes(output, after.document.channels[c].data),
                      regionBytes(input, before.document.channels[c].data));
        for (size_t i : {0u, 2u}) {
            const psd::LayerRecord& was = before.document.layers[i];
            const psd::LayerRecord& is = after.document.layers[i];
            // A record's length is the distance to the next record. The last has no next one, so
            // its own offset is used and the length is 0; that value isn't used, as the byte
            // comparison below is for record 0.
            const uint64_t length = before.document.layers[i + 1 < 3 ? i + 1 : i].recordOffset - was.recordOffset;
            if (i == 0) {
                EXPECT_EQ(regionBytes(output, {is.recordOffset, length}), regionBytes(input, {was.recordOffset, length}));
            }
            EXPECT_EQ(nameOf(after.document, i), nameOf(before.document, i));
            EXPECT_EQ(is.opacity, was.opacity);
            EXPECT_EQ(is.flags, was.flags);
        }
        // The merged image is copied as stored.
        EXPECT_EQ(regionBytes(output, after.document.merged.data), regionBytes(input, before.document.merged.data));
    }
}

TEST(EditableDocument, ListEditsDeleteInsertAndReorderRecords)
{
    const Bytes input = threeLayers();
    psd::ReadBytes source(input.data(), input.size());
    psd::EditableDocument document;
    ASSERT_EQ(psd::EditableDocument::open(source, &document), FLT_SUCCESS);
    // What is left is "Layer 1", "Layer 2"; the move below turns it into "Layer 2", "Layer 1".
    // Every index in this test counts from the bottom of the list as it stands at that moment.
    document.remove(0);
    document.move(1, 0);  // "Layer 2" to the bottom
    // Four planes of three samples in one buffer, one row each, to fit the 1 x 3 rectangle. The
    // rows are given a pointer into it, so the buffer is kept until after the save.
    const std::vector<uint8_t> plane(4 * 3, 9);
    std::vector<std::shared_ptr<const psd::SampleRows>> channels;
    for (int c = 0; c < 4; ++c)
        channels.push_back(std::make_shared<psd::PlaneRows>(plane.data() + 3 * c, 3, 3, 1, 8));
    // Index 2 equals the number of layers, so the new one goes on top.
    ASSERT_EQ(document.insertLayer(2, "New", psd::Rect{2, 2, 3, 5}, channels), FLT_SUCCESS);
    size_t group = 0;
    // A group is two records, its divider and above it the group record, whose index is returned.
    // The list is now divider, "Group", "Layer 2", "Layer 1", "New", and group is 1.
    ASSERT_EQ(document.insertGroup(0, "Group", true, {'p', 'a', 's', 's'}, &group), FLT_SUCCESS);
    // groupStart gives the position just above the divider, here 1. Moving record 2 there puts
    // "Layer 2" between the divider and the group record, and pushes "Group" up to 2, the parent
    // expected below.
    document.move(group + 1, document.groupStart(group));  // "Layer 2" into the group
    const std::vector<uint8_t> output = save(document);
    Parsed after;
    parse(output, &after);
    ASSERT_EQ(after.result, FLT_SUCCESS);
    const psd::Document& d = after.document;
    ASSERT_EQ(d.layers.size(), 5u);
    EXPECT_EQ(d.layers[0].kind, psd::LayerKind::GroupEnd);
    EXPECT_EQ(nameOf(d, 1), "Layer 2");
    EXPECT_EQ(d.layers[1].parent, 2);
    EXPECT_EQ(nameOf(d, 2), "Group");
    EXPECT_EQ(d.layers[2].kind, psd::LayerKind::GroupStart);
    EXPECT_EQ(std::memcmp(d.layers[2].sectionBlendKey, "pass", 4), 0);
    EXPECT_EQ(nameOf(d, 3), "Layer 1");
    EXPECT_EQ(nameOf(d, 4), "New");
    EXPECT_EQ(d.layers[4].rect.right, 5);
}

TEST(EditableDocument, ValuesTheFormatCannotStoreAreRefused)
{
    const Bytes input = threeLayers();
    psd::ReadBytes source(input.data(), input.size());
    psd::EditableDocument document;
    ASSERT_EQ(psd::EditableDocument::open(source, &document), FLT_SUCCESS);
    // The length is passed so that the NUL is part of the name; as a plain literal the name would
    // be just "a".
    EXPECT_EQ(document.rename(0, std::string("a\0b", 3)), FLT_ERR_UNSUPPORTED);
    // The first byte of a two-byte UTF-8 sequence without its second.
    EXPECT_EQ(document.rename(0, "\xC3"), FLT_ERR_UNSUPPORTED);
    EXPECT_EQ(document.setBlendKey(0, {'a', 'b', 'c', 'd'}), FLT_ERR_UNSUPPORTED);
    // Pass-through is for groups only.
    EXPECT_EQ(document.setBlendKey(0, {'p', 'a', 's', 's'}), FLT_ERR_UNSUPPORTED);
    const std::vector<uint8_t> plane(4, 1);
    // A single plane of 2 x 2 samples for a rectangle of 3 x 3.
    std::vector<std::shared_ptr<const psd::SampleRows>> wrongSize = {
        std::make_shared<psd::PlaneRows>(plane.data(), 2, 2, 2, 8)};
    EXPECT_EQ(document.insertLayer(0, "x", psd::Rect{0, 0, 3, 3}, wrongSize), FLT_ERR_UNSUPPORTED);
    // A refused insert must leave no record behind.
    EXPECT_EQ(document.layers().size(), 3u);

    // Groups nested one level past what readers take.
    size_t group = 0;
    // Runs kMaxNewGroupDepth + 1 times. The first group goes in above "Layer 0", with its divider
    // at index 1; each next one goes in at the index just above the innermost divider, so it nests
    // inside the last.
    for (uint32_t level = 0; level <= psd::kMaxNewGroupDepth; ++level)
        ASSERT_EQ(document.insertGroup(level + 1, "g", true, {'p', 'a', 's', 's'}, &group), FLT_SUCCESS);
    bool balanced = false;
    // Inserting past the limit is allowed, and the depth reports it. The refusal comes at the
    // save, so a document may be too deep for a while between edits.
    EXPECT_EQ(document.groupDepth(&balanced), psd::kMaxNewGroupDepth + 1);
    EXPECT_TRUE(balanced);
    psd::MemorySink sink;
    EXPECT_EQ(document.save(sink), FLT_ERR_UNSUPPORTED);
}

// Groups nested `levels` deep around one pixel layer.
Bytes nestedGroups(uint32_t levels)
{
    // Layers are listed bottom first, so the file holds all the dividers, then the pixel layer,
    // then all the group records. The pixel layer's index therefore equals levels, which the test
    // uses.
    fixture::Psd psd = fixture::Psd::rgb(4, 4);
    // A divider and a group record differ in their type, 3 or 1, and their name. Both have the
    // four usual channels without any samples.
    auto marker = [](int32_t type, const std::string& name) {
        fixture::Layer layer;
        for (int16_t id : {-1, 0, 1, 2})
            layer.channel(id, {});
        layer.named(name);
        layer.additional = fixture::sectionDividerBlock(type);
        return layer;
    };
    for (uint32_t i = 0; i < levels; ++i)
        psd.layers.push_back(marker(3, "</Layer group>"));
    fixture::Layer pixels = fixture::Layer::at(0, 0, 2, 2);
    for (int16_t id : {-1, 0, 1, 2})
        pixels.flatChannel(id, 90);
    psd.layers.push_back(pixels.named("Inside"));
    for (uint32_t i = 0; i < levels; ++i)
        psd.layers.push_back(marker(1, "Group " + std::to_string(i)));
    psd.flatPlanes(255);
    return psd.build();
}

// A file nested deeper than the writer nests anew is saved as deep as it
// came, unchanged and after an edit; only nesting that grows is refused.
TEST(EditableDocument, AFileIsSavedAsDeepAsItCame)
{
    // Deep enough to be refused if the limit for new documents were applied to opened files.
    const uint32_t levels = psd::kMaxNewGroupDepth + 20;
    const Bytes input = nestedGroups(levels);
    psd::ReadBytes source(input.data(), input.size());
    psd::EditableDocument document;
    ASSERT_EQ(psd::EditableDocument::open(source, &document), FLT_SUCCESS);
    // Without an edit the whole file must come back byte for byte, not just its layers.
    EXPECT_EQ(save(document), input);
    // Records 0 to levels - 1 are the dividers, so this is the pixel layer in the innermost group.
    ASSERT_EQ(document.rename(levels, "Still inside"), FLT_SUCCESS);
    const std::vector<uint8_t> renamed = save(document);
    Parsed parsed;
    parse(renamed, &parsed);
    ASSERT_EQ(parsed.result, FLT_SUCCESS);
    EXPECT_EQ(nameOf(parsed.document, levels), "Still inside");

    size_t group = 0;
    // Goes in between the innermost divider and the pixel layer, which makes the file one level
    // deeper than it came. The insert succeeds and the save refuses.
    ASSERT_EQ(document.insertGroup(levels, "One more", true, {'p', 'a', 's', 's'}, &group), FLT_SUCCESS);
    psd::MemorySink sink;
    EXPECT_EQ(document.save(sink), FLT_ERR_UNSUPPORTED);
    // Removing the group record takes its divider along, since the file must return to its earlier
    // size; a divider left behind would make it longer. The document can be saved again after the
    // refused save.
    document.remove(group);
    EXPECT_EQ(save(document).size(), renamed.size());
}

TEST(EditableDocument, ThirtyTwoThousandLayersAndLayersOutsideTheCanvasAreWritten)
{
    psd::EditableDocument document;
    psd::NewDocument settings;
    settings.width = settings.height = 8;
    ASSERT_EQ(psd::EditableDocument::create(settings, &document), FLT_SUCCESS);
    // One 2 x 2 plane serves all three channels, as the samples don't matter here.
    const std::vector<uint8_t> plane(4, 7);
    std::vector<std::shared_ptr<const psd::SampleRows>> channels;
    for (int c = 0; c < 3; ++c)
        channels.push_back(std::make_shared<psd::PlaneRows>(plane.data(), 2, 2, 2, 8));
    // Rows without samples: a null pointer with every size 0. The one object is shared by the
    // three channels and by all the empty layers.
    const std::vector<std::shared_ptr<const psd::SampleRows>> empty(
        3, std::make_shared<psd::PlaneRows>(nullptr, 0, 0, 0, 8));
    // Top -50 and left 100 on an 8 x 8 canvas, so no pixel of the layer lies on it. The position
    // must be kept and not clipped.
    ASSERT_EQ(document.insertLayer(0, "outside", psd::Rect{-50, 100, -48, 102}, channels), FLT_SUCCESS);
    ASSERT_EQ(document.insertLayer(1, "empty", psd::Rect{0, 0, 0, 0}, empty), FLT_SUCCESS);
    // Two layers exist already, so the loop brings the total to 32767, the most that a signed
    // 16-bit count can hold. The next insert must be refused.
    for (size_t i = 2; i < 32767; ++i)
        ASSERT_EQ(document.insertLayer(i, "", psd::Rect{0, 0, 0, 0}, empty), FLT_SUCCESS);
    EXPECT_EQ(document.insertLayer(0, "one too many", psd::Rect{0, 0, 0, 0}, empty), FLT_ERR_UNSUPPORTED);
    const std::vector<uint8_t> output = save(document);
    Parsed after;
    parse(output, &after);
    ASSERT_EQ(after.result, FLT_SUCCESS);
    ASSERT_EQ(after.document.layers.size(), 32767u);
    EXPECT_EQ(after.document.layers[0].rect.top, -50);
    EXPECT_EQ(after.document.layers[0].rect.left, 100);
    EXPECT_TRUE(after.document.layers[1].rect.empty());
}

// What psd-tools reads of a file: per record, the fields of
// psd_tools_layer_fields.py by name, and the planes of
// psd_tools_layer_planes.py.
struct PeerLayer {
    // Values are kept as the text that the script prints. Names and blend keys arrive in
    // hexadecimal, so the tests put their expected text through hexOf first.
    std::map<std::string, std::string> fields;
    // One "id:hex" entry per channel, joined by commas, as built for rgba in the test below.
    std::string planes;
};

std::vector<PeerLayer> peerLayers(const std::string& path)
{
    // Values are matched to these names by position, so the order must stay the same as the
    // columns printed by the fields script.
    static const char* kFields[] = {"name", "kind", "visible", "opacity", "fill_opacity", "blend", "clipping",
                                    "left", "top", "right", "bottom", "parent", "has_mask", "mask_left", "mask_top",
                                    "mask_right", "mask_bottom", "mask_default_colour", "mask_flags", "layer_id"};
    const std::string peers = std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers/";
    int status = -1;
    std::istringstream fields(
        fixture::runProgram({fixture::kPeerPython, peers + "psd_tools_layer_fields.py", path}, &status));
    EXPECT_EQ(status, 0);
    std::vector<PeerLayer> layers;
    std::string line;
    while (std::getline(fields, line)) {
        std::istringstream words(line);
        std::string word;
        std::getline(words, word, '\t');
        // Lines that don't start with "layer" describe something else and are passed over.
        if (word != "layer")
            continue;
        PeerLayer layer;
        for (const char* name : kFields) {
            std::getline(words, word, '\t');
            layer.fields[name] = word;
        }
        layers.push_back(layer);
    }
    std::istringstream planes(
        fixture::runProgram({fixture::kPeerPython, peers + "psd_tools_layer_planes.py", path}, &status));
    EXPECT_EQ(status, 0);
    // The first line of the planes output belongs to no layer and is dropped. The lines after it
    // are paired with the layers by order.
    std::getline(planes, line);
    for (PeerLayer& layer : layers) {
        // With fewer lines than layers, the rest keep empty planes and fail the comparison in the
        // test.
        if (!std::getline(planes, line))
            break;
        std::istringstream words(line);
        std::string word;
        for (int i = 0; i < 10 && words >> word; ++i)
            layer.planes = word;  // the tenth word
    }
    return layers;
}

// Two digits per byte, high half first: 0xC3 becomes "c3".
std::string hexOf(std::span<const uint8_t> bytes)
{
    static const char* kDigits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// The parameter is the bit depth. Each value runs as its own test.
class NewDocumentDepths : public ::testing::TestWithParam<uint16_t> {};

TEST_P(NewDocumentDepths, GroupsMasksAndUnicodeNamesReadBackByPsdToolsExactly)
{
    // The check needs the other reader, so a machine without it skips the test and doesn't fail.
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed for /usr/bin/python3";
    const uint16_t depth = GetParam();
    psd::NewDocument settings;
    settings.width = 12;
    settings.height = 9;
    settings.depth = depth;
    psd::EditableDocument document;
    ASSERT_EQ(psd::EditableDocument::create(settings, &document), FLT_SUCCESS);

    // A 5 x 4 layer: its samples count up (a different start per channel).
    const size_t sample = depth / 8;
    // Sized in bytes: 20 samples take 20, 40 or 80 bytes at 8, 16 and 32 bits.
    std::vector<std::vector<uint8_t>> planes(4, std::vector<uint8_t>(5 * 4 * sample));
    std::vector<std::shared_ptr<const psd::SampleRows>> channels;
    for (size_t c = 0; c < 4; ++c) {
        // The pattern runs over bytes, not samples, and wraps at 256: channel 3 at 32 bits ends on
        // 150 + 79 * 3 = 387, stored as 131. The values needn't mean anything as colours, because
        // they are compared byte for byte.
        for (size_t i = 0; i < planes[c].size(); ++i)
            planes[c][i] = static_cast<uint8_t>(c * 50 + i * 3);
        channels.push_back(std::make_shared<psd::PlaneRows>(planes[c].data(), 5 * sample, 5, 4, depth));
    }
    const std::string unicode = "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9\xE2\x9C\x93";
    ASSERT_EQ(document.insertLayer(0, "Base", psd::Rect{0, 0, 4, 5}, channels), FLT_SUCCESS);
    size_t group = 0;
    ASSERT_EQ(document.insertGroup(1, "Gr\xC3\xBCppe", false, {'m', 'u', 'l', ' '}, &group), FLT_SUCCESS);
    // The divider is record 1 and the group record 2, so the first place inside the group is 2.
    const size_t inner = document.groupStart(group);
    ASSERT_EQ(document.insertLayer(inner, unicode, psd::Rect{3, 6, 7, 11}, channels), FLT_SUCCESS);
    // The layer was inserted below the group record, which moved up from 2 to 3. That is also the
    // parent expected from psd-tools.
    ++group;
    ASSERT_EQ(document.setBlendKey(inner, {'s', 'c', 'r', 'n'}), FLT_SUCCESS);
    document.setOpacity(inner, 128);
    // Two rows of three samples, all bits set, to fit the mask rectangle 4, 7, 6, 10. The mask has
    // a rectangle of its own, apart from that of its layer.
    std::vector<uint8_t> mask(3 * 2 * sample, 0xFF);
    ASSERT_EQ(document.setMask(inner, psd::Rect{4, 7, 6, 10}, 0,
                               std::make_shared<psd::PlaneRows>(mask.data(), 3 * sample, 3, 2, depth)),
              FLT_SUCCESS);
    document.setLayerId(inner, 42);

    // Declared outside the block so that the file is still there when the scripts read it.
    fixture::TempFile file;
    {
        psd::MemorySink sink;
        ASSERT_EQ(document.save(sink), FLT_SUCCESS);
        file.write(sink.bytes());
    }
    const std::vector<PeerLayer> layers = peerLayers(file.path());
    ASSERT_EQ(layers.size(), 4u);
    // The transparency channel comes first in the file although it was passed last: planes 0 to 2
    // are the colours and plane 3 is id -1.
    const std::string rgba = "-1:" + hexOf(planes[3]) + ",0:" + hexOf(planes[0]) + ",1:" + hexOf(planes[1]) +
                             ",2:" + hexOf(planes[2]);
    // The length is given without the terminator: 4 bytes here, and 7 for the group's name, whose
    // umlaut takes two.
    EXPECT_EQ(layers[0].fields.at("name"), hexOf(std::span(reinterpret_cast<const uint8_t*>("Base"), 4)));
    EXPECT_EQ(layers[0].planes, rgba);
    // Four records for two layers and one group: "Base", the divider, the inner layer and the
    // group record.
    EXPECT_EQ(layers[1].fields.at("kind"), "group_end");
    const PeerLayer& layer = layers[2];
    EXPECT_EQ(layer.fields.at("name"),
              hexOf(std::span(reinterpret_cast<const uint8_t*>(unicode.data()), unicode.size())));
    EXPECT_EQ(layer.fields.at("blend"), hexOf(std::span(reinterpret_cast<const uint8_t*>("scrn"), 4)));
    EXPECT_EQ(layer.fields.at("opacity"), "128");
    EXPECT_EQ(layer.fields.at("parent"), "3");
    EXPECT_EQ(layer.fields.at("left"), "6");
    EXPECT_EQ(layer.fields.at("top"), "3");
    EXPECT_EQ(layer.fields.at("has_mask"), "1");
    EXPECT_EQ(layer.fields.at("mask_left"), "7");
    EXPECT_EQ(layer.fields.at("mask_bottom"), "6");
    EXPECT_EQ(layer.fields.at("layer_id"), "42");
    EXPECT_EQ(layer.planes, rgba);
    EXPECT_EQ(layers[3].fields.at("kind"), "group");
    EXPECT_EQ(layers[3].fields.at("name"), hexOf(std::span(reinterpret_cast<const uint8_t*>("Gr\xC3\xBCppe"), 7)));
    EXPECT_EQ(layers[3].fields.at("blend"), hexOf(std::span(reinterpret_cast<const uint8_t*>("mul "), 4)));
}

INSTANTIATE_TEST_SUITE_P(EveryDepth, NewDocumentDepths, ::testing::Values(8, 16, 32));

}  // namespace
