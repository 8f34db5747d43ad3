// Calls of the three entry points the way a host makes them, shared by the
// fuzz harnesses and the robustness tests: an input held as an in-memory
// file, fltInfo on it with or without a layer request, fltLoad of the merged
// image or of one layer into a target of a chosen shape, and fltSave through
// the kernel's save callbacks with a probe that counts them.
//
// Header-only and free of any test framework, so that the harnesses (built
// with clang and libFuzzer) and the gtest suite use the same code.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "psd/byte_order.h"
#include "toolkit/toolkit.h"

namespace robust {

// A result an entry point may return: FLT_SUCCESS or a code of zero or below.
inline bool resultIsCode(int32_t result)
{
    return result == FLT_SUCCESS || result <= 0;
}

// Big-endian 32-bit field of the input's header, or 0 when the input is
// shorter.
inline uint32_t headerU32(const uint8_t* data, size_t size, size_t at)
{
    return size < at + 4 ? 0 : psd::getU32(data + at);
}

// ---------------------------------------------------------------------------
// Inputs as in-memory files
// ---------------------------------------------------------------------------

// Registers bytes as a read-only kernel file under a name unique to the
// process and the call, and unregisters it when the object ends. The bytes
// must outlive the object.
class MemoryInput {
public:
    MemoryInput(const uint8_t* data, size_t size)
    {
        static std::atomic<uint64_t> serial{0};
        name_ = "/psdfilter-memory/" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) +
                ".psd";
        registered_ = krnMemFileRegister(name_.c_str(), data, size) == FLT_SUCCESS;
    }
    explicit MemoryInput(const std::vector<uint8_t>& bytes) : MemoryInput(bytes.data(), bytes.size()) {}
    MemoryInput(const MemoryInput&) = delete;
    MemoryInput& operator=(const MemoryInput&) = delete;
    ~MemoryInput()
    {
        if (registered_)
            krnMemFileUnregister(name_.c_str());
    }
    bool ok() const { return registered_; }
    const char* name() const { return name_.c_str(); }

private:
    std::string name_;
    bool registered_ = false;
};

// ---------------------------------------------------------------------------
// Row delivery
// ---------------------------------------------------------------------------

// Receives the rows of a load: reads every byte a host may read of each row
// (so a short row buffer is caught by the address sanitizer), checks the row
// numbers and flags, and optionally keeps the rows.
struct RowSink {
    int32_t rowBytes = 0;        // bytes of a delivered row a host reads
    int32_t expectedRows = -1;   // rows the load should deliver, or -1 when not known
    bool keepRows = false;
    int32_t failAtRow = -1;      // return failResult at this row
    int32_t failResult = 0;

    int64_t rows = 0;
    uint64_t checksum = 0;
    bool orderOk = true;         // row numbers run 0, 1, 2, ... with the right flags
    std::vector<uint8_t> kept;   // rows * rowBytes bytes when keepRows

    static int32_t receive(void*, BitmapHandle*, uint8_t* row, int32_t rowFlags, int32_t rowNumber,
                           int32_t rowCount, void* callbackData)
    {
        auto* sink = static_cast<RowSink*>(callbackData);
        if (rowNumber != sink->rows || rowCount != 1 || (rowFlags & FLT_ROW_FLAGS) != FLT_ROW_FLAGS ||
            ((rowFlags & FLT_ROW_FIRST) != 0) != (rowNumber == 0) ||
            (sink->expectedRows >= 0 && ((rowFlags & FLT_ROW_LAST) != 0) != (rowNumber == sink->expectedRows - 1)) ||
            (sink->expectedRows >= 0 && rowNumber >= sink->expectedRows))
            sink->orderOk = false;
        uint64_t sum = sink->checksum;
        for (int32_t i = 0; i < sink->rowBytes; ++i)
            sum = sum * 1099511628211ull + row[i];
        sink->checksum = sum;
        if (sink->keepRows)
            sink->kept.insert(sink->kept.end(), row, row + sink->rowBytes);
        ++sink->rows;
        if (sink->failAtRow >= 0 && rowNumber == sink->failAtRow)
            return sink->failResult;
        return FLT_SUCCESS;
    }
};

// Bytes of one row of `width` pixels at `bitsPerPixel`, or -1 when that does
// not fit in 32 bits.
inline int32_t packedRowBytes(int64_t width, int64_t bitsPerPixel)
{
    if (width < 0 || bitsPerPixel < 0)
        return -1;
    const int64_t bytes = (width * bitsPerPixel + 7) / 8;
    return bytes > INT32_MAX ? -1 : static_cast<int32_t>(bytes);
}

// ---------------------------------------------------------------------------
// fltInfo
// ---------------------------------------------------------------------------

struct InfoOutcome {
    int32_t result = 0;
    FileInfo info{};
    LayerInfo layer{};  // left and top of a met layer request
    size_t peakBytes = 0;  // the most kernel memory the call held at once
};

// fltInfo on an open kernel file, without a layer request or with a request
// for layer layerIndex.
inline InfoOutcome infoOnFile(int32_t file, bool withLayerRequest, int32_t layerIndex)
{
    InfoOutcome out;
    LoadCall load{};
    load.layerIndex = layerIndex;
    load.layerInfo = &out.layer;
    out.layer.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    FileInfoCall call{};
    call.file = file;
    call.fileInfo = &out.info;
    call.loadCall = withLayerRequest ? &load : nullptr;
    out.result = fltInfo(&call);
    out.peakBytes = krnMemLastScopePeak();
    return out;
}

// fltInfo on a named file, opened and closed here as the kernel does.
inline InfoOutcome infoOnName(const char* name, bool withLayerRequest, int32_t layerIndex)
{
    const int32_t file = krnFileOpen(name, KRN_ACCESS_READ, KRN_PERMISSION_READ);
    if (file < 0) {
        InfoOutcome out;
        out.result = FLT_ERR_OPEN;
        return out;
    }
    InfoOutcome out = infoOnFile(file, withLayerRequest, layerIndex);
    krnFileClose(file);
    return out;
}

// ---------------------------------------------------------------------------
// fltLoad
// ---------------------------------------------------------------------------

struct LoadRequest {
    int32_t bitsPerPixel = 24;
    int32_t width = 0;        // target width: the rows the host reads
    int32_t height = 0;       // target height: the rows the merged path delivers
    bool layer = false;       // load layer layerIndex instead of the merged image
    int32_t layerIndex = 0;
    int32_t layerSizeTag = FLT_LAYER_INFO_SIZE_TAG;
    bool withAlpha = false;   // give the layer request an alpha bitmap
    bool keepRows = false;
    int32_t failAtRow = -1;   // the row callback fails at this row
    int32_t failResult = 0;
    int32_t expectedLayerRows = -1;  // rows a layer load should deliver, when known
};

struct LoadOutcome {
    int32_t result = 0;
    bool targetMade = false;  // krnBitmapInit accepted the target's shape
    RowSink sink;
    LayerInfo layer{};
    BitmapHandle target{};
    BitmapHandle alpha{};     // the layer's transparency, when asked for (freed by finish())
    std::vector<uint8_t> alphaPixels;
    int32_t alphaWidth = 0, alphaHeight = 0;
    size_t peakBytes = 0;  // the most kernel memory the load held at once
};

// fltLoad of `name` as the request says. The target bitmap is made with
// krnBitmapInit (no storage, as the kernel passes it); everything the call
// handed back is released before returning, except what the outcome copies.
inline LoadOutcome loadName(const char* name, const LoadRequest& request)
{
    LoadOutcome out;
    if (krnBitmapInit(&out.target, FLT_BITMAP_SIZE_TAG, request.width, request.height, request.bitsPerPixel) !=
        FLT_SUCCESS) {
        out.result = 0;
        return out;
    }
    out.targetMade = true;
    out.sink.rowBytes = packedRowBytes(request.width, request.bitsPerPixel);
    out.sink.expectedRows = request.layer ? request.expectedLayerRows : (request.height > 0 ? request.height : 0);
    out.sink.keepRows = request.keepRows;
    out.sink.failAtRow = request.failAtRow;
    out.sink.failResult = request.failResult;

    LoadCall call{};
    call.fileName = name;
    call.bitmap = &out.target;
    call.rowCallback = &RowSink::receive;
    call.callbackData = &out.sink;
    call.callbackInfo = nullptr;
    call.layerIndex = request.layerIndex;
    if (request.layer) {
        out.layer.sizeTag = request.layerSizeTag;
        out.layer.alphaBitmap = request.withAlpha ? &out.alpha : nullptr;
        call.layerInfo = &out.layer;
    }
    out.result = fltLoad(&call);
    out.peakBytes = krnMemLastScopePeak();
    if (out.alpha.flags & FLT_BITMAP_HAS_STORAGE) {
        out.alphaWidth = out.alpha.width;
        out.alphaHeight = out.alpha.height;
        for (int32_t r = 0; r < out.alpha.height; ++r) {
            const uint8_t* row = krnBitmapRow(&out.alpha, r);
            if (row)
                out.alphaPixels.insert(out.alphaPixels.end(), row,
                                       row + packedRowBytes(out.alpha.width, out.alpha.bitsPerPixel));
        }
    }
    krnBitmapFree(&out.alpha);
    krnBitmapFree(&out.target);
    return out;
}

// ---------------------------------------------------------------------------
// fltSave
// ---------------------------------------------------------------------------

// Counts the save callbacks of the calling thread and, when asked, keeps a
// copy of the prepared bitmap (what the save writes as its merged image).
struct SaveProbe {
    int32_t prepareCalls = 0;
    int32_t releaseCalls = 0;
    int32_t rowCalls = 0;
    int32_t prepareResult = 0;   // what the last prepare returned
    bool keepPrepared = false;
    BitmapHandle prepared{};     // copy of the prepared bitmap, freed by the owner
    SavePalette palette{};       // copy of the prepared palette

    static SaveProbe*& current()
    {
        thread_local SaveProbe* probe = nullptr;
        return probe;
    }

    static int32_t prepare(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bitsPerPixel, uint32_t* flags,
                           uint8_t** rowBuffer, int32_t one, uint32_t a, uint32_t b, SavePalette** palette)
    {
        SaveProbe* probe = current();
        if (probe)
            ++probe->prepareCalls;
        const int32_t result = krnSavePrepare(bitmap, prepared, bitsPerPixel, flags, rowBuffer, one, a, b, palette);
        if (probe)
            probe->prepareResult = result;
        if (probe && probe->keepPrepared && result >= 1 && prepared && *prepared) {
            krnBitmapCopy(&probe->prepared, *prepared, FLT_BITMAP_SIZE_TAG);
            if (palette && *palette)
                probe->palette = **palette;
        }
        return result;
    }
    static int32_t row(BitmapHandle* bitmap, BitmapHandle* prepared, uint8_t* rowBuffer, int32_t rowNumber, int32_t one,
                       uint32_t flags, uint32_t a, uint32_t b, SavePalette* palette)
    {
        if (SaveProbe* probe = current())
            ++probe->rowCalls;
        return krnSaveRow(bitmap, prepared, rowBuffer, rowNumber, one, flags, a, b, palette);
    }
    static void release(BitmapHandle* bitmap, BitmapHandle** prepared, uint32_t* flags, uint8_t** rowBuffer,
                        SavePalette** palette)
    {
        if (SaveProbe* probe = current())
            ++probe->releaseCalls;
        krnSaveRelease(bitmap, prepared, flags, rowBuffer, palette);
    }
};

// fltSave of `bitmap` (and layers) to `fileName` through the probe's callbacks.
inline int32_t saveWithProbe(SaveProbe& probe, const char* fileName, BitmapHandle* bitmap, int32_t bitsPerPixel,
                             BitmapList* layerList = nullptr, LayerInfo* layerInfos = nullptr, int32_t layerCount = 0)
{
    SaveCall call{};
    call.fileName = fileName;
    call.bitmap = bitmap;
    call.bitsPerPixel = bitsPerPixel;
    call.prepareCallback = &SaveProbe::prepare;
    call.saveRowCallback = &SaveProbe::row;
    call.releaseCallback = &SaveProbe::release;
    call.layerList = layerList;
    call.layerInfos = layerInfos;
    call.layerCount = layerCount;
    SaveProbe*& slot = SaveProbe::current();
    SaveProbe* previous = slot;
    slot = &probe;
    const int32_t result = fltSave(&call);
    slot = previous;
    return result;
}

// The colour (0xRRGGBB) of pixel x of a row of a bitmap at 1, 8 or 24 bits,
// through its palette below 24 bits.
inline uint32_t pixelColour(const uint8_t* row, int32_t x, int32_t bitsPerPixel, const uint8_t (*palette)[4])
{
    uint32_t index = 0;
    switch (bitsPerPixel) {
    case 1:
        index = (row[x >> 3] >> (7 - (x & 7))) & 1u;
        break;
    case 8:
        index = row[x];
        break;
    case 24:
        return (uint32_t{row[3 * x]} << 16) | (uint32_t{row[3 * x + 1]} << 8) | row[3 * x + 2];
    default:
        return 0xFFFFFFFFu;
    }
    return (uint32_t{palette[index][2]} << 16) | (uint32_t{palette[index][1]} << 8) | palette[index][0];
}

}  // namespace robust
