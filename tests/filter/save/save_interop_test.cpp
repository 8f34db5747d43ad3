// Files fltSave writes, read back by independent PSD readers: psd-tools,
// ImageMagick and GIMP (batch mode). Pixels, and for layered files the
// rectangles, names, opacity and blend modes, must be what was saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "filter/filter.h"
#include "tests/support/peer_process.h"
#include "testing/psd_builder.h"
#include "tests/support/save_fixture.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::executable;
using fixture::fromHex;
using fixture::havePsdTools;
using fixture::kPeerConvert;
using fixture::kPeerPython;
using fixture::layerInfoAt;
using fixture::OwnedBitmap;
using fixture::OwnedList;
using fixture::RecordingScope;
using fixture::runProgram;
using fixture::TempFile;
using fixture::testSaveCall;

// The GIMP test skips itself when nothing executable sits at this path.
constexpr const char* kGimp = "/usr/bin/gimp";

// Helper scripts are found through the source directory given at build time, so the result does
// not depend on the directory the tests are started from.
const std::string kPeers = std::string(PSDFILTER_SOURCE_DIR) + "/tests/peers";

// Built from the byte range rather than from a C string, so zero bytes inside the data survive.
std::string toText(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// ---------------------------------------------------------------------------
// What a test saves, and what every reader must find.

struct ExpectedLayer {
    // The rectangle as a reader should show it, after the orientation is applied: the turned layer
    // is stored 4 x 2 but expected as 2 x 4. The rectangle may reach past the image.
    int32_t left, top, width, height;
    // The name as a reader should find it, which is the generated one when the layer was saved
    // with an empty name.
    std::string name;
    // Runs from 0 to 255. The GIMP test converts it to a percentage and the ImageMagick test
    // multiplies it into the alpha.
    uint8_t opacity;
    // Four characters with the padding space kept, as in "mul ".
    std::string blendKey;
    Bytes rgb;    // red, green, blue (or one gray sample) a pixel, rows from the top
    Bytes alpha;  // one sample a pixel
};

// Filled from the bitmaps handed to fltSave and not from the saved file, so an error in the writer
// cannot leak into what the readers are compared with.
struct Expected {
    int32_t width = 0, height = 0;
    int32_t channels = 0;  // 1 gray or bitmap, 3 colour
    bool paletted = false;
    // Gray, indexed and 1-bit images are expanded to three samples too, so one comparison serves
    // all modes. Layer colours differ: they keep a single sample for gray.
    Bytes rgb;  // the merged image, three samples a pixel
    std::vector<ExpectedLayer> layers;
};

// The colours a bitmap shows, three samples a pixel.
Bytes shownColours(const BitmapHandle& b)
{
    Bytes out;
    for (int32_t y = 0; y < b.height; ++y) {
        // Asking for the row by number leaves the storage order and padding of the rows to the
        // library; y = 0 is the top row here.
        const uint8_t* row = krnBitmapRow(&b, y);
        for (int32_t x = 0; x < b.width; ++x) {
            if (b.bitsPerPixel == 24) {
                // Samples of a 24-bit row are taken in stored order, which is already red, green,
                // blue.
                out.insert(out.end(), row + 3 * x, row + 3 * x + 3);
                continue;
            }
            // In a 1-bit row the leftmost pixel is the highest bit of its byte. For x = 10 the
            // byte is 10 >> 3 = 1 and the shift is 7 - 2 = 5.
            const int index = b.bitsPerPixel == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
            // Palette entries are read from index 2 down to 0 because they hold blue first, while
            // the output wants red first.
            out.insert(out.end(), {b.palette[index][2], b.palette[index][1], b.palette[index][0]});
        }
    }
    return out;
}

// Reduces three-sample colours to one by keeping the first of each triple. This loses nothing for
// a gray palette, where the three are equal, and would be wrong for a coloured one.
Bytes everyThird(const Bytes& rgb)
{
    Bytes out;
    for (size_t i = 0; i < rgb.size(); i += 3)
        out.push_back(rgb[i]);
    return out;
}

// Pixel (x, y) of layer `seed`.
void paint(OwnedBitmap& b, int seed)
{
    // At 24 bits x below counts samples, not pixels, so the three channels of a pixel differ and a
    // swapped channel shows up. With seed 1 the top row starts 37, 48, 59; sums above 255 wrap in
    // the cast.
    const int bytes = b.bitmap.bitsPerPixel / 8;
    for (int32_t y = 0; y < b.bitmap.height; ++y)
        for (int32_t x = 0; x < b.bitmap.width * bytes; ++x)
            b.row(y)[x] = static_cast<uint8_t>(seed * 37 + x * 11 + y * 29 + (x * y) % 7);
}

// A save and its expectations, kept while the readers run.
struct Scenario {
    // Also read by the round-trip tests, which take a label starting with "bitmap" to mean 1 bit
    // per pixel. Renaming a label can therefore change what is expected.
    std::string label;
    // Lets the ImageMagick test leave out palette files when the installed program cannot read
    // them.
    bool indexed = false;
    // Lets the psd-tools test leave out 1-bit images whose last byte is only partly used.
    bool bitmapWidthNotByteAligned = false;
    // The file belongs to the scenario, so the scenario has to outlive the readers that are given
    // its path.
    TempFile file{Bytes{}, ".psd"};
    Expected expected;
};

// Returns nothing because ASSERT_EQ leaves the function by a plain return. If the save fails, the
// expectations keep their zero and empty defaults and the failure is already recorded.
void saveFlat(Scenario& s, OwnedBitmap& image, int32_t bpp)
{
    RecordingScope scope;
    SaveCall call = testSaveCall(s.file.path(), image.get(), bpp);
    ASSERT_EQ(fltSave(&call), FLT_SUCCESS) << s.label;
    s.expected.width = image.bitmap.width;
    s.expected.height = image.bitmap.height;
    s.expected.channels = bpp == 24 ? 3 : 1;
    s.expected.paletted = bpp == 8 && krnBitmapIsGray(image.get()) != 1;
    // Colours are copied out as plain bytes, so the bitmap may be destroyed as soon as this
    // returns.
    s.expected.rgb = shownColours(image.bitmap);
}

// Small images, or `large` ones with a side beyond 30,000, which are saved
// as PSB files (version 2).
std::vector<std::unique_ptr<Scenario>> flatScenarios(bool large = false)
{
    std::vector<std::unique_ptr<Scenario>> out;
    // Builds one case: makes the bitmap, lets setUp give it palette and pixels, then saves it. The
    // bitmap dies with the call, while the file and expectations live on in the scenario.
    auto add = [&](const std::string& label, int32_t w, int32_t h, int32_t bpp, auto setUp) {
        auto s = std::make_unique<Scenario>();
        // The size goes after the name, so large cases keep the prefix that the tests look for.
        s->label = large ? label + ", " + std::to_string(w) + " x " + std::to_string(h) : label;
        // Compared with the bare label and not with s->label, which carries the size for large
        // images and would no longer match.
        s->indexed = label == "indexed";
        // True for 19 (remainder 3) and 30001 (remainder 1), false for 24 and 30008.
        s->bitmapWidthNotByteAligned = bpp == 1 && w % 8 != 0;
        OwnedBitmap image(w, h, bpp);
        setUp(image);
        saveFlat(*s, image, bpp);
        out.push_back(std::move(s));
    };
    // The large form is wide and only two rows high, which passes the 30,000 limit at little cost
    // in pixels.
    add("rgb", large ? 30001 : 13, large ? 2 : 7, 24, [](OwnedBitmap& b) { paint(b, 1); });
    // The large form is tall where the others are wide, so the height alone has to trigger the PSB
    // format.
    add("gray", large ? 2 : 9, large ? 30001 : 5, 8, [](OwnedBitmap& b) {
        krnBitmapGrayPalette(b.get());
        paint(b, 2);
    });
    // Same depth as the gray case; the colour palette is what sets the two apart.
    add("indexed", large ? 30001 : 11, large ? 2 : 4, 8, [](OwnedBitmap& b) {
        fixture::setColourPalette(b.get());
        paint(b, 3);
    });
    // Both widths are multiples of 8 (30008 = 3751 x 8), so this case is read by psd-tools in both
    // sizes.
    add("bitmap, entry 0 white", large ? 30008 : 24, large ? 2 : 3, 1, [](OwnedBitmap& b) {
        fixture::setTwoColourPalette(b.get(), 255, 0);
        paint(b, 4);
    });
    // Leaves a partly filled last byte: 19 is two bytes and 3 bits, 30001 is 3750 bytes and 1 bit.
    add("bitmap 19 wide", large ? 30001 : 19, large ? 2 : 3, 1, [](OwnedBitmap& b) {
        fixture::setTwoColourPalette(b.get(), 255, 0);
        paint(b, 7);
    });
    // The palette is the other way round from the two cases above, so a writer that ignored the
    // palette order would give inverted colours. The small form is 19 wide and is skipped for
    // psd-tools; the large one is read.
    add("bitmap, entry 0 black", large ? 30008 : 19, large ? 2 : 3, 1, [](OwnedBitmap& b) {
        fixture::setTwoColourPalette(b.get(), 0, 255);
        paint(b, 5);
    });
    return out;
}

// Layers of several sizes and positions (one partly outside the image, one
// turned), supplied and generated transparency, names, opacity, blend keys.
// A `large` image is 30,001 wide, saved as PSB, and so is its third layer.
std::unique_ptr<Scenario> layeredScenario(int32_t bpp, bool large = false)
{
    auto s = std::make_unique<Scenario>();
    s->label = std::string(bpp == 24 ? "layered rgb" : "layered gray") + (large ? ", 30001 x 9" : "");
    const int32_t width = large ? 30001 : 12;
    OwnedBitmap image(width, 9, bpp);
    // Has to come before the expectations are taken: at 8 bits the shown colours are looked up in
    // this palette.
    krnBitmapGrayPalette(image.get());
    paint(image, 6);

    // The third layer has the size of the image itself, so in the large scenario its rows also
    // pass 30,000 pixels.
    OwnedBitmap a(5, 4, bpp), b(3, 6, bpp), c(width, 9, bpp), d(4, 2, bpp);
    OwnedBitmap alphaA(5, 4, 8), alphaB(3, 6, 8);
    // The width serves as the seed. The four widths differ, so the layers get different pixels and
    // a mix-up between them is noticed.
    for (OwnedBitmap* layer : {&a, &b, &c, &d}) {
        krnBitmapGrayPalette(layer->get());
        paint(*layer, static_cast<int>(layer->bitmap.width));
    }
    // Falls from 255 at the top left to 255 - 200 - 3 = 52 at the bottom right. No sample reaches
    // 0, so the colours of this layer are compared in full.
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 5; ++x)
            alphaA.row(y)[x] = static_cast<uint8_t>(255 - 50 * x - y);
    // A checkerboard of 0 and 255. Its zero samples are what the rule for fully transparent pixels
    // in the ImageMagick and GIMP tests is there for.
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 3; ++x)
            alphaB.row(y)[x] = (x + y) % 2 ? 255 : 0;
    // Set after painting, so the pixels were laid out in the stored 4 x 2 shape and the turn is
    // left to fltSave.
    d.bitmap.orientation = 6;  // shows 2 wide, 4 high

    OwnedList list;
    // The order must match the bitmaps added to the list below, because layer i is described by
    // infos[i]. The second layer starts at row 4 and is 6 high, so its last row, 9, lies below the
    // image, whose last row is 8.
    std::vector<LayerInfo> infos = {
        layerInfoAt(2, 1, "Sky", 255, "norm"),
        layerInfoAt(width - 4, 4, "Partly outside", 200, "mul "),
        layerInfoAt(0, 0, "", 128, "norm"),
        layerInfoAt(5, 3, "Turned layer", 255, "norm"),
    };
    // Only the first two layers bring their own transparency; for the other two a fully opaque
    // channel is expected.
    infos[0].alphaBitmap = alphaA.get();
    infos[1].alphaBitmap = alphaB.get();
    // "Turned layer" ends at index 12, so these bytes lie behind its terminator. They must not
    // reach the file or change the name that readers see.
    std::strcpy(infos[3].name + 20, "garbage after the terminator");
    for (OwnedBitmap* layer : {&a, &b, &c, &d})
        list.add(layer->get());

    RecordingScope scope;
    // The call holds plain pointers to the list, the infos and the bitmaps, all of them locals
    // that must stay alive until fltSave returns.
    SaveCall call = testSaveCall(s->file.path(), image.get(), bpp);
    call.layerList = list.list;
    call.layerInfos = infos.data();
    call.layerCount = 4;
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed save is recorded
    // here and the scenario is still returned.
    EXPECT_EQ(fltSave(&call), FLT_SUCCESS);

    Expected& e = s->expected;
    e.width = width;
    e.height = 9;
    e.channels = bpp == 24 ? 3 : 1;
    // The merged image is expected to be the bitmap passed to the call, not a blend of the layers.
    e.rgb = shownColours(image.bitmap);
    OwnedBitmap* bitmaps[] = {&a, &b, &c, &d};
    for (int i = 0; i < 4; ++i) {
        // Works on a copy because turning changes the bitmap. Reorienting the copy gives width,
        // height and rows as a reader sees them.
        BitmapHandle shown{};
        krnBitmapCopy(&shown, bitmaps[i]->get(), FLT_BITMAP_SIZE_TAG);
        krnBitmapReorient(&shown, &shown, FLT_BITMAP_SIZE_TAG, 1);
        // The blend key is cut to exactly four characters instead of being read up to a
        // terminator. The name is read as a C string and so stops before the garbage placed above.
        ExpectedLayer layer{infos[i].left, infos[i].top, shown.width, shown.height, infos[i].name,
                            infos[i].opacity, std::string(infos[i].blendKey, 4), {}, {}};
        // A layer saved without a name gets one made from its index. Here that is the third layer,
        // expected as "KOLT  2".
        if (layer.name.empty())
            layer.name = "KOLT  " + std::to_string(i);
        layer.rgb = shownColours(shown);
        if (bpp == 8)
            layer.rgb = everyThird(layer.rgb);
        // A supplied alpha is read with the coordinates of the shown bitmap. This holds because
        // neither layer that has one is turned; a turned layer with alpha would need its alpha
        // turned here as well.
        const BitmapHandle* alpha = infos[i].alphaBitmap;
        for (int32_t y = 0; y < shown.height; ++y)
            for (int32_t x = 0; x < shown.width; ++x)
                layer.alpha.push_back(alpha ? krnBitmapRow(alpha, y)[x] : 255);
        krnBitmapFree(&shown);
        e.layers.push_back(layer);
    }
    return s;
}

// ---------------------------------------------------------------------------
// psd-tools

struct PsdToolsView {
    // The script prints width and height first, and those are the two values the test uses.
    std::vector<int> image;  // width height mode channels depth
    std::map<int, Bytes> merged;
    Bytes mergedRgb;
    struct Layer {
        // Right and bottom are exclusive: a layer at left 2 with width 5 has right 7.
        int left, top, right, bottom, opacity;
        std::string blendKey, name;
        // Keyed by the channel number in the file: 0 upwards for the colours, -1 for transparency.
        std::map<int, Bytes> channels;
    };
    std::vector<Layer> layers;
};

// Runs the helper script and parses its text output, one record a line, where the first word says
// what the rest means. Lines with another first word are ignored.
PsdToolsView readWithPsdTools(const std::string& path)
{
    int status = 0;
    const std::string out = runProgram({kPeerPython, kPeers + "/psd_tools_read.py", path}, &status);
    EXPECT_EQ(status, 0) << path;
    PsdToolsView view;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "image") {
            int v;
            // Stops at the first thing that is not a number or at the end of the line, so the
            // record may have any length.
            while (in >> v)
                view.image.push_back(v);
        } else if (kind == "merged") {
            int c;
            std::string hex;
            in >> c >> hex;
            view.merged[c] = fromHex(hex);
        } else if (kind == "merged_rgb") {
            std::string hex;
            in >> hex;
            view.mergedRgb = fromHex(hex);
        } else if (kind == "layer") {
            PsdToolsView::Layer layer{};
            // Read only to step over the column: layers are stored in the order they are printed.
            int index;
            std::string name;
            in >> index >> layer.left >> layer.top >> layer.right >> layer.bottom >> layer.opacity >>
                layer.blendKey >> name;
            // The key arrives with underscores for spaces, since a space would end the word for
            // the stream. "mul_" becomes "mul " again.
            for (char& ch : layer.blendKey)
                if (ch == '_')
                    ch = ' ';
            // Names travel as hex digits, so spaces and bytes outside ASCII cannot break up the
            // line.
            layer.name = toText(fromHex(name));
            view.layers.push_back(layer);
        } else if (kind == "channel") {
            int index, id;
            std::string hex;
            in >> index >> id >> hex;
            // A layer's record must come before its channels; otherwise at() throws instead of
            // writing out of bounds.
            view.layers.at(static_cast<size_t>(index)).channels[id] = fromHex(hex);
        }
    }
    return view;
}

TEST(SaveInterop, PsdToolsReadsEveryModeWithIdenticalPixels)
{
    if (!havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed for " << kPeerPython;
    auto scenarios = flatScenarios();
    for (auto& large : flatScenarios(true))
        scenarios.push_back(std::move(large));
    for (const auto& s : scenarios) {
        // psd-tools sizes packed 1-bit rows as width / 8 rounded down, so it
        // reads only bitmaps whose width is a multiple of 8.
        if (s->bitmapWidthNotByteAligned)
            continue;
        const PsdToolsView view = readWithPsdTools(s->file.path());
        // Has to be fatal, because the next two lines index the vector, which stays empty when the
        // script prints nothing.
        ASSERT_GE(view.image.size(), 2u) << s->label;
        EXPECT_EQ(view.image[0], s->expected.width) << s->label;
        EXPECT_EQ(view.image[1], s->expected.height) << s->label;
        EXPECT_EQ(view.mergedRgb, s->expected.rgb) << s->label;
        EXPECT_TRUE(view.layers.empty()) << s->label;
    }
}

TEST(SaveInterop, PsdToolsReadsLayers)
{
    if (!havePsdTools())
        GTEST_SKIP() << "psd-tools is not installed for " << kPeerPython;
    // Both depths in both file versions: the large scenarios are PSB.
    for (const auto& [bpp, large] : {std::pair{24, false}, std::pair{8, false}, std::pair{24, true}, std::pair{8, true}}) {
        const auto s = layeredScenario(bpp, large);
        const PsdToolsView view = readWithPsdTools(s->file.path());
        EXPECT_EQ(view.mergedRgb, s->expected.rgb) << s->label;
        // Fatal because the loop below indexes both lists with the same i.
        ASSERT_EQ(view.layers.size(), s->expected.layers.size()) << s->label;
        for (size_t i = 0; i < view.layers.size(); ++i) {
            const auto& got = view.layers[i];
            const ExpectedLayer& want = s->expected.layers[i];
            const std::string where = s->label + ", layer " + std::to_string(i);
            EXPECT_EQ(got.left, want.left) << where;
            EXPECT_EQ(got.top, want.top) << where;
            EXPECT_EQ(got.right, want.left + want.width) << where;
            EXPECT_EQ(got.bottom, want.top + want.height) << where;
            EXPECT_EQ(got.name, want.name) << where;
            EXPECT_EQ(got.opacity, want.opacity) << where;
            EXPECT_EQ(got.blendKey, want.blendKey) << where;
            // Three colours and transparency make 4 channels, gray and transparency make 2. Fatal,
            // since at() below throws for a missing channel.
            ASSERT_EQ(got.channels.size(), bpp == 24 ? 4u : 2u) << where;
            EXPECT_EQ(got.channels.at(-1), want.alpha) << where;
            if (bpp == 24) {
                // The channels come as separate planes, so they are woven into pixel order before
                // the comparison.
                Bytes rgb;
                for (size_t k = 0; k < want.alpha.size(); ++k)
                    for (int c = 0; c < 3; ++c)
                        rgb.push_back(got.channels.at(c).at(k));
                EXPECT_EQ(rgb, want.rgb) << where;
            } else {
                EXPECT_EQ(got.channels.at(0), want.rgb) << where;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// ImageMagick

// ImageMagick's own policy (Debian's) refuses images wider or taller than
// 16,000 pixels; this one, found first through MAGICK_CONFIGURE_PATH, lets
// it read sides up to the 300,000 a PSB file holds.
class LargeImagePolicy {
public:
    // The temporary path is used as a directory, because ImageMagick looks for policy.xml inside
    // the directories of its configure path.
    LargeImagePolicy()
    {
        ::mkdir(dir_.c_str(), 0700);
        const std::string policy = "<policymap>\n"
                                   "  <policy domain=\"resource\" name=\"width\" value=\"300KP\"/>\n"
                                   "  <policy domain=\"resource\" name=\"height\" value=\"300KP\"/>\n"
                                   "</policymap>\n";
        fixture::writeFile(file(), Bytes(policy.begin(), policy.end()));
    }
    // The file goes first: rmdir removes only an empty directory.
    ~LargeImagePolicy()
    {
        std::remove(file().c_str());
        ::rmdir(dir_.c_str());
    }
    // A copy would delete the directory while the other object still relies on it.
    LargeImagePolicy(const LargeImagePolicy&) = delete;
    LargeImagePolicy& operator=(const LargeImagePolicy&) = delete;
    std::vector<std::string> environment() const { return {"MAGICK_CONFIGURE_PATH=" + dir_.path()}; }

private:
    std::string file() const { return dir_.path() + "/policy.xml"; }
    TempFile dir_;
};

std::vector<std::string> imageMagickEnvironment()
{
    // Created at the first call and kept until the program ends, so all ImageMagick runs share one
    // directory.
    static const LargeImagePolicy policy;
    return policy.environment();
}

// Returns the raw samples of one frame from the program's standard output. Frame 0 is the merged
// image and frame i + 1 is layer i. The depth of 8 makes it one byte a sample.
Bytes convertPixels(const std::string& path, int frame, const char* format)
{
    int status = 0;
    const std::string out =
        runProgram({kPeerConvert, "psd:" + path + "[" + std::to_string(frame) + "]", "-depth", "8",
                    std::string(format) + ":-"},
                   &status, imageMagickEnvironment());
    EXPECT_EQ(status, 0) << path << " frame " << frame;
    return Bytes(out.begin(), out.end());
}

// Whether this ImageMagick reads an indexed PSD file it wrote itself (6.9.11
// refuses every one as an "improper image header").
bool imageMagickReadsIndexed()
{
    // Tries it out instead of checking a version: makes a small four-colour palette image,
    // converts it to PSD, then reads that file back. The status of the last run is the answer.
    TempFile png(Bytes{}, ".png"), psd(Bytes{}, ".psd");
    int status = 0;
    runProgram({kPeerConvert, "-size", "4x4", "plasma:", "-colors", "4", "PNG8:" + png.path()}, &status);
    runProgram({kPeerConvert, png.path(), "psd:" + psd.path()}, &status);
    runProgram({kPeerConvert, "psd:" + psd.path(), "info:"}, &status);
    return status == 0;
}

TEST(SaveInterop, ImageMagickReadsEveryModeWithIdenticalPixels)
{
    if (!executable(kPeerConvert))
        GTEST_SKIP() << kPeerConvert << " is not installed";
    const bool readsIndexed = imageMagickReadsIndexed();
    auto scenarios = flatScenarios();
    for (auto& large : flatScenarios(true))
        scenarios.push_back(std::move(large));
    for (const auto& s : scenarios) {
        if (s->indexed && !readsIndexed)
            continue;
        EXPECT_EQ(convertPixels(s->file.path(), 0, "rgb"), s->expected.rgb) << s->label;
        int status = 0;
        // The format is printed once per image, so a single line ending in 1 also shows that a
        // flat file brings no extra layers.
        const std::string info = runProgram({kPeerConvert, "psd:" + s->file.path(), "-format", "%w %h %n\n", "info:"},
                                            &status, imageMagickEnvironment());
        EXPECT_EQ(info, std::to_string(s->expected.width) + " " + std::to_string(s->expected.height) + " 1\n")
            << s->label;
    }
}

TEST(SaveInterop, ImageMagickReadsLayers)
{
    if (!executable(kPeerConvert))
        GTEST_SKIP() << kPeerConvert << " is not installed";
    for (const auto& [bpp, large] : {std::pair{24, false}, std::pair{8, false}, std::pair{24, true}, std::pair{8, true}}) {
        const auto s = layeredScenario(bpp, large);
        const std::string& path = s->file.path();
        EXPECT_EQ(convertPixels(path, 0, "rgb"), s->expected.rgb) << s->label;
        int status = 0;
        // Without a frame number all frames are described, one line each, with the merged image
        // first.
        const std::string info =
            runProgram({kPeerConvert, "psd:" + path, "-format", "%s|%w|%h|%X|%Y|%[compose]|%l\n", "info:"}, &status,
                       imageMagickEnvironment());
        std::istringstream lines(info);
        std::string line;
        std::getline(lines, line);  // the merged image
        for (size_t i = 0; i < s->expected.layers.size(); ++i) {
            const ExpectedLayer& want = s->expected.layers[i];
            const std::string where = s->label + ", layer " + std::to_string(i);
            ASSERT_TRUE(std::getline(lines, line)) << where;
            // ImageMagick writes offsets with an explicit sign, zero included: 2 is "+2" and 0 is
            // "+0". Negative numbers already carry theirs.
            auto sign = [](int v) { return (v < 0 ? "" : "+") + std::to_string(v); };
            const std::string compose = want.blendKey == "mul " ? "Multiply" : "Over";
            // The first layer, for example, must read "1|5|4|+2|+1|Over|Sky". The scene number is
            // i + 1 because the merged image is scene 0.
            EXPECT_EQ(line, std::to_string(i + 1) + "|" + std::to_string(want.width) + "|" +
                                std::to_string(want.height) + "|" + sign(want.left) + "|" + sign(want.top) + "|" +
                                compose + "|" + want.name)
                << where;

            // ImageMagick folds the layer's opacity into its alpha.
            const Bytes pixels = convertPixels(path, static_cast<int>(i + 1), bpp == 24 ? "rgba" : "graya");
            const size_t step = bpp == 24 ? 4 : 2;
            ASSERT_EQ(pixels.size(), want.alpha.size() * step) << where;
            Bytes colours, alpha, wantAlpha;
            for (size_t k = 0; k < want.alpha.size(); ++k) {
                // Takes all samples of the pixel except the last, which is the alpha: three of
                // four for colour, one of two for gray.
                colours.insert(colours.end(), pixels.begin() + long(k * step), pixels.begin() + long(k * step + step - 1));
                alpha.push_back(pixels[k * step + step - 1]);
                // The "Partly outside" layer has opacity 200, so its alpha of 255 is expected as
                // 200 and its 0 stays 0.
                wantAlpha.push_back(static_cast<uint8_t>(std::lround(want.alpha[k] * want.opacity / 255.0)));
            }
            // Fully transparent pixels carry no colour worth comparing.
            for (size_t k = 0; k < want.alpha.size(); ++k)
                if (want.alpha[k] == 0)
                    for (size_t c = 0; c + 1 < step; ++c)
                        colours[k * (step - 1) + c] = want.rgb[k * (step - 1) + c];
            EXPECT_EQ(colours, want.rgb) << where;
            // One step of difference is allowed, since the program may round the product of alpha
            // and opacity differently.
            for (size_t k = 0; k < alpha.size(); ++k)
                EXPECT_NEAR(alpha[k], wantAlpha[k], 1) << where << " pixel " << k;
        }
    }
}

// ---------------------------------------------------------------------------
// GIMP

struct GimpLayer {
    int x, y, width, height;
    // A percentage from 0 to 100, unlike the 0 to 255 of the expectations.
    double opacity;
    int mode;
    std::string name;
    int channels = 0;
    // Interleaved, with `channels` samples for each pixel.
    Bytes samples;
};

// Loads every file in one GIMP run; one list of layers per file.
std::vector<std::vector<GimpLayer>> readWithGimp(const std::vector<std::string>& paths, bool* ran)
{
    const Bytes script = fixture::readFile(kPeers + "/gimp_read.scm");
    // The script's definitions and one call per file are joined into a single Scheme expression,
    // so GIMP, which is slow to start, runs once for all files.
    std::string program = "(begin " + toText(script);
    std::vector<std::unique_ptr<TempFile>> outputs;
    for (const std::string& path : paths) {
        // One output file for each input, in the same order; the results are matched to the paths
        // by position alone.
        outputs.push_back(std::make_unique<TempFile>());
        program += " (psd-dump \"" + path + "\" \"" + outputs.back()->path() + "\")";
    }
    program += ")";
    // Serves as GIMP's home and settings directory, so the user's own configuration neither
    // affects the run nor is changed by it.
    TempFile home;
    ::mkdir(home.c_str(), 0700);
    int status = 0;
    // Runs without interface, data or fonts, and in a new instance. The second batch command is
    // what ends GIMP; without it the process would stay open after the first.
    runProgram({kGimp, "-i", "-n", "-d", "-f", "-b", program, "-b", "(gimp-quit 0)"}, &status,
        {"GIMP2_DIRECTORY=" + home.path(), "HOME=" + home.path()});
    // GIMP leaves files of its own in this directory, so a plain rmdir would not be enough.
    std::system(("rm -rf '" + home.path() + "'").c_str());
    *ran = status == 0;

    std::vector<std::vector<GimpLayer>> result;
    for (const auto& output : outputs) {
        std::vector<GimpLayer> layers;
        // A file GIMP produced no output for counts as empty text and yields an empty list.
        std::istringstream lines(::access(output->c_str(), R_OK) == 0 ? toText(output->read()) : "");
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string kind;
            int index;
            in >> kind;
            if (kind == "layer") {
                GimpLayer layer{};
                in >> index >> layer.x >> layer.y >> layer.width >> layer.height >> layer.opacity >> layer.mode;
                // The name is the rest of the line and may contain spaces. The space that
                // separates it from the mode is still in front and is dropped next.
                std::getline(in, layer.name);
                layer.name.erase(0, 1);
                layers.push_back(layer);
            } else if (kind == "pixels") {
                in >> index;
                GimpLayer& layer = layers.at(static_cast<size_t>(index));
                in >> layer.channels;
                int v;
                while (in >> v)
                    layer.samples.push_back(static_cast<uint8_t>(v));
            }
        }
        // Added even when empty, so that result[i] always belongs to paths[i].
        result.push_back(layers);
    }
    return result;
}

TEST(SaveInterop, GimpReadsEveryModeAndLayers)
{
    if (!executable(kGimp))
        GTEST_SKIP() << kGimp << " is not installed";
    // Small images only: GIMP is given the version 1 files of both kinds.
    auto flat = flatScenarios();
    std::vector<std::unique_ptr<Scenario>> layered;
    layered.push_back(layeredScenario(24));
    layered.push_back(layeredScenario(8));
    std::vector<std::string> paths;
    for (const auto& s : flat)
        paths.push_back(s->file.path());
    for (const auto& s : layered)
        paths.push_back(s->file.path());
    bool ran = false;
    const auto views = readWithGimp(paths, &ran);
    // Fatal, because the lists below are indexed on the assumption that each file was loaded.
    ASSERT_TRUE(ran) << "GIMP failed to load one of the files";

    // Colours as GIMP shows them: red, green, blue, and alpha when there is one.
    auto split = [](const GimpLayer& layer, Bytes* colours, Bytes* alpha) {
        // The pixel length follows from the layer's own channel count, 3 or 4 here, so one
        // function serves images with and without alpha.
        const size_t step = static_cast<size_t>(layer.channels);
        for (size_t k = 0; k + step <= layer.samples.size(); k += step) {
            colours->insert(colours->end(), layer.samples.begin() + long(k), layer.samples.begin() + long(k) + 3);
            if (alpha && step == 4)
                alpha->push_back(layer.samples[k + 3]);
        }
    };

    // A file without layers comes in as one layer holding the merged image.
    for (size_t f = 0; f < flat.size(); ++f) {
        const Scenario& s = *flat[f];
        ASSERT_EQ(views[f].size(), 1u) << s.label;
        const GimpLayer& layer = views[f][0];
        EXPECT_EQ(layer.width, s.expected.width) << s.label;
        EXPECT_EQ(layer.height, s.expected.height) << s.label;
        Bytes colours;
        split(layer, &colours, nullptr);
        EXPECT_EQ(colours, s.expected.rgb) << s.label;
    }

    for (size_t f = 0; f < layered.size(); ++f) {
        const Scenario& s = *layered[f];
        // The layered files were put after the flat ones in `paths`, so their results start at
        // flat.size().
        const auto& layers = views[flat.size() + f];
        ASSERT_EQ(layers.size(), s.expected.layers.size()) << s.label;
        for (size_t i = 0; i < layers.size(); ++i) {
            const GimpLayer& got = layers[i];
            const ExpectedLayer& want = s.expected.layers[i];
            const std::string where = s.label + ", layer " + std::to_string(i);
            EXPECT_EQ(got.x, want.left) << where;
            EXPECT_EQ(got.y, want.top) << where;
            EXPECT_EQ(got.width, want.width) << where;
            EXPECT_EQ(got.height, want.height) << where;
            EXPECT_EQ(got.name, want.name) << where;
            // An opacity of 200 is expected as 200 x 100 / 255, about 78.43 percent.
            EXPECT_NEAR(got.opacity, want.opacity * 100.0 / 255.0, 1e-6) << where;
            EXPECT_EQ(got.mode, want.blendKey == "mul " ? 30 : 28) << where;  // multiply, normal
            ASSERT_EQ(got.channels, 4) << where;
            Bytes colours, alpha;
            split(got, &colours, &alpha);
            // Compared exactly: GIMP keeps the layer's opacity apart from its alpha, so nothing is
            // folded in as with ImageMagick.
            EXPECT_EQ(alpha, want.alpha) << where;
            Bytes wantColours = want.rgb;
            // GIMP's samples hold red, green and blue for gray layers too, while the expectation
            // has one value a pixel, so that value is repeated three times.
            if (s.expected.channels == 1) {
                wantColours.clear();
                for (uint8_t v : want.rgb)
                    wantColours.insert(wantColours.end(), 3, v);
            }
            // Fully transparent pixels carry no colour worth comparing.
            for (size_t k = 0; k < want.alpha.size(); ++k)
                if (want.alpha[k] == 0)
                    for (size_t c = 0; c < 3; ++c)
                        colours.at(k * 3 + c) = wantColours.at(k * 3 + c);
            EXPECT_EQ(colours, wantColours) << where;
        }
    }
}

// ---------------------------------------------------------------------------
// Our own reader

FileInfo describe(const std::string& path, LoadCall* loadCall, int32_t* result)
{
    FileInfo info{};
    const int32_t file = krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    EXPECT_GE(file, 0) << path;
    // With a null loadCall the call describes the file as a whole; with one it describes the layer
    // chosen by its layerIndex.
    FileInfoCall call{file, &info, loadCall};
    *result = fltInfo(&call);
    krnFileClose(file);
    return info;
}

TEST(SaveRoundTrip, FltInfoDescribesSavedFiles)
{
    for (const auto& s : flatScenarios()) {
        int32_t result = 0;
        const FileInfo info = describe(s->file.path(), nullptr, &result);
        ASSERT_EQ(result, FLT_SUCCESS) << s->label;
        EXPECT_EQ(info.width, s->expected.width) << s->label;
        EXPECT_EQ(info.height, s->expected.height) << s->label;
        // rfind with position 0 tests for a prefix. Gray and indexed images both expect 8, because
        // both have one expected channel.
        const int32_t bpp = s->label.rfind("bitmap", 0) == 0 ? 1 : s->expected.channels == 3 ? 24 : 8;
        EXPECT_EQ(info.bitsPerPixel, bpp) << s->label;
        EXPECT_STREQ(info.compression, "Run Length") << s->label;
        EXPECT_EQ(info.xResolution, 72) << s->label;
        EXPECT_EQ(info.layers, 0) << s->label;
    }
    for (int32_t bpp : {24, 8}) {
        const auto s = layeredScenario(bpp);
        int32_t result = 0;
        const FileInfo info = describe(s->file.path(), nullptr, &result);
        ASSERT_EQ(result, FLT_SUCCESS) << s->label;
        EXPECT_EQ(info.layers, 4) << s->label;
        for (size_t i = 0; i < s->expected.layers.size(); ++i) {
            const ExpectedLayer& want = s->expected.layers[i];
            // A fresh structure for each layer, so a position left over from the previous layer
            // cannot pass the checks. The size tag has to be set before the call.
            LayerInfo layerInfo{};
            layerInfo.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
            LoadCall load{};
            load.layerIndex = static_cast<int32_t>(i);
            load.layerInfo = &layerInfo;
            const FileInfo layer = describe(s->file.path(), &load, &result);
            ASSERT_EQ(result, FLT_SUCCESS) << s->label << " " << i;
            EXPECT_EQ(layer.width, want.width) << s->label << " " << i;
            EXPECT_EQ(layer.height, want.height) << s->label << " " << i;
            EXPECT_EQ(layerInfo.left, want.left) << s->label << " " << i;
            EXPECT_EQ(layerInfo.top, want.top) << s->label << " " << i;
        }
    }
}

// Rows fltLoad delivers, gathered into a bitmap of the given shape.
struct Delivered {
    BitmapHandle rows{};
    // Compared with the height afterwards, which catches rows that are delivered twice or left
    // out.
    int32_t calls = 0;
    ~Delivered() { krnBitmapFree(&rows); }
};

// Called by fltLoad for each row. The row is placed by its number and not by the order of calls,
// so delivery from the bottom up works as well.
int32_t gatherRow(void*, BitmapHandle*, uint8_t* row, int32_t, int32_t rowNumber, int32_t, void* data)
{
    auto* d = static_cast<Delivered*>(data);
    ++d->calls;
    uint8_t* target = krnBitmapRow(&d->rows, rowNumber);
    if (!target)
        return FLT_ERR_READ;
    // Copies a full line of our own bitmap, so the delivered rows must have the same width and
    // depth. loadBack sees to that by setting up both bitmaps alike.
    std::memcpy(target, row, static_cast<size_t>(d->rows.bytesPerLine));
    return FLT_SUCCESS;
}

// Loads the merged image (layerIndex -1) or one layer at bpp; the delivered
// rows land in `out`, with the palette fltLoad gave the target.
int32_t loadBack(const std::string& path, int32_t bpp, int32_t width, int32_t height, int32_t layerIndex,
                 Delivered* out, BitmapHandle* alpha)
{
    // Only describes the wanted shape to fltLoad and receives the palette. The pixels arrive
    // through the callback and are gathered in out->rows, the bitmap allocated here.
    BitmapHandle target{};
    krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, width, height, bpp);
    krnBitmapInit(&out->rows, FLT_BITMAP_SIZE_TAG, width, height, bpp);
    krnBitmapAllocate(&out->rows, 1);
    LayerInfo info{};
    info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    info.alphaBitmap = alpha;
    LoadCall call{};
    call.fileName = path.c_str();
    call.bitmap = &target;
    call.rowCallback = gatherRow;
    call.callbackData = out;
    // What selects the merged image is the null layerInfo in the next line; the index is then
    // merely kept from being negative.
    call.layerIndex = layerIndex < 0 ? 0 : layerIndex;
    call.layerInfo = layerIndex < 0 ? nullptr : &info;
    const int32_t result = fltLoad(&call);
    // The gathered rows hold palette indexes at 1 and 8 bits, so shownColours needs the palette
    // that the load put into the target.
    std::memcpy(out->rows.palette, target.palette, sizeof target.palette);
    out->rows.paletteColours = target.paletteColours;
    krnBitmapFree(&target);
    return result;
}

TEST(SaveRoundTrip, FltLoadReadsBackTheMergedImageOfEveryMode)
{
    for (const auto& s : flatScenarios()) {
        const int32_t bpp = s->label.rfind("bitmap", 0) == 0 ? 1 : s->expected.channels == 3 ? 24 : 8;
        // Declared inside the loop, so the count starts at 0 and the rows are freed for every
        // file.
        Delivered d;
        ASSERT_EQ(loadBack(s->file.path(), bpp, s->expected.width, s->expected.height, -1, &d, nullptr),
                  FLT_SUCCESS)
            << s->label;
        EXPECT_EQ(d.calls, s->expected.height) << s->label;
        EXPECT_EQ(shownColours(d.rows), s->expected.rgb) << s->label;
    }
}

TEST(SaveRoundTrip, FltLoadReadsBackEveryLayerAndTheMergedImage)
{
    for (int32_t bpp : {24, 8}) {
        const auto s = layeredScenario(bpp);
        Delivered merged;
        ASSERT_EQ(loadBack(s->file.path(), bpp, s->expected.width, s->expected.height, -1, &merged, nullptr),
                  FLT_SUCCESS);
        EXPECT_EQ(shownColours(merged.rows), s->expected.rgb) << s->label;
        for (size_t i = 0; i < s->expected.layers.size(); ++i) {
            const ExpectedLayer& want = s->expected.layers[i];
            const std::string where = s->label + ", layer " + std::to_string(i);
            Delivered d;
            // Starts out empty and is filled by the load. It belongs to the test, which frees it
            // at the end of the round.
            BitmapHandle alpha{};
            ASSERT_EQ(loadBack(s->file.path(), bpp, want.width, want.height, static_cast<int32_t>(i), &d, &alpha),
                      FLT_SUCCESS)
                << where;
            EXPECT_EQ(d.calls, want.height) << where;
            const Bytes colours = shownColours(d.rows);
            EXPECT_EQ(bpp == 24 ? colours : everyThird(colours), want.rgb) << where;
            Bytes gotAlpha;
            // The loops follow the size of the alpha that came back, so a missing or wrongly sized
            // one gives a list of another length and fails the comparison.
            for (int32_t y = 0; y < alpha.height; ++y)
                for (int32_t x = 0; x < alpha.width; ++x)
                    gotAlpha.push_back(krnBitmapRow(&alpha, y)[x]);
            EXPECT_EQ(gotAlpha, want.alpha) << where;
            krnBitmapFree(&alpha);
        }
    }
}

// PSB files (fltLoad reads version 1 only): the public library, over the
// same parser and decoders, gives back every pixel saved.
TEST(SaveRoundTrip, PublicLibraryReadsBackLargeImages)
{
    // The bytes go into a buffer owned by the caller, which stays alive until after
    // psdfilter_close. The lambda returns nothing, as its ASSERT_EQ checks require.
    const auto open = [](const Scenario& s, psdfilter_document** doc, Bytes* bytes) {
        *bytes = s.file.read();
        ASSERT_EQ(psdfilter_open_memory(bytes->data(), bytes->size(), doc), 0) << s.label;
        psdfilter_info info{};
        ASSERT_EQ(psdfilter_get_info(*doc, &info), 0) << s.label;
        // Version 2 is PSB. This confirms that a side beyond 30,000 really led to the large
        // format.
        EXPECT_EQ(info.version, 2) << s.label;
        EXPECT_EQ(int32_t(info.width), s.expected.width) << s.label;
        EXPECT_EQ(int32_t(info.height), s.expected.height) << s.label;
        EXPECT_EQ(info.layer_count, int(s.expected.layers.size())) << s.label;
    };
    for (const auto& s : flatScenarios(true)) {
        Bytes bytes;
        psdfilter_document* doc = nullptr;
        open(*s, &doc, &bytes);
        Bytes rgb(s->expected.rgb.size());
        // The last argument is the distance between rows in bytes. It equals the row length, 90003
        // for a width of 30001, so the result has no padding and compares directly.
        EXPECT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGB8, rgb.data(), size_t(s->expected.width) * 3), 0)
            << s->label;
        EXPECT_EQ(rgb, s->expected.rgb) << s->label;
        psdfilter_close(doc);
    }
    for (int32_t bpp : {24, 8}) {
        const auto s = layeredScenario(bpp, true);
        Bytes bytes;
        psdfilter_document* doc = nullptr;
        open(*s, &doc, &bytes);
        Bytes rgb(s->expected.rgb.size());
        EXPECT_EQ(psdfilter_read_merged(doc, PSDFILTER_RGB8, rgb.data(), size_t(s->expected.width) * 3), 0);
        EXPECT_EQ(rgb, s->expected.rgb) << s->label;
        for (size_t i = 0; i < s->expected.layers.size(); ++i) {
            const ExpectedLayer& want = s->expected.layers[i];
            const std::string where = s->label + ", layer " + std::to_string(i);
            psdfilter_layer layer{};
            ASSERT_EQ(psdfilter_get_layer(doc, int(i), &layer), 0) << where;
            EXPECT_EQ(layer.left, want.left) << where;
            EXPECT_EQ(layer.top, want.top) << where;
            EXPECT_EQ(layer.right - layer.left, want.width) << where;
            EXPECT_EQ(layer.bottom - layer.top, want.height) << where;
            EXPECT_EQ(std::string(layer.name), want.name) << where;
            EXPECT_EQ(layer.opacity, want.opacity) << where;
            // The whole key is compared, including the space at the end of "mul ".
            EXPECT_EQ(std::string(layer.blend), want.blendKey) << where;
            // Colour layers are fetched with 4 bytes a pixel and gray ones with 2, alpha last in
            // both, and `step` must agree with the format because it sets the buffer size and the
            // row distance.
            const int format = bpp == 24 ? PSDFILTER_RGBA8 : PSDFILTER_GRAYA8;
            const size_t step = bpp == 24 ? 4 : 2;
            Bytes pixels(want.alpha.size() * step);
            ASSERT_EQ(psdfilter_read_layer(doc, int(i), format, pixels.data(), size_t(want.width) * step), 0) << where;
            Bytes colours, alpha;
            for (size_t k = 0; k < want.alpha.size(); ++k) {
                colours.insert(colours.end(), pixels.begin() + long(k * step), pixels.begin() + long(k * step + step - 1));
                alpha.push_back(pixels[k * step + step - 1]);
            }
            EXPECT_EQ(colours, want.rgb) << where;
            // Alpha comes back as it was saved, without the opacity applied, so no tolerance is
            // needed, and the colours of transparent pixels are compared as well.
            EXPECT_EQ(alpha, want.alpha) << where;
        }
        psdfilter_close(doc);
    }
}

}  // namespace
