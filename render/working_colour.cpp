/*
 * Converts in two steps: RGB and HSB colours first become one RGB triple, then the mode's number
 * of colour samples picks the form written to `out`, while gray and CMYK colours skip the first
 * step.
 */
#include "render/working_colour.h"

#include <algorithm>
#include <cmath>

#include "render/layer_stack.h"

namespace render {

namespace {

float unit(double v)
{
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

}  // namespace

bool workingColour(const psd::DescriptorColour& c, uint16_t mode, float out[4])
{
    using Space = psd::DescriptorColourSpace;
    const int colours = colourSamplesOf(mode);
    float rgb[3] = {};
    bool haveRgb = false;
    if (c.space == Space::Rgb) {
        for (int i = 0; i < 3; ++i)
            rgb[i] = unit(c.values[i] / 255.0);
        haveRgb = true;
    } else if (c.space == Space::Hsb) {
        // The second fmod brings negative hues into range: -30 becomes 330, so h is 5.5.
        const double h = std::fmod(std::fmod(c.values[0], 360.0) + 360.0, 360.0) / 60.0;
        const double s = c.values[1] / 100.0, v = c.values[2] / 100.0;
        const int sector = static_cast<int>(h) % 6;
        const double f = h - std::floor(h), p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
        // One row per 60-degree sector; hue 90 at full s and v gives sector 1, f 0.5 and {0.5, 1,
        // 0}.
        const double table[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
        for (int i = 0; i < 3; ++i)
            rgb[i] = unit(table[sector][i]);
        haveRgb = true;
    }
    if (colours == 3 && haveRgb) {
        std::copy(rgb, rgb + 3, out);
        return true;
    }
    if (colours == 1) {
        if (c.space == Space::Gray) {
            out[0] = unit(1.0 - c.values[0] / 100.0);
            return true;
        }
        if (haveRgb) {
            // The weights add up to 1, so a neutral colour keeps its level.
            out[0] = 0.3f * rgb[0] + 0.59f * rgb[1] + 0.11f * rgb[2];
            return true;
        }
        return false;
    }
    if (colours == 3 && c.space == Space::Gray) {
        out[0] = out[1] = out[2] = unit(1.0 - c.values[0] / 100.0);
        return true;
    }
    if (colours == 4 && c.space == Space::Cmyk) {
        for (int i = 0; i < 4; ++i)
            out[i] = unit(1.0 - c.values[i] / 100.0);
        return true;
    }
    // Mixed cases such as RGB for four samples end here, with `out` left unwritten.
    return false;
}

}  // namespace render
