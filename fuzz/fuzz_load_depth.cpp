// fltLoad of the merged image into a target whose depth and shape come from
// the input: any of the depths a host may ask for (and a few it may not),
// with the file's width or one beside it.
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
        const uint8_t depthChoice = choices.next();
        const uint8_t shapeChoice = choices.next();
        const int64_t fileHeight = headerU32(data, size, 14);
        const int64_t fileWidth = headerU32(data, size, 18);
        int64_t width = fileWidth;
        switch (shapeChoice % 4) {
        case 1:
            width = fileWidth + 1;
            break;
        case 2:
            width = fileWidth > 0 ? fileWidth - 1 : 0;
            break;
        case 3:
            width = shapeChoice >> 2;
            break;
        default:
            break;
        }
        if (width <= kMaxTargetWidth) {
            LoadRequest request;
            request.bitsPerPixel = kDepths[depthChoice % (sizeof kDepths / sizeof kDepths[0])];
            request.width = static_cast<int32_t>(width);
            request.height = clampDimension(fileHeight, kMaxTargetHeight);
            if (depthChoice & 0x80)
                request.height = clampDimension(request.height, 3);
            const LoadOutcome load = loadName(input.name(), request);
            checkBudget(load.peakBytes);
            if (load.targetMade) {
                if (!resultIsCode(load.result) || load.result == 0)
                    finding("fltLoad result is no code", load.result);
                if (!load.sink.orderOk)
                    finding("rows delivered out of order or with wrong flags", load.sink.rows);
                if (load.result == FLT_SUCCESS && load.sink.rows != request.height)
                    finding("a successful load delivered the wrong number of rows", load.sink.rows, request.height);
            }
        }
    }
    leaks.check();
    return 0;
}
