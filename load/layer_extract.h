// Extraction of one layer of a PSD file into a bitmap: its channel table and
// properties, the channel data of the layers before it skipped, each of its
// channels read into an 8-bit gray plane, and the planes combined by colour
// mode. The transparency channel goes into the caller's alphaBitmap.
//
// Samples of 16-bit files are scaled to 8 bits with v * 255 / 65535; samples
// of 32-bit files are floats, clamped to 0..1 and scaled by 255.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "psd/guards.h"
#include "psd/layer_table.h"

// One entry of a layer's channel information, in record order.
struct ChannelInfo {
    int16_t id;       // 0..3 colour channels, -1 transparency, -2 user mask, others ignored
    uint32_t length;  // stored length of the channel's data: checked against what its rows need
};

// Width and height of a layer rectangle, or of the mask rectangle for the
// user-mask channel (id -2) of a layer that has a mask.
struct ChannelExtent {
    int32_t width;
    int32_t height;
};

// The largest layer side accepted. Layers may reach past the canvas, so this
// is the widest the Photoshop formats name rather than the canvas limit.
inline constexpr int32_t kMaxLayerSide = 300000;

// Width and height of a rectangle; false for an inverted one, a side above
// kMaxLayerSide, or a channel of more than INT32_MAX bytes at sampleBytes.
bool psdRectangleExtent(int32_t top, int32_t left, int32_t bottom, int32_t right, int32_t sampleBytes,
                        ChannelExtent* extent);

// Bytes per layer-channel sample for the header's depth: 2 at 16 bits,
// 4 at 32 bits, else 1.
int32_t psdLayerSampleBytes(uint16_t depth);

// Loads layer `index` (0 <= index < layerCount; the caller has checked it and
// that the rectangle is not empty). On success layerBitmap holds the layer
// (8-bit gray for grayscale files, 24-bit otherwise), info's name, opacity,
// clipping and blend key are filled, the transparency channel is copied into
// info->alphaBitmap when that is set, and the file position is as on entry.
// Results: FLT_SUCCESS or the first failure (see the steps below); every
// seek is checked, and one that does not reach its position gives
// FLT_ERR_SEEK.
int32_t psdLoadLayer(BitmapHandle* layerBitmap, LayerInfo* info, const LayerTable& table, int32_t file,
                     int32_t index, uint16_t colourMode, uint16_t depth);

// Reads the name, opacity, clipping and blend key of the entry's record into
// info without touching its pixels (for a layer whose rectangle is empty).
// Restores the file position on success. FLT_ERR_READ, FLT_ERR_SEEK.
int32_t psdReadLayerDescription(int32_t file, const LayerEntry& entry, LayerInfo* info);

// The steps of psdLoadLayer, in the order it runs them.

// Reads the entry's channel information into `channels` (channelCount
// entries). Leaves the file just after the channel information.
// FLT_ERR_NO_MEMORY, FLT_ERR_READ.
int32_t psdReadChannelTable(int32_t file, const LayerEntry& entry, psd::KernelBlock<ChannelInfo>& channels);

// Reads, from just after the channel information, the blend key, opacity,
// clipping and name into info (written only once every read succeeded).
// FLT_ERR_READ.
int32_t psdReadLayerProperties(int32_t file, LayerInfo* info);

// Moves the file to the first channel of layer `index`, past the channel data
// of the layers before it. FLT_ERR_READ on a short read, FLT_ERR_FORMAT for
// a compression code other than 0 or 1, a negative byte count or a bad
// rectangle in an earlier layer.
int32_t psdSkipEarlierLayers(int32_t file, const LayerTable& table, int32_t index, int32_t sampleBytes);

// Marks in `composed` (channelCount entries) the channels composition uses:
// the first channel of each colour id the mode needs and, when the caller
// takes the transparency, the last channel -1. FLT_ERR_FORMAT, with nothing
// marked, for a colour mode other than grayscale, RGB and CMYK or a layer
// lacking a colour channel its mode needs.
int32_t psdComposedChannels(const ChannelInfo* channels, uint16_t channelCount, uint16_t colourMode,
                            bool withTransparency, uint8_t* composed);

// Walks the layer's channel data from the current position without
// allocating (compression words and byte-count tables) and checks, for each
// composed channel, that its stored length holds what its rows need (raw:
// 2 + rows x row bytes; packed: 2 + 2 x rows for the byte counts and the
// fewest bytes PackBits rows of that width take), that its byte counts add
// up to at least that, and that the file is long enough for the stored
// length. Restores the position. FLT_ERR_READ (too short a raw channel, or a
// file too short), FLT_ERR_FORMAT (too short a packed channel, a negative
// byte count, a short byte-count table), FLT_ERR_COMPRESSION, FLT_ERR_SEEK.
int32_t psdCheckChannelData(int32_t file, const LayerEntry& entry, const ChannelInfo* channels,
                            const uint8_t* composed, int32_t sampleBytes);

// Makes white 8-bit gray planes of the layer's size in `planes` (zeroed
// handles): one per channel, or only for the channels marked in `composed`.
// Returns the kernel's report on a failure.
int32_t psdCreatePlanes(BitmapHandle* planes, const LayerEntry& entry, const uint8_t* composed = nullptr);

// Reads the layer's channels, back to back from the current position, into
// the planes; a channel whose plane has no storage is passed over unread. A
// channel's rows beyond its plane (a mask larger than the layer) are read
// and dropped. FLT_ERR_READ, FLT_ERR_FORMAT (short byte-count table, a byte
// count that is negative or larger than the packed-row buffer),
// FLT_ERR_NO_MEMORY (also a packed row that reads short), FLT_ERR_COMPRESSION.
int32_t psdReadChannels(int32_t file, const LayerEntry& entry, const ChannelInfo* channels, BitmapHandle* planes,
                        int32_t sampleBytes);

// Combines the planes by colour mode (1 grayscale, 3 RGB, 4 CMYK) and copies
// the transparency plane into info->alphaBitmap. FLT_ERR_FORMAT for another
// colour mode or a layer lacking a colour channel its mode needs; the report
// of the kernel or image library when a copy, inversion or merge fails.
int32_t psdComposeLayer(BitmapHandle* layerBitmap, LayerInfo* info, BitmapHandle* planes,
                        const ChannelInfo* channels, uint16_t channelCount, uint16_t colourMode);
