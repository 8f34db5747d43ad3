// Undoing the row prediction of ZIP-with-prediction data: worked examples
// at each depth, rows of every width restored from the fixture builder's
// own prediction encoder, and the vector forms held to a running sum taken
// one sample at a time across the widths where their blocks begin and end.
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

// Running sums one sample at a time: of bytes modulo 256 (8 bits, and the
// byte planes of 32 bits, before they are interleaved), or of big-endian
// words modulo 65536.
Bytes summedOneAtATime(Bytes row, size_t width, uint16_t depth)
{
    if (depth == 16) {
        uint16_t sum = 0;
        for (size_t x = 0; x < width; ++x) {
            sum = static_cast<uint16_t>(sum + ((row[2 * x] << 8) | row[2 * x + 1]));
            row[2 * x] = static_cast<uint8_t>(sum >> 8);
            row[2 * x + 1] = static_cast<uint8_t>(sum);
        }
        return row;
    }
    uint8_t sum = 0;
    for (uint8_t& b : row)
        b = sum = static_cast<uint8_t>(sum + b);
    if (depth == 8)
        return row;
    Bytes samples(row.size());
    for (size_t x = 0; x < width; ++x)
        for (size_t k = 0; k < 4; ++k)
            samples[4 * x + k] = row[k * width + x];
    return samples;
}

TEST(Prediction, VectorFormsMatchTheRunningSumAtEveryBlockEdge)
{
    // Differences chosen so that the sums carry: 0x00FF carries from the low
    // byte into the high one at every step, 0xFF01 wraps past 0xFFFF at every
    // step, 0xFFFF takes one off (a borrow through both bytes); as bytes, 0xFF
    // and 0x01 wrap past 0xFF.
    struct Pattern {
        const char* name;
        uint8_t high, low;
    };
    const Pattern patterns[] = {
        {"low byte carries into high", 0x00, 0xFF},
        {"wraps past 0xFFFF", 0xFF, 0x01},
        {"borrows through both bytes", 0xFF, 0xFF},
        {"mixed", 0x7F, 0x81},
    };
    for (uint16_t depth : {8, 16, 32})
        for (size_t width : {1, 7, 8, 9, 15, 16, 17, 33})
            for (const Pattern& pattern : patterns) {
                Bytes stored(width * depth / 8);
                for (size_t i = 0; i < stored.size(); ++i)
                    stored[i] = i % 2 == 0 ? pattern.high : pattern.low;
                stored[0] = 0xFE;  // a first sample near the top, so that the sums wrap early
                EXPECT_EQ(restored(stored, width, depth), summedOneAtATime(stored, width, depth))
                    << width << " samples of " << depth << " bits, " << pattern.name;
            }
}

}  // namespace
