/*
 * Builds files whose records or header declare far more pixels than their data hold, or which hold
 * very many layer records. Each function fills a Psd and lets build() lay it out; where the stored
 * bytes must be exact, encodedOverride, rawImageData or rawLayerSection take the place of the
 * encoders' output. layerBomb24Channels goes further and edits the built bytes, at positions that
 * Psd::offsets() finds.
 */
#include "testing/hostile_files.h"

#include <string>
#include <vector>

namespace fixture::hostile {
namespace {

Layer hugeLayer(int32_t side, const std::vector<int16_t>& ids, const Bytes& channelData)
{
    Layer layer = Layer::at(0, 0, side, side);
    for (int16_t id : ids) {
        Channel channel;
        channel.id = id;
        channel.compression = 1;
        // The override is stored as it stands, so no plane of side x side is ever allocated or
        // packed here. The record's length becomes its size plus 2 for the compression word.
        channel.encodedOverride = channelData;
        layer.channels.push_back(channel);
    }
    return layer.named("big");
}

}  // namespace

Bytes layerBomb(bool withMergedImage)
{
    Psd psd = Psd::rgb(100, 100);
    psd.layers.push_back(hugeLayer(30000, {-1, 0, 1, 2}, Bytes{}));
    if (withMergedImage)
        psd.flatPlanes(128);
    else
        psd.rawImageData = Bytes{};  // the merged image's compression word, and no rows
    return psd.build();
}

Bytes layerBomb24Channels()
{
    std::vector<int16_t> ids = {0, 1, 2, -1};
    for (int16_t id = 3; id <= 22; ++id)
        ids.push_back(id);
    Psd psd = Psd::rgb(100, 100);
    psd.layers.push_back(hugeLayer(32768, ids, Bytes{}));
    // Without the merged image the channel data end the file, which the trimming below relies on.
    psd.omitImageData = true;
    Bytes bytes = psd.build();
    // The channel data are the file's last bytes, a compression word each:
    // drop them, and shorten the section and the layer information to match.
    const size_t dropped = 2 * ids.size();
    // With 24 channels this cuts 48 bytes.
    bytes.resize(bytes.size() - dropped);
    ByteWriter patched;
    patched.data = bytes;
    // The section's length field is at this offset and the layer information's length follows four
    // bytes later. Both lie before the cut, so the offsets of the untrimmed file still hold.
    const size_t section = psd.offsets().layerSection;
    const auto lengthAt = [&](size_t at) {
        return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
               bytes[at + 3];
    };
    patched.patchU32(section, lengthAt(section) - static_cast<uint32_t>(dropped));
    patched.patchU32(section + 4, lengthAt(section + 4) - static_cast<uint32_t>(dropped));
    // The merged image's compression word, and no rows.
    patched.u16(1);
    return patched.data;
}

Bytes twoLayersOfZeroCounts()
{
    Psd psd = Psd::rgb(100, 100);
    // A two-byte count for each of 30,000 rows, 60,000 bytes a channel; a count of 0 gives the row
    // no packed bytes.
    const Bytes zeroCounts(2 * 30000, 0);
    psd.layers.push_back(hugeLayer(30000, {-1, 0, 1, 2}, zeroCounts));
    psd.layers.push_back(hugeLayer(30000, {-1, 0, 1, 2}, zeroCounts));
    psd.rawImageData = Bytes{};
    return psd.build();
}

Bytes mergedZeroCounts(uint32_t width, uint32_t height, bool gray)
{
    Psd psd = gray ? Psd::gray(width, height) : Psd::rgb(width, height);
    psd.compression = 1;
    // Widening height first keeps the product out of 32-bit arithmetic. 30,000 rows of three
    // channels give 180,000 bytes.
    psd.rawImageData = Bytes(2 * size_t{height} * static_cast<size_t>(psd.channels), 0);
    return psd.build();
}

Bytes wideBitmap()
{
    // At one bit a sample, a row of this width takes 268,435,456 bytes once unpacked.
    Psd psd = Psd::bitmap(0x7FFFFFFFu, 2);
    psd.compression = 1;
    psd.rawImageData = Bytes(64, 0);
    return psd.build();
}

Bytes emptyLayerRecords(int16_t count)
{
    // Rectangle 0, 0, 0, 0, no channels, "8BIM" "norm", opacity 255, and an
    // extra-data length of 0: written by hand, as the builder always writes
    // the mask, blending-ranges and name fields.
    ByteWriter info;
    info.i16(count);
    for (int16_t i = 0; i < count; ++i)
        info.zeros(16).u16(0).text("8BIM").text("norm").u8(0xFF).u8(0).u8(0).u8(0).u32(0);
    ByteWriter section;
    // The layer information's length, the information itself and an empty global mask; build()
    // adds the section's own length in front.
    section.u32(static_cast<uint32_t>(info.size())).bytes(info.data).u32(0);
    Psd psd = Psd::rgb(8, 8);
    psd.flatPlanes(0);
    psd.rawLayerSection = section.data;
    return psd.build();
}

Bytes nestedGroups(int levels)
{
    Psd psd = Psd::rgb(8, 8);
    psd.flatPlanes(255);
    // Records run from the bottom of the stack up, so a group's divider comes before its content
    // and its properties record after it.
    for (int level = levels; level >= 1; --level) {
        Layer divider = Layer::at(0, 0, 0, 0).named("</Layer group>");
        divider.additional = sectionDividerBlock(3);
        psd.layers.push_back(divider);
    }
    psd.layers.push_back(
        Layer::at(2, 2, 4, 4).flatChannel(-1, 255).flatChannel(0, 200).flatChannel(1, 40).flatChannel(2, 10).named(
            "inside"));
    // Counting down closes the innermost group first: two levels end with "group 2", then "group
    // 1".
    for (int level = levels; level >= 1; --level) {
        Layer group = Layer::at(0, 0, 0, 0).named("group " + std::to_string(level));
        group.additional = sectionDividerBlock(1, "pass");
        psd.layers.push_back(group);
    }
    return psd.build();
}

Bytes manyZipLayers(int count, uint32_t side)
{
    Psd psd = Psd::rgb(side, side);
    const auto grayOf = [](int i) { return static_cast<uint8_t>(i % 251); };
    psd.flatPlanes(grayOf(count - 1));
    const auto extent = static_cast<int32_t>(side);
    // Every layer's channels are alike: encoded once, given as stored.
    std::vector<Bytes> encoded(251);
    const Bytes opaque = encodePlane(Bytes(size_t{side} * side, 255), side, side, 8, 2);
    for (int i = 0; i < count; ++i) {
        Bytes& data = encoded[grayOf(i)];
        // A zlib stream is never empty, so an empty entry means this gray is not encoded yet.
        // However many layers there are, at most 251 grays are compressed, plus the opaque plane.
        if (data.empty())
            data = encodePlane(Bytes(size_t{side} * side, grayOf(i)), side, side, 8, 2);
        Layer layer = Layer::at(0, 0, extent, extent).named("zip " + std::to_string(i));
        for (int16_t id : {-1, 0, 1, 2}) {
            Channel channel;
            channel.id = id;
            channel.compression = 2;
            channel.encodedOverride = id == -1 ? opaque : data;
            layer.channels.push_back(channel);
        }
        layer.clipping = i > 0 ? 1 : 0;
        psd.layers.push_back(layer);
    }
    return psd.build();
}

}  // namespace fixture::hostile
