// Objects of the public library in kernel memory: made with placement new
// in a krnMemAlloc block, ended with their destructor and krnMemFree.
#pragma once

#include <new>
#include <utility>

#include "toolkit/toolkit.h"

namespace api {

// A new T in kernel memory, or null when the kernel refuses the block.
template <typename T, typename... Args>
T* kernelNew(Args&&... args)
{
    void* block = krnMemAlloc(sizeof(T));
    if (!block)
        return nullptr;
    return new (block) T(std::forward<Args>(args)...);
}

// Ends an object made by kernelNew (a base pointer with a virtual destructor
// is fine); null is allowed.
template <typename T>
void kernelDelete(T* object)
{
    if (!object)
        return;
    object->~T();
    krnMemFree(object);
}

}  // namespace api

namespace api {

// `count` objects of T in one kernel block, made with T's default
// constructor and ended together.
template <typename T>
class KernelObjects {
public:
    KernelObjects() = default;
    KernelObjects(const KernelObjects&) = delete;
    KernelObjects& operator=(const KernelObjects&) = delete;
    ~KernelObjects() { reset(); }

    // False (and empty) when the bytes overflow or the kernel refuses them.
    [[nodiscard]] bool make(size_t count)
    {
        reset();
        size_t bytes = 0;
        if (__builtin_mul_overflow(count, sizeof(T), &bytes))
            return false;
        void* block = krnMemAlloc(bytes);
        if (!block)
            return false;
        objects_ = static_cast<T*>(block);
        for (size_t i = 0; i < count; ++i)
            new (objects_ + i) T();
        count_ = count;
        return true;
    }
    void reset()
    {
        for (size_t i = count_; i > 0; --i)
            objects_[i - 1].~T();
        krnMemFree(objects_);
        objects_ = nullptr;
        count_ = 0;
    }
    T& operator[](size_t i) { return objects_[i]; }
    size_t size() const { return count_; }

private:
    T* objects_ = nullptr;
    size_t count_ = 0;
};

}  // namespace api
