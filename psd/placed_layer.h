// A placed layer (smart object) as data: which linked file it shows (its
// unique id, psd/linked_files.h), where the file's picture lies on the
// canvas (the four corners of the placement, and the perspective corners
// where they differ), the picture's size and resolution, and its warp (the
// style, or the mesh of Bezier patches of a custom warp).
//
// Read from the smart-object data block (SoLd, or SoLE for a file linked
// from outside), else from the older placed-layer block (PlLd: a version,
// the unique id, page, pages, anti-aliasing, type, the transform as eight
// doubles, then the warp descriptor).
//
// Corners are (x, y) canvas positions of the picture's top-left,
// top-right, bottom-right and bottom-left corners, in that order. Mesh
// points are (x, y) in the picture's own space (its warp bounds), row by
// row, `meshColumns` points a row.
//
// Codes: Result::Format for a layer with none of the blocks, a version the
// reader does not know, descriptors that do not parse; Result::Read for a
// block shorter than its fields; Result::NoMemory; the source's codes.
#pragma once

#include <cstdint>
#include <string_view>

#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/memory.h"

namespace psd {

// Points of a mesh warp, at most (a quilt of 100 x 100 cubic patches).
inline constexpr uint32_t kMaxMeshPoints = 301 * 301;

struct PlacedLayer {
    Array<char> text;
    uint32_t uniqueId = 0, uniqueIdLength = 0;   // the linked file's
    uint32_t warpStyle = 0, warpStyleLength = 0; // "warpNone", "warpCustom", "warpArc", ...
    bool fromSmartObjectData = false;            // SoLd / SoLE (else PlLd)
    bool linkedOutside = false;                  // SoLE: the file is linked from outside the document
    double corners[8] = {};
    bool hasPerspective = false;                 // nonAffineTransform differs from the corners
    double perspective[8] = {};                  // the corners as the non-affine transform places them
    int32_t page = 1;
    int32_t pages = 1;
    int32_t type = 0;                            // 0 unknown, 1 vector, 2 raster, 3 image stack
    bool hasSize = false;
    double width = 0, height = 0;                // the picture's size, pixels
    double resolution = 0;                       // pixels per inch; 0 when not given
    double warpValue = 0, warpPerspective = 0, warpPerspectiveOther = 0;
    bool warpVertical = false;
    double warpBounds[4] = {};                   // left, top, right, bottom of the picture's space
    Array<double> mesh;                    // x, y pairs of a custom warp's points; empty for none
    uint32_t meshColumns = 0, meshRows = 0;

    std::string_view uniqueIdText() const { return view(uniqueId, uniqueIdLength); }
    std::string_view warpStyleText() const { return view(warpStyle, warpStyleLength); }
    std::string_view view(uint32_t offset, uint32_t length) const
    {
        return length == 0 ? std::string_view() : std::string_view(text.data() + offset, length);
    }
    void clear();
};

// Whether the record has one of the placed-layer blocks.
bool isPlacedLayer(const Document& document, const LayerRecord& record);

Result readPlacedLayer(ByteSource& source, const Document& document, const LayerRecord& record, PlacedLayer* out);

}  // namespace psd
