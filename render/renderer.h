// Renders a document's layers: the stack is built once, then bands of rows
// are composited in parallel, one compositor per thread, and either written
// straight into the caller's image or handed to the caller's callback in
// row order on the calling thread. Memory is a few bands per thread plus
// what LayerRows holds of the layers.
//
// The entry points take the public library's pixel formats and callback
// (api/psdfilter.h), so that psdfilter_render and psdfilter_stream_render
// are these calls over the document's input; like every operation of the
// core they return a psd::Result, which the public functions turn into
// theirs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/psdfilter.h"
#include "render/band_compositor.h"
#include "render/layer_input.h"

namespace render {

struct RenderSettings {
    int threads = 0;            // 0: every core; 1: the calling thread only
    uint64_t maxPixels = 0;     // the largest width * height accepted; 0: no limit
    uint32_t bandRows = 0;      // rows per band; 0: chosen from the width
};

// Receives working pixels (render/blend_modes.h) a band at a time, in row
// order, on the calling thread: `rows` rows from `top`, each `width`
// pixels. Returns psd::Result::Ok to go on; anything else stops the render
// with that code.
using WorkingBandCallback = psd::Result (*)(void* user, uint32_t top, uint32_t rows, const float* pixels);

// The render as working pixels. psd::Result::Ok or a negative code:
// psd::Result::Unsupported (colour mode or depth, groups nested deeper than
// kMaxGroupDepth), psd::Result::Format (a stack that cannot be built),
// PSDFILTER_ERR_TOO_LARGE, psd::Result::NoMemory, the code of the input's
// prepare or of a read, or the callback's. `skipped` (may be null) gets the
// PSDFILTER_SKIPPED_* flags of what was visible and not drawn.
psd::Result renderWorking(const RenderInput& input, const RenderSettings& settings, WorkingBandCallback callback,
                      void* user, unsigned* skipped);

// psdfilter_render over a render input: the image, width x height pixels
// of `format`, rows `stride` bytes apart. psd::Result::Ok, PSDFILTER_ERR_ARGUMENT
// for a null buffer, an unknown format or a stride too small, or a code of
// renderWorking.
psd::Result renderImage(const RenderInput& input, const RenderSettings& settings, int format, void* buffer,
                    size_t stride, unsigned* skipped);

// psdfilter_stream_render over a render input: bands of rows of `format`
// to the callback in order, on the calling thread. As renderImage, and
// PSDFILTER_ERR_STOPPED when the callback asks to stop.
psd::Result renderStream(const RenderInput& input, const RenderSettings& settings, int format,
                     psdfilter_rows_callback callback, void* user, unsigned* skipped);

}  // namespace render
