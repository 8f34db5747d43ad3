// Small files that claim huge images: the decompression bombs and absurd
// sizes the reader must refuse cheaply, built with the fixture builder so
// that tests, benchmarks and fuzz seeds share one description of each.
#pragma once

#include <cstdint>

#include "testing/psd_builder.h"

namespace fixture::hostile {

// An RGB 100 x 100 file with one layer record of 30,000 x 30,000 whose four
// channels (-1, 0, 1, 2) each declare a length of 2: their compression words
// (PackBits) and then the end of the file. About 120 bytes; with a sound
// merged image (`withMergedImage`) more.
Bytes layerBomb(bool withMergedImage = false);

// One layer of 32,768 x 32,768 with 24 channels (0, 1, 2, -1, 3 ... 22) and
// no channel data at all. About 240 bytes.
Bytes layerBomb24Channels();

// Two 30,000 x 30,000 layers of four PackBits channels, each a byte-count
// table of zeros and no rows (its stored length says just that). 480 KB.
Bytes twoLayersOfZeroCounts();

// A merged image of `width` x `height` (RGB, or gray when `gray`), PackBits,
// whose byte-count table is all zeros and which has no row data: 30,000 x
// 30,000 RGB is 180 KB; 1,000,000 x 3,000 gray 6 KB.
Bytes mergedZeroCounts(uint32_t width, uint32_t height, bool gray);

// A bitmap-mode file of width 0x7FFFFFFF and height 2, PackBits, 64 zero
// byte counts. 110 bytes.
Bytes wideBitmap();

// An RGB 8 x 8 file with `count` layer records of an empty rectangle and no
// channels (34 bytes each).
Bytes emptyLayerRecords(int16_t count);

// `levels` groups nested one in another around one 2 x 2 pixel layer, on
// an RGB 8 x 8 canvas with a merged image: 2 * levels + 1 records, each
// group's divider below the layer and its properties record ("group N",
// pass-through, N = 1 the outermost) above it. 16,383 levels (32,767
// records, the most a file holds) is about 3 MB.
Bytes nestedGroups(int levels);

// `count` layers of `side` x `side` on a canvas of that size, each four
// ZIP channels of one value (a different gray for each layer), every layer
// above the first clipped to it; the merged image is the top layer's gray.
// 9,000 layers of 256 x 256 is about 3 MB: what a render holds of its ZIP
// channels, unbounded, is 2.4 GB.
Bytes manyZipLayers(int count, uint32_t side);

}  // namespace fixture::hostile
