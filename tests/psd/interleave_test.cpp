// Interleaving channel rows into pixels: the SIMD forms against the plain
// loops over every shape, at widths on both sides of the 16-byte blocks so
// that the tails after the last whole block are covered; and the plain loops
// against samples worked out here.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "psd/interleave.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Around the 16-byte block, 15, 16 and 17 fall just short, exactly on and just past it; 33 is two
// blocks and one byte, 100 six blocks and four. With two bytes a sample, 7, 8 and 9 do the same
// for the 16-bit rows.
constexpr size_t kWidths[] = {1, 7, 8, 9, 15, 16, 17, 33, 100};

// Four channel rows of `bytes` bytes that differ from channel to channel and
// from sample to sample.
std::vector<Bytes> channelRows(size_t bytes)
{
    // Four rows are made whatever the caller uses; a test with a smaller count passes only the
    // first ones.
    std::vector<Bytes> rows(4, Bytes(bytes));
    // Values wrap modulo 256: byte 2 of row 1 is 62 + 67 + 5 = 134. As 31 is odd, a row repeats no
    // value within 256 bytes, and the longest here is 200, so a sample taken from the wrong column
    // shows.
    for (size_t c = 0; c < 4; ++c)
        for (size_t i = 0; i < bytes; ++i)
            rows[c][i] = static_cast<uint8_t>(i * 31 + c * 67 + 5);
    return rows;
}

TEST(Interleave, EightBitRowsGiveThePlainLoopsBytes)
{
    for (size_t width : kWidths) {
        const std::vector<Bytes> rows = channelRows(width);
        const uint8_t* in[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
        for (int count = 1; count <= 4; ++count) {
            // A stride equal to the count packs the pixels tightly; one more leaves a gap byte
            // after each pixel.
            for (size_t stride : {size_t(count), size_t(count) + 1}) {
                // 0xEE where nothing is written: the bytes past `count` are kept.
                Bytes fast(width * stride + 1, 0xEE), plain(width * stride + 1, 0xEE);
                psd::interleave8(in, count, width, fast.data(), stride);
                psd::interleave8Plain(in, count, width, plain.data(), stride);
                // This comparison also covers the gaps and the spare last byte of the fast output,
                // so the checks below need to look only at the plain one.
                EXPECT_EQ(fast, plain) << "width " << width << ", " << count << " rows, stride " << stride;
                for (size_t x = 0; x < width; ++x) {
                    for (int c = 0; c < count; ++c)
                        ASSERT_EQ(plain[x * stride + size_t(c)], rows[size_t(c)][x]) << x << " " << c;
                    // In packed output this index would be the first sample of the next pixel, not
                    // a gap.
                    if (stride > size_t(count)) {
                        ASSERT_EQ(plain[x * stride + size_t(count)], 0xEE) << x;
                    }
                }
                EXPECT_EQ(plain[width * stride], 0xEE) << "written past the row";
            }
        }
    }
}

TEST(Interleave, RowsWithAConstantByteGiveThePlainLoopsBytes)
{
    for (size_t width : kWidths) {
        const std::vector<Bytes> rows = channelRows(width);
        const uint8_t* in[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
        // The constant takes the last place of each pixel, so three rows already give four bytes.
        for (int count = 1; count <= 3; ++count) {
            // None of these equals 0xEE, so a fill byte left unwritten cannot pass for a written
            // one.
            for (uint8_t fill : {uint8_t{255}, uint8_t{0}, uint8_t{0x5A}}) {
                const size_t pixel = size_t(count) + 1;
                Bytes fast(width * pixel + 1, 0xEE), plain(width * pixel + 1, 0xEE);
                psd::interleave8WithFill(in, count, width, fill, fast.data());
                psd::interleave8WithFillPlain(in, count, width, fill, plain.data());
                EXPECT_EQ(fast, plain) << "width " << width << ", " << count << " rows, fill " << int(fill);
                for (size_t x = 0; x < width; ++x) {
                    for (int c = 0; c < count; ++c)
                        ASSERT_EQ(plain[x * pixel + size_t(c)], rows[size_t(c)][x]) << x << " " << c;
                    ASSERT_EQ(plain[x * pixel + size_t(count)], fill) << x;
                }
                EXPECT_EQ(plain[width * pixel], 0xEE) << "written past the row";
            }
        }
    }
}

TEST(Interleave, BigEndianSixteenBitRowsGiveThePlainLoopsSamples)
{
    for (size_t width : kWidths) {
        const std::vector<Bytes> rows = channelRows(2 * width);
        const uint8_t* in[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
        for (int count = 1; count <= 4; ++count) {
            for (size_t stride : {size_t(count), size_t(count) + 1}) {
                // Width and stride count 16-bit samples here, not bytes, and the spare element is
                // a whole sample.
                std::vector<uint16_t> fast(width * stride + 1, 0xEEEE), plain(width * stride + 1, 0xEEEE);
                psd::interleaveBigEndian16(in, count, width, fast.data(), stride);
                psd::interleaveBigEndian16Plain(in, count, width, plain.data(), stride);
                EXPECT_EQ(fast, plain) << "width " << width << ", " << count << " rows, stride " << stride;
                for (size_t x = 0; x < width; ++x) {
                    for (int c = 0; c < count; ++c) {
                        const Bytes& row = rows[size_t(c)];
                        // The first stored byte is the high one: row 0 starts 5, 36, which gives
                        // 0x0524 = 1316.
                        const auto sample = static_cast<uint16_t>(row[2 * x] << 8 | row[2 * x + 1]);
                        ASSERT_EQ(plain[x * stride + size_t(c)], sample) << x << " " << c;
                    }
                    if (stride > size_t(count)) {
                        ASSERT_EQ(plain[x * stride + size_t(count)], 0xEEEE) << x;
                    }
                }
                EXPECT_EQ(plain[width * stride], 0xEEEE) << "written past the row";
            }
        }
    }
}

}  // namespace
