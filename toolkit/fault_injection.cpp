// Accounting and fault injection. Faults and operation counts are kept per
// thread, so concurrent tests cannot disturb each other's sweeps; live counts
// are global.
#include <array>
#include <atomic>

#include "toolkit/kernel_internal.h"

namespace {

struct ThreadFaults {
    std::array<int64_t, KRN_FAULT_KINDS> counts{};
    std::array<int64_t, KRN_FAULT_KINDS> failAt{};
};

thread_local ThreadFaults threadFaults;

bool validKind(int32_t kind)
{
    return kind >= 0 && kind < KRN_FAULT_KINDS;
}

}  // namespace

namespace krn {

bool faultHit(int kind)
{
    ThreadFaults& faults = threadFaults;
    const int64_t n = ++faults.counts[kind];
    return faults.failAt[kind] != 0 && faults.failAt[kind] == n;
}

}  // namespace krn

extern "C" {

int64_t krnFaultCount(int32_t kind)
{
    return validKind(kind) ? threadFaults.counts[kind] : 0;
}

void krnFaultSet(int32_t kind, int64_t n)
{
    if (validKind(kind))
        threadFaults.failAt[kind] = n;
}

void krnFaultReset(void)
{
    threadFaults = ThreadFaults{};
}

int32_t krnFaultPoint(int32_t kind)
{
    return validKind(kind) && krn::faultHit(kind) ? 1 : 0;
}

}  // extern "C"
