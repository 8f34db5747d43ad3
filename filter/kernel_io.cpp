/*
 * Carries the core's reads and writes to a kernel file handle in pieces of at most 1 GiB. Reads
 * name their own offset and leave the file position alone, while writes that end within 32-bit
 * positions go wherever the file stands. The sink therefore keeps the file at size_, the end of
 * what is written, between calls. size_ also bounds what rewrite and readBack may reach.
 */
#include "filter/kernel_io.h"

#include <algorithm>
#include <climits>

#include "toolkit/toolkit.h"

namespace filter {

using psd::Result;

namespace {

// Writes whose end is at most this go through the 32-bit operations.
constexpr uint64_t kLast32BitPosition = uint64_t{INT32_MAX};
// The most one kernel read or write is asked to move: the kernel counts
// bytes in 32 bits.
constexpr size_t kMostPerCall = size_t{1} << 30;

}  // namespace

Result KernelFileSource::sizeOf(int32_t file, uint64_t* size)
{
    const int64_t position = krnFileSeek64(file, 0, KRN_SEEK_CUR);
    if (position < 0)
        return Result::Seek;
    const int64_t end = krnFileSeek64(file, 0, KRN_SEEK_END);
    if (end < 0)
        return Result::Seek;
    // The size is handed out only once the caller's position is back; on failure *size is left
    // untouched.
    if (krnFileSeek64(file, position, KRN_SEEK_SET) != position)
        return Result::Seek;
    *size = static_cast<uint64_t>(end);
    return Result::Ok;
}

KernelFileSource::KernelFileSource(int32_t file, uint64_t size) : ByteSource(size), file_(file) {}

Result KernelFileSource::read(uint64_t offset, std::span<uint8_t> out)
{
    // The second test keeps the offset within the signed 64-bit number the kernel takes.
    if (!contains(offset, out.size()) || offset > uint64_t{INT64_MAX})
        return Result::Read;
    if (out.empty())
        return Result::Ok;
    size_t done = 0;
    while (done < out.size()) {
        // A read of 2.5 GiB goes in pieces of 1, 1 and 0.5 GiB, so each count fits int32_t.
        const size_t piece = std::min(out.size() - done, kMostPerCall);
        const auto count = static_cast<int32_t>(piece);
        const int32_t moved = krnFileReadAt(file_, static_cast<int64_t>(offset + done), out.data() + done, count);
        if (moved < 0)
            return Result::Seek;
        if (moved != count)
            return Result::Read;
        done += piece;
    }
    return Result::Ok;
}

KernelFileSink::KernelFileSink(int32_t file, uint64_t position) : file_(file)
{
    size_ = position;
}

bool KernelFileSink::writeOut(std::span<const uint8_t> data, uint64_t at)
{
    // Up to the last 32-bit position the file stands at `at` (every earlier
    // append ended there, and a rewrite returns there); beyond it each
    // piece names its offset.
    const uint8_t* bytes = data.data();
    size_t count = data.size();
    while (count > 0) {
        const size_t step = std::min(count, kMostPerCall);
        const auto n = static_cast<int32_t>(step);
        // Chosen for each piece by where it ends: from 2147483000, a piece of 647 bytes ends at
        // 2147483647 and uses the file's position, while one of 648 names its offset.
        const int32_t written = at + step <= kLast32BitPosition
                                    ? krnFileWrite(file_, bytes, n)
                                    : krnFileWriteAt(file_, static_cast<int64_t>(at), bytes, n);
        if (written != n)
            return false;
        bytes += step;
        count -= step;
        at += step;
    }
    return true;
}

Result KernelFileSink::append(std::span<const uint8_t> data)
{
    // Subtracting from UINT64_MAX tests the new end without overflowing. size_ grows only after
    // the whole write succeeds.
    if (data.size() > UINT64_MAX - size_ || !writeOut(data, size_))
        return Result::Write;
    size_ += data.size();
    return Result::Ok;
}

Result KernelFileSink::rewrite(uint64_t offset, std::span<const uint8_t> data)
{
    if (offset > size_ || data.size() > size_ - offset || size_ > uint64_t{INT64_MAX})
        return Result::Write;
    const auto where = static_cast<int64_t>(offset);
    const auto end = static_cast<int64_t>(size_);
    // writeOut's 32-bit path writes at the file's position, so the file must stand at the offset
    // first.
    if (krnFileSeek64(file_, where, KRN_SEEK_SET) != where)
        return Result::Seek;
    if (!writeOut(data, offset))
        return Result::Write;
    // The next append may rely on the file's position, so it has to be at the end again.
    return krnFileSeek64(file_, end, KRN_SEEK_SET) == end ? Result::Ok : Result::Seek;
}

Result KernelFileSink::readBack(uint64_t offset, std::span<uint8_t> out) const
{
    if (offset > size_ || out.size() > size_ - offset || size_ > uint64_t{INT64_MAX})
        return Result::Read;
    for (size_t done = 0; done < out.size();) {
        const auto n = static_cast<int32_t>(std::min(out.size() - done, kMostPerCall));
        const int32_t read = krnFileReadAt(file_, static_cast<int64_t>(offset + done), out.data() + done, n);
        if (read < 0)
            return Result::Seek;
        if (read != n)
            return Result::Read;
        done += static_cast<size_t>(n);
    }
    return Result::Ok;
}

}  // namespace filter
