// Runs the merged-image decoder on a file the way the load driver does:
// opens it, reads the header, passes over colour-mode data, resources and
// the layer section, reads the compression word, makes the target and, for
// CMYK and Lab, the colour converter, and collects the delivered rows.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "load/composite.h"
#include "psd/byte_order.h"
#include "psd/header.h"
#include "psd/psd_layout.h"
#include "toolkit/toolkit.h"

namespace fixture {

struct DecodeOptions {
    int32_t bitsPerPixel = 0;
    std::optional<int32_t> width;   // the target's; the file's by default
    std::optional<int32_t> height;  // likewise
    // Result the callback gives for a row (1 by default).
    std::function<int32_t(int32_t row)> answer;
    // Runs just before the decoder (fault sweeps start their counts here).
    std::function<void()> beforeDecode;
};

struct DecodedRows {
    int32_t result = 0;
    int32_t bytesPerLine = 0;
    std::vector<std::vector<uint8_t>> rows;  // bytesPerLine bytes each
    std::vector<int32_t> flags;
    std::vector<int32_t> rowNumbers;
    bool argumentsPassedThrough = true;  // target, rowCount, callbackInfo and callbackData as given
};

// The colour converter the load driver makes for CMYK (mode 4) and Lab (mode 9).
struct Converter {
    ClrConverter* converter = nullptr;
    ClrGeneralBlock general{};
    ClrCmykBlock* cmyk = nullptr;
    ClrLabBlock* lab = nullptr;
    int32_t result = FLT_SUCCESS;

    explicit Converter(uint16_t mode)
    {
        if (mode != psd::kModeCmyk && mode != psd::kModeLab)
            return;
        const bool isCmyk = mode == psd::kModeCmyk;
        ClrParameters parameters;
        std::memset(&parameters, 0, sizeof parameters);
        parameters.size = 820;
        parameters.sourceKind = isCmyk ? CLR_KIND_CMYK : CLR_KIND_LAB;
        general.version = 50;
        parameters.general = &general;
        if (isCmyk) {
            cmyk = static_cast<ClrCmykBlock*>(krnMemAlloc(sizeof(ClrCmykBlock)));
            if (!cmyk) {
                result = FLT_ERR_NO_MEMORY;
                return;
            }
            *cmyk = ClrCmykBlock{12, 250, 1};
            parameters.cmyk = cmyk;
        } else {
            lab = static_cast<ClrLabBlock*>(krnMemAlloc(sizeof(ClrLabBlock)));
            if (!lab) {
                result = FLT_ERR_NO_MEMORY;
                return;
            }
            *lab = ClrLabBlock{32, 16, 0, 100, 130, 260, 130, 260};
            parameters.lab = lab;
        }
        parameters.sourceKindAgain = parameters.sourceKind;
        parameters.bitsPerSample = 8;
        result = clrConverterCreate(&converter, isCmyk ? CLR_SPACE_CMYK : CLR_SPACE_LAB, CLR_SPACE_RGB, &parameters);
        if (result != FLT_SUCCESS)
            converter = nullptr;
    }
    ~Converter()
    {
        if (converter)
            clrConverterFree(converter);
        krnMemFree(cmyk);
        krnMemFree(lab);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
};

// Whether the colour library can convert yet (a stub refuses to make a converter).
inline bool colourLibraryConverts()
{
    Converter probe(psd::kModeCmyk);
    return probe.result == FLT_SUCCESS;
}

namespace detail {

struct Collector {
    DecodedRows* out;
    const DecodeOptions* options;
    BitmapHandle* target;
};

inline int32_t collectRow(void* info, BitmapHandle* bitmap, uint8_t* row, int32_t flags, int32_t rowNumber,
                          int32_t rowCount, void* data)
{
    auto* collector = static_cast<Collector*>(info);
    if (data != collector || bitmap != collector->target || rowCount != 1)
        collector->out->argumentsPassedThrough = false;
    collector->out->rows.emplace_back(row, row + bitmap->bytesPerLine);
    collector->out->flags.push_back(flags);
    collector->out->rowNumbers.push_back(rowNumber);
    return collector->options->answer ? collector->options->answer(rowNumber) : 1;
}

}  // namespace detail

// Locates the image data of an open file: the header, and the position just
// after the compression word. FLT_SUCCESS or FLT_ERR_READ.
inline int32_t locateImageData(int32_t file, psd::FileHeader* header, uint16_t* compression, int32_t* position)
{
    if (psd::readHeader(file, header) != FLT_SUCCESS)
        return FLT_ERR_READ;
    if (header->colourModeLength != 0)
        krnFileSeek(file, static_cast<int32_t>(header->colourModeLength), KRN_SEEK_CUR);
    for (int section = 0; section < 2; ++section) {
        uint32_t length = 0;
        if (psd::readU32(file, &length) != FLT_SUCCESS)
            return FLT_ERR_READ;
        if (length != 0)
            krnFileSeek(file, static_cast<int32_t>(length), KRN_SEEK_CUR);
    }
    if (psd::readU16(file, compression) != FLT_SUCCESS)
        return FLT_ERR_READ;
    *position = krnFileSeek(file, 0, KRN_SEEK_CUR);
    return FLT_SUCCESS;
}

// Decodes the merged image of the file at `path` with psdDecodeComposite.
inline DecodedRows decodeComposite(const std::string& path, const DecodeOptions& options)
{
    DecodedRows out;
    const int32_t file = krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    if (file < 0) {
        out.result = FLT_ERR_OPEN;
        return out;
    }
    psd::FileHeader header{};
    uint16_t compression = 0;
    int32_t position = 0;
    out.result = locateImageData(file, &header, &compression, &position);
    if (out.result != FLT_SUCCESS) {
        krnFileClose(file);
        return out;
    }
    BitmapHandle target;
    std::memset(&target, 0, sizeof target);
    const int32_t width = options.width.value_or(static_cast<int32_t>(header.width));
    const int32_t height = options.height.value_or(static_cast<int32_t>(header.height));
    if (krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, width, height, options.bitsPerPixel) != FLT_SUCCESS) {
        // A shape the kernel cannot describe: fill the fields by hand.
        target.sizeTag = FLT_BITMAP_SIZE_TAG;
        target.width = width;
        target.height = height;
        target.bitsPerPixel = options.bitsPerPixel;
        target.bytesPerLine = 0;
    }
    out.bytesPerLine = target.bytesPerLine;
    Converter converter(header.colourMode);
    if (converter.result != FLT_SUCCESS) {
        out.result = converter.result;
        krnFileClose(file);
        return out;
    }
    detail::Collector collector{&out, &options, &target};
    LoadCall call{};
    call.bitmap = &target;
    call.rowCallback = detail::collectRow;
    call.callbackInfo = &collector;
    call.callbackData = &collector;
    CompositeRequest request{};
    request.file = file;
    request.header = header;
    request.imageDataPos = position;
    request.compression = compression;
    request.bytesPerPixel = (options.bitsPerPixel + 7) / 8 + (header.colourMode == psd::kModeCmyk ? 1 : 0);
    request.target = &target;
    request.converter = converter.converter;
    request.call = &call;
    if (options.beforeDecode)
        options.beforeDecode();
    out.result = psdDecodeComposite(request);
    krnFileClose(file);
    krnBitmapFree(&target);
    return out;
}

}  // namespace fixture

namespace fixture {

struct LoadOptions {
    int32_t bitsPerPixel = 0;
    bool storeRows = false;  // give the target storage and keep every row in it
    std::function<int32_t(int32_t row)> answer;
};

struct LoadedImage {
    DecodedRows rows;
    std::vector<std::vector<uint8_t>> stored;  // the target's storage rows after the load
    bool targetStorageKept = false;
};

namespace detail {

struct StoringCollector {
    Collector collector;
    bool store;
};

inline int32_t storeRow(void* info, BitmapHandle* bitmap, uint8_t* row, int32_t flags, int32_t rowNumber,
                        int32_t rowCount, void* data)
{
    auto* storing = static_cast<StoringCollector*>(info);
    if (storing->store)
        krnBitmapPutRowSegment(bitmap, row, rowNumber, 0, bitmap->bytesPerLine);
    return collectRow(&storing->collector, bitmap, row, flags, rowNumber, rowCount, data);
}

}  // namespace detail

// Loads the merged image of the file at `path` through fltLoad.
inline LoadedImage loadWithFltLoad(const std::string& path, const LoadOptions& options)
{
    LoadedImage out;
    psd::FileHeader header{};
    const int32_t file = krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    if (file < 0 || psd::readHeader(file, &header) != FLT_SUCCESS) {
        if (file >= 0)
            krnFileClose(file);
        out.rows.result = FLT_ERR_OPEN;
        return out;
    }
    krnFileClose(file);
    BitmapHandle target;
    std::memset(&target, 0, sizeof target);
    if (krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, static_cast<int32_t>(header.width),
                      static_cast<int32_t>(header.height), options.bitsPerPixel) != FLT_SUCCESS) {
        out.rows.result = FLT_ERR_BITS_PER_PIXEL;
        return out;
    }
    if (options.storeRows && krnBitmapAllocate(&target, 1) != FLT_SUCCESS) {
        out.rows.result = FLT_ERR_NO_MEMORY;
        return out;
    }
    DecodeOptions decodeOptions;
    decodeOptions.answer = options.answer;
    detail::StoringCollector storing{{&out.rows, &decodeOptions, &target}, options.storeRows};
    LoadCall call{};
    call.fileName = path.c_str();
    call.bitmap = &target;
    call.rowCallback = detail::storeRow;
    call.callbackInfo = &storing;
    call.callbackData = &storing.collector;
    out.rows.bytesPerLine = target.bytesPerLine;
    out.rows.result = fltLoad(&call);
    out.targetStorageKept = (target.flags & FLT_BITMAP_HAS_STORAGE) && target.pixels;
    if (out.targetStorageKept)
        for (int32_t r = 0; r < target.height; ++r)
            out.stored.emplace_back(krnBitmapRow(&target, r), krnBitmapRow(&target, r) + target.bytesPerLine);
    krnBitmapFree(&target);
    return out;
}

// Whether fltLoad decodes merged images yet (the load driver may still be a stub).
inline bool fltLoadDecodes(const std::string& anyRgbFile)
{
    LoadOptions options;
    options.bitsPerPixel = 24;
    return loadWithFltLoad(anyRgbFile, options).rows.result != FLT_ERR_UNSUPPORTED;
}

}  // namespace fixture
