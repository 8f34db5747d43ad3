// The tagged blocks of adjustment layers, as Photoshop stores their
// settings, for fixtures built with psd_builder.h: each function returns
// the whole block (signature, key, length, data), to be appended to a
// layer's `additional` bytes.
//
//   fixture::Layer levels = fixture::Layer::at(0, 0, 0, 0).named("Levels");
//   levels.additional = fixture::levelsBlock({{}, {10, 240, 0, 255, 150}});
//
// Every count and length is written as given, so that fixtures can hold
// settings Photoshop would not write (a curve of one point or a thousand, a
// gradient without stops, a lookup table too short for its size).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/psd_builder.h"

namespace fixture {

// levl: records of input floor and ceiling, output floor and ceiling and
// gamma x 100; the composite's first, then one per channel, padded with
// records that change nothing to the 29 Photoshop writes.
struct LevelsRecord {
    uint16_t inputFloor = 0, inputCeiling = 255, outputFloor = 0, outputCeiling = 255, gamma = 100;
};
Bytes levelsBlock(const std::vector<LevelsRecord>& records);

// curv: each curve by its index (0 the composite, 1.. the channels) and
// its points as (input, output) pairs of 0..255, written in the given order.
using CurvePoints = std::vector<std::pair<uint16_t, uint16_t>>;
Bytes curvesBlock(const std::vector<std::pair<int, CurvePoints>>& curves);

// expA: exposure (stops), offset and gamma.
Bytes exposureBlock(float exposure, float offset, float gamma);
Bytes posterizeBlock(uint16_t levels);  // post
Bytes thresholdBlock(uint16_t level);   // thrs
Bytes invertBlock();                    // nvrt

// brit with the CgEd descriptor beside it: brightness, contrast, and
// whether the legacy form is used. With `legacy` the numbers go into brit
// too, as Photoshop writes them for that form.
Bytes brightnessContrastBlocks(int brightness, int contrast, bool legacy);

// hue2: colourize and its hue, saturation and lightness; the master's; six
// ranges of four hues (degrees) with their hue, saturation and lightness.
struct HueSaturationSpec {
    bool colourize = false;
    std::array<int16_t, 3> colourized = {0, 25, 0};
    std::array<int16_t, 3> master = {0, 0, 0};
    std::array<std::array<int16_t, 4>, 6> ranges = {{{315, 345, 15, 45},
                                                     {15, 45, 75, 105},
                                                     {75, 105, 135, 165},
                                                     {135, 165, 195, 225},
                                                     {195, 225, 255, 285},
                                                     {255, 285, 315, 345}}};
    std::array<std::array<int16_t, 3>, 6> rangeSettings = {};
};
Bytes hueSaturationBlock(const HueSaturationSpec& spec);

// blnc: shadows, midtones, highlights (cyan-red, magenta-green,
// yellow-blue), then preserve luminosity.
Bytes colourBalanceBlock(const std::array<std::array<int16_t, 3>, 3>& shifts, bool preserveLuminosity);

// selc: relative or absolute, and nine records of cyan, magenta, yellow,
// black (reds, yellows, greens, cyans, blues, magentas, whites, neutrals,
// blacks).
Bytes selectiveColourBlock(bool absolute, const std::array<std::array<int16_t, 4>, 9>& records);

// mixr: monochrome, and per output channel the percent of each input
// channel (four) and a constant.
Bytes channelMixerBlock(bool monochrome, const std::vector<std::array<int16_t, 5>>& rows);

// phfl (version 2): an RGB colour of 16-bit samples, density in percent,
// preserve luminosity.
Bytes photoFilterBlock(std::array<uint16_t, 3> rgb, uint32_t density, bool preserveLuminosity);

// grdm: colour stops of 16-bit RGB samples at locations 0..4096 (midpoints
// 50), smoothness 0..4096; `stopCount` overrides the count written.
struct GradientMapStop {
    uint32_t location = 0;
    std::array<uint16_t, 3> rgb = {0, 0, 0};
    uint32_t midpoint = 50;
};
Bytes gradientMapBlock(const std::vector<GradientMapStop>& stops, bool reverse = false, uint16_t smoothness = 0,
                       int stopCount = -1);

// blwh: the six weights in percent (reds, yellows, greens, cyans, blues,
// magentas); with `tint`, the tint colour (RGB 0..255).
Bytes blackAndWhiteBlock(const std::array<int32_t, 6>& weights, bool tint = false,
                         std::array<double, 3> tintColour = {0, 0, 0});

// vibA: vibrance and saturation, -100..100.
Bytes vibranceBlock(int32_t vibrance, int32_t saturation);

// clrL: a lookup table given as the text of a .cube file; none (no table
// chosen) when the text is empty.
Bytes colourLookupBlock(const std::string& cube);

}  // namespace fixture
