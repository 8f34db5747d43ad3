// Runs one input through every entry point a host uses on it: fltInfo
// without and with each layer request, fltLoad of the merged image at the
// reported depth and size, and fltLoad of each layer with an alpha bitmap;
// collects the results, the delivered rows' checksums and every breach of
// the calling conventions. The sweeps and the concurrency test use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/entry_calls.h"

namespace robust {

// Drives fltInfo and fltLoad over one named input and condenses what came back into a value by
// which two runs can be compared. exerciseAll first asks for the plain info; its size and depth
// shape the merged load, and its layer count is what the later layer loads are judged against. The
// calls go through infoOnName and loadName, whose RowSink supplies the row counts and checksums
// kept here. Breaches are gathered as text in problems and do not stop the run, so one pass can
// report several.
struct Exercise {
    int32_t infoResult = 0;
    FileInfo info{};
    int32_t mergedResult = 0;
    int64_t mergedRows = 0;
    uint64_t mergedChecksum = 0;
    std::vector<int32_t> layerResults;
    std::vector<uint64_t> layerChecksums;
    std::vector<std::string> problems;  // empty when every convention held

    bool operator==(const Exercise& o) const
    {
        // info and problems are left out: runs are equal when results, row counts and checksums
        // agree, so a caller has to look at problems separately.
        return infoResult == o.infoResult && mergedResult == o.mergedResult && mergedRows == o.mergedRows &&
               mergedChecksum == o.mergedChecksum && layerResults == o.layerResults &&
               layerChecksums == o.layerChecksums;
    }
};

// layerLoads: how many layers (0, 1, ...) to load whatever the file says;
// heightCap: the most rows a merged load asks for.
inline Exercise exerciseAll(const char* name, const uint8_t* data, size_t size, int32_t layerLoads,
                            int32_t heightCap = 64)
{
    Exercise out;
    // Every call keeps within the kernel's per-load memory budget.
    auto checkBudget = [&](size_t peakBytes, const std::string& call) {
        if (peakBytes > krnMemBudget())
            out.problems.push_back(call + " held " + std::to_string(peakBytes) + " bytes, above the load budget");
    };
    const InfoOutcome plain = infoOnName(name, false, 0);
    checkBudget(plain.peakBytes, "fltInfo");
    out.infoResult = plain.result;
    out.info = plain.info;
    // resultIsCode lets zero pass, so zero is refused separately here.
    if (!resultIsCode(plain.result) || plain.result == 0)
        out.problems.push_back("fltInfo result " + std::to_string(plain.result) + " is no code");

    LoadRequest merged;
    if (plain.result == FLT_SUCCESS) {
        merged.bitsPerPixel = plain.info.bitsPerPixel;
        merged.width = plain.info.width;
        merged.height = plain.info.height;
    } else {
        // The merged load is tried even when the info failed, with the size taken from the raw
        // header: height at byte 14, width at byte 18, each 0 when the input is too short. The cap
        // of 1u << 30 keeps the cast to int32_t positive; a stored height of 0xFFFFFFFF becomes
        // 1073741824 and then 64 under the default heightCap.
        merged.bitsPerPixel = 24;
        merged.width = static_cast<int32_t>(std::min<uint32_t>(headerU32(data, size, 18), 4096));
        merged.height = static_cast<int32_t>(std::min<uint32_t>(headerU32(data, size, 14), 1u << 30));
    }
    merged.height = std::clamp(merged.height, 0, heightCap);
    if (merged.width >= 0 && merged.width <= 65536) {
        const LoadOutcome load = loadName(name, merged);
        checkBudget(load.peakBytes, "merged load");
        // Without a target fltLoad was not called and result is just 0, which must not be reported
        // as a bad code.
        if (load.targetMade) {
            out.mergedResult = load.result;
            out.mergedRows = load.sink.rows;
            out.mergedChecksum = load.sink.checksum;
            if (!resultIsCode(load.result) || load.result == 0)
                out.problems.push_back("merged load result " + std::to_string(load.result) + " is no code");
            if (!load.sink.orderOk)
                out.problems.push_back("merged rows out of order or with wrong flags");
            if (load.result == FLT_SUCCESS && load.sink.rows != merged.height)
                out.problems.push_back("merged load succeeded with " + std::to_string(load.sink.rows) + " of " +
                                       std::to_string(merged.height) + " rows");
        }
    }

    for (int32_t i = 0; i < layerLoads; ++i) {
        const InfoOutcome layerInfo = infoOnName(name, true, i);
        if (!resultIsCode(layerInfo.result) || layerInfo.result == 0)
            out.problems.push_back("fltInfo result with a layer request is no code");
        // The loop goes on past the last layer and after a failed info; such an index gets a 1 by
        // 1 target and no expected row count.
        const bool known = layerInfo.result == FLT_SUCCESS && i < layerInfo.info.layers;
        LoadRequest request;
        request.layer = true;
        request.layerIndex = i;
        request.withAlpha = (i % 2) == 0;
        request.bitsPerPixel = plain.result == FLT_SUCCESS ? plain.info.bitsPerPixel : 24;
        request.width = known ? std::clamp(layerInfo.info.width, 0, 65536) : 1;
        request.height = known ? std::clamp(layerInfo.info.height, 0, 65536) : 1;
        if (known && layerInfo.info.width >= 0 && layerInfo.info.height >= 0 && layerInfo.info.width <= 65536)
            request.expectedLayerRows =
                (layerInfo.info.width == 0 || layerInfo.info.height == 0) ? 0 : layerInfo.info.height;
        const LoadOutcome load = loadName(name, request);
        checkBudget(load.peakBytes, "layer " + std::to_string(i) + " load");
        // 1000 marks a target that could not be made, and keeps entry i of both vectors on layer
        // i.
        out.layerResults.push_back(load.targetMade ? load.result : 1000);
        // Rows of zero bytes leave the checksum at 0, so the row count is mixed in: three such
        // rows give 3, no rows give 0.
        out.layerChecksums.push_back(load.sink.checksum ^ static_cast<uint64_t>(load.sink.rows));
        if (!load.targetMade)
            continue;
        if (!resultIsCode(load.result))
            out.problems.push_back("layer " + std::to_string(i) + " load result is no code");
        if (!load.sink.orderOk)
            out.problems.push_back("layer " + std::to_string(i) + " rows out of order or with wrong flags");
        if (load.result == FLT_SUCCESS && request.expectedLayerRows >= 0 && load.sink.rows != request.expectedLayerRows)
            out.problems.push_back("layer " + std::to_string(i) + " load succeeded with the wrong number of rows");
        if (load.result == FLT_SUCCESS && plain.result == FLT_SUCCESS && i >= plain.info.layers)
            out.problems.push_back("layer " + std::to_string(i) + " loaded though the file has " +
                                   std::to_string(plain.info.layers));
    }
    return out;
}

}  // namespace robust
