// The blend formulas of the non-separable modes in 8-bit documents, written
// out for the tests independently of the compositor: hue, saturation,
// colour and luminosity, and darker and lighter colour, on whole levels:
// luminosity is the level nearest (30 R + 59 G + 11 B) / 100, a saturated
// colour is rounded, and a colour above white comes back towards its
// luminosity by whole levels (truncated).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace fixture {

using Rgb = std::array<double, 3>;  // 0..1

inline bool blendsOnLevels(const std::string& key)
{
    return key == "hue " || key == "sat " || key == "colr" || key == "lum " || key == "dkCl" || key == "lgCl";
}

namespace levels {

inline double lum(const Rgb& c) { return std::floor((30 * c[0] + 59 * c[1] + 11 * c[2] + 50) / 100); }

inline double sat(const Rgb& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

inline Rgb setLum(Rgb c, double l)
{
    const double d = l - lum(c);
    for (double& v : c)
        v += d;
    const double n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
    for (double& v : c) {
        if (n < 0)
            v = l + (v - l) * l / (l - n);
        if (x > 255)
            v = l + std::trunc((v - l) * (255 - l) / (x - l));
        v = std::clamp(v, 0.0, 255.0);
    }
    return c;
}

inline Rgb setSat(const Rgb& c, double s)
{
    std::array<int, 3> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return c[a] < c[b]; });
    Rgb out{};
    if (c[order[2]] > c[order[0]]) {
        out[order[1]] = std::round((c[order[1]] - c[order[0]]) * s / (c[order[2]] - c[order[0]]));
        out[order[2]] = s;
    }
    return out;
}

}  // namespace levels

// The blend value of one of those modes (blendsOnLevels) for colours on 0..1.
inline Rgb blendOnLevels(const std::string& key, Rgb b, Rgb s)
{
    for (int c = 0; c < 3; ++c)
        b[c] = std::round(b[c] * 255), s[c] = std::round(s[c] * 255);
    Rgb out;
    if (key == "hue ")
        out = levels::setLum(levels::setSat(s, levels::sat(b)), levels::lum(b));
    else if (key == "sat ")
        out = levels::setLum(levels::setSat(b, levels::sat(s)), levels::lum(b));
    else if (key == "colr")
        out = levels::setLum(s, levels::lum(b));
    else if (key == "lum ")
        out = levels::setLum(b, levels::lum(s));
    else if (key == "dkCl")
        out = levels::lum(s) < levels::lum(b) ? s : b;
    else
        out = levels::lum(s) > levels::lum(b) ? s : b;
    for (double& v : out)
        v /= 255;
    return out;
}

}  // namespace fixture
