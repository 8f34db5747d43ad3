// Channels written by the encoder decode, through the readers of the file,
// to the samples they were made from: every compression at every depth, in
// PSD and PSB, rows of runs and of noise, the empty channel, and rows too
// long for PackBits in a PSD file.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "filter/filter.h"
#include "psd/byte_source.h"
#include "psd/channel_encoder.h"
#include "psd/layer_channel.h"
#include "psd/psd_layout.h"

namespace {

std::vector<uint8_t> samples(uint32_t width, uint32_t height, uint16_t depth, unsigned seed)
{
    // Half the rows runs (PackBits' repeat packets, prediction's zeros),
    // half noise (literal packets).
    std::mt19937 random(seed);
    const size_t rowBytes = size_t{width} * depth / 8;
    std::vector<uint8_t> plane(rowBytes * height);
    for (uint32_t y = 0; y < height; ++y)
        for (size_t i = 0; i < rowBytes; ++i)
            plane[y * rowBytes + i] = y % 2 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i / 40 + y);
    return plane;
}

struct Case {
    uint16_t compression, depth, version;
};

class ChannelEncoderCases : public ::testing::TestWithParam<Case> {};

TEST_P(ChannelEncoderCases, ALayerChannelDecodesToItsSamples)
{
    const Case c = GetParam();
    const uint32_t width = 301, height = 7;
    const std::vector<uint8_t> plane = samples(width, height, c.depth, c.compression * 7 + c.depth);
    const size_t rowBytes = size_t{width} * c.depth / 8;
    psd::PlaneRows rows(plane.data(), rowBytes, width, height, c.depth);
    psd::MemorySink sink;
    ASSERT_EQ(psd::writeLayerChannel(sink, rows, c.compression, c.version), FLT_SUCCESS);
    const std::vector<uint8_t>& data = sink.bytes();
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ((data[0] << 8) | data[1], c.compression);

    psd::ReadBytes source(data.data(), data.size());
    psd::ChannelEntry entry{0, psd::Region{0, data.size()}};
    std::vector<uint8_t> decoded(plane.size());
    ASSERT_EQ(psd::decodeChannel(source, entry, psd::PlaneShape{width, height, c.depth, c.version}, decoded.data(),
                                 rowBytes),
              FLT_SUCCESS);
    EXPECT_EQ(decoded, plane);
}

std::vector<Case> everyCase()
{
    std::vector<Case> cases;
    for (uint16_t compression : {psd::kCompressionRaw, psd::kCompressionPackBits, psd::kCompressionZip,
                                 psd::kCompressionZipPrediction})
        for (uint16_t depth : {8, 16, 32})
            for (uint16_t version : {1, 2})
                cases.push_back({compression, depth, version});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCompressionDepthAndVersion, ChannelEncoderCases, ::testing::ValuesIn(everyCase()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return "c" + std::to_string(info.param.compression) + "_d" +
                                    std::to_string(info.param.depth) + "_v" + std::to_string(info.param.version);
                         });

TEST(ChannelEncoder, AnEmptyChannelIsItsCompressionWordAlone)
{
    psd::PlaneRows rows(nullptr, 0, 0, 0, 8);
    psd::MemorySink sink;
    ASSERT_EQ(psd::writeLayerChannel(sink, rows, psd::kCompressionZipPrediction, 1), FLT_SUCCESS);
    EXPECT_EQ(sink.bytes(), (std::vector<uint8_t>{0, 0}));
}

TEST(ChannelEncoder, PackBitsRowsThatCannotFitAPsdFilesCountsAreRefused)
{
    // 16-bit rows of 30,000 samples pack to more than 32,767 bytes at worst.
    EXPECT_FALSE(psd::compressionFits(psd::kCompressionPackBits, 1, 60000));
    EXPECT_TRUE(psd::compressionFits(psd::kCompressionPackBits, 2, 60000));
    EXPECT_TRUE(psd::compressionFits(psd::kCompressionPackBits, 1, 30000));
    EXPECT_FALSE(psd::compressionFits(7, 1, 10));
    const std::vector<uint8_t> plane(60000, 1);
    psd::PlaneRows rows(plane.data(), plane.size(), 30000, 1, 16);
    psd::MemorySink sink;
    EXPECT_EQ(psd::writeLayerChannel(sink, rows, psd::kCompressionPackBits, 1), FLT_ERR_UNSUPPORTED);
}

}  // namespace
