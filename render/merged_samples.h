// Working pixels of a render (render/blend_modes.h) as the samples a merged
// image stores: one row of each channel, big-endian at the document's depth
// (8- and 16-bit integers, 32-bit floats), the colours laid over white where
// the render is transparent (as Photoshop stores its merged image: white is
// 1 in every working mode, no ink in CMYK), then the render's alpha as the
// transparency channel.
#pragma once

#include <cstdint>

namespace render {

// Writes row of `width` working pixels (`colours` colour samples and an
// alpha each) into out[0 .. colours]: the colour channels, then the alpha.
// Returns whether any pixel is less than opaque at that depth.
bool storedSamplesOf(const float* pixels, uint32_t width, int colours, uint16_t depth, uint8_t* const* out);

}  // namespace render
