// Prints the layer table of a PSD file: the given one, or a small sample with
// three layers that the program composes itself.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "psd/layer_table.h"
#include "tests/support/psd_builder.h"
#include "toolkit/toolkit.h"

namespace {

fixture::Bytes sampleFile()
{
    fixture::Psd psd = fixture::Psd::rgb(64, 48);
    psd.flatPlanes(200);
    // Rectangles are given as top, left, bottom, right, so 0, 0, 48, 64 covers the whole canvas,
    // which is 64 wide and 48 high.
    psd.layers.push_back(fixture::Layer::at(0, 0, 48, 64)
                             .flatChannel(-1, 255)
                             .flatChannel(0, 30)
                             .flatChannel(1, 90)
                             .flatChannel(2, 160, 1)
                             .named("Background"));
    psd.layers.push_back(
        fixture::Layer::at(8, 4, 24, 36).flatChannel(-1, 128, 1).flatChannel(0, 255).flatChannel(1, 0).flatChannel(2, 0).named("Red box"));
    fixture::Layer masked = fixture::Layer::at(20, 30, 44, 60)
                                .flatChannel(-1, 255)
                                .flatChannel(0, 0)
                                .flatChannel(1, 0)
                                .flatChannel(2, 255)
                                .named("Blue, masked");
    masked.maskRect = std::vector<int32_t>{24, 34, 40, 56};
    // The mask channel has to agree with maskRect: 40 - 24 = 16 rows of 56 - 34 = 22 samples,
    // hence the 352 samples assigned below.
    fixture::Channel mask;
    mask.id = -2;
    mask.width = 22;
    mask.height = 16;
    mask.samples.assign(22 * 16, 255);
    masked.channels.push_back(mask);
    psd.layers.push_back(masked);
    return psd.build();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string path;
    // Declared outside the branch so that the temporary file object lives until main returns; path
    // is still used after the branch ends.
    std::unique_ptr<fixture::TempFile> sample;
    if (argc > 1) {
        path = argv[1];
    } else {
        sample = std::make_unique<fixture::TempFile>(sampleFile());
        path = sample->path();
        std::printf("sample file (64 x 48 RGB, three layers)\n");
    }
    const int32_t file = krnFileOpen(path.c_str(), 0, 0x100);
    if (file < 0) {
        std::fprintf(stderr, "%s: cannot open the file\n", path.c_str());
        return 1;
    }
    // The table is queried twice. Zero-initialising it leaves entries null for the first call,
    // which is made for layerCount; the second call gets a buffer of that many entries to fill.
    // The count also stays 0 if a failing first call never sets it, so the vector below is then
    // empty.
    LayerTable table{};
    int32_t result = psdQueryLayerTable(file, &table);
    std::vector<LayerEntry> entries(table.layerCount);
    if (result == FLT_SUCCESS && table.layerCount > 0) {
        table.entries = entries.data();
        result = psdQueryLayerTable(file, &table);
    }
    // Closed before the result is examined, so the error return and the normal path both release
    // the file.
    krnFileClose(file);
    if (result != FLT_SUCCESS) {
        std::fprintf(stderr, "%s: %s (%s)\n", path.c_str(), fltResultText(result), fltResultName(result));
        return 1;
    }
    std::printf("layer section: %u bytes, %u layers\n", table.sectionLength, table.layerCount);
    std::printf("%5s %10s %6s %6s %6s %6s %8s %s\n", "layer", "record at", "top", "left", "bottom", "right", "channels",
                "mask");
    for (uint32_t i = 0; i < table.layerCount; ++i) {
        const LayerEntry& e = entries[i];
        std::printf("%5u %10u %6d %6d %6d %6d %8u ", i, e.recordPos, e.top, e.left, e.bottom, e.right, e.channelCount);
        if (e.hasMask)
            std::printf("%d,%d,%d,%d\n", e.maskTop, e.maskLeft, e.maskBottom, e.maskRight);
        else
            std::printf("-\n");
    }
    return 0;
}
