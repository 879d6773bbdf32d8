// corekit: the shared core. Publishes the native entries other modules bind
// while they load (row ranges per thread, PCG32 streams, bounded heaps, dense
// products and distances, per-thread bin counts) and offers array utilities
// at the Python level.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/interrupt_guard.hpp"
#include "binding/module.hpp"
#include "binding/numpy_api.hpp"
#include "binding/phases.hpp"
#include "binding/scipy_blas.hpp"

namespace {

namespace ck = kv::corekit;
using kv::NativeView;
using ck::RowRange;

// ---- row ranges per thread --------------------------------------------------

// First position p in [0, count) with indptr[p] >= target (entries read as
// unsigned 64-bit, so a negative entry sorts after every target).
template <class I>
inline uint64_t lower_bound(const I* indptr, uint64_t count, uint64_t target) {
    // Before each pass, entries left of `first` are below target and the answer lies in [first,
    // first + count]. For {0, 3, 3, 7} and target 3 the window shrinks 4, 2, 1, 0 and the result
    // is 1, the first of the two equal entries. When every entry is smaller the result is `count`
    // itself.
    uint64_t first = 0;
    while (count > 0) {
        uint64_t half = count / 2;
        // The entry is sign-extended to 64 bits before it is read as unsigned, so an int32 -1
        // becomes 2^64 - 1 and not 2^32 - 1.
        if (uint64_t(int64_t(indptr[first + half])) < target) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

// The search runs over num_rows + 1 pointers and returns num_rows + 1 when none reaches the
// target, hence the clamp. The position is cut to 32 bits first, so pointer counts must fit in 32
// bits.
inline uint32_t clamp_row(uint64_t p, uint32_t num_rows) { return std::min(num_rows, uint32_t(p)); }

// Entries per thread: the int32 variant divides unsigned 32-bit, the int64
// variant signed 64-bit. The result is used as a 64-bit multiplier.
inline uint64_t per_thread_of(const int32_t* indptr, uint32_t num_rows, uint32_t T) {
    // T must not be 0. The remainder is dropped here and ends up in the last share: 14 entries
    // over 4 threads give 3 per thread, and the last thread takes what is left from entry 9 on.
    return uint64_t(uint32_t(indptr[num_rows]) / T);
}
// The division is signed, and the quotient is then reinterpreted as the unsigned multiplier that
// the searches use.
inline uint64_t per_thread_of(const int64_t* indptr, uint32_t num_rows, uint32_t T) {
    return uint64_t(indptr[num_rows] / int64_t(T));
}

// Computes one thread's rows without the others' results. The end of share t and the start of
// share t + 1 are the same search, so on sorted pointers the shares meet without gap or overlap.
// With {0, 4, 5, 9, 12} and T = 3, per_thread is 4 and the shares are [0, 1), [1, 3) and [3, 4). A
// long row can leave a share empty: {0, 10, 11, 12} gives [0, 1), [1, 1), [1, 3).
template <class I>
RowRange get_thread_offset(NativeView<const I> indptr, const uint32_t t, const uint32_t T) {
    // The view holds one pointer more than there are rows and must hold at least that one, since
    // the subtraction wraps for an empty view.
    const uint32_t num_rows = uint32_t(uint64_t(indptr.size)) - 1u;
    const uint64_t count = uint64_t(indptr.size);
    const uint64_t per_thread = per_thread_of(indptr.data, num_rows, T);
    RowRange r;
    r.start = t == 0 ? 0u : clamp_row(lower_bound(indptr.data, count, uint64_t(t) * per_thread), num_rows);
    // The last share ends at num_rows instead of at a searched position, as T * per_thread can lie
    // below the stored total by up to T - 1 entries.
    r.end = t == T - 1u ? num_rows
                        : clamp_row(lower_bound(indptr.data, count, uint64_t(uint32_t(t + 1u)) * per_thread), num_rows);
    return r;
}

// Writes T + 1 boundaries, so that thread t owns rows [thread_offsets[t], thread_offsets[t + 1]).
// The inner boundaries come from the same search as in get_thread_offset, so for T of 1 or more
// both functions give the same split.
template <class I>
void get_thread_offsets(NativeView<const I> indptr, uint32_t* thread_offsets, const uint32_t T) {
    const uint32_t num_rows = uint32_t(uint64_t(indptr.size)) - 1u;
    const uint64_t count = uint64_t(indptr.size);
    thread_offsets[0] = 0;
    // Returning here keeps the division below away from T = 0. For T = 1 the result is {0,
    // num_rows}; for T = 0 the single slot written before is overwritten with num_rows.
    if (T <= 1) {
        thread_offsets[T] = num_rows;
        return;
    }
    const uint64_t per_thread = per_thread_of(indptr.data, num_rows, T);
    for (uint32_t i = 1; i < T; ++i)
        thread_offsets[i] = clamp_row(lower_bound(indptr.data, count, uint64_t(i) * per_thread), num_rows);
    thread_offsets[T] = num_rows;
}

// ---- PCG32 streams ----------------------------------------------------------

constexpr uint64_t pcg_multiplier = 6364136223846793005ull;
// An odd increment, together with a multiplier that is 1 modulo 4, lets the 64-bit state run
// through all 2^64 values before it repeats.
constexpr uint64_t pcg_increment = 1442695040888963407ull;
constexpr uint64_t pcg_seeding = 0x1A08EE1184BA6D32ull;  // increment * (multiplier + 1)
// The product is taken modulo 2^64, as the generator's own arithmetic is.
static_assert(pcg_seeding == pcg_increment * (pcg_multiplier + 1));
constexpr float two_to_minus_32 = 0x1p-32f;
// The float nearest 2 pi has the bits 0x40C90FDB; lowering its exponent field by 32 gives this
// pattern, so a 32-bit draw times the constant is an angle from 0 to 2 pi.
constexpr float two_pi_over_two_to_32 = std::bit_cast<float>(0x30C90FDBu);

// This is one generator step applied to seed + increment, folded into a single multiply and add:
// (seed + inc) * mul + inc = seed * mul + inc * (mul + 1). Any seed is allowed, 0 included.
uint64_t srand(const uint64_t seed) { return seed * pcg_multiplier + pcg_seeding; }

// One step of PCG32. The state is read and written without synchronisation, so each thread needs a
// state of its own.
uint32_t rand(uint64_t* rng_state) {
    // The output is formed from the state before the step, so the first draw after srand uses the
    // seeded state itself.
    const uint64_t s = *rng_state;
    *rng_state = s * pcg_multiplier + pcg_increment;
    // The xorshift folds high bits into lower ones, and the cut to 32 bits keeps bits 27 to 58 of
    // the result. The top five bits of the state, a number from 0 to 31, then choose the rotation.
    const uint32_t x = uint32_t(((s >> 18) ^ s) >> 27);
    const uint32_t r = uint32_t(s >> 59);
    return std::rotr(x, int(r));
}

// Lemire's multiply-shift with rejection: exactly uniform on [0, bound).
uint32_t randint(const uint32_t bound, uint64_t* rng_state) {
    // The high word of the 64-bit product is the candidate, and the low word tells whether it must
    // be rejected. With bound 0 the product is 0, no rejection runs, and the result is 0 after one
    // draw.
    uint64_t m = uint64_t(rand(rng_state)) * bound;
    uint32_t l = uint32_t(m);
    // The threshold, 2^32 mod bound, is smaller than bound, so a low word of at least bound needs
    // no test and the division is skipped. For bound 6 the threshold is 4, and draws whose low
    // word is 0 to 3 are repeated. The number of draws a call consumes therefore varies.
    if (l < bound) {
        const uint32_t threshold = uint32_t(-bound) % bound;
        while (l < threshold) {
            m = uint64_t(rand(rng_state)) * bound;
            l = uint32_t(m);
        }
    }
    return uint32_t(m >> 32);
}

// Converting to float rounds to 24 significant bits, so draws from 4294967168 upwards become 2^32
// and give exactly 1.0f. The range is [0, 1] with both ends included.
float random_uniform(uint64_t* rng_state) { return float(rand(rng_state)) * two_to_minus_32; }

// Box-Muller, cosine branch only; two outputs per draw.
float random_normal(uint64_t* rng_state) {
    // A zero is drawn again because its logarithm is minus infinity and would make the radius
    // infinite. The smallest value left is 2^-32, which limits the result to about 6.66 in
    // magnitude. Each repeat takes one more output from the stream.
    float u1;
    do {
        u1 = float(rand(rng_state)) * two_to_minus_32;
    } while (u1 == 0.0f);
    // The radius takes its draw before the angle. Swapping the two would change every value that a
    // given seed produces.
    const uint32_t x2 = rand(rng_state);
    const float radius = std::sqrt(-2.0f * std::log(u1));
    const float angle = float(x2) * two_pi_over_two_to_32;
    return radius * std::cos(angle);
}

// ---- bounded heaps ----------------------------------------------------------

// Sift (i, k) down from the root over positions 1..bound (1-based). Equal
// keys always pick the right child and never stop the sift.
template <bool Max>
inline void sift_down(uint32_t* indices, float* distances, uint32_t bound, uint32_t i, float k) {
    uint32_t* ix = indices - 1;  // 1-based views
    float* d = distances - 1;
    // `pos` is a hole, not a stored entry: larger (or, in a min heap, smaller) children move up
    // into it, and the new entry is written once at the end. The positions are 64-bit so that 2 *
    // pos cannot wrap for a bound near 2^32.
    uint64_t pos = 1, child = 2;
    while (child <= bound) {
        if (child < bound) {
            if constexpr (Max) {
                // The negated comparison selects the right child on a tie, and also when either
                // key is NaN. Writing it as <= would treat NaN differently and change the order of
                // the results.
                if (!(d[child] > d[child + 1])) ++child;
            } else {
                if (!(d[child] < d[child + 1])) ++child;
            }
        }
        const float c = d[child];
        if constexpr (Max) {
            // The two stop tests differ for a NaN key: here the comparison is false and the entry
            // sinks to a leaf, while the negated test of the min heap is true and the entry stays
            // at the first level it is compared on.
            if (k > c) break;
        } else {
            if (!(k >= c)) break;
        }
        ix[pos] = ix[child];
        d[pos] = c;
        pos = child;
        child = 2 * pos;
    }
    // This write also runs when no child was looked at, so a heap of one entry simply has its root
    // replaced.
    ix[pos] = i;
    d[pos] = k;
}

// Removes the root by sifting the last entry down from the top. The sift covers all `size`
// positions, the last slot included; afterwards the first size - 1 entries are the heap and the
// last slot still has a copy of the moved entry. The caller must read the root before the call,
// and `size` must be at least 1.
template <bool Max>
void heap_pop(uint32_t* indices, float* distances, const uint32_t size) {
    sift_down<Max>(indices, distances, size, indices[size - 1], distances[size - 1]);
}

// Overwrites the root without looking at it: whether the new entry deserves a place, for instance
// by comparing it with distances[0], is for the caller to decide. The heap keeps its size, which
// must be at least 1.
template <bool Max>
void heap_replace_top(uint32_t* indices, float* distances, const uint32_t new_index, const float new_distance,
                      const uint32_t size) {
    sift_down<Max>(indices, distances, size, new_index, new_distance);
}

// Sorts in place, and needs a valid heap on entry. Each round moves the root behind the shrinking
// heap, so a max heap ends in ascending and a min heap in descending order. The max heap {5, 3, 4}
// becomes {4, 3, 5} and then {3, 4, 5}. With size 0 the loop does not start.
template <bool Max>
void heap_sort(uint32_t* indices, float* distances, const uint32_t size) {
    for (uint32_t last = size; last >= 1; --last) {
        // The root is saved before the sift, which overwrites position 0, and stored after it,
        // because the sift may itself write the slot last - 1.
        const uint32_t root_i = indices[0];
        const float root_d = distances[0];
        sift_down<Max>(indices, distances, last, indices[last - 1], distances[last - 1]);
        indices[last - 1] = root_i;
        distances[last - 1] = root_d;
    }
}

// ---- dense products, distances, norm -----------------------------------------

// SciPy's routines, published under corekit's own table entries.
void sgemm(const char transa, const char transb, const int m, const int n, const int k, const float alpha,
           const float* a, const int lda, const float* b, const int ldb, const float beta, float* c, const int ldc) {
    kv::scipy::sgemm(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemv(const char trans, const int m, const int n, const float alpha, const float* a, const int lda,
           const float* x, const int incx, const float beta, float* y, const int incy) {
    kv::scipy::sgemv(trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

// d[i][j] = y_norms[j] - 2 x[i].y[j]: squared distances less |x[i]|^2.
void partial_distances(const float* x, const float* y, const float* y_norms, float* d, const uint32_t num_x,
                       const uint32_t num_y, const uint32_t ldd, const uint32_t dim) {
    // Each row of d starts as a copy of y_norms, and the product is then added to it by beta = 1.
    // The offset i * ldd is formed in 32 bits, so the whole of d must stay below 2^32 elements.
    if (num_y != 0)
        for (uint32_t i = 0; i < num_x; ++i) std::memcpy(d + uint32_t(i * ldd), y_norms, size_t(num_y) * sizeof(float));
    // In column-major terms, x and y hold one point per column of length dim, and column i of the
    // result is row i of d, so ldd must be at least num_y. For x = (1, 2) and y = (3, 0) with norm
    // 9 the entry is 9 - 2 * 3 = 3; adding |x|^2 = 5 gives the squared distance 8.
    sgemm('T', 'N', int(num_y), int(num_x), int(dim), -2.0f, y, int(dim), x, int(dim), 1.0f, d, int(ldd));
}

// Eight float32 partial sums, combined in a fixed order, then the tail.
float norm(NativeView<const float> values) {
    const int64_t n = values.size;
    if (n <= 0) return 0.0f;
    const float* v = values.data;
    float total = 0.0f;
    // The part that fills whole groups of eight: for 19 values the lanes take 0 to 15 and the tail
    // loop 16 to 18.
    const int64_t body = n - n % 8;
    if (n >= 8) {
        float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int64_t g = 0; g < body; g += 8)
            for (int l = 0; l < 8; ++l) {
                const float sq = v[g + l] * v[g + l];
                a[l] = a[l] + sq;
            }
        // Float addition is not associative, so the pairing of the lanes is part of the result:
        // another order can change its last bits.
        const float s0 = a[4] + a[0], s1 = a[5] + a[1], s2 = a[6] + a[2], s3 = a[7] + a[3];
        total = (s0 + s2) + (s1 + s3);
    }
    for (int64_t i = n >= 8 ? body : 0; i < n; ++i) {
        const float sq = v[i] * v[i];
        total = total + sq;
    }
    return std::sqrt(total);
}

// ---- bin counts -------------------------------------------------------------

// Wrapping integer addition, plain IEEE addition for floats.
template <class C>
inline C add_wrap(C a, C b) {
    // Signed overflow is undefined in C++, so integers are added in their unsigned type and cast
    // back: INT32_MAX + 1 gives INT32_MIN.
    if constexpr (std::is_integral_v<C>)
        return C(std::make_unsigned_t<C>(a) + std::make_unsigned_t<C>(b));
    else
        return a + b;
}

// Bins checked a block at a time before the block is counted. Four-byte bins
// are read two per 8-byte load: the loop's cost is its instructions per bin.
template <class C, class I, class Add>
inline void add_checked(C* counts, const I* arr, uint64_t begin, uint64_t end, uint64_t num_bins, Add add) {
    // `add` receives the counts, the bin and the position of the bin in arr. The position lets
    // weighted counts find the weight that belongs to the bin. The first callback handles a whole
    // checked block, the second a single element.
    kv::for_checked_blocks(
        arr, begin, end, num_bins, "arr",
        [&](uint64_t i) {
            if constexpr (sizeof(I) == 4) {
                // Stepping by two needs kv::checked_block to be even; otherwise the last load
                // would read one bin past the block that was checked.
                for (uint64_t k = i; k < i + kv::checked_block; k += 2) {
                    uint64_t pair;  // little-endian: arr[k] in the low half
                    // memcpy makes the 8-byte load valid for an arr that is aligned to four bytes
                    // only. Bins 5 and 7 arrive as 0x0000000700000005 and are split into their
                    // halves below.
                    std::memcpy(&pair, arr + k, sizeof pair);
                    add(counts, uint64_t(uint32_t(pair)), k);
                    add(counts, pair >> 32, k + 1);
                }
            } else {
                for (uint64_t k = i; k < i + kv::checked_block; ++k) add(counts, kv::as_index(arr[k]), k);
            }
        },
        [&](uint64_t k, uint64_t bin) { add(counts, bin, k); });
}

// Counts of one call: serial when T <= 1, else T - 1 private buffers merged
// in share order into the last share's counts. `release_lock` says whether
// the region releases the interpreter lock. A failure is left in `err`.
template <class C, class I, class Add>
void bin_count_core(const I* arr, uint64_t num_elements, C* counts, uint64_t num_bins, uint32_t num_threads,
                    Add add, bool release_lock, kv::ErrorSlot& err) {
    const uint32_t T = kv::team_size(num_threads, num_elements);
    if (T <= 1) {
        // The counts are cleared on the serial and the parallel path alike, so a call replaces
        // what `counts` held and does not add to it.
        std::fill(counts, counts + num_bins, C(0));
        add_checked(counts, arr, 0, num_elements, num_bins, add);
        return;
    }
    std::vector<std::vector<C>> thread_counts(T - 1);
    // Rounded up, so the shares before the last take equal chunks and the last takes the
    // remainder: 10 elements over 4 threads are split 3, 3, 3, 1.
    const uint64_t chunk_size = (num_elements + T - 1) / T;
    auto share = [&](uint32_t t) {
        const uint64_t start = uint64_t(t) * chunk_size;
        if (t == T - 1) {
            // The last share counts straight into the caller's array, which saves one buffer and
            // one merge. No other share touches that array before the region has ended.
            std::fill(counts, counts + num_bins, C(0));
            add_checked(counts, arr, start, num_elements, num_bins, add);
        } else {
            std::vector<C>& buf = thread_counts[t];
            // Each buffer is allocated and cleared inside its share, so the threads that count
            // also do this work, and shares do not write to each other's buffers.
            buf.assign(num_bins, C(0));
            const uint64_t end = std::min(num_elements, start + chunk_size);
            C* p = buf.data();
            add_checked(p, arr, start, end, num_bins, add);
        }
    };
    // Exactly T chunks: the partial counts are added in share order.
    if (release_lock) {
        kv::run_chunks(T, T, err, kv::OnError::stop, share);
    } else {
        kv::run_chunks_released(T, T, err, kv::OnError::stop, share);
    }
    // After a failure the caller's counts may hold a part of the last share and must not be read
    // as a result.
    if (err.failed()) return;
    // Share T - 1 is already in `counts`; the others are added in the order 0 to T - 2. For float
    // weights this fixes the rounding for a given T whichever thread finishes first, though
    // another T may round differently.
    for (uint32_t t = 0; t + 1 < T; ++t) {
        const C* p = thread_counts[t].data();
        for (uint64_t j = 0; j < num_bins; ++j) counts[j] = add_wrap(counts[j], p[j]);
    }
}

// Counts bins for native callers, with or without the interpreter lock held. It has no way to
// return an error, so a failure is printed and reported as unraisable, and the caller carries on
// with counts that may be incomplete.
template <class I>
void bin_count_nogil(NativeView<const I> arr, NativeView<int32_t> counts, uint32_t num_threads) {
    auto add_one = [](int32_t* c, uint64_t bin, uint64_t) {
        int32_t& slot = c[bin];
        slot = add_wrap(slot, int32_t(1));
    };
    // Whether this thread holds the lock decides which kind of region bin_count_core starts: one
    // that releases the lock itself, or one that expects it to be released already.
    const bool holds_lock = PyGILState_Check() != 0;
    kv::ErrorSlot err;
    try {
        // Anything thrown on the calling thread, on the serial path too, is caught and put in the
        // same slot as the workers' failures, so one report below covers both.
        bin_count_core<int32_t>(arr.data, uint64_t(arr.size), counts.data, uint64_t(counts.size), num_threads, add_one,
                                holds_lock, err);
    } catch (...) {
        err.capture_current_exception();  // the list of buffers could not be made
    }
    // The usual way out: a successful call does not ask for the interpreter lock at the end.
    if (!err.failed()) return;
    // Report and swallow: this entry never raises.
    kv::GilAcquire gil;
    try {
        // The C++ exception is dropped on purpose. What the code below works with is the Python
        // error left set beside it.
        err.rethrow_if_failed();
    } catch (...) {
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // PyErr_Restore takes over one reference to each object, and the error is restored twice, once
    // for printing and once for the unraisable hook. The extra references pay for the second time.
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(0);
    PyErr_Restore(type, value, tb);
    PyObject* context = PyUnicode_FromFormat("%s.bin_count_nogil", kv::module_qualname);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
    // Leaves no error pending, since the native caller would not look for one and an unrelated
    // Python call would later trip over it.
    PyErr_Clear();
}

// ---- Python-level functions -------------------------------------------------

using kv::Arr;
using kv::Arr2;

// has_all_zero_columns: does some column hold no non-zero value?
template <class T>
bool has_all_zero_columns(Arr2<const T> X) {
    // None counts as a matrix without such a column. A matrix with columns but no rows gives true,
    // because its first column holds no non-zero value.
    if (X.none) return false;
    const uint32_t rows = uint32_t(X.rows), cols = uint32_t(X.cols);
    for (uint32_t j = 0; j < cols; ++j) {
        uint32_t r = 0;
        // The scan of a column ends at its first non-zero value, and the whole search ends at the
        // first column that gets through to the last row.
        for (; r < rows; ++r) {
            const T v = X.row(r)[j];
            if constexpr (std::is_floating_point_v<T>) {
                // NaN compares false both ways, so it does not end the scan: a column of zeros and
                // NaNs is reported as all zero. Testing v != 0 instead would change that.
                if (v < T(0) || v > T(0)) break;
            } else {
                if (v != T(0)) break;
            }
        }
        if (r == rows) return true;
    }
    return false;
}

template <class I>
void bin_count(Arr<const I> arr, Arr<int32_t> counts, uint32_t num_threads) {
    // `counts` may be None only when there is nothing to count. With an empty arr and a given
    // array, the array is still cleared.
    if (arr.size > 0) kv::require_array(counts, "counts");
    auto add_one = [](int32_t* c, uint64_t bin, uint64_t) {
        int32_t& slot = c[bin];
        slot = add_wrap(slot, int32_t(1));
    };
    kv::ErrorSlot err;
    // Called from Python with the lock held, hence `true`. Unlike bin_count_nogil, this function
    // passes a failure on to its caller.
    bin_count_core<int32_t>(arr.data, arr.size, counts.data, counts.size, num_threads, add_one, true, err);
    err.rethrow_if_failed();
}

template <class I, class W>
void weighted_bin_count(Arr<const I> arr, Arr<const W> weights, Arr<W> counts, uint32_t num_threads) {
    // Weights are read at the position of each bin, so they must match arr in length; for an empty
    // arr neither they nor the counts are needed.
    if (arr.size > 0) {
        kv::require_size(weights, arr.size, "weights");
        kv::require_array(counts, "counts");
    }
    const W* w = weights.data;
    auto add_weight = [w](W* c, uint64_t bin, uint64_t i) {
        W& slot = c[bin];
        // Integer weights wrap on overflow. Float weights are added in element order within a
        // share.
        slot = add_wrap(slot, w[i]);
    };
    kv::ErrorSlot err;
    bin_count_core<W>(arr.data, arr.size, counts.data, counts.size, num_threads, add_weight, true, err);
    err.rethrow_if_failed();
}

// `arrays` of the concatenations and csr_hstack: exactly a list, or None.
struct ListArg {
    PyObject* object = nullptr;  // borrowed
    bool none() const { return object == Py_None; }
};

}  // namespace

template <>
struct kv::binder<ListArg> {
    static ListArg bind(PyObject* o, BufferSet&, const char* name) {
        // The exact check refuses tuples and list subclasses. None is let through, so each
        // function that takes a ListArg has to test none() itself.
        if (o != Py_None && !PyList_CheckExact(o))
            raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "list",
                   Py_TYPE(o)->tp_name);
        return ListArg{o};
    }
};

namespace {

// An item of `arrays` as a NumPy array (borrowed), refusing anything else.
PyArrayObject* as_ndarray(PyObject* item) {
    // Subclasses of ndarray pass this test. The pointer returned is borrowed and lives only as
    // long as the item is held by someone else.
    if (!PyArray_Check(item))
        kv::raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(item)->tp_name, "numpy.ndarray");
    return reinterpret_cast<PyArrayObject*>(item);
}

// A new reference to a global of the module.
PyObject* module_global(const char* name) { return kv::guard_detail::global(name); }

// Per-array chunk bookkeeping shared by the parallel concatenations.
struct ChunkPlan {
    // The arrays are laid end to end and cut into chunks, and every non-empty array starts a new
    // chunk, so its last one may be short. With chunks of 64 and counts 100 and 64, chunk_count is
    // {2, 1}, offset {0, 100}, chunk_offset {0, 2}, total 164 and total_chunks 3. The unit is the
    // caller's: bytes for concatenate_dense, elements for concatenate_indptrs.
    std::vector<const char*> pointers;
    std::vector<uint64_t> count, chunk_count, offset, chunk_offset;
    uint64_t total = 0, total_chunks = 0;

    explicit ChunkPlan(size_t n) : pointers(n), count(n), chunk_count(n), offset(n), chunk_offset(n) {}
    // Must be called once for each j in ascending order, because the offsets are the running
    // totals at the time of the call.
    void add(size_t j, const char* p, uint64_t c, uint64_t chunk_size) {
        pointers[j] = p;
        count[j] = c;
        // Rounded up, so an empty array gets no chunk at all.
        chunk_count[j] = (c + chunk_size - 1) / chunk_size;
        offset[j] = total;
        chunk_offset[j] = total_chunks;
        total += c;
        total_chunks += chunk_count[j];
    }
    // Chunks [begin, end) of share t of T (products in 64 bits).
    void share(uint32_t t, uint32_t T, uint64_t& begin, uint64_t& end) const {
        // The product is formed in 128 bits and cannot overflow. Share t ends where share t + 1
        // begins, so nothing is lost to rounding: 10 chunks over 4 shares are cut at 0, 2, 5, 7,
        // 10.
        begin = uint64_t((unsigned __int128)t * total_chunks / T);
        end = uint64_t((unsigned __int128)(t + 1) * total_chunks / T);
    }
    // First array holding chunk `c`.
    size_t first_array(uint64_t c) const {
        // `c` must be below total_chunks, or the search runs off the end. Empty arrays are passed
        // over, since their range of chunks ends where it starts.
        size_t j = 0;
        while (chunk_offset[j] + chunk_count[j] <= c) ++j;
        return j;
    }
};

// The thread count of the concatenations' parallel paths: 0 means all.
inline uint32_t concat_threads(uint32_t num_threads, uint64_t total_chunks) {
    return kv::team_size(kv::all_if_zero(num_threads), total_chunks);
}

constexpr uint64_t copy_piece = uint64_t(1) << 25;  // 32 MiB between signal checks
constexpr uint64_t dense_chunk = 64;
constexpr int crossing_shift = 19;  // 2^19 chunks of 64 bytes = 32 MiB

// Checks what the raw copy assumes of item j against the first item.
void check_dense_item(PyArrayObject* a, PyArrayObject* first, Py_ssize_t j) {
    PyArray_Descr* d = PyArray_DESCR(a);
    // Copying object pointers byte by byte would leave their reference counts wrong.
    if (PyDataType_REFCHK(d))
        kv::raisef(PyExc_TypeError, "arrays[%zd] holds Python objects, which cannot be copied as raw bytes", j);
    if (!PyArray_EquivTypes(d, PyArray_DESCR(first)))
        kv::raisef(PyExc_TypeError, "arrays[%zd] has another dtype than arrays[0]", j);
    const int nd = PyArray_NDIM(a);
    if (nd != 1 && nd != 2) kv::raisef(PyExc_ValueError, "arrays[%zd] must have 1 or 2 dimensions, not %d", j, nd);
    if (nd != PyArray_NDIM(first))
        kv::raisef(PyExc_ValueError, "arrays[%zd] has %d dimensions, but arrays[0] has %d", j, nd, PyArray_NDIM(first));
    // Equal column counts and dtypes make every row the same number of bytes, which is what lets
    // the items be joined as plain byte runs.
    if (nd == 2 && PyArray_DIM(a, 1) != PyArray_DIM(first, 1))
        kv::raisef(PyExc_ValueError, "arrays[%zd] has %zd columns, but arrays[0] has %zd", j, Py_ssize_t(PyArray_DIM(a, 1)),
                   Py_ssize_t(PyArray_DIM(first, 1)));
    // Without C order, PyArray_DATA and PyArray_NBYTES would not describe one unbroken run holding
    // the elements in row order.
    if (!PyArray_IS_C_CONTIGUOUS(a)) kv::raisef(PyExc_ValueError, "arrays[%zd] is not C-contiguous", j);
}

// np.empty of the concatenation's shape and the last item's dtype.
PyObject* dense_output(PyArrayObject* last, uint64_t total_rows) {
    PyObject* np = module_global("np");
    PyObject* empty = PyObject_GetAttrString(np, "empty");
    Py_DECREF(np);
    if (!empty) throw kv::py_error{};
    // From here on each step runs only if the one before gave an object, so a single test of `out`
    // after the temporaries are released catches a failure at any of them.
    PyObject* shape = PyArray_NDIM(last) == 1
                          ? PyLong_FromUnsignedLongLong(total_rows)
                          : Py_BuildValue("(Kn)", (unsigned long long)total_rows, Py_ssize_t(PyArray_DIM(last, 1)));
    PyObject* kwargs = shape ? PyDict_New() : nullptr;
    PyObject* out = nullptr;
    if (kwargs && PyDict_SetItemString(kwargs, "dtype", reinterpret_cast<PyObject*>(PyArray_DESCR(last))) == 0) {
        PyObject* args = PyTuple_Pack(1, shape);
        if (args) out = PyObject_Call(empty, args, kwargs);
        Py_XDECREF(args);
    }
    Py_XDECREF(kwargs);
    Py_XDECREF(shape);
    Py_DECREF(empty);
    if (!out) throw kv::py_error{};
    // `np` is looked up by name as a module global at each call, so what its `empty` returns is
    // checked before it is treated as an array.
    if (!PyArray_Check(out)) {
        const char* tn = Py_TYPE(out)->tp_name;
        Py_DECREF(out);
        kv::raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", tn, "numpy.ndarray");
    }
    return out;
}

// Owns a new reference until released.
struct Ref {
    PyObject* p = nullptr;
    explicit Ref(PyObject* o = nullptr) : p(o) {}
    Ref(const Ref&) = delete;
    // Moving empties the source, so the reference is dropped once. The move is what allows Ref
    // objects to live in a std::vector.
    Ref(Ref&& o) noexcept : p(o.release()) {}
    // Dropping a reference needs the interpreter lock, so a Ref must not go out of scope where the
    // lock is released.
    ~Ref() { Py_XDECREF(p); }
    PyObject* release() {
        PyObject* r = p;
        p = nullptr;
        return r;
    }
};

// Joins 1-D or 2-D arrays along the first axis by copying raw bytes. All items are checked and the
// output is made before the first byte moves; then either this thread copies in pieces, or a team
// copies shares of a ChunkPlan.
PyObject* concatenate_dense(ListArg arrays, uint32_t num_threads) {
    if (arrays.none()) kv::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    // The items as they are now, held for the whole call: Python code that
    // runs below (an itemsize property, the guard's calls) cannot change or
    // free what the copy reads.
    Ref items(PyList_AsTuple(arrays.object));
    if (!items.p) throw kv::py_error{};
    const Py_ssize_t num_arrays = PyTuple_GET_SIZE(items.p);
    // For an empty list the lookup goes to the list itself, so the caller sees the list's own
    // IndexError. Past this point there is at least one item.
    Ref first_item(PySequence_GetItem(num_arrays ? items.p : arrays.object, 0));
    if (!first_item.p) throw kv::py_error{};
    Ref itemsize_obj(PyObject_GetAttrString(first_item.p, "itemsize"));
    if (!itemsize_obj.p) throw kv::py_error{};
    // The converted value is not used. The conversion is made for the error that an unsuitable
    // `itemsize` raises.
    kv::to_unsigned<uint32_t>(itemsize_obj.p, "unsigned int");
    kv::InterruptGuard guard;

    PyArrayObject* first = as_ndarray(first_item.p);
    ChunkPlan plan(static_cast<size_t>(num_arrays));
    uint64_t total_rows = 0;
    // After the loop `array` is the last item, whose dtype and column count dense_output uses.
    PyArrayObject* array = first;
    for (Py_ssize_t j = 0; j < num_arrays; ++j) {
        array = as_ndarray(PyTuple_GET_ITEM(items.p, j));
        check_dense_item(array, first, j);
        // Sizes come from the bound buffer, never from a Python attribute.
        const uint64_t bytes = uint64_t(PyArray_NBYTES(array));
        plan.add(size_t(j), static_cast<const char*>(PyArray_DATA(array)), bytes, dense_chunk);
        total_rows += uint64_t(PyArray_DIM(array, 0));
    }
    Ref output(dense_output(array, total_rows));
    // The copy below writes plan.total bytes without further checks, so the room for them is
    // confirmed here.
    if (uint64_t(PyArray_NBYTES(reinterpret_cast<PyArrayObject*>(output.p))) < plan.total)
        kv::raise(PyExc_ValueError, "the concatenation's output array is smaller than its items");
    char* out = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(output.p)));

    if (num_threads == 1) {
        char* dst = out;
        for (Py_ssize_t j = 0; j < num_arrays; ++j) {
            const char* src = plan.pointers[size_t(j)];
            for (uint64_t done = 0, n = plan.count[size_t(j)]; done < n;) {
                // The piece limit bounds the time between two signal checks: 100 MiB are copied as
                // 32, 32, 32 and 4 MiB. An exception from the check frees the output through its
                // Ref.
                const uint64_t piece = std::min(copy_piece, n - done);
                std::memcpy(dst, src + done, piece);
                dst += piece;
                done += piece;
                kv::check_signals();
            }
        }
        return output.release();
    }

    const uint32_t T = concat_threads(num_threads, plan.total_chunks);
    const uint32_t C = kv::spread_chunks(T, plan.total_chunks);
    std::atomic<bool> stopped{false};
    guard.run([&] {
        kv::ErrorSlot err;
        kv::run_chunks(T, C, err, kv::OnError::finish, [&](uint32_t c) {
            uint64_t current, end;
            plan.share(c, C, current, end);
            // A share can be empty, and first_array must then not be asked about a chunk that may
            // not exist.
            if (current >= end) return;
            size_t j = plan.first_array(current);
            while (current < end) {
                const uint64_t k = current - plan.chunk_offset[j];
                const uint64_t chunks = std::min(end - current, plan.chunk_count[j] - k);
                // Only an array's last chunk can be short: for 100 bytes and k = 1 the copy is
                // min(100 - 64, 64) = 36 bytes.
                const uint64_t bytes = std::min(plan.count[j] - dense_chunk * k, dense_chunk * chunks);
                std::memcpy(out + plan.offset[j] + dense_chunk * k, plan.pointers[j] + dense_chunk * k, bytes);
                const uint64_t prev = current;
                current += chunks;
                // The guard is asked only when the position passes a multiple of 2^19 chunks, for
                // example from 500000 to 600000 across 524288, so many small arrays do not pay for
                // a test each.
                if ((prev >> crossing_shift) != (current >> crossing_shift) && guard.stop_requested()) {
                    stopped.store(true, std::memory_order_relaxed);
                    return;
                }
                // The next array may be empty. It then contributes 0 chunks and 0 bytes, `current`
                // stays as it is, and the loop moves on.
                ++j;
            }
        });
        err.rethrow_if_failed();
    });
    // A stopped copy is an interrupted call, not a result.
    if (stopped.load()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw kv::py_error{};
    }
    return output.release();
}

// Joins the index pointers of matrices stacked by rows. The first entry of each item is left out,
// and the rest are raised by the sum of the earlier items' last entries: {0, 2, 5} and {0, 1, 4}
// give {0, 2, 5, 6, 9}. The offsets are worked out one item after another, after which the copies
// are independent.
template <class I>
PyObject* concatenate_indptrs(ListArg arrays, uint32_t num_threads) {
    using U = std::make_unsigned_t<I>;
    constexpr int type_num = sizeof(I) == 4 ? NPY_INT32 : NPY_INT64;
    constexpr const char* unsigned_name = sizeof(I) == 4 ? "unsigned int" : "unsigned PY_LONG_LONG";
    // Here the plan counts elements: 64 bytes are 16 int32 or 8 int64 values.
    constexpr uint64_t chunk_size = 64 / sizeof(I);
    if (arrays.none()) kv::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
    // The items as they are now, held for the whole call: an item's
    // __getitem__ below may run Python code that changes the list.
    Ref items(PyList_AsTuple(arrays.object));
    if (!items.p) throw kv::py_error{};
    const Py_ssize_t num_arrays = PyTuple_GET_SIZE(items.p);
    if (num_arrays == 0) kv::raise_null_array();

    ChunkPlan plan(static_cast<size_t>(num_arrays));
    std::vector<U> nnz_offset(static_cast<size_t>(num_arrays));
    U total_nnz = 0;
    for (Py_ssize_t j = 0; j < num_arrays; ++j) {
        PyObject* item = PyTuple_GET_ITEM(items.p, j);
        PyArrayObject* a = as_ndarray(item);
        // The copy reads the items raw in the function's width.
        if (PyArray_TYPE(a) != type_num)
            kv::raisef(PyExc_TypeError, "arrays[%zd] must be an array of %s", j, kv::type_name<I>);
        if (PyArray_NDIM(a) != 1) kv::raisef(PyExc_ValueError, "arrays[%zd] must have 1 dimension, not %d", j, PyArray_NDIM(a));
        if (!PyArray_IS_C_CONTIGUOUS(a)) kv::raisef(PyExc_ValueError, "arrays[%zd] is not C-contiguous", j);
        // The number of rows, which is also the index of the last entry. For an empty item it
        // wraps to the largest value of U, an index no such array has.
        const U count = U(PyArray_DIM(a, 0) - 1);
        // The running total is formed as Python numbers; an empty item
        // fails here with NumPy's IndexError.
        Ref index(PyLong_FromUnsignedLongLong(count));
        Ref last(index.p ? PyObject_GetItem(item, index.p) : nullptr);
        Ref last_int(last.p ? PyNumber_Long(last.p) : nullptr);  // no NumPy-scalar wrap-around
        Ref total(last_int.p ? PyLong_FromUnsignedLongLong(total_nnz) : nullptr);
        Ref sum(total.p ? PyNumber_Add(total.p, last_int.p) : nullptr);
        // A failure in any step above passes a null on to `sum`, so one test covers the chain and
        // the Ref objects release what was made.
        if (!sum.p) throw kv::py_error{};
        // That code may also have resized the item: read its buffer now.
        if (PyArray_NDIM(a) != 1 || U(PyArray_DIM(a, 0) - 1) != count)
            kv::raisef(PyExc_ValueError, "arrays[%zd] changed its size during the call", j);
        // The pointer starts at the second entry, because the item's leading entry is not copied.
        plan.add(size_t(j), static_cast<const char*>(PyArray_DATA(a)) + sizeof(I), uint64_t(count), chunk_size);
        // Stored before the total grows, so the shift of item j covers only the items before it,
        // and item 0 is shifted by 0.
        nnz_offset[size_t(j)] = total_nnz;
        total_nnz = kv::to_unsigned<U>(sum.p, unsigned_name);
    }
    npy_intp dims[1] = {npy_intp(plan.total + 1)};
    // PyArray_Empty takes over the reference to the descriptor, so it is not released here.
    PyObject* out_obj = PyArray_Empty(1, dims, PyArray_DescrFromType(type_num), 0);
    if (!out_obj) throw kv::py_error{};
    Ref output(out_obj);
    U* out = static_cast<U*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out_obj)));
    // Stands in for the leading entries dropped from the items, and is the only element the copies
    // below do not write.
    out[0] = 0;

    auto copy = [&](size_t j, uint64_t first, uint64_t count) {
        const U* src = reinterpret_cast<const U*>(plan.pointers[j]) + first;
        U* dst = out + 1 + plan.offset[j] + first;
        const U shift = nnz_offset[j];
        // Item 0 has shift 0 and can be copied as it is. The others are added in the unsigned
        // type, where wrapping is defined.
        if (j == 0) {
            std::memcpy(dst, src, count * sizeof(U));
        } else {
            for (uint64_t i = 0; i < count; ++i) dst[i] = U(src[i] + shift);
        }
    };
    if (num_threads == 1) {
        for (size_t j = 0; j < size_t(num_arrays); ++j) copy(j, 0, plan.count[j]);
        return output.release();
    }
    const uint32_t T = concat_threads(num_threads, plan.total_chunks);
    const uint32_t C = kv::spread_chunks(T, plan.total_chunks);
    kv::ErrorSlot err;
    kv::run_chunks(T, C, err, kv::OnError::finish, [&](uint32_t c) {
        uint64_t current, end;
        plan.share(c, C, current, end);
        if (current >= end) return;
        size_t j = plan.first_array(current);
        while (current < end) {
            const uint64_t k = current - plan.chunk_offset[j];
            // Ends this stretch at the end of the share or of array j, whichever comes first. For
            // an empty array that is `current` itself, so nothing is copied and the loop goes on
            // with the next.
            const uint64_t next = std::min(end, plan.chunk_offset[j] + plan.chunk_count[j]);
            const uint64_t first = k * chunk_size;
            // The minimum trims the array's last chunk, which may hold fewer than chunk_size
            // elements.
            copy(j, first, std::min(plan.count[j] - first, chunk_size * (next - current)));
            current = next;
            ++j;
        }
    });
    err.rethrow_if_failed();
    return output.release();
}

PyObject* concatenate_indptrs_int32(ListArg arrays, uint32_t num_threads) {
    return concatenate_indptrs<int32_t>(arrays, num_threads);
}
PyObject* concatenate_indptrs_int64(ListArg arrays, uint32_t num_threads) {
    return concatenate_indptrs<int64_t>(arrays, num_threads);
}

// Gathers move raw words; only the low 32 bits of an index are used.
// gather(i) for the positions of share block b, in blocks whose indices are
// checked first (one pass that vectorises over a block still in cache).
template <class I, class Gather>
inline void for_gather_blocks(const I* indices, kv::Block b, uint64_t bound, Gather gather) {
    constexpr uint64_t block = 2048;
    // The range check is given kv::low32 so that it judges the same 32 bits the gathers read with;
    // otherwise a 64-bit index could be judged by one value and used as another.
    kv::for_checked_blocks<block>(
        indices, b.begin, b.end, bound, "indices",
        [&](uint64_t k) {
            for (uint64_t i = k; i < k + block; ++i) gather(i);
        },
        [&](uint64_t i, uint64_t) { gather(i); }, kv::low32);
}
// Sets output_arr[i] = input_arr[indices[i]]. Every block writes its own range of i, so the
// threads share no output element. When an index is refused, the call fails and the output may
// already be partly filled.
template <class V, class I>
void parallel_subset_1d(Arr<const V> input_arr, Arr<const I> indices, Arr<V> output_arr, uint32_t num_threads) {
    const uint32_t num_rows = uint32_t(indices.size);
    // With no rows to gather, input and output may both be None.
    if (num_rows > 0) {
        kv::require_array(input_arr, "input_arr");
        kv::require_size(output_arr, num_rows, "output_arr");
    }
    const uint32_t T = kv::team_size(kv::all_if_zero(num_threads), num_rows);
    const uint32_t C = kv::spread_chunks(T, num_rows);
    const uint64_t bound = input_arr.size;
    kv::ErrorSlot err;
    {
        kv::GilRelease nogil;  // released on every call, also for no rows
        kv::run_chunks_released(T, C, err, kv::OnError::stop, [&](uint32_t c) {
        const kv::Block b = kv::ceil_block(num_rows, C, c);
        for_gather_blocks(indices.data, b, bound, [&](uint64_t i) { output_arr[i] = input_arr[uint32_t(indices[i])]; });
        });
    }
    // Rethrown outside the scope of `nogil`, because raising the Python error needs the
    // interpreter lock back.
    err.rethrow_if_failed();
}

// The gather of parallel_subset_1d for whole rows. The output may be larger than needed: only the
// first num_cols values of the first num_rows rows are written. The bound on the indices is the
// number of input rows.
template <class V, class I>
void parallel_subset_2d(Arr2<const V> input_arr, Arr<const I> indices, Arr2<V> output_arr, uint32_t num_threads) {
    const uint32_t num_rows = uint32_t(indices.size);
    const uint32_t num_cols = uint32_t(input_arr.cols);
    if (num_rows > 0) {
        kv::require_array(input_arr, "input_arr");
        kv::require_array(output_arr, "output_arr");
        if (output_arr.rows < num_rows)
            kv::raisef(PyExc_ValueError, "output_arr has %llu rows, but %llu are needed",
                       (unsigned long long)output_arr.rows, (unsigned long long)num_rows);
        if (output_arr.cols < num_cols)
            kv::raisef(PyExc_ValueError, "output_arr has %llu columns, but %llu are needed",
                       (unsigned long long)output_arr.cols, (unsigned long long)num_cols);
    }
    const uint32_t T = kv::team_size(kv::all_if_zero(num_threads), num_rows);
    const uint32_t C = kv::spread_chunks(T, num_rows);
    const uint64_t bound = input_arr.rows;
    kv::ErrorSlot err;
    {
        kv::GilRelease nogil;  // released on every call, also for no rows
        kv::run_chunks_released(T, C, err, kv::OnError::stop, [&](uint32_t c) {
        const kv::Block b = kv::ceil_block(num_rows, C, c);
        for_gather_blocks(indices.data, b, bound, [&](uint64_t i) {
            std::memcpy(output_arr.row(i), input_arr.row(uint32_t(indices[i])), size_t(num_cols) * sizeof(V));
        });
        });
    }
    err.rethrow_if_failed();
}

// Rows [0, num_major) on the serial path or in blocks, a few per thread.
template <class Row>
void for_rows(uint32_t num_major, uint32_t num_threads, Row&& row) {
    // `row` must not throw: after a parallel region `err` is not looked at, so a failure there
    // would go unreported. It must also write only its own row's output, as rows run in no fixed
    // order.
    const uint32_t T = kv::team_size(num_threads, num_major);
    if (T <= 1) {
        for (uint32_t i = 0; i < num_major; ++i) row(i);
        return;
    }
    const uint32_t C = kv::spread_chunks(T, num_major);
    kv::ErrorSlot err;
    kv::run_chunks(T, C, err, kv::OnError::finish, [&](uint32_t c) {
        const kv::Block b = kv::ceil_block(num_major, C, c);
        for (uint64_t i = b.begin; i < b.end; ++i) row(uint32_t(i));
    });
}

template <class I>
void require_indptr(const Arr<const I>& indptr, uint64_t num_major) {
    // The sum num_major + 1 is formed in 64 bits and cannot wrap for a 32-bit row count. Without
    // rows the pointers are not read and may be None.
    if (num_major > 0) kv::require_size(indptr, num_major + 1, "indptr");
}

template <class I>
void getnnz_csr(Arr<const I> indptr, Arr<uint32_t> output, uint32_t num_threads) {
    // The length of the output, not of indptr, decides how many rows are handled; extra pointers
    // are ignored.
    const uint32_t num_major = uint32_t(output.size);
    require_indptr(indptr, num_major);
    for_rows(num_major, num_threads, [&](uint32_t i) {
        // The difference is taken in the unsigned type, where wrapping is defined, and then cut to
        // 32 bits: {0, 2, 5} gives 2 and 3.
        output[i] = uint32_t(std::make_unsigned_t<I>(indptr[i + 1]) - std::make_unsigned_t<I>(indptr[i]));
    });
}

template <class I>
void getnnz_at_least_threshold_csr(Arr<const I> indptr, I threshold, Arr<char> output, uint32_t num_threads) {
    const uint32_t num_major = uint32_t(output.size);
    require_indptr(indptr, num_major);
    for_rows(num_major, num_threads, [&](uint32_t i) {
        output[i] = char(I(std::make_unsigned_t<I>(indptr[i + 1]) - std::make_unsigned_t<I>(indptr[i])) >= threshold);
    });
}

template <class I>
inline uint64_t row_length(const I* indptr, uint32_t i) {
    return uint64_t(std::make_unsigned_t<I>(indptr[i + 1]) - std::make_unsigned_t<I>(indptr[i]));
}

template <class T>
inline T threshold_as(uint32_t threshold) {
    // 0xFFFFFFFF becomes -1 for int32 data, while a float threshold may be rounded: 16777217
    // becomes 16777216.
    if constexpr (std::is_same_v<T, int32_t>)
        return int32_t(threshold);  // its 32 bits read as int32
    else
        return T(threshold);  // float rounds to nearest
}

// Row sum in the order of the serial path.
template <class T>
inline T row_sum_serial(const T* x, uint64_t n) {
    T count = T(0);
    for (uint64_t k = 0; k < n; ++k) count = add_wrap(count, x[k]);
    return count;
}

// Row sum of the parallel path: lane sums for floats, any order for integers.
template <class T>
inline T row_sum_lanes(const T* x, uint64_t n) {
    // Wrapping integer addition gives the same total in any order, so integers need no lanes.
    if constexpr (std::is_integral_v<T>) {
        return row_sum_serial(x, n);
    } else {
        // The lanes fill 32 bytes for either float type. A row of 6 doubles puts x[0] to x[3] in
        // the lanes and adds x[4] and x[5] after they are combined.
        constexpr uint64_t W = sizeof(T) == 4 ? 8 : 4;
        if (n < W) return row_sum_serial(x, n);
        T L[W] = {};
        const uint64_t body = n - n % W;
        for (uint64_t b = 0; b < body; b += W)
            for (uint64_t k = 0; k < W; ++k) L[k] = L[k] + x[b + k];
        T count;
        // The order of these additions is fixed and differs from row_sum_serial, so a float sum
        // can round differently on the two paths, which matters for a row whose sum is close to
        // the threshold.
        if constexpr (W == 8)
            count = ((L[0] + L[4]) + (L[2] + L[6])) + ((L[1] + L[5]) + (L[3] + L[7]));
        else
            count = (L[0] + L[2]) + (L[1] + L[3]);
        for (uint64_t k = body; k < n; ++k) count = count + x[k];
        return count;
    }
}

template <class T, class I>
void get_count_at_least_threshold_csr(Arr<const T> data, Arr<const I> indptr, uint32_t threshold, Arr<char> output,
                                      uint32_t num_threads) {
    const uint32_t num_major = uint32_t(output.size);
    require_indptr(indptr, num_major);
    // Data and the last pointer are looked at only when there are rows; an empty output accepts
    // None for both arrays.
    if (num_major > 0) {
        kv::require_array(data, "data");
        kv::checked_end(indptr[num_major], data.size, "data", "indptr");
    }
    const T bound = threshold_as<T>(threshold);
    const uint64_t stored = data.size;
    // Takes the sum as an argument so that both paths share the span check and the comparison. An
    // empty row sums to 0 and passes only if the threshold is not above 0.
    auto row_sum_at_least = [&](uint32_t i, auto sum) {
        const kv::Span s = kv::checked_span(indptr.data, i, stored, "indptr");
        return char(sum(data.data + s.begin, s.end - s.begin) >= bound);
    };
    const uint32_t T_ = kv::team_size(num_threads, num_major);
    if (T_ <= 1) {
        for (uint32_t i = 0; i < num_major; ++i) output[i] = row_sum_at_least(i, row_sum_serial<T>);
        return;
    }
    // Rows by stored entries; only the rows the output holds.
    const NativeView<const I> view = kv::native_view<const I>(indptr.data, int64_t(num_major) + 1);
    const uint32_t C = kv::spread_chunks(T_, num_major);
    kv::ErrorSlot err;
    kv::run_chunks(T_, C, err, kv::OnError::stop, [&](uint32_t c) {
        // The chunk number and count stand in for the thread number and count, so chunks are
        // balanced by stored entries rather than by rows.
        const RowRange r = get_thread_offset<I>(view, c, C);
        for (uint32_t i = r.start; i < r.end; ++i) output[i] = row_sum_at_least(i, row_sum_lanes<T>);
    });
    err.rethrow_if_failed();
}

template <class T>
void greater_than_or_equal(Arr<const T> nnz, T threshold, Arr<char> output, uint32_t num_threads) {
    const uint32_t num_major = uint32_t(output.size);
    if (num_major > 0) kv::require_size(nnz, num_major, "nnz");
    for_rows(num_major, num_threads, [&](uint32_t i) { output[i] = char(nnz[i] >= threshold); });
}

// csr_hstack: row r of the result is row r of every matrix in list order.
// Every array is held until the call returns: an attribute may be computed
// afresh at each access, and its array freed once the last reference goes.
struct Matrix {
    // These pointers own nothing. They are valid only while the arrays in `held` are alive.
    const char* data;
    const char* indices;
    const char* indptr;
};

// One attribute of a matrix as a C-contiguous 1-D array of `itemsize`-byte
// elements (integers when `integer`); returns its start and length, and puts
// the array in `held`.
const char* matrix_array(PyObject* matrix, const char* attr, int itemsize, bool integer, Py_ssize_t index,
                         uint64_t& length, std::vector<Ref>& held) {
    // The array goes into `held` before it is checked, so it is released also when one of the
    // checks throws.
    Ref& a = held.emplace_back(PyObject_GetAttrString(matrix, attr));
    if (!a.p) throw kv::py_error{};
    if (a.p == Py_None || !PyArray_Check(a.p))
        kv::raisef(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(a.p)->tp_name, "numpy.ndarray");
    auto* arr = reinterpret_cast<PyArrayObject*>(a.p);
    // The copy reads the buffer raw: refuse what it would misread.
    const bool kind_ok = !integer || PyDataType_ISINTEGER(PyArray_DESCR(arr));
    // Only the item size and kind are tested, so signed and unsigned integers of the same width
    // are both accepted.
    if (PyArray_NDIM(arr) != 1 || PyArray_ITEMSIZE(arr) != itemsize || !kind_ok || !PyArray_IS_C_CONTIGUOUS(arr))
        kv::raisef(PyExc_ValueError, "arrays[%zd].%s must be a C-contiguous 1-D array of %d-byte %s", index, attr,
                   itemsize, integer ? "integers" : "elements");
    length = uint64_t(PyArray_DIM(arr, 0));
    return static_cast<const char*>(PyArray_DATA(arr));
}

template <class I, class W>
void csr_hstack(kv::Obj arrays, Arr<const I> offsets, Arr<W> data, Arr<I> indices, Arr<I> indptr, uint32_t num_major,
                uint32_t num_threads) {
    using U = std::make_unsigned_t<I>;
    // `arrays` is tested after every other argument is bound.
    PyObject* list = arrays.object;
    if (list != Py_None && !PyList_CheckExact(list))
        kv::raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s", "arrays",
                   "list", Py_TYPE(list)->tp_name, "");
    if (list == Py_None) kv::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
    const Py_ssize_t num_arrays = PyList_GET_SIZE(list);
    kv::require_size(indptr, uint64_t(num_major) + 1, "indptr");
    if (num_major > 0 && num_arrays == 0) kv::raise(PyExc_ValueError, "arrays must hold a matrix when num_major is not 0");
    // The first matrix is copied without a shift, so offsets are needed only from the second one
    // on.
    if (num_arrays > 1) kv::require_size(offsets, uint64_t(num_arrays), "offsets");

    // The matrices as they are now (attribute lookups run Python code that
    // may change the list), and every array they hand out.
    Ref matrices(PyList_AsTuple(list));
    if (!matrices.p) throw kv::py_error{};
    std::vector<Ref> held;
    held.reserve(3 * size_t(num_arrays));
    std::vector<Matrix> m(static_cast<size_t>(num_arrays));
    std::vector<uint64_t> stored(static_cast<size_t>(num_arrays));     // entries data and indices both hold
    // Built here so that the check in the worker threads has a label ready and needs no
    // formatting. The longest name, with 19 digits, takes 35 bytes with its terminator.
    std::vector<std::array<char, 48>> names(static_cast<size_t>(num_arrays));  // "arrays[j].indptr"
    uint64_t total = 0;
    for (Py_ssize_t j = 0; j < num_arrays; ++j) {
        PyObject* matrix = PyTuple_GET_ITEM(matrices.p, j);
        uint64_t n_data, n_indices, n_indptr;
        Matrix& mj = m[size_t(j)];
        mj.data = matrix_array(matrix, "data", int(sizeof(W)), false, j, n_data, held);
        mj.indices = matrix_array(matrix, "indices", int(sizeof(I)), true, j, n_indices, held);
        mj.indptr = matrix_array(matrix, "indptr", int(sizeof(I)), true, j, n_indptr, held);
        // Without rows the pointers are not read, and the index pointer array may even be empty.
        if (num_major == 0) continue;
        // What a valid index pointer lets the copy read, checked in O(1).
        const I* p = reinterpret_cast<const I*>(m[size_t(j)].indptr);
        // The length is tested first, because the tests after it read p[num_major]. The pointers
        // in between are left to check_rows.
        if (n_indptr < uint64_t(num_major) + 1 || p[0] < 0 || p[num_major] < p[0] ||
            uint64_t(p[num_major]) > std::min(n_data, n_indices))
            kv::raisef(PyExc_ValueError, "arrays[%zd] does not hold %u rows", j, num_major);
        // Counted from p[0], so a matrix whose first pointer is not 0 is accepted and only the
        // entries its rows cover are counted.
        total += uint64_t(p[num_major] - p[0]);
        stored[size_t(j)] = std::min(n_data, n_indices);
        std::snprintf(names[size_t(j)].data(), names[size_t(j)].size(), "arrays[%zd].indptr", j);
    }
    if (num_major > 0) {
        kv::require_size(data, total, "data");
        kv::require_size(indices, total, "indices");
    }

    // Every matrix's pointers for rows [r0, r1), in one pass per matrix
    // before any of those rows is written.
    auto check_rows = [&](uint64_t r0, uint64_t r1) {
        // Must have covered a row before span or copy_row is used on it, since those read the
        // pointers without a test.
        for (size_t j = 0; j < m.size(); ++j)
            kv::check_spans(reinterpret_cast<const I*>(m[j].indptr), r0, r1, stored[j], names[j].data());
    };
    // Row r of matrix j (its pointers checked by check_rows).
    auto span = [&](size_t j, uint32_t r) {
        const I* p = reinterpret_cast<const I*>(m[j].indptr);
        return kv::Span{uint64_t(p[r]), uint64_t(p[r + 1])};
    };
    auto copy_row = [&](uint32_t r, uint64_t nnz) {
        // Appends row r of every matrix from position nnz on and returns the position after it.
        // Column indices {0, 2} and {1} with offsets {0, 3} become {0, 2, 4}.
        for (size_t j = 0; j < m.size(); ++j) {
            const kv::Span sp = span(j, r);
            const uint64_t begin = sp.begin, len = sp.end - sp.begin;
            std::memcpy(data.data + nnz, reinterpret_cast<const W*>(m[j].data) + begin, len * sizeof(W));
            const I* src = reinterpret_cast<const I*>(m[j].indices) + begin;
            I* dst = indices.data + nnz;
            if (j == 0) {
                std::memcpy(dst, src, len * sizeof(I));
            } else {
                const U shift = U(offsets[j]);
                for (uint64_t k = 0; k < len; ++k) dst[k] = I(U(src[k]) + shift);
            }
            nnz += len;
        }
        return nnz;
    };

    if (num_threads == 1) {
        // All pointers are checked before the first write, so on this path a bad matrix leaves the
        // three output arrays as they were.
        check_rows(0, num_major);
        indptr[0] = 0;
        uint64_t nnz = 0;
        for (uint32_t r = 0; r < num_major; ++r) {
            nnz = copy_row(r, nnz);
            indptr[r + 1] = I(nnz);
        }
        return;
    }
    const uint32_t T = kv::team_size(kv::all_if_zero(num_threads), num_major);
    const uint32_t C = kv::spread_chunks(T, num_major);
    kv::ErrorSlot err;
    {
        kv::GilRelease nogil;
        // Written before the test for no rows, so an empty result still gets its single pointer.
        indptr[0] = 0;
        if (num_major == 0) return;
        kv::run_pool_phases_released(T, err, [&](kv::PoolTeam& team) {
            // First pass: puts the length of row r in indptr[r + 1]. It also checks the pointers
            // of every row, and the second pass relies on that.
            team.phase(C, [&](uint64_t c) {
                const kv::Block b = kv::ceil_block(num_major, C, uint32_t(c));
                check_rows(b.begin, b.end);
                for (uint64_t r = b.begin; r < b.end; ++r) {
                    U row_nnz = 0;
                    for (size_t j = 0; j < m.size(); ++j) {
                        const kv::Span sp = span(j, uint32_t(r));
                        row_nnz = U(row_nnz + U(sp.end - sp.begin));
                    }
                    indptr[r + 1] = I(row_nnz);
                }
            });
            // Turns the lengths into positions, between the phases because it needs every length.
            // Lengths 2, 0, 3 stand as {0, 2, 0, 3} and become {0, 2, 2, 5}. It starts at r = 1,
            // as indptr[1] is already right.
            for (uint32_t r = 1; r < num_major; ++r) indptr[r + 1] = I(U(indptr[r + 1]) + U(indptr[r]));
            team.phase(C, [&](uint64_t c) {
                const kv::Block b = kv::ceil_block(num_major, C, uint32_t(c));
                // The start of each row is now known, so blocks can copy in any order without
                // overlapping.
                for (uint64_t r = b.begin; r < b.end; ++r) copy_row(uint32_t(r), uint64_t(indptr[r]));
            });
        });
    }
    err.rethrow_if_failed();
}

// ---- function declarations ---------------------------------------------------------

// Element-type axes: (representative argument, members).
using by_number = std::tuple<kv::axis<0, kv::numbers>>;
using by_selector = std::tuple<kv::axis<0, kv::selectors>>;
using selector_and_weight = std::tuple<kv::axis<0, kv::selectors>, kv::axis<1, kv::numbers>>;
using word_and_selector = std::tuple<kv::axis<0, kv::words>, kv::axis<1, kv::selectors>>;
using data_and_indptr = std::tuple<kv::axis<0, kv::numbers>, kv::axis<1, kv::indices>>;
using indices_and_words = std::tuple<kv::axis<1, kv::indices>, kv::axis<2, kv::words>>;

// Each declaration supplies the type named after the function with _fn added, which module_body
// registers. The strings name the parameters in the order of the C++ signature and have to be
// changed together with it.
KV_GENERIC(has_all_zero_columns, by_number, "X");
KV_GENERIC(bin_count, by_selector, "arr", "counts", "num_threads");
KV_GENERIC(weighted_bin_count, selector_and_weight, "arr", "weights", "counts", "num_threads");
KV_PLAIN(concatenate_dense, "arrays", "num_threads");
KV_PLAIN(concatenate_indptrs_int32, "arrays", "num_threads");
KV_PLAIN(concatenate_indptrs_int64, "arrays", "num_threads");
KV_GENERIC(parallel_subset_1d, word_and_selector, "input_arr", "indices", "output_arr", "num_threads");
KV_GENERIC(parallel_subset_2d, word_and_selector, "input_arr", "indices", "output_arr", "num_threads");
KV_GENERIC(getnnz_csr, kv::index_axis_at<0>, "indptr", "output", "num_threads");
KV_GENERIC(getnnz_at_least_threshold_csr, kv::index_axis_at<0>, "indptr", "threshold", "output", "num_threads");
KV_GENERIC(get_count_at_least_threshold_csr, data_and_indptr, "data", "indptr", "threshold", "output", "num_threads");
KV_GENERIC(greater_than_or_equal, by_selector, "nnz", "threshold", "output", "num_threads");
KV_GENERIC(csr_hstack, indices_and_words, "arrays", "offsets", "data", "indices", "indptr", "num_major", "num_threads");

// ---- the native table -------------------------------------------------------

void publish_table(PyObject* module) {
    // Keys and labels come from the importers' own list, so both sides spell
    // them from one place; this list fixes addresses and publication order.
    enum Key { plain_or_alias, bracketed };
    // One row of the table. Functions with bracketed names appear twice, at the same address under
    // two keys.
    struct Published {
        void* address;
        ck::Entry entry;
        Key key;
    };
    auto a = [](auto fn) { return reinterpret_cast<void*>(fn); };
    const Published published[] = {
        {a(&norm), ck::norm, plain_or_alias},
        {a(&random_normal), ck::random_normal, plain_or_alias},
        {a(&random_uniform), ck::random_uniform, plain_or_alias},
        {a(&get_thread_offset<int32_t>), ck::get_thread_offset_i32, plain_or_alias},
        {a(&get_thread_offset<int64_t>), ck::get_thread_offset_i64, plain_or_alias},
        {a(&get_thread_offset<int32_t>), ck::get_thread_offset_i32, bracketed},
        {a(&get_thread_offset<int64_t>), ck::get_thread_offset_i64, bracketed},
        {a(&srand), ck::srand, plain_or_alias},
        {a(&rand), ck::rand, plain_or_alias},
        {a(&randint), ck::randint, plain_or_alias},
        {a(&bin_count_nogil<int32_t>), ck::bin_count_nogil_i32, plain_or_alias},
        {a(&bin_count_nogil<uint32_t>), ck::bin_count_nogil_u32, plain_or_alias},
        {a(&bin_count_nogil<int64_t>), ck::bin_count_nogil_i64, plain_or_alias},
        {a(&bin_count_nogil<uint64_t>), ck::bin_count_nogil_u64, plain_or_alias},
        {a(&bin_count_nogil<int32_t>), ck::bin_count_nogil_i32, bracketed},
        {a(&bin_count_nogil<int64_t>), ck::bin_count_nogil_i64, bracketed},
        {a(&bin_count_nogil<uint32_t>), ck::bin_count_nogil_u32, bracketed},
        {a(&bin_count_nogil<uint64_t>), ck::bin_count_nogil_u64, bracketed},
        {a(&get_thread_offsets<int32_t>), ck::get_thread_offsets_i32, plain_or_alias},
        {a(&get_thread_offsets<int64_t>), ck::get_thread_offsets_i64, plain_or_alias},
        {a(&get_thread_offsets<int32_t>), ck::get_thread_offsets_i32, bracketed},
        {a(&get_thread_offsets<int64_t>), ck::get_thread_offsets_i64, bracketed},
        {a(&sgemm), ck::sgemm, plain_or_alias},
        {a(&sgemv), ck::sgemv, plain_or_alias},
        {a(&partial_distances), ck::partial_distances, plain_or_alias},
        {a(&heap_pop<true>), ck::max_heap_pop, plain_or_alias},
        {a(&heap_sort<true>), ck::max_heap_sort, plain_or_alias},
        {a(&heap_pop<false>), ck::min_heap_pop, plain_or_alias},
        {a(&heap_sort<false>), ck::min_heap_sort, plain_or_alias},
        {a(&heap_replace_top<true>), ck::max_heap_replace_top, plain_or_alias},
        {a(&heap_replace_top<false>), ck::min_heap_replace_top, plain_or_alias},
    };
    // An added or removed entry has to be counted here too, so a row lost by accident stops the
    // build.
    static_assert(std::size(published) == 31);
    kv::TableEntry entries[std::size(published)];
    for (size_t i = 0; i < std::size(published); ++i) {
        const kv::NativeSlot slot = ck::slot_of(published[i].entry);
        entries[i] = {published[i].address, slot.label, published[i].key == bracketed ? slot.bracketed : slot.key};
    }
    kv::publish_native_table(module, entries, std::size(entries));
}

// The entries must have exactly the signatures importers bind them with.
static_assert(std::is_same_v<decltype(&norm), ck::norm_fn>);
// The table holds bare addresses with the function type cast away, so these assertions are where
// the compiler compares the signatures. For templates, one instance often stands for the rest of
// its family.
static_assert(std::is_same_v<decltype(&random_normal), ck::draw_fn>);
static_assert(std::is_same_v<decltype(&srand), ck::srand_fn>);
static_assert(std::is_same_v<decltype(&rand), ck::rand_fn>);
static_assert(std::is_same_v<decltype(&randint), ck::randint_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offset<int32_t>), ck::get_thread_offset_i32_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offset<int64_t>), ck::get_thread_offset_i64_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offsets<int32_t>), ck::get_thread_offsets_i32_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offsets<int64_t>), ck::get_thread_offsets_i64_fn>);
static_assert(std::is_same_v<decltype(&bin_count_nogil<uint64_t>), ck::bin_count_nogil_fn<uint64_t>>);
static_assert(std::is_same_v<decltype(&sgemm), ck::sgemm_fn>);
static_assert(std::is_same_v<decltype(&sgemv), ck::sgemv_fn>);
static_assert(std::is_same_v<decltype(&partial_distances), ck::partial_distances_fn>);
static_assert(std::is_same_v<decltype(&heap_pop<true>), ck::heap_fn>);
static_assert(std::is_same_v<decltype(&heap_replace_top<false>), ck::heap_replace_fn>);

// ---- load sequence ----------------------------------------------------------

// Registers the module under its qualified name unless something already is.
void register_module(PyObject* module) {
    // Both this dictionary and the entry found in it are borrowed references, so nothing is
    // released here.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemString(modules, kv::module_qualname);
    if (existing) return;
    if (PyErr_Occurred() || PyDict_SetItemString(modules, kv::module_qualname, module) < 0) throw kv::py_error{};
}

void check_numpy_types() {
    kv::check_type("builtins", "type", Py_ssize_t(sizeof(PyHeapTypeObject)), true);
    for (const char* name : {"dtype", "flatiter", "broadcast", "ndarray", "generic", "number", "integer",
                             "signedinteger", "unsignedinteger", "inexact", "floating", "complexfloating", "flexible",
                             "character", "ufunc"})
        kv::check_type("numpy", name, Py_ssize_t(sizeof(PyObject)), false);
}


// The order matters: the module is registered and its table published before the imports further
// down run, and the functions are added last, once BLAS and the NumPy C API are bound.
int module_body(PyObject* module) {
    register_module(module);
    publish_table(module);
    check_numpy_types();
    kv::scipy::bind_blas();
    // dense_output looks this global up by the name "np".
    kv::import_module_as(module, "numpy", "np");
    kv::import_module_as(module, "threading", "threading");
    // The PyArray_ calls in this module go through the function table loaded here, so it has to
    // come before any function that uses arrays can be called.
    kv::import_numpy_c_api();
    kv::import_name_from(module, "signal", "set_wakeup_fd");
    kv::import_name_from(module, "socket", "socketpair");
    kv::add_function<has_all_zero_columns_fn>(module);
    kv::add_function<bin_count_fn>(module);
    kv::add_function<weighted_bin_count_fn>(module);
    kv::add_plain_function<concatenate_dense_fn>(module);
    kv::add_plain_function<concatenate_indptrs_int32_fn>(module);
    kv::add_plain_function<concatenate_indptrs_int64_fn>(module);
    kv::add_function<parallel_subset_1d_fn>(module);
    kv::add_function<parallel_subset_2d_fn>(module);
    kv::add_function<getnnz_csr_fn>(module);
    kv::add_function<getnnz_at_least_threshold_csr_fn>(module);
    kv::add_function<get_count_at_least_threshold_csr_fn>(module);
    kv::add_function<greater_than_or_equal_fn>(module);
    kv::add_function<csr_hstack_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
