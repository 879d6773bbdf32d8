// csrkit's selection kernels: submatrices, row selection and slicing, column
// selection and combined row-and-column selection.
//
// csrkit.cpp includes this header after its shared helpers (end_of_rows,
// row_range, count32, ...) inside no namespace; the kernels live in the
// anonymous namespace to see them. The declarations `<function>_fn` at the
// end are registered by csrkit.cpp in its registry order.
//
// Values are only moved, so they travel as unsigned words. Selectors are read
// through an integer type of the same width whose plain conversion gives the
// selector's meaning, so selector types of one width share one kernel. Every
// variant binds its arguments through one shared routine
// (binding/shared_call.hpp) and runs the kernel of what actually differs.
#pragma once

#include "binding/shared_call.hpp"


namespace {

// ---- helpers shared by the selection and sampling kernels ------------------

// A view of the same elements as another type of the same width.
template <class To, class From>
inline Arr<To> view_as(const Arr<From>& a) {
    static_assert(sizeof(To) == sizeof(From));
    Arr<To> v;
    v.data = reinterpret_cast<To*>(a.data);
    v.size = a.size;
    v.none = a.none;
    v.written_signed = a.written_signed;
    return v;
}

// How a selector element becomes a number of the index type I: with int32
// indices only its low 32 bits count, read as signed; with int64 indices a
// 32-bit selector extends by its own signedness and a 64-bit one keeps its
// bits. The element is read through this type and converted plainly.
template <class I, class S>
using as_index_t = std::conditional_t<sizeof(I) == 4 || sizeof(S) == 8, std::make_signed_t<S>, S>;

// A selector read as an unsigned 32-bit row or column number (the low 32 bits
// of a 64-bit selector).
template <class S>
using as_u32_t = std::make_unsigned_t<S>;

// Stored entries that the rows of Ap end at: its last entry, or 0.
template <class I>
inline uint64_t stored_end(const Arr<const I>& Ap) {
    const I last = Ap[Ap.size - 1];
    return last > 0 ? uint64_t(last) : 0;
}

// A count or position read from a caller's array, or 0 when negative.
template <class I>
inline uint64_t at_least_zero(I v) {
    return v > 0 ? uint64_t(v) : 0;
}

// x - y modulo 2^width (a column shifted by a window start of any sign).
template <class I>
inline I wrapping_sub(I x, I y) {
    using U = std::make_unsigned_t<I>;
    return I(U(x) - U(y));
}

// First position p in [first, last) with aj[p] >= key, by halving the
// remaining count (no early exit, so a run of equal keys yields its first).
template <class I>
inline I lower_bound_in(const I* aj, I first, I last, I key) {
    uint64_t count = uint64_t(last - first);
    while (count > 0) {
        const uint64_t step = count / 2;
        if (aj[first + I(step)] < key) {
            first += I(step) + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

// Pair test of one row by the format_flags rule: bit 0 set when some pair is
// not strictly increasing, bit 1 when some pair decreases. Without branches,
// so the comparisons vectorise.
template <class I>
inline unsigned pair_faults(const I* aj, I begin, I end) {
    if (end - begin < 2) return 0;
    const I* a = aj + begin;
    const size_t pairs = size_t(end - begin) - 1;
    unsigned not_increasing = 0, decreasing = 0;
    for (size_t p = 0; p < pairs; ++p) {
        not_increasing |= unsigned(a[p] >= a[p + 1]);
        decreasing |= unsigned(a[p] > a[p + 1]);
    }
    return not_increasing | (decreasing << 1);
}

// The two format flags; threads only ever clear them.
struct FormatFlags {
    std::atomic<bool> canonical{true}, sorted{true};
    void clear(unsigned faults) {
        if (faults & 1) canonical.store(false, std::memory_order_relaxed);
        if (faults & 2) sorted.store(false, std::memory_order_relaxed);
    }
    std::pair<bool, bool> result() const { return {canonical.load(), sorted.load()}; }
};

// The flags a _check kernel returns; nothing for the others.
template <bool Check>
using flags_t = std::conditional_t<Check, std::pair<bool, bool>, void>;

template <bool Check>
inline flags_t<Check> flags_result(const FormatFlags& flags) {
    if constexpr (Check) return flags.result();
    else (void)flags;
}

// Signal poll of a worker: only the calling thread can see signals, and it
// alone leaves its loop when a handler raises.
inline bool worker_poll_failed(kv::ErrorSlot& err) {
    if (kv::worker_thread()) return false;
    err.poll_signals();
    return err.failed();
}

// Rows of selection share t among T, balanced by stored entries over the
// pointer entries ap[0..rows].
template <class I>
inline kv::corekit::RowRange selected_rows(const I* ap, uint64_t rows, uint32_t t, uint32_t T) {
    return kv::corekit::get_thread_offset(ap, int64_t(rows) + 1, t, T);
}

// ---- submatrices --------------------------------------------------------------

enum class Rows { scan, check, sorted };

// Rows ir0..ir1-1 of Ap, refused when they are not rows of Ap (ir0 > ir1
// would wrap to a huge row count).
template <class I>
uint32_t submatrix_rows(const Arr<const I>& Ap, I ir0, I ir1) {
    kv::require_array(Ap, "Ap");
    const uint32_t m = uint32_t(uint64_t(ir1) - uint64_t(ir0));
    if (ir1 < ir0 || (m > 0 && (ir0 < 0 || uint64_t(ir1) >= Ap.size)))
        kv::raisef(PyExc_ValueError, "ir0 = %lld and ir1 = %lld do not select rows of Ap (%zu entries)",
                   (long long)ir0, (long long)ir1, Ap.size);
    return m;
}

template <Rows R, class I>
inline I count_in_window(const I* aj, I start, I end, I ic0, I ic1, unsigned& faults) {
    if constexpr (R == Rows::sorted) {
        if (end <= start) return 0;
        const I lo = lower_bound_in(aj, start, end, ic0);
        return lower_bound_in(aj, lo, end, ic1) - lo;
    } else {
        I count = 0;
        for (I p = start; p < end; ++p) count += I(aj[p] >= ic0 && aj[p] < ic1);
        if constexpr (R == Rows::check) faults |= pair_faults(aj, start, end);
        return count;
    }
}

template <Rows R, class I>
flags_t<R == Rows::check> submatrix_count(uint32_t, uint32_t, Arr<const I> Ap, Arr<const I> Aj, I ir0, I ir1, I ic0,
                                          I ic1, Arr<I> Bp, uint32_t num_threads) {
    constexpr bool check = R == Rows::check;
    const uint32_t m = submatrix_rows(Ap, ir0, ir1);
    kv::require_size(Bp, uint64_t(m) + 1, "Bp");
    if (m > 0) kv::require_size(Aj, at_least_zero(Ap[size_t(ir1)]), "Aj");
    constexpr bool polls = R != Rows::sorted;
    const I* ap = Ap.data + ir0;
    const I* aj = Aj.data;
    I* bp = Bp.data;
    bp[0] = 0;
    const uint64_t stored = Aj.size;
    auto count_row = [&](uint32_t k, unsigned& faults) {
        const kv::Span sp = kv::checked_span(ap, k, stored, "Ap");
        return count_in_window<R>(aj, I(sp.begin), I(sp.end), ic0, ic1, faults);
    };
    FormatFlags flags;
    const uint32_t T = kv::team_size(num_threads, m);
    if (T <= 1) {
        unsigned faults = 0;
        I total = 0;
        for (uint32_t k = 0; k < m; ++k) {
            total += count_row(k, faults);
            bp[k + 1] = total;
            if (polls && (k & poll_mask) == poll_mask) kv::check_signals();
        }
        flags.clear(faults);
        return flags_result<check>(flags);
    }
    kv::ErrorSlot err;
    const uint32_t chunks = kv::spread_chunks(T, m);
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
        const kv::corekit::RowRange r = selected_rows(ap, m, c, chunks);
        unsigned faults = 0;
        for (uint32_t k = r.start; k < r.end; ++k) {
            bp[k + 1] = count_row(k, faults);
            if ((k & poll_mask) == poll_mask && (polls ? worker_poll_failed(err) : err.failed())) break;
        }
        flags.clear(faults);
    });
    err.rethrow_if_failed();
    for (uint32_t i = 1; i < m; ++i) bp[i + 1] += bp[i];
    return flags_result<check>(flags);
}

template <class I>
inline constexpr auto get_csr_submatrix1 = &submatrix_count<Rows::scan, I>;
template <class I>
inline constexpr auto get_csr_submatrix1_check = &submatrix_count<Rows::check, I>;
template <class I>
inline constexpr auto get_csr_submatrix1_sorted = &submatrix_count<Rows::sorted, I>;

// Copies the kept entries of one row to position q on, none at or past
// `limit` (row k's end in Bj and Bx); returns the next q.
template <bool Sorted, class I, class V>
inline I copy_window(const I* aj, const V* ax, I start, I end, I ic0, I ic1, I* bj, V* bx, I q, uint64_t limit,
                     uint64_t k) {
    if constexpr (Sorted) {
        if (end <= start) return q;
        const I lo = lower_bound_in(aj, start, end, ic0);
        const I hi = lower_bound_in(aj, lo, end, ic1);
        kv::check_room(uint64_t(hi - lo), limit - uint64_t(q), k, "Bp");
        for (I p = lo; p < hi; ++p) bj[q + (p - lo)] = wrapping_sub(aj[p], ic0);
        if (hi > lo) std::memcpy(bx + q, ax + lo, size_t(hi - lo) * sizeof(V));
        return q + (hi - lo);
    } else {
        for (I p = start; p < end; ++p) {
            const I c = aj[p];
            if (c >= ic0 && c < ic1) {
                kv::check_room(1, limit - uint64_t(q), k, "Bp");
                bj[q] = wrapping_sub(c, ic0);
                bx[q] = ax[p];
                ++q;
            }
        }
        return q;
    }
}

template <bool Sorted, class I, class V>
void submatrix_copy(uint32_t, uint32_t, Arr<const I> Ap, Arr<const I> Aj, Arr<const V> Ax, I ir0, I ir1, I ic0, I ic1,
                    Arr<I> Bp, Arr<I> Bj, Arr<V> Bx, uint32_t num_threads) {
    const uint32_t m = submatrix_rows(Ap, ir0, ir1);
    if (m == 0) return;
    const uint64_t stored = at_least_zero(Ap[size_t(ir1)]);
    kv::require_size(Aj, stored, "Aj");
    kv::require_size(Ax, stored, "Ax");
    kv::require_size(Bp, uint64_t(m) + 1, "Bp");
    const uint64_t kept = at_least_zero(Bp[m]);
    kv::require_size(Bj, kept, "Bj");
    kv::require_size(Bx, kept, "Bx");
    constexpr bool polls = !Sorted;
    const I* ap = Ap.data + ir0;
    const I* aj = Aj.data;
    const V* ax = Ax.data;
    const I* bp = Bp.data;
    I* bj = Bj.data;
    V* bx = Bx.data;
    const uint64_t room = std::min(Bj.size, Bx.size);
    auto copy_row_window = [&](uint32_t k, I q, uint64_t limit) {
        const kv::Span sp = kv::checked_span(ap, k, stored, "Ap");
        return copy_window<Sorted>(aj, ax, I(sp.begin), I(sp.end), ic0, ic1, bj, bx, q, limit, k);
    };
    const uint32_t T = kv::team_size(num_threads, m);
    if (T <= 1) {
        I q = 0;
        for (uint32_t k = 0; k < m; ++k) {
            q = copy_row_window(k, q, room);
            if (polls && (k & poll_mask) == poll_mask) kv::check_signals();
        }
        return;
    }
    kv::ErrorSlot err;
    const uint32_t chunks = kv::spread_chunks(T, m);
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
        const kv::corekit::RowRange r = selected_rows(ap, m, c, chunks);
        for (uint32_t k = r.start; k < r.end; ++k) {
            const kv::Span dest = kv::checked_span(bp, k, room, "Bp");
            copy_row_window(k, I(dest.begin), dest.end);
            if ((k & poll_mask) == poll_mask && (polls ? worker_poll_failed(err) : err.failed())) break;
        }
    });
    err.rethrow_if_failed();
}

template <class I, class V>
inline constexpr auto get_csr_submatrix2 = &submatrix_copy<false, I, V>;
template <class I, class V>
inline constexpr auto get_csr_submatrix2_sorted = &submatrix_copy<true, I, V>;

// ---- row selection and slicing ------------------------------------------------

// Sizes a row copy touches, given the rows' total from Bp: Aj and Ax up to
// the last stored entry of Ap, Bj and Bx up to Bp[n].
template <class I, class V>
void require_row_copy(const Arr<const I>& Ap, const Arr<const I>& Aj, const Arr<const V>& Ax, const Arr<I>& Bp,
                      const Arr<I>& Bj, const Arr<V>& Bx, uint64_t n) {
    kv::require_size(Ap, 1, "Ap");
    const uint64_t stored = stored_end(Ap);
    kv::require_size(Aj, stored, "Aj");
    kv::require_size(Ax, stored, "Ax");
    kv::require_size(Bp, n + 1, "Bp");
    const uint64_t total = at_least_zero(Bp[n]);
    kv::require_size(Bj, total, "Bj");
    kv::require_size(Bx, total, "Bx");
}

// Where a row copy reads and writes: Ap's rows and the entries Aj and Ax
// hold, and the room Bj and Bx give.
template <class I, class V>
struct RowCopy {
    const I* ap;
    const I* aj;
    const V* ax;
    I* bj;
    V* bx;
    uint64_t rows, stored, room;
};

template <class I, class V>
inline RowCopy<I, V> row_copy(const Arr<const I>& Ap, const Arr<const I>& Aj, const Arr<const V>& Ax,
                              const Arr<I>& Bj, const Arr<V>& Bx) {
    return {Ap.data, Aj.data, Ax.data, Bj.data, Bx.data, Ap.size ? Ap.size - 1 : 0, std::min(Aj.size, Ax.size),
            std::min(Bj.size, Bx.size)};
}

// Copies stored row `row` (checked against Ap's rows and pointers) to
// position dest (two block copies), none at or past `limit`, after the pair
// test of the _check kernels; returns the row's length. `k` is the output
// row, for messages.
template <bool Check, class I, class V>
inline I copy_row(const RowCopy<I, V>& c, int64_t row, const char* rows_name, I dest, uint64_t limit, uint64_t k,
                  FormatFlags& flags) {
    const kv::Span sp = kv::checked_span(c.ap, kv::checked_index(row, c.rows, rows_name), c.stored, "Ap");
    const I start = I(sp.begin), end = I(sp.end);
    if (end <= start) return 0;
    kv::check_room(sp.end - sp.begin, limit - uint64_t(dest), k, "Bp");
    const I* aj = c.aj;
    const V* ax = c.ax;
    I* bj = c.bj;
    V* bx = c.bx;
    if constexpr (Check) flags.clear(pair_faults(aj, start, end));
    const size_t len = size_t(end - start);
    std::memcpy(bj + dest, aj + start, len * sizeof(I));
    std::memcpy(bx + dest, ax + start, len * sizeof(V));
    return I(len);
}

template <bool Check, class I, class R, class V>
flags_t<Check> row_index(uint32_t n, Arr<const R> rows, Arr<const I> Ap, Arr<const I> Aj, Arr<const V> Ax, Arr<I> Bp,
                         Arr<I> Bj, Arr<V> Bx, uint32_t num_threads) {
    FormatFlags flags;
    if (n == 0) return flags_result<Check>(flags);
    kv::require_size(rows, n, "rows");
    require_row_copy(Ap, Aj, Ax, Bp, Bj, Bx, n);
    const R* sel = rows.data;
    const RowCopy<I, V> c = row_copy(Ap, Aj, Ax, Bj, Bx);
    const I* bp = Bp.data;
    const uint32_t T = kv::team_size(num_threads, n);
    if (T <= 1) {
        I dest = 0;
        for (uint32_t i = 0; i < n; ++i) {
            dest += copy_row<Check>(c, int64_t(I(sel[i])), "rows", dest, c.room, i, flags);
            if ((i & poll_mask) == poll_mask) kv::check_signals();
        }
        return flags_result<Check>(flags);
    }
    kv::ErrorSlot err;
    const uint32_t chunks = kv::spread_chunks(T, n);
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t k) {
        const kv::Block b = kv::ceil_block(n, chunks, k);
        for (uint64_t i = b.begin; i < b.end; ++i) {
            if (err.failed()) return;
            const kv::Span dest = kv::checked_span(bp, i, c.room, "Bp");
            copy_row<Check>(c, int64_t(I(sel[i])), "rows", I(dest.begin), dest.end, i, flags);
            if ((i & poll_mask) == poll_mask) err.poll_signals();
        }
    });
    err.rethrow_if_failed();
    return flags_result<Check>(flags);
}

template <bool Check, class S, class I, class V>
flags_t<Check> row_index_variant(uint32_t n_row_idx, Arr<const S> rows, Arr<const I> Ap, Arr<const I> Aj,
                                 Arr<const V> Ax, Arr<I> Bp, Arr<I> Bj, Arr<V> Bx, uint32_t num_threads) {
    return row_index<Check, I>(n_row_idx, view_as<const as_index_t<I, S>>(rows), Ap, Aj, Ax, Bp, Bj, Bx,
                               num_threads);
}

template <class S, class I, class V>
inline constexpr auto csr_row_index = &row_index_variant<false, S, I, V>;
template <class S, class I, class V>
inline constexpr auto csr_row_index_shared = &row_index<false, I, as_index_t<I, S>, V>;
template <class S, class I, class V>
inline constexpr auto csr_row_index_check = &row_index_variant<true, S, I, V>;
template <class S, class I, class V>
inline constexpr auto csr_row_index_check_shared = &row_index<true, I, as_index_t<I, S>, V>;

// The length of range(start, stop, step).
inline uint64_t slice_length(int32_t start, int32_t stop, int32_t step) {
    if (step > 0 && start < stop) return uint64_t((int64_t(stop) - start + step - 1) / step);
    if (step < 0 && stop < start) return uint64_t((int64_t(start) - stop - step - 1) / -int64_t(step));
    return 0;
}

struct PyRef {
    PyObject* p;
    explicit PyRef(PyObject* o) : p(o) {
        if (!p) throw kv::py_error{};
    }
    ~PyRef() { Py_XDECREF(p); }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
};

template <bool Check, class I, class V>
flags_t<Check> row_slice(int32_t start, int32_t stop, int32_t step, Arr<const I> Ap, Arr<const I> Aj, Arr<const V> Ax,
                         Arr<I> Bp, Arr<I> Bj, Arr<V> Bx, uint32_t num_threads) {
    FormatFlags flags;
    const uint64_t m = slice_length(start, stop, step);
    if (m > 0) {
        // Every row of the slice must be a row of Ap; the first and the last
        // are the extremes.
        const int64_t last = int64_t(start) + int64_t(m - 1) * step;
        const int64_t lo = std::min<int64_t>(start, last), hi = std::max<int64_t>(start, last);
        kv::require_array(Ap, "Ap");
        const int64_t rows = int64_t(Ap.size) - 1;
        if (lo < 0 || hi >= rows)
            kv::raisef(PyExc_ValueError, "the slice reaches row %lld, outside the %lld rows of Ap",
                       (long long)(lo < 0 ? lo : hi), (long long)std::max<int64_t>(rows, 0));
        require_row_copy(Ap, Aj, Ax, Bp, Bj, Bx, m);
    }
    const RowCopy<I, V> c = row_copy(Ap, Aj, Ax, Bj, Bx);
    const I* bp = Bp.data;
    const uint32_t T = kv::team_size(num_threads, m);
    if (T <= 1) {
        I dest = 0;
        if constexpr (Check) {
            for (uint64_t i = 0; i < m; ++i) {
                dest += copy_row<true>(c, int64_t(start) + int64_t(i) * step, "Ap", dest, c.room, i, flags);
                if ((i & poll_mask) == poll_mask) kv::check_signals();
            }
        } else {
            // The interpreter's own range (its ValueError for a zero step),
            // each row converted as an unsigned 32-bit number.
            PyRef range(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "iii", start, stop, step));
            PyRef it(PyObject_GetIter(range.p));
            while (PyObject* item = PyIter_Next(it.p)) {
                PyRef held(item);
                const uint32_t row = kv::to_unsigned<uint32_t>(item, "unsigned int");
                dest += copy_row<false>(c, row, "Ap", dest, c.room, row, flags);
                if ((row & poll_mask) == poll_mask) kv::check_signals();
            }
            if (PyErr_Occurred()) throw kv::py_error{};
        }
        return flags_result<Check>(flags);
    }
    kv::ErrorSlot err;
    const uint32_t chunks = kv::spread_chunks(T, m);
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t k) {
        const kv::Block b = kv::ceil_block(m, chunks, k);
        for (uint64_t i = b.begin; i < b.end; ++i) {
            if (err.failed()) return;
            const kv::Span dest = kv::checked_span(bp, i, c.room, "Bp");
            copy_row<Check>(c, int64_t(start) + int64_t(i) * step, "Ap", I(dest.begin), dest.end, i, flags);
            if ((i & poll_mask) == poll_mask) err.poll_signals();
        }
    });
    err.rethrow_if_failed();
    return flags_result<Check>(flags);
}

template <class I, class V>
inline constexpr auto csr_row_slice = &row_slice<false, I, V>;
template <class I, class V>
inline constexpr auto csr_row_slice_check = &row_slice<true, I, V>;

// ---- column selection ---------------------------------------------------------

// Adds one to col_offsets[c] for every selected column c; a column beyond the
// table is refused before it is written.
template <class I, class C>
void count_selected_columns(const Arr<const C>& col_indices, uint64_t n, const Arr<I>& col_offsets,
                            const char* cols_name) {
    const C* cols = col_indices.data;
    I* offsets = col_offsets.data;
    const uint64_t table = col_offsets.size;
    for (uint64_t k = 0; k < n; ++k) {
        const uint32_t c = uint32_t(cols[k]);
        if (c >= table)
            kv::raisef(PyExc_ValueError, "%s[%llu] = %s is beyond the %llu entries of col_offsets", cols_name,
                       (unsigned long long)k, kv::written_low32(col_indices).show(cols[k]).text,
                       (unsigned long long)table);
        offsets[c] += 1;
    }
}

// Clears col_offsets: the whole array on the serial path (T <= 1), its first
// `width` entries otherwise. In the calling thread either way: a region of
// its own would cost more than the clearing.
template <class I>
void clear_offsets(const Arr<I>& col_offsets, uint32_t width, uint32_t T) {
    I* offsets = col_offsets.data;
    std::fill(offsets, offsets + (T <= 1 ? col_offsets.size : width), I(0));
}

// Turns per-column counts into the running count of selections by column.
template <class I>
inline void accumulate_offsets(I* offsets, uint32_t width) {
    for (uint32_t c = 1; c < width; ++c) offsets[c] += offsets[c - 1];
}

// Output entries of stored row `row` (its pointers checked against the
// `stored` entries of Aj): the selections of each stored column, every
// column checked against the `width` entries of col_offsets.
template <class I>
inline I selected_entries(const I* ap, uint64_t row, const I* aj, uint64_t stored, const I* offsets, uint64_t width) {
    const kv::Span sp = kv::checked_span(ap, row, stored, "Ap");
    I total = 0;
    kv::for_checked(aj, sp.begin, sp.end, width, "Aj", [&](uint64_t, uint64_t c) { total += offsets[c]; });
    return total;
}

template <class C, class I>
void column_index1(uint32_t n_idx, Arr<const C> col_idxs, uint32_t n_row, uint32_t n_col, Arr<const I> Ap,
                   Arr<const I> Aj, Arr<I> col_offsets, Arr<I> Bp, uint32_t num_threads) {
    kv::require_size(col_idxs, n_idx, "col_idxs");
    kv::require_size(col_offsets, n_col, "col_offsets");
    kv::require_size(Bp, uint64_t(n_row) + 1, "Bp");
    if (n_row > 0) {
        kv::require_size(Ap, uint64_t(n_row) + 1, "Ap");
        kv::require_size(Aj, end_of_rows(Ap, n_row), "Aj");
    }
    I* offsets = col_offsets.data;
    const I* ap = Ap.data;
    const I* aj = Aj.data;
    I* bp = Bp.data;
    const uint32_t T = kv::team_size(num_threads, n_row);
    clear_offsets(col_offsets, n_col, T);
    count_selected_columns(col_idxs, n_idx, col_offsets, "col_idxs");
    bp[0] = 0;
    const uint64_t stored = Aj.size;
    if (T <= 1) {
        I new_nnz = 0;
        for (uint32_t i = 0; i < n_row; ++i) {
            new_nnz += selected_entries(ap, i, aj, stored, offsets, n_col);
            bp[i + 1] = new_nnz;
        }
    } else {
        kv::ErrorSlot err;
        const uint32_t chunks = kv::spread_chunks(T, n_row);
        kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
            const kv::corekit::RowRange r = row_range(ap, n_row, c, chunks);
            for (uint32_t i = r.start; i < r.end && !err.failed(); ++i)
                bp[i + 1] = selected_entries(ap, i, aj, stored, offsets, n_col);
        });
        err.rethrow_if_failed();
        for (uint32_t i = 1; i < n_row; ++i) bp[i + 1] += bp[i];
    }
    accumulate_offsets(offsets, n_col);
}

template <class S, class I>
void csr_column_index1(uint32_t n_idx, Arr<const S> col_idxs, uint32_t n_row, uint32_t n_col, Arr<const I> Ap,
                       Arr<const I> Aj, Arr<I> col_offsets, Arr<I> Bp, uint32_t num_threads) {
    column_index1(n_idx, view_as<const as_u32_t<S>>(col_idxs), n_row, n_col, Ap, Aj, col_offsets, Bp, num_threads);
}

template <class S, class I>
inline constexpr auto csr_column_index1_shared = &column_index1<as_u32_t<S>, I>;

// A column selection's tables: the running counts col_offsets (`width`
// entries) and the selection order col_order (`orders` entries), and the
// room Bj and Bx give.
template <class I>
struct Expansion {
    const I* offsets;
    const int64_t* order;
    uint64_t width, orders, room;
};

template <class I, class V>
inline Expansion<I> expansion(const Arr<const int64_t>& col_order, const Arr<const I>& col_offsets, const Arr<I>& Bj,
                              const Arr<V>& Bx) {
    return {col_offsets.data, col_order.data, col_offsets.size, col_order.size, std::min(Bj.size, Bx.size)};
}

// Column j's range of col_order is not one (decreasing, or outside it), or
// its copies do not fit the `room` left in row k's range of Bp.
template <class I>
[[noreturn, gnu::cold, gnu::noinline]] void raise_bad_expansion(const Expansion<I>& e, uint64_t k, uint64_t j,
                                                                uint64_t need, uint64_t room) {
    if (j == 0) kv::checked_index(e.offsets[0], e.orders + 1, "col_offsets");
    else kv::checked_span(e.offsets, j - 1, e.orders, "col_offsets");
    kv::check_room(need, room, k, "Bp");
    __builtin_unreachable();
}

// Writes the copies of stored entries [begin, end) (one per selection of
// each entry's column, in col_order order) from output position n on, none
// at or past `limit`; returns the next position. The columns and their
// ranges of col_order are checked; `k` is the output row, for messages.
//
// An entry whose column is selected at most once (the usual case) takes a
// branch-free path: its copy is written at n whatever it is, and n moves on
// by the number of selections. The read of col_order is clamped into the
// table and the write needs room for one, so nothing outside the arrays is
// touched; a bad range of col_order is noted and refused after the loop.
template <class I, class V>
inline I expand_entries(const I* aj, const V* ax, uint64_t begin, uint64_t end, const Expansion<I>& e, I* bj, V* bx,
                        I n, uint64_t limit, uint64_t k) {
    const I* offsets = e.offsets;
    const int64_t* col_order = e.order;
    const uint64_t width = e.width, orders = e.orders, last_order = orders ? orders - 1 : 0;
    uint64_t room = limit - uint64_t(n);
    bool bad = false;
    for (uint64_t jj = begin; jj < end; ++jj) {
        const uint64_t j = kv::checked_index(aj[jj], width, "Aj");
        const uint64_t first = uint64_t(j != 0 ? offsets[j - 1] : I(0)), last = uint64_t(offsets[j]);
        // Negative offsets read as 2^63 or more, beyond any table.
        bad |= (first > last) | (last > orders);
        const uint64_t need = last - first;
        if (need <= 1 && room != 0 && orders != 0) [[likely]] {
            bj[n] = I(col_order[std::min(first, last_order)]);
            bx[n] = ax[jj];
            n += I(need);
            room -= need;
        } else if (need != 0) {
            if ((first > last) | (last > orders) | (need > room)) raise_bad_expansion(e, k, j, need, room);
            room -= need;
            const V v = ax[jj];
            for (uint64_t s = first; s < last; ++s, ++n) {
                bj[n] = I(col_order[s]);
                bx[n] = v;
            }
        }
    }
    if (bad) [[unlikely]]
        for (uint64_t jj = begin; jj < end; ++jj) {
            const uint64_t j = kv::checked_index(aj[jj], width, "Aj");
            const uint64_t first = uint64_t(j != 0 ? offsets[j - 1] : I(0)), last = uint64_t(offsets[j]);
            if ((first > last) | (last > orders)) raise_bad_expansion(e, k, j, 0, 0);
        }
    return n;
}

// Entries the serial copying loop polls after: every 2^20.
inline constexpr uint64_t entry_poll_mask = (uint64_t(1) << 20) - 1;

template <class I, class V>
void csr_column_index2(Arr<const int64_t> col_order, Arr<const I> col_offsets, I nnz, Arr<const I> Ap,
                       Arr<const I> Aj, Arr<const V> Ax, Arr<I> Bp, Arr<I> Bj, Arr<V> Bx, uint32_t num_threads) {
    kv::require_array(col_order, "col_order");
    kv::require_array(col_offsets, "col_offsets");
    kv::require_size(Ap, 1, "Ap");
    const uint64_t n_row = Ap.size - 1;
    const uint32_t T = kv::team_size(num_threads, n_row);
    const uint64_t stored = T <= 1 ? at_least_zero(nnz) : stored_end(Ap);
    kv::require_size(Aj, stored, "Aj");
    kv::require_size(Ax, stored, "Ax");
    kv::require_size(Bp, n_row + 1, "Bp");
    const uint64_t total = at_least_zero(Bp[n_row]);
    kv::require_size(Bj, total, "Bj");
    kv::require_size(Bx, total, "Bx");
    const Expansion<I> e = expansion(col_order, col_offsets, Bj, Bx);
    const I* ap = Ap.data;
    const I* aj = Aj.data;
    const V* ax = Ax.data;
    const I* bp = Bp.data;
    I* bj = Bj.data;
    V* bx = Bx.data;
    if (T <= 1) {
        I n = 0;
        for (uint64_t jj = 0; jj < uint64_t(stored); jj += entry_poll_mask + 1) {
            n = expand_entries(aj, ax, jj, std::min(stored, jj + entry_poll_mask + 1), e, bj, bx, n, e.room, 0);
            kv::check_signals();
        }
        return;
    }
    const uint64_t entries = std::min(Aj.size, Ax.size);
    kv::ErrorSlot err;
    const uint32_t chunks = kv::spread_chunks(T, n_row);
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
        const kv::corekit::RowRange r = kv::corekit::get_thread_offset(ap, int64_t(Ap.size), c, chunks);
        for (uint32_t row = r.start; row < r.end; ++row) {
            const kv::Span sp = kv::checked_span(ap, row, entries, "Ap");
            const kv::Span dest = kv::checked_span(bp, row, e.room, "Bp");
            expand_entries(aj, ax, sp.begin, sp.end, e, bj, bx, I(dest.begin), dest.end, row);
            if ((row & poll_mask) == poll_mask && (worker_poll_failed(err) || err.failed())) break;
        }
    });
    err.rethrow_if_failed();
}

// ---- combined row-and-column selection -----------------------------------------

template <class R, class C, class I>
void outer_index1(Arr<const R> row_indices, Arr<const C> col_indices, uint32_t num_columns, Arr<const I> Ap,
                  Arr<const I> Aj, Arr<I> col_offsets, Arr<I> Bp, uint32_t num_threads) {
    kv::require_array(row_indices, "row_indices");
    kv::require_array(col_indices, "col_indices");
    kv::require_size(col_offsets, num_columns, "col_offsets");
    const uint32_t n = uint32_t(row_indices.size);
    kv::require_size(Bp, uint64_t(n) + 1, "Bp");
    if (n > 0) {
        kv::require_size(Ap, 1, "Ap");
        kv::require_size(Aj, stored_end(Ap), "Aj");
    }
    const R* rows = row_indices.data;
    const auto shown_rows = kv::written_low32(row_indices);
    I* offsets = col_offsets.data;
    const I* ap = Ap.data;
    const I* aj = Aj.data;
    I* bp = Bp.data;
    const uint32_t T = kv::team_size(num_threads, n);
    clear_offsets(col_offsets, num_columns, T);
    count_selected_columns(col_indices, col_indices.size, col_offsets, "col_indices");
    bp[0] = 0;
    const uint64_t ap_rows = Ap.size ? Ap.size - 1 : 0, stored = Aj.size;
    auto row_entries = [&](uint64_t k) {
        const uint64_t r = kv::checked_index(rows[k], ap_rows, "row_indices", shown_rows);
        return selected_entries(ap, r, aj, stored, offsets, num_columns);
    };
    if (T <= 1) {
        I total = 0;
        for (uint32_t k = 0; k < n; ++k) {
            total += row_entries(k);
            bp[k + 1] = total;
        }
    } else {
        kv::ErrorSlot err;
        const uint32_t chunks = kv::spread_chunks(T, n);
        kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
            const kv::Block b = kv::ceil_block(n, chunks, c);
            for (uint64_t k = b.begin; k < b.end && !err.failed(); ++k) bp[k + 1] = row_entries(k);
        });
        err.rethrow_if_failed();
        for (uint32_t k = 1; k < n; ++k) bp[k + 1] += bp[k];
    }
    accumulate_offsets(offsets, num_columns);
}

template <class S1, class S2, class I>
void csr_outer_index1(Arr<const S1> row_indices, Arr<const S2> col_indices, uint32_t num_columns, Arr<const I> Ap,
                      Arr<const I> Aj, Arr<I> col_offsets, Arr<I> Bp, uint32_t num_threads) {
    outer_index1(view_as<const as_u32_t<S1>>(row_indices), view_as<const as_u32_t<S2>>(col_indices), num_columns, Ap,
                 Aj, col_offsets, Bp, num_threads);
}

template <class S1, class S2, class I>
inline constexpr auto csr_outer_index1_shared = &outer_index1<as_u32_t<S1>, as_u32_t<S2>, I>;

template <class R, class I, class V>
void outer_index2(Arr<const R> row_indices, Arr<const int64_t> col_order, Arr<const I> col_offsets, I, Arr<const I> Ap,
                  Arr<const I> Aj, Arr<const V> Ax, Arr<I> Bp, Arr<I> Bj, Arr<V> Bx, uint32_t num_threads) {
    kv::require_array(row_indices, "row_indices");
    const uint32_t n = uint32_t(row_indices.size);
    if (n == 0) return;
    kv::require_array(col_order, "col_order");
    kv::require_array(col_offsets, "col_offsets");
    require_row_copy(Ap, Aj, Ax, Bp, Bj, Bx, n);
    const R* rows = row_indices.data;
    const auto shown_rows = kv::written_low32(row_indices);
    const Expansion<I> e = expansion(col_order, col_offsets, Bj, Bx);
    const I* ap = Ap.data;
    const I* aj = Aj.data;
    const V* ax = Ax.data;
    const I* bp = Bp.data;
    I* bj = Bj.data;
    V* bx = Bx.data;
    const uint64_t ap_rows = Ap.size - 1, entries = std::min(Aj.size, Ax.size);
    // Row k goes to the range Bp gives it, and must fit there.
    auto copy_selected_row = [&](uint64_t k) {
        const uint64_t r = kv::checked_index(rows[k], ap_rows, "row_indices", shown_rows);
        const kv::Span sp = kv::checked_span(ap, r, entries, "Ap");
        const kv::Span dest = kv::checked_span(bp, k, e.room, "Bp");
        expand_entries(aj, ax, sp.begin, sp.end, e, bj, bx, I(dest.begin), dest.end, k);
    };
    const uint32_t T = kv::team_size(num_threads, n);
    if (T <= 1) {
        for (uint32_t k = 0; k < n; ++k) {
            copy_selected_row(k);
            if ((k & poll_mask) == poll_mask) kv::check_signals();
        }
        return;
    }
    kv::ErrorSlot err;
    const uint32_t chunks = kv::spread_chunks(T, n);
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
        const kv::Block b = kv::ceil_block(n, chunks, c);
        for (uint64_t k = b.begin; k < b.end; ++k) {
            if (err.failed()) return;
            copy_selected_row(k);
            if ((k & poll_mask) == poll_mask) err.poll_signals();
        }
    });
    err.rethrow_if_failed();
}

template <class S, class I, class V>
void csr_outer_index2(Arr<const S> row_indices, Arr<const int64_t> col_order, Arr<const I> col_offsets, I nnz,
                      Arr<const I> Ap, Arr<const I> Aj, Arr<const V> Ax, Arr<I> Bp, Arr<I> Bj, Arr<V> Bx,
                      uint32_t num_threads) {
    outer_index2(view_as<const as_u32_t<S>>(row_indices), col_order, col_offsets, nnz, Ap, Aj, Ax, Bp, Bj, Bx,
                 num_threads);
}

template <class S, class I, class V>
inline constexpr auto csr_outer_index2_shared = &outer_index2<as_u32_t<S>, I, V>;

// ---- registry entries ---------------------------------------------------------

// Kernels whose variants share nothing run as they are.
template <class I>
inline constexpr auto get_csr_submatrix1_shared = get_csr_submatrix1<I>;
template <class I>
inline constexpr auto get_csr_submatrix1_check_shared = get_csr_submatrix1_check<I>;
template <class I>
inline constexpr auto get_csr_submatrix1_sorted_shared = get_csr_submatrix1_sorted<I>;
template <class I, class V>
inline constexpr auto get_csr_submatrix2_shared = get_csr_submatrix2<I, V>;
template <class I, class V>
inline constexpr auto get_csr_submatrix2_sorted_shared = get_csr_submatrix2_sorted<I, V>;
template <class I, class V>
inline constexpr auto csr_row_slice_shared = csr_row_slice<I, V>;
template <class I, class V>
inline constexpr auto csr_row_slice_check_shared = csr_row_slice_check<I, V>;
template <class I, class V>
inline constexpr auto csr_column_index2_shared = &csr_column_index2<I, V>;

// The declaration of `fn`: its variants are described by `fn<T...>` and run
// `fn_shared<T...>`.
#define CSRKIT_DECL(fn, axes_, ...)                                                               \
    struct fn##_fn {                                                                               \
        static constexpr const char* name = #fn;                                                   \
        static constexpr const char* params[] = {__VA_ARGS__};                                     \
        using axes = axes_;                                                                        \
        template <class... T>                                                                      \
        static constexpr auto kernel = &*fn<T...>;                                                 \
        template <class... T>                                                                      \
        static constexpr kv::CallFn call = &kv::shared_call<kernel<T...>, &*fn##_shared<T...>>;     \
    }

using index_axis = std::tuple<kv::axis<2, kv::indices>>;
using index_and_word_axes = std::tuple<kv::axis<2, kv::indices>, kv::axis<4, kv::words>>;
using row_index_axes = std::tuple<kv::axis<1, kv::selectors>, kv::axis<2, kv::indices>, kv::axis<4, kv::words>>;
using row_slice_axes = std::tuple<kv::axis<3, kv::indices>, kv::axis<5, kv::words>>;
using column_index1_axes = std::tuple<kv::axis<1, kv::selectors>, kv::axis<4, kv::indices>>;
using column_index2_axes = std::tuple<kv::axis<1, kv::indices>, kv::axis<5, kv::words>>;
using outer_index1_axes = std::tuple<kv::axis<0, kv::selectors>, kv::axis<1, kv::selectors>, kv::axis<3, kv::indices>>;
using outer_index2_axes = std::tuple<kv::axis<0, kv::selectors>, kv::axis<2, kv::indices>, kv::axis<6, kv::words>>;

#define CSRKIT_SUBMATRIX1 "n_row", "n_col", "Ap", "Aj", "ir0", "ir1", "ic0", "ic1", "Bp", "num_threads"
#define CSRKIT_SUBMATRIX2 \
    "n_row", "n_col", "Ap", "Aj", "Ax", "ir0", "ir1", "ic0", "ic1", "Bp", "Bj", "Bx", "num_threads"
#define CSRKIT_ROW_INDEX "n_row_idx", "rows", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads"
#define CSRKIT_ROW_SLICE "start", "stop", "step", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads"

CSRKIT_DECL(get_csr_submatrix1, index_axis, CSRKIT_SUBMATRIX1);
CSRKIT_DECL(get_csr_submatrix1_check, index_axis, CSRKIT_SUBMATRIX1);
CSRKIT_DECL(get_csr_submatrix1_sorted, index_axis, CSRKIT_SUBMATRIX1);
CSRKIT_DECL(get_csr_submatrix2, index_and_word_axes, CSRKIT_SUBMATRIX2);
CSRKIT_DECL(get_csr_submatrix2_sorted, index_and_word_axes, CSRKIT_SUBMATRIX2);
CSRKIT_DECL(csr_row_index, row_index_axes, CSRKIT_ROW_INDEX);
CSRKIT_DECL(csr_row_index_check, row_index_axes, CSRKIT_ROW_INDEX);
CSRKIT_DECL(csr_row_slice, row_slice_axes, CSRKIT_ROW_SLICE);
CSRKIT_DECL(csr_row_slice_check, row_slice_axes, CSRKIT_ROW_SLICE);
CSRKIT_DECL(csr_column_index1, column_index1_axes, "n_idx", "col_idxs", "n_row", "n_col", "Ap", "Aj", "col_offsets",
            "Bp", "num_threads");
CSRKIT_DECL(csr_column_index2, column_index2_axes, "col_order", "col_offsets", "nnz", "Ap", "Aj", "Ax", "Bp", "Bj",
            "Bx", "num_threads");
CSRKIT_DECL(csr_outer_index1, outer_index1_axes, "row_indices", "col_indices", "num_columns", "Ap", "Aj",
            "col_offsets", "Bp", "num_threads");
CSRKIT_DECL(csr_outer_index2, outer_index2_axes, "row_indices", "col_order", "col_offsets", "nnz", "Ap", "Aj", "Ax",
            "Bp", "Bj", "Bx", "num_threads");

}  // namespace
