// A plane of samples held deflated a band of rows at a time: what a render
// keeps of a ZIP channel when the channels' planes would be too large to
// hold as they are. ZIP data decode only from their first row, so a render
// decodes each such channel once; holding the result packed, in streams of
// one band each, lets every band of the render inflate just its own rows.
//
// Each band's rows are deflated at libdeflate's fastest level, 16- and
// 32-bit ones after the row prediction of ZIP-with-prediction data
// (psd/prediction.h), so that flat, smooth and repeating samples, which a
// small file can claim in great number, take little room: memory follows
// what the samples hold, not how many there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psd/guards.h"
#include "psd/kernel_array.h"

struct libdeflate_compressor;

namespace render {

// The packed bands of one plane, in one kernel block: band b's stream is
// bytes [offset(b), offset(b + 1)) after the table of bands + 1 offsets.
struct PackedPlane {
    uint8_t* block = nullptr;
    uint32_t bands = 0;
};

void freePackedPlane(PackedPlane* plane);

// Packs the bands of planes on one thread.
class BandPacker {
public:
    BandPacker() = default;
    ~BandPacker();
    BandPacker(const BandPacker&) = delete;
    BandPacker& operator=(const BandPacker&) = delete;

    // Starts a plane of `width` samples of `depth` bits (8, 16 or 32) a row.
    void begin(uint32_t width, uint16_t depth);
    // Adds the next band: `count` rows, one after another, as stored; the
    // rows are changed (predicted) on the way. FLT_SUCCESS or
    // FLT_ERR_NO_MEMORY.
    int32_t add(uint8_t* rows, uint32_t count);
    // The bands added since begin(), into one block. FLT_SUCCESS or
    // FLT_ERR_NO_MEMORY.
    int32_t finish(PackedPlane* out);

private:
    libdeflate_compressor* compressor_ = nullptr;
    uint32_t width_ = 0;
    uint16_t depth_ = 8;
    psd::KernelBlock<uint8_t> scratch_;    // 32-bit rows' prediction
    psd::KernelArray<uint64_t> offsets_;   // where each band's stream starts in data_
    psd::KernelArray<uint8_t> data_;
};

// Band b of a packed plane into `out`, which holds exactly the band's rows
// (count x width samples), samples as stored. `scratch` holds 4 x width
// bytes (32-bit rows); it may be null for 8- and 16-bit ones. FLT_SUCCESS, or the code of a stream that does not
// inflate to `out`'s size (FLT_ERR_READ, FLT_ERR_FORMAT).
int32_t unpackBand(const PackedPlane& plane, uint32_t band, uint32_t width, uint16_t depth, std::span<uint8_t> out,
                   uint8_t* scratch);

}  // namespace render
