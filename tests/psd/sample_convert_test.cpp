// Samples as stored turned into 8- and 16-bit bitmap samples: 16 to 8 bits
// over every value, 32-bit floats at the edges of the range and beyond it,
// 1-bit rows, strides and conversions in place.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "psd/sample_convert.h"
#include "testing/psd_builder.h"

namespace {

using fixture::Bytes;

// The quotient is cut, not rounded: 0x8000 gives 32768 * 255 / 65535 = 127.5, stored as 127, and
// only 65535 itself reaches 255.
TEST(SampleConvert, SixteenBitsToEightIsVTimes255Over65535)
{
    std::vector<uint16_t> all(65536);
    for (uint32_t v = 0; v < 65536; ++v)
        all[v] = static_cast<uint16_t>(v);
    const Bytes in = fixture::wordPlane(all);
    Bytes out(65536);
    psd::samples16To8(in.data(), 65536, out.data(), 1);
    // The largest product, 65535 * 255 = 16,711,425, fits 32 bits, so the expected value is exact
    // for every input.
    for (uint32_t v = 0; v < 65536; ++v)
        ASSERT_EQ(out[v], v * 255 / 65535) << v;
}

TEST(SampleConvert, FloatsScaleClampAndTurnNanIntoZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Fractions are dropped at both depths: 0.5 is 127.5 and 32767.5 in levels and comes out as
    // 127 and 32767, and 0.999 is 254.7 and gives 254.
    struct Case {
        float value;
        uint8_t eight;
        uint16_t sixteen;
    } cases[] = {
        {0.0f, 0, 0},           {1.0f, 255, 65535},   {0.5f, 127, 32767},  {0.999f, 254, 65469},
        {1e-10f, 0, 0},         {-0.0f, 0, 0},        {-1.0f, 0, 0},       {2.0f, 255, 65535},
        {inf, 255, 65535},      {-inf, 0, 0},         {nan, 0, 0},         {0.2f, 51, 13107},
    };
    std::vector<float> values;
    for (const Case& c : cases)
        values.push_back(c.value);
    const Bytes in = fixture::floatPlane(values);
    Bytes eight(values.size()), sixteen(2 * values.size());
    psd::samples32To8(in.data(), values.size(), eight.data(), 1);
    psd::samples32To16(in.data(), values.size(), sixteen.data(), 2);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(eight[i], cases[i].eight) << values[i];
        // The 16-bit output is read high byte first, whatever the machine's own order.
        EXPECT_EQ(uint16_t(sixteen[2 * i] << 8 | sixteen[2 * i + 1]), cases[i].sixteen) << values[i];
    }
}

// The 0xEE bytes between samples must survive, since a stride above one leaves room for other
// channels. In place, the output of sample i starts at byte 2i or i, never past its input at 4i,
// so going forward overwrites only floats already read.
TEST(SampleConvert, StridesPlaceEverySampleAndConversionsRunInPlace)
{
    const Bytes words = fixture::wordPlane({0xFFFF, 0x0101, 0x8000});
    Bytes spread(9, 0xEE);
    psd::samples16To8(words.data(), 3, spread.data(), 3);
    EXPECT_EQ(spread, (Bytes{255, 0xEE, 0xEE, 1, 0xEE, 0xEE, 127, 0xEE, 0xEE}));

    Bytes inPlace = fixture::floatPlane({1.0f, 0.0f, 0.5f});
    psd::samples32To16(inPlace.data(), 3, inPlace.data(), 2);
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + 6), (Bytes{0xFF, 0xFF, 0, 0, 0x7F, 0xFF}));
    Bytes inPlace8 = fixture::floatPlane({1.0f, 0.0f, 0.5f});
    psd::samples32To8(inPlace8.data(), 3, inPlace8.data(), 1);
    EXPECT_EQ(Bytes(inPlace8.begin(), inPlace8.begin() + 3), (Bytes{255, 0, 127}));
}

TEST(SampleConvert, OneBitRowsUnpackMostSignificantBitFirst)
{
    const Bytes bits = {0b10110000, 0b01000000};
    Bytes out(10, 0xEE);
    psd::unpackBits(bits.data(), 10, out.data(), 1, 255, 0);  // bitmap mode: 1 is black
    EXPECT_EQ(out, (Bytes{0, 255, 0, 0, 255, 255, 255, 255, 255, 0}));

    // The last two arguments are the values for a 0 bit and a 1 bit, in that order: 101 becomes 1,
    // 0, 1, two bytes apart.
    Bytes strided(6, 0xEE);
    psd::unpackBits(bits.data(), 3, strided.data(), 2, 0, 1);
    EXPECT_EQ(strided, (Bytes{1, 0xEE, 0, 0xEE, 1, 0xEE}));

    // Here the output outgrows its input: writing pixel 1 first would destroy the byte that holds
    // pixel 8. The final 9 shows that its bit was read in time.
    Bytes inPlace(10, 0);
    inPlace[0] = 0b11000001;
    inPlace[1] = 0b10000000;
    psd::unpackBits(inPlace.data(), 9, inPlace.data(), 1, 0, 9);
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + 9), (Bytes{9, 9, 0, 0, 0, 0, 0, 9, 9}));
}

}  // namespace
