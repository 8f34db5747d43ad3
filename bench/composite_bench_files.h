// Large PSD files for the merged-image benchmarks, written once next to the
// benchmark executable and streamed row by row (a few rows of memory), and
// the decoder run on them with a callback that discards every row.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/load/composite.h"
#include "filter/load/load_driver.h"
#include "psd/byte_source.h"
#include "psd/byte_order.h"
#include "filter/header.h"
#include "psd/packbits.h"
#include "toolkit/toolkit.h"

namespace bench {

inline std::string besideExecutable(const std::string& name)
{
    std::vector<char> path(4096, 0);
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    std::string dir = n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string("./x");
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/" + name;
}

inline bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// One channel's row of a photo-like picture: smooth shading with fine grain,
// some flat areas (sky, shadows) that pack into runs.
inline void photoRow(uint32_t width, uint32_t height, uint32_t y, int channel, uint8_t* row)
{
    uint32_t state = (y + 1) * 2654435761u + static_cast<uint32_t>(channel) * 40503u;
    const double fy = double(y) / height;
    for (uint32_t x = 0; x < width; ++x) {
        const double fx = double(x) / width;
        double v = 128 + 80 * std::sin(6.0 * fx + 3.0 * fy + channel) * std::cos(4.0 * fy - 2.0 * fx);
        const bool flat = (fy < 0.2 && fx > 0.5) || (fy > 0.85 && fx < 0.3);
        if (flat) {
            v = channel == 2 ? 230 : 200 - 20 * channel;
        } else {
            state = state * 1103515245u + 12345u;
            v += double((state >> 16) % 9) - 4;  // grain of +-4
        }
        row[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// Flat artwork: large areas of one colour, packing into long runs.
inline void flatRow(uint32_t width, uint32_t height, uint32_t y, int channel, uint8_t* row)
{
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t area = (x / 500) + 7 * (y * 12 / height);
        row[x] = static_cast<uint8_t>((area * 53 + uint32_t(channel) * 91) & 0xFF);
    }
}

// Noise: every byte different, packing into literals.
inline void noisyRow(uint32_t width, uint32_t, uint32_t y, int channel, uint8_t* row)
{
    uint32_t state = (y + 1) * 2246822519u + static_cast<uint32_t>(channel) * 3266489917u;
    for (uint32_t x = 0; x < width; ++x) {
        state = state * 1103515245u + 12345u;
        row[x] = static_cast<uint8_t>(state >> 16);
    }
}

enum class Content { Photo, Flat, Noisy };

inline const char* contentName(Content content)
{
    return content == Content::Photo ? "photo" : content == Content::Flat ? "flat" : "noisy";
}

// Writes an 8-bit RGB file of the given size and content with PackBits
// image data and no resources or layers, unless it is there already.
// Returns its path.
inline std::string contentFile(Content content, uint32_t width, uint32_t height)
{
    const std::string path = besideExecutable(std::string("composite_bench_") +
                                              (content == Content::Photo ? "" : std::string(contentName(content)) + "_") +
                                              std::to_string(width) + "x" + std::to_string(height) + ".psd");
    if (exists(path))
        return path;
    const std::string partial = path + ".part";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (!out)
        return path;
    uint8_t header[26 + 4 * 4 + 2] = {'8', 'B', 'P', 'S', 0, 1};
    psd::putU16(header + 12, 3);
    psd::putU32(header + 14, height);
    psd::putU32(header + 18, width);
    psd::putU16(header + 22, 8);
    psd::putU16(header + 24, 3);
    psd::putU16(header + 42, 1);  // after three zero section lengths: PackBits
    std::fwrite(header, 1, 26 + 12, out);
    std::fwrite(header + 42, 1, 2, out);
    std::vector<uint8_t> row(width), packed(2 * size_t(width) + 2);
    // The byte-count table first, then the packed rows.
    for (int pass = 0; pass < 2; ++pass) {
        for (int c = 0; c < 3; ++c) {
            for (uint32_t y = 0; y < height; ++y) {
                if (content == Content::Photo)
                    photoRow(width, height, y, c, row.data());
                else if (content == Content::Flat)
                    flatRow(width, height, y, c, row.data());
                else
                    noisyRow(width, height, y, c, row.data());
                const size_t length = psd::packRow(row.data(), width, packed.data());
                if (pass == 0) {
                    uint8_t count[2];
                    psd::putU16(count, static_cast<uint16_t>(length));
                    std::fwrite(count, 1, 2, out);
                } else {
                    std::fwrite(packed.data(), 1, length, out);
                }
            }
        }
    }
    std::fclose(out);
    std::rename(partial.c_str(), path.c_str());
    return path;
}

// The photo-like file of composite_bench and composite_memory_bench.
inline std::string photoFile(uint32_t width, uint32_t height)
{
    return contentFile(Content::Photo, width, height);
}

inline int32_t discardRow(void* info, BitmapHandle*, uint8_t* row, int32_t, int32_t, int32_t, void*)
{
    *static_cast<uint64_t*>(info) += row[0];
    return 1;
}

// Decodes the merged image of an 8-bit RGB file into a discarding callback,
// through the load driver's steps, on `threads` threads.
inline int32_t decodeDiscarding(const std::string& path, uint64_t* checksum, uint32_t threads = 1)
{
    const int32_t file = krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    if (file < 0)
        return FLT_ERR_OPEN;
    uint64_t size = 0;
    int32_t result = psd::KernelFileSource::sizeOf(file, &size);
    psd::KernelFileSource source(file, size);
    LoadedFile loaded;
    if (result == FLT_SUCCESS)
        result = psdLocateImageData(source, &loaded);
    if (result == FLT_SUCCESS) {
        BitmapHandle target;
        std::memset(&target, 0, sizeof target);
        krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, int32_t(loaded.header.width), int32_t(loaded.header.height), 24);
        LoadCall call{};
        call.bitmap = &target;
        call.rowCallback = discardRow;
        call.callbackInfo = checksum;
        CompositeRequest request;
        request.source = &source;
        request.header = loaded.header;
        request.merged = loaded.merged;
        request.bytesPerPixel = 3;
        request.target = &target;
        request.call = &call;
        request.threads = threads;
        result = psdDecodeComposite(request);
    }
    krnFileClose(file);
    return result;
}

// Loads through the filter's entry point, rows discarded.
inline int32_t loadDiscarding(const std::string& path, uint64_t* checksum)
{
    BitmapHandle target;
    std::memset(&target, 0, sizeof target);
    const int32_t file = krnFileOpen(path.c_str(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
    if (file < 0)
        return FLT_ERR_OPEN;
    uint64_t size = 0;
    int32_t read = psd::KernelFileSource::sizeOf(file, &size);
    psd::SectionMap sections;
    if (read == FLT_SUCCESS) {
        psd::KernelFileSource source(file, size);
        read = psd::readSectionMap(source, &sections);
    }
    krnFileClose(file);
    if (read != FLT_SUCCESS)
        return read;
    const filter::FileHeader header = filter::fileHeaderOf(sections);
    krnBitmapInit(&target, FLT_BITMAP_SIZE_TAG, int32_t(header.width), int32_t(header.height), 24);
    LoadCall call{};
    call.fileName = path.c_str();
    call.bitmap = &target;
    call.rowCallback = discardRow;
    call.callbackInfo = checksum;
    return fltLoad(&call);
}

}  // namespace bench
