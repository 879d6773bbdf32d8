// Checked addresses: every value a kernel reads from a caller's array and then
// uses as an address (a stored index, an index pointer, a selector, a map
// entry) goes through one of these, in the pass that already reads it.
//
// The check is one compare on a value already in a register; the failure path
// is out of line and never touches the interpreter, so it may be taken inside
// a parallel region without the lock: the exception carries its message until
// the region's error slot (or the call boundary) turns it into ValueError.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <type_traits>

#include "binding/conversions.hpp"

namespace kv {

// A caller's value outside the range it addresses. Becomes ValueError.
struct bad_value : std::exception {
    char message[200];
    const char* what() const noexcept override { return message; }
};

// A caller's value as its array holds it, for a message: a -1 in a signed
// index array reads -1, not its unsigned image.
struct shown {
    char text[32];
    template <class V>
    explicit shown(V v) {
        if constexpr (std::is_floating_point_v<V>)
            std::snprintf(text, sizeof text, "%g", double(v));
        else if constexpr (std::is_signed_v<V>)
            std::snprintf(text, sizeof text, "%lld", (long long)v);
        else
            std::snprintf(text, sizeof text, "%llu", (unsigned long long)v);
    }
};

// "<name> holds <a>, <b> at <pos>: not a range within [0, <total>]"
template <class V>
[[noreturn, gnu::cold, gnu::noinline]] void raise_bad_range(const char* name, V a, V b, uint64_t pos, uint64_t total) {
    bad_value e;
    std::snprintf(e.message, sizeof e.message, "%s holds %s, %s at %llu: not a range within [0, %llu]", name,
                  shown(a).text, shown(b).text, (unsigned long long)pos, (unsigned long long)total);
    throw e;
}

// A checked value as an index: signed values sign-extend, so a negative one
// reads as at least 2^63, above any size.
template <class V>
[[gnu::always_inline]] inline uint64_t as_index(V v) {
    return std::is_signed_v<V> ? uint64_t(int64_t(v)) : uint64_t(v);
}

// The identity projection. Kernels that use only a projection of a stored
// value (its low 32 bits, say) check that; messages still show the value.
struct as_is {
    template <class V>
    V operator()(V v) const { return v; }
};

// The low 32 bits of a stored value, for kernels that use only those.
inline constexpr auto low32 = [](auto v) { return uint32_t(v); };

// The projection `proj` of a value read through a view that the signed and
// unsigned variants of its width share; `show` gives the value as the
// caller's array holds it (`is_signed`: see Arr::written_signed).
template <class P = as_is>
struct as_written {
    bool is_signed;
    P proj = {};
    template <class V>
    auto operator()(V v) const { return proj(v); }
    template <class V>
    shown show(V v) const {
        return is_signed ? shown(std::make_signed_t<V>(v)) : shown(std::make_unsigned_t<V>(v));
    }
};

// The low 32 bits of the values of a selector array `a` (an Arr), shown as
// the caller wrote them.
template <class A>
auto written_low32(const A& a) {
    return as_written<std::decay_t<decltype(low32)>>{a.written_signed};
}

// "<name> holds <value>, outside [0, <bound>)", the value as `proj` shows it
// when it knows how the caller wrote it.
template <class V, class P>
[[noreturn, gnu::cold, gnu::noinline]] void raise_outside(const char* name, V value, uint64_t bound, P proj) {
    bad_value e;
    shown text(value);
    if constexpr (requires { proj.show(value); }) text = proj.show(value);
    std::snprintf(e.message, sizeof e.message, "%s holds %s, outside [0, %llu)", name, text.text,
                  (unsigned long long)bound);
    throw e;
}

// proj(v) as an index into [0, bound), or ValueError naming `name` and v as
// the caller's array holds it. One unsigned compare covers both ends.
template <class V, class P = as_is>
[[gnu::always_inline]] inline uint64_t checked_index(V v, uint64_t bound, const char* name, P proj = {}) {
    static_assert(std::is_integral_v<decltype(proj(v))>, "indices are integers");
    const uint64_t u = as_index(proj(v));
    if (u >= bound) [[unlikely]] raise_outside(name, v, bound, proj);
    return u;
}

// "<name> has <size> elements, but <p_name> ends at <end>"
template <class V>
[[noreturn, gnu::cold, gnu::noinline]] void raise_short_of_end(const char* name, uint64_t size, const char* p_name,
                                                              V end) {
    bad_value e;
    std::snprintf(e.message, sizeof e.message, "%s has %llu elements, but %s ends at %s", name,
                  (unsigned long long)size, p_name, shown(end).text);
    throw e;
}

// The end of an index-pointer array's ranges (a value read from `p_name`),
// which an array of `size` elements must reach; a negative end is refused
// too, shown as the caller wrote it.
template <class V>
inline uint64_t checked_end(V end, uint64_t size, const char* name, const char* p_name) {
    static_assert(std::is_integral_v<V>, "index pointers are integers");
    if (as_index(end) > size) [[unlikely]] raise_short_of_end(name, size, p_name, end);
    return uint64_t(end);
}

// The half-open range [p[i], p[i+1]) of an index-pointer array, checked to be
// ordered and within [0, total]; ValueError naming `name` otherwise.
struct Span {
    uint64_t begin, end;
};
template <class V>
[[gnu::always_inline]] inline Span checked_span(const V* p, uint64_t i, uint64_t total, const char* name) {
    const V a = p[i], b = p[i + 1];
    if ((std::is_signed_v<V> && a < 0) || !(a <= b) || uint64_t(b) > total) [[unlikely]]
        raise_bad_range(name, a, b, i, total);
    return {uint64_t(a), uint64_t(b)};
}

// The same for kernels whose rules read a decreasing pair as an empty row:
// only a range that holds entries is checked; an empty one is {0, 0}.
template <class V>
[[gnu::always_inline]] inline Span checked_span_or_empty(const V* p, uint64_t i, uint64_t total, const char* name) {
    const V a = p[i], b = p[i + 1];
    if (!(a < b)) return {0, 0};
    if ((std::is_signed_v<V> && a < 0) || uint64_t(b) > total) [[unlikely]]
        raise_bad_range(name, a, b, i, total);
    return {uint64_t(a), uint64_t(b)};
}

// A range of an output that is too short for what is written into it:
// "<name> gives <room> entries at <pos>, but <need> are written". For kernels
// that copy into ranges a caller's pointer array gives them.
[[noreturn, gnu::cold, gnu::noinline]] inline void raise_short_range(const char* name, uint64_t pos, uint64_t room,
                                                                     uint64_t need) {
    bad_value e;
    std::snprintf(e.message, sizeof e.message, "%s gives %llu entries at %llu, but %llu are written", name,
                  (unsigned long long)room, (unsigned long long)pos, (unsigned long long)need);
    throw e;
}

[[gnu::always_inline]] inline void check_room(uint64_t need, uint64_t room, uint64_t pos, const char* name) {
    if (need > room) [[unlikely]] raise_short_range(name, pos, room, need);
}

// Whether the ranges [p[i], p[i + 1]) for i in [begin, end) are all sound,
// in one branch-free pass that vectorises: non-decreasing from a start at 0
// or more to an end within `total` is every range sound.
template <class V>
inline bool spans_sound(const V* p, uint64_t begin, uint64_t end, uint64_t total) {
    if (begin >= end) return true;
    // A decrease anywhere makes some p[i] - p[i + 1] positive: the largest
    // difference, taken without overflow in twice the width, tells.
    using W = std::conditional_t<sizeof(V) <= 4, int64_t, __int128>;
    W top = 0;
    for (uint64_t i = begin; i < end; ++i) top = std::max(top, W(p[i]) - W(p[i + 1]));
    return !((std::is_signed_v<V> && p[begin] < 0) || uint64_t(p[end]) > total || top > 0);
}

// Checks those ranges at once (for kernels that must not change anything
// before they know every range is sound, for pointer arrays read many times
// over, or for short rows, where a check per row is a measurable share); the
// message is checked_span's for the first bad range. Without `begin`, the
// whole array of n + 1 entries.
template <class V>
inline void check_spans(const V* p, uint64_t begin, uint64_t end, uint64_t total, const char* name) {
    if (!spans_sound(p, begin, end, total)) [[unlikely]]
        for (uint64_t i = begin; i < end; ++i) checked_span(p, i, total, name);
}

template <class V>
inline void check_spans(const V* p, uint64_t n, uint64_t total, const char* name) {
    check_spans(p, 0, n, total, name);
}

// Checks every entry of an array (a map read only in part, up front; or a
// block of stored indices before an unchecked loop over it): all of v[i], or
// proj(v[i]) where the kernel uses a projection of each value (its low 32
// bits, say), below `bound`. One branch-free pass that vectorises; the
// offending entry is looked for only when there is one, and the message is
// that of checked_index.

template <class V, class P = as_is>
inline void check_all_below(const V* v, uint64_t n, uint64_t bound, const char* name, P proj = {}) {
    using W = decltype(proj(v[0]));
    static_assert(std::is_integral_v<W>, "indices are integers");
    unsigned bad = 0;
    if constexpr (sizeof(W) == 4) {
        // In 32 bits while that is exact: a negative W reads as 2^31 or more.
        constexpr uint64_t exact = std::is_signed_v<W> ? uint64_t(1) << 31 : (uint64_t(1) << 32) - 1;
        if (bound <= exact) {
            // A running maximum: one vector max per four values (a compare
            // per value costs an unsigned-compare emulation and a blend).
            uint32_t top = 0;
            for (uint64_t i = 0; i < n; ++i) top = std::max(top, uint32_t(proj(v[i])));
            bad = unsigned(top >= uint32_t(bound));
        } else if constexpr (std::is_signed_v<W>) {
            for (uint64_t i = 0; i < n; ++i) bad |= unsigned(proj(v[i]) < 0);
        }
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            const W w = proj(v[i]);
            bad |= unsigned((std::is_signed_v<W> ? uint64_t(int64_t(w)) : uint64_t(w)) >= bound);
        }
    }
    if (bad) [[unlikely]]
        for (uint64_t i = 0; i < n; ++i) checked_index(v[i], bound, name, proj);
}

// Stored indices are checked in blocks of this many.
inline constexpr uint64_t checked_block = 32;

// Walks [begin, end) of a stored-index array with every value checked below
// `bound`: blocks of B values go through one vectorised check, then
// whole_block(i) handles values i .. i + B - 1 (still in L1, now known to be
// in range); the tail goes value by value through one(i, index). For loops
// whose work per value is a few instructions (scatters, gathers, counts),
// where a compare and branch per value is a measurable share. (A kernel with
// more work per value takes longer blocks; one that uses a projection of each
// value, `proj`, has that checked.)
template <uint64_t B = checked_block, class V, class Block, class One, class P = as_is>
[[gnu::always_inline]] inline void for_checked_blocks(const V* v, uint64_t begin, uint64_t end, uint64_t bound,
                                                      const char* name, Block whole_block, One one, P proj = {}) {
    uint64_t i = begin;
    for (; i + B <= end; i += B) {
        check_all_below(v + i, B, bound, name, proj);
        whole_block(i);
    }
    for (; i < end; ++i) one(i, checked_index(v[i], bound, name, proj));
}

// Prefetches entry i + 8 blocks of each stream while that is before `end`:
// for long sequential reads, where a single core's bandwidth depends on how
// many lines are in flight (not past the end: short rows picked at random
// would fetch lines never read). A `const void*` stream stands for an absent
// array and is skipped.
template <class S>
[[gnu::always_inline]] inline void prefetch_entry(const S* p, uint64_t i) {
    if constexpr (!std::is_void_v<S>) __builtin_prefetch(p + i);
}

template <class... S>
[[gnu::always_inline]] inline void read_ahead(uint64_t i, uint64_t end, const S*... streams) {
    constexpr uint64_t ahead = 8 * checked_block;
    if (i + ahead < end) (prefetch_entry(streams, i + ahead), ...);
}

// body(i, index) for every value, through for_checked_blocks; with
// `streams`, the values and those arrays (read at the same positions) are
// read ahead.
template <class V, class Body, class... S>
[[gnu::always_inline]] inline void for_checked(const V* v, uint64_t begin, uint64_t end, uint64_t bound,
                                               const char* name, Body body, const S*... streams) {
    for_checked_blocks(
        v, begin, end, bound, name,
        [&](uint64_t i) {
            if constexpr (sizeof...(S) > 0) read_ahead(i, end, v, streams...);
            for (uint64_t k = i; k < i + checked_block; ++k) body(k, as_index(v[k]));
        },
        body);
}

// add(index, count) for the stored entries [begin, end) of an index array
// and its value array, indices checked below `bound` and values taken as
// low32_count: both streams read ahead and a block's values converted
// together once its indices are known to be in range.
template <class I, class D, class Add>
[[gnu::always_inline]] inline void for_checked_counts(const I* indices, const D* data, uint64_t begin, uint64_t end,
                                                      uint64_t bound, const char* name, Add add) {
    for_checked_blocks(
        indices, begin, end, bound, name,
        [&](uint64_t k) {
            read_ahead(k, end, indices, data);
            uint32_t v[checked_block];
            low32_counts<int(checked_block)>(data + k, v);
            for (uint64_t j = 0; j < checked_block; ++j) add(as_index(indices[k + j]), v[j]);
        },
        [&](uint64_t k, uint64_t index) { add(index, low32_count(data[k])); });
}

}  // namespace kv
