// The core's memory: every block it allocates comes from the allocator of
// the operation running on the calling thread (psd/operation.h), and is
// charged to that operation's budget of live bytes.
//
// A face gives the allocator, in the manner of libspng's spng_alloc: a few
// functions and a context handed back to each. The filter gives the
// kernel's (krnMemAlloc, whose accounting, limits and fault injection then
// reach every block of the core); the public library malloc's, or its
// caller's. Code that runs with no operation current allocates with calloc
// and free, without a budget.
//
// Accounting: each block carries a small header naming the account it was
// charged to (the allocator and the budget of the operation that made it)
// and its size, so that a block freed later, on any thread and after its
// operation ended, gives its bytes back where they came from. An account
// lives until its operation has ended and its last block is freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace psd {

struct Allocator {
    // `bytes` of zero-filled memory aligned for any type, or null.
    void* (*allocate)(void* context, size_t bytes) = nullptr;
    // Gives back a block `allocate` made; never called with null.
    void (*release)(void* context, void* block) = nullptr;
    void* context = nullptr;
};

// calloc and free.
Allocator systemAllocator();

// Where an operation's blocks are charged: its allocator and its budget.
class MemoryAccount {
public:
    // An account over `allocator` that holds at most `budget` live bytes
    // (SIZE_MAX: no budget), charging `within` too when it is given (a
    // budget of several accounts together: every call of a process); null
    // when the system has no memory for it (the account is the core's
    // bookkeeping, not a block of the allocator's). The maker holds one
    // reference (release()); an account holds one of the account it is
    // within.
    static MemoryAccount* make(const Allocator& allocator, size_t budget, MemoryAccount* within = nullptr);
    void retain() { references_.fetch_add(1, std::memory_order_relaxed); }
    void release();

    size_t live() const { return live_.load(std::memory_order_relaxed); }
    size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    size_t budget() const { return budget_; }
    // Whether a request was refused because it would have passed the budget.
    bool refused() const { return refused_.load(std::memory_order_relaxed); }
    // Whether the refusal was the account's it is within (null: none).
    bool refusedWithin() const { return refusedWithin_.load(std::memory_order_relaxed); }
    const MemoryAccount* within() const { return within_; }

    void* allocate(size_t bytes);
    static void free(void* block);

private:
    MemoryAccount(const Allocator& allocator, size_t budget, MemoryAccount* within)
        : allocator_(allocator), budget_(budget), within_(within)
    {
    }
    ~MemoryAccount();
    // Charges the account it is within and this one; false, charging
    // neither and marking the one that refused (and this one), when either
    // would pass its budget.
    bool charge(size_t bytes);
    bool chargeOwn(size_t bytes);
    void uncharge(size_t bytes);

    Allocator allocator_;
    size_t budget_;
    MemoryAccount* within_;
    std::atomic<size_t> live_{0};
    std::atomic<size_t> peak_{0};
    std::atomic<int32_t> references_{1};
    std::atomic<bool> refused_{false};
    std::atomic<bool> refusedWithin_{false};
};

// A zero-filled block of `bytes` from the calling thread's operation, or
// null when its allocator or budget refuses it. A request of 0 bytes gives a
// valid block.
void* allocate(size_t bytes);
// Frees a block from allocate(), on any thread; null is allowed.
void release(void* block);

// A block of `count` elements, freed when the owner ends.
template <typename T = uint8_t>
class Block {
public:
    Block() = default;
    explicit Block(size_t count) { static_cast<void>(allocate(count)); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { reset(); }

    // Allocates count elements, zero-filled; false (and empty) on failure.
    [[nodiscard]] bool allocate(size_t count)
    {
        reset();
        size_t bytes = 0;
        if (__builtin_mul_overflow(count, sizeof(T), &bytes))
            return false;
        data_ = static_cast<T*>(psd::allocate(bytes));
        size_ = data_ ? count : 0;
        return data_ != nullptr;
    }
    void reset()
    {
        psd::release(data_);
        data_ = nullptr;
        size_ = 0;
    }
    T* get() const { return data_; }
    size_t size() const { return size_; }
    T& operator[](size_t i) const { return data_[i]; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};

// A growable array of plain values in the core's memory. Growth reports
// failure instead of throwing; sizes are checked.
template <typename T>
class Array {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>, "Array holds plain values");

public:
    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& other) noexcept { swap(other); }
    Array& operator=(Array&& other) noexcept
    {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }
    ~Array() { clear(); }

    // Room for at least `count` elements; false (and unchanged) when the
    // bytes overflow or the allocator refuses them.
    [[nodiscard]] bool reserve(size_t count)
    {
        if (count <= capacity_)
            return true;
        size_t bytes = 0;
        if (__builtin_mul_overflow(count, sizeof(T), &bytes))
            return false;
        T* grown = static_cast<T*>(psd::allocate(bytes));
        if (!grown)
            return false;
        if (size_ > 0)
            std::memcpy(static_cast<void*>(grown), data_, size_ * sizeof(T));
        psd::release(data_);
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
            // One request: an allocation the allocator refuses is reported,
            // not retried smaller (the fault sweeps see every allocation fail).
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
        psd::release(data_);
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
    void swap(Array& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A new T in the core's memory, or null when it is refused; ended with
// destroy() (a base pointer with a virtual destructor is fine).
template <typename T, typename... Args>
T* make(Args&&... args)
{
    void* block = psd::allocate(sizeof(T));
    if (!block)
        return nullptr;
    return new (block) T(std::forward<Args>(args)...);
}

template <typename T>
void destroy(T* object)
{
    if (!object)
        return;
    object->~T();
    psd::release(object);
}

// `count` objects of T in one block, made with T's default constructor and
// ended together.
template <typename T>
class Objects {
public:
    Objects() = default;
    Objects(const Objects&) = delete;
    Objects& operator=(const Objects&) = delete;
    ~Objects() { reset(); }

    // False (and empty) when the bytes overflow or the allocator refuses them.
    [[nodiscard]] bool make(size_t count)
    {
        reset();
        size_t bytes = 0;
        if (__builtin_mul_overflow(count, sizeof(T), &bytes))
            return false;
        void* block = psd::allocate(bytes);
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
        psd::release(objects_);
        objects_ = nullptr;
        count_ = 0;
    }
    T& operator[](size_t i) { return objects_[i]; }
    size_t size() const { return count_; }

private:
    T* objects_ = nullptr;
    size_t count_ = 0;
};

}  // namespace psd
