// A layer as a PNG: found by its index or its name, the size of the layer,
// with its place on the canvas in the PNG's oFFs chunk, which ImageMagick
// reads back as the page offset.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/png_bytes.h"
#include "tests/support/tool_run.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;

// oFFs's x, y and unit, or nothing.
std::vector<int64_t> offsetChunk(const std::string& path)
{
    // Gives an empty vector when the chunk is absent or not 9 bytes long, so a caller can test for
    // "no offset" with empty().
    const fixture::PngStructure png = fixture::parsePng(fixture::readFile(path));
    EXPECT_TRUE(png.error.empty()) << png.error;
    for (const fixture::PngChunk& chunk : png.chunks) {
        if (chunk.type != "oFFs" || chunk.data.size() != 9)
            continue;
        // Reads four bytes, highest first, as a signed number. The bytes are widened to unsigned
        // before the shift, so a set top bit does not overflow an int: FF FF FF FB comes back as
        // -5.
        auto s32 = [&](size_t at) {
            return static_cast<int32_t>(uint32_t{chunk.data[at]} << 24 | uint32_t{chunk.data[at + 1]} << 16 |
                                        uint32_t{chunk.data[at + 2]} << 8 | chunk.data[at + 3]);
        };
        return {s32(0), s32(4), chunk.data[8]};
    }
    return {};
}

// A layer 3 wide and 2 high. The arguments are top then left, the reverse of oFFs, which puts x
// first. Without pixels the record gets no channels; channel -1 is transparency.
fixture::Layer layerAt(int32_t top, int32_t left, const std::string& name, bool pixels = true)
{
    fixture::Layer layer = fixture::Layer::at(top, left, top + 2, left + 3);
    if (pixels)
        layer.flatChannel(-1, 255).flatChannel(0, 9).flatChannel(1, 8).flatChannel(2, 7);
    return layer.named(name);
}

TEST(CliLayerPngs, ALayerByIndexOrNameKeepsItsPlaceOnTheCanvas)
{
    WorkDir dir;
    fixture::Psd psd = fixture::Psd::rgb(20, 10).flatPlanes(0);
    // Indexes 0 to 3 in this order. Edge starts above and to the left of the canvas, which tests
    // negative offsets, and two layers share the name Twice.
    psd.layers = {layerAt(1, 2, "Sun"), layerAt(-3, -5, "Edge"), layerAt(4, 6, "Twice"), layerAt(5, 7, "Twice")};
    fixture::Layer group = layerAt(0, 0, "Sun", false);  // a name shared with a record without pixels
    // Makes the rectangle zero pixels wide, to go with the missing channels.
    group.right = group.left;
    psd.layers.push_back(group);
    fixture::writeFile(dir / "layers.psd", psd.build());

    struct Case {
        std::string layer;
        std::vector<int64_t> offset;
    };
    // Sun has top 1 and left 2, so its offset is {2, 1}, followed by unit 0 for pixels. Looking up
    // "Sun" must give index 0 although the empty record at index 4 has the same name.
    for (const Case& c : std::vector<Case>{{"0", {2, 1, 0}}, {"Sun", {2, 1, 0}}, {"Edge", {-5, -3, 0}}}) {
        SCOPED_TRACE(c.layer);
        const ToolRun run = runTool({"decode", dir / "layers.psd", dir / "layer.png", "--layer", c.layer});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(offsetChunk(dir / "layer.png"), c.offset);
    }
    // A picture of the whole canvas has no place to record, so the chunk is absent instead of
    // holding zeros.
    EXPECT_TRUE(offsetChunk(sample("poster.png")).empty());

    const ToolRun twice = runTool({"decode", dir / "layers.psd", dir / "layer.png", "--layer", "Twice"});
    EXPECT_EQ(twice.status, 1);
    // With two layers that both have pixels the tool does not pick one: it fails and lists their
    // indexes, 2 and 3, for the user to choose from.
    EXPECT_NE(twice.err.find("2 layers are named \"Twice\" (2, 3); give the index of one (FLT_ERR_LAYER_INDEX)"),
              std::string::npos)
        << twice.err;
    const ToolRun none = runTool({"decode", dir / "layers.psd", dir / "layer.png", "--layer", "Moon"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no layer is named \"Moon\""), std::string::npos) << none.err;
    EXPECT_EQ(runTool({"decode", dir / "layers.psd", dir / "layer.png", "--layer", ""}).status, 2);

    const ToolRun extract = runTool({"extract", dir / "layers.psd", dir / "layers"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    // extract must record the same place as decode does for a single layer, negative values
    // included.
    EXPECT_EQ(offsetChunk(dir / "layers/layer-001.png"), (std::vector<int64_t>{-5, -3, 0}));
    EXPECT_TRUE(offsetChunk(dir / "layers/merged.png").empty());

    // ImageMagick reads the place back as the page offset.
    if (!fixture::executable("/usr/bin/identify"))
        GTEST_SKIP() << "no ImageMagick (/usr/bin/identify)";
    // The same layer.png is overwritten by the runs above, so this check writes a file of its own
    // from the sample poster.
    ASSERT_EQ(runTool({"decode", sample("poster.psd"), dir / "sun.png", "--layer", "Sun"}).status, 0);
    int status = -1;
    const std::string page = fixture::runProgram({"/usr/bin/identify", "-format", "%X%Y", dir / "sun.png"}, &status);
    EXPECT_EQ(status, 0);
    // The format prints x then y, each with its sign, so this is 104 to the right and 8 down.
    EXPECT_EQ(page, "+104+8");
}

}  // namespace

#endif
