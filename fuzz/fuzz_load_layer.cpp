// fltLoad of one layer: the index (sometimes one out of range), the depth and
// whether an alpha bitmap is given come from the input's last bytes.
#include "fuzz/harness.h"

using namespace robust;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LeakCheck leaks;
    {
        MemoryInput input(data, size);
        Choices choices{data, size};
        const uint8_t indexChoice = choices.next();
        const uint8_t depthChoice = choices.next();
        const InfoOutcome info = infoOnName(input.name(), false, 0);
        checkBudget(info.peakBytes);
        // A file that fltInfo rejects counts as having no layers, which makes every index out of
        // range below.
        const int32_t layers = info.result == FLT_SUCCESS ? info.info.layers : 0;
        // With 3 layers the remainder of 5 is 0 to 4, giving -1 to 3, so both ends miss by one.
        // With no layers it gives -1 or 0.
        const int32_t index = static_cast<int32_t>(indexChoice % (layers + 2)) - 1;  // -1 .. layers

        LoadRequest request;
        request.layer = true;
        request.layerIndex = index;
        request.withAlpha = (depthChoice & 0x80) != 0;
        // Bit 0x40 picks a depth from the table by the low six bits: 0x45 gives entry 5, which is
        // 32. Without that bit the file's own depth is used, unless fltInfo failed and there is
        // none.
        request.bitsPerPixel = (depthChoice & 0x40) || info.result != FLT_SUCCESS
                                   ? kDepths[(depthChoice & 0x3F) % (sizeof kDepths / sizeof kDepths[0])]
                                   : info.info.bitsPerPixel;
        // This one value has neither high bit set, so it tests a layer record whose size tag is
        // one short, without an alpha bitmap.
        if (depthChoice == 0x3F)
            request.layerSizeTag = FLT_LAYER_INFO_SIZE_TAG - 1;
        // The rows of a layer are the layer's own: ask fltInfo for its size.
        const InfoOutcome layerInfo = infoOnName(input.name(), true, index);
        checkBudget(layerInfo.peakBytes);
        // Only an index in range has a size of its own; anything else gets a 1 by 1 target.
        const bool known = layerInfo.result == FLT_SUCCESS && index >= 0 && index < layers;
        const int64_t width = known ? layerInfo.info.width : 1;
        const int64_t height = known ? layerInfo.info.height : 1;
        if (width <= kMaxTargetWidth && height <= (int64_t{1} << 16)) {
            request.width = clampDimension(width, kMaxTargetWidth);
            request.height = clampDimension(height, kMaxTargetHeight);
            // The expected count is the layer's full height, not the clamped target height: a
            // layer of 1000 rows has a 256-row target but must deliver 1000 rows. An empty layer
            // delivers none.
            if (known && width >= 0 && height >= 0)
                request.expectedLayerRows = (width == 0 || height == 0) ? 0 : static_cast<int32_t>(height);
            const LoadOutcome load = loadName(input.name(), request);
            checkBudget(load.peakBytes);
            if (load.targetMade) {
                if (!resultIsCode(load.result))
                    finding("fltLoad result is no code", load.result);
                if (!load.sink.orderOk)
                    finding("layer rows delivered out of order or with wrong flags", load.sink.rows);
                // A negative expected count means that none was set, and the row count is then not
                // checked.
                if (load.result == FLT_SUCCESS && request.expectedLayerRows >= 0 &&
                    load.sink.rows != request.expectedLayerRows)
                    finding("a successful layer load delivered the wrong number of rows", load.sink.rows, height);
                if (load.result == FLT_SUCCESS && info.result == FLT_SUCCESS && (index < 0 || index >= layers))
                    finding("a layer index out of range loaded", index, layers);
            }
        }
    }
    leaks.check();
    return 0;
}
