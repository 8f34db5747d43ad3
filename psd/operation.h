// One call of a face into the core (an fltLoad, a psdfilter_read_merged):
// what the core keeps for it while it runs, reached from any code of the
// core without being passed along: the memory it allocates through (the
// face's allocator, within a budget of live bytes: psd/memory.h) and the
// detail of its first failure.
//
// A face makes an Operation for each call and makes it current on the
// calling thread with an OperationScope; the core's worker threads make the
// operation of the thread that started them current on themselves the same
// way (they are started in one place, psd/task_runner.h), so that what they
// do counts for the same call. Code that runs with no operation current
// (a test calling a codec directly) loses its details and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "psd/memory.h"
#include "psd/result.h"

namespace psd {

class Operation {
public:
    // An operation that allocates through `allocator`, holding at most
    // `budget` live bytes at once (SIZE_MAX: no budget), and within the
    // account `within` when it is given (a budget several operations share);
    // ready() is false when its account could not be made.
    explicit Operation(const Allocator& allocator = systemAllocator(), size_t budget = SIZE_MAX,
                       MemoryAccount* within = nullptr);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    bool ready() const { return account_ != nullptr; }
    MemoryAccount* account() const { return account_; }
    // The most live bytes the operation held at once, and whether a request
    // was refused for its budget (a failure the face reports as too large).
    size_t peak() const { return account_ ? account_->peak() : 0; }
    bool refused() const { return account_ && account_->refused(); }

    // The operation current on the calling thread, or null.
    static Operation* current();

    // The detail recorded for a failure with code `code` (what fail() and
    // within() wrote), or an empty string when the operation recorded none
    // for that code: a detail of another code (a failure that the caller
    // turned into another) says nothing about this one.
    const char* detail(Result code) const;

    // Records a detail when none is recorded yet. Safe from several threads.
    void record(Result code, const char* text);
    // Puts `where` and ": " in front of the detail recorded for `code`, or
    // in front of the code's words when there is none.
    void prefix(Result code, const char* where);
    // Forgets the detail (a face that starts a new call on the same operation).
    void clearDetail();

private:
    MemoryAccount* account_;
    mutable std::mutex mutex_;
    Result detailCode_ = Result::Ok;
    char detail_[kDetailCapacity] = {};
};

// Makes an operation current on the calling thread for the scope's life,
// and the one that was current before it again afterwards. Null is allowed
// (no operation).
class OperationScope {
public:
    explicit OperationScope(Operation* operation);
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    Operation* previous_;
};

}  // namespace psd
