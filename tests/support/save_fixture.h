// Test support for saves: bitmaps made in a few lines, save callbacks of the
// test's own that record how the filter calls them, and a reader that takes
// a written PSD file apart (with a PackBits decoder of its own, so that the
// checks do not depend on the codec under test).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "testing/psd_builder.h"
#include "tests/support/kernel_sweep.h"
#include "tests/support/toolkit_bitmaps.h"
#include "toolkit/toolkit.h"

namespace fixture {

// ---------------------------------------------------------------------------
// Bitmaps

// A colour palette whose entry i is (red i, green 255 - i, blue i / 2).
inline void setColourPalette(BitmapHandle* bitmap)
{
    uint8_t entries[256][4];
    for (int i = 0; i < 256; ++i) {
        entries[i][0] = static_cast<uint8_t>(i / 2);
        entries[i][1] = static_cast<uint8_t>(255 - i);
        entries[i][2] = static_cast<uint8_t>(i);
        entries[i][3] = 0;
    }
    krnBitmapSetPalette(bitmap, &entries[0][0], 256);
}

// A two-entry palette: entry 0 and entry 1 gray levels.
inline void setTwoColourPalette(BitmapHandle* bitmap, uint8_t level0, uint8_t level1)
{
    const uint8_t entries[8] = {level0, level0, level0, 0, level1, level1, level1, 0};
    krnBitmapSetPalette(bitmap, entries, 2);
}

// ---------------------------------------------------------------------------
// The test's own save callbacks

// What the callbacks saw, and how they are to behave. One recorder is active
// per thread while a save runs (the pass-through values cannot carry a pointer).
struct SaveRecorder {
    // Behaviour.
    int32_t prepareResult = FLT_SUCCESS;  // returned by prepare after it made everything
    bool prepareMakesNothing = false;     // a failing prepare that hands back nothing
    int32_t failRowCall = -1;             // 0-based number of the row call that fails
    int32_t rowFailure = FLT_ERR_READ;
    uint32_t flagsWrittenByPrepare = 0;   // prepare ORs this into its copy of the flags

    // Observations.
    int32_t prepareCalls = 0;
    int32_t rowCalls = 0;
    int32_t releaseCalls = 0;
    int32_t prepareBitsPerPixel = 0;
    int32_t prepareOne = 0;
    uint32_t prepareFlags = 0;
    uint32_t preparePassA = 0, preparePassB = 0;
    bool prepareOutputsWereNull = false;
    std::vector<int32_t> rowsAsked;
    std::vector<uint32_t> rowFlags;
    std::vector<int32_t> rowOnes;
    bool rowArgumentsMatch = true;   // bitmap, prepared, buffer, palette, pass-throughs as handed out
    bool releaseArgumentsMatch = true;
    uint32_t releaseFlags = 0;
    int32_t rowCallsAtRelease = 0;
    int32_t openFilesAtRelease = -1;

    // What prepare handed out.
    BitmapHandle* source = nullptr;
    BitmapHandle* prepared = nullptr;
    uint8_t* rowBuffer = nullptr;
    SavePalette* palette = nullptr;
    uint32_t passA = 0, passB = 0;
};

inline thread_local SaveRecorder* activeRecorder = nullptr;

// Makes a copy of the bitmap (which must already have the requested depth),
// a row buffer of its bytesPerLine and a palette from its palette.
inline int32_t testPrepare(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bitsPerPixel, uint32_t* flags,
                           uint8_t** rowBuffer, int32_t one, uint32_t passA, uint32_t passB, SavePalette** palette)
{
    SaveRecorder& r = *activeRecorder;
    ++r.prepareCalls;
    r.prepareBitsPerPixel = bitsPerPixel;
    r.prepareOne = one;
    r.prepareFlags = *flags;
    r.preparePassA = passA;
    r.preparePassB = passB;
    r.prepareOutputsWereNull = *prepared == nullptr && *rowBuffer == nullptr && *palette == nullptr;
    r.source = bitmap;
    r.passA = passA;
    r.passB = passB;
    *flags |= r.flagsWrittenByPrepare;
    if (r.prepareMakesNothing)
        return r.prepareResult;

    auto* copy = static_cast<BitmapHandle*>(krnMemAlloc(sizeof(BitmapHandle)));
    if (!copy)
        return FLT_ERR_NO_MEMORY;
    *prepared = copy;
    r.prepared = copy;
    const int32_t copied = krnBitmapCopy(copy, bitmap, FLT_BITMAP_SIZE_TAG);
    if (copied != FLT_SUCCESS)
        return copied;
    *rowBuffer = static_cast<uint8_t*>(krnMemAlloc(static_cast<size_t>(copy->bytesPerLine)));
    r.rowBuffer = *rowBuffer;
    if (!*rowBuffer)
        return FLT_ERR_NO_MEMORY;
    *palette = static_cast<SavePalette*>(krnMemAlloc(sizeof(SavePalette)));
    r.palette = *palette;
    if (!*palette)
        return FLT_ERR_NO_MEMORY;
    (*palette)->header[0] = 0xDEADBEEF;
    std::memcpy((*palette)->entries, bitmap->palette, sizeof bitmap->palette);
    return r.prepareResult;
}

inline int32_t testSaveRow(BitmapHandle* bitmap, BitmapHandle* prepared, uint8_t* rowBuffer, int32_t rowNumber,
                           int32_t one, uint32_t flags, uint32_t passA, uint32_t passB, SavePalette* palette)
{
    SaveRecorder& r = *activeRecorder;
    const int32_t call = r.rowCalls++;
    r.rowsAsked.push_back(rowNumber);
    r.rowFlags.push_back(flags);
    r.rowOnes.push_back(one);
    if (bitmap != r.source || prepared != r.prepared || rowBuffer != r.rowBuffer || palette != r.palette ||
        passA != r.passA || passB != r.passB)
        r.rowArgumentsMatch = false;
    if (call == r.failRowCall)
        return r.rowFailure;
    const int32_t got = krnBitmapGetRow(prepared, rowBuffer, rowNumber, prepared->bytesPerLine);
    return got == prepared->bytesPerLine ? FLT_SUCCESS : FLT_ERR_READ;
}

inline void testRelease(BitmapHandle* bitmap, BitmapHandle** prepared, uint32_t* flags, uint8_t** rowBuffer,
                        SavePalette** palette)
{
    SaveRecorder& r = *activeRecorder;
    ++r.releaseCalls;
    r.rowCallsAtRelease = r.rowCalls;
    r.openFilesAtRelease = krnOpenFiles();
    r.releaseFlags = *flags;
    if (bitmap != r.source || *prepared != r.prepared || *rowBuffer != r.rowBuffer || *palette != r.palette)
        r.releaseArgumentsMatch = false;
    if (*prepared) {
        krnBitmapFree(*prepared);
        krnMemFree(*prepared);
    }
    krnMemFree(*rowBuffer);
    krnMemFree(*palette);
    *prepared = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
}

// Makes its recorder the active one for the thread while it lives.
struct RecordingScope {
    SaveRecorder recorder;
    SaveRecorder* previous;
    RecordingScope() : previous(activeRecorder) { activeRecorder = &recorder; }
    ~RecordingScope() { activeRecorder = previous; }
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;
};

// The call keeps a pointer to the path's characters: the path must outlive it.
SaveCall testSaveCall(std::string&& path, BitmapHandle* bitmap, int32_t bitsPerPixel) = delete;
inline SaveCall testSaveCall(const std::string& path, BitmapHandle* bitmap, int32_t bitsPerPixel)
{
    SaveCall call{};
    call.fileName = path.c_str();
    call.bitmap = bitmap;
    call.bitsPerPixel = bitsPerPixel;
    call.flags = 0x21;
    call.passThroughA = 0xA1A2A3A4;
    call.passThroughB = 0xB1B2B3B4;
    call.prepareCallback = testPrepare;
    call.releaseCallback = testRelease;
    call.saveRowCallback = testSaveRow;
    return call;
}

// ---------------------------------------------------------------------------
// The kernel's own save callbacks

// Calls of the release useKernelCallbacks hands out, on this thread, since
// the test last set it to 0.
inline thread_local int32_t kernelReleases = 0;

inline void countedKernelRelease(BitmapHandle* bitmap, BitmapHandle** prepared, uint32_t* flags,
                                 uint8_t** rowBuffer, SavePalette** palette)
{
    ++kernelReleases;
    krnSaveRelease(bitmap, prepared, flags, rowBuffer, palette);
}

// Gives the call the kernel's prepare, row and release callbacks, the release
// counted in kernelReleases.
inline void useKernelCallbacks(SaveCall* call)
{
    call->prepareCallback = krnSavePrepare;
    call->saveRowCallback = krnSaveRow;
    call->releaseCallback = countedKernelRelease;
}

// Runs `save` (a save through useKernelCallbacks' callbacks) once without a
// fault, which must succeed, and then once for every allocation and every
// write it makes, with that one failing: each such run must fail, release
// exactly once and leave nothing live.
inline void sweepKernelCallbackFaults(const std::function<int32_t()>& save)
{
    kernelReleases = 0;
    ASSERT_EQ(save(), FLT_SUCCESS);
    EXPECT_EQ(kernelReleases, 1);
    for (int32_t kind : {KRN_FAULT_ALLOC, KRN_FAULT_WRITE}) {
        const LiveCounts before = LiveCounts::now();
        sweepFaults(
            kind,
            [&] {
                kernelReleases = 0;
                return save();
            },
            [&](auto result, int64_t n) {
                const std::string where = std::string(faultKindName(kind)) + " " + std::to_string(n);
                EXPECT_LT(result, 0) << where;
                EXPECT_EQ(kernelReleases, 1) << where;
                EXPECT_EQ(LiveCounts::now(), before) << where;
            });
    }
}

// A LayerInfo at (left, top) with a name.
inline LayerInfo layerInfoAt(int32_t left, int32_t top, const std::string& name = "", uint8_t opacity = 255,
                             const char* blendKey = "norm", uint8_t clipping = 0)
{
    LayerInfo info{};
    info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
    info.left = left;
    info.top = top;
    info.opacity = opacity;
    info.clipping = clipping;
    std::memcpy(info.blendKey, blendKey, 4);
    std::strncpy(info.name, name.c_str(), sizeof info.name - 1);
    return info;
}

// A kernel bitmap list that frees itself.
struct OwnedList {
    BitmapList* list = krnListCreate();
    ~OwnedList() { krnListFree(list); }
    OwnedList() = default;
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;
    void add(const BitmapHandle* bitmap)
    {
        if (krnListAdd(list, bitmap) != FLT_SUCCESS)
            throw std::runtime_error("cannot add to a bitmap list");
    }
};

// ---------------------------------------------------------------------------
// Taking a written file apart

inline Bytes unpackBits(const uint8_t* packed, size_t length, size_t count)
{
    Bytes out;
    size_t in = 0;
    while (out.size() < count && in < length) {
        const uint8_t header = packed[in++];
        if (header >= 128) {
            if (in >= length)
                break;
            out.insert(out.end(), 257 - header, packed[in++]);
        } else {
            const size_t n = std::min<size_t>(size_t{header} + 1, length - in);
            out.insert(out.end(), packed + in, packed + in + n);
            in += n;
        }
    }
    if (out.size() != count)
        throw std::runtime_error("packed row of the wrong length");
    return out;
}

// Big-endian reads that throw past the end.
struct ByteReader {
    const Bytes& data;
    size_t at = 0;
    void need(size_t n) const
    {
        if (at + n > data.size())
            throw std::runtime_error("read past the end of the file at " + std::to_string(at));
    }
    uint8_t u8()
    {
        need(1);
        return data[at++];
    }
    uint16_t u16()
    {
        need(2);
        const uint16_t v = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
        at += 2;
        return v;
    }
    uint32_t u32()
    {
        need(4);
        const uint32_t v = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                           (uint32_t{data[at + 2]} << 8) | data[at + 3];
        at += 4;
        return v;
    }
    uint64_t u64()
    {
        const uint64_t high = u32();
        return (high << 32) | u32();
    }
    // A length of 4 bytes, or 8 when `wide` (version 2's long lengths).
    uint64_t length(bool wide) { return wide ? u64() : u32(); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    Bytes bytes(size_t n)
    {
        need(n);
        Bytes out(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return out;
    }
    std::string text(size_t n)
    {
        const Bytes b = bytes(n);
        return std::string(b.begin(), b.end());
    }
};

struct SavedChannel {
    int16_t id = 0;
    uint64_t length = 0;       // as stored in the channel information
    size_t lengthFieldAt = 0;  // file offset of that length
    uint16_t compression = 0;
    std::vector<uint32_t> rowCounts;  // PackBits only
    Bytes samples;                    // decoded, width * height
    size_t dataBytes = 0;             // bytes of the channel's data, compression word included
};

struct SavedLayer {
    size_t recordAt = 0;
    size_t recordSize = 0;
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<SavedChannel> channels;
    std::string blendSignature, blendKey;
    uint8_t opacity = 0, clipping = 0, flags = 0, filler = 0;
    uint32_t extraLength = 0, maskLength = 0, blendingLength = 0;
    Bytes blendingRanges;
    Bytes nameField;  // every byte of the extra data after the blending ranges
    std::string name;  // the length byte's worth of characters
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
};

struct SavedPsd {
    std::string signature;
    uint16_t version = 0;
    Bytes reserved;
    uint16_t channels = 0;
    uint32_t height = 0, width = 0;
    uint16_t depth = 0, mode = 0;
    uint32_t colourModeLength = 0;
    Bytes colourModeData;
    uint32_t resourcesLength = 0;
    Bytes resources;
    size_t layerSectionAt = 0;
    uint64_t layerSectionLength = 0;
    uint64_t layerInfoLength = 0;
    int16_t layerCount = 0;
    std::vector<SavedLayer> layers;
    size_t layerDataEnd = 0;  // where the last layer's channel data end
    size_t imageDataAt = 0;
    uint16_t compression = 0;
    std::vector<uint32_t> rowCounts;  // every row of every channel
    std::vector<Bytes> planes;        // decoded, one per channel, rows of planeRowBytes
    size_t fileSize = 0;
    size_t planeRowBytes() const { return (size_t{depth} * width + 7) / 8; }
};

// Version 1 (PSD), or version 2 (PSB) with its 8-byte section and channel
// lengths and 4-byte byte counts.
inline SavedPsd parseSaved(const Bytes& file)
{
    SavedPsd psd;
    psd.fileSize = file.size();
    ByteReader in{file};
    psd.signature = in.text(4);
    psd.version = in.u16();
    const bool wide = psd.version == 2;
    psd.reserved = in.bytes(6);
    psd.channels = in.u16();
    psd.height = in.u32();
    psd.width = in.u32();
    psd.depth = in.u16();
    psd.mode = in.u16();
    psd.colourModeLength = in.u32();
    psd.colourModeData = in.bytes(psd.colourModeLength);
    psd.resourcesLength = in.u32();
    psd.resources = in.bytes(psd.resourcesLength);

    psd.layerSectionAt = in.at;
    psd.layerSectionLength = in.length(wide);
    const size_t sectionEnd = in.at + psd.layerSectionLength;
    if (psd.layerSectionLength != 0) {
        psd.layerInfoLength = in.length(wide);
        psd.layerCount = in.i16();
        for (int i = 0; i < psd.layerCount; ++i) {
            SavedLayer layer;
            layer.recordAt = in.at;
            layer.top = in.i32();
            layer.left = in.i32();
            layer.bottom = in.i32();
            layer.right = in.i32();
            const uint16_t n = in.u16();
            for (int j = 0; j < n; ++j) {
                SavedChannel channel;
                channel.id = in.i16();
                channel.lengthFieldAt = in.at;
                channel.length = in.length(wide);
                layer.channels.push_back(channel);
            }
            layer.blendSignature = in.text(4);
            layer.blendKey = in.text(4);
            layer.opacity = in.u8();
            layer.clipping = in.u8();
            layer.flags = in.u8();
            layer.filler = in.u8();
            layer.extraLength = in.u32();
            const size_t extraEnd = in.at + layer.extraLength;
            layer.maskLength = in.u32();
            in.bytes(layer.maskLength);
            layer.blendingLength = in.u32();
            layer.blendingRanges = in.bytes(layer.blendingLength);
            layer.nameField = in.bytes(extraEnd - in.at);
            if (!layer.nameField.empty()) {
                const size_t k = std::min<size_t>(layer.nameField[0], layer.nameField.size() - 1);
                layer.name.assign(layer.nameField.begin() + 1, layer.nameField.begin() + 1 + static_cast<long>(k));
            }
            layer.recordSize = in.at - layer.recordAt;
            psd.layers.push_back(layer);
        }
        for (SavedLayer& layer : psd.layers) {
            const size_t w = static_cast<size_t>(layer.width()), h = static_cast<size_t>(layer.height());
            for (SavedChannel& channel : layer.channels) {
                const size_t start = in.at;
                channel.compression = in.u16();
                if (channel.compression == 0) {
                    channel.samples = in.bytes(w * h);
                } else {
                    for (size_t r = 0; r < h; ++r)
                        channel.rowCounts.push_back(wide ? in.u32() : in.u16());
                    for (size_t r = 0; r < h; ++r) {
                        const Bytes packed = in.bytes(channel.rowCounts[r]);
                        const Bytes row = unpackBits(packed.data(), packed.size(), w);
                        channel.samples.insert(channel.samples.end(), row.begin(), row.end());
                    }
                }
                channel.dataBytes = in.at - start;
            }
        }
        psd.layerDataEnd = in.at;
    }
    in.at = sectionEnd;

    psd.imageDataAt = in.at;
    psd.compression = in.u16();
    const size_t rowBytes = psd.planeRowBytes();
    for (size_t k = 0; k < size_t{psd.channels} * psd.height; ++k)
        psd.rowCounts.push_back(wide ? in.u32() : in.u16());
    for (size_t c = 0; c < psd.channels; ++c) {
        Bytes plane;
        for (size_t r = 0; r < psd.height; ++r) {
            const uint32_t count = psd.rowCounts[c * psd.height + r];
            const Bytes packed = in.bytes(count);
            const Bytes row = unpackBits(packed.data(), packed.size(), rowBytes);
            plane.insert(plane.end(), row.begin(), row.end());
        }
        psd.planes.push_back(plane);
    }
    if (in.at != file.size())
        throw std::runtime_error("bytes after the image data: " + std::to_string(file.size() - in.at));
    return psd;
}

}  // namespace fixture
