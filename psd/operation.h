// One call of a face into the core (an fltLoad, a psdfilter_read_merged):
// what the core keeps for it while it runs, reached from any code of the
// core without being passed along: the detail of its first failure.
//
// A face makes an Operation for each call and makes it current on the
// calling thread with an OperationScope; the core's worker threads make the
// operation of the thread that started them current on themselves the same
// way (they are started in one place, psd/task_runner.h), so that what they
// do counts for the same call. Code that runs with no operation current
// (a test calling a codec directly) loses its details and nothing else.
#pragma once

#include <mutex>

#include "psd/result.h"

namespace psd {

class Operation {
public:
    Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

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
