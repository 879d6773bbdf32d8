// Scratch arrays of n elements, n in 64 bits: a count whose bytes do not fit
// the address space is std::bad_alloc (MemoryError), never a wrapped size.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace kv {

template <class T>
inline size_t scratch_count(uint64_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return size_t(n);
}

// Elements left uninitialised (every one is written before it is read).
template <class T>
std::unique_ptr<T[]> uninitialised(uint64_t n) {
    return std::make_unique_for_overwrite<T[]>(scratch_count<T>(n));
}

// Elements value-initialised (zero).
template <class T>
std::unique_ptr<T[]> zeroed(uint64_t n) {
    return std::make_unique<T[]>(scratch_count<T>(n));
}

}  // namespace kv
