// Test helpers around the kernel's accounting and fault injection.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

#include "toolkit/toolkit.h"

namespace fixture {

struct LiveCounts {
    int32_t memoryBlocks = 0;
    int32_t bitmapStorages = 0;
    int32_t openFiles = 0;

    static LiveCounts now()
    {
        return {krnLiveMemoryBlocks(), krnLiveBitmapStorages(), krnOpenFiles()};
    }
    bool operator==(const LiveCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LiveCounts& c)
{
    return out << "{blocks " << c.memoryBlocks << ", bitmap storages " << c.bitmapStorages << ", open files "
               << c.openFiles << "}";
}

inline const char* faultKindName(int32_t kind)
{
    switch (kind) {
    case KRN_FAULT_ALLOC:
        return "allocation";
    case KRN_FAULT_READ:
        return "read";
    case KRN_FAULT_WRITE:
        return "write";
    case KRN_FAULT_SEEK:
        return "seek";
    default:
        return "?";
    }
}

// How many operations of `kind` one run of `operation` performs.
template <typename Operation>
int64_t countOperations(int32_t kind, const Operation& operation)
{
    krnFaultReset();
    static_cast<void>(operation());
    const int64_t count = krnFaultCount(kind);
    krnFaultReset();
    return count;
}

// Runs `operation` once for every operation of `kind` it performs, with that
// one failing, and hands each result (a filter code, a core or a public
// library result) to `check` with n (1-based).
template <typename Operation, typename Check>
void sweepFaults(int32_t kind, const Operation& operation, const Check& check)
{
    const int64_t total = countOperations(kind, operation);
    for (int64_t n = 1; n <= total; ++n) {
        krnFaultReset();
        krnFaultSet(kind, n);
        const auto result = operation();
        krnFaultReset();
        check(result, n);
    }
}

}  // namespace fixture
