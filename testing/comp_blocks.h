// Layer comps for fixtures built with psd_builder.h: the resource that
// lists a document's comps (1065) and a layer's metadata block ('shmd')
// holding its states in them ('cmls').
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/psd_builder.h"

namespace fixture {

struct CompSpec {
    uint32_t id = 0;
    std::u16string name;
    uint32_t captured = 7;  // 1 visibility, 2 position, 4 appearance
};
Resource layerCompsResource(const std::vector<CompSpec>& comps);

// A layer's state in the comps of `compIds`: what is given.
struct CompStateSpec {
    std::vector<uint32_t> compIds;
    std::optional<bool> visible;
    std::optional<std::pair<int32_t, int32_t>> offset;
    std::optional<double> opacity;       // percent
    std::optional<double> fillOpacity;   // percent
    std::optional<std::string> blendName;  // as descriptors name modes: "Mltp", "Scrn", ...
};
Bytes compStatesBlock(const std::vector<CompStateSpec>& states);

// A small document with comps, for the tests of every face: three pixels
// of red and a green layer over pixel `greenLeft`, with the comps
// "Hidden" (id 1: visibility; the green layer hidden), "Moved" (2:
// visibility and position; moved two pixels right), "Multiplied" (3:
// appearance; half opacity, multiply) and "Visibility only" (4: the state of
// "Moved", of which it keeps the visibility). Without `comps`, the same
// layers and none.
Psd layerCompsDocument(int32_t greenLeft = 0, bool comps = true);

}  // namespace fixture
