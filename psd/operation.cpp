/*
 * Keeps a per-thread pointer to the current call's state, which nested scopes set and put back
 * like a stack, and a mutex-guarded failure detail inside that state. The first code recorded
 * holds until the detail is cleared; later text can only go in front of it, and only for the same
 * code.
 */
#include "psd/operation.h"

#include <cstdio>
#include <cstring>

namespace psd {

namespace {

thread_local Operation* currentOperation = nullptr;

// Copies as much of `text` as `out` holds with its NUL.
void copyText(char (&out)[kDetailCapacity], const char* text)
{
    const size_t length = strnlen(text, kDetailCapacity - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

}  // namespace

Operation::Operation(const Allocator& allocator, size_t budget, MemoryAccount* within)
    : account_(MemoryAccount::make(allocator, budget, within))
{
}

Operation::~Operation()
{
    if (account_)
        account_->release();
}

Operation* Operation::current()
{
    return currentOperation;
}

const char* Operation::detail(Result code) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return code != Result::Ok && code == detailCode_ ? detail_ : "";
}

void Operation::record(Result code, const char* text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (detailCode_ != Result::Ok || code == Result::Ok)
        return;
    detailCode_ = code;
    copyText(detail_, text);
}

void Operation::prefix(Result code, const char* where)
{
    if (code == Result::Ok)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (detailCode_ != Result::Ok && detailCode_ != code)
        return;
    // Joined apart from detail_, which is both a source and the destination. Two full texts, the
    // separator and the NUL fit; copyText then cuts the end, so repeated prefixes push out the
    // innermost words first.
    char joined[2 * kDetailCapacity + 2];
    const char* after = detailCode_ == code ? detail_ : resultWords(code);
    std::snprintf(joined, sizeof joined, "%s: %s", where, after ? after : "failed");
    copyText(detail_, joined);
    detailCode_ = code;
}

void Operation::clearDetail()
{
    std::lock_guard<std::mutex> lock(mutex_);
    detailCode_ = Result::Ok;
    detail_[0] = '\0';
}

OperationScope::OperationScope(Operation* operation) : previous_(currentOperation)
{
    currentOperation = operation;
}

OperationScope::~OperationScope()
{
    currentOperation = previous_;
}

}  // namespace psd
