// Undoing the row prediction of ZIP-with-prediction data: worked examples
// at each depth, and rows of every width restored from the fixture
// builder's own prediction encoder.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "psd/prediction.h"
#include "testing/psd_builder.h"

namespace {

using fixture::Bytes;

Bytes restored(Bytes row, size_t width, uint16_t depth)
{
    Bytes scratch(row.size());
    psd::undoPrediction(row.data(), width, depth, scratch.data());
    return row;
}

TEST(Prediction, WorkedExamples)
{
    // 8 bits: running sums modulo 256.
    EXPECT_EQ(restored({10, 2, 3, 255}, 4, 8), (Bytes{10, 12, 15, 14}));
    // 16 bits: big-endian values, sums modulo 65536.
    EXPECT_EQ(restored({0x00, 0x10, 0xFF, 0xF0, 0x00, 0x05}, 3, 16), (Bytes{0x00, 0x10, 0x00, 0x00, 0x00, 0x05}));
    // 32 bits: 1.0 and 0.5 (3F800000, 3F000000) as byte planes 3F 3F | 80 00 |
    // 00 00 | 00 00, differenced as one run of bytes.
    EXPECT_EQ(restored({0x3F, 0x00, 0x41, 0x80, 0x00, 0x00, 0x00, 0x00}, 2, 32),
              (Bytes{0x3F, 0x80, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00}));
    // One sample: stored as it is.
    EXPECT_EQ(restored({0xAB, 0xCD}, 1, 16), (Bytes{0xAB, 0xCD}));
}

TEST(Prediction, RestoresWhatTheBuildersEncoderStored)
{
    std::mt19937 random(5);
    for (uint16_t depth : {8, 16, 32})
        for (size_t width : {1, 2, 3, 7, 64, 129, 1000}) {
            const size_t rowBytes = width * depth / 8;
            Bytes row(rowBytes);
            for (uint8_t& b : row)
                b = static_cast<uint8_t>(random() % 7 == 0 ? random() : (&b - row.data()) / 3);
            const Bytes stored = fixture::predictRows(row, width, 1, depth);
            EXPECT_EQ(restored(stored, width, depth), row) << width << " samples of " << depth << " bits";
        }
}

}  // namespace
