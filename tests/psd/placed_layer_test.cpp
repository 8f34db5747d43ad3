// Placed layers: the linked file's id, corners, perspective, size,
// resolution and warp, from smart-object data (SoLd, SoLE) and from the
// older placed-layer block; meshes of one patch and quilts; meshes that do
// not fit their grid; failing allocations.
#include <gtest/gtest.h>

#include <string>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/placed_layer.h"
#include "testing/psd_builder.h"
#include "testing/smart_object_builder.h"
#include "tests/support/result_print.h"
#include "tests/support/kernel_sweep.h"

namespace {

using fixture::Bytes;
using fixture::PlacedSpec;

// Builds a 16 x 16 RGB document whose one layer carries layerBlocks as its additional data, so
// layers[0] is the layer under test. An empty argument gives a layer with no placement block.
Bytes documentWith(const Bytes& layerBlocks)
{
    fixture::Psd psd = fixture::Psd::rgb(16, 16).flatPlanes(9);
    fixture::Layer layer = fixture::Layer::at(0, 0, 4, 4).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3);
    layer.additional = layerBlocks;
    psd.layers.push_back(layer);
    return psd.build();
}

// Parses and reads in its constructor, so a test only looks at result and layer afterwards. The
// source is built from bytes.data(), and members are initialised in declaration order, so bytes
// must stay declared before source.
struct Read {
    Bytes bytes;
    psd::MemorySource source;
    psd::Document document;
    psd::PlacedLayer layer;
    psd::Result result = psd::Result::Ok;
    explicit Read(Bytes b) : bytes(std::move(b)), source(bytes.data(), bytes.size())
    {
        result = psd::parseDocument(source, psd::ParseOptions{}, &document);
        // The first failure is kept in result; layers[0] is touched only once the parse has given
        // a layer list.
        if (result == psd::Result::Ok)
            result = psd::readPlacedLayer(source, document, document.layers[0], &layer);
    }
};

// A 4 x 4 mesh over a 10 x 20 picture, its inner points pulled right.
std::vector<double> bentMesh()
{
    // Points go in row by row as x, y pairs, so the point at row r, column c starts at index 2 *
    // (4 * r + c). Rows 1 and 2 move right by 2 along their whole length, their end columns
    // included: there x runs from 2 to 12 instead of 0 to 10.
    std::vector<double> mesh;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            mesh.insert(mesh.end(), {column * 10.0 / 3 + (row == 1 || row == 2 ? 2 : 0), row * 20.0 / 3});
    return mesh;
}

TEST(PlacedLayer, SmartObjectDataGivesTheFileCornersSizeAndMesh)
{
    PlacedSpec spec;
    spec.uniqueId = "b1c2d3";
    // Corners are x, y pairs going round the box from (2, 3) by way of (12.5, 3) and (12.5, 23) to
    // (2, 23).
    const double corners[8] = {2, 3, 12.5, 3, 12.5, 23, 2, 23};
    std::copy(corners, corners + 8, spec.corners);
    // Differs from the corners only in the y of the second and third points, 4 and 22, so a reader
    // that copied the corners into the perspective would fail at index 3.
    spec.perspective = {2, 3, 12.5, 4, 12.5, 22, 2, 23};
    spec.width = 10;
    spec.height = 20;
    spec.resolution = 300;
    spec.warpStyle = "warpCustom";
    const double bounds[4] = {0, 0, 10, 20};
    std::copy(bounds, bounds + 4, spec.bounds);
    spec.mesh = bentMesh();
    // The same placement is stored under both keys; the key alone decides linkedOutside.
    for (const char* key : {"SoLd", "SoLE"}) {
        SCOPED_TRACE(key);
        Read r(documentWith(fixture::smartObjectDataBlock(spec, key)));
        ASSERT_EQ(r.result, psd::Result::Ok);
        EXPECT_EQ(r.document.layers[0].kind, psd::LayerKind::SmartObject);
        const psd::PlacedLayer& p = r.layer;
        EXPECT_TRUE(p.fromSmartObjectData);
        EXPECT_EQ(p.linkedOutside, std::string(key) == "SoLE");
        EXPECT_EQ(p.uniqueIdText(), "b1c2d3");
        EXPECT_EQ(p.corners[2], 12.5);
        EXPECT_EQ(p.corners[7], 23);
        EXPECT_TRUE(p.hasPerspective);
        EXPECT_EQ(p.perspective[3], 4);
        EXPECT_TRUE(p.hasSize);
        EXPECT_EQ(p.width, 10);
        EXPECT_EQ(p.height, 20);
        EXPECT_EQ(p.resolution, 300);
        EXPECT_EQ(p.warpStyleText(), "warpCustom");
        EXPECT_EQ(p.warpBounds[2], 10);
        EXPECT_EQ(p.warpBounds[3], 20);
        // The counts are asserted before the mesh is indexed: 4 x 4 points of two values are 32
        // numbers, the last of them at 2 * 15 + 1.
        ASSERT_EQ(p.meshColumns, 4u);
        ASSERT_EQ(p.meshRows, 4u);
        ASSERT_EQ(p.mesh.size(), 32u);
        EXPECT_EQ(p.mesh[2 * 5], 10.0 / 3 + 2);  // row 1, column 1
        EXPECT_EQ(p.mesh[2 * 15 + 1], 20);
    }
}

TEST(PlacedLayer, TheOlderPlacedLayerBlockAndAQuiltOfPatches)
{
    PlacedSpec spec;
    spec.uniqueId = "older";
    // Moves the x of the second and third corners, the box's right-hand side.
    spec.corners[2] = spec.corners[4] = 8;
    spec.warpStyle = "warpCustom";
    spec.quilt = true;
    // Neighbouring patches share a column of points, so two patches of 4 columns take 4 + 3 = 7.
    spec.meshColumns = 7;  // two patches across
    spec.meshRows = 4;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 7; ++column)
            spec.mesh.insert(spec.mesh.end(), {column * 4.0 / 6, row * 4.0 / 3});
    Read r(documentWith(fixture::placedLayerBlock(spec)));
    ASSERT_EQ(r.result, psd::Result::Ok);
    EXPECT_FALSE(r.layer.fromSmartObjectData);
    EXPECT_EQ(r.layer.uniqueIdText(), "older");
    EXPECT_EQ(r.layer.corners[2], 8);
    EXPECT_FALSE(r.layer.hasPerspective);
    EXPECT_EQ(r.layer.meshColumns, 7u);
    EXPECT_EQ(r.layer.meshRows, 4u);
    // 7 x 4 points of two values each.
    EXPECT_EQ(r.layer.mesh.size(), 56u);
    // With both blocks the smart-object data is read.
    PlacedSpec newer = spec;
    // The newer data differs in its id and has no mesh, so an id or mesh taken from the older
    // block would show.
    newer.uniqueId = "newer";
    newer.mesh.clear();
    // The older block goes first, so simply taking the first block found would give the wrong id.
    Bytes blocks = fixture::placedLayerBlock(spec);
    const Bytes data = fixture::smartObjectDataBlock(newer);
    blocks.insert(blocks.end(), data.begin(), data.end());
    Read both(documentWith(blocks));
    ASSERT_EQ(both.result, psd::Result::Ok);
    EXPECT_EQ(both.layer.uniqueIdText(), "newer");
    EXPECT_TRUE(both.layer.mesh.size() == 0);
}

TEST(PlacedLayer, MeshesThatDoNotFitTheirGridAndLayersWithoutPlacementAreRefused)
{
    PlacedSpec spec;
    spec.warpStyle = "warpCustom";
    spec.mesh = bentMesh();
    spec.mesh.resize(30);  // 15 points for a 4 x 4 grid
    Read odd(documentWith(fixture::smartObjectDataBlock(spec)));
    // The refusal leaves the id empty as well as the mesh, so a caller finds no half-filled layer.
    EXPECT_EQ(odd.result, psd::Result::Format);
    EXPECT_EQ(odd.layer.mesh.size(), 0u);
    EXPECT_EQ(odd.layer.uniqueIdLength, 0u);
    Read none(documentWith({}));
    // isPlacedLayer lets a caller ask beforehand; reading a layer it denies ends in Format and not
    // in an empty Ok.
    EXPECT_FALSE(psd::isPlacedLayer(none.document, none.document.layers[0]));
    EXPECT_EQ(none.result, psd::Result::Format);
}

TEST(PlacedLayer, EveryFailingAllocationEndsTheReadCleanly)
{
    PlacedSpec spec;
    spec.warpStyle = "warpCustom";
    spec.mesh = bentMesh();
    const Bytes bytes = documentWith(fixture::smartObjectDataBlock(spec));
    // Parsed once, outside the sweep, so that the failures fall on readPlacedLayer and the parse
    // need not be repeated.
    psd::MemorySource source(bytes.data(), bytes.size());
    psd::Document document;
    ASSERT_EQ(psd::parseDocument(source, psd::ParseOptions{}, &document), psd::Result::Ok);
    // Taken after the parse because the document stays alive through the sweep and its memory
    // belongs in the baseline.
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    fixture::sweepFaults(
        KRN_FAULT_ALLOC,
        [&] {
            // Local to the run, so the layer is destroyed before the counts are compared; memory
            // still held then is a leak.
            psd::PlacedLayer layer;
            return psd::readPlacedLayer(source, document, document.layers[0], &layer);
        },
        [&](psd::Result result, int64_t n) {
            EXPECT_EQ(result, psd::Result::NoMemory) << "allocation " << n;
            EXPECT_EQ(fixture::LiveCounts::now(), before) << "allocation " << n;
        });
}

}  // namespace
