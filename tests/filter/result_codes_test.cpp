// The filter's result codes: each path through fltInfo, fltLoad and fltSave
// ends with the FLT_* code it has always given, whatever the core below it
// reports in its own codes; and each core code the filter can meet reaches
// the host as the filter's code of the same value.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "filter/result.h"
#include "testing/psd_builder.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;
using fixture::Layer;
using fixture::Psd;

// Builds a 4 x 3 RGB document with one layer that covers it, and runs the edit last, so that a
// case can override whatever was set before it, from the version to one channel's compression.
Bytes edited(const std::function<void(Psd&)>& edit)
{
    Psd psd = Psd::rgb(4, 3).flatPlanes(7);
    psd.layers.push_back(Layer::at(0, 0, 3, 4).flatChannel(-1, 255).flatChannel(0, 1).flatChannel(1, 2).flatChannel(2, 3));
    edit(psd);
    return psd.build();
}

// fltInfo takes an open handle, so the file is opened here; FLT_ERR_OPEN from this helper is its
// own answer, given before fltInfo is called.
int32_t info(const std::string& path, int32_t layerIndex, int32_t sizeTag)
{
    const int32_t file = krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    if (file < 0)
        return FLT_ERR_OPEN;
    FileInfo fileInfo{};
    LayerInfo layerInfo{};
    layerInfo.sizeTag = sizeTag;
    LoadCall load{};
    load.layerIndex = layerIndex;
    // A negative index asks for no layer, and then no LayerInfo goes with the call.
    load.layerInfo = layerIndex >= 0 ? &layerInfo : nullptr;
    FileInfoCall call{file, &fileInfo, &load};
    const int32_t result = fltInfo(&call);
    krnFileClose(file);
    return result;
}

// Takes the rows without looking at them. It returns success so that a load never ends because of
// the callback, and a failing code comes from fltLoad itself.
int32_t keepRow(void*, BitmapHandle*, uint8_t*, int32_t, int32_t, int32_t, void*)
{
    return FLT_SUCCESS;
}

// Index -2 stands for the merged image and goes without a LayerInfo. Other indexes, the invalid -1
// among them, get one whose size tag the test chooses.
int32_t load(const char* path, int32_t bitsPerPixel, int32_t layerIndex, int32_t sizeTag)
{
    BitmapHandle target{};
    // For a 64-bit request the bitmap is set up as 24 bits and only its bitsPerPixel field is
    // changed afterwards, so the odd depth is first judged by fltLoad and not by krnBitmapInit.
    krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, 4, 3, bitsPerPixel == 64 ? 24 : bitsPerPixel);
    target.bitsPerPixel = bitsPerPixel;
    LayerInfo layerInfo{};
    layerInfo.sizeTag = sizeTag;
    LoadCall call{};
    call.fileName = path;
    call.bitmap = &target;
    call.rowCallback = keepRow;
    call.layerIndex = layerIndex;
    call.layerInfo = layerIndex == -2 ? nullptr : &layerInfo;
    const int32_t result = fltLoad(&call);
    krnBitmapFree(&target);
    return result;
}

TEST(FilterCodes, EveryPathGivesTheCodeItAlwaysGave)
{
    const Bytes good = edited([](Psd&) {});
    // The three codes of a row can differ because each call reads another part of the file. Ten
    // bytes missing at the end fail only the merged image; compression 7 in a layer channel fails
    // only the load of that layer; and a wrong signature or version stops fltInfo while both loads
    // still succeed.
    const struct {
        const char* what;
        Bytes bytes;
        int32_t info, merged, layer;  // fltInfo (with layer 0 asked for), fltLoad of the merged image, of layer 0
    } cases[] = {
        {"a good file", good, FLT_SUCCESS, FLT_SUCCESS, FLT_SUCCESS},
        {"a GIF", edited([](Psd& p) { p.signature = "GIF8"; }), FLT_ERR_FORMAT, FLT_SUCCESS, FLT_SUCCESS},
        {"version 3", edited([](Psd& p) { p.version = 3; }), FLT_ERR_FORMAT, FLT_SUCCESS, FLT_SUCCESS},
        {"a header cut short", Bytes(good.begin(), good.begin() + 20), FLT_ERR_READ, FLT_ERR_READ, FLT_ERR_READ},
        {"too wide for its version", edited([](Psd& p) { p.width = 30001; }), FLT_ERR_FORMAT, FLT_ERR_FORMAT,
         FLT_ERR_FORMAT},
        {"multichannel", edited([](Psd& p) { p.mode = 7; }), FLT_ERR_UNSUPPORTED, FLT_SUCCESS, FLT_ERR_FORMAT},
        {"CMYK of three channels", edited([](Psd& p) { p.mode = 4; }), FLT_ERR_UNSUPPORTED, FLT_ERR_BITS_PER_PIXEL,
         FLT_ERR_FORMAT},
        {"resources past the end", edited([](Psd& p) { p.resourcesLengthOverride = 100000; }), FLT_ERR_READ,
         FLT_ERR_READ, FLT_ERR_READ},
        // Words other than the four the format has are read as PackBits, as
        // the filter always read them.
        {"an unknown compression of the merged image", edited([](Psd& p) { p.compression = 9; }), FLT_SUCCESS,
         FLT_SUCCESS, FLT_SUCCESS},
        {"an unknown compression of a layer channel", edited([](Psd& p) { p.layers[0].channels[2].compression = 7; }),
         FLT_SUCCESS, FLT_SUCCESS, FLT_ERR_COMPRESSION},
        {"no layers", [] { return Psd::rgb(4, 3).flatPlanes(7).build(); }(), FLT_SUCCESS, FLT_SUCCESS,
         FLT_ERR_LAYER_REQUEST},
        {"the merged image cut short", Bytes(good.begin(), good.end() - 10), FLT_SUCCESS, FLT_ERR_READ, FLT_SUCCESS},
    };
    // Each case is written to one file, which all three calls read, so differing codes come from
    // the calls and not from the bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempFile file(c.bytes);
        EXPECT_EQ(info(file.c_str(), 0, FLT_LAYER_INFO_SIZE_TAG), c.info);
        EXPECT_EQ(load(file.c_str(), 24, -2, FLT_LAYER_INFO_SIZE_TAG), c.merged);
        EXPECT_EQ(load(file.c_str(), 24, 0, FLT_LAYER_INFO_SIZE_TAG), c.layer);
    }

    // The request's own faults.
    fixture::TempFile file(good);
    // The file is the good one from here on, so the codes below are caused by the arguments alone.
    EXPECT_EQ(load(file.c_str(), 64, -2, FLT_LAYER_INFO_SIZE_TAG), FLT_ERR_BITS_PER_PIXEL);
    EXPECT_EQ(load(nullptr, 24, -2, FLT_LAYER_INFO_SIZE_TAG), FLT_ERR_NO_FILE_NAME);
    EXPECT_EQ(load("/nonexistent/x.psd", 24, -2, FLT_LAYER_INFO_SIZE_TAG), FLT_ERR_OPEN);
    // The name is refused for its length, which has to be noticed before an open is tried;
    // otherwise the code would be FLT_ERR_OPEN, as in the line above.
    EXPECT_EQ(load(std::string(5000, 'x').c_str(), 24, -2, FLT_LAYER_INFO_SIZE_TAG), FLT_ERR_FILE_NAME_TOO_LONG);
    EXPECT_EQ(load(file.c_str(), 24, 0, 281), FLT_ERR_LAYER_REQUEST);
    // The file has one layer, number 0, so 1 is the first index past the end.
    EXPECT_EQ(load(file.c_str(), 24, 1, FLT_LAYER_INFO_SIZE_TAG), FLT_ERR_LAYER_INDEX);
    // Only -2 means the merged image; -1 is an index out of range.
    EXPECT_EQ(load(file.c_str(), 24, -1, FLT_LAYER_INFO_SIZE_TAG), FLT_ERR_LAYER_INDEX);
}

TEST(FilterCodes, EachCoreCodeReachesTheHostWithItsValue)
{
    const struct {
        psd::Result core;
        int32_t filter;
    } cases[] = {
        {psd::Result::Ok, FLT_SUCCESS},
        {psd::Result::NoMemory, FLT_ERR_NO_MEMORY},
        {psd::Result::Seek, FLT_ERR_SEEK},
        {psd::Result::Write, FLT_ERR_WRITE},
        {psd::Result::Read, FLT_ERR_READ},
        {psd::Result::Format, FLT_ERR_FORMAT},
        {psd::Result::Open, FLT_ERR_OPEN},
        {psd::Result::Unsupported, FLT_ERR_UNSUPPORTED},
        {psd::Result::Create, FLT_ERR_CREATE},
        {psd::Result::Compression, FLT_ERR_COMPRESSION},
        {psd::Result::TooWide, FLT_ERR_TOO_WIDE},
        {psd::Result::TooLarge, FLT_ERR_TOO_LARGE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter::fltCode(c.core), c.filter) << psd::resultKey(c.core);
        // The names agree too: the filter's is FLT_ERR_ and the core's key.
        if (c.core != psd::Result::Ok) {
            // Success is left out because its name, FLT_SUCCESS, has no FLT_ERR_ prefix to build
            // on.
            EXPECT_EQ(std::string(fltResultName(c.filter)), std::string("FLT_ERR_") + psd::resultKey(c.core));
        }
    }
}

}  // namespace
