// psdfilter_render_smart_object: placed layers drawn from the PNG, JPEG or
// PSD they embed, through their corners and mesh; layers that cannot be
// drawn (not placed, not embedded, of another type, damaged, folding,
// beyond the pixel limit) say why and keep their stored pixels; failing
// allocations and reads end cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/psdfilter.h"
#include "testing/psd_builder.h"
#include "testing/smart_object_builder.h"
#include "tests/api/api_document.h"
#include "tests/support/jpeg_bytes.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/png_bytes.h"

namespace {

using fixture::Bytes;

// 8 x 8 RGBA: colours from the position, alpha falling to the right.
Bytes pictureRgba()
{
    // Rows run from the top and pixels from the left, so the pixel at (x, y) starts at (y * 8 + x)
    // * 4, the index the tests compare with. No product wraps: at x = 7 the samples are 210, y *
    // 30, 130 and 115.
    Bytes rgba;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            rgba.insert(rgba.end(), {uint8_t(x * 30), uint8_t(y * 30), uint8_t(200 - x * 10), uint8_t(255 - x * 20)});
    return rgba;
}

Bytes pngOfPicture()
{
    // Bit depth 8 and colour type 6 are PNG's RGBA, the layout pictureRgba returns.
    return fixture::makePng(8, 8, 8, 6, pictureRgba());
}

// One placed layer for documentOf. The id names the linked file to show and replaces whatever
// uniqueId the spec holds. The rectangle goes top, left, bottom, right, while at() takes left
// first: a picture at left 2, top 3 has the rectangle 3, 2, 11, 10.
struct Placed {
    std::string id;
    fixture::PlacedSpec spec;
    int32_t top, left, bottom, right;  // the layer's rectangle
};

// A document of the given linked files and placed layers, with a pixel
// layer first.
Bytes documentOf(const std::vector<fixture::LinkedFileSpec>& files, const std::vector<Placed>& layers)
{
    fixture::Psd psd = fixture::Psd::rgb(24, 24).flatPlanes(255);
    psd.documentBlocks = fixture::linkedFilesBlock(files);
    // This layer takes index 0, so the entry i of the layers argument is the layer i + 1 of the
    // document.
    psd.layers.push_back(fixture::Layer::at(0, 0, 2, 2).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3));
    for (const Placed& p : layers) {
        // The stored pixels are a flat 7, 8, 9, far from the pictures' colours, so a drawing that
        // merely handed them back would not pass for the embedded file.
        fixture::Layer layer = fixture::Layer::at(p.top, p.left, p.bottom, p.right)
                                   .flatChannel(-1, 255)
                                   .flatChannel(0, 7)
                                   .flatChannel(1, 8)
                                   .flatChannel(2, 9);
        fixture::PlacedSpec spec = p.spec;
        spec.uniqueId = p.id;
        layer.additional = fixture::smartObjectDataBlock(spec);
        psd.layers.push_back(layer);
    }
    return psd.build();
}

// The type is the four-character code as stored, trailing space included ("png "). The kind stays
// at the builder's default, which the tests use for embedded files.
fixture::LinkedFileSpec embedded(const std::string& id, const std::string& type, Bytes data)
{
    fixture::LinkedFileSpec f;
    f.uniqueId = id;
    f.fileType = type;
    f.data = std::move(data);
    return f;
}

// The corners go clockwise from the top left as x, y pairs. Width and height are the picture's own
// size, so the two together set the scale: at(0, 0, 8, 8, 16, 16) draws a 16 x 16 picture at half
// size.
fixture::PlacedSpec at(double left, double top, double right, double bottom, double width, double height)
{
    fixture::PlacedSpec spec;
    const double corners[8] = {left, top, right, top, right, bottom, left, bottom};
    std::copy(corners, corners + 8, spec.corners);
    spec.width = width;
    spec.height = height;
    return spec;
}

// Draws the layer into a tightly packed buffer of its own rectangle, so the pixel (0, 0) of the
// result is the layer's top left corner and not the canvas's. The render's code goes to result and
// is left to the caller to check, since some tests expect it to fail.
Bytes drawn(psdfilter_document* doc, int index, int* result, int format = PSDFILTER_RGBA8)
{
    psdfilter_layer layer{};
    psdfilter_get_layer(doc, index, &layer);
    const size_t width = size_t(layer.right - layer.left), height = size_t(layer.bottom - layer.top);
    const size_t bytes = psdfilter_format_bytes(format);
    Bytes out(width * height * bytes);
    *result = psdfilter_render_smart_object(doc, index, format, out.data(), width * bytes);
    return out;
}

TEST(ApiSmartObjectRender, APngPlacedOneToOneIsItsPixels)
{
    fixture::ApiDocument doc(
        documentOf({embedded("png", "png ", pngOfPicture())}, {{"png", at(2, 3, 10, 11, 8, 8), 3, 2, 11, 10}}));
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    int result = 0;
    const Bytes out = drawn(doc.get(), 1, &result);
    ASSERT_EQ(result, PSDFILTER_OK) << psdfilter_error_text(result);
    const Bytes rgba = pictureRgba();
    // Away from the picture's edges (which fade into the transparent around it).
    for (int y = 2; y < 6; ++y)
        for (int x = 2; x < 6; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(out[size_t(y * 8 + x) * 4 + size_t(c)], rgba[size_t(y * 8 + x) * 4 + size_t(c)], 1)
                    << x << "," << y << "," << c;
    // The same drawing at 16 bits: eight bytes a pixel, and 257 times the 8-bit value, because 255
    // * 257 = 65535. The red at (3, 3) is 90, so about 23130 is expected, give or take one 8-bit
    // level.
    const Bytes deep = drawn(doc.get(), 1, &result, PSDFILTER_RGBA16);
    ASSERT_EQ(result, PSDFILTER_OK);
    uint16_t sample = 0;
    // Copied out because a byte buffer may not be read through a uint16_t pointer.
    std::memcpy(&sample, deep.data() + (3 * 8 + 3) * 8, 2);
    EXPECT_NEAR(sample, rgba[(3 * 8 + 3) * 4] * 257, 257);
}

TEST(ApiSmartObjectRender, AJpegScaledAndAnEmbeddedDocumentPlacedWithAMesh)
{
    Bytes rgb;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            rgb.insert(rgb.end(), {200, 100, 50});
    // An embedded document of one flat colour; placed through a regular mesh.
    const Bytes inner = fixture::Psd::rgb(10, 10).flatPlanes(90).build();
    // The 4 x 4 mesh points lie at even thirds of the 10 x 10 picture (0, 3.33, 6.67, 10), so the
    // warp bends nothing and the layer must look as if placed by its corners alone.
    fixture::PlacedSpec meshed = at(4, 4, 14, 14, 10, 10);
    meshed.warpStyle = "warpCustom";
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            meshed.mesh.insert(meshed.mesh.end(), {column * 10.0 / 3, row * 10.0 / 3});
    const double bounds[4] = {0, 0, 10, 10};
    std::copy(bounds, bounds + 4, meshed.bounds);
    fixture::ApiDocument doc(documentOf({embedded("jpeg", "JPEG", fixture::makeJpeg(16, 16, rgb)),
                                         embedded("psd", "8BPS", inner)},
                                        {{"jpeg", at(0, 0, 8, 8, 16, 16), 0, 0, 8, 8},
                                         {"psd", meshed, 4, 4, 14, 14}}));
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    int result = 0;
    const Bytes jpeg = drawn(doc.get(), 1, &result);
    ASSERT_EQ(result, PSDFILTER_OK) << psdfilter_error_text(result);
    // The centre pixel is far from the fading edges, which is why its alpha can be exactly 255.
    // The colours get a tolerance of 3 as JPEG is lossy.
    EXPECT_NEAR(jpeg[(4 * 8 + 4) * 4 + 0], 200, 3);
    EXPECT_NEAR(jpeg[(4 * 8 + 4) * 4 + 1], 100, 3);
    EXPECT_EQ(jpeg[(4 * 8 + 4) * 4 + 3], 255);
    const Bytes psd = drawn(doc.get(), 2, &result);
    ASSERT_EQ(result, PSDFILTER_OK) << psdfilter_error_text(result);
    EXPECT_NEAR(psd[(5 * 10 + 5) * 4 + 0], 90, 1);
    EXPECT_EQ(psd[(5 * 10 + 5) * 4 + 3], 255);
}

TEST(ApiSmartObjectRender, LayersThatCannotBeDrawnSayWhyAndKeepTheirStoredPixels)
{
    fixture::LinkedFileSpec outside;
    outside.kind = "liFE";
    outside.uniqueId = "outside";
    outside.fullPath = u"/missing/picture.png";
    Bytes broken = pngOfPicture();
    // The first half still begins with the PNG signature but lacks the rest of the picture data.
    broken.resize(broken.size() / 2);
    fixture::PlacedSpec folded = at(0, 0, 8, 8, 8, 8);
    // Read as top left, top right, bottom right, bottom left, these make the top edge run from (0,
    // 0) to (8, 8) and the bottom edge from (8, 0) to (0, 8). The two cross at (4, 4), so the
    // picture would fold over itself.
    const double bowTie[8] = {0, 0, 8, 8, 8, 0, 0, 8};
    std::copy(bowTie, bowTie + 8, folded.corners);
    // A named style with no mesh points given, unlike the warpCustom placement that is drawn.
    fixture::PlacedSpec arc = at(0, 0, 8, 8, 8, 8);
    arc.warpStyle = "warpArc";
    const Bytes bytes = documentOf(
        {outside, embedded("pdf", "PDF ", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'}),
         embedded("broken", "png ", broken), embedded("png", "png ", pngOfPicture())},
        {{"outside", at(0, 0, 8, 8, 8, 8), 0, 0, 8, 8},
         {"pdf", at(0, 0, 8, 8, 8, 8), 0, 0, 8, 8},
         {"broken", at(0, 0, 8, 8, 8, 8), 0, 0, 8, 8},
         {"png", folded, 0, 0, 8, 8},
         {"png", arc, 0, 0, 8, 8},
         {"nowhere", at(0, 0, 8, 8, 8, 8), 0, 0, 8, 8}});
    fixture::ApiDocument doc(bytes);
    ASSERT_EQ(doc.openResult(), PSDFILTER_OK);
    const struct {
        int index;
        int expected;
    } cases[] = {
        {0, PSDFILTER_ERR_NO_DATA},      // a pixel layer
        {1, PSDFILTER_ERR_NO_DATA},      // a file linked from outside, not embedded
        {2, PSDFILTER_ERR_UNSUPPORTED},  // a PDF
        {3, PSDFILTER_ERR_READ},         // a PNG cut in half
        {4, PSDFILTER_ERR_FORMAT},       // corners that cross
        {5, PSDFILTER_ERR_UNSUPPORTED},  // a parametric warp
        {6, PSDFILTER_ERR_NO_DATA},      // an id the document holds no file of
    };
    // Each refusal is followed by an ordinary read of the same layer, which shows that a failed
    // drawing leaves both the document and the stored pixels usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        int result = 0;
        drawn(doc.get(), c.index, &result);
        EXPECT_EQ(result, c.expected) << psdfilter_error_text(result);
        EXPECT_EQ(fixture::readLayer(doc.get(), c.index, PSDFILTER_RGBA8).result, PSDFILTER_OK);
    }
    // Four bytes are enough because these calls must be refused before anything is written. A row
    // of the 8-pixel layer takes 32 bytes in RGBA8, so a stride of 4 is too small. Layer 3 holds
    // the broken PNG, yet the answer is the argument error: arguments are checked before the
    // picture is decoded.
    uint8_t pixel[4];
    EXPECT_EQ(psdfilter_render_smart_object(doc.get(), 3, PSDFILTER_GRAY8, pixel, 32), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_render_smart_object(doc.get(), 3, PSDFILTER_RGBA8, pixel, 4), PSDFILTER_ERR_ARGUMENT);
    EXPECT_EQ(psdfilter_render_smart_object(doc.get(), 9, PSDFILTER_RGBA8, pixel, 32), PSDFILTER_ERR_INDEX);

    // A picture of more pixels than the document allows is not decoded.
    fixture::ApiDocument big(
        documentOf({embedded("png", "png ", pngOfPicture())}, {{"png", at(0, 0, 8, 8, 8, 8), 0, 0, 8, 8}}));
    // The limit is set after opening, so it meets the embedded picture on its own: 8 x 8 is 64
    // pixels against 32.
    ASSERT_EQ(psdfilter_set_max_pixels(big.get(), 32), PSDFILTER_OK);
    int result = 0;
    drawn(big.get(), 1, &result);
    EXPECT_EQ(result, PSDFILTER_ERR_TOO_LARGE);
}

TEST(ApiSmartObjectRender, EveryFailingAllocationAndReadEndsCleanly)
{
    fixture::TempFile file(
        documentOf({embedded("png", "png ", pngOfPicture())}, {{"png", at(2, 3, 10, 11, 8, 8), 3, 2, 11, 10}}));
    // One whole use of the library, from opening to closing, so that a fault can strike at any
    // step. It returns the first error, which the sweep needs to tell a reported failure from an
    // unnoticed one.
    auto run = [&]() -> int32_t {
        psdfilter_document* doc = nullptr;
        int rc = psdfilter_open(file.c_str(), &doc);
        Bytes out(8 * 8 * 4);
        if (rc == PSDFILTER_OK)
            rc = psdfilter_render_smart_object(doc, 1, PSDFILTER_RGBA8, out.data(), 32);
        // Reached on each path, also after a failed open, when doc may still be null.
        psdfilter_close(doc);
        return rc;
    };
    // The clean run proves that the path works without faults. It also comes before the count, so
    // anything kept from a first use would already be in it and not be taken for a leak.
    ASSERT_EQ(run(), PSDFILTER_OK);
    const fixture::LiveCounts before = fixture::LiveCounts::now();
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_READ}) {
        // Each failing run must report a negative code and leave the live counts where they were.
        fixture::sweepFaults(kind, run, [&](int32_t result, int64_t n) {
            EXPECT_LT(result, 0) << fixture::faultKindName(kind) << " " << n << " failed unnoticed";
            EXPECT_EQ(fixture::LiveCounts::now(), before) << fixture::faultKindName(kind) << " " << n;
        });
    }
}

}  // namespace
