// Runs the merged-image decoder on a file through the load driver's own steps:
// opens it, locates the image data, makes and prepares the target, makes the
// colour converter (CMYK and Lab), and collects the delivered rows.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filter/load/composite.h"
#include "filter/load/load_driver.h"
#include "psd/byte_source.h"
#include "psd/colour_converter.h"
#include "psd/guards.h"
#include "filter/header.h"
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
    // Changes the header the decoder is given, after the front end read it:
    // sizes the front end refuses, for the decoder's own guards.
    std::function<void(filter::FileHeader&)> editHeader;
    // Threads the decoder may use (1: the calling thread alone).
    uint32_t threads = 1;
};

struct DecodedRows {
    int32_t result = 0;
    int32_t bytesPerLine = 0;
    std::vector<std::vector<uint8_t>> rows;  // bytesPerLine bytes each
    std::vector<int32_t> flags;
    std::vector<int32_t> rowNumbers;
    bool argumentsPassedThrough = true;  // target, rowCount, callbackInfo and callbackData as given
};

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

// Decodes the merged image of the file at `path` with psdDecodeComposite,
// after the steps fltLoad takes before it.
inline DecodedRows decodeComposite(const std::string& path, const DecodeOptions& options)
{
    DecodedRows out;
    psd::KernelFile file(krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ));
    if (!file.isOpen()) {
        out.result = FLT_ERR_OPEN;
        return out;
    }
    uint64_t size = 0;
    out.result = psd::KernelFileSource::sizeOf(file.get(), &size);
    if (out.result != FLT_SUCCESS)
        return out;
    psd::KernelFileSource source(file.get(), size);
    LoadedFile loaded;
    out.result = psdLocateImageData(source, &loaded);
    if (out.result != FLT_SUCCESS)
        return out;
    filter::FileHeader& header = loaded.header;
    if (options.editHeader)
        options.editHeader(header);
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
    psd::ScopeExit freeTarget([&] { krnBitmapFree(&target); });
    out.bytesPerLine = target.bytesPerLine;
    out.result = psdPrepareTarget(source, header, &target);
    if (out.result != FLT_SUCCESS)
        return out;
    psd::ColourConverter converter;
    out.result = converter.create(header.colourMode);
    if (out.result != FLT_SUCCESS)
        return out;

    detail::Collector collector{&out, &options, &target};
    LoadCall call{};
    call.bitmap = &target;
    call.rowCallback = detail::collectRow;
    call.callbackInfo = &collector;
    call.callbackData = &collector;
    CompositeRequest request;
    request.source = &source;
    request.header = header;
    request.merged = loaded.merged;
    request.bytesPerPixel = psdLoadBytesPerPixel(target.bitsPerPixel, header.colourMode);
    request.target = &target;
    request.converter = converter.get();
    request.call = &call;
    request.threads = options.threads;
    if (options.beforeDecode)
        options.beforeDecode();
    out.result = psdDecodeComposite(request);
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
    filter::FileHeader header{};
    {
        // The header as the load driver reads it.
        psd::KernelFile file(krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ));
        uint64_t size = 0;
        psd::SectionMap sections;
        if (!file.isOpen() || psd::KernelFileSource::sizeOf(file.get(), &size) != FLT_SUCCESS) {
            out.rows.result = FLT_ERR_OPEN;
            return out;
        }
        psd::KernelFileSource source(file.get(), size);
        (void)psd::readSectionMap(source, &sections);
        if (!sections.headerRead) {
            out.rows.result = FLT_ERR_OPEN;
            return out;
        }
        header = filter::fileHeaderOf(sections);
    }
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

}  // namespace fixture
