// Small helpers that make every exit release what it holds, and size
// arithmetic that cannot overflow silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>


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
