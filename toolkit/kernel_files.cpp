// Kernel files: handles over POSIX descriptors or registered in-memory
// buffers. The decoders seek and read once or twice per row per channel, so
// reads go through a buffer and seeks only move a logical position; writes are
// gathered in a buffer that is flushed before anything else touches the file.
//
// The read buffer fills by read-ahead: a read that continues where the last
// fill ended doubles the next fill, up to the whole buffer, while a read
// anywhere else fills only a small block. Sequential reading thus moves 64 KiB
// a call after a few calls, and reading a few bytes at many places (skipping
// over layers, reading their byte counts) costs a small block each, not 64 KiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/kernel_internal.h"

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kSmallBlock = 4 * 1024;  // the fill after a read elsewhere

struct MemoryImage {
    const uint8_t* data;
    size_t size;
};

struct OpenFile {
    int fd = -1;                 // -1 for an in-memory file
    MemoryImage memory{};        // in-memory file
    bool writable = false;
    int64_t position = 0;        // logical position
    int64_t size = 0;            // logical size, including unflushed writes

    // Read buffer: the bytes of [readStart, readStart + readLength).
    std::vector<uint8_t> readBuffer;
    int64_t readStart = 0;
    size_t readLength = 0;
    size_t readAhead = kSmallBlock;  // bytes of the next fill

    // Write buffer: pending bytes for [writeStart, writeStart + writeLength).
    std::vector<uint8_t> writeBuffer;
    int64_t writeStart = 0;
    size_t writeLength = 0;
    bool writeFailed = false;
};

std::mutex tableMutex;
std::vector<std::unique_ptr<OpenFile>> table;
std::map<std::string, MemoryImage> memoryFiles;
std::atomic<int32_t> openCount{0};

OpenFile* lookup(int32_t handle)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    if (handle < 0 || static_cast<size_t>(handle) >= table.size())
        return nullptr;
    return table[handle].get();
}

bool writeAll(int fd, const uint8_t* data, size_t length, int64_t offset)
{
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, data, length, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

// Moves pending writes to the descriptor. A failure is remembered and makes
// every later write of the file fail.
bool flushWrites(OpenFile& file)
{
    if (file.writeLength == 0)
        return !file.writeFailed;
    if (!writeAll(file.fd, file.writeBuffer.data(), file.writeLength, file.writeStart))
        file.writeFailed = true;
    file.writeLength = 0;
    return !file.writeFailed;
}

// Writes length bytes at offset through the write buffer: bytes that continue
// the pending ones join them, anything else moves the pending bytes to the
// descriptor first, and a write as large as the buffer goes straight through.
bool bufferedWrite(OpenFile& file, const uint8_t* data, size_t length, int64_t offset)
{
    file.readLength = 0;
    if (file.writeLength > 0 && (file.writeStart + static_cast<int64_t>(file.writeLength) != offset ||
                                 file.writeLength + length > kBufferSize)) {
        if (!flushWrites(file))
            return false;
    }
    if (length >= kBufferSize) {
        if (!flushWrites(file) || !writeAll(file.fd, data, length, offset)) {
            file.writeFailed = true;
            return false;
        }
    } else if (length > 0) {
        if (file.writeBuffer.empty())
            file.writeBuffer.resize(kBufferSize);
        if (file.writeLength == 0)
            file.writeStart = offset;
        std::memcpy(file.writeBuffer.data() + file.writeLength, data, length);
        file.writeLength += length;
    }
    file.size = std::max(file.size, offset + static_cast<int64_t>(length));
    return true;
}

size_t readAt(OpenFile& file, uint8_t* out, size_t count, int64_t offset)
{
    if (file.fd < 0) {
        if (offset < 0 || static_cast<uint64_t>(offset) >= file.memory.size)
            return 0;
        const size_t available = file.memory.size - static_cast<size_t>(offset);
        const size_t moved = std::min(count, available);
        std::memcpy(out, file.memory.data + offset, moved);
        return moved;
    }
    size_t total = 0;
    while (total < count) {
        const ssize_t got = ::pread(file.fd, out + total, count - total, offset + static_cast<int64_t>(total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += static_cast<size_t>(got);
    }
    return total;
}

// Reads count bytes at the logical position through the read buffer.
size_t bufferedRead(OpenFile& file, uint8_t* out, size_t count)
{
    size_t total = 0;
    while (total < count) {
        const int64_t at = file.position + static_cast<int64_t>(total);
        if (at >= file.readStart && at < file.readStart + static_cast<int64_t>(file.readLength)) {
            const size_t offset = static_cast<size_t>(at - file.readStart);
            const size_t moved = std::min(count - total, file.readLength - offset);
            std::memcpy(out + total, file.readBuffer.data() + offset, moved);
            total += moved;
            continue;
        }
        const size_t wanted = count - total;
        if (wanted >= kBufferSize || file.fd < 0) {
            total += readAt(file, out + total, wanted, at);
            break;
        }
        if (file.readBuffer.empty())
            file.readBuffer.resize(kBufferSize);
        const bool continues = file.readLength > 0 && at == file.readStart + static_cast<int64_t>(file.readLength);
        file.readAhead = continues ? std::min(2 * file.readAhead, kBufferSize) : kSmallBlock;
        const size_t fill = std::max(file.readAhead, wanted);
        file.readStart = at;
        file.readLength = readAt(file, file.readBuffer.data(), fill, at);
        if (file.readLength == 0)
            break;
    }
    return total;
}

// A read or write that fault injection cuts short moves one byte fewer;
// one of nothing fails instead (false).
bool cutByFault(int kind, size_t* length)
{
    if (!krn::faultHit(kind))
        return true;
    if (*length == 0)
        return false;
    --*length;
    return true;
}

// Moves a file's position `offset` bytes from `origin` (KRN_SEEK_SET, _CUR
// or _END): the new position, or -1 (position unchanged) for an unknown
// handle or origin, a seek failed by fault injection, or a place before the
// start or beyond `highest`.
int64_t seekFile(int32_t handle, int64_t offset, int32_t origin, int64_t highest)
{
    OpenFile* file = lookup(handle);
    if (!file)
        return -1;
    if (krn::faultHit(KRN_FAULT_SEEK))
        return -1;
    int64_t base = 0;
    switch (origin) {
    case KRN_SEEK_SET:
        base = 0;
        break;
    case KRN_SEEK_CUR:
        base = file->position;
        break;
    case KRN_SEEK_END:
        base = file->size;
        break;
    default:
        return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > highest)
        return -1;
    file->position = target;
    return target;
}

}  // namespace

namespace krn {

bool isMemoryFile(const char* name)
{
    if (!name)
        return false;
    std::lock_guard<std::mutex> lock(tableMutex);
    return memoryFiles.count(name) != 0;
}

}  // namespace krn

extern "C" {

int32_t krnFileOpen(const char* name, int32_t access, int32_t permission)
{
    if (!name)
        return -1;
    auto file = std::make_unique<OpenFile>();
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto memory = memoryFiles.find(name);
        if (memory != memoryFiles.end()) {
            if (access != KRN_ACCESS_READ)
                return -1;
            file->memory = memory->second;
            file->size = static_cast<int64_t>(memory->second.size);
        }
    }
    if (file->memory.data == nullptr && file->size == 0) {
        int flags = O_CLOEXEC;
        if (access == KRN_ACCESS_READ && permission == KRN_PERMISSION_READ) {
            flags |= O_RDONLY;
        } else if (access == KRN_ACCESS_READ_WRITE && permission == KRN_PERMISSION_CREATE) {
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            file->writable = true;
        } else {
            return -1;
        }
        const int fd = ::open(name, flags, 0666);
        if (fd < 0)
            return -1;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return -1;
        }
        file->fd = fd;
        file->size = info.st_size;
    }

    std::lock_guard<std::mutex> lock(tableMutex);
    for (size_t i = 0; i < table.size(); ++i) {
        if (!table[i]) {
            table[i] = std::move(file);
            openCount.fetch_add(1);
            return static_cast<int32_t>(i);
        }
    }
    if (table.size() >= static_cast<size_t>(INT32_MAX)) {
        if (file->fd >= 0)
            ::close(file->fd);
        return -1;
    }
    table.push_back(std::move(file));
    openCount.fetch_add(1);
    return static_cast<int32_t>(table.size() - 1);
}

int32_t krnFileClose(int32_t handle)
{
    std::unique_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        if (handle < 0 || static_cast<size_t>(handle) >= table.size() || !table[handle])
            return FLT_ERR_OPEN;
        file = std::move(table[handle]);
    }
    openCount.fetch_sub(1);
    bool ok = true;
    if (file->fd >= 0) {
        if (file->writable)
            ok = flushWrites(*file);
        if (::close(file->fd) != 0)
            ok = false;
    }
    return ok ? FLT_SUCCESS : FLT_ERR_WRITE;
}

int32_t krnFileRead(int32_t handle, void* buffer, int32_t count)
{
    OpenFile* file = lookup(handle);
    if (!file || count < 0 || (count > 0 && !buffer))
        return -1;
    size_t wanted = static_cast<size_t>(count);
    if (!cutByFault(KRN_FAULT_READ, &wanted))
        return -1;
    // Positions stay 32-bit: nothing is read past the last one.
    if (file->position >= INT32_MAX)
        wanted = 0;
    else
        wanted = std::min<size_t>(wanted, static_cast<size_t>(INT32_MAX - file->position));
    if (file->writable && !flushWrites(*file))
        return -1;
    if (file->writable)
        file->readLength = 0;  // the descriptor may have changed under the buffer
    const size_t moved = bufferedRead(*file, static_cast<uint8_t*>(buffer), wanted);
    file->position += static_cast<int64_t>(moved);
    return static_cast<int32_t>(moved);
}

int32_t krnFileWrite(int32_t handle, const void* buffer, int32_t count)
{
    OpenFile* file = lookup(handle);
    if (!file || !file->writable || count < 0 || (count > 0 && !buffer) || file->writeFailed)
        return -1;
    size_t length = static_cast<size_t>(count);
    if (!cutByFault(KRN_FAULT_WRITE, &length))
        return -1;
    if (file->position + static_cast<int64_t>(length) > INT32_MAX)
        return -1;
    if (!bufferedWrite(*file, static_cast<const uint8_t*>(buffer), length, file->position))
        return -1;
    file->position += static_cast<int64_t>(length);
    return static_cast<int32_t>(length);
}

int32_t krnFileWriteAt(int32_t handle, int64_t offset, const void* buffer, int32_t count)
{
    OpenFile* file = lookup(handle);
    if (!file || !file->writable || count < 0 || (count > 0 && !buffer) || file->writeFailed)
        return -1;
    int64_t end = 0;
    if (krn::faultHit(KRN_FAULT_SEEK) || offset < 0 || __builtin_add_overflow(offset, int64_t{count}, &end))
        return -1;
    size_t length = static_cast<size_t>(count);
    if (krn::faultHit(KRN_FAULT_WRITE)) {
        if (length == 0)
            return -1;
        --length;
    }
    if (!bufferedWrite(*file, static_cast<const uint8_t*>(buffer), length, offset))
        return -1;
    return static_cast<int32_t>(length);
}

int32_t krnFileSeek(int32_t handle, int32_t offset, int32_t origin)
{
    return static_cast<int32_t>(seekFile(handle, offset, origin, INT32_MAX));
}

int64_t krnFileSeek64(int32_t handle, int64_t offset, int32_t origin)
{
    return seekFile(handle, offset, origin, INT64_MAX);
}

int32_t krnFileReadAt(int32_t handle, int64_t offset, void* buffer, int32_t count)
{
    OpenFile* file = lookup(handle);
    if (!file || count < 0 || (count > 0 && !buffer))
        return -1;
    if (krn::faultHit(KRN_FAULT_SEEK) || offset < 0)
        return -1;
    size_t wanted = static_cast<size_t>(count);
    if (!cutByFault(KRN_FAULT_READ, &wanted))
        return -1;
    // A file being written has its pending bytes moved first; such a file
    // is read on one thread only, as every other operation on it.
    if (file->writable) {
        if (!flushWrites(*file))
            return -1;
        file->readLength = 0;
    }
    // Straight from the descriptor or the memory image, never through the
    // shared read buffer: reads of one file may run on several threads.
    return static_cast<int32_t>(readAt(*file, static_cast<uint8_t*>(buffer), wanted, offset));
}

int32_t krnMemFileRegister(const char* name, const uint8_t* data, size_t size)
{
    if (!name || (!data && size > 0) || size > static_cast<size_t>(INT32_MAX))
        return FLT_ERR_OPEN;
    static const uint8_t empty = 0;
    std::lock_guard<std::mutex> lock(tableMutex);
    memoryFiles[name] = MemoryImage{data ? data : &empty, size};
    return FLT_SUCCESS;
}

void krnMemFileUnregister(const char* name)
{
    if (!name)
        return;
    std::lock_guard<std::mutex> lock(tableMutex);
    memoryFiles.erase(name);
}

int32_t krnOpenFiles(void)
{
    return openCount.load();
}

}  // extern "C"
