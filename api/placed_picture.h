// The picture a placed layer shows, decoded from the file its document
// embeds: PNG (libspng) and JPEG (libjpeg-turbo) as RGB with alpha; PSD and
// PSB through this library (their merged image, or their layers rendered
// where the merged image is only a placeholder). The colours as the file
// stores them, premultiplied floats (render/placement.h).
#pragma once

#include <cstdint>

#include "api/document.h"
#include "psd/linked_files.h"
#include "render/placement.h"

namespace api {

// psd::Result::Ok; psd::Result::Unsupported for a file of another type (PDF, SVG,
// TIFF, ...) or one not embedded; psd::Result::Read for bytes that are not the
// picture they say or end early; psd::Result::TooLarge for more pixels than
// `maxPixels` (0: no limit); psd::Result::NoMemory.
psd::Result decodePlacedPicture(psdfilter_document& doc, const psd::LinkedFile& file, uint64_t maxPixels,
                            render::Picture* picture);

}  // namespace api
