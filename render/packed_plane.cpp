#include "render/packed_plane.h"

#include <libdeflate.h>

#include <cstring>

#include "filter/filter.h"
#include "psd/prediction.h"
#include "psd/try_result.h"
#include "psd/zip_inflate.h"
#include "toolkit/toolkit.h"

namespace render {
namespace {

// libdeflate's fastest level: a band is packed about as fast as it is read.
constexpr int kPackingLevel = 1;

// What a band's stream starts with: the band's one sample repeated (flat
// bands, which deflate and inflate slowest for their size), or deflated rows.
constexpr uint8_t kOneSample = 0;
constexpr uint8_t kDeflated = 1;

// Whether every sample of `bytes` is the first one.
bool oneSample(const uint8_t* bytes, size_t length, size_t sampleBytes)
{
    return length <= sampleBytes || std::memcmp(bytes, bytes + sampleBytes, length - sampleBytes) == 0;
}

// Rows of 16- and 32-bit samples deflate poorly as they are (a smooth run
// of values differs in every other byte); their differences deflate well.
// 8-bit rows deflate well enough without them, and are packed faster so.
bool predicted(uint16_t depth)
{
    return depth != 8 && psd::hasPrediction(depth);
}

const uint64_t* offsetsOf(const PackedPlane& plane)
{
    return reinterpret_cast<const uint64_t*>(plane.block);
}

size_t tableBytes(uint32_t bands)
{
    return (size_t{bands} + 1) * sizeof(uint64_t);
}

}  // namespace

void freePackedPlane(PackedPlane* plane)
{
    krnMemFree(plane->block);
    *plane = PackedPlane{};
}

BandPacker::~BandPacker()
{
    libdeflate_free_compressor(compressor_);
}

void BandPacker::begin(uint32_t width, uint16_t depth)
{
    width_ = width;
    depth_ = depth;
    offsets_.shrink(0);
    data_.shrink(0);
}

int32_t BandPacker::add(uint8_t* rows, uint32_t count)
{
    const size_t sampleBytes = depth_ / 8u;
    const size_t rowBytes = size_t{width_} * sampleBytes;
    const size_t bytes = rowBytes * count;
    const size_t start = data_.size();
    if (!offsets_.push(start))
        return FLT_ERR_NO_MEMORY;
    if (bytes > 0 && oneSample(rows, bytes, sampleBytes)) {
        uint8_t* out = data_.grow(1 + sampleBytes);
        if (!out)
            return FLT_ERR_NO_MEMORY;
        out[0] = kOneSample;
        std::memcpy(out + 1, rows, sampleBytes);
        return FLT_SUCCESS;
    }
    if (!compressor_ && !(compressor_ = libdeflate_alloc_compressor(kPackingLevel)))
        return FLT_ERR_NO_MEMORY;
    if (depth_ == 32 && scratch_.size() < 4 * size_t{width_} && !scratch_.allocate(4 * size_t{width_}))
        return FLT_ERR_NO_MEMORY;
    if (predicted(depth_))
        for (uint32_t r = 0; r < count; ++r)
            psd::applyPrediction(rows + r * rowBytes, width_, depth_, scratch_.get());
    const size_t bound = libdeflate_zlib_compress_bound(compressor_, bytes);
    if (!data_.grow(1 + bound))
        return FLT_ERR_NO_MEMORY;
    data_[start] = kDeflated;
    const size_t packed = libdeflate_zlib_compress(compressor_, rows, bytes, data_.data() + start + 1, bound);
    if (packed == 0)
        return FLT_ERR_NO_MEMORY;  // cannot happen within the bound
    data_.shrink(start + 1 + packed);
    return FLT_SUCCESS;
}

int32_t BandPacker::finish(PackedPlane* out)
{
    const auto bands = static_cast<uint32_t>(offsets_.size());
    const size_t table = tableBytes(bands);
    auto* block = static_cast<uint8_t*>(krnMemAlloc(table + data_.size()));
    if (!block)
        return FLT_ERR_NO_MEMORY;
    auto* offsets = reinterpret_cast<uint64_t*>(block);
    for (uint32_t b = 0; b < bands; ++b)
        offsets[b] = offsets_[b];
    offsets[bands] = data_.size();
    if (!data_.empty())
        std::memcpy(block + table, data_.data(), data_.size());
    freePackedPlane(out);
    out->block = block;
    out->bands = bands;
    return FLT_SUCCESS;
}

int32_t unpackBand(const PackedPlane& plane, uint32_t band, uint32_t width, uint16_t depth, std::span<uint8_t> out,
                   uint8_t* scratch)
{
    if (band >= plane.bands)
        return FLT_ERR_READ;
    const uint64_t* offsets = offsetsOf(plane);
    const uint8_t* stream = plane.block + tableBytes(plane.bands) + offsets[band];
    const auto length = static_cast<size_t>(offsets[band + 1] - offsets[band]);
    const size_t sampleBytes = depth / 8u;
    if (length == 0)
        return FLT_ERR_READ;
    if (stream[0] == kOneSample) {
        if (length != 1 + sampleBytes || out.size() % sampleBytes != 0)
            return FLT_ERR_READ;
        for (size_t at = 0; at < out.size(); at += sampleBytes)
            std::memcpy(out.data() + at, stream + 1, sampleBytes);
        return FLT_SUCCESS;
    }
    PSD_TRY(psd::inflateWhole({stream + 1, length - 1}, out));
    if (!predicted(depth))
        return FLT_SUCCESS;
    const size_t rowBytes = size_t{width} * sampleBytes;
    for (size_t at = 0; at + rowBytes <= out.size(); at += rowBytes)
        psd::undoPrediction(out.data() + at, width, depth, scratch);
    return FLT_SUCCESS;
}

}  // namespace render
