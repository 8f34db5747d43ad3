// What the compositor reads a document's layers through: the layer records
// as the document parser gives them (psd::LayerRecord, with their channel
// tables and tagged-block keys), and the pixels of a layer's channels as
// rows of samples in the form the file stores them (big-endian 8- or 16-bit
// integers, or 32-bit floats, at the document's depth).
//
// The adapter over a parsed file (render/document_input.*) and the one over
// planes in memory (render/memory_layers.*) both implement LayerRows; the
// compositor itself never touches the file.
#pragma once

#include <cstdint>
#include <span>

#include "filter/filter.h"

#include "psd/document.h"

namespace render {

struct AdjustmentSet;
struct EffectSet;
struct FillSet;
struct LayerStack;
struct RenderSettings;

// Rows of layer channels. A read covers `rowCount` rows from `firstRow` and
// `columnCount` columns from `firstColumn` of the channel's own rectangle
// (the layer's rectangle for colour and transparency channels, the mask's
// for a user mask, the real mask's for channel -3), written packed into
// `out`: rowCount * columnCount samples of the document's depth, as stored.
// The caller keeps the window inside the rectangle and sizes `out` for it.
//
// Reads may come from several threads at once (each band of rows of a
// render is composited on a thread of its own), for the same layer or for
// different ones; an implementation that cannot allow that says so through
// concurrentReads(), and the render then runs on the calling thread.
class LayerRows {
public:
    virtual ~LayerRows() = default;
    // FLT_SUCCESS, or the code of the failed decode (FLT_ERR_READ for data
    // that is damaged or short, FLT_ERR_COMPRESSION, FLT_ERR_NO_MEMORY).
    virtual int32_t read(uint32_t layer, uint32_t channel, uint32_t firstRow, uint32_t rowCount,
                         uint32_t firstColumn, uint32_t columnCount, std::span<uint8_t> out) = 0;
    virtual bool concurrentReads() const { return true; }

    // Called once a render has built its stack, on the calling thread,
    // before any band is read: an implementation may check, index or
    // decode what the stack will read (it may use settings.threads threads,
    // which join settings.scope). FLT_SUCCESS, or the code that ends the
    // render.
    virtual int32_t prepare(const LayerStack& stack, const RenderSettings& settings)
    {
        (void)stack, (void)settings;
        return FLT_SUCCESS;
    }
};

// A document as the compositor sees it. `channel` in LayerRows::read is the
// index into `channels` (a layer's channel table is
// channels[record.firstChannel, record.firstChannel + record.channelCount)).
struct RenderInput {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t depth = 8;          // 8, 16 or 32
    uint16_t mode = 3;           // 1 grayscale, 3 RGB, 4 CMYK (psd_layout.h numbering)
    std::span<const psd::LayerRecord> layers;     // file order: index 0 is the bottom record
    std::span<const psd::ChannelEntry> channels;
    std::span<const psd::TaggedBlock> tags;       // only the keys are looked at
    LayerRows* rows = nullptr;
    // The settings of fill layers without pixels that can be drawn from
    // them (render/fill_layers.h), or null.
    const FillSet* fills = nullptr;
    // The settings of adjustment layers that can be applied
    // (render/adjustment_settings.h), or null.
    const AdjustmentSet* adjustments = nullptr;
    // The layer effects that can be drawn (render/effects/layer_effects.h), or null.
    const EffectSet* effects = nullptr;
};

}  // namespace render
