// Small files of every way the channel codecs read image data, for the fuzz
// seeds: merged images stored as ZIP and ZIP with prediction at 8, 16 and
// 32 bits, layers whose channels are raw, PackBits, ZIP and ZIP with
// prediction, and both of them in version 2 (4-byte PackBits byte counts).
#pragma once

#include <string>
#include <vector>

#include "fuzz/fixture_catalog.h"

namespace robust {

inline std::vector<NamedFixture> codecFixtures()
{
    using fixture::Layer;
    using fixture::Psd;
    std::vector<NamedFixture> out;
    for (uint16_t version : {1, 2})
        for (uint16_t depth : {8, 16, 32})
            for (uint16_t compression : {1, 2, 3}) {
                Psd psd = Psd::rgb(9, 5, depth);
                psd.version = version;
                psd.compression = compression;
                patternPlanes(psd);
                Layer layer = Layer::at(1, 2, 4, 8).named("Channels");
                const int32_t rowBytes = layer.width() * depth / 8;
                uint32_t seed = 1;
                for (int16_t id : {-1, 0, 1, 2})
                    layer.channel(id, patternSamples(rowBytes, layer.height(), seed++), uint16_t((id + 1 + compression) % 4));
                psd.layers = {layer};
                if (depth != 8)
                    psd.layersInBlock = depth == 16 ? "Lr16" : "Lr32";
                out.push_back({"codec-v" + std::to_string(version) + "-" + std::to_string(depth) + "bit-merged" +
                                   std::to_string(compression),
                               psd});
            }
    return out;
}

}  // namespace robust
