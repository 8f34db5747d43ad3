// ZIP-compressed PSD files for the channel-codec benchmarks, written once
// next to the benchmark executables, and the decodes the benchmarks time:
//   - a merged image stored as one zlib stream (ZIP or ZIP with
//     prediction), with no resources or layers;
//   - one layer covering the canvas, its transparency and colour channels
//     ZIP with prediction, over a raw merged image.
// Rows are photo-like (smooth shading, fine grain, flat areas), predicted
// by the fixture builder's encoder and deflated by zlib, a row at a time,
// so that no file needs to be held whole.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/composite_bench_files.h"
#include "psd/byte_order.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/layer_channel.h"
#include "psd/merged_reader.h"
#include "testing/psd_builder.h"

namespace bench {

// One channel's row of the picture at 8 or 16 bits (big-endian): the 8-bit
// photo row, widened with a grain of its own in the low bits.
inline void pictureRow(uint32_t width, uint32_t height, uint32_t y, int channel, uint16_t depth, uint8_t* row)
{
    if (depth == 8) {
        photoRow(width, height, y, channel, row);
        return;
    }
    std::vector<uint8_t> base(width);
    photoRow(width, height, y, channel, base.data());
    uint32_t state = (y + 7) * 2246822519u + uint32_t(channel) * 3266489917u;
    for (uint32_t x = 0; x < width; ++x) {
        state = state * 1664525u + 1013904223u;
        const int v = base[x] * 257 + int((state >> 20) % 129) - 64;
        psd::putU16(row + 2 * size_t(x), static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v));
    }
}

// Deflates rows into an open file a piece at a time.
class StreamWriter {
public:
    StreamWriter(std::FILE* out, int level) : out_(out)
    {
        deflateInit(&stream_, level);
    }
    ~StreamWriter() { deflateEnd(&stream_); }
    void write(const uint8_t* bytes, size_t n, bool last = false)
    {
        stream_.next_in = const_cast<Bytef*>(bytes);
        stream_.avail_in = static_cast<uInt>(n);
        int result = Z_OK;
        do {
            stream_.next_out = buffer_;
            stream_.avail_out = sizeof buffer_;
            result = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
            std::fwrite(buffer_, 1, sizeof buffer_ - stream_.avail_out, out_);
        } while (stream_.avail_out == 0 || (last && result != Z_STREAM_END));
    }

private:
    std::FILE* out_;
    z_stream stream_{};
    uint8_t buffer_[1 << 16];
};

// The file header, and colour-mode data and resources of length 0.
inline void writeHeader(std::FILE* out, uint32_t width, uint32_t height, uint16_t depth, uint16_t channels)
{
    uint8_t header[26 + 8] = {'8', 'B', 'P', 'S', 0, 1};
    psd::putU16(header + 12, channels);
    psd::putU32(header + 14, height);
    psd::putU32(header + 18, width);
    psd::putU16(header + 22, depth);
    psd::putU16(header + 24, 3);  // RGB
    std::fwrite(header, 1, sizeof header, out);
}

// An RGB file whose merged image is one zlib stream of `channels` planes
// (compression 2, or 3 with prediction), unless it is there already.
inline std::string zipMergedFile(uint32_t width, uint32_t height, uint16_t depth, uint16_t channels,
                                 uint16_t compression, int level)
{
    const std::string path = besideExecutable("zip_merged_" + std::to_string(width) + "x" + std::to_string(height) +
                                              "_" + std::to_string(depth) + "_" + std::to_string(compression) +
                                              ".psd");
    if (exists(path))
        return path;
    const std::string partial = path + ".part";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (!out)
        return path;
    writeHeader(out, width, height, depth, channels);
    uint8_t sections[6] = {0, 0, 0, 0, 0, 0};
    psd::putU16(sections + 4, compression);
    std::fwrite(sections, 1, sizeof sections, out);  // empty layer section, compression word
    {
        StreamWriter stream(out, level);
        const size_t rowBytes = size_t(width) * depth / 8;
        std::vector<uint8_t> row(rowBytes);
        for (int c = 0; c < channels; ++c)
            for (uint32_t y = 0; y < height; ++y) {
                pictureRow(width, height, y, c, depth, row.data());
                const fixture::Bytes stored = compression == 3
                                                  ? fixture::predictRows(fixture::Bytes(row.begin(), row.end()),
                                                                         width, 1, depth)
                                                  : fixture::Bytes(row.begin(), row.end());
                stream.write(stored.data(), stored.size(), c == channels - 1 && y == height - 1);
            }
    }
    std::fclose(out);
    std::rename(partial.c_str(), path.c_str());
    return path;
}

// An RGB file with one layer covering the canvas (in an Lr16 or Lr32 block,
// as Photoshop stores them): channels -1, 0, 1, 2, each ZIP with
// prediction; the merged image raw.
inline std::string zipLayerFile(uint32_t width, uint32_t height, uint16_t depth)
{
    const std::string path = besideExecutable("zip_layer_" + std::to_string(width) + "x" + std::to_string(height) +
                                              "_" + std::to_string(depth) + ".psd");
    if (exists(path))
        return path;
    const size_t rowBytes = size_t(width) * depth / 8;
    std::vector<fixture::Bytes> channels;
    std::vector<uint8_t> row(rowBytes);
    for (int c : {3, 0, 1, 2}) {  // the transparency first, as Photoshop stores it
        fixture::Bytes plane;
        plane.reserve(rowBytes * height);
        for (uint32_t y = 0; y < height; ++y) {
            pictureRow(width, height, y, c, depth, row.data());
            plane.insert(plane.end(), row.begin(), row.end());
        }
        fixture::Bytes data = fixture::encodePlane(plane, width, height, depth, 3);
        channels.push_back(std::move(data));
    }
    fixture::ByteWriter info;  // the layer information after its length
    info.i16(1).i32(0).i32(0).i32(int32_t(height)).i32(int32_t(width)).u16(4);
    const int16_t ids[4] = {-1, 0, 1, 2};
    for (int k = 0; k < 4; ++k)
        info.i16(ids[k]).u32(uint32_t(channels[size_t(k)].size() + 2));
    info.text("8BIMnorm").u8(255).u8(0).u8(0).u8(0);
    info.u32(12).u32(0).u32(0).u8(3).text("zip");  // extra data: no mask, no ranges, the name
    size_t unpadded = info.size();
    for (const fixture::Bytes& c : channels)
        unpadded += 2 + c.size();  // compression word and data
    const size_t blockLength = (unpadded + 3) / 4 * 4;

    const std::string partial = path + ".part";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (!out)
        return path;
    writeHeader(out, width, height, depth, 3);
    // As Photoshop stores the layers of 16-bit files: an empty layer
    // information and global mask, then the layers in an Lr16 block.
    uint8_t section[24] = {};
    psd::putU32(section, uint32_t(20 + blockLength));
    std::memcpy(section + 12, depth == 32 ? "8BIMLr32" : "8BIMLr16", 8);
    psd::putU32(section + 20, uint32_t(blockLength));
    std::fwrite(section, 1, sizeof section, out);
    std::fwrite(info.data.data(), 1, info.size(), out);
    for (const fixture::Bytes& c : channels) {
        const uint8_t word[2] = {0, 3};
        std::fwrite(word, 1, 2, out);
        std::fwrite(c.data(), 1, c.size(), out);
    }
    for (size_t pad = unpadded; pad < blockLength; ++pad)
        std::fputc(0, out);
    const uint8_t raw[2] = {0, 0};
    std::fwrite(raw, 1, 2, out);
    for (int c = 0; c < 3; ++c)
        for (uint32_t y = 0; y < height; ++y) {
            pictureRow(width, height, y, c, depth, row.data());
            std::fwrite(row.data(), 1, rowBytes, out);
        }
    std::fclose(out);
    std::rename(partial.c_str(), path.c_str());
    return path;
}

// Where a merged file's image data are (it has no layers or resources).
inline psd::MergedImage mergedImageOf(psd::ByteSource& source)
{
    psd::MergedImage merged;
    uint8_t word[2];
    const uint64_t at = 26 + 12;
    merged.present = source.read(at, word) == psd::Result::Ok;
    merged.compression = psd::getU16(word);
    merged.data = psd::Region{at + 2, source.size() - at - 2};
    return merged;
}

inline psd::Header headerOf(psd::ByteSource& source)
{
    uint8_t bytes[26] = {};
    (void)source.read(0, bytes);
    return psd::Header{psd::getU16(bytes + 4), psd::getU16(bytes + 12), psd::getU32(bytes + 14),
                       psd::getU32(bytes + 18), psd::getU16(bytes + 22), psd::getU16(bytes + 24)};
}

// Every row of every channel of the merged image, `band` rows at a time,
// into a buffer that is overwritten; returns a checksum of what came out.
inline psd::Result decodeMerged(psd::ByteSource& source, uint32_t threads, uint32_t band, uint64_t* checksum)
{
    psd::MergedReader reader;
    psd::MergedReadOptions options;
    options.threads = threads;
    if (const psd::Result opened = reader.open(source, headerOf(source), mergedImageOf(source), options);
        opened != psd::Result::Ok)
        return opened;
    const size_t rowBytes = reader.rowBytes();
    std::vector<uint8_t> rows(size_t(reader.channels()) * rowBytes * band);
    const uint32_t height = reader.shape().height;
    for (uint32_t r = 0; r < height; r += band) {
        const uint32_t n = std::min(band, height - r);
        if (const psd::Result read = reader.readRows(n, rows.data(), rowBytes, rowBytes * band); read != psd::Result::Ok)
            return read;
        *checksum += rows[0] + rows[rows.size() - 1];
    }
    return psd::Result::Ok;
}

}  // namespace bench
