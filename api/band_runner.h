// Decoding an image in bands of rows on several threads, delivered in order.
//
// The caller's thread and up to threads - 1 helpers take bands in order and
// decode each into one of `slots` outputs; the caller's thread hands the
// decoded bands on (deliver) in band order, so callbacks always run on the
// calling thread, one band after another. At most `slots` bands are decoded
// ahead of delivery, which bounds the memory a stream holds. A read into the
// caller's buffer delivers nothing: every thread takes the next band as soon
// as it is free (its slot is always 0), with no wait on the others.
//
// The first failure ends the run: bands after it are not delivered, and its
// code (the earliest band's failure, or the delivery's) is the result. With
// one thread everything runs on the caller's thread in band order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "toolkit/toolkit.h"

namespace api {

// The threads a read uses: `setting` (0 every core) but not more than there
// are bands.
int threadsFor(int setting, uint32_t bands);

struct BandWork {
    uint32_t bands = 0;
    int threads = 1;   // including the caller's
    size_t slots = 1;  // bands decoded ahead of delivery, at least `threads`
    // Decodes band `band` into output slot `slot` with the state of `worker`
    // (0 .. threads - 1; 0 is the caller's thread). FLT_SUCCESS or a code.
    std::function<int32_t(int worker, uint32_t band, size_t slot)> decode;
    // Hands on a decoded band, on the caller's thread; may be empty.
    std::function<int32_t(uint32_t band, size_t slot)> deliver;
    // The memory scope the read's allocations are charged to: helpers join
    // it, so that what they allocate counts against the read's budget.
    KrnMemScope* scope = nullptr;
};

// FLT_SUCCESS, or the first failure.
int32_t runBands(const BandWork& work);

}  // namespace api
