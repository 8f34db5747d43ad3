// Small helpers that make every exit release what it holds, and size
// arithmetic that cannot overflow silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "toolkit/toolkit.h"

namespace psd {

// Runs a function when the scope ends, on every path.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

private:
    F f_;
};

// A block from krnMemAlloc, freed with krnMemFree when the owner ends.
template <typename T = uint8_t>
class KernelBlock {
public:
    KernelBlock() = default;
    explicit KernelBlock(size_t count) { allocate(count); }
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;
    ~KernelBlock() { reset(); }

    // Allocates count elements, zero-filled; false (and empty) on failure.
    bool allocate(size_t count)
    {
        reset();
        size_t bytes = 0;
        if (__builtin_mul_overflow(count, sizeof(T), &bytes))
            return false;
        data_ = static_cast<T*>(krnMemAlloc(bytes));
        size_ = data_ ? count : 0;
        return data_ != nullptr;
    }
    void reset()
    {
        krnMemFree(data_);
        data_ = nullptr;
        size_ = 0;
    }
    T* get() const { return data_; }
    size_t size() const { return size_; }
    T& operator[](size_t i) const { return data_[i]; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};

// A kernel file handle closed when the owner ends.
class KernelFile {
public:
    explicit KernelFile(int32_t handle = -1) : handle_(handle) {}
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    ~KernelFile() { close(); }
    int32_t get() const { return handle_; }
    bool isOpen() const { return handle_ >= 0; }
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

// Checked arithmetic: false when the exact result does not fit in R.
template <typename R, typename A, typename B>
[[nodiscard]] bool checkedMul(A a, B b, R* out)
{
    return !__builtin_mul_overflow(a, b, out);
}
template <typename R, typename A, typename B>
[[nodiscard]] bool checkedAdd(A a, B b, R* out)
{
    return !__builtin_add_overflow(a, b, out);
}

// Whether `rows` rows of `rowBytes` bytes, `stride` bytes apart from
// `base`, can lie in one object: the stride holds a row, and the last
// row's end, (rows - 1) * stride + rowBytes bytes on, is within the
// largest object there can be (PTRDIFF_MAX bytes) and still an address.
// A caller's buffer and stride are checked so before any row is written.
[[nodiscard]] inline bool rowsFitAt(const void* base, size_t stride, size_t rowBytes, uint64_t rows)
{
    if (stride < rowBytes)
        return false;
    if (rows == 0)
        return true;
    uint64_t span = 0;
    uintptr_t end = 0;
    return checkedMul(rows - 1, stride, &span) && checkedAdd(span, rowBytes, &span) &&
           span <= static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()) &&
           checkedAdd(reinterpret_cast<uintptr_t>(base), span, &end);
}

}  // namespace psd
