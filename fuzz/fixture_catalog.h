// A catalogue of small, well-formed PSD files made with the fixture builder:
// one per colour mode, depth and compression the filter reads, with and
// without layers, masks and resources; ZIP, 16- and 32-bit samples, version
// 2 and layers in an Lr16 block among them. The fuzz seeds and the robustness
// sweeps start from these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/psd_builder.h"

namespace robust {

// Builds named PSD descriptions in memory, with contents that come out the same on every call.
// fixtureCatalog sets up a Psd by mode, size and depth, lets patternPlanes fill the merged image
// and patternLayer make the layers, then stores it under its name. patternPlanes sizes its buffers
// from the Psd it is given, so it has to run after the channels, size and depth are settled. The
// layer helpers count one byte per pixel, so deeper samples need a width given in bytes.
struct NamedFixture {
    std::string name;
    fixture::Psd psd;
};

// w * h samples of a pattern that differs by seed, with runs and literals, so
// that packed rows hold both kinds of packet.
inline fixture::Bytes patternSamples(int32_t w, int32_t h, uint32_t seed)
{
    // A width or height of zero or below gives an empty buffer, and the loop with its modulo by w
    // is then not entered.
    fixture::Bytes out(static_cast<size_t>(w > 0 ? w : 0) * static_cast<size_t>(h > 0 ? h : 0));
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t x = i % static_cast<size_t>(w);
        // The left half of a row is one repeated byte, the right half changes with i, which runs
        // on over the rows. With w = 6 and seed 1, the first row is 37, 37, 37, 98, 127, 156, and
        // the second ends in 16, 45, 74.
        out[i] = x < static_cast<size_t>(w) / 2 ? static_cast<uint8_t>(seed * 37u)
                                                  : static_cast<uint8_t>(i * 29u + seed * 11u);
    }
    return out;
}

// Planes of a merged image: one per stored channel, with a pattern each.
inline void patternPlanes(fixture::Psd& psd)
{
    // Planes already present are replaced, so a second call does not add to them.
    psd.planes.clear();
    const size_t bytes = psd.planeRowBytes() * psd.height;
    for (int16_t c = 0; c < psd.channels; ++c) {
        fixture::Bytes plane(bytes);
        // Three equal bytes, then four that change, repeating every seven bytes without regard to
        // row ends. Channel 1 begins 0x41, 0x41, 0x41, 110, 123, 136, 149 and then 0x41 again.
        for (size_t i = 0; i < bytes; ++i)
            plane[i] = (i % 7 < 3) ? static_cast<uint8_t>(0x40 + c) : static_cast<uint8_t>(i * 13u + c * 71u);
        psd.planes.push_back(std::move(plane));
    }
}

// Channels are stored in the order of ids, and the seed goes up by one for each, so that a reader
// that swaps two channels gives different pixels.
inline fixture::Layer patternLayer(int32_t top, int32_t left, int32_t bottom, int32_t right,
                                   const std::vector<int16_t>& ids, uint16_t compression, uint32_t seed)
{
    fixture::Layer layer = fixture::Layer::at(top, left, bottom, right);
    uint32_t k = 0;
    for (int16_t id : ids)
        layer.channel(id, patternSamples(layer.width(), layer.height(), seed + k++), compression);
    return layer;
}

inline std::vector<NamedFixture> fixtureCatalog()
{
    using fixture::Psd;
    std::vector<NamedFixture> out;
    // psd is taken by value: the catalogue holds its own copy, and a change made to the local
    // variable after add does not reach it.
    auto add = [&](std::string name, Psd psd) { out.push_back({std::move(name), std::move(psd)}); };

    for (uint16_t compression : {0, 1}) {
        const std::string c = compression ? "packed" : "raw";
        Psd gray = Psd::gray(5, 3);
        gray.compression = compression;
        patternPlanes(gray);
        gray.resources.push_back(fixture::resolutionResource(72, 72));
        add("gray8-" + c, gray);

        Psd gray16 = Psd::gray(4, 3, 16);
        gray16.compression = compression;
        patternPlanes(gray16);
        add("gray16-" + c, gray16);

        Psd rgb = Psd::rgb(6, 4);
        rgb.compression = compression;
        patternPlanes(rgb);
        add("rgb8-" + c, rgb);

        // Mode 3 with four channels is RGB with one channel more than the mode needs.
        Psd rgba = Psd::withMode(3, 4, 5, 3);
        rgba.compression = compression;
        patternPlanes(rgba);
        add("rgba8-" + c, rgba);

        Psd rgb16 = Psd::rgb(3, 2, 16);
        rgb16.compression = compression;
        patternPlanes(rgb16);
        add("rgb16-" + c, rgb16);

        Psd cmyk = Psd::withMode(4, 4, 4, 3);
        cmyk.compression = compression;
        patternPlanes(cmyk);
        add("cmyk8-" + c, cmyk);

        Psd lab = Psd::withMode(9, 3, 4, 2);
        lab.compression = compression;
        patternPlanes(lab);
        add("lab8-" + c, lab);
    }

    // Eleven one-bit pixels take two bytes and leave five bits of the second unused, which covers
    // rows that do not end on a byte.
    Psd bitmap = Psd::bitmap(11, 3);
    bitmap.compression = 1;
    patternPlanes(bitmap);
    add("bitmap1-packed", bitmap);

    Psd indexed = Psd::withMode(2, 1, 5, 3);
    indexed.colourModeData.resize(768);
    // The table is 256 reds, then 256 greens, then 256 blues. i * 7 repeats modulo 256 after 256
    // steps, so the three parts are alike and index 1 is the grey 7, 7, 7; as 7 is odd, no two
    // indices share a colour.
    for (size_t i = 0; i < 768; ++i)
        indexed.colourModeData[i] = static_cast<uint8_t>(i * 7u);
    indexed.compression = 1;
    patternPlanes(indexed);
    add("indexed8-packed", indexed);

    Psd cmyk16 = Psd::withMode(4, 5, 3, 2, 16);
    patternPlanes(cmyk16);
    add("cmyk16-raw-5ch", cmyk16);

    Psd duotone = Psd::withMode(8, 1, 4, 2);
    duotone.colourModeData = fixture::Bytes(12, 0x11);
    patternPlanes(duotone);
    add("duotone8-raw", duotone);

    Psd resources = Psd::rgb(3, 2);
    fixture::Resource other;
    other.id = 1036;
    other.name = "thumb";
    // Nine bytes is an odd length, which the format pads to an even one. The resolution resource
    // follows, so a reader that misses the padding loses its place before reaching it.
    other.data = fixture::Bytes(9, 0xAB);
    resources.resources.push_back(other);
    resources.resources.push_back(fixture::resolutionResource(50, 28, 2));
    resources.compression = 1;
    patternPlanes(resources);
    add("rgb8-resources", resources);

    Psd grayLayers = Psd::gray(6, 5);
    grayLayers.compression = 1;
    patternPlanes(grayLayers);
    grayLayers.layers.push_back(patternLayer(0, 0, 5, 6, {-1, 0}, 1, 1).named("Background"));
    grayLayers.layers.push_back(patternLayer(1, 2, 4, 5, {-1, 0}, 0, 2).named("small"));
    add("gray8-layers", grayLayers);

    Psd rgbLayers = Psd::rgb(8, 6);
    rgbLayers.compression = 1;
    patternPlanes(rgbLayers);
    rgbLayers.layers.push_back(patternLayer(0, 0, 6, 8, {-1, 0, 1, 2}, 1, 3).named("one"));
    fixture::Layer raw = patternLayer(2, 1, 5, 7, {-1, 0, 1, 2}, 0, 4).named("two");
    // Blend keys are four characters long; the trailing space belongs to the key.
    raw.blendKey = "mul ";
    raw.opacity = 128;
    rgbLayers.layers.push_back(raw);
    fixture::Layer masked = patternLayer(1, 1, 5, 6, {-1, 0, 1, 2}, 1, 5).named("masked");
    // The rectangle is top, left, bottom, right: rows 2 to 3 and columns 2 to 4, hence the mask
    // channel of 3 by 2 with six samples. Change one and the other must follow.
    masked.maskRect = std::vector<int32_t>{2, 2, 4, 5};
    fixture::Channel mask;
    mask.id = -2;
    mask.width = 3;
    mask.height = 2;
    mask.samples = fixture::Bytes(6, 0x80);
    mask.compression = 1;
    masked.channels.push_back(mask);
    rgbLayers.layers.push_back(masked);
    add("rgb8-layers", rgbLayers);

    Psd cmykLayers = Psd::withMode(4, 4, 4, 4);
    cmykLayers.compression = 1;
    patternPlanes(cmykLayers);
    cmykLayers.layers.push_back(patternLayer(0, 0, 4, 4, {-1, 0, 1, 2, 3}, 1, 6).named("ink"));
    add("cmyk8-layers", cmykLayers);

    Psd labLayers = Psd::withMode(9, 3, 3, 3);
    patternPlanes(labLayers);
    // There is no channel -1 here, so this layer comes without transparency data.
    labLayers.layers.push_back(patternLayer(0, 0, 3, 3, {0, 1, 2}, 0, 7).named("lab"));
    add("lab8-layers", labLayers);

    // ZIP and ZIP with prediction, 16-bit and 32-bit samples.
    Psd rgbZip = Psd::rgb(7, 4);
    rgbZip.compression = 2;
    patternPlanes(rgbZip);
    add("rgb8-zip", rgbZip);

    Psd rgb16Zip = Psd::rgb(5, 3, 16);
    rgb16Zip.compression = 3;
    patternPlanes(rgb16Zip);
    add("rgb16-zip-prediction", rgb16Zip);

    Psd gray32 = Psd::gray(5, 3, 32);
    gray32.compression = 3;
    // Fifteen values for 5 by 3 pixels, written out as floats because pattern bytes would make
    // arbitrary numbers. -1.0 and 2.0 lie outside the range 0 to 1.
    gray32.planes = {fixture::floatPlane({0.0f, 0.25f, 1.0f, -1.0f, 2.0f, 0.5f, 0.75f, 0.1f, 0.9f, 0.3f, 0.6f, 0.01f,
                                          0.99f, 0.45f, 0.55f})};
    add("gray32-zip-prediction", gray32);

    // A large document (version 2): 8-byte lengths, 4-byte byte counts.
    Psd large = Psd::rgb(6, 4);
    large.version = 2;
    large.compression = 1;
    patternPlanes(large);
    large.layers.push_back(patternLayer(0, 0, 4, 6, {-1, 0, 1, 2}, 1, 8).named("packed"));
    large.layers.push_back(patternLayer(1, 1, 3, 5, {-1, 0, 1, 2}, 2, 9).named("zip"));
    add("rgb8-psb-layers", large);

    // The layers of a 16-bit file in an Lr16 block, ZIP with prediction.
    Psd lr16 = Psd::gray(5, 4, 16);
    patternPlanes(lr16);
    lr16.layersInBlock = "Lr16";
    lr16.layers.push_back(patternLayer(0, 0, 4, 10, {-1, 0}, 3, 10).named("wide samples"));
    add("gray16-lr16-layers", lr16);

    Psd duotoneLayers = Psd::withMode(8, 1, 4, 3);
    duotoneLayers.colourModeData = fixture::Bytes(12, 0x22);
    patternPlanes(duotoneLayers);
    duotoneLayers.layers.push_back(patternLayer(0, 0, 3, 4, {-1, 0}, 1, 11).named("duotone"));
    add("duotone8-layers", duotoneLayers);

    // Both masks, a vector mask, and channels the filter does not compose.
    Psd masks = Psd::gray(6, 5);
    patternPlanes(masks);
    // Channel 5 is stored first, so its data has to be stepped over to reach the transparency and
    // the gray samples.
    fixture::Layer both = patternLayer(0, 0, 5, 6, {5, -1, 0}, 1, 12).named("both masks");
    fixture::MaskSpec spec;
    spec.rect = {1, 1, 4, 4};
    // The second rectangle has its own size: 2 rows of 3 give the six samples of channel -3, while
    // the first, 3 by 3, gives the nine of channel -2.
    spec.realRect = std::vector<int32_t>{0, 0, 2, 3};
    both.maskData = fixture::maskData(spec);
    fixture::Channel user;
    user.id = -2;
    user.width = 3;
    user.height = 3;
    user.samples = fixture::Bytes(9, 0x70);
    user.compression = 1;
    both.channels.push_back(user);
    fixture::Channel real = user;
    real.id = -3;
    real.width = 3;
    real.height = 2;
    real.samples = fixture::Bytes(6, 0x90);
    real.compression = 0;
    both.channels.push_back(real);
    fixture::ByteWriter path;
    // A version, flags and two path records of 26 bytes, all zero: 60 bytes in the block.
    path.u32(3).u32(0).zeros(26 * 2);
    both.additional = fixture::taggedBlock("vmsk", path.data);
    masks.layers.push_back(both);
    // A layer behind the complicated one: its pixels come out right only if the lengths of
    // everything before it were followed exactly.
    masks.layers.push_back(patternLayer(1, 1, 3, 3, {-1, 0}, 3, 13).named("after"));
    add("gray8-masks-layers", masks);

    return out;
}

}  // namespace robust
