// A growable array of plain values in kernel memory (krnMemAlloc), so that
// the kernel's accounting, allocation limit and fault injection reach it.
// Growth reports failure instead of throwing; sizes are checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "toolkit/toolkit.h"

namespace psd {

template <typename T>
class KernelArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "KernelArray holds plain values");

public:
    KernelArray() = default;
    KernelArray(const KernelArray&) = delete;
    KernelArray& operator=(const KernelArray&) = delete;
    KernelArray(KernelArray&& other) noexcept { swap(other); }
    KernelArray& operator=(KernelArray&& other) noexcept
    {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }
    ~KernelArray() { clear(); }

    // Room for at least `count` elements; false (and unchanged) when the
    // bytes overflow or the kernel refuses them.
    [[nodiscard]] bool reserve(size_t count)
    {
        if (count <= capacity_)
            return true;
        size_t bytes = 0;
        if (__builtin_mul_overflow(count, sizeof(T), &bytes))
            return false;
        T* grown = static_cast<T*>(krnMemAlloc(bytes));
        if (!grown)
            return false;
        if (size_ > 0)
            std::memcpy(static_cast<void*>(grown), data_, size_ * sizeof(T));
        krnMemFree(data_);
        data_ = grown;
        capacity_ = count;
        return true;
    }

    // Room for `extra` elements after the current ones. When the capacity
    // must grow it at least doubles, so that an array filled by many such
    // steps (one channel's row index after another) copies each element a
    // bounded number of times. False (and unchanged) when it cannot grow.
    [[nodiscard]] bool reserveMore(size_t extra)
    {
        size_t wanted = 0;
        if (__builtin_add_overflow(size_, extra, &wanted))
            return false;
        if (wanted <= capacity_)
            return true;
        const size_t doubled = capacity_ > SIZE_MAX / 2 ? wanted : capacity_ * 2;
        return reserve(doubled > wanted ? doubled : wanted);
    }

    // Appends; doubles the capacity when full. False when it cannot grow.
    [[nodiscard]] bool push(const T& value)
    {
        if (size_ == capacity_ && !reserve(capacity_ < 8 ? 8 : capacity_ * 2))
            return false;
        data_[size_++] = value;
        return true;
    }

    // Appends `count` elements, zero-initialised; null when it cannot grow.
    // Growing by 0 changes nothing and gives the end (null while empty).
    [[nodiscard]] T* grow(size_t count)
    {
        if (count == 0)
            return data_ + size_;
        size_t wanted = 0;
        if (__builtin_add_overflow(size_, count, &wanted))
            return nullptr;
        if (wanted > capacity_) {
            size_t doubled = capacity_ * 2;
            if (doubled < wanted)
                doubled = wanted;
            // One request: an allocation the kernel refuses is reported, not
            // retried smaller (the fault sweeps see every allocation fail).
            if (!reserve(doubled))
                return nullptr;
        }
        T* first = data_ + size_;
        std::memset(static_cast<void*>(first), 0, count * sizeof(T));
        size_ = wanted;
        return first;
    }

    // Drops the elements from `count` on; keeps the capacity.
    void shrink(size_t count)
    {
        if (count < size_)
            size_ = count;
    }

    void clear()
    {
        krnMemFree(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::span<T> span() { return {data_, size_}; }
    std::span<const T> span() const { return {data_, size_}; }

private:
    void swap(KernelArray& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace psd
