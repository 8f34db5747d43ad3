// The memory source. (The descriptor and kernel-file sources come with the
// document parser.)
#include "psd/byte_source.h"

#include <cstring>

#include "filter/filter.h"

namespace psd {

MemorySource::MemorySource(const uint8_t* data, size_t size) : ByteSource(size), data_(data) {}

int32_t MemorySource::read(uint64_t offset, std::span<uint8_t> out)
{
    if (!contains(offset, out.size()))
        return FLT_ERR_READ;
    if (!out.empty())
        std::memcpy(out.data(), data_ + offset, out.size());
    return FLT_SUCCESS;
}

}  // namespace psd
