/*
 * Serializes the settings of adjustment layers into tagged blocks for test fixtures. Most
 * functions append fixed-width fields in file order to a local ByteWriter and pass the bytes to
 * taggedBlock under a four-character key; the others describe the settings as descriptor items. No
 * state is shared between the functions, so they can be called in any order, but within a function
 * the order of the writes is the format itself.
 */
#include "testing/adjustment_blocks.h"

#include <cstring>

#include "testing/descriptor_builder.h"

namespace fixture {

namespace {

using namespace desc;

// Wraps the items in an unnamed-class ("null") object and puts the versioned descriptor directly
// after the block's header. A block with fields of its own before the descriptor, like
// colourLookupBlock's, can't use it.
Bytes descriptorBlock(const std::string& key, std::vector<Item> items)
{
    return taggedBlock(key, versioned(object("null", std::move(items))));
}

}  // namespace

Bytes levelsBlock(const std::vector<LevelsRecord>& records)
{
    ByteWriter w;
    w.u16(2);
    // The count is fixed: two records given are followed by 27 default ones, and records past the
    // 29th are dropped. The data is therefore 2 + 29 * 10 = 292 bytes whatever the caller passes.
    for (size_t i = 0; i < 29; ++i) {
        const LevelsRecord r = i < records.size() ? records[i] : LevelsRecord{};
        w.u16(r.inputFloor).u16(r.inputCeiling).u16(r.outputFloor).u16(r.outputCeiling).u16(r.gamma);
    }
    return taggedBlock("levl", w.data);
}

// Announces the curves in a 32-bit mask, then writes them by rising index. Indices must lie in
// 0..31, each used once, so that the set bits and the curves match one to one. Curves 2 and 0 give
// the mask 4 | 1 = 5, and curve 0 is written first.
Bytes curvesBlock(const std::vector<std::pair<int, CurvePoints>>& curves)
{
    ByteWriter w;
    uint32_t present = 0;
    for (const auto& [index, points] : curves)
        present |= 1u << index;
    w.u8(0).u16(1).u32(present);
    for (int bit = 0; bit < 32; ++bit)
        for (const auto& [index, points] : curves)
            if (index == bit) {
                w.u16(static_cast<uint16_t>(points.size()));
                // Each pair is swapped on the way out: the file has the output before the input,
                // so (10, 240) is written as 240, 10.
                for (const auto& [input, output] : points)
                    w.u16(output).u16(input);
            }
    return taggedBlock("curv", w.data);
}

Bytes exposureBlock(float exposure, float offset, float gamma)
{
    ByteWriter w;
    w.u16(1);
    for (float v : {exposure, offset, gamma}) {
        // Copying the float's bytes keeps its bit pattern; a cast would convert the value. 1.0f is
        // written as 0x3F800000.
        uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        w.u32(bits);
    }
    w.u8(0);
    return taggedBlock("expA", w.data);
}

Bytes posterizeBlock(uint16_t levels)
{
    ByteWriter w;
    w.u16(levels).u16(0);
    return taggedBlock("post", w.data);
}

Bytes thresholdBlock(uint16_t level)
{
    ByteWriter w;
    w.u16(level).u16(0);
    return taggedBlock("thrs", w.data);
}

Bytes invertBlock()
{
    return taggedBlock("nvrt", {});
}

// Returns two blocks back to back, brit first. With `legacy` false, brightness 20 and contrast 10
// appear only in the descriptor and brit holds zeros; with it true, both blocks carry them.
Bytes brightnessContrastBlocks(int brightness, int contrast, bool legacy)
{
    ByteWriter brit;
    brit.i16(static_cast<int16_t>(legacy ? brightness : 0)).i16(static_cast<int16_t>(legacy ? contrast : 0));
    brit.i16(legacy ? 127 : 0).u8(0).u8(0);
    Bytes out = taggedBlock("brit", brit.data);
    const Bytes descriptor = descriptorBlock("CgEd", {{"Vrsn", integer(1)},
                                                      {"Brgh", integer(brightness)},
                                                      {"Cntr", integer(contrast)},
                                                      {"means", integer(127)},
                                                      {"Lab ", boolean(false)},
                                                      {"useLegacy", boolean(legacy)},
                                                      {"Auto", boolean(false)}});
    out.insert(out.end(), descriptor.begin(), descriptor.end());
    return out;
}

Bytes hueSaturationBlock(const HueSaturationSpec& spec)
{
    ByteWriter w;
    w.u16(2).u8(spec.colourize ? 1 : 0).u8(0);
    for (int16_t v : spec.colourized)
        w.i16(v);
    for (int16_t v : spec.master)
        w.i16(v);
    // Each range's four hues are followed at once by its own three settings, 14 bytes a range, so
    // the two arrays are interleaved and not written one after the other.
    for (size_t r = 0; r < 6; ++r) {
        for (int16_t v : spec.ranges[r])
            w.i16(v);
        for (int16_t v : spec.rangeSettings[r])
            w.i16(v);
    }
    return taggedBlock("hue2", w.data);
}

Bytes colourBalanceBlock(const std::array<std::array<int16_t, 3>, 3>& shifts, bool preserveLuminosity)
{
    ByteWriter w;
    for (const auto& range : shifts)
        for (int16_t v : range)
            w.i16(v);
    w.u8(preserveLuminosity ? 1 : 0).u8(0);
    return taggedBlock("blnc", w.data);
}

Bytes selectiveColourBlock(bool absolute, const std::array<std::array<int16_t, 4>, 9>& records)
{
    ByteWriter w;
    // The eight zero bytes take the room of one four-value record, so records[0] starts at byte 12
    // of the data.
    w.u16(1).u16(absolute ? 1 : 0).zeros(8);
    for (const auto& record : records)
        for (int16_t v : record)
            w.i16(v);
    return taggedBlock("selc", w.data);
}

// The number of rows is not stored; only the block's length shows it. Three rows make 4 + 3 * 10 =
// 34 bytes.
Bytes channelMixerBlock(bool monochrome, const std::vector<std::array<int16_t, 5>>& rows)
{
    ByteWriter w;
    w.u16(1).u16(monochrome ? 1 : 0);
    for (const auto& row : rows)
        for (int16_t v : row)
            w.i16(v);
    return taggedBlock("mixr", w.data);
}

Bytes photoFilterBlock(std::array<uint16_t, 3> rgb, uint32_t density, bool preserveLuminosity)
{
    ByteWriter w;
    // The colour is five words, a zero, three samples and a zero, the same shape gradientMapBlock
    // gives each stop's colour.
    w.u16(2).u16(0).u16(rgb[0]).u16(rgb[1]).u16(rgb[2]).u16(0);
    w.u32(density).u8(preserveLuminosity ? 1 : 0).zeros(3);
    return taggedBlock("phfl", w.data);
}

Bytes gradientMapBlock(const std::vector<GradientMapStop>& stops, bool reverse, uint16_t smoothness, int stopCount)
{
    ByteWriter w;
    w.u16(1).u8(reverse ? 1 : 0).u8(0);
    // The length counts 16-bit units and includes the terminating zero.
    w.u32(2).u16('g').u16(0);  // the gradient's name
    // A negative stopCount means the real number of stops. Passing 5 with two stops writes 5 but
    // still only two records, so what follows is misaligned for a reader that believes the count.
    w.u16(static_cast<uint16_t>(stopCount >= 0 ? stopCount : static_cast<int>(stops.size())));
    for (const GradientMapStop& stop : stops) {
        w.u32(stop.location).u32(stop.midpoint);
        w.u16(0).u16(stop.rgb[0]).u16(stop.rgb[1]).u16(stop.rgb[2]).u16(0);
        w.u16(0);
    }
    w.u16(2);
    w.u32(0).u32(50).u16(255);
    w.u32(4096).u32(50).u16(255);
    // Only the smoothness varies in this tail; the other values are the same for every fixture.
    w.u16(2).u16(smoothness).u16(32).u16(0).u32(0).u16(0).u16(0).u32(2048).u16(3);
    w.zeros(16).u16(0);
    return taggedBlock("grdm", w.data);
}

Bytes blackAndWhiteBlock(const std::array<int32_t, 6>& weights, bool tint, std::array<double, 3> tintColour)
{
    std::vector<Item> items;
    // The order must match `weights`: weights[1] is stored under "Yllw". Keys shorter than four
    // letters are padded with spaces.
    const char* const keys[6] = {"Rd  ", "Yllw", "Grn ", "Cyn ", "Bl  ", "Mgnt"};
    for (size_t i = 0; i < 6; ++i)
        items.push_back({keys[i], integer(weights[i])});
    items.push_back({"useTint", boolean(tint)});
    // Written even when `tint` is false, so the flag alone tells whether the colour counts.
    items.push_back({"tintColor", object("RGBC", {{"Rd  ", number(tintColour[0])},
                                                  {"Grn ", number(tintColour[1])},
                                                  {"Bl  ", number(tintColour[2])}})});
    return descriptorBlock("blwh", std::move(items));
}

Bytes vibranceBlock(int32_t vibrance, int32_t saturation)
{
    return descriptorBlock("vibA", {{"vibrance", integer(vibrance)}, {"Strt", integer(saturation)}});
}

Bytes colourLookupBlock(const std::string& cube)
{
    ByteWriter w;
    w.u16(1);
    std::vector<Item> items;
    if (!cube.empty()) {
        items.push_back({"LUTFormat", enumerated("LUTFormatType", "LUTFormatCUBE")});
        items.push_back({"LUT3DFileData", rawValue("tdta", Bytes(cube.begin(), cube.end()))});
    }
    // With an empty text the descriptor is still written, just without items.
    const Bytes descriptor = versioned(object("null", std::move(items)));
    w.bytes(descriptor);
    return taggedBlock("clrL", w.data);
}

}  // namespace fixture
