// The settings of adjustment layers, read from their tagged blocks into the
// form the compositor applies them in (render/adjustment_pixels.h).
//
// Adjustments that change each colour sample on its own (levels, curves,
// brightness and contrast, exposure, invert, posterize) become one table
// per colour sample; the others keep their numbers. Tables have
// kTableSize8 entries in 8-bit documents (one per level, indexed by the
// level) and kTableSize entries otherwise (read between entries).
//
// A block that cannot be read, of a kind not drawn, or of a version not
// known leaves its layer without an adjustment: the render skips it and
// flags it, as it did before adjustments were drawn.
#pragma once

#include <cstdint>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/kernel_array.h"

namespace render {

inline constexpr uint32_t kTableSize8 = 256;
inline constexpr uint32_t kTableSize = 4097;

enum class AdjustmentKind : uint8_t {
    None,
    Unchanged,        // settings that change nothing (a colour lookup with no table loaded)
    Tables,           // a table per colour sample
    Threshold,        // black or white by luminosity
    HueSaturation,
    ColourBalance,
    BlackAndWhite,
    PhotoFilter,
    ChannelMixer,
    GradientMap,      // a table of colours by luminosity
    SelectiveColour,
    Vibrance,
    ColourLookup,     // a three-dimensional table
};

struct HueSaturationSettings {
    bool colourize = false;
    int16_t colourizeHue = 0, colourizeSaturation = 0, colourizeLightness = 0;
    int16_t hue = 0, saturation = 0, lightness = 0;  // the master's
    // Six ranges (reds, yellows, greens, cyans, blues, magentas): the four
    // hues (degrees) that bound each one's fall-off and full effect, and its
    // hue, saturation and lightness.
    int16_t range[6][4] = {};
    int16_t rangeHue[6] = {}, rangeSaturation[6] = {}, rangeLightness[6] = {};
};

struct ColourBalanceSettings {
    int16_t shift[3][3] = {};  // shadows, midtones, highlights: cyan-red, magenta-green, yellow-blue
    bool preserveLuminosity = true;
};

struct BlackAndWhiteSettings {
    float weight[6] = {};  // reds, yellows, greens, cyans, blues, magentas (percent / 100)
    bool tint = false;
    float tintColour[3] = {};  // RGB 0..1
};

struct PhotoFilterSettings {
    float colour[4] = {};  // working samples of the document's mode
    float density = 0;     // 0..1
    bool preserveLuminosity = true;
};

struct ChannelMixerSettings {
    bool monochrome = false;
    // Per output colour (RGB: red, green, blue; CMYK: cyan ... black), the
    // share of each input colour sample and a constant, in percent; row 4
    // (RGB: row 3) is the monochrome output's.
    int16_t weight[5][5] = {};
};

struct SelectiveColourSettings {
    bool absolute = false;
    // Reds, yellows, greens, cyans, blues, magentas, whites, neutrals,
    // blacks: cyan, magenta, yellow and black in percent.
    int16_t shift[9][4] = {};
};

struct VibranceSettings {
    float vibrance = 0, saturation = 0;  // -1..1
};

struct LayerAdjustment {
    AdjustmentKind kind = AdjustmentKind::None;
    uint32_t firstValue = 0;  // into AdjustmentSet::values: tables, a gradient map, a lookup table
    uint32_t tableSize = 0;   // entries of each table
    uint32_t gridSize = 0;    // a lookup table's points along each axis
    float threshold = 0;      // 0..1
    union {
        HueSaturationSettings hueSaturation;
        ColourBalanceSettings colourBalance;
        BlackAndWhiteSettings blackAndWhite;
        PhotoFilterSettings photoFilter;
        ChannelMixerSettings channelMixer;
        SelectiveColourSettings selectiveColour;
        VibranceSettings vibrance;
    };
    LayerAdjustment() : hueSaturation() {}
};

struct AdjustmentSet {
    psd::KernelArray<LayerAdjustment> layers;  // one per layer record (empty when no record is an adjustment)
    psd::KernelArray<float> values;
    uint16_t mode = 3;
    uint16_t depth = 8;

    // The adjustment of record `record`, or null when it has none to apply.
    const LayerAdjustment* of(size_t record) const
    {
        return record < layers.size() && layers[record].kind != AdjustmentKind::None ? &layers[record] : nullptr;
    }
};

// Reads the settings of every adjustment layer of the document. FLT_SUCCESS
// or FLT_ERR_NO_MEMORY; settings that cannot be read leave their layer
// without an adjustment.
int32_t readAdjustments(psd::ByteSource& source, const psd::Document& document, AdjustmentSet* set);

}  // namespace render
