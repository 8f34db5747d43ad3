// What the filter's own load gives for a file, to compare the public
// library with: the merged image or one layer through fltLoad, rows packed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "toolkit/toolkit.h"

namespace fixture {

struct FilterLoad {
    int32_t result = 0;
    std::vector<uint8_t> rows;   // every delivered row, cut to its pixels' bytes
    std::vector<uint8_t> alpha;  // a layer's transparency plane, when it has one
    uint8_t palette[256][3] = {};  // red, green, blue of the target's palette
};

namespace detail {

struct FilterLoadSink {
    FilterLoad* out;
    size_t rowBytes;
};

inline int32_t keepFilterRow(void*, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void* data)
{
    auto* sink = static_cast<FilterLoadSink*>(data);
    sink->out->rows.insert(sink->out->rows.end(), row, row + sink->rowBytes);
    return 1;
}

}  // namespace detail

// fltLoad of the merged image (layer < 0) or of layer `layer`, into a target
// of width x height at bitsPerPixel.
inline FilterLoad filterLoad(const std::string& path, int32_t width, int32_t height, int32_t bitsPerPixel,
                             int32_t layer = -1)
{
    FilterLoad out;
    BitmapHandle target{};
    BitmapHandle alpha{};
    krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, width, height, bitsPerPixel);
    detail::FilterLoadSink sink{&out, (static_cast<size_t>(width) * static_cast<size_t>(bitsPerPixel) + 7) / 8};
    LayerInfo info{};
    info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    info.alphaBitmap = &alpha;
    LoadCall call{};
    call.fileName = path.c_str();
    call.bitmap = &target;
    call.rowCallback = detail::keepFilterRow;
    call.callbackData = &sink;
    call.layerIndex = layer;
    call.layerInfo = layer >= 0 ? &info : nullptr;
    out.result = fltLoad(&call);
    for (int i = 0; i < 256; ++i) {
        out.palette[i][0] = target.palette[i][2];
        out.palette[i][1] = target.palette[i][1];
        out.palette[i][2] = target.palette[i][0];
    }
    if (out.result == FLT_SUCCESS && alpha.pixels) {
        for (int32_t y = 0; y < alpha.height; ++y) {
            const uint8_t* row = krnBitmapRow(&alpha, y);
            out.alpha.insert(out.alpha.end(), row, row + alpha.width);
        }
    }
    krnBitmapFree(&target);
    krnBitmapFree(&alpha);
    return out;
}

// 16-bit samples as the library gives them (machine order) in the file's
// and the filter's order (big-endian).
inline std::vector<uint8_t> bigEndian16(const std::vector<uint8_t>& native)
{
    std::vector<uint8_t> out(native.size());
    for (size_t i = 0; i + 1 < native.size(); i += 2) {
        uint16_t v = 0;
        std::memcpy(&v, native.data() + i, 2);
        out[i] = static_cast<uint8_t>(v >> 8);
        out[i + 1] = static_cast<uint8_t>(v);
    }
    return out;
}

}  // namespace fixture
