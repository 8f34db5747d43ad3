// The channel codecs over any bytes, through parseDocument: every layer
// channel and the merged image decoded whole and row by row must give the
// same result code and, when they succeed, the same bytes; bands of raw and
// PackBits merged images equal the streamed rows; a plane is allocated only
// once open() has accepted the channel; nothing is left live.
#include <cstring>
#include <vector>

#include "fuzz/harness.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/layer_channel.h"
#include "psd/merged_reader.h"

using namespace robust;

namespace {

// Planes larger than this are only opened (their checks run), not decoded,
// so that one input cannot take long.
constexpr uint64_t kMostDecoded = uint64_t{1} << 22;

psd::Rect channelRect(const psd::LayerRecord& layer, int16_t id)
{
    if (id == -2 && layer.mask.present)
        return layer.mask.rect;
    if (id == -3 && layer.mask.hasRealMask)
        return layer.mask.realRect;
    return layer.rect;
}

void checkChannel(psd::ByteSource& source, const psd::ChannelEntry& channel, const psd::PlaneShape& shape)
{
    psd::ChannelReader whole;
    const psd::Result opened = whole.open(source, channel, shape);
    if (!knownResult(opened))
        finding("channel open result is no code", static_cast<int64_t>(opened));
    if (opened != psd::Result::Ok || shape.bytes() > kMostDecoded)
        return;
    const size_t rowBytes = static_cast<size_t>(shape.rowBytes());
    std::vector<uint8_t> a(static_cast<size_t>(shape.bytes())), b(a.size());
    const psd::Result first = whole.read(a.data(), rowBytes, shape.height);
    psd::ChannelReader rows;
    psd::Result second = rows.open(source, channel, shape);
    for (uint32_t r = 0; second == psd::Result::Ok && r < shape.height; ++r)
        second = rows.read(b.data() + size_t(r) * rowBytes, rowBytes, 1);
    if (first != second)
        finding("whole and row-by-row decodes disagree", static_cast<int64_t>(first), static_cast<int64_t>(second));
    if (first == psd::Result::Ok && a != b)
        finding("whole and row-by-row decodes give other bytes");
}

void checkMerged(psd::ByteSource& source, const psd::Document& document)
{
    psd::MergedReader reader;
    const psd::Result opened = reader.open(source, document.header, document.merged);
    if (!knownResult(opened))
        finding("merged open result is no code", static_cast<int64_t>(opened));
    if (opened != psd::Result::Ok || reader.shape().bytes() * uint64_t(reader.channels()) > kMostDecoded)
        return;
    const size_t rowBytes = reader.rowBytes();
    const uint32_t height = reader.shape().height;
    std::vector<uint8_t> plane(rowBytes * height), band(plane.size());
    for (int c = 0; c < reader.channels(); ++c) {
        const psd::Result streamed = reader.read(c, height, plane.data(), rowBytes);
        if (!reader.randomAccess() || streamed != psd::Result::Ok)
            continue;
        const uint32_t firstRow = height / 3;
        if (reader.readBand(c, firstRow, height - firstRow, band.data(), rowBytes) != psd::Result::Ok ||
            std::memcmp(band.data(), plane.data() + size_t(firstRow) * rowBytes, (height - firstRow) * rowBytes) != 0)
            finding("a band differs from the streamed rows", c, firstRow);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LeakCheck leaks;
    {
        psd::MemorySource source(data, size);
        psd::Document document;
        if (psd::parseDocument(source, psd::ParseOptions{}, &document) == psd::Result::Ok) {
            checkMerged(source, document);
            for (const psd::LayerRecord& layer : document.layers)
                for (const psd::ChannelEntry& channel : document.channelsOf(layer)) {
                    const psd::Rect rect = channelRect(layer, channel.id);
                    if (rect.empty() || rect.width() > 300000 || rect.height() > 300000)
                        continue;
                    checkChannel(source, channel,
                                 psd::PlaneShape{uint32_t(rect.width()), uint32_t(rect.height()),
                                                 document.header.depth, document.header.version});
                }
        }
    }
    leaks.check();
    return 0;
}
