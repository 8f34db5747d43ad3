// A save request built from bytes: the image (depth, size, orientation,
// palette, pixels) and up to three layers (size, position, blend fields,
// name, transparency), all taken from the input, and the check that the
// saved file loads back as what was saved. Used by the save fuzz harness,
// and by the tests that save many different images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/entry_calls.h"

namespace robust {

// Reads the input front to back, then zeros.
struct ByteSource {
    // The bytes are borrowed and must outlive the reader; SaveRequest uses them only inside its
    // constructor.
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    // Zeros after the end mean that even an empty input yields a complete request: a 1 by 1 image
    // with zero pixels and no layers.
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// The layer infos and the list are given the addresses of these handles, so the vector that holds
// them must not grow or move once they are filled.
struct SaveLayer {
    BitmapHandle bitmap{};
    BitmapHandle alpha{};  // no storage when the layer has no transparency bitmap
};

// Owns the image, the layers and their list from construction to destruction. A caller tests made
// first, then calls save(), and calls verify() with the same probe only after a successful save.
class SaveRequest {
public:
    // The order in which bytes are drawn is the input format: depth choice, width, height, flags,
    // palette, pixels, resolutions, then each layer. The seed writer lays out its first four bytes
    // to match, so a change of order here gives the seeds another meaning.
    SaveRequest(const uint8_t* data, size_t size)
    {
        ByteSource in{data, size};
        static constexpr int32_t saveDepths[] = {1, 8, 24, 24, 8, 1, 32, 24};
        const uint8_t depthChoice = in.next();
        // The low three bits choose the save depth and the next two the source depth. Byte 0x13
        // gives entry 3, a 24-bit save, and entry 2, an 8-bit source. Entry 6 asks for 32 bits,
        // which valid() counts as a request to be refused.
        saveBitsPerPixel = saveDepths[depthChoice & 7];
        static constexpr int32_t sourceDepths[] = {0, 24, 8, 1};
        sourceBitsPerPixel = sourceDepths[(depthChoice >> 3) & 3];
        // Zero stands for the save depth itself, except that a 32-bit save gets a 24-bit source.
        if (sourceBitsPerPixel == 0)
            sourceBitsPerPixel = saveBitsPerPixel == 32 ? 24 : saveBitsPerPixel;
        // The remainders keep the image small, 1 to 40 wide and 1 to 24 high, and never empty.
        width = 1 + in.next() % 40;
        height = 1 + in.next() % 24;
        // Flags 0x62, for example, mean top-down rows, a colour palette if the source has 8 bits,
        // two layers, and no layer infos.
        const uint8_t flags = in.next();
        const bool bottomUp = flags & 1;
        const bool colourPalette = flags & 2;
        const bool inversePalette = flags & 4;
        layerCount = (flags >> 4) & 3;
        withLayerInfos = !(flags & 0x40);

        // Storage is asked for only once the handle is set up. On failure the constructor returns
        // normally with made false, so the destructor still runs.
        made = krnBitmapInit(&image, FLT_BITMAP_SIZE_TAG, width, height, sourceBitsPerPixel) == FLT_SUCCESS &&
               krnBitmapAllocate(&image, 1) == FLT_SUCCESS;
        if (!made)
            return;
        if (sourceBitsPerPixel == 8 && colourPalette) {
            // Entries are in blue, green, red order and the fourth byte stays zero. The 768 bytes
            // are drawn only for an 8-bit source with the palette flag; otherwise the pixels
            // follow at once.
            uint8_t entries[256][4] = {};
            for (auto& e : entries) {
                e[0] = in.next();
                e[1] = in.next();
                e[2] = in.next();
            }
            krnBitmapSetPalette(&image, &entries[0][0], 256);
        } else if (sourceBitsPerPixel == 1 && inversePalette) {
            // White comes first here, so a 0 bit is white and a 1 bit black.
            const uint8_t entries[2][4] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
            krnBitmapSetPalette(&image, &entries[0][0], 2);
        } else if (sourceBitsPerPixel <= 8) {
            krnBitmapGrayPalette(&image);
        }
        fillRows(image, in);
        // Orientation 4 means that storage row 0 is the bottom row, 1 that it is the top. The
        // pixels are filled in storage order either way, and compareMerged() turns the rows round.
        image.orientation = bottomUp ? 4 : 1;
        image.xResolution = 1 + in.next();
        image.yResolution = 1 + in.next();

        // With no layers the list stays null, and save() passes it on like that.
        if (layerCount == 0)
            return;
        list = krnListCreate();
        // Layers are 8-bit only in an 8-bit save. A 1-bit save with layers gets 24-bit ones, but
        // valid() expects it to be refused anyway.
        const int32_t layerDepth = saveBitsPerPixel == 8 ? 8 : 24;
        // Both vectors get their final size before any address into them is taken in the loop.
        layers.resize(static_cast<size_t>(layerCount));
        infos.resize(static_cast<size_t>(layerCount));
        for (int32_t i = 0; i < layerCount; ++i) {
            SaveLayer& layer = layers[static_cast<size_t>(i)];
            LayerInfo& info = infos[static_cast<size_t>(i)];
            // Without layer infos each layer has the size of the image, and no bytes are drawn for
            // it.
            const int32_t w = withLayerInfos ? 1 + in.next() % 24 : width;
            const int32_t h = withLayerInfos ? 1 + in.next() % 24 : height;
            info.sizeTag = FLT_LAYER_INFO_SIZE_TAG;
            // Read as signed, so positions run from -128 to 127 and a layer may lie partly or
            // wholly outside the image: 0xF6 puts its left edge at -10.
            info.left = static_cast<int8_t>(in.next());
            info.top = static_cast<int8_t>(in.next());
            info.opacity = in.next();
            const uint8_t layerFlags = in.next();
            info.clipping = layerFlags & 1;
            static const char* const keys[] = {"norm", "mul ", "scrn", "over", "diss", "dark", "lite", "diff"};
            // Four bytes are copied and no terminator, as the key is compared by length.
            std::memcpy(info.blendKey, keys[(layerFlags >> 1) & 7], 4);
            if (layerFlags & 0x10) {
                // A name has up to 39 characters from 'A' to 'z'. Length 0, like a clear flag,
                // leaves it empty, and compareLayer() then expects the default name.
                const size_t length = in.next() % 40;
                for (size_t k = 0; k < length; ++k)
                    info.name[k] = static_cast<char>('A' + in.next() % 58);
            }
            if (krnBitmapInit(&layer.bitmap, FLT_BITMAP_SIZE_TAG, w, h, layerDepth) != FLT_SUCCESS ||
                krnBitmapAllocate(&layer.bitmap, 1) != FLT_SUCCESS) {
                // Layers made so far stay in the vector, and the destructor frees them.
                made = false;
                return;
            }
            if (layerDepth == 8)
                krnBitmapGrayPalette(&layer.bitmap);
            fillRows(layer.bitmap, in);
            // The transparency bitmap has the layer's size at 8 bits, one byte a pixel. Without
            // the flag the handle stays zeroed, and its missing storage flag later tells
            // compareLayer() to expect full opacity.
            if (layerFlags & 0x20) {
                if (krnBitmapInit(&layer.alpha, FLT_BITMAP_SIZE_TAG, w, h, 8) != FLT_SUCCESS ||
                    krnBitmapAllocate(&layer.alpha, 1) != FLT_SUCCESS) {
                    made = false;
                    return;
                }
                krnBitmapGrayPalette(&layer.alpha);
                fillRows(layer.alpha, in);
                info.alphaBitmap = &layer.alpha;
            }
            if (krnListAdd(list, &layer.bitmap) != FLT_SUCCESS) {
                made = false;
                return;
            }
        }
    }

    // A copy would free the same bitmaps and list a second time, and its infos would point to the
    // alpha handles of the original.
    SaveRequest(const SaveRequest&) = delete;
    SaveRequest& operator=(const SaveRequest&) = delete;
    // This also runs after a constructor that gave up half way, so some handles may still be
    // zeroed and the list null.
    ~SaveRequest()
    {
        krnBitmapFree(&image);
        for (SaveLayer& layer : layers) {
            krnBitmapFree(&layer.bitmap);
            krnBitmapFree(&layer.alpha);
        }
        krnListFree(list);
    }

    // Whether the filter must accept the request.
    bool valid() const
    {
        // The 32-bit depth is missing on purpose, as such a save must fail. Layers are allowed at
        // 8 and 24 bits but not at 1. The fuzz harness treats a wrong answer in either direction
        // as a finding.
        const bool depthOk = saveBitsPerPixel == 1 || saveBitsPerPixel == 8 || saveBitsPerPixel == 24;
        return made && depthOk && (layerCount == 0 || saveBitsPerPixel != 1);
    }

    int32_t save(SaveProbe& probe, const char* fileName)
    {
        // A null info pointer, not an empty array, tells the save that the layers come without
        // infos.
        return saveWithProbe(probe, fileName, &image, saveBitsPerPixel, list, withLayerInfos ? infos.data() : nullptr,
                             layerCount);
    }

    // Checks a saved file against the request and the prepared image the
    // probe kept. Returns an empty string, or what differs.
    std::string verify(const char* fileName, const SaveProbe& probe) const
    {
        // The header facts come first, because the pixel comparisons below rely on the width,
        // height and depth being equal.
        const InfoOutcome info = infoOnName(fileName, false, 0);
        if (info.result != FLT_SUCCESS)
            return "fltInfo of the saved file gives " + std::to_string(info.result);
        if (info.info.width != width || info.info.height != height)
            return "saved size differs";
        if (info.info.bitsPerPixel != saveBitsPerPixel)
            return "saved depth differs";
        if (info.info.layers != layerCount)
            return "saved layer count differs";

        LoadRequest merged;
        merged.bitsPerPixel = saveBitsPerPixel;
        merged.width = width;
        merged.height = height;
        // The sink must keep the delivered rows, as compareMerged() reads them after the load has
        // ended.
        merged.keepRows = true;
        const LoadOutcome load = loadName(fileName, merged);
        if (load.result != FLT_SUCCESS)
            return "merged load of the saved file gives " + std::to_string(load.result);
        if (const std::string d = compareMerged(load, probe); !d.empty())
            return d;

        // Layers of an 8-bit save are compared only when the prepared image is gray, since their
        // bytes are gray levels and not indexes into a colour palette. The size tag test keeps a
        // prepared handle that was never filled from being asked.
        const bool grayFile = saveBitsPerPixel == 8 && probe.prepared.sizeTag != 0 &&
                              krnBitmapIsGray(&probe.prepared) == 1;
        if (layerCount == 0 || !(saveBitsPerPixel == 24 || grayFile))
            return "";
        for (int32_t i = 0; i < layerCount; ++i)
            if (const std::string d = compareLayer(fileName, i); !d.empty())
                return "layer " + std::to_string(i) + ": " + d;
        return "";
    }

    int32_t saveBitsPerPixel = 24;
    int32_t sourceBitsPerPixel = 24;
    int32_t width = 1, height = 1;
    int32_t layerCount = 0;
    bool withLayerInfos = true;
    // Stays false until the image has storage, and goes back to false if a layer cannot be made.
    bool made = false;
    BitmapHandle image{};
    BitmapList* list = nullptr;
    std::vector<SaveLayer> layers;
    std::vector<LayerInfo> infos;

private:
    // Only the packed bytes of a row are drawn from the input; any padding after them is left
    // alone. A row without an address uses up no input.
    static void fillRows(BitmapHandle& bitmap, ByteSource& in)
    {
        for (int32_t r = 0; r < bitmap.height; ++r) {
            uint8_t* row = krnBitmapRow(&bitmap, r);
            const int32_t bytes = packedRowBytes(bitmap.width, bitmap.bitsPerPixel);
            for (int32_t i = 0; row && i < bytes; ++i)
                row[i] = in.next();
        }
    }

    // Compares colours and not raw bytes, so the file may number its palette differently. The
    // reference is the prepared image, which is what the save was given to write and may differ in
    // depth from the source.
    std::string compareMerged(const LoadOutcome& load, const SaveProbe& probe) const
    {
        const BitmapHandle& prepared = probe.prepared;
        if (!(prepared.flags & FLT_BITMAP_HAS_STORAGE))
            return "";  // nothing kept to compare with
        const int32_t rowBytes = packedRowBytes(width, saveBitsPerPixel);
        const uint8_t(*expectedPalette)[4] = probe.palette.entries;
        if (saveBitsPerPixel == 1) {
            // Colours survive a 1-bit save when the palette is black and white.
            const uint32_t c0 = pixelColourOfIndex(expectedPalette, 0), c1 = pixelColourOfIndex(expectedPalette, 1);
            // With any other pair, such as red and white, the pixels are not compared. Black and
            // white pass in either order.
            if (!((c0 == 0 && c1 == 0xFFFFFF) || (c0 == 0xFFFFFF && c1 == 0)))
                return "";
        }
        for (int32_t r = 0; r < height; ++r) {
            // Loaded rows run from the top down. In a bottom-up image of height 10, loaded row 0
            // is storage row 9 and row 9 is storage row 0.
            const int32_t storageRow = image.orientation == 4 ? height - 1 - r : r;
            const uint8_t* expected = krnBitmapRow(&prepared, storageRow);
            const uint8_t* got = load.sink.kept.data() + static_cast<size_t>(r) * static_cast<size_t>(rowBytes);
            if (!expected)
                return "prepared row missing";
            for (int32_t x = 0; x < width; ++x) {
                // Each side is looked up in its own palette: the one the probe recorded and the
                // one the load gave the target.
                const uint32_t want = pixelColour(expected, x, saveBitsPerPixel, expectedPalette);
                const uint32_t have = pixelColour(got, x, saveBitsPerPixel, load.target.palette);
                if (want != have) {
                    char text[96];
                    std::snprintf(text, sizeof text, "merged pixel (%d, %d) is %06X, saved %06X", x, r, have, want);
                    return text;
                }
            }
        }
        return "";
    }

    static uint32_t pixelColourOfIndex(const uint8_t (*palette)[4], int index)
    {
        // Turns the blue, green, red bytes of an entry into 0xRRGGBB: {0x10, 0x20, 0x30} becomes
        // 0x302010.
        return (uint32_t{palette[index][2]} << 16) | (uint32_t{palette[index][1]} << 8) | palette[index][0];
    }

    // Loads the layer by itself, at its own size and with an alpha bitmap, then compares pixels,
    // fields and transparency in turn. The first difference ends the check.
    std::string compareLayer(const char* fileName, int32_t i) const
    {
        const SaveLayer& layer = layers[static_cast<size_t>(i)];
        const LayerInfo& saved = infos[static_cast<size_t>(i)];
        const int32_t depth = saveBitsPerPixel == 8 ? 8 : 24;
        LoadRequest request;
        request.layer = true;
        request.layerIndex = i;
        request.bitsPerPixel = depth;
        request.width = layer.bitmap.width;
        request.height = layer.bitmap.height;
        request.expectedLayerRows = layer.bitmap.height;
        request.withAlpha = true;
        request.keepRows = true;
        const LoadOutcome load = loadName(fileName, request);
        if (load.result != FLT_SUCCESS)
            return "load gives " + std::to_string(load.result);
        // The row count is checked before the kept rows are read, as the loop below takes
        // layer.bitmap.height rows from them.
        if (load.sink.rows != layer.bitmap.height || !load.sink.orderOk)
            return "wrong rows delivered";
        const int32_t rowBytes = packedRowBytes(layer.bitmap.width, depth);
        for (int32_t r = 0; r < layer.bitmap.height; ++r) {
            // Layer bitmaps are never given an orientation here, so row r is compared with row r
            // and the bytes must match exactly.
            const uint8_t* expected = krnBitmapRow(&layer.bitmap, r);
            const uint8_t* got = load.sink.kept.data() + static_cast<size_t>(r) * static_cast<size_t>(rowBytes);
            if (std::memcmp(expected, got, static_cast<size_t>(rowBytes)) != 0)
                return "pixels of row " + std::to_string(r) + " differ";
        }
        // Position, blend fields and name exist only if infos were passed; without them the load's
        // values are not judged.
        if (withLayerInfos) {
            if (load.layer.left != saved.left || load.layer.top != saved.top)
                return "position differs";
            if (load.layer.opacity != saved.opacity || load.layer.clipping != saved.clipping ||
                std::memcmp(load.layer.blendKey, saved.blendKey, 4) != 0)
                return "blend fields differ";
            char expectedName[256] = {};
            // An unnamed layer must come back with a default name that pads its index to three
            // places: layer 0 gives KOLT, two spaces and 0.
            if (saved.name[0] == '\0')
                std::snprintf(expectedName, sizeof expectedName, "KOLT%3d", i);
            else
                std::memcpy(expectedName, saved.name, 255);
            if (std::strncmp(expectedName, load.layer.name, 255) != 0)
                return "name differs";
        }
        // Transparency: the saved plane, or fully opaque without one.
        if (load.alphaWidth != layer.bitmap.width || load.alphaHeight != layer.bitmap.height)
            return "transparency has the wrong size";
        for (int32_t r = 0; r < layer.bitmap.height; ++r) {
            const uint8_t* got =
                load.alphaPixels.data() + static_cast<size_t>(r) * static_cast<size_t>(layer.bitmap.width);
            // Without layer infos the save has no transparency bitmap to write.
            const bool saved = withLayerInfos && (layer.alpha.flags & FLT_BITMAP_HAS_STORAGE);
            // A null row stands for full opacity, so each loaded byte must then be 255. The alpha
            // bitmap is ignored without infos, even if the input made one, because the save never
            // saw it.
            const uint8_t* expected = saved ? krnBitmapRow(&layer.alpha, r) : nullptr;
            for (int32_t x = 0; x < layer.bitmap.width; ++x)
                if (got[x] != (expected ? expected[x] : 255))
                    return "transparency of row " + std::to_string(r) + " differs";
        }
        return "";
    }
};

}  // namespace robust
