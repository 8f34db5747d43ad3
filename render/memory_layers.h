// Layer channels held in memory as planes of samples in the file's form
// (big-endian at the document's depth): the compositor's input for layers
// that were never in a file (a document being written) and for tests.
#pragma once

#include <cstdint>
#include <span>

#include "render/layer_input.h"

namespace render {

class MemoryLayers final : public LayerRows {
public:
    // One plane per entry of the input's channel table, in that order: rows
    // of `width` samples, `height` rows (the channel's rectangle).
    struct Plane {
        const uint8_t* samples = nullptr;
        uint32_t width = 0;
        uint32_t height = 0;
    };

    // The planes are the caller's and must outlive the object.
    MemoryLayers(uint16_t depth, std::span<const Plane> planes) : bytes_(depth / 8u), planes_(planes) {}

    // psd::Result::Read for a channel without a plane or a window outside it.
    psd::Result read(uint32_t layer, uint32_t channel, uint32_t firstRow, uint32_t rowCount, uint32_t firstColumn,
                 uint32_t columnCount, std::span<uint8_t> out) override;

private:
    uint32_t bytes_;
    std::span<const Plane> planes_;
};

}  // namespace render
