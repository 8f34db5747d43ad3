// encode through the writer: a transparent picture keeps its transparency,
// 16-bit PNGs make 16-bit documents, groups nest with their opacity and
// blend modes given by name, and standard input and output take the PNG and
// the file. Read back through the public library, and by psd-tools.
#ifdef PSDFILTER_CLI

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "tests/support/peer_process.h"
#include "tests/support/png_bytes.h"
#include "tests/support/tool_run.h"
#include "testing/psd_builder.h"

namespace {

using namespace tooltest;

// Holds one document open for a test's reads and closes it at the end of the scope. It has no copy
// rules of its own, so pass it by reference: a copy would hold the same handle and both
// destructors would close it.
struct Opened {
    psdfilter_document* doc = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal checks return from the function and do not
    // compile in a constructor. A failed open is therefore recorded and the test goes on to its
    // next line.
    explicit Opened(const std::string& path) { EXPECT_EQ(psdfilter_open(path.c_str(), &doc), PSDFILTER_OK) << path; }
    ~Opened() { psdfilter_close(doc); }
    psdfilter_info info() const
    {
        // Zeroed first, so a failed call still hands back defined values. The check cannot be an
        // ASSERT in a function that returns a value.
        psdfilter_info info{};
        EXPECT_EQ(psdfilter_get_info(doc, &info), PSDFILTER_OK);
        return info;
    }
    psdfilter_layer layer(int index) const
    {
        psdfilter_layer layer{};
        EXPECT_EQ(psdfilter_get_layer(doc, index, &layer), PSDFILTER_OK);
        return layer;
    }
};

// Red, green, blue and alpha of a small picture that is partly transparent.
std::vector<uint8_t> translucentPixels(uint32_t width, uint32_t height)
{
    // Alpha climbs evenly from 0 at the first pixel to 255 at the last: a 2x2 picture gets 0, 85,
    // 170 and 255. The divisor is the pixel count less one, so the picture needs at least two
    // pixels. Red wraps past 255 from the ninth pixel on (30 * 9 = 270 is stored as 14), which
    // does no harm since the tests compare with these same bytes.
    std::vector<uint8_t> rgba;
    for (uint32_t i = 0; i < width * height; ++i)
        rgba.insert(rgba.end(), {static_cast<uint8_t>(30 * i), static_cast<uint8_t>(200 - 7 * i), 90,
                                 static_cast<uint8_t>(i * 255 / (width * height - 1))});
    return rgba;
}

TEST(CliEncode, ATransparentPictureKeepsItsTransparency)
{
    WorkDir dir;
    const std::vector<uint8_t> rgba = translucentPixels(4, 3);
    // Colour type 6 is PNG's RGBA, here with 8 bits a sample.
    fixture::writeFile(dir / "glass.png", fixture::makePng(4, 3, 8, 6, rgba));
    const ToolRun run = runTool({"encode", dir / "glass.png", dir / "glass.psd"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;

    Opened file(dir / "glass.psd");
    const psdfilter_info info = file.info();
    EXPECT_EQ(info.layer_count, 1);
    EXPECT_TRUE(info.merged_has_transparency);
    EXPECT_TRUE(info.has_merged_data);
    // The layer takes its name from the PNG's file name, without folder or extension.
    EXPECT_STREQ(file.layer(0).name, "glass");
    std::vector<uint8_t> layer(rgba.size()), merged(rgba.size());
    // The row stride is 16 bytes, 4 pixels of 4 channels. The layer must match byte for byte, even
    // the colour under the pixel whose alpha is 0.
    ASSERT_EQ(psdfilter_read_layer(file.doc, 0, PSDFILTER_RGBA8, layer.data(), 16), PSDFILTER_OK);
    EXPECT_EQ(layer, rgba);
    // The merged image is stored over white at 8 bits: its colours come back
    // within half a stored level seen through the alpha (255 / 2a), its
    // transparency exactly.
    ASSERT_EQ(psdfilter_read_merged(file.doc, PSDFILTER_RGBA8, merged.data(), 16), PSDFILTER_OK);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        EXPECT_EQ(merged[i + 3], rgba[i + 3]) << "pixel " << i / 4;
        // Colour is compared just where alpha is above 0: over white a fully transparent pixel
        // keeps nothing of its colour, and the tolerance below would divide by zero.
        for (size_t c = 0; c < 3 && rgba[i + 3] > 0; ++c) {
            // The tolerance widens as alpha falls. The second pixel has alpha 23, so 255 / 46 + 1
            // allows about 6.5 levels, while the opaque last pixel is allowed 1.5. The added 1
            // leaves room for rounding on the way back.
            EXPECT_NEAR(merged[i + c], rgba[i + c], 255.0 / (2 * rgba[i + 3]) + 1) << "pixel " << i / 4;
        }
    }
}

TEST(CliEncode, SixteenBitLayersMakeASixteenBitDocument)
{
    WorkDir dir;
    std::vector<uint8_t> wide;  // 16-bit gray and alpha, big-endian
    // Each sample goes in high byte first, as PNG stores it. Samples such as 0x0102 have two
    // different bytes, so a swapped order or a trip through 8 bits would change them.
    for (uint16_t v : {0x0102, 0xFFFF, 0x8081, 0x4000, 0xFEDC, 0x1234})
        wide.insert(wide.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    fixture::writeFile(dir / "wide.png", fixture::makePng(3, 1, 16, 4, wide));
    fixture::writeFile(dir / "bottom.png", fixture::makePng(4, 2, 8, 0, {0, 50, 100, 150, 200, 250, 255, 1}));
    // The division binds before the plus, so the path is built first and the position is appended
    // to it as text.
    const ToolRun run = runTool({"encode", dir / "bottom.png", dir / "out.psd", "--layer", dir / "wide.png" + ",1,1"});
    ASSERT_EQ(run.status, 0) << run.err;

    Opened file(dir / "out.psd");
    // One 16-bit layer is enough to make the whole document 16-bit, though the background PNG has
    // 8 bits. Both pictures are gray, so the mode stays grayscale.
    EXPECT_EQ(file.info().depth, 16);
    EXPECT_EQ(file.info().mode, PSDFILTER_MODE_GRAYSCALE);
    std::vector<uint16_t> top(6), bottom(8);
    // Index 1 is the added layer, since records count from the bottom. A row is 3 pixels of gray
    // and alpha at 2 bytes each, so 12 bytes.
    ASSERT_EQ(psdfilter_read_layer(file.doc, 1, PSDFILTER_GRAYA16, top.data(), 12), PSDFILTER_OK);
    EXPECT_EQ(top, (std::vector<uint16_t>{0x0102, 0xFFFF, 0x8081, 0x4000, 0xFEDC, 0x1234}));
    ASSERT_EQ(psdfilter_read_layer(file.doc, 0, PSDFILTER_GRAY16, bottom.data(), 8), PSDFILTER_OK);
    // Widening multiplies by 257, which repeats the byte in both halves: 50 becomes 12850
    // (0x3232), 255 becomes 65535 and 1 becomes 257. Black and white thus stay at the ends of the
    // range.
    EXPECT_EQ(bottom, (std::vector<uint16_t>{0, 50 * 257, 100 * 257, 150 * 257, 200 * 257, 250 * 257, 65535, 257}));
}

TEST(CliEncode, GroupsNestWithTheirOpacityAndBlendModesByName)
{
    WorkDir dir;
    fixture::writeFile(dir / "bg.png", fixture::makePng(6, 4, 8, 2, std::vector<uint8_t>(6 * 4 * 3, 200)));
    fixture::writeFile(dir / "dot.png", fixture::makePng(2, 2, 8, 6, translucentPixels(2, 2)));
    // Options are read in order, bottom to top: a layer goes into the group most recently opened
    // and not yet ended. Outer's 50% is 127.5 of 255 and is stored as 128, while Burnt gives 128
    // directly. Inner names no settings, so the defaults show up below as pass-through and 255.
    const ToolRun run = runTool({"encode", dir / "bg.png", dir / "out.psd", "--group", "Outer,50%,multiply",
                                 "--layer", dir / "dot.png" + ",1,1,255,Screened,screen", "--group", "Inner",
                                 "--layer", dir / "dot.png" + ",3,2,128,Burnt,color-burn", "--end-group",
                                 "--end-group", "--layer", dir / "dot.png" + ",0,0,255,Top,lum"});
    ASSERT_EQ(run.status, 0) << run.err;

    // Records bottom first: bg, Outer's end, Screened, Inner's end, Burnt,
    // Inner, Outer, Top.
    Opened file(dir / "out.psd");
    ASSERT_EQ(file.info().layer_count, 8);
    struct Expected {
        const char* name;
        int kind;
        const char* blend;
        int opacity;
        // The index of the enclosing group's start record, or -1 at the top level. A group's start
        // lies above its contents, so parents have higher indexes than their children: Burnt (4)
        // is in Inner (5), which is in Outer (6). An end record names the group it closes.
        int parent;
    };
    const Expected expected[] = {
        {"bg", PSDFILTER_LAYER_PIXEL, "norm", 255, -1},
        {"</Layer group>", PSDFILTER_LAYER_GROUP_END, "norm", 255, 6},
        {"Screened", PSDFILTER_LAYER_PIXEL, "scrn", 255, 6},
        {"</Layer group>", PSDFILTER_LAYER_GROUP_END, "norm", 255, 5},
        {"Burnt", PSDFILTER_LAYER_PIXEL, "idiv", 128, 5},
        {"Inner", PSDFILTER_LAYER_GROUP_START, "pass", 255, 6},
        {"Outer", PSDFILTER_LAYER_GROUP_START, "mul ", 128, -1},
        {"Top", PSDFILTER_LAYER_PIXEL, "lum ", 255, -1},
    };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const psdfilter_layer layer = file.layer(i);
        EXPECT_STREQ(layer.name, expected[i].name);
        EXPECT_EQ(layer.kind, expected[i].kind);
        // The blend mode of an end record is left out of the comparison; its name, kind, opacity
        // and parent are still held to the table.
        if (layer.kind != PSDFILTER_LAYER_GROUP_END) {
            EXPECT_STREQ(layer.blend, expected[i].blend);
        }
        EXPECT_EQ(layer.opacity, expected[i].opacity);
        EXPECT_EQ(layer.parent, expected[i].parent);
    }

    // The skip comes after the library's own checks, so those count even on a machine without
    // psd-tools.
    if (!fixture::havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed for /usr/bin/python3";
    int status = -1;
    // The script prints depth, name, blend mode and opacity, going down into groups. The split
    // drops the enum's class name. The two end records do not come out as layers, so eight records
    // give six lines.
    const std::string tree = fixture::runProgram(
        {fixture::kPeerPython, "-c",
         "import sys\n"
         "from psd_tools import PSDImage\n"
         "def walk(group, depth):\n"
         "    for layer in group:\n"
         "        print(depth, layer.name, str(layer.blend_mode).split('.')[-1], layer.opacity)\n"
         "        if layer.is_group():\n"
         "            walk(layer, depth + 1)\n"
         "walk(PSDImage.open(sys.argv[1]), 0)\n",
         dir / "out.psd"},
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tree, "0 bg NORMAL 255\n"
                    "0 Outer MULTIPLY 128\n"
                    "1 Screened SCREEN 255\n"
                    "1 Inner PASS_THROUGH 255\n"
                    "2 Burnt COLOR_BURN 128\n"
                    "0 Top LUMINOSITY 255\n");
}

TEST(CliEncode, StandardInputAndOutputTakeThePngAndTheFile)
{
    WorkDir dir;
    fixture::writeFile(dir / "in.png", fixture::makePng(5, 3, 8, 2, std::vector<uint8_t>(5 * 3 * 3, 77)));
    fixture::writeFile(dir / "dot.png", fixture::makePng(2, 2, 8, 6, translucentPixels(2, 2)));
    ASSERT_EQ(runTool({"encode", "in.png", "file.psd"}, dir.path().string()).status, 0);
    // Both ends are pipes, which cannot be seeked, so the PNG has to be read and the file written
    // straight through.
    const ToolRun piped =
        runToolInShell("T=\"$0\"; cat in.png | \"$T\" encode - - | cat > piped.psd; exit $?", {}, dir.path().string());
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Equal bytes mean that neither the input's name nor the way the output is written leaves a
    // trace in the file.
    EXPECT_EQ(slurp(dir / "piped.psd"), slurp(dir / "file.psd"));
    // Here the background comes from a file and the added layer from standard input. With no name
    // given, that layer is called "stdin".
    const ToolRun redirected =
        runToolInShell("T=\"$0\"; \"$T\" encode in.png - --layer -,1,1 < dot.png > layered.psd; exit $?", {},
                       dir.path().string());
    ASSERT_EQ(redirected.status, 0) << redirected.err;
    Opened file(dir / "layered.psd");
    ASSERT_EQ(file.info().layer_count, 2);
    EXPECT_STREQ(file.layer(1).name, "stdin");
    EXPECT_EQ(file.layer(1).left, 1);
    // Standard input can be read through just once, so asking for it as both background and layer
    // is a usage error, status 2, and not a failed run.
    const ToolRun twice = runToolInShell("T=\"$0\"; \"$T\" encode - out.psd --layer - < in.png; exit $?", {},
                                         dir.path().string());
    EXPECT_EQ(twice.status, 2) << twice.err;
}

}  // namespace

#endif
