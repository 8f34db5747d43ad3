// Test helpers for the public library: a document opened from fixture bytes
// (on the kernel's allocator, each read counted as a kernel read: the
// tests' sweeps and leak counts reach it) and closed when the helper ends,
// and reads of whole images into vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "api/psdfilter.h"
#include "testing/psd_builder.h"
#include "tests/support/kernel_memory.h"

namespace fixture {

class ApiDocument {
public:
    explicit ApiDocument(Bytes bytes) : bytes_(std::move(bytes))
    {
        result_ = openCounted(bytes_.data(), bytes_.size(), &doc_);
    }
    ~ApiDocument() { psdfilter_close(doc_); }
    ApiDocument(const ApiDocument&) = delete;
    ApiDocument& operator=(const ApiDocument&) = delete;

    int openResult() const { return result_; }
    psdfilter_document* get() const { return doc_; }
    // The call's result is dropped, so a test that depends on the values asserts openResult()
    // first. The struct starts zeroed and holds no stray values if the call leaves it alone.
    psdfilter_info info() const
    {
        psdfilter_info info{};
        psdfilter_get_info(doc_, &info);
        return info;
    }
    psdfilter_layer layer(int index) const
    {
        psdfilter_layer layer{};
        psdfilter_get_layer(doc_, index, &layer);
        return layer;
    }

private:
    Bytes bytes_;
    psdfilter_document* doc_ = nullptr;
    int result_ = 0;
};

struct ReadPixels {
    int result = 0;
    Bytes pixels;  // rows packed (stride = width * pixel bytes)
};

inline ReadPixels readMerged(psdfilter_document* doc, int format)
{
    psdfilter_info info{};
    ReadPixels out;
    out.result = psdfilter_get_info(doc, &info);
    if (out.result != PSDFILTER_OK)
        return out;
    const size_t stride = size_t{info.width} * psdfilter_format_bytes(format);
    out.pixels.assign(stride * info.height, 0);
    out.result = psdfilter_read_merged(doc, format, out.pixels.data(), stride);
    return out;
}

inline ReadPixels readLayer(psdfilter_document* doc, int index, int format)
{
    psdfilter_layer layer{};
    ReadPixels out;
    out.result = psdfilter_get_layer(doc, index, &layer);
    if (out.result != PSDFILTER_OK)
        return out;
    // Widened to 64 bits before subtracting, since the edges are signed and right - left could
    // overflow 32 bits, as with a left edge of -1 and a right edge of 2147483647.
    const size_t width = static_cast<size_t>(int64_t{layer.right} - layer.left);
    const size_t height = static_cast<size_t>(int64_t{layer.bottom} - layer.top);
    // The mask flag is taken off to size a pixel, but the format goes to the read with the flag
    // still on.
    const size_t stride = width * psdfilter_format_bytes(format & ~PSDFILTER_WITH_MASK);
    out.pixels.assign(stride * height, 0);
    out.result = psdfilter_read_layer(doc, index, format, out.pixels.data(), stride);
    return out;
}

}  // namespace fixture
