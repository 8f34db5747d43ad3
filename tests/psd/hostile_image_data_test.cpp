// The decompression bombs of testing/hostile_files.h read the way every
// reader of pixels will read them, through parseDocument and the channel
// codecs: each is refused with a clear code before anything the size of its
// claimed image is allocated (the kernel's peak of live bytes stays small),
// and nothing is left live.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "filter/filter.h"
#include "psd/document.h"
#include "psd/layer_channel.h"
#include "psd/merged_reader.h"
#include "testing/hostile_files.h"
#include "tests/support/result_print.h"
#include "toolkit/toolkit.h"

namespace {

using fixture::Bytes;

// Peak live kernel bytes a refusal may take: windows and tables, not planes.
constexpr size_t kMostBytes = size_t{4} << 20;

struct Outcome {
    psd::Result parsed = psd::Result::Ok;
    psd::Result merged = psd::Result::Ok;       // MergedReader::open
    psd::Result worstLayer = psd::Result::Ok;  // the first channel the codecs refuse, as a caller asks before allocating
    size_t peak = 0;
};

psd::Rect channelRect(const psd::LayerRecord& layer, int16_t id)
{
    return id == -2 && layer.mask.present ? layer.mask.rect : layer.rect;
}

Outcome readAsEveryReaderWill(const Bytes& bytes)
{
    Outcome o;
    KrnMemScope* scope = krnMemScopeOpen(size_t{1} << 30);
    {
        psd::MemorySource source(bytes.data(), bytes.size());
        psd::Document document;
        o.parsed = psd::parseDocument(source, psd::ParseOptions{}, &document);
        if (o.parsed == psd::Result::Ok) {
            psd::MergedReader merged;
            o.merged = merged.open(source, document.header, document.merged);
            for (const psd::LayerRecord& layer : document.layers)
                for (const psd::ChannelEntry& channel : document.channelsOf(layer)) {
                    const psd::Rect rect = channelRect(layer, channel.id);
                    const psd::PlaneShape shape{uint32_t(std::max<int64_t>(rect.width(), 0)),
                                                uint32_t(std::max<int64_t>(rect.height(), 0)), document.header.depth,
                                                document.header.version};
                    psd::ChannelReader reader;
                    if (const psd::Result opened = reader.open(source, channel, shape);
                        opened != psd::Result::Ok && o.worstLayer == psd::Result::Ok)
                        o.worstLayer = opened;
                }
        }
    }
    o.peak = krnMemScopePeak(scope);
    krnMemScopeClose(scope);
    return o;
}

TEST(HostileImageData, BombsAreRefusedBeforeTheirPlanesWithLittleMemory)
{
    struct Case {
        const char* what;
        Bytes bytes;
        psd::Result layer;   // the layer channels' refusal (success: none to refuse)
        psd::Result merged;  // the merged image's
    } cases[] = {
        {"a 30,000 x 30,000 layer of channels holding only their compression words",
         fixture::hostile::layerBomb(true), psd::Result::Read, psd::Result::Ok},
        {"two 30,000 x 30,000 layers whose byte counts are all zero", fixture::hostile::twoLayersOfZeroCounts(),
         psd::Result::Read, psd::Result::Ok},
        {"a 30,000 x 30,000 merged image whose byte counts are all zero",
         fixture::hostile::mergedZeroCounts(30000, 30000, false), psd::Result::Ok, psd::Result::Read},
        {"a 30,000 x 3,000 gray merged image whose byte counts are all zero",
         fixture::hostile::mergedZeroCounts(30000, 3000, true), psd::Result::Ok, psd::Result::Read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t blocks = krnLiveMemoryBlocks();
        const Outcome o = readAsEveryReaderWill(c.bytes);
        ASSERT_EQ(o.parsed, psd::Result::Ok);
        EXPECT_EQ(o.worstLayer, c.layer);
        EXPECT_EQ(o.merged, c.merged);
        EXPECT_LE(o.peak, kMostBytes);
        EXPECT_EQ(krnLiveMemoryBlocks(), blocks);
    }
}

}  // namespace
