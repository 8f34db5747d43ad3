// Placed layers (smart objects) for fixtures: the document's linked-file
// block with embedded, external and alias entries, and a layer's
// smart-object data (SoLd / SoLE) or older placed-layer block (PlLd).
#pragma once

#include <string>
#include <vector>

#include "testing/psd_builder.h"

namespace fixture {

struct LinkedFileSpec {
    std::string kind = "liFD";   // liFD embedded, liFE external, liFA alias
    uint32_t version = 7;
    std::string uniqueId = "5a1d1c7e-0000-4000-8000-000000000001";
    std::u16string fileName = u"picture.png";
    std::string fileType = "png ";
    Bytes data;                  // the embedded bytes (liFD), or an external entry's copy
    std::u16string fullPath;     // liFE: the link's full path
    uint64_t fileSize = 0;       // liFE
    bool openDescriptor = true;
    bool locked = false;
    std::optional<uint64_t> lengthOverride;      // the entry's stored length
    std::optional<uint64_t> dataLengthOverride;  // the data's stored length
};

// An lnk2 block (or `key`) of the entries, each padded to four bytes.
Bytes linkedFilesBlock(const std::vector<LinkedFileSpec>& files, const std::string& key = "lnk2");

struct PlacedSpec {
    std::string uniqueId = "5a1d1c7e-0000-4000-8000-000000000001";
    double corners[8] = {0, 0, 4, 0, 4, 4, 0, 4};  // top-left, top-right, bottom-right, bottom-left
    std::vector<double> perspective;               // nonAffineTransform; empty: the corners
    double width = 4, height = 4;                  // the picture's size
    double resolution = 72;
    std::string warpStyle = "warpNone";
    double bounds[4] = {0, 0, 4, 4};               // left, top, right, bottom
    // A custom warp: columns x rows points (x, y pairs, row by row); empty for none.
    std::vector<double> mesh;
    int32_t meshColumns = 4, meshRows = 4;
    bool quilt = false;                            // a quilt of (columns - 1) / 3 x (rows - 1) / 3 patches
};

// The warp descriptor of a placement.
Bytes placedWarpDescriptor(const PlacedSpec& spec);
// SoLd (or "SoLE") of the placement.
Bytes smartObjectDataBlock(const PlacedSpec& spec, const std::string& key = "SoLd");
// PlLd of the placement.
Bytes placedLayerBlock(const PlacedSpec& spec);

}  // namespace fixture
