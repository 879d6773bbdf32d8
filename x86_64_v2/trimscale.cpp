// trimscale: per-sample normalisation factors by the weighted trimmed mean of
// log ratios against a reference sample, in single precision throughout.
#include <cmath>
#include <cstring>
#include <vector>

#include "binding/module.hpp"

namespace {

using kv::Arr;
using kv::Arr2;

// Nearest float32 to 1e-6.
constexpr float min_abs_logR = 9.99999997e-07f;

// Floating-point counts treat NaN as zero as well, so sample_factor skips such a gene instead of
// carrying NaN into its sums.
template <class T>
inline bool is_zero_count(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return v == T(0) || std::isnan(v);
    else
        return v == T(0);
}

// Order-preserving key of a float: -0 and +0 equal, NaN after everything.
inline uint32_t sort_key(float v) {
    if (std::isnan(v)) return 0xFFFFFFFFu;
    // -0 compares equal to 0 and becomes +0 here; otherwise its key would be 0x7FFFFFFF, not the
    // 0x80000000 of +0.
    if (v == 0.0f) v = 0.0f;
    uint32_t b;
    std::memcpy(&b, &v, 4);
    // Negatives have all bits inverted, so larger magnitudes sort lower; the rest move above them
    // by gaining the top bit. -2 gives 0x3FFFFFFF, -1 gives 0x407FFFFF and 1 gives 0xBF800000.
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Scratch of one sample computation, sized once to the number of genes.
template <class T>
struct Scratch {
    std::vector<float> logR, absE, logR_rank, absE_rank;
    std::vector<T> counts, ref_counts;
    std::vector<uint32_t> indices;
    std::vector<uint32_t> keys, keys_tmp, indices_tmp;  // radix sort buffers

    explicit Scratch(size_t G)
        : logR(G), absE(G), logR_rank(G), absE_rank(G), counts(G), ref_counts(G), indices(G), keys(G), keys_tmp(G),
          indices_tmp(G) {}

    // indices[0..n) sorted so that values[indices[k]] ascends (LSD radix on
    // order-preserving keys; the order of equal values does not matter).
    void argsort(const float* values, uint32_t n) {
        uint32_t *k = keys.data(), *kt = keys_tmp.data(), *ix = indices.data(), *it = indices_tmp.data();
        for (uint32_t i = 0; i < n; ++i) {
            k[i] = sort_key(values[i]);
            ix[i] = i;
        }
        for (int shift = 0; shift < 32; shift += 8) {
            // Counts are stored one slot up, so that after the prefix sum count[b] is the first
            // output position of bucket b.
            uint32_t count[257] = {0};
            for (uint32_t i = 0; i < n; ++i) ++count[((k[i] >> shift) & 0xFF) + 1];
            if (count[((k[0] >> shift) & 0xFF) + 1] == n) continue;  // one bucket: nothing moves
            for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
            // Ascending i keeps the scatter stable, which preserves the order set by the lower
            // bytes in earlier passes.
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t pos = count[(k[i] >> shift) & 0xFF]++;
                kt[pos] = k[i];
                it[pos] = ix[i];
            }
            std::swap(k, kt);
            std::swap(ix, it);
        }
        // Skipped passes do not swap the buffers, so an odd number of executed passes leaves the
        // result in indices_tmp.
        if (ix != indices.data()) std::memcpy(indices.data(), ix, n * sizeof(uint32_t));
    }

    // 1-based average ranks by retained position; a run takes in every value
    // neither less nor greater than its first.
    void average_ranks(const float* values, float* ranks, uint32_t n) {
        argsort(values, n);
        const uint32_t* ix = indices.data();
        uint32_t j = 0;
        while (j < n) {
            float v = values[ix[j]];
            uint32_t i = j + 1;
            while (i < n && !(values[ix[i]] < v) && !(values[ix[i]] > v)) ++i;
            // The run fills sorted positions j to i-1, that is ranks j+1 to i, whose mean is
            // (i+j+1)/2. With j = 2 and i = 4, ranks 3 and 4 give 3.5.
            float r = float(uint32_t(i + j + 1)) * 0.5f;
            for (uint32_t k = j; k < i; ++k) ranks[ix[k]] = r;
            j = i;
        }
    }
};

// The rank window [lo, hi] left after trimming `trim` of n at each end.
inline void window(uint32_t n, float trim, uint32_t& lo, uint32_t& hi) {
    // The cut is rounded down: n = 10 and trim = 0.25 give t = 2 and the window [3, 8]. A trim of
    // 0.5 gives [6, 5], which keeps nothing.
    uint32_t t = uint32_t(uint64_t(kv::trunc_to_i64_or(float(n) * trim, 0)));
    lo = t + 1;
    hi = n - t;
}

// Read-only values shared by every sample and thread. The two pointers borrow vectors owned by
// calc_trimscale, which must outlive all sample_factor calls.
struct Inputs {
    uint32_t G, ref_sample;
    float A_cutoff, logratio_trim, sum_trim, inverse_ref_library_size;
    const float* inverse_relative_library_size;
    const float* log_normalized_X_ref;
};

// Filters the genes into the front of the scratch arrays, ranks them by logR and absE, and
// averages logR over the genes inside both rank windows. Returns 1 when no usable average exists.
template <class XT, class LT>
float sample_factor(const Arr2<const XT>& X, const Arr<LT>& library_size, const Inputs& in, uint32_t s,
                    Scratch<XT>& sc) {
    const float inverse_library_size = 1.0f / kv::to_f32(library_size[s]);
    const float irl = in.inverse_relative_library_size[s];
    const XT* ref = X.row(in.ref_sample);
    const XT* row = X.row(s);
    uint32_t n = 0;
    bool large_enough_logR = false;
    for (uint32_t g = 0; g < in.G; ++g) {
        XT ref_count = ref[g];
        if (is_zero_count(ref_count)) continue;
        XT count = row[g];
        if (is_zero_count(count)) continue;
        float q = kv::to_f32(count) / kv::to_f32(ref_count);
        // q * irl equals (count / library) / (ref_count / ref library). Counts 20 and 10 with
        // libraries 2000 and 1000 give 2 * 0.5 = 1, so logR is 0.
        float logR_ = log2f(q * irl);
        float absE_ = (log2f(kv::to_f32(count) * inverse_library_size) + in.log_normalized_X_ref[g]) * 0.5f;
        // The negated comparison also drops a NaN absE, which `absE_ <= A_cutoff` would let
        // through.
        if (!(in.A_cutoff < absE_)) continue;
        sc.logR[n] = logR_;
        sc.absE[n] = absE_;
        sc.counts[n] = count;
        sc.ref_counts[n] = ref_count;
        ++n;
        if (std::fabs(logR_) >= min_abs_logR) large_enough_logR = true;
    }
    // Also covers n == 0, so the ranking below has at least one gene.
    if (!large_enough_logR) return 1.0f;

    uint32_t loL, hiL, loS, hiS;
    window(n, in.logratio_trim, loL, hiL);
    window(n, in.sum_trim, loS, hiS);
    sc.average_ranks(sc.logR.data(), sc.logR_rank.data(), n);
    sc.average_ranks(sc.absE.data(), sc.absE_rank.data(), n);

    const float total_inverse_library_size = inverse_library_size + in.inverse_ref_library_size;
    const float fLoL = float(loL), fHiL = float(hiL), fLoS = float(loS), fHiS = float(hiS);
    float acc = 0.0f, total_weight = 0.0f;
    for (uint32_t k = 0; k < n; ++k) {
        float rL = sc.logR_rank[k], rS = sc.absE_rank[k];
        // Tied genes share one rank, so a tie is kept or dropped whole in each window, whatever
        // order the sort left it in.
        if (!(fLoL <= rL && rL <= fHiL && fLoS <= rS && rS <= fHiS)) continue;
        float variance = (1.0f / kv::to_f32(sc.ref_counts[k]) + 1.0f / kv::to_f32(sc.counts[k])) - total_inverse_library_size;
        float weight = 1.0f / variance;
        total_weight += weight;
        // Divides by the variance rather than multiplying by the already rounded weight; swapping
        // the two can change the last bits of the result.
        acc += sc.logR[k] / variance;
    }
    // The total stays 0 when no gene lies in both windows.
    if (total_weight == 0.0f || std::isnan(total_weight)) return 1.0f;
    return exp2f(acc / total_weight);
}

template <class XT, class LT>
void calc_trimscale(Arr2<const XT> X, float logratio_trim, float sum_trim, float A_cutoff, uint32_t ref_sample,
                    Arr<float> trimscale, Arr<LT> library_size, uint32_t num_threads) {
    kv::require_array(X, "X");
    // Row and gene indices are 32-bit from here on, so this check must come before the narrowing
    // below.
    if (X.rows >= (uint64_t(1) << 32) || X.cols >= (uint64_t(1) << 32))
        kv::raise(PyExc_ValueError, "X must have fewer than 2**32 rows and columns");
    const uint32_t N = uint32_t(X.rows), G = uint32_t(X.cols);
    if (N == 0 || G == 0) kv::raise_null_array();
    kv::require_size(trimscale, N, "trimscale");
    kv::require_size(library_size, N, "library_size");
    if (ref_sample >= N) kv::raise(PyExc_ValueError, "ref_sample must be below the number of rows of X");

    std::vector<float> irl(N), lnr(G);
    const float ref_lib = kv::to_f32(library_size[ref_sample]);
    for (uint32_t s = 0; s < N; ++s) irl[s] = ref_lib / kv::to_f32(library_size[s]);
    const float inverse_ref_library_size = 1.0f / ref_lib;
    const XT* ref = X.row(ref_sample);
    // A zero reference count gives -infinity here, but sample_factor skips that gene before
    // reading the entry.
    for (uint32_t g = 0; g < G; ++g) lnr[g] = log2f(kv::to_f32(ref[g]) * inverse_ref_library_size);
    const Inputs in{G, ref_sample, A_cutoff, logratio_trim, sum_trim, inverse_ref_library_size, irl.data(), lnr.data()};

    const uint32_t T = kv::team_size(num_threads, N);
    if (T <= 1) {
        Scratch<XT> sc(G);
        for (uint32_t s = 0; s < N; ++s) trimscale[s] = sample_factor(X, library_size, in, s, sc);
    } else {
        // Samples stand alone: a few chunks per thread.
        const uint32_t chunks = kv::spread_chunks(T, N);
        kv::ErrorSlot err;
        kv::run_chunks(T, chunks, err, kv::OnError::finish, [&](uint32_t c) {
            // The product is formed in 64 bits so it cannot wrap. Neighbouring chunks share a
            // boundary: N = 10 in 4 chunks gives [0,2), [2,5), [5,7) and [7,10).
            const uint32_t start = uint32_t(uint64_t(c) * N / chunks);
            const uint32_t end = c == chunks - 1 ? N : uint32_t(uint64_t(c + 1) * N / chunks);
            Scratch<XT> sc(G);  // a failure here leaves the whole range untouched
            for (uint32_t s = start; s < end; ++s) trimscale[s] = sample_factor(X, library_size, in, s, sc);
        });
        // Must come before the normalisation, which reads every sample's factor.
        err.rethrow_if_failed();
    }

    // Summed serially in sample order, so the rounding does not depend on the number of threads.
    float sum = 0.0f;
    for (uint32_t s = 0; s < N; ++s) sum = sum + logf(trimscale[s]);
    // The reciprocal of the factors' geometric mean, which makes their product 1 up to rounding:
    // factors 2 and 8 give scale 0.25, hence 0.5 and 2.
    const float scale = expf((-1.0f / float(N)) * sum);
    for (uint32_t s = 0; s < N; ++s) trimscale[s] = scale * trimscale[s];
    // The caller receives library size times normalised factor, not the bare factor: a library of
    // 2000 with factor 0.5 yields 1000.
    for (uint32_t s = 0; s < N; ++s) trimscale[s] = kv::to_f32(library_size[s]) * trimscale[s];
}

// X's element type varies slowest, then library_size's.
using counts_and_library_sizes =
    std::tuple<kv::axis<0, kv::numbers>, kv::axis<6, kv::types<int64_t, uint64_t, float, double>>>;
KV_GENERIC(calc_trimscale, counts_and_library_sizes, "X", "logratio_trim", "sum_trim", "A_cutoff", "ref_sample",
           "trimscale", "library_size", "num_threads");

int module_body(PyObject* module) {
    kv::add_function<calc_trimscale_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
