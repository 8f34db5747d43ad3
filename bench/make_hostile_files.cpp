// Writes the hostile files of bench/cli_bomb_bench.sh into a folder: small
// files that claim huge images (testing/hostile_files.h describes each).
//   make_hostile_files DIR
#include <cstdio>
#include <string>

#include "testing/hostile_files.h"

// Builds the whole table of names and bytes in memory before the first file is written, so every
// fixture is held at once until the program ends. Takes exactly one argument, the folder; any
// other count prints the usage to stderr and exits with 2.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_hostile_files DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    using namespace fixture::hostile;
    // Where a name carries sizes, they are repeated by hand from the builder's arguments, so
    // change both together: gray-zero-counts-30000x3000.psd comes from mergedZeroCounts(30000,
    // 3000, true).
    const struct {
        const char* name;
        fixture::Bytes bytes;
    } files[] = {
        {"layer-bomb.psd", layerBomb()},
        {"layer-bomb-24-channels.psd", layerBomb24Channels()},
        {"two-layers-zero-counts.psd", twoLayersOfZeroCounts()},
        {"merged-zero-counts-30000.psd", mergedZeroCounts(30000, 30000, false)},
        {"gray-zero-counts-30000x3000.psd", mergedZeroCounts(30000, 3000, true)},
        {"gray-1000000x3000.psd", mergedZeroCounts(1000000, 3000, true)},
        {"bitmap-width-7fffffff.psd", wideBitmap()},
        {"empty-records-32767.psd", emptyLayerRecords(32767)},
        {"nested-groups-10000.psd", nestedGroups(10000)},
        {"nested-groups-16383.psd", nestedGroups(16383)},
        {"zip-layers-9000.psd", manyZipLayers(9000, 256)},
        {"zip-layers-20000.psd", manyZipLayers(20000, 256)},
    };
    for (const auto& file : files)
        fixture::writeFile(dir + "/" + file.name, file.bytes);
    return 0;
}
