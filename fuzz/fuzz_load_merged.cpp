// fltLoad of the merged image at the depth and size fltInfo reports, the way
// a host loads a file.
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
        const InfoOutcome info = infoOnName(input.name(), false, 0);
        checkBudget(info.peakBytes);
        // The size is used only after success. A wider image is skipped, not narrowed, so the
        // target always has the file's own width.
        if (info.result == FLT_SUCCESS && info.info.width >= 0 && info.info.width <= kMaxTargetWidth &&
            info.info.height >= 0) {
            LoadRequest request;
            request.bitsPerPixel = info.info.bitsPerPixel;
            request.width = info.info.width;
            // Only the height is capped: for an image of 1000 rows the target has 256, and a
            // successful load must then deliver exactly 256 rows.
            request.height = clampDimension(info.info.height, kMaxTargetHeight);
            const LoadOutcome load = loadName(input.name(), request);
            checkBudget(load.peakBytes);
            // Without a target there is no load result to judge; the peak of memory is checked
            // either way.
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
    // The input's own destructor has run by now, so whatever is still live was left by the calls.
    leaks.check();
    return 0;
}
