/*
 * Takes PNG files apart and builds them, using zlib for the CRCs and the compression. The parser
 * walks the chunks while joining the IDAT data, then checks the chunk order, reads the header and
 * inflates the joined data against the size the header implies. It stops at the first problem and
 * returns what it has gathered so far with the error text. The two makers share the chunk and
 * header writers and differ in whether they compress rows or take the image data as given.
 */
#include "tests/support/png_bytes.h"

#include <zlib.h>

#include <cstring>

namespace fixture {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t be32(const uint8_t* p)
{
    // Each of the shifted bytes is widened to unsigned first; a byte of 0x80 or more moved up by
    // 24 would not fit a signed int.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void appendChunk(std::vector<uint8_t>& out, const std::string& type, const std::vector<uint8_t>& data)
{
    put32(out, static_cast<uint32_t>(data.size()));
    // Marks the position after the length field, because the CRC covers the type and the data but
    // not the length.
    const size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

size_t samplesPerPixel(uint8_t colourType)
{
    switch (colourType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    // Gray (0) and palette (3) images store one sample per pixel; for a palette it is the index.
    default: return 1;
    }
}

std::vector<uint8_t> header(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType)
{
    std::vector<uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // The three zeros are the compression, filter and interlace methods, which bring the header to
    // its 13 bytes.
    ihdr.insert(ihdr.end(), {bitDepth, colourType, 0, 0, 0});
    return ihdr;
}

}  // namespace

PngStructure parsePng(const std::vector<uint8_t>& bytes)
{
    PngStructure png;
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) {
        png.error = "no PNG signature";
        return png;
    }
    std::vector<uint8_t> idat;
    size_t at = 8;
    bool idatRunEnded = false;
    while (at < bytes.size()) {
        // Twelve bytes is the smallest chunk: length, type and CRC at four bytes each, with no
        // data.
        if (bytes.size() - at < 12) {
            png.error = "a chunk is cut short";
            return png;
        }
        const uint32_t length = be32(&bytes[at]);
        // The check above guarantees that this subtraction cannot wrap. Comparing this way also
        // avoids adding to a length that may be close to the 32-bit limit.
        if (length > bytes.size() - at - 12) {
            png.error = "a chunk runs past the end";
            return png;
        }
        PngChunk chunk{std::string(bytes.begin() + at + 4, bytes.begin() + at + 8),
                       std::vector<uint8_t>(bytes.begin() + at + 8, bytes.begin() + at + 8 + length)};
        const uint32_t stored = be32(&bytes[at + 8 + length]);
        if (stored != crc32(0, &bytes[at + 4], length + 4)) {
            png.error = "bad CRC in " + chunk.type;
            return png;
        }
        if (chunk.type == "IDAT") {
            if (idatRunEnded) {
                png.error = "IDAT chunks are not in one run";
                return png;
            }
            idat.insert(idat.end(), chunk.data.begin(), chunk.data.end());
        } else if (!idat.empty()) {
            // Another chunk after image data closes the run, so a later IDAT is rejected.
            idatRunEnded = true;
        }
        png.chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    // The empty test comes first because front() and back() need an element, and the size test
    // makes the fixed header offsets below valid.
    if (png.chunks.empty() || png.chunks.front().type != "IHDR" || png.chunks.front().data.size() != 13 ||
        png.chunks.back().type != "IEND") {
        png.error = "IHDR must come first and IEND last";
        return png;
    }
    const std::vector<uint8_t>& ihdr = png.chunks.front().data;
    png.width = be32(&ihdr[0]);
    png.height = be32(&ihdr[4]);
    png.bitDepth = ihdr[8];
    png.colourType = ihdr[9];
    // Rows are padded to whole bytes: 10 one-bit gray pixels need (10 + 7) / 8 = 2 bytes. One
    // filter byte per row is added to the total below.
    const size_t rowBytes = (size_t{png.width} * samplesPerPixel(png.colourType) * png.bitDepth + 7) / 8;
    const size_t expected = size_t{png.height} * (rowBytes + 1);

    // One zlib stream: inflate must end exactly at the end of the data.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        png.error = "zlib";
        return png;
    }
    // The spare byte exposes data that are too long. One extra byte makes the produced size differ
    // from the expected one, and more than that keeps inflate from reaching the end of the stream.
    png.filtered.resize(expected + 1);
    stream.next_in = idat.data();
    stream.avail_in = static_cast<uInt>(idat.size());
    stream.next_out = png.filtered.data();
    stream.avail_out = static_cast<uInt>(png.filtered.size());
    const int result = inflate(&stream, Z_FINISH);
    const size_t produced = png.filtered.size() - stream.avail_out;
    const uInt left = stream.avail_in;
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        png.error = std::string("the image data are not one complete zlib stream: ") + (stream.msg ? stream.msg : "");
    else if (left != 0)
        png.error = "bytes after the end of the zlib stream";
    else if (produced != expected)
        png.error = "the image data hold " + std::to_string(produced) + " bytes, not " + std::to_string(expected);
    // Trimmed on errors too, so the caller sees only bytes that inflate really wrote.
    png.filtered.resize(produced);
    return png;
}

std::vector<uint8_t> makePngWithData(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                                     const std::vector<uint8_t>& idat)
{
    std::vector<uint8_t> out(kSignature, kSignature + 8);
    appendChunk(out, "IHDR", header(width, height, bitDepth, colourType));
    appendChunk(out, "IDAT", idat);
    appendChunk(out, "IEND", {});
    return out;
}

std::vector<uint8_t> makePng(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                             const std::vector<uint8_t>& rows, const std::vector<PngChunk>& extraChunks)
{
    const size_t rowBytes = (size_t{width} * samplesPerPixel(colourType) * bitDepth + 7) / 8;
    std::vector<uint8_t> filtered;
    for (uint32_t y = 0; y < height; ++y) {
        // Filter type 0 means the row is stored unchanged. The rows argument must hold at least
        // height * rowBytes bytes.
        filtered.push_back(0);
        filtered.insert(filtered.end(), rows.begin() + static_cast<long>(y * rowBytes),
                        rows.begin() + static_cast<long>((y + 1) * rowBytes));
    }
    // length goes in as the buffer's capacity and comes back as the compressed size, hence the
    // resize after the call.
    uLongf length = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<uint8_t> idat(length);
    compress2(idat.data(), &length, filtered.data(), static_cast<uLong>(filtered.size()), 6);
    idat.resize(length);
    std::vector<uint8_t> out(kSignature, kSignature + 8);
    appendChunk(out, "IHDR", header(width, height, bitDepth, colourType));
    for (const PngChunk& chunk : extraChunks)
        appendChunk(out, chunk.type, chunk.data);
    appendChunk(out, "IDAT", idat);
    appendChunk(out, "IEND", {});
    return out;
}

}  // namespace fixture
