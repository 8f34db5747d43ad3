// The compositor's input over a parsed document: the layer records, channel
// tables and tagged blocks as psd::parseDocument gives them, and the pixels
// of the layer channels decoded from the file by the shared channel codecs
// (psd/layer_channel.h).
//
// Fill and shape layers stored without pixels are drawn from their
// settings where render/fill_layers.h can (solid colours, vector masks).
//
// Only what the render shows is read, and of that only the part on the
// canvas. Once the render has built its stack (prepare), every channel it
// will read is checked against its stored length, and then:
//   - raw and PackBits channels are indexed (where every 16th row starts)
//     and read band by band straight from the file, by every compositing
//     thread at once: memory of a band, whatever the layer's size;
//   - ZIP channels, which decode only from their first row, are inflated
//     once per render, several at a time on the render's threads, into a
//     plane of their part on the canvas, in kernel memory of that size (the
//     layers' own data), freed with the adapter or at the next prepare.
//     Past kHeldPlaneBytes of such planes, the others are held packed
//     instead (render/packed_plane.h), deflated a band of the render's
//     rows at a time, and every band read inflates its own rows: 9,000
//     full-canvas ZIP layers of 256 x 256 are held in a few megabytes
//     rather than 2.4 GB.
// Measured on 20 full-size PackBits layers of 6000 x 4000
// (bench/render_bench.cpp), reading bands from the file renders faster than
// decoding every channel into a plane first (3.4 s against 5.5 s on one
// thread, 0.57 s against 1.1 s on eight) in 2 to 18 MiB instead of 1.8 GiB.
// ZIP channels cannot be read that way: each band thread would inflate
// every channel from its first row, or the threads would wait on one
// another's streams.
//
// Limits: a channel whose decode would pass through more pixels than the
// document's limit (the rows it decodes times its width: for ZIP every row
// down to the canvas's last) is refused with PSDFILTER_ERR_TOO_LARGE before
// anything of its size is read or made. A damaged channel of a layer the
// render shows ends the render with the decoder's code; channels of layers
// it does not show (hidden, off the canvas) are never read.
#pragma once

#include <cstdint>
#include <span>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/kernel_array.h"
#include "psd/layer_channel.h"
#include "render/adjustment_settings.h"
#include "render/fill_layers.h"
#include "render/layer_comps.h"
#include "render/layer_input.h"
#include "render/packed_plane.h"

namespace render {

// What the ZIP channels' planes of one render may take, held as they are;
// the planes beyond it are held packed.
inline constexpr size_t kHeldPlaneBytes = size_t{256} << 20;

class DocumentLayers final : public LayerRows {
public:
    // The source and document are the caller's and must outlive the object;
    // the source's reads may run on several threads at once (a memory or
    // descriptor source, as the public library's documents have).
    // `maxPixels` is the document's pixel limit (0: none).
    DocumentLayers(psd::ByteSource& source, const psd::Document& document, uint64_t maxPixels);
    ~DocumentLayers() override;
    DocumentLayers(const DocumentLayers&) = delete;
    DocumentLayers& operator=(const DocumentLayers&) = delete;

    // Renders draw the layers as layer comp `id` has them (its visibility,
    // position and blending), not as the file does. Before input().
    // FLT_SUCCESS or FLT_ERR_NO_MEMORY.
    int32_t setComp(const LayerComps& comps, uint32_t id);

    // The document as the compositor reads it, through this object, with
    // the settings of its fill layers read. FLT_SUCCESS or FLT_ERR_NO_MEMORY.
    int32_t input(RenderInput* out);

    // Decode every channel into a plane at prepare, raw and PackBits ones
    // too (for measuring the two ways against each other).
    void setDecodeEveryChannel(bool on) { decodeEvery_ = on; }
    // The planes' total beyond which the others are held packed
    // (kHeldPlaneBytes unless set; 0 packs every one).
    void setHeldPlaneBytes(size_t bytes) { heldPlaneBytes_ = bytes; }

    int32_t prepare(const LayerStack& stack, const RenderSettings& settings) override;
    int32_t read(uint32_t layer, uint32_t channel, uint32_t firstRow, uint32_t rowCount, uint32_t firstColumn,
                 uint32_t columnCount, std::span<uint8_t> out) override;

private:
    struct Channel {
        enum class Access : uint8_t { Unread, Rows, Plane, Packed };
        Access access = Access::Unread;
        bool wanted = false;
        psd::Rect rect;        // the channel's own rectangle, in document coordinates
        psd::Rect kept;        // the part on the canvas: what is read, and what a plane holds
        psd::ChannelRows rows;
        uint8_t* plane = nullptr;  // Plane: kept's samples, row after row (kernel memory)
        PackedPlane packed;        // Packed: kept's samples, a band of the render's rows to each stream
    };

    // The layer records a render draws: the file's, or a comp's.
    std::span<const psd::LayerRecord> records() const;
    void release();
    void want(const psd::LayerRecord& record, int32_t channel);
    void wantNode(const LayerStack& stack, uint32_t node);
    void wantMembers(const LayerStack& stack, uint32_t parent);
    int32_t open(Channel& channel, const psd::ChannelEntry& entry);
    int32_t decodePlane(const Channel& channel, const psd::ChannelEntry& entry) const;
    int32_t decodePacked(Channel& channel, const psd::ChannelEntry& entry, BandPacker& packer) const;
    int32_t decodePlanes(const RenderSettings& settings);
    int32_t readPacked(const Channel& channel, int64_t top, int64_t left, uint32_t rowCount, uint32_t columnCount,
                       std::span<uint8_t> out) const;

    psd::ByteSource& source_;
    const psd::Document& document_;
    uint64_t maxPixels_;
    uint32_t sampleBytes_;
    bool decodeEvery_ = false;
    size_t heldPlaneBytes_ = kHeldPlaneBytes;
    uint32_t bandRows_ = 1;               // the render's rows a band, which a packed stream holds
    psd::KernelArray<Channel> channels_;  // one per entry of the document's channel table
    psd::KernelArray<uint64_t> index_;    // PackBits row offsets of every indexed channel
    psd::KernelArray<uint32_t> planes_;   // the channels to decode into planes
    FillSet fills_;
    AdjustmentSet adjustments_;
    psd::KernelArray<psd::LayerRecord> compRecords_;  // the records in a comp's state, when one is set
};

}  // namespace render
