/*
 * Turns a colour stored as a descriptor into working samples of the document's mode, in two steps.
 * The first reads the object's class, which names the colour space, and files its numbers by the
 * order of that space's keys in one shared table. The second scales and clamps those numbers,
 * reaching hue colours through RGB, and returns false where the mode has no conversion from the
 * space.
 */
#include "render/descriptor_values.h"

#include <cmath>

#include "render/layer_stack.h"

namespace render {

namespace {

// The keys of each colour space, in the order Colour::values keeps them.
struct ColourSpace {
    const char* name;
    const char* keys[4];
};
constexpr ColourSpace kSpaces[] = {
    {"RGBC", {"Rd  ", "Grn ", "Bl  ", nullptr}},
    {"Grsc", {"Gry ", nullptr, nullptr, nullptr}},
    {"CMYC", {"Cyn ", "Mgnt", "Ylw ", "Blck"}},
    {"HSBC", {"H   ", "Strt", "Brgh", nullptr}},
};

const ColourSpace* spaceOf(const char (&name)[4])
{
    for (const ColourSpace& space : kSpaces)
        if (std::memcmp(space.name, name, 4) == 0)
            return &space;
    return nullptr;
}

float unit(double v)
{
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

}  // namespace

void readColourObject(DescriptorReader& reader, int depth, Colour* colour)
{
    psd::FieldReader& in = reader.in();
    char space[4];
    Colour read;
    reader.descriptor(
        depth,
        [&](const char (&k)[4], const char (&t)[4]) {
            // The descriptor's class is copied into `space` before the first item arrives, so the
            // lookup can already rely on it here.
            const ColourSpace* s = spaceOf(space);
            const bool number = keyIs(t, "doub") || keyIs(t, "UntF");
            // Other values are stepped over rather than refused, which keeps the reader in step
            // with the items that follow.
            if (!s || !number)
                return reader.skip(t, depth + 1);
            if (keyIs(t, "UntF"))
                in.skip(4);  // the unit (degrees for a hue)
            const double value = in.f64();
            // The slot comes from the key, not from the order in the file: "Mgnt" lands in
            // values[1] of a CMYC colour wherever it stands. An unlisted key's number is dropped.
            for (int i = 0; i < 4; ++i)
                if (s->keys[i] && std::memcmp(s->keys[i], k, 4) == 0)
                    read.values[i] = value;
        },
        &space);
    std::memcpy(read.space, space, 4);
    read.found = !in.failed() && spaceOf(space) != nullptr;
    *colour = read;
}

bool workingColour(const Colour& c, uint16_t mode, float out[4])
{
    const int colours = colourSamplesOf(mode);
    float rgb[3] = {};
    bool haveRgb = false;
    if (std::memcmp(c.space, "RGBC", 4) == 0) {
        for (int i = 0; i < 3; ++i)
            rgb[i] = unit(c.values[i] / 255.0);
        haveRgb = true;
    } else if (std::memcmp(c.space, "HSBC", 4) == 0) {
        // The double fmod brings negative hues into range: -30 becomes 330, so h is 5.5, sector 5
        // and f 0.5. At full saturation and brightness that row gives (1, 0, 0.5).
        const double h = std::fmod(std::fmod(c.values[0], 360.0) + 360.0, 360.0) / 60.0;
        const double s = c.values[1] / 100.0, v = c.values[2] / 100.0;
        const int sector = static_cast<int>(h) % 6;
        const double f = h - std::floor(h), p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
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
        if (std::memcmp(c.space, "Grsc", 4) == 0) {
            // The stored gray counts ink, so 25 becomes 0.75.
            out[0] = unit(1.0 - c.values[0] / 100.0);
            return true;
        }
        if (haveRgb) {
            out[0] = 0.3f * rgb[0] + 0.59f * rgb[1] + 0.11f * rgb[2];
            return true;
        }
        return false;
    }
    if (colours == 3 && std::memcmp(c.space, "Grsc", 4) == 0) {
        out[0] = out[1] = out[2] = unit(1.0 - c.values[0] / 100.0);
        return true;
    }
    if (colours == 4 && std::memcmp(c.space, "CMYC", 4) == 0) {
        for (int i = 0; i < 4; ++i)
            out[i] = unit(1.0 - c.values[i] / 100.0);
        return true;
    }
    return false;
}
}  // namespace render
