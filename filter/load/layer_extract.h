// Extraction of one layer of a file into a bitmap: its channels are found
// by their ids and their stored data regions (nothing of the layers before
// it is read), each composed channel is decoded into a plane (raw,
// PackBits, ZIP, ZIP with prediction; 8-, 16- and 32-bit samples), and the
// planes are combined by colour mode. The transparency goes into the
// caller's alphaBitmap.
//
// Planes hold 8-bit samples: 16-bit samples scaled by 255 / 65535 and 32-bit
// ones (floats, linear light) clamped to 0..1 and scaled by 255, both
// truncated. For a target of 16 or 48 bits a pixel, gray and RGB layers of
// 16- and 32-bit files keep 16 bits a sample instead (32-bit ones scaled by
// 65535): the layer bitmap is then a 16-bit gray or a 48-bit one.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "psd/byte_source.h"
#include "psd/document.h"
#include "psd/plane_shape.h"
#include "toolkit/toolkit.h"

// What a layer load needs besides the layer's record.
struct LayerLoadRequest {
    uint16_t colourMode = 0;          // the file's: 1 gray and 8 duotone (read as gray), 3 RGB, 4 CMYK, 9 Lab
    uint16_t depth = 8;               // bits a sample
    uint16_t version = 1;             // 2 (PSB): PackBits byte counts of 4 bytes
    int32_t targetBitsPerPixel = 0;   // the depth the rows are delivered at
    ClrConverter* converter = nullptr;  // Lab files: the load's converter to RGB
    uint32_t threads = 1;             // channels decoded at once
};

// The largest layer side accepted. Layers may reach past the canvas, so this
// is the widest the Photoshop formats name rather than the canvas limit.
inline constexpr int32_t kMaxLayerSide = 300000;

// The shape of the pixels of channel `channel` of a layer: the layer's
// rectangle, or for the user mask (-2) the mask's first rectangle and for
// the real user mask (-3) its second, where the mask data have them. False
// for an inverted rectangle, a side above kMaxLayerSide, or a channel of more
// than INT32_MAX bytes as stored.
bool psdChannelShape(const psd::LayerRecord& record, const psd::ChannelEntry& channel, const LayerLoadRequest& request,
                     psd::PlaneShape* shape);

// Loads the layer that `layer` holds (layer.layers[0] and its channels, as
// psdReadLayerRecord gives it); the caller has checked that its rectangle
// is not empty. On success layerBitmap holds the layer (8-bit gray for
// grayscale and duotone files, 24-bit otherwise; 16 and 48 bits as above),
// info's name, opacity, clipping and blend key are filled, and the
// transparency channel is copied into info->alphaBitmap when that is set.
// Results: FLT_SUCCESS or the first failure of the steps below.
int32_t psdLoadLayer(BitmapHandle* layerBitmap, LayerInfo* info, const psd::Document& layer, psd::ByteSource& source,
                     const LayerLoadRequest& request);

// The steps of psdLoadLayer, in the order it runs them.

// The name (the record's Pascal name, 255 bytes at most), opacity, clipping
// and blend key of the layer into info.
void psdDescribeLayer(const psd::Document& layer, LayerInfo* info);

// Marks in `composed` (channelCount entries) the channels composition uses:
// the first channel of each colour id the mode needs and, when the caller
// takes the transparency, the last channel -1. FLT_ERR_FORMAT, with nothing
// marked, for a colour mode other than grayscale, duotone, RGB, CMYK and Lab
// or a layer lacking a colour channel its mode needs.
int32_t psdComposedChannels(const psd::Document& layer, uint16_t colourMode, bool withTransparency, uint8_t* composed);

// Checks, for each composed channel in order and without allocating, that
// its data can be decoded into a plane of its shape: that the file holds
// its stored data (else FLT_ERR_READ), that its compression word is known
// (FLT_ERR_COMPRESSION), and that the stored length can hold its rows:
// raw data FLT_ERR_READ, PackBits FLT_ERR_FORMAT, ZIP FLT_ERR_READ (see
// psd::leastStoredLength). PackBits byte counts are read too: a count above
// three times the row's bytes, or counts adding up to less than the fewest
// bytes PackBits rows of that width take, are FLT_ERR_FORMAT; counts adding
// up to more than the data hold are FLT_ERR_NO_MEMORY.
int32_t psdCheckChannelData(psd::ByteSource& source, const psd::Document& layer, const uint8_t* composed,
                            const LayerLoadRequest& request);

// Makes white gray planes of the layer's size in `planes` (zeroed handles):
// one for each channel marked in `composed`, or for every channel when it
// is null; `bitsPerPixel` 8, or 16 for 16-bit samples. Returns the kernel's
// report on a failure.
int32_t psdCreatePlanes(BitmapHandle* planes, const psd::Document& layer, const uint8_t* composed,
                        int32_t bitsPerPixel);

// Decodes each channel that has a plane into it (several at once when the
// request allows threads). A channel whose shape differs from the plane's
// (a mask) is placed at the plane's top left: what lies beyond the plane is
// dropped, what it does not cover stays white. The codec's codes
// (FLT_ERR_READ, FLT_ERR_FORMAT, FLT_ERR_COMPRESSION, FLT_ERR_NO_MEMORY).
int32_t psdReadChannels(psd::ByteSource& source, const psd::Document& layer, BitmapHandle* planes,
                        const LayerLoadRequest& request);

// Combines the planes by colour mode and copies the transparency plane into
// info->alphaBitmap: gray planes become the layer bitmap; RGB planes are
// interleaved; CMYK planes are inverted and merged as ink by the image
// library; Lab planes go through the request's converter. FLT_ERR_FORMAT
// for another colour mode or a layer lacking a colour channel its mode
// needs; the report of the kernel, image or colour library when a step fails.
int32_t psdComposeLayer(BitmapHandle* layerBitmap, LayerInfo* info, BitmapHandle* planes, const psd::Document& layer,
                        const LayerLoadRequest& request);
