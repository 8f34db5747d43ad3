/*
 * Serves windows of layer channels straight from planes in memory. The channel number alone picks
 * the plane, the layer number being ignored, and the window's rows land packed in the output with
 * their bytes unchanged.
 */
#include "render/memory_layers.h"

#include <cstring>

#include "psd/result.h"

namespace render {

psd::Result MemoryLayers::read(uint32_t, uint32_t channel, uint32_t firstRow, uint32_t rowCount, uint32_t firstColumn,
                           uint32_t columnCount, std::span<uint8_t> out)
{
    if (channel >= planes_.size())
        return psd::Result::Read;
    const Plane& plane = planes_[channel];
    // Widened to 64 bits so a huge start plus a count cannot wrap round and pass the test.
    if (!plane.samples || uint64_t{firstRow} + rowCount > plane.height ||
        uint64_t{firstColumn} + columnCount > plane.width)
        return psd::Result::Read;
    const size_t rowBytes = size_t{columnCount} * bytes_;
    if (out.size() < rowBytes * rowCount)
        return psd::Result::Read;
    for (uint32_t r = 0; r < rowCount; ++r)
        std::memcpy(out.data() + r * rowBytes,
                    plane.samples + (size_t{firstRow + r} * plane.width + firstColumn) * bytes_, rowBytes);
    return psd::Result::Ok;
}

}  // namespace render
