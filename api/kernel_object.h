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
