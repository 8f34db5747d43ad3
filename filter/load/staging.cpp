#include "filter/load/staging.h"

#include <algorithm>
#include <cstring>

#include "psd/guards.h"
#include "toolkit/toolkit.h"

namespace {

// The copy goes through a buffer of this size, whatever the file's size.
constexpr int32_t kChunkSize = 1 << 20;

// Copies every byte of `from` into `to`. False on any short read or write.
bool copyFile(int32_t from, int32_t to)
{
    krnFileSeek(from, 0, KRN_SEEK_SET);
    const int32_t size = krnFileSeek(from, 0, KRN_SEEK_END);
    if (size < 0 || krnFileSeek(from, 0, KRN_SEEK_SET) != 0)
        return false;
    psd::KernelBlock<uint8_t> chunk;
    if (!chunk.allocate(static_cast<size_t>(std::min(size, kChunkSize))))
        return false;
    for (int32_t remaining = size; remaining > 0;) {
        const int32_t n = std::min(remaining, kChunkSize);
        if (krnFileRead(from, chunk.get(), n) != n || krnFileWrite(to, chunk.get(), n) != n)
            return false;
        remaining -= n;
    }
    return true;
}

}  // namespace

void psdStageSource(StagedSource* source)
{
    source->staged = false;
    if (osIsOnFixedDisk(source->name) == 1)
        return;
    psd::KernelFile from(krnFileOpen(source->name, KRN_ACCESS_READ, KRN_PERMISSION_READ));
    if (!from.isOpen())
        return;

    psd::KernelBlock<char> path;
    if (!path.allocate(source->capacity))
        return;
    if (osCreateTempFile("PSD", path.get(), source->capacity) != FLT_SUCCESS)
        return;
    bool copied = false;
    {
        psd::KernelFile to(krnFileOpen(path.get(), KRN_ACCESS_READ_WRITE, KRN_PERMISSION_CREATE));
        copied = to.isOpen() && copyFile(from.get(), to.get()) && to.close() == FLT_SUCCESS;
    }
    if (!copied) {
        osRemoveFile(path.get());
        return;
    }
    // The path the system wrote ends with its NUL inside the same capacity.
    std::memcpy(source->name, path.get(), std::strlen(path.get()) + 1);
    source->staged = true;
}

void psdUnstageSource(StagedSource* source)
{
    if (!source->staged)
        return;
    osRemoveFile(source->name);
    source->staged = false;
}
