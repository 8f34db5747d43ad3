// Smart objects through the public library: the document's linked files and
// their embedded bytes (whole and in parts), placed layers' placements and
// the file each shows; layers that are not placed, ids the document holds no
// file of, damaged settings, bad arguments; failing allocations and reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/psdfilter.h"
#include "testing/psd_builder.h"
#include "testing/smart_object_builder.h"
#include "tests/api/api_document.h"
#include "tests/support/kernel_sweep.h"

namespace {

using fixture::Bytes;

// A PNG signature followed by a pattern, 308 bytes in all. It is no picture that could be decoded;
// these tests only carry the bytes through. Neighbouring bytes differ, so a read from a wrong
// offset would show.
Bytes pngBytes()
{
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (int i = 0; i < 300; ++i)
        b.push_back(static_cast<uint8_t>(i * 7));
    return b;
}

// Layers: 0 pixel, 1 placed (SoLd) showing "png-1", 2 placed (PlLd) showing
// an id the document holds no file of, 3 placed with damaged settings.
// Linked files: the PNG embedded, a JPEG linked from outside.
Bytes placedFile()
{
    fixture::Psd psd = fixture::Psd::rgb(16, 16).flatPlanes(255);
    fixture::LinkedFileSpec png;
    png.uniqueId = "png-1";
    png.fileName = u"duck.png";
    png.data = pngBytes();
    fixture::LinkedFileSpec outside;
    // This kind records a link only: a path and the size of the file, 4096, with no bytes of its
    // own.
    outside.kind = "liFE";
    outside.uniqueId = "jpeg-2";
    outside.fileName = u"photo.jpg";
    outside.fileType = "JPEG";
    outside.fullPath = u"/photos/photo.jpg";
    outside.fileSize = 4096;
    psd.documentBlocks = fixture::linkedFilesBlock({png, outside});
    fixture::PlacedSpec placed;
    placed.uniqueId = "png-1";
    // Clockwise from the top left, as x, y pairs: from (1, 2) to (9, 12). That is 8 by 10, the
    // size given below, so the picture is neither scaled nor turned, and it matches the rectangle
    // of layer a.
    const double corners[8] = {1, 2, 9, 2, 9, 12, 1, 12};
    std::copy(corners, corners + 8, placed.corners);
    placed.width = 8;
    placed.height = 10;
    placed.warpStyle = "warpCustom";
    // Sixteen points as x, y pairs, row by row, make 32 numbers; the last pair is the far corner
    // (8, 10).
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            placed.mesh.insert(placed.mesh.end(), {column * 8.0 / 3, row * 10.0 / 3});
    fixture::PlacedSpec missing;
    missing.uniqueId = "not-there";
    fixture::Layer pixel = fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    fixture::Layer a = fixture::Layer::at(2, 1, 12, 9).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    a.additional = fixture::smartObjectDataBlock(placed);
    fixture::Layer b = fixture::Layer::at(0, 0, 4, 4).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    b.additional = fixture::placedLayerBlock(missing);
    fixture::Layer c = fixture::Layer::at(0, 0, 4, 4).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    // The settings cut 40 bytes short, the block's length saying so.
    const Bytes whole = fixture::smartObjectDataBlock(placed);
    // The block begins with 12 bytes that its length does not count: signature, key and the length
    // itself, at offset 8. The length is rewritten big-endian, so 300 would become 00 00 01 2C.
    // The block thus stays well-formed within the file, and only the settings inside it end too
    // early.
    Bytes damaged(whole.begin(), whole.end() - 40);
    const uint32_t length = static_cast<uint32_t>(damaged.size() - 12);
    for (int i = 0; i < 4; ++i)
        damaged[8 + size_t(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
    c.additional = damaged;
    // The order here gives the layer indices that the tests rely on.
    psd.layers = {pixel, a, b, c};
    return psd.build();
}

TEST(ApiSmartObjects, LinkedFilesAndTheirBytes)
{
    fixture::ApiDocument doc(placedFile());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    // Starts at a value no count can have, so a call that wrote nothing would be caught.
    int count = -1;
    ASSERT_EQ(psdfilter_get_linked_file_count(doc.get(), &count), PSDFILTER_OK);
    ASSERT_EQ(count, 2);
    const psdfilter_linked_file* png = nullptr;
    ASSERT_EQ(psdfilter_get_linked_file(doc.get(), 0, &png), PSDFILTER_OK);
    EXPECT_STREQ(png->unique_id, "png-1");
    EXPECT_STREQ(png->file_name, "duck.png");
    // The type is given twice: trimmed for callers, and as the four characters stored.
    EXPECT_STREQ(png->file_type, "png");
    EXPECT_STREQ(png->stored_type, "png ");
    EXPECT_EQ(png->link, PSDFILTER_LINK_EMBEDDED);
    EXPECT_EQ(png->length, pngBytes().size());
    Bytes whole(png->length);
    ASSERT_EQ(psdfilter_read_linked_file(doc.get(), 0, 0, whole.data(), whole.size()), PSDFILTER_OK);
    EXPECT_EQ(whole, pngBytes());
    // A part from the middle must equal the same stretch of the whole, which shows that the offset
    // counts from the file's own first byte.
    Bytes part(10);
    ASSERT_EQ(psdfilter_read_linked_file(doc.get(), 0, 100, part.data(), part.size()), PSDFILTER_OK);
    EXPECT_EQ(part, Bytes(whole.begin() + 100, whole.begin() + 110));
    // Starts 5 bytes before the end and asks for 10, so it reaches past the 308 bytes and is
    // refused outright, not shortened.
    EXPECT_EQ(psdfilter_read_linked_file(doc.get(), 0, png->length - 5, part.data(), 10), PSDFILTER_ERR_ARGUMENT);
    // The largest offset plus 10 wraps round to 9, which a plain check of the sum against the
    // length would let through.
    EXPECT_EQ(psdfilter_read_linked_file(doc.get(), 0, ~uint64_t{0}, part.data(), 10), PSDFILTER_ERR_ARGUMENT);

    const psdfilter_linked_file* jpeg = nullptr;
    ASSERT_EQ(psdfilter_get_linked_file(doc.get(), 1, &jpeg), PSDFILTER_OK);
    EXPECT_EQ(jpeg->link, PSDFILTER_LINK_EXTERNAL);
    EXPECT_STREQ(jpeg->path, "/photos/photo.jpg");
    EXPECT_EQ(jpeg->file_size, 4096u);
    // The length counts embedded bytes only, so it is 0 here although the record knows the file's
    // size. Reading then gives "no data" rather than a bad argument.
    EXPECT_EQ(jpeg->length, 0u);
    EXPECT_EQ(psdfilter_read_linked_file(doc.get(), 1, 0, part.data(), 1), PSDFILTER_ERR_NO_DATA);
    EXPECT_EQ(psdfilter_get_linked_file(doc.get(), 2, &jpeg), PSDFILTER_ERR_INDEX);
    EXPECT_EQ(psdfilter_get_linked_file_count(nullptr, &count), PSDFILTER_ERR_ARGUMENT);
}

TEST(ApiSmartObjects, PlacementsAndTheFilesTheyShow)
{
    fixture::ApiDocument doc(placedFile());
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    EXPECT_EQ(doc.layer(1).kind, PSDFILTER_LAYER_SMART_OBJECT);
    const psdfilter_smart_object* o = nullptr;
    ASSERT_EQ(psdfilter_get_smart_object(doc.get(), 1, &o), PSDFILTER_OK);
    EXPECT_STREQ(o->unique_id, "png-1");
    // An index into the document's linked files, found by the id; -1, as for layer 2 below, means
    // that no file has it.
    EXPECT_EQ(o->linked_file, 0);
    EXPECT_EQ(o->linked_outside, 0);
    // Index 2 is the x of the top right corner, index 5 the y of the bottom right.
    EXPECT_EQ(o->corners[2], 9);
    EXPECT_EQ(o->corners[5], 12);
    EXPECT_EQ(o->has_perspective, 0);
    EXPECT_EQ(o->has_size, 1);
    EXPECT_EQ(o->width, 8);
    EXPECT_EQ(o->height, 10);
    // Not set by placedFile, so this is the value the builder writes by default.
    EXPECT_EQ(o->resolution, 72);
    EXPECT_STREQ(o->warp_style, "warpCustom");
    ASSERT_NE(o->mesh, nullptr);
    EXPECT_EQ(o->mesh_columns, 4u);
    EXPECT_EQ(o->mesh_rows, 4u);
    EXPECT_EQ(o->mesh[31], 10);
    // Asking twice gives the same record at the same address, so the first pointer still holds
    // after a second call.
    const psdfilter_smart_object* again = nullptr;
    ASSERT_EQ(psdfilter_get_smart_object(doc.get(), 1, &again), PSDFILTER_OK);
    EXPECT_EQ(again, o);

    ASSERT_EQ(psdfilter_get_smart_object(doc.get(), 2, &o), PSDFILTER_OK);
    EXPECT_STREQ(o->unique_id, "not-there");
    EXPECT_EQ(o->linked_file, -1);
    EXPECT_EQ(o->mesh, nullptr);

    // A pixel layer has no placement. The pointer still held layer 2's record, so the null check
    // shows that a failed call clears it and leaves nothing stale.
    EXPECT_EQ(psdfilter_get_smart_object(doc.get(), 0, &o), PSDFILTER_ERR_NO_DATA);
    EXPECT_EQ(o, nullptr);
    // The damage did not stop the document from opening; it is reported only when this layer's
    // placement is asked for.
    EXPECT_EQ(psdfilter_get_smart_object(doc.get(), 3, &o), PSDFILTER_ERR_READ);
    EXPECT_EQ(psdfilter_get_smart_object(doc.get(), 4, &o), PSDFILTER_ERR_INDEX);
    EXPECT_EQ(psdfilter_get_smart_object(doc.get(), 1, nullptr), PSDFILTER_ERR_ARGUMENT);
    // The damaged layer's pixels are read as any layer's.
    EXPECT_EQ(fixture::readLayer(doc.get(), 3, PSDFILTER_RGBA8).result, PSDFILTER_OK);
}

TEST(ApiSmartObjects, EveryFailingAllocationAndReadEndsCleanly)
{
    fixture::TempFile file(placedFile());
    // Follows the path a caller would take: the placement gives the index of the linked file,
    // whose bytes are then read and compared. o is used only once its call has succeeded.
    auto run = [&]() -> int32_t {
        psdfilter_document* doc = nullptr;
        int rc = psdfilter_open(file.c_str(), &doc);
        const psdfilter_smart_object* o = nullptr;
        if (rc == PSDFILTER_OK)
            rc = psdfilter_get_smart_object(doc, 1, &o);
        Bytes bytes(pngBytes().size());
        if (rc == PSDFILTER_OK)
            rc = psdfilter_read_linked_file(doc, o->linked_file, 0, bytes.data(), bytes.size());
        // A marker for a run that claimed success but gave wrong bytes. It is negative and would
        // pass the sweep's first check, so the sweep tests for it by itself.
        if (rc == PSDFILTER_OK && bytes != pngBytes())
            rc = -1000;
        psdfilter_close(doc);
        return rc;
    };
    // Run cleanly before counting, so that anything set up on first use is not mistaken for a
    // leak.
    ASSERT_EQ(run(), PSDFILTER_OK);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
        // A fault must come back as an error, not as altered bytes, and must leave nothing alive
        // behind it.
        fixture::sweepFaults(kind, run, [&](int32_t result, int64_t n) {
            EXPECT_LT(result, 0) << fixture::faultKindName(kind) << " " << n << " failed unnoticed";
            EXPECT_NE(result, -1000) << fixture::faultKindName(kind) << " " << n;
            EXPECT_EQ(fixture::LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
        });
    }
}

}  // namespace
