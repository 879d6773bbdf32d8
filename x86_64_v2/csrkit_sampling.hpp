// csrkit's sampling kernels: matrix values at given (row, column) pairs.
//
// csrkit.cpp includes this header after its shared helpers and after
// csrkit_selection.hpp (whose selector and search helpers it uses), inside no
// namespace. The declarations at the end are registered by csrkit.cpp in its
// registry order.
//
// The 448 variants come from the type lists of their axes. Each is a thin
// wrapper: integer values are summed as unsigned words of their width (the
// same bits, without signed overflow), canonical sampling only moves words,
// and selectors of one width share their reading (as_index_t), so only the
// combinations that differ in machine code get a kernel of their own.
#pragma once

#include "binding/shared_call.hpp"


namespace {

enum class Sampling { scan, sorted, canonical };

// The type a value is summed in: integers as unsigned words of their width.
template <class N>
struct sum_type {
    using type = N;
};
template <class N>
    requires std::is_integral_v<N>
struct sum_type<N> {
    using type = std::make_unsigned_t<N>;
};
template <class N>
using sum_t = typename sum_type<N>::type;

// The value at (i, j) of one sample. Selectors are read through their
// as_index_t types, so the plain conversions below are the intended ones.
// The row of a sample is checked against Ap's `rows`, its pointers against
// the `stored` entries of Aj and Ax.
template <class I>
struct to_index {
    template <class R>
    I operator()(R v) const { return I(v); }
};

template <Sampling M, class I, class X, class R1, class R2>
inline X sample_at(const I* ap, const I* aj, const X* ax, const R1* bi, const R2* bj, uint64_t n, uint64_t rows,
                   uint64_t stored, bool bi_signed) {
    const uint64_t row = kv::checked_index(bi[n], rows, "Bi", kv::as_written<to_index<I>>{bi_signed});
    const kv::Span sp = kv::checked_span_or_empty(ap, row, stored, "Ap");
    const I j = I(bj[n]);
    const I row_start = I(sp.begin), row_end = I(sp.end);
    X x = X(0);
    if (row_start >= row_end) return x;
    if constexpr (M == Sampling::scan) {
        for (I jj = row_start; jj < row_end; ++jj)
            if (aj[jj] == j) x = x + ax[jj];
    } else {
        I offset = lower_bound_in(aj, row_start, row_end, j);
        if constexpr (M == Sampling::canonical) {
            if (offset < row_end && aj[offset] == j) x = ax[offset];
        } else {
            for (; offset < row_end && aj[offset] == j; ++offset) x = x + ax[offset];
        }
    }
    return x;
}

// The arrays of one call, untyped, for the shared driver below.
struct SampleJob {
    const void *ap, *aj, *ax, *bi, *bj;
    void* bx;
    uint64_t rows, stored;  // Ap's rows, the entries Aj and Ax both hold
    bool bi_signed;         // how the caller wrote Bi, for messages
};

// Samples [begin, end) of a job; with `err`, stops once a failure is stored.
using SampleBlock = void (*)(const SampleJob&, uint64_t, uint64_t, const kv::ErrorSlot*);

template <Sampling M, class I, class X, class R1, class R2>
void sample_block(const SampleJob& job, uint64_t begin, uint64_t end, const kv::ErrorSlot* err) {
    const I* ap = static_cast<const I*>(job.ap);
    const I* aj = static_cast<const I*>(job.aj);
    const X* ax = static_cast<const X*>(job.ax);
    const R1* bi = static_cast<const R1*>(job.bi);
    const R2* bj = static_cast<const R2*>(job.bj);
    X* bx = static_cast<X*>(job.bx);
    if (err) {
        for (uint64_t s = begin; s < end; ++s) {
            if (err->failed()) return;
            bx[s] = sample_at<M>(ap, aj, ax, bi, bj, s, job.rows, job.stored, job.bi_signed);
        }
    } else {
        for (uint64_t s = begin; s < end; ++s)
            bx[s] = sample_at<M>(ap, aj, ax, bi, bj, s, job.rows, job.stored, job.bi_signed);
    }
}

// Length of an array argument, and whether it was None.
struct Extent {
    size_t size;
    bool none;
    template <class T>
    explicit Extent(const Arr<T>& a) : size(a.size), none(a.none) {}
};

inline void require_extent(const Extent& e, uint64_t needed, const char* name) {
    Arr<const char> a;
    a.size = e.size;
    a.none = e.none;
    kv::require_size(a, needed, name);
}

// Checks the sizes a call touches, then runs its n samples in the calling
// thread or on a team, polling for signals after every sample s with
// s % 8192 == 8191: blocks end there, so the typed code is only the sample
// loop.
[[gnu::noinline]] inline void run_samples(const SampleJob& job, uint64_t n, uint64_t stored, const Extent (&sizes)[5],
                                          uint32_t num_threads, bool polls, SampleBlock block) {
    require_extent(sizes[0], stored, "Aj");
    require_extent(sizes[1], stored, "Ax");
    require_extent(sizes[2], n, "Bi");
    require_extent(sizes[3], n, "Bj");
    require_extent(sizes[4], n, "Bx");
    const uint32_t T = kv::team_size(num_threads, n);
    if (T <= 1) {
        for (uint64_t b = 0; b < n;) {
            const uint64_t e = std::min(n, (b | poll_mask) + 1);
            block(job, b, e, nullptr);
            if (polls && ((e - 1) & poll_mask) == poll_mask) kv::check_signals();
            b = e;
        }
        return;
    }
    const uint32_t chunks = kv::spread_chunks(T, n);
    kv::ErrorSlot err;
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
        const kv::Block share = kv::ceil_block(n, chunks, c);
        for (uint64_t b = share.begin; b < share.end;) {
            const uint64_t e = std::min(share.end, (b | poll_mask) + 1);
            block(job, b, e, polls ? &err : nullptr);
            if (err.failed()) return;
            if (polls && ((e - 1) & poll_mask) == poll_mask) err.poll_signals();
            b = e;
        }
    });
    err.rethrow_if_failed();
}

template <Sampling M, class I, class X, class R1, class R2>
void sample_values(uint32_t, Arr<const I> Ap, Arr<const I> Aj, Arr<const X> Ax, I n_samples, Arr<const R1> Bi,
                   Arr<const R2> Bj, Arr<X> Bx, uint32_t num_threads) {
    if (n_samples <= 0) return;
    kv::require_size(Ap, 2, "Ap");
    const SampleJob job{Ap.data,     Aj.data, Ax.data, Bi.data, Bj.data, Bx.data, Ap.size - 1,
                        std::min(Aj.size, Ax.size), Bi.written_signed};
    const Extent sizes[5] = {Extent(Aj), Extent(Ax), Extent(Bi), Extent(Bj), Extent(Bx)};
    run_samples(job, uint64_t(n_samples), stored_end(Ap), sizes, num_threads, M != Sampling::canonical,
                &sample_block<M, I, X, R1, R2>);
}

template <Sampling M, class I, class N, class S1, class S2>
inline constexpr auto shared_kernel = &sample_values<M, I, sum_t<N>, as_index_t<I, S1>, as_index_t<I, S2>>;

// A variant as its signature shows it; variants that differ only in
// signedness or in the kind of their words run the same sample_values.
template <Sampling M, class I, class N, class S1, class S2>
void sample_variant(uint32_t n_row, Arr<const I> Ap, Arr<const I> Aj, Arr<const N> Ax, I n_samples, Arr<const S1> Bi,
                    Arr<const S2> Bj, Arr<N> Bx, uint32_t num_threads) {
    shared_kernel<M, I, N, S1, S2>(n_row, Ap, Aj, view_as<const sum_t<N>>(Ax), n_samples,
                                   view_as<const as_index_t<I, S1>>(Bi), view_as<const as_index_t<I, S2>>(Bj),
                                   view_as<sum_t<N>>(Bx), num_threads);
}

template <Sampling M>
struct sampling_decl {
    static constexpr const char* params[] = {"n_row", "Ap", "Aj", "Ax", "n_samples", "Bi", "Bj", "Bx", "num_threads"};
    template <class I, class N, class S1, class S2>
    static constexpr auto kernel = &sample_variant<M, I, N, S1, S2>;
    template <class I, class N, class S1, class S2>
    static constexpr kv::CallFn call = &kv::shared_call<kernel<I, N, S1, S2>, shared_kernel<M, I, N, S1, S2>>;
};

struct csr_sample_values_fn : sampling_decl<Sampling::scan> {
    static constexpr const char* name = "csr_sample_values";
    using axes = std::tuple<kv::axis<1, kv::indices>, kv::axis<3, kv::numbers>, kv::axis<5, kv::selectors>,
                            kv::axis<6, kv::selectors>>;
};

struct csr_sample_values_canonical_fn : sampling_decl<Sampling::canonical> {
    static constexpr const char* name = "csr_sample_values_canonical";
    using axes = std::tuple<kv::axis<1, kv::indices>, kv::axis<3, kv::words>, kv::axis<5, kv::selectors>,
                            kv::axis<6, kv::selectors>>;
};

struct csr_sample_values_sorted_fn : sampling_decl<Sampling::sorted> {
    static constexpr const char* name = "csr_sample_values_sorted";
    using axes = std::tuple<kv::axis<1, kv::indices>, kv::axis<3, kv::numbers>, kv::axis<5, kv::selectors>,
                            kv::axis<6, kv::selectors>>;
};

}  // namespace
