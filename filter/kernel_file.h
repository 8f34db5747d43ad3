// A kernel file handle closed when the owner ends.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "toolkit/toolkit.h"

namespace filter {

class KernelFile {
public:
    explicit KernelFile(int32_t handle = -1) : handle_(handle) {}
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    ~KernelFile() { close(); }
    int32_t get() const { return handle_; }
    bool isOpen() const { return handle_ >= 0; }
    // The kernel's result of closing it (FLT_SUCCESS when it was not open).
    int32_t close()
    {
        int32_t result = FLT_SUCCESS;
        if (handle_ >= 0)
            result = krnFileClose(handle_);
        handle_ = -1;
        return result;
    }

private:
    int32_t handle_;
};

}  // namespace filter
