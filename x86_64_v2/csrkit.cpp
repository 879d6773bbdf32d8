// csrkit: kernels over compressed sparse row matrices. This file holds the
// module, its registry, and the format and conversion kernels (element-type
// conversion, index bound checks, format tests, sorting within rows, zero
// removal, row-to-column transposition). The selection and sampling kernels
// live in csrkit_selection.hpp and csrkit_sampling.hpp, which are included
// below once the shared helpers are defined.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <immintrin.h>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"

namespace {

using kv::Arr;

// ---- shared helpers ---------------------------------------------------------

// Stored entries the first n_row rows end at: Ap[n_row], or 0 when negative.
template <class I>
inline uint64_t end_of_rows(const Arr<I>& Ap, uint32_t n_row) {
    const auto last = Ap[n_row];
    return last > 0 ? uint64_t(last) : 0;
}

// Refuses, before anything is written, a CSR matrix whose arrays cannot hold
// its first n_row rows.
template <class P, class J, class X>
inline void require_rows(uint32_t n_row, const Arr<P>& Ap, const Arr<J>& Aj, const Arr<X>& Ax) {
    kv::require_size(Ap, uint64_t(n_row) + 1, "Ap");
    kv::require_array(Aj, "Aj");
    kv::require_array(Ax, "Ax");
    if (n_row > 0) {
        const uint64_t nnz = end_of_rows(Ap, n_row);
        kv::require_size(Aj, nnz, "Aj");
        kv::require_size(Ax, nnz, "Ax");
    }
}

// Rows of share k among T shares, balanced by stored entries. The pointer
// view covers exactly the first n_row + 1 entries, so a longer Ap never
// hands the parallel path rows that the serial path would not touch.
template <class I>
inline kv::corekit::RowRange row_range(const I* Ap, uint32_t n_row, uint32_t k, uint32_t T) {
    return kv::corekit::get_thread_offset(Ap, int64_t(n_row) + 1, k, T);
}

// Element count of an array whose kernel counts with 32-bit numbers.
template <class A>
inline uint32_t count32(const A& a, const char* name) {
    if (a.size >= (uint64_t(1) << 32)) kv::raisef(PyExc_ValueError, "%s must have fewer than 2**32 elements", name);
    return uint32_t(a.size);
}

// Shared state of a parallel test that may finish early: once `status` is
// `found`, every thread skips its remaining items.
inline constexpr int found = 3;

// Visits items 0..n-1 until the first for which hit(i) is true or throws,
// and gives the serial answer on every path: in order on the serial path; in
// blocks (a few per thread) on the parallel path, where a block skips the
// items after the lowest one found so far. So every item before the first is
// visited, and an item that throws (a caller's value out of range) before
// the first hit raises at any thread count, as it does serially.
template <class Hit>
bool find_any(uint64_t n, uint32_t num_threads, Hit hit) {
    const uint32_t T = kv::team_size(num_threads, n);
    if (T <= 1) {
        for (uint64_t i = 0; i < n; ++i)
            if (hit(i)) return true;
        return false;
    }
    const uint32_t C = kv::spread_chunks(T, n);
    std::atomic<uint64_t> first{n};  // the lowest item found so far, hit or failure
    std::mutex failure_lock;
    uint64_t failed_at = n;
    std::exception_ptr failure;
    auto lower = [&](uint64_t i) {
        for (uint64_t f = first.load(std::memory_order_relaxed);
             i < f && !first.compare_exchange_weak(f, i, std::memory_order_relaxed);)
            ;
    };
    kv::ErrorSlot err;
    kv::run_chunks(T, C, err, kv::OnError::finish, [&](uint32_t c) {
        const kv::Block b = kv::ceil_block(n, C, c);
        for (uint64_t i = b.begin; i < b.end && i < first.load(std::memory_order_relaxed); ++i) {
            bool hit_here;
            try {
                hit_here = hit(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failure_lock);
                if (i < failed_at) {
                    failed_at = i;
                    failure = std::current_exception();
                }
                hit_here = true;
            }
            if (hit_here) return lower(i);
        }
    });
    err.rethrow_if_failed();
    if (failure && failed_at == first.load()) std::rethrow_exception(failure);
    return first.load() < n;
}

// ---- format tests -----------------------------------------------------------

// Each row is tested whole, without branches, so the comparisons vectorise.
// A row whose pointer decreases reads nothing (it is not canonical but is
// sorted); any other must lie within Aj: checked row by row unless one pass
// over the pointers found them all sound (Checked false).
template <bool Checked, class I>
inline kv::Span row_span(const I* Ap, uint32_t i, uint64_t stored) {
    if constexpr (Checked) return kv::checked_span_or_empty(Ap, i, stored, "Ap");
    return Ap[i] < Ap[i + 1] ? kv::Span{uint64_t(Ap[i]), uint64_t(Ap[i + 1])} : kv::Span{0, 0};
}

template <bool Checked, class I>
inline bool row_is_canonical(const I* Ap, const I* Aj, uint32_t i, uint64_t stored) {
    if (Ap[i + 1] < Ap[i]) return false;
    const kv::Span sp = row_span<Checked>(Ap, i, stored);
    const I* a = Aj + sp.begin;
    const size_t pairs = sp.end > sp.begin ? size_t(sp.end - sp.begin) - 1 : 0;
    unsigned bad = 0;
    for (size_t j = 0; j < pairs; ++j) bad |= unsigned(a[j] >= a[j + 1]);
    return bad == 0;
}

template <bool Checked, class I>
inline bool row_is_sorted(const I* Ap, const I* Aj, uint32_t i, uint64_t stored) {
    const kv::Span sp = row_span<Checked>(Ap, i, stored);
    if (sp.end - sp.begin < 2) return true;  // also a decreasing pointer: nothing to compare
    const I* a = Aj + sp.begin;
    const size_t pairs = size_t(sp.end - sp.begin) - 1;
    unsigned bad = 0;
    for (size_t j = 0; j < pairs; ++j) bad |= unsigned(a[j + 1] < a[j]);
    return bad == 0;
}

template <class I, template <bool, class> class Test>
bool format_test(uint32_t n_row, Arr<const I> Ap, Arr<const I> Aj, uint32_t num_threads) {
    kv::require_size(Ap, uint64_t(n_row) + 1, "Ap");
    kv::require_array(Aj, "Aj");
    if (n_row > 0) kv::require_size(Aj, end_of_rows(Ap, n_row), "Aj");
    const I* ap = Ap.data;
    const I* aj = Aj.data;
    const uint64_t stored = Aj.size;
    auto fails = [&]<bool Checked>(std::bool_constant<Checked>) {
        return find_any(n_row, num_threads,
                        [&](uint64_t i) { return !Test<Checked, I>::row(ap, aj, uint32_t(i), stored); });
    };
    return !(kv::spans_sound(ap, 0, n_row, stored) ? fails(std::false_type{}) : fails(std::true_type{}));
}

template <bool Checked, class I>
struct Canonical {
    static bool row(const I* Ap, const I* Aj, uint32_t i, uint64_t stored) {
        return row_is_canonical<Checked>(Ap, Aj, i, stored);
    }
};
template <bool Checked, class I>
struct Sorted {
    static bool row(const I* Ap, const I* Aj, uint32_t i, uint64_t stored) {
        return row_is_sorted<Checked>(Ap, Aj, i, stored);
    }
};

template <class I>
bool csr_has_canonical_format(uint32_t n_row, Arr<const I> Ap, Arr<const I> Aj, uint32_t num_threads) {
    return format_test<I, Canonical>(n_row, Ap, Aj, num_threads);
}

template <class I>
bool csr_has_sorted_indices(uint32_t n_row, Arr<const I> Ap, Arr<const I> Aj, uint32_t num_threads) {
    return format_test<I, Sorted>(n_row, Ap, Aj, num_threads);
}

// ---- element-type conversion ------------------------------------------------
// One helper per kind of conversion.

// Same-width integers keep their bit pattern.
template <class Out, class In>
inline Out same_width_bits(In v) {
    static_assert(sizeof(In) == sizeof(Out));
    return static_cast<Out>(v);  // modulo 2^width
}

// Wider integers: signed sources sign-extend, unsigned zero-extend.
template <class Out, class In>
inline Out widen(In v) {
    static_assert(sizeof(In) < sizeof(Out));
    return static_cast<Out>(v);
}

// Narrower integers keep the low bits.
template <class Out, class In>
inline Out narrow(In v) {
    static_assert(sizeof(In) > sizeof(Out));
    return static_cast<Out>(v);
}

// Integer to float, rounded to nearest, ties to even. A uint64 with
// its top bit set is halved with the dropped bit kept as a sticky bit, so the
// single rounding of the signed conversion is the correct unsigned one.
template <class Out, class In>
inline Out int_to_float(In v) {
    if constexpr (std::is_same_v<In, uint64_t>) {
        if (int64_t(v) >= 0) return static_cast<Out>(int64_t(v));
        const int64_t half = int64_t((v >> 1) | (v & 1));
        const Out h = static_cast<Out>(half);
        return h + h;
    } else {
        return static_cast<Out>(v);
    }
}

// Float to float: the same type copies bits (NaN payloads included),
// float64 to float32 rounds to nearest and overflows to infinity.
template <class Out, class In>
inline Out float_to_float(In v) {
    if constexpr (std::is_same_v<In, Out>) {
        Out r;
        std::memcpy(&r, &v, sizeof r);
        return r;
    } else {
        return static_cast<Out>(v);
    }
}

// Float to a signed integer, truncated toward zero; NaN, infinities
// and truncations outside the range give the target's minimum. The SSE
// truncating conversions are defined for every input and return exactly that
// minimum (their "integer indefinite" value) in those cases.
template <class Out, class F>
inline Out float_to_signed(F x) {
    static_assert(std::is_same_v<Out, int32_t> || std::is_same_v<Out, int64_t>);
    if constexpr (std::is_same_v<F, float>) {
        if constexpr (sizeof(Out) == 4) return _mm_cvttss_si32(_mm_set_ss(x));
        else return _mm_cvttss_si64(_mm_set_ss(x));
    } else {
        if constexpr (sizeof(Out) == 4) return _mm_cvttsd_si32(_mm_set_sd(x));
        else return _mm_cvttsd_si64(_mm_set_sd(x));
    }
}

// Float to uint32 through the signed 64-bit truncation above, of
// which only the low 32 bits remain.
template <class F>
inline uint32_t float_to_u32(F x) {
    return uint32_t(uint64_t(float_to_signed<int64_t>(x)));
}

// Float to uint64. Below 2^63 the signed truncation's bits are kept;
// [2^63, 2^64) converts exactly by an offset of 2^63 (the subtraction is
// exact there); NaN, infinities and 2^64 or more give 2^63.
template <class F>
inline uint64_t float_to_u64(F x) {
    constexpr F two63 = F(9223372036854775808.0);
    constexpr uint64_t top = uint64_t(1) << 63;
    if (x < two63) return uint64_t(float_to_signed<int64_t>(x));
    if (x < F(2) * two63) return uint64_t(float_to_signed<int64_t>(x - two63)) + top;
    return top;
}

template <class Out, class In>
inline Out convert(In v) {
    constexpr bool int_in = std::is_integral_v<In>, int_out = std::is_integral_v<Out>;
    if constexpr (int_in && int_out) {
        if constexpr (sizeof(In) == sizeof(Out)) return same_width_bits<Out>(v);
        else if constexpr (sizeof(In) < sizeof(Out)) return widen<Out>(v);
        else return narrow<Out>(v);
    } else if constexpr (int_in) {
        return int_to_float<Out>(v);
    } else if constexpr (!int_out) {
        return float_to_float<Out>(v);
    } else if constexpr (std::is_same_v<Out, uint32_t>) {
        return float_to_u32(v);
    } else if constexpr (std::is_same_v<Out, uint64_t>) {
        return float_to_u64(v);
    } else {
        return float_to_signed<Out>(v);
    }
}

template <class In, class Out>
inline void convert_block(const In* in, Out* out, uint64_t begin, uint64_t end) {
    if constexpr (std::is_same_v<In, Out>) {
        if (end > begin) std::memmove(out + begin, in + begin, (end - begin) * sizeof(In));
    } else if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, int32_t>) {
        // float_to_signed, four at a time.
        uint64_t i = begin;
        for (; i + 4 <= end; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvttps_epi32(_mm_loadu_ps(in + i)));
        for (; i < end; ++i) out[i] = float_to_signed<int32_t>(in[i]);
    } else if constexpr (std::is_same_v<In, double> && std::is_same_v<Out, int32_t>) {
        uint64_t i = begin;
        for (; i + 2 <= end; i += 2)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_cvttpd_epi32(_mm_loadu_pd(in + i)));
        for (; i < end; ++i) out[i] = float_to_signed<int32_t>(in[i]);
    } else {
        for (uint64_t i = begin; i < end; ++i) out[i] = convert<Out>(in[i]);
    }
}

template <class In, class Out>
void cast(Arr<const In> input, Arr<Out> output, uint32_t num_threads) {
    kv::require_array(input, "input");
    const uint64_t n = input.size;
    kv::require_size(output, n, "output");
    if (num_threads == 1) {
        convert_block(input.data, output.data, 0, n);
        return;
    }
    if (n == 0) return;
    const uint32_t T = kv::all_if_zero(num_threads);
    const uint32_t C = kv::spread_chunks(T, n);
    kv::ErrorSlot err;
    kv::run_chunks(T, C, err, kv::OnError::finish, [&](uint32_t c) {
        const kv::Block b = kv::ceil_block(n, C, c);
        convert_block(input.data, output.data, b.begin, b.end);
    });
    err.rethrow_if_failed();
}

// ---- bound checks and wrap-around -------------------------------------------

// x + length in two's complement, without signed overflow.
template <class I>
inline I wrapped_sum(I x, I length) {
    using U = std::make_unsigned_t<I>;
    return I(U(x) + U(length));
}

template <class I>
inline I negated(I length) {
    using U = std::make_unsigned_t<I>;
    return I(U(0) - U(length));
}

template <class V>
bool check_bounds_only(Arr<const V> x, uint32_t length, uint32_t num_threads) {
    kv::require_array(x, "x");
    const uint32_t n = count32(x, "x");
    const V limit = V(length);
    return find_any(n, num_threads, [&](uint64_t i) { return x[i] >= limit; });
}

template <class I>
std::pair<bool, bool> check_bounds_and_negative_indices(Arr<const I> x, I length, uint32_t num_threads) {
    kv::require_array(x, "x");
    const uint32_t n = count32(x, "x");
    const I low = negated(length);
    const uint32_t T = kv::team_size(num_threads, n);
    if (T <= 1) {
        bool neg = false;
        for (uint32_t i = 0; i < n; ++i) {
            const I v = x[i];
            if (v >= length || v < low) return {true, neg};
            neg |= v < 0;
        }
        return {false, neg};
    }
    std::atomic<int> status{0};
    std::atomic<bool> neg{false}, result_neg{false};
    const uint32_t C = kv::spread_chunks(T, n);
    kv::ErrorSlot err;
    kv::run_chunks(T, C, err, kv::OnError::finish, [&](uint32_t c) {
        const kv::Block b = kv::ceil_block(n, C, c);
        for (uint64_t i = b.begin; i < b.end; ++i) {
            if (status.load(std::memory_order_relaxed) == found) return;
            const I v = x[i];
            if (v >= length || v < low) {
                // The result carries the negative-index flag as it stands now.
                result_neg.store(neg.load());
                status.store(found);
            } else if (v < 0 && !neg.load(std::memory_order_relaxed)) {
                neg.store(true);
            }
        }
    });
    err.rethrow_if_failed();
    if (status.load() == found) return {true, result_neg.load()};
    return {false, neg.load()};
}

template <class I>
bool check_bounds_and_wrap_around(Arr<I> x, I length, uint32_t num_threads) {
    kv::require_array(x, "x");
    const uint32_t n = count32(x, "x");
    const I low = negated(length);
    return find_any(n, num_threads, [&](uint64_t i) {
        const I v = x[i];
        if (v >= length || v < low) return true;
        if (v < 0) x[i] = wrapped_sum(v, length);
        return false;
    });
}

template <class I>
void wrap_around(Arr<I> x, I length, uint32_t num_threads) {
    kv::require_array(x, "x");
    const uint32_t n = count32(x, "x");
    auto wrap = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            const I v = x[i];
            x[i] = v < 0 ? wrapped_sum(v, length) : v;
        }
    };
    const uint32_t T = kv::team_size(num_threads, n);
    if (T <= 1) {
        wrap(0, n);
        return;
    }
    const uint32_t C = kv::spread_chunks(T, n);
    kv::ErrorSlot err;
    kv::run_chunks(T, C, err, kv::OnError::finish, [&](uint32_t c) {
        const kv::Block b = kv::ceil_block(n, C, c);
        wrap(b.begin, b.end);
    });
    err.rethrow_if_failed();
}

// ---- sorting within rows ----------------------------------------------------
// An in-place introsort over (index, value word) pairs: quicksort with a
// median-of-three pivot, heapsort past a depth limit, insertion sort for short
// ranges. It uses no randomness, so equal indices always come out in an order
// that depends only on the row's contents.

template <class I, class V>
inline void swap_pairs(I* k, V* v, size_t a, size_t b) {
    std::swap(k[a], k[b]);
    std::swap(v[a], v[b]);
}

template <class I, class V>
void insertion_sort(I* k, V* v, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        const I key = k[i];
        const V val = v[i];
        size_t j = i;
        for (; j > 0 && key < k[j - 1]; --j) {
            k[j] = k[j - 1];
            v[j] = v[j - 1];
        }
        k[j] = key;
        v[j] = val;
    }
}

template <class I, class V>
void sift_down(I* k, V* v, size_t root, size_t n) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && k[child] < k[child + 1]) ++child;
        if (!(k[root] < k[child])) return;
        swap_pairs(k, v, root, child);
        root = child;
    }
}

template <class I, class V>
void heap_sort(I* k, V* v, size_t n) {
    for (size_t i = n / 2; i-- > 0;) sift_down(k, v, i, n);
    for (size_t end = n; end-- > 1;) {
        swap_pairs(k, v, 0, end);
        sift_down(k, v, 0, end);
    }
}

// Moves the median of k[a], k[b], k[c] to position 0.
template <class I, class V>
inline void median_to_front(I* k, V* v, size_t a, size_t b, size_t c) {
    if (k[a] < k[b]) {
        if (k[b] < k[c]) swap_pairs(k, v, 0, b);
        else if (k[a] < k[c]) swap_pairs(k, v, 0, c);
        else swap_pairs(k, v, 0, a);
    } else if (k[a] < k[c]) {
        swap_pairs(k, v, 0, a);
    } else if (k[b] < k[c]) {
        swap_pairs(k, v, 0, c);
    } else {
        swap_pairs(k, v, 0, b);
    }
}

inline constexpr size_t insertion_limit = 16;

template <class I, class V>
void intro_sort(I* k, V* v, size_t n, int depth) {
    while (n > insertion_limit) {
        if (depth-- == 0) {
            heap_sort(k, v, n);
            return;
        }
        median_to_front(k, v, 1, n / 2, n - 1);
        // Partition [1, n) around the pivot at 0; the median of three leaves
        // an element on each side to stop both scans.
        const I pivot = k[0];
        size_t lo = 1, hi = n;
        for (;;) {
            while (k[lo] < pivot) ++lo;
            --hi;
            while (pivot < k[hi]) --hi;
            if (lo >= hi) break;
            swap_pairs(k, v, lo, hi);
            ++lo;
        }
        intro_sort(k + lo, v + lo, n - lo, depth);
        n = lo;
    }
    insertion_sort(k, v, n);
}

template <class I, class V>
inline void sort_row(I* k, V* v, size_t n) {
    size_t i = 1;
    while (i < n && !(k[i] < k[i - 1])) ++i;
    if (i >= n) return;  // already in order: leave it as it is
    int depth = 0;
    for (size_t m = n; m > 1; m >>= 1) depth += 2;
    intro_sort(k, v, n, depth);
}

template <class I, class V>
inline void sort_rows(const I* Ap, I* Aj, V* Ax, uint32_t begin, uint32_t end) {
    for (uint32_t i = begin; i < end; ++i) {
        const I start = Ap[i], stop = Ap[i + 1];
        if (stop - start > 1) sort_row(Aj + start, Ax + start, size_t(stop - start));
    }
}

template <class I, class V>
void csr_sort_indices(uint32_t n_row, Arr<const I> Ap, Arr<I> Aj, Arr<V> Ax, uint32_t num_threads) {
    require_rows(n_row, Ap, Aj, Ax);
    // In place: every row's pointers are checked before anything moves.
    kv::check_spans(Ap.data, n_row, std::min(Aj.size, Ax.size), "Ap");
    const uint32_t T = kv::team_size(num_threads, n_row);
    if (T <= 1) {
        sort_rows(Ap.data, Aj.data, Ax.data, 0, n_row);
        return;
    }
    const uint32_t C = kv::spread_chunks(T, n_row);
    kv::ErrorSlot err;
    kv::run_chunks(T, C, err, kv::OnError::finish, [&](uint32_t c) {
        const kv::corekit::RowRange r = row_range(Ap.data, n_row, c, C);
        sort_rows(Ap.data, Aj.data, Ax.data, r.start, r.end);
    });
    err.rethrow_if_failed();
}

// ---- zero removal -----------------------------------------------------------

// NaN is not a zero: dropping it would lose data, so only +0 and -0 go.
template <class N>
inline bool is_zero(N x) {
    return x == N(0);
}

template <class I, class N>
void csr_eliminate_zeros(uint32_t n_row, uint32_t /*n_col*/, Arr<I> Ap, Arr<I> Aj, Arr<N> Ax) {
    require_rows(n_row, Ap, Aj, Ax);
    // In place: every row's pointers are checked before anything changes.
    // Row 0 starts at 0 whatever Ap[0] holds.
    const uint64_t stored = std::min(Aj.size, Ax.size);
    for (uint32_t i = 0; i < n_row; ++i) {
        const I a = i ? Ap[i] : I(0), b = Ap[i + 1];
        if (!(a <= b) || uint64_t(b) > stored) [[unlikely]]
            kv::raise_bad_range("Ap", a, b, i, stored);
    }
    I* ap = Ap.data;
    I* aj = Aj.data;
    N* ax = Ax.data;
    I nnz = 0, row_end = 0;
    for (uint32_t i = 0; i < n_row; ++i) {
        I jj = row_end;
        row_end = ap[i + 1];
        for (; jj < row_end; ++jj) {
            const I j = aj[jj];
            const N x = ax[jj];
            if (!is_zero(x)) {
                aj[nnz] = j;
                ax[nnz] = x;
                ++nnz;
            }
        }
        ap[i + 1] = nnz;
    }
}

// ---- row-to-column transposition --------------------------------------------

// Rows whose number has these low bits all set end with a signal poll.
inline constexpr uint32_t poll_mask = 0x1fff;

template <class I, class V>
void tocsc_serial(uint32_t n_row, uint32_t n_col, const I* ap, const I* aj, const V* ax, I* bp, I* bi, V* bx,
                  I nnz) {
    std::fill(bp, bp + n_col, I(0));
    for (I n = 0; n < nnz; ++n) bp[kv::checked_index(aj[n], n_col, "Aj")] += 1;
    I cumsum = 0;
    for (uint32_t col = 0; col < n_col; ++col) {
        const I count = bp[col];
        bp[col] = cumsum;
        cumsum += count;
    }
    bp[n_col] = nnz;
    // Rows lie within the nnz entries counted above, whose columns are
    // checked: the scatter stays within every column's range.
    for (uint32_t row = 0; row < n_row; ++row) {
        const kv::Span sp = kv::checked_span(ap, row, uint64_t(std::max<I>(nnz, 0)), "Ap");
        for (uint64_t jj = sp.begin; jj < sp.end; ++jj) {
            const uint32_t col = uint32_t(aj[jj]);
            const I dest = bp[col];
            bi[dest] = I(row);
            bx[dest] = ax[jj];
            bp[col] = dest + 1;
        }
        if ((row & poll_mask) == poll_mask) kv::check_signals();
    }
    for (uint32_t col = n_col; col >= 1; --col) bp[col] = bp[col - 1];
    bp[0] = 0;
}

template <class I, class V>
void csr_tocsc(uint32_t n_row, uint32_t n_col, Arr<const I> Ap, Arr<const I> Aj, Arr<const V> Ax, Arr<I> Bp,
               Arr<I> Bi, Arr<V> Bx, uint32_t num_threads) {
    kv::require_size(Ap, uint64_t(n_row) + 1, "Ap");
    const uint64_t stored = end_of_rows(Ap, n_row);
    kv::require_size(Aj, stored, "Aj");
    kv::require_size(Ax, stored, "Ax");
    kv::require_size(Bp, uint64_t(n_col) + 1, "Bp");
    kv::require_size(Bi, stored, "Bi");
    kv::require_size(Bx, stored, "Bx");
    const I* ap = Ap.data;
    const I* aj = Aj.data;
    const V* ax = Ax.data;
    I* bp = Bp.data;
    I* bi = Bi.data;
    V* bx = Bx.data;
    const I nnz = ap[n_row];

    const uint32_t t = kv::team_size(num_threads, n_row);
    if (t <= 1) {
        tocsc_serial(n_row, n_col, ap, aj, ax, bp, bi, bx, nnz);
        return;
    }
    // Every share holds two rows of n_col scratch, and the output is the same
    // for any number of shares: more shares than processors would only
    // multiply the scratch, so a huge num_threads cannot exhaust memory.
    const uint32_t T = std::min(t, uint32_t(std::max(2, omp_get_num_procs())));

    // Per share: column counts of its rows, then its next output positions.
    // One team for the three steps; the count and scatter steps keep exactly
    // T shares (their scratch), the column totals are split finer.
    std::vector<std::vector<uint32_t>> thread_col_counts(T);
    std::vector<std::vector<I>> thread_col_offsets(T);
    const uint32_t C = kv::spread_chunks(T, n_col);
    kv::ErrorSlot err;
    kv::run_pool_phases(T, err, [&](kv::PoolTeam& team) {
        // The counting step checks every row's pointers and columns; the
        // scatter below reads only what it accepted.
        team.phase(T, [&](uint64_t k) {
            std::vector<uint32_t>& col_counts = thread_col_counts[k];
            col_counts.assign(n_col, 0);
            thread_col_offsets[k].assign(n_col, I(0));
            const kv::corekit::RowRange r = row_range(ap, n_row, uint32_t(k), T);
            uint32_t* counts = col_counts.data();
            for (uint32_t row = r.start; row < r.end; ++row) {
                const kv::Span sp = kv::checked_span(ap, row, stored, "Ap");
                for (uint64_t jj = sp.begin; jj < sp.end; ++jj) counts[kv::checked_index(aj[jj], n_col, "Aj")] += 1;
                if (err.failed()) return;
            }
        });
        team.phase(C, [&](uint64_t c) {
            const kv::Block b = kv::ceil_block(n_col, C, uint32_t(c));
            for (uint64_t col = b.begin; col < b.end; ++col) {
                I total = 0;
                for (uint32_t k = 0; k < T; ++k) total += I(thread_col_counts[k][col]);
                bp[col] = total;
            }
        });
        I cumsum = 0;
        for (uint32_t col = 0; col < n_col; ++col) {
            const I count = bp[col];
            bp[col] = cumsum;
            cumsum += count;
        }
        bp[n_col] = nnz;

        team.phase(T, [&](uint64_t k) {
            I* col_offsets = thread_col_offsets[k].data();
            for (uint32_t col = 0; col < n_col; ++col) {
                I preceding_count = bp[col];
                for (uint32_t p = 0; p < k; ++p) preceding_count += I(thread_col_counts[p][col]);
                col_offsets[col] = preceding_count;
            }
            const kv::corekit::RowRange r = row_range(ap, n_row, uint32_t(k), T);
            const bool polls = !kv::worker_thread();
            for (uint32_t row = r.start; row < r.end; ++row) {
                for (I jj = ap[row]; jj < ap[row + 1]; ++jj) {
                    const uint32_t col = uint32_t(aj[jj]);
                    const I dest = col_offsets[col];
                    bi[dest] = I(row);
                    bx[dest] = ax[jj];
                    col_offsets[col] = dest + 1;
                }
                if ((row & poll_mask) == poll_mask && polls) {
                    // Only the calling thread can run signal handlers; it
                    // alone stops when one raises.
                    err.poll_signals();
                    if (err.failed()) return;
                }
            }
        });
    });
    err.rethrow_if_failed();
}

// ---- registry ---------------------------------------------------------------

using by_input_and_output = std::tuple<kv::axis<0, kv::numbers>, kv::axis<1, kv::numbers>>;
using by_word = std::tuple<kv::axis<0, kv::words>>;
using ap_and_ax_words = std::tuple<kv::axis<1, kv::indices>, kv::axis<3, kv::words>>;
using bp_and_ax_words = std::tuple<kv::axis<2, kv::indices>, kv::axis<4, kv::words>>;
using bp_and_ax_numbers = std::tuple<kv::axis<2, kv::indices>, kv::axis<4, kv::numbers>>;

KV_GENERIC(cast, by_input_and_output, "input", "output", "num_threads");
KV_GENERIC(check_bounds_only, by_word, "x", "length", "num_threads");
KV_GENERIC(check_bounds_and_negative_indices, kv::index_axis_at<0>, "x", "length", "num_threads");
KV_GENERIC(check_bounds_and_wrap_around, kv::index_axis_at<0>, "x", "length", "num_threads");
KV_GENERIC(csr_has_canonical_format, kv::index_axis_at<1>, "n_row", "Ap", "Aj", "num_threads");
KV_GENERIC(csr_has_sorted_indices, kv::index_axis_at<1>, "n_row", "Ap", "Aj", "num_threads");
KV_GENERIC(csr_sort_indices, ap_and_ax_words, "n_row", "Ap", "Aj", "Ax", "num_threads");
KV_GENERIC(csr_tocsc, bp_and_ax_words, "n_row", "n_col", "Ap", "Aj", "Ax", "Bp", "Bi", "Bx", "num_threads");
KV_GENERIC(csr_eliminate_zeros, bp_and_ax_numbers, "n_row", "n_col", "Ap", "Aj", "Ax");
KV_GENERIC(wrap_around, kv::index_axis_at<0>, "x", "length", "num_threads");

}  // namespace

// The selection and sampling kernels see every helper above; each header
// declares one function struct `<function>_fn` per function it holds.
#include "csrkit_selection.hpp"
#include "csrkit_sampling.hpp"

namespace {

int module_body(PyObject* module) {
    namespace ck = kv::corekit;
    ck::bind({ck::get_thread_offset_i32, ck::get_thread_offset_i64});

    kv::add_function<cast_fn>(module);
    kv::add_function<check_bounds_only_fn>(module);
    kv::add_function<check_bounds_and_negative_indices_fn>(module);
    kv::add_function<check_bounds_and_wrap_around_fn>(module);
    kv::add_function<csr_has_canonical_format_fn>(module);
    kv::add_function<csr_has_sorted_indices_fn>(module);
    kv::add_function<csr_sort_indices_fn>(module);
    kv::add_function<get_csr_submatrix1_fn>(module);
    kv::add_function<get_csr_submatrix1_check_fn>(module);
    kv::add_function<get_csr_submatrix1_sorted_fn>(module);
    kv::add_function<get_csr_submatrix2_fn>(module);
    kv::add_function<get_csr_submatrix2_sorted_fn>(module);
    kv::add_function<csr_row_index_fn>(module);
    kv::add_function<csr_row_index_check_fn>(module);
    kv::add_function<csr_row_slice_fn>(module);
    kv::add_function<csr_row_slice_check_fn>(module);
    kv::add_function<csr_column_index1_fn>(module);
    kv::add_function<csr_column_index2_fn>(module);
    kv::add_function<csr_outer_index1_fn>(module);
    kv::add_function<csr_outer_index2_fn>(module);
    kv::add_function<csr_sample_values_fn>(module);
    kv::add_function<csr_sample_values_canonical_fn>(module);
    kv::add_function<csr_sample_values_sorted_fn>(module);
    kv::add_function<csr_tocsc_fn>(module);
    kv::add_function<csr_eliminate_zeros_fn>(module);
    kv::add_function<wrap_around_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
