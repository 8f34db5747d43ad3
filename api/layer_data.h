// What the public library reads of a layer's settings on request (its text,
// its placed file) and keeps until the document closes: one entry a layer,
// made on the first call, with the records and strings the caller is handed.
#pragma once

#include <cstdint>

#include "psd/kernel_array.h"

namespace api {

struct LayerText;

// Kernel memory, ended with the document.
class LayerDataCache {
public:
    LayerDataCache() = default;
    LayerDataCache(const LayerDataCache&) = delete;
    LayerDataCache& operator=(const LayerDataCache&) = delete;
    ~LayerDataCache();

    // Room for an entry of each of `count` layers (the document's count,
    // the same at every call). False when the memory cannot be had.
    [[nodiscard]] bool prepare(size_t count);
    // Layer `index`'s text, null until it is made; after prepare.
    LayerText*& text(size_t index) { return texts_[index]; }

private:
    psd::KernelArray<LayerText*> texts_;
};

}  // namespace api
