// fltSave of an image and layers built from the input, through the kernel's
// save callbacks, into a temporary file; then the file is loaded back and
// must equal what was saved.
#include <cstdlib>
#include <string>

#include "fuzz/harness.h"
#include "fuzz/save_request.h"

using namespace robust;

namespace {

// The process id keeps fuzzers running side by side from overwriting each other's file. An unset
// or empty TMPDIR falls back to /tmp.
std::string outputPath()
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/psdfuzz-save-" + std::to_string(::getpid()) + ".psd";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once per process; each input writes to the same path again.
    static const std::string path = outputPath();
    const LeakCheck leaks;
    {
        SaveRequest request(data, size);
        if (request.made) {
            SaveProbe probe;
            // verify() compares the loaded pixels with the prepared image, so the probe has to
            // keep it past the save.
            probe.keepPrepared = true;
            const int32_t result = request.save(probe, path.c_str());
            // The image may be prepared once or not at all, and each prepare needs its release,
            // even when the save fails.
            if (probe.prepareCalls > 1 || probe.releaseCalls != probe.prepareCalls)
                finding("save callbacks unbalanced", probe.prepareCalls, probe.releaseCalls);
            if (!resultIsCode(result))
                finding("fltSave result is no code", result);
            // A valid request may still fail when the prepare callback did not succeed, so that
            // case is left out.
            if (request.valid() && probe.prepareResult >= 1 && result != FLT_SUCCESS)
                finding("a valid save failed", result);
            if (!request.valid() && result == FLT_SUCCESS)
                finding("an invalid save succeeded", request.saveBitsPerPixel, request.layerCount);
            if (result == FLT_SUCCESS) {
                const std::string difference = request.verify(path.c_str(), probe);
                if (!difference.empty()) {
                    std::fprintf(stderr, "%s\n", difference.c_str());
                    finding("the saved file does not load back as saved");
                }
            }
            // The kept image is freed after verify() has read it and before the leak check counts
            // bitmap storages.
            krnBitmapFree(&probe.prepared);
            std::remove(path.c_str());
        }
    }
    leaks.check();
    return 0;
}
