/*
 * Turns a descriptor's colour object into a colour space and up to four numbers, by finding the
 * object's class in a table and reading the keys its row lists.
 */
#include "psd/descriptor_colour.h"

namespace psd {

namespace {

struct SpaceKeys {
    const char* classId;
    DescriptorColourSpace space;
    const char* keys[4];
};

// A key's position in its row is its index in the result's values, so reordering keys changes what
// callers read.
constexpr SpaceKeys kSpaces[] = {
    {"RGBC", DescriptorColourSpace::Rgb, {"Rd  ", "Grn ", "Bl  ", nullptr}},
    {"Grsc", DescriptorColourSpace::Gray, {"Gry ", nullptr, nullptr, nullptr}},
    {"CMYC", DescriptorColourSpace::Cmyk, {"Cyn ", "Mgnt", "Ylw ", "Blck"}},
    {"HSBC", DescriptorColourSpace::Hsb, {"H   ", "Strt", "Brgh", nullptr}},
    {"LbCl", DescriptorColourSpace::Lab, {"Lmnc", "A   ", "B   ", nullptr}},
};

}  // namespace

bool readDescriptorColour(const DescriptorValue& object, DescriptorColour* colour)
{
    if (!object.is(DescriptorType::Object))
        return false;
    for (const SpaceKeys& s : kSpaces) {
        if (object.classId() != s.classId)
            continue;
        DescriptorColour read;
        read.space = s.space;
        // Null keys are skipped, so a Grsc object sets values[0] and leaves the other three at 0.
        for (int i = 0; i < 4; ++i)
            if (s.keys[i])
                read.values[i] = object[s.keys[i]].number(0);
        *colour = read;
        return true;
    }
    return false;
}

}  // namespace psd
