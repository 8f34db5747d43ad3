// psdfilter_render_smart_object: a placed layer drawn from the picture its
// document embeds (api/placed_picture.h), through its placement
// (render/placement.h), in one read's memory scope.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "api/document.h"
#include "api/layer_data.h"
#include "api/placed_picture.h"
#include "api/read_entry.h"
#include "api/result_codes.h"
#include "psd/linked_files.h"
#include "psd/try_result.h"
#include "render/placement.h"

namespace api {

namespace {

// Where the placement takes the picture: its corners (the perspective ones
// where the layer has them) and the space they refer to (the warp's bounds
// for a mesh, else the picture's size as the layer records it).
psd::Result placementOf(const psdfilter_smart_object& o, const render::Picture& picture, render::Placement* p)
{
    // The perspective corners replace the plain ones as a whole; the two sets are not combined.
    std::memcpy(p->corners, o.has_perspective ? o.perspective : o.corners, sizeof p->corners);
    const std::string_view style = o.warp_style;
    // A mesh counts only under the style warpCustom. No style and warpNone mean an unwarped
    // picture; anything else, including warpCustom without a mesh, is refused below.
    const bool mesh = o.mesh != nullptr && style == "warpCustom";
    if (!style.empty() && style != "warpNone" && !mesh)
        return psd::Result::Unsupported;  // the parametric warps (arc, flag, ...)
    const double* bounds = o.warp_bounds;
    // Bounds are left, top, right, bottom, and both differences must be positive. All zeros,
    // reversed edges or a NaN therefore count as no bounds, and the space is then taken from a
    // size.
    const bool hasBounds = bounds[2] - bounds[0] > 0 && bounds[3] - bounds[1] > 0;
    if (mesh && hasBounds) {
        std::memcpy(p->space, bounds, sizeof p->space);
        // The mesh is borrowed, not copied: it belongs to the placement kept with the document,
        // which must outlive p.
        p->mesh = o.mesh;
        p->meshColumns = o.mesh_columns;
        p->meshRows = o.mesh_rows;
    } else if (o.has_size && o.width > 0 && o.height > 0) {
        const double space[4] = {0, 0, o.width, o.height};
        std::memcpy(p->space, space, sizeof p->space);
    } else {
        // With no recorded size, the corners are taken to refer to the decoded picture's own
        // pixels.
        const double space[4] = {0, 0, static_cast<double>(picture.width), static_cast<double>(picture.height)};
        std::memcpy(p->space, space, sizeof p->space);
    }
    return psd::Result::Ok;
}

// Premultiplied floats into the format's straight samples, row by row.
void deliver(const float* in, uint32_t width, uint32_t height, int format, uint8_t* buffer, size_t stride)
{
    for (uint32_t y = 0; y < height; ++y) {
        const float* px = in + size_t{y} * width * 4;
        // The stride is in bytes, and bytes between the end of one row's pixels and the next row
        // are left untouched.
        uint8_t* row = buffer + size_t{y} * stride;
        for (uint32_t x = 0; x < width; ++x, px += 4) {
            const float a = px[3];
            float rgba[4] = {0, 0, 0, a};
            // Dividing by alpha undoes the premultiplication; a fully transparent pixel stays
            // black, which avoids dividing by zero. With colour 0.25 and alpha 0.5 the straight
            // value is 0.5, written as 128 in 8 bits (127.5 rounded up) and 32768 in 16. Only
            // colour is clamped, so alpha must arrive between 0 and 1.
            if (a > 0)
                for (int c = 0; c < 3; ++c)
                    rgba[c] = std::clamp(px[c] / a, 0.0f, 1.0f);
            if (format == PSDFILTER_RGBA8) {
                for (int c = 0; c < 4; ++c)
                    row[4 * x + c] = static_cast<uint8_t>(std::lround(rgba[c] * 255.0f));
            } else if (format == PSDFILTER_RGBA16) {
                auto* out = reinterpret_cast<uint16_t*>(row) + 4 * x;
                for (int c = 0; c < 4; ++c)
                    out[c] = static_cast<uint16_t>(std::lround(rgba[c] * 65535.0f));
            } else {
                std::memcpy(reinterpret_cast<float*>(row) + 4 * x, rgba, sizeof rgba);
            }
        }
    }
}

// Works from cheap checks to costly steps: the placement record, the layer's size, the linked
// file, and only then decoding, placing and delivering. The caller's buffer is written in the last
// step alone, so a failure before it leaves the buffer as it was. The index must already be in
// range.
psd::Result renderPlaced(psdfilter_document& doc, int index, int format, uint8_t* buffer, size_t stride)
{
    const psdfilter_smart_object* o = nullptr;
    // This is the public getter, so its result is turned back into a core code before it is
    // returned from here.
    if (const int got = psdfilter_get_smart_object(&doc, index, &o); got != PSDFILTER_OK)
        return api::coreResult(got);
    const psd::LayerRecord& record = doc.parsed.layers[static_cast<size_t>(index)];
    const int64_t width = record.rect.width(), height = record.rect.height();
    if (width <= 0 || height <= 0)
        return psd::Result::NoPixels;
    // A maxPixels of 0 means no limit. Both sides are known to be positive here, so the casts to
    // unsigned keep their values.
    if (doc.maxPixels != 0 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > doc.maxPixels)
        return psd::Result::TooLarge;
    const psdfilter_linked_file* linked = nullptr;
    // The order matters: linked_file is -1 when no linked file matched the layer's id, and linked
    // may be followed only once the getter has succeeded.
    if (o->linked_file < 0 || psdfilter_get_linked_file(&doc, o->linked_file, &linked) != PSDFILTER_OK ||
        linked->link != PSDFILTER_LINK_EMBEDDED || linked->length == 0)
        return psd::Result::NoData;
    const psd::LinkedFile* file = nullptr;
    // The same index serves both calls, because the public records are made one for one, in order,
    // from the core's entries. Decoding needs the core's entry.
    PSD_TRY(linkedFileEntry(doc, o->linked_file, &file));
    render::Picture picture;
    PSD_TRY(decodePlacedPicture(doc, *file, doc.maxPixels, &picture));
    render::Placement placement;
    PSD_TRY(placementOf(*o, picture, &placement));
    psd::Array<float> placed;
    // Four floats a pixel: a 100 by 50 layer takes 20000.
    if (!placed.grow(static_cast<size_t>(width * height * 4)))
        return psd::Result::NoMemory;
    // Only the layer's own rectangle is drawn, with its left and top passed as the origin, so the
    // first float of placed belongs to the layer's top left pixel.
    PSD_TRY(render::placePicture(picture, placement, record.rect.left, record.rect.top, static_cast<uint32_t>(width),
                                 static_cast<uint32_t>(height), placed.data()));
    deliver(placed.data(), static_cast<uint32_t>(width), static_cast<uint32_t>(height), format, buffer, stride);
    return psd::Result::Ok;
}

}  // namespace

}  // namespace api

extern "C" int psdfilter_render_smart_object(psdfilter_document* doc, int index, int format, void* buffer,
                                             size_t stride)
{
    if (!doc || !buffer)
        return PSDFILTER_ERR_ARGUMENT;
    if (format != PSDFILTER_RGBA8 && format != PSDFILTER_RGBA16 && format != PSDFILTER_RGBA32F)
        return PSDFILTER_ERR_ARGUMENT;
    if (index < 0 || static_cast<size_t>(index) >= doc->parsed.layers.size())
        return PSDFILTER_ERR_INDEX;
    const psd::Rect& rect = doc->parsed.layers[static_cast<size_t>(index)].rect;
    // The width is tested first because a negative one would turn into a huge unsigned number. A
    // layer 100 pixels wide needs a stride of at least 400 bytes in RGBA8 and 800 in RGBA16. An
    // empty layer passes here and is turned down in renderPlaced.
    if (rect.width() > 0 && stride < static_cast<uint64_t>(rect.width()) * psdfilter_format_bytes(format))
        return PSDFILTER_ERR_ARGUMENT;
    return api::readInScope(*doc, [&](psd::Operation&) {
        return api::renderPlaced(*doc, index, format, static_cast<uint8_t*>(buffer), stride);
    });
}
