// fltInfo on any bytes, without and with a layer request whose index comes
// from the input.
#include "fuzz/harness.h"

using namespace robust;

// libFuzzer calls this once before the first input, so the limits hold for every run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LeakCheck leaks;
    {
        // The input and the file handle must be gone before leaks.check() counts again, hence the
        // inner block.
        MemoryInput input(data, size);
        const int32_t file = krnFileOpen(input.name(), KRN_ACCESS_READ, KRN_PERMISSION_READ);
        if (file < 0)
            finding("in-memory input cannot be opened");
        const InfoOutcome plain = infoOnFile(file, false, 0);
        checkBudget(plain.peakBytes);
        if (!resultIsCode(plain.result) || plain.result == 0)
            finding("fltInfo result is no code", plain.result);
        if (plain.result == FLT_SUCCESS && (plain.info.format != FLT_FORMAT_PSD || plain.info.layers < 0))
            finding("fltInfo success with a bad record", plain.info.format, plain.info.layers);

        Choices choices{data, size};
        // The last byte is read as signed, so 0xFF asks for layer -1 and 0x02 for layer 2. An
        // empty input asks for layer 0.
        const int32_t index = static_cast<int8_t>(choices.next());
        const InfoOutcome requested = infoOnFile(file, true, index);
        checkBudget(requested.peakBytes);
        if (!resultIsCode(requested.result) || requested.result == 0)
            finding("fltInfo result with a layer request is no code", requested.result);
        // With 2 layers, indexes -1 and 2 cannot be met. If such a call still succeeds, it must
        // report the size of the whole image and a zero layer position, just as without a request.
        if (plain.result == FLT_SUCCESS && requested.result == FLT_SUCCESS &&
            (index < 0 || index >= plain.info.layers) &&
            (requested.info.width != plain.info.width || requested.info.height != plain.info.height ||
             requested.layer.left != 0 || requested.layer.top != 0))
            finding("a layer request that cannot be met changed the answer", index, plain.info.layers);
        // Both calls share this one handle, and it counts as an open file until closed.
        krnFileClose(file);
    }
    leaks.check();
    return 0;
}
