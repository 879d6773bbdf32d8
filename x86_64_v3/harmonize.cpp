// harmonize: batch integration of principal components (soft clustering under
// a batch-diversity penalty, alternating with a per-cluster ridge correction),
// L2 row normalisation, and cell-type transfer by neighbour votes.
//
// harmony runs in two forms: `harmony` splits every pass into chunks of cells
// whose partial results are reduced in chunk order, so its results do not
// depend on the thread count; `harmony_original` runs in the calling thread
// and updates whole blocks of cells at a time.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <immintrin.h>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"
#include "binding/scipy_blas.hpp"

namespace {

using kv::Arr;
using kv::Arr2;
using kv::Flag;
namespace ck = kv::corekit;

constinit PyObject* print_function = nullptr;

// ---- dense products -----------------------------------------------------------

// C = alpha op(A) op(B) + beta C for row-major matrices: the column-major
// product C^T = op(B)^T op(A)^T formed in C's memory. C must not overlap A, B.
void matmul(const float* A, uint64_t a_rows, uint64_t a_cols, const float* B, uint64_t b_rows, uint64_t b_cols,
            float* C, bool transpose_A, bool transpose_B, float alpha, float beta) {
    const int m = int(transpose_B ? b_rows : b_cols);
    const int n = int(transpose_A ? a_cols : a_rows);
    const int k = int(transpose_B ? b_cols : b_rows);
    kv::scipy::sgemm(transpose_B ? 'T' : 'N', transpose_A ? 'T' : 'N', m, n, k, alpha, B, int(b_cols), A,
                     int(a_cols), beta, C, m);
}

// y = alpha op(A) x + beta y for a row-major A.
void blas_matvec(const float* A, uint64_t rows, uint64_t cols, const float* x, float* y, bool transpose, float alpha,
                 float beta) {
    kv::scipy::sgemv(transpose ? 'N' : 'T', int(cols), int(rows), alpha, A, int(cols), x, 1, beta, y, 1);
}

// ---- single-precision exp and log, eight lanes at a time -------------------------------

// Both reduce the argument and evaluate a polynomial of single-precision
// accuracy (within about an ulp); lanes outside the range the reduction
// covers (overflow, underflow to subnormals, zero, negatives, infinities,
// not-a-number) take the C library's expf or logf, so the edge values are
// those of the library.
// The lanes of `result` outside `ok` recomputed by the library function f.
template <class F>
inline __m256 with_library_edges(__m256 x, __m256 result, __m256 ok, F f) {
    const int good = _mm256_movemask_ps(ok);
    if (good == 0xFF) [[likely]]
        return result;
    alignas(32) float in[8], out[8];
    _mm256_store_ps(in, x);
    _mm256_store_ps(out, result);
    for (int l = 0; l < 8; ++l)
        if (!(good >> l & 1)) out[l] = f(in[l]);
    return _mm256_load_ps(out);
}

inline __m256 exp8(__m256 x) {
    const __m256 lo = _mm256_set1_ps(-87.33654f), hi = _mm256_set1_ps(88.37626f);
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(x, lo, _CMP_GE_OQ), _mm256_cmp_ps(x, hi, _CMP_LE_OQ));
    // (Lanes outside [lo, hi] are recomputed below, so x needs no clamping.)
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.693359375f), x);
    r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), r);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(r, r), r);
    y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    const __m256 result = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
    return with_library_edges(x, result, ok, [](float v) { return std::exp(v); });
}

inline __m256 log8(__m256 x) {
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(1.17549435e-38f), _CMP_GE_OQ),
                                    _mm256_cmp_ps(x, _mm256_set1_ps(3.40282347e+38f), _CMP_LE_OQ));
    const __m256i bits = _mm256_castps_si256(x);
    // x = m 2^e with m in [0.5, 1)
    __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126)));
    __m256 m = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F000000)));
    // m below sqrt(1/2): use 2m - 1 and e - 1, so that the argument lies in [sqrt(1/2) - 1, sqrt(2) - 1)
    const __m256 small = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
    e = _mm256_sub_ps(e, _mm256_and_ps(small, _mm256_set1_ps(1.0f)));
    const __m256 t = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(small, m)), _mm256_set1_ps(1.0f));
    const __m256 z = _mm256_mul_ps(t, t);
    __m256 y = _mm256_set1_ps(7.0376836292e-2f);
    y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(-1.1514610310e-1f));
    y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(1.1676998740e-1f));
    y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(-1.2420140846e-1f));
    y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(1.4249322787e-1f));
    y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(-1.6668057665e-1f));
    y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(2.0000714765e-1f));
    y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(-2.4999993993e-1f));
    y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(3.3333331174e-1f));
    y = _mm256_mul_ps(_mm256_mul_ps(y, t), z);
    y = _mm256_fmadd_ps(e, _mm256_set1_ps(-2.12194440e-4f), y);
    y = _mm256_fmadd_ps(z, _mm256_set1_ps(-0.5f), y);
    __m256 result = _mm256_add_ps(t, y);
    result = _mm256_fmadd_ps(e, _mm256_set1_ps(0.693359375f), result);
    return with_library_edges(x, result, ok, [](float v) { return std::log(v); });
}

// out[k] = f(in[k]) for k < n, eight at a time (the last ones padded), so
// that every element takes the same path whatever its position.
template <class F>
inline void map8(const float* in, float* out, uint64_t n, F f) {
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, f(_mm256_loadu_ps(in + k)));
    if (k < n) {
        alignas(32) float tail[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        std::memcpy(tail, in + k, (n - k) * sizeof(float));
        _mm256_store_ps(tail, f(_mm256_load_ps(tail)));
        std::memcpy(out + k, tail, (n - k) * sizeof(float));
    }
}

// out[k] = f(a[k], b[k]) for k < n, eight at a time, the last ones padded as
// in map8.
template <class F>
inline void zip8(const float* a, const float* b, float* out, uint64_t n, F f) {
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, f(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k)));
    if (k < n) {
        alignas(32) float ta[8] = {1, 1, 1, 1, 1, 1, 1, 1}, tb[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        std::memcpy(ta, a + k, (n - k) * sizeof(float));
        std::memcpy(tb, b + k, (n - k) * sizeof(float));
        _mm256_store_ps(ta, f(_mm256_load_ps(ta), _mm256_load_ps(tb)));
        std::memcpy(out + k, ta, (n - k) * sizeof(float));
    }
}

// ---- sums side by side -------------------------------------------------------------------

// v[i][j] becomes v[j][i].
inline void transpose8(__m256* v) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    v[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    v[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    v[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    v[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    v[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    v[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    v[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    v[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// sums[j] = the n entries of rows[j] added left to right from 0, for m <= 8
// rows. Eight columns of the eight rows are transposed so that one vector
// addition advances every row's sum by one entry.
inline void row_sums(const float* const* rows, uint32_t m, uint64_t n, float* sums) {
    const float* p[8];
    for (uint32_t j = 0; j < 8; ++j) p[j] = rows[j < m ? j : 0];  // rows beyond m repeat row 0
    __m256 s = _mm256_setzero_ps();
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256 v[8];
        for (int j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(p[j] + k);
        transpose8(v);
        for (int i = 0; i < 8; ++i) s = _mm256_add_ps(s, v[i]);
    }
    alignas(32) float out[8];
    _mm256_store_ps(out, s);
    for (uint32_t j = 0; j < m; ++j) {
        for (uint64_t x = k; x < n; ++x) out[j] += p[j][x];
        sums[j] = out[j];
    }
}

// A row of raw weights normalised by inv = 1 / (their sum) into `out` (which
// may be `raw`), the fused products inv raw[k] added to sums[k] and to Ob[k].
inline void scale_and_count(const float* raw, float inv, float* out, float* __restrict sums, float* __restrict Ob,
                            uint64_t n) {
    const __m256 vinv = _mm256_set1_ps(inv);
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 r = _mm256_loadu_ps(raw + k);
        _mm256_storeu_ps(out + k, _mm256_mul_ps(r, vinv));
        _mm256_storeu_ps(sums + k, _mm256_fmadd_ps(vinv, r, _mm256_loadu_ps(sums + k)));
        _mm256_storeu_ps(Ob + k, _mm256_fmadd_ps(vinv, r, _mm256_loadu_ps(Ob + k)));
    }
    for (; k < n; ++k) {
        const float r = raw[k];
        out[k] = r * inv;
        sums[k] = std::fma(inv, r, sums[k]);
        Ob[k] = std::fma(inv, r, Ob[k]);
    }
}

// Adds the objective's terms of n assignments p (cosines c), in order: p - p c
// (fused) to kerr and p log p to ent (the product rounded, or fused with the
// addition when `fused`).
inline void add_terms(const float* p, const float* c, uint64_t n, bool fused, float& kerr, float& ent) {
    for (uint64_t y = 0; y < n; y += 8) {
        const uint64_t m = std::min<uint64_t>(8, n - y);
        alignas(32) float logs[8];
        map8(p + y, logs, m, log8);
        for (uint64_t i = 0; i < m; ++i) {
            const float q = p[y + i];
            kerr += std::fma(-q, c[y + i], q);
            ent = fused ? std::fma(q, logs[i], ent) : ent + logs[i] * q;
        }
    }
}

// The objective's k-means and entropy sums of m <= 8 chunks at once. Lane j
// holds len[j] assignments p[j] and their cosines c[j] in cell and cluster
// order, and adds, in that order, p - p c (fused) to kerr[j] and p log p to
// ent[j] (the product rounded, or fused with the addition when `fused`).
// Eight positions of the eight lanes are transposed so that one vector
// addition advances every lane's sum by one term; each lane keeps its order.
inline void lane_terms(const float* const* p, const float* const* c, const uint64_t* len, uint32_t m, bool fused,
                       float* kerr, float* ent) {
    const float* P[8];
    const float* C[8];
    uint64_t common = len[0];
    alignas(32) float ks[8], es[8];
    for (uint32_t j = 0; j < 8; ++j) {
        const uint32_t from = j < m ? j : 0;  // lanes beyond m repeat lane 0 and are dropped
        P[j] = p[from];
        C[j] = c[from];
        common = std::min(common, len[from]);
        ks[j] = kerr[from];
        es[j] = ent[from];
    }
    __m256 kv = _mm256_load_ps(ks), ev = _mm256_load_ps(es);
    uint64_t x = 0;
    for (; x + 8 <= common; x += 8) {
        __m256 q[8], cs[8];
        for (int j = 0; j < 8; ++j) {
            q[j] = _mm256_loadu_ps(P[j] + x);
            cs[j] = _mm256_loadu_ps(C[j] + x);
        }
        transpose8(q);
        transpose8(cs);
        for (int i = 0; i < 8; ++i) {
            kv = _mm256_add_ps(kv, _mm256_fnmadd_ps(q[i], cs[i], q[i]));
            const __m256 lg = log8(q[i]);
            ev = fused ? _mm256_fmadd_ps(q[i], lg, ev) : _mm256_add_ps(ev, _mm256_mul_ps(lg, q[i]));
        }
    }
    _mm256_store_ps(ks, kv);
    _mm256_store_ps(es, ev);
    // Each lane's last terms one by one.
    for (uint32_t j = 0; j < m; ++j) {
        add_terms(P[j] + x, C[j] + x, len[j] - x, fused, ks[j], es[j]);
        kerr[j] = ks[j];
        ent[j] = es[j];
    }
}

// ---- row normalisation ------------------------------------------------------------

// One row scaled to unit length; `in` may be `out` (the row is read first).
inline void normalize_row(const float* in, float* out, uint64_t cols) {
    float sum = 0.0f;
    for (uint64_t j = 0; j < cols; ++j) sum += in[j] * in[j];  // each square rounded
    const float scale = 1.0f / std::sqrt(sum);
    for (uint64_t j = 0; j < cols; ++j) out[j] = scale * in[j];
}

void normalize_row_range(const float* in, float* out, uint64_t cols, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) normalize_row(in + i * cols, out + i * cols, cols);
}

// Runs body(begin, end) over `items` in spans of a few per thread, on at
// most T threads, with the interpreter lock released: threads take the spans
// as they come, so a thread that the system holds back delays the call by the
// span it holds only, and the call never waits for a thread that has not
// started (the helper pool). Every result is written per item, so the spans
// fix nothing. Failures are left in `err`.
template <class Body>
void run_spans(uint64_t items, uint32_t T, kv::ErrorSlot& err, Body&& body) {
    const uint32_t spans = uint32_t(std::min<uint64_t>(items, uint64_t(T) * 8));
    kv::run_chunks(T, spans, err, kv::OnError::stop,
                   [&](uint32_t x) { body(items * x / spans, items * (x + 1) / spans); });
}

void normalize_rows_inplace(float* m, uint64_t rows, uint64_t cols) { normalize_row_range(m, m, cols, 0, rows); }

void normalize_rows(Arr2<const float> arr, Arr2<float> out, uint32_t num_threads, Flag is_mac) {
    kv::require_array(arr, "arr");
    kv::require_array(out, "out");
    const uint64_t rows = arr.rows, cols = arr.cols;
    if (rows > 0 && cols > 0 && (out.rows < rows || out.cols != cols))
        kv::raisef(PyExc_ValueError, "out has shape (%llu, %llu), but (%llu, %llu) is needed",
                   (unsigned long long)out.rows, (unsigned long long)out.cols, (unsigned long long)rows,
                   (unsigned long long)cols);
    const uint64_t T = std::min<uint64_t>(rows, num_threads);
    if (T <= 1 && !is_mac) {
        normalize_row_range(arr.data, out.data, cols, 0, rows);
        return;
    }
    kv::ErrorSlot err;  // nothing in the body fails
    run_spans(rows, kv::team_size(kv::all_if_zero(uint32_t(T)), rows), err,
              [&](uint64_t begin, uint64_t end) { normalize_row_range(arr.data, out.data, cols, begin, end); });
}

// ---- label transfer -----------------------------------------------------------------

void label_transfer(Arr2<const uint32_t> neighbors, Arr<const uint32_t> original_cell_type_column,
                    uint32_t num_cell_types, Arr<uint32_t> cell_types, Arr<float> confidences,
                    Arr<uint32_t> next_best_cell_types, Arr<float> next_best_confidences, uint32_t num_threads) {
    kv::require_array(neighbors, "neighbors");
    kv::require_array(original_cell_type_column, "original_cell_type_column");
    // The vote compares types 0 and 1 first.
    if (num_cell_types < 2)
        kv::raisef(PyExc_ValueError, "num_cell_types is %u, but at least 2 cell types are needed", num_cell_types);
    const uint64_t num_cells = neighbors.rows, num_neighbors = neighbors.cols;
    if (num_cells > UINT32_MAX || num_neighbors > UINT32_MAX)
        kv::raise(PyExc_ValueError, "neighbors has 2^32 or more rows or columns");
    kv::require_size(cell_types, num_cells, "cell_types");
    kv::require_size(confidences, num_cells, "confidences");
    const bool runner_up = !next_best_cell_types.empty();
    if (runner_up) {
        kv::require_size(next_best_cell_types, num_cells, "next_best_cell_types");
        kv::require_size(next_best_confidences, num_cells, "next_best_confidences");
    }
    const uint64_t num_reference = original_cell_type_column.size;
    const uint32_t* types = original_cell_type_column.data;
    // Types above the highest code present get no vote and can neither win nor
    // come second (types 0 and 1 precede them): the counters stop there.
    uint32_t num_counted = 2;
    for (uint64_t r = 0; r < num_reference; ++r)
        num_counted = std::max(num_counted, uint32_t(kv::checked_index(types[r], num_cell_types,
                                                                         "original_cell_type_column") + 1));
    const float inv_num_neighbors = 1.0f / float(num_neighbors);

    kv::ErrorSlot err;
    auto vote = [&](uint32_t* counts, uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            if (err.failed()) return;
            std::fill(counts, counts + num_counted, 0u);
            const uint32_t* row = neighbors.row(i);
            for (uint64_t j = 0; j < num_neighbors; ++j)
                ++counts[types[kv::checked_index(row[j], num_reference, "neighbors")]];
            uint32_t best = 0, second = 1;
            if (counts[1] > counts[0]) best = 1, second = 0;
            for (uint32_t t = 2; t < num_counted; ++t) {
                if (counts[t] > counts[best]) {
                    second = best;
                    best = t;
                } else if (counts[t] > counts[second]) {
                    second = t;
                }
            }
            cell_types[i] = best;
            confidences[i] = float(counts[best]) * inv_num_neighbors;
            if (runner_up) {
                next_best_cell_types[i] = second;
                next_best_confidences[i] = float(counts[second]) * inv_num_neighbors;
            }
        }
    };
    const uint32_t T = kv::team_size(num_threads, num_cells);
    if (T <= 1) {
        std::vector<uint32_t> counts(num_counted);
        vote(counts.data(), 0, num_cells);
        return;
    }
    run_spans(num_cells, T, err, [&](uint64_t begin, uint64_t end) {
        std::vector<uint32_t> counts(num_counted);
        vote(counts.data(), begin, end);
    });
    err.rethrow_if_failed();
}

// ---- harmony: arguments, sizes, working arrays ---------------------------------------

struct Settings {
    uint32_t num_batches, max_iterations, max_clustering_iterations;
    float block_proportion, tolerance;
    bool early_stopping;
    float clustering_tolerance, theta, tau, alpha, sigma;
    uint32_t chunk_size;
    uint64_t seed;
    bool verbose;
};

struct Sizes {
    uint64_t N, d, K, B;
    uint64_t chunk;       // cells per chunk (chunk_size, at most N)
    uint64_t num_chunks;  // ceil(N / chunk)
    uint64_t block_size;  // cells per block, at most N
    uint64_t num_blocks;
    uint64_t max_chunks_per_block;
};

// A zero-filled working array of a * b * c elements; MemoryError when the
// size cannot be held.
template <class T = float>
std::vector<T> zeros(uint64_t a, uint64_t b = 1, uint64_t c = 1) {
    uint64_t n;
    if (__builtin_mul_overflow(a, b, &n) || __builtin_mul_overflow(n, c, &n) || n > PTRDIFF_MAX / sizeof(T))
        throw std::bad_alloc();
    return std::vector<T>(n);
}

template <class A>
void require_shape(const A& a, uint64_t rows, uint64_t cols, const char* name) {
    if (a.rows != rows || a.cols != cols)
        kv::raisef(PyExc_ValueError, "%s has shape (%llu, %llu), but (%llu, %llu) is needed", name,
                   (unsigned long long)a.rows, (unsigned long long)a.cols, (unsigned long long)rows,
                   (unsigned long long)cols);
}

// Checks the arguments and derives the sizes; nothing is written before.
// `num_threads` is 1 for the serial form.
Sizes check_arguments(const Arr2<const float>& PCs, const Arr2<float>& Z, const Arr2<float>& Y, const Arr2<float>& R,
                      const Arr<const uint32_t>& batch_labels, const Settings& s, uint32_t num_threads) {
    kv::require_array(PCs, "PCs");
    kv::require_array(Z, "Z");
    kv::require_array(Y, "Y");
    kv::require_array(R, "R");
    kv::require_array(batch_labels, "batch_labels");
    Sizes z{};
    z.N = Z.rows;
    z.d = Z.cols;
    z.K = Y.rows;
    z.B = s.num_batches;
    if (s.chunk_size == 0) kv::raise(PyExc_ValueError, "chunk_size must be at least 1");
    if (!(s.block_proportion >= 0.0f)) kv::raise(PyExc_ValueError, "block_proportion must be positive");
    const float blocks = std::ceil(float(z.N) * s.block_proportion);
    z.block_size = !(blocks >= 1.0f) ? 0 : blocks >= float(z.N) ? z.N : uint64_t(blocks);
    if (z.N == 0 || z.d == 0 || z.K == 0 || z.B == 0 || num_threads == 0 || z.block_size == 0) kv::raise_null_array();
    // The products take their extents as int.
    if (z.N > INT32_MAX || z.d > INT32_MAX || z.K > INT32_MAX)
        kv::raise(PyExc_ValueError, "Z and Y must have fewer than 2^31 rows and columns");
    // More batches than cells leaves batches without cells, and the batch-wise
    // arrays would grow without bound.
    if (z.B > z.N)
        kv::raisef(PyExc_ValueError, "num_batches is %llu, more than the %llu cells", (unsigned long long)z.B,
                   (unsigned long long)z.N);
    require_shape(PCs, z.N, z.d, "PCs");
    require_shape(Y, z.K, z.d, "Y");
    require_shape(R, z.N, z.K, "R");
    if (batch_labels.size != z.N)
        kv::raisef(PyExc_ValueError, "batch_labels has %llu elements, but Z has %llu rows",
                   (unsigned long long)batch_labels.size, (unsigned long long)z.N);
    z.chunk = std::min<uint64_t>(s.chunk_size, z.N);
    z.num_chunks = (z.N + z.chunk - 1) / z.chunk;
    z.num_blocks = (z.N + z.block_size - 1) / z.block_size;
    z.max_chunks_per_block = (z.block_size + z.chunk - 1) / z.chunk;
    // Batch labels are write indices of every batch-wise sum.
    kv::check_all_below(batch_labels.data, z.N, z.B, "batch_labels");
    return z;
}

// The calling thread's interpreter lock, released and taken back as the run
// goes; held again when the run ends, however it ends.
class Lock {
    PyThreadState* saved_ = nullptr;

   public:
    Lock() = default;
    Lock(const Lock&) = delete;
    ~Lock() { acquire(); }
    void release() {
        if (!saved_) saved_ = kv::release_lock();
    }
    void acquire() {
        if (saved_) {
            kv::take_lock(saved_);
            saved_ = nullptr;
        }
    }
    // Runs f with the lock held; a throwing f leaves it held.
    template <class F>
    void held(F&& f) {
        const bool was_released = saved_ != nullptr;
        acquire();
        f();
        if (was_released) release();
    }
};

// ---- progress messages ------------------------------------------------------------------

using kv::with_commas;

// Python's format(v, ".2f"), from the C library: the text needs neither the
// interpreter nor its lock. (Both round the exact value half to even; Python
// drops the sign of a NaN.)
std::string two_decimals(float v) {
    if (std::isnan(v)) return "nan";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", double(v));
    return text;
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

void print_line(const std::string& line) {
    PyObject* text = PyUnicode_FromStringAndSize(line.data(), Py_ssize_t(line.size()));
    PyObject* r = text ? PyObject_CallOneArg(print_function, text) : nullptr;
    Py_XDECREF(text);
    if (!r) throw kv::py_error{};
    Py_DECREF(r);
}

struct Metrics {
    float objective = 0.0f, kmeans_error = 0.0f, entropy_term = 0.0f, diversity_penalty = 0.0f;

    std::string text() const {
        return "objective = " + two_decimals(objective) + " (k-means error = " + two_decimals(kmeans_error) +
               ", entropy term = " + two_decimals(entropy_term) + ", diversity penalty = " +
               two_decimals(diversity_penalty) + ")";
    }
};

// ---- harmony: what both forms share -----------------------------------------------------------

struct Common {
    const Settings& s;
    const Sizes z;
    const float* PCs;
    float* Z;
    float* Y;
    float* R;
    const uint32_t* labels;

    std::vector<int32_t> N_b = zeros<int32_t>(z.B);
    std::vector<float> Pr_b = zeros(z.B), theta_batch = zeros(z.B);
    std::vector<uint32_t> cell_order = zeros<uint32_t>(z.N);
    std::vector<uint32_t> order_labels = zeros<uint32_t>(z.N);  // the batches in cell order
    std::vector<float> E = zeros(z.B, z.K), O = zeros(z.B, z.K), diversity = zeros(z.B, z.K);
    std::vector<float> cluster_diversity_penalty = zeros(z.K);
    const uint64_t group;  // clusters per pass of the correction
    std::vector<uint32_t> batch_cells;
    std::vector<uint64_t> batch_starts;
    std::vector<float> inv_cov_2 = zeros(z.B + 1, z.B + 1), inv_cov_1 = zeros(z.B + 1, z.B + 1),
                       inv_cov = zeros(group, z.B + 1, z.B + 1);
    std::vector<float> W = zeros(z.K, z.B + 1, z.d);
    std::vector<char> included = zeros<char>(group, z.B), solved = zeros<char>(group);
    std::vector<float> ridge_chunk_sums, R_scaled_PCs = zeros(group, z.d, z.B + 1);
    const float two_over_sigma = 2.0f / s.sigma;
    const float exp_neg_two_over_sigma = std::exp(-2.0f / s.sigma);
    uint64_t state = ck::slots.srand(s.seed);

    Metrics metrics;
    float past_clustering_objectives[3] = {0.0f, 0.0f, 0.0f};
    Lock lock;
    kv::ErrorSlot err;
    kv::PhaseTeam* team = nullptr;  // the call's team; null in the calling thread alone
    bool last_correction = false;   // the call ends after the correction under way

    Common(const Settings& settings, const Sizes& sizes, const float* pcs, float* z_, float* y, float* r,
           const uint32_t* batch_labels, uint64_t correction_chunks)
        : s(settings), z(sizes), PCs(pcs), Z(z_), Y(y), R(r), labels(batch_labels),
          group(ridge_group(sizes, correction_chunks)),
          ridge_chunk_sums(zeros(correction_chunks, group * z.B, z.d)) {}

    // Clusters whose ridge sums one pass over the cells forms: as many as the
    // chunk sums' budget allows (the larger of the centroids' chunk sums and
    // 2^24 floats).
    static uint64_t ridge_group(const Sizes& z, uint64_t chunks) {
        const uint64_t budget = std::max(chunks * z.K * z.d, uint64_t(1) << 24);
        return std::clamp<uint64_t>(budget / (chunks * z.B * z.d), 1, z.K);
    }

    // Cells per batch; the counts must account for every cell (the counting
    // entry reports its own failures only on the console).
    void count_batches(uint32_t num_threads) {
        ck::slots.bin_count_nogil_u32(kv::native_view<const uint32_t>(labels, int64_t(z.N)),
                                      kv::native_view<int32_t>(N_b.data(), int64_t(z.B)), num_threads);
        uint64_t total = 0;
        for (int32_t n : N_b) total += uint32_t(n);
        if (total != z.N) throw std::bad_alloc();
    }

    void batch_weights() {
        for (uint64_t b = 0; b < z.B; ++b) {
            const float n_b = float(uint32_t(N_b[b]));
            Pr_b[b] = n_b / float(z.N);
            if (s.tau != 0.0f && !std::isnan(s.tau)) {
                const float c = -1.0f / (float(z.K) * s.tau);
                const float e = std::exp(c * n_b);
                theta_batch[b] = std::fma(-e, e, 1.0f) * s.theta;
            } else {
                theta_batch[b] = s.theta;
            }
        }
    }

    // Inside-out shuffle: one draw per cell.
    void shuffle() {
        for (uint64_t j = 0; j < z.N; ++j) {
            const uint32_t r = ck::slots.randint(uint32_t(j + 1), &state);
            cell_order[j] = cell_order[r];
            cell_order[r] = uint32_t(j);
        }
        for (uint64_t j = 0; j < z.N; ++j) order_labels[j] = labels[cell_order[j]];
    }

    // The diversity penalty before its factor sigma. The serial form adds the
    // per-cluster penalties in two eight-lane accumulators.
    float diversity_sum(bool lanes) {
        const uint64_t BK = z.B * z.K;
        for (uint64_t x = 0; x < BK; ++x) {
            const float e = E[x], o = O[x];
            diversity[x] = o * std::log(((e + o) + 1.0f) / (e + 1.0f));
        }
        blas_matvec(diversity.data(), z.B, z.K, theta_batch.data(), cluster_diversity_penalty.data(), true, 1.0f, 0.0f);
        const float* p = cluster_diversity_penalty.data();
        float total = 0.0f;
        uint64_t k = 0;
        if (lanes && z.K >= 16) {
            float a[8] = {}, b[8] = {};
            for (; k + 16 <= z.K; k += 16)
                for (int l = 0; l < 8; ++l) {
                    a[l] += p[k + l];
                    b[l] += p[k + 8 + l];
                }
            for (int l = 0; l < 8; ++l) a[l] += b[l];
            total = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
        }
        for (; k < z.K; ++k) total += p[k];
        return total;
    }

    void form_objective(float kmeans_sum, float entropy_sum, float div_sum, bool serial_form) {
        metrics.kmeans_error = kmeans_sum + kmeans_sum;
        metrics.entropy_term = s.sigma * entropy_sum;
        metrics.diversity_penalty = s.sigma * div_sum;
        metrics.objective = serial_form ? std::fma(s.sigma, entropy_sum + div_sum, metrics.kmeans_error)
                                        : std::fma(s.sigma, div_sum, metrics.entropy_term + metrics.kmeans_error);
    }

    // ---- row kernels of the clustering step ----

    // First assignments of the n cells from i0 (cosines in `cos`), their sums
    // into R_sums and the batch-by-cluster counts `Ob`; unless kerr is null,
    // also the objective's terms of the cells (rounded entropy products).
    void initial_rows(uint64_t i0, uint64_t n, const float* cos, float* R_sums, float* Ob, float* kerr, float* ent) const {
        const uint64_t K = z.K;
        const float tos = two_over_sigma;
        for (uint64_t r0 = 0; r0 < n; r0 += 8) {
            const uint32_t m = uint32_t(std::min<uint64_t>(8, n - r0));
            float* rows[8];
            for (uint32_t j = 0; j < m; ++j) {
                float* Ri = rows[j] = R + (i0 + r0 + j) * K;
                const float* c = cos + (r0 + j) * K;
                for (uint64_t k = 0; k < K; ++k) Ri[k] = std::fma(tos, c[k], -tos);
                map8(Ri, Ri, K, exp8);
            }
            float sums[8];
            row_sums(rows, m, K, sums);
            for (uint32_t j = 0; j < m; ++j) {
                const uint64_t i = i0 + r0 + j;
                scale_and_count(rows[j], 1.0f / sums[j], rows[j], R_sums, Ob + uint64_t(labels[i]) * K, K);
                if (kerr) add_terms(rows[j], cos + (r0 + j) * K, K, false, *kerr, *ent);
            }
        }
    }

    // The objective's k-means and entropy terms of the n cells from i0.
    void objective_rows(uint64_t i0, uint64_t n, const float* cos, float& kerr, float& ent) const {
        add_terms(R + i0 * z.K, cos, n * z.K, false, kerr, ent);
    }

    // Takes the n cells at positions p0.. of cell_order out of the counts:
    // their soft counts add to R_sums, their assignments leave `Ob`, and
    // their rows of R are gathered into Rg, and of Z into Zg unless Zg is null.
    void take_out(uint64_t p0, uint64_t n, float* R_sums, float* Ob, float* Zg, float* Rg) const {
        const uint64_t K = z.K, d = z.d;
        const uint32_t* cells = cell_order.data() + p0;
        // The rows lie scattered: each is fetched a few cells ahead.
        constexpr uint64_t ahead = 16;
        for (uint64_t r = 0; r < std::min(n, ahead); ++r) fetch_rows(cells[r], Zg);
        for (uint64_t r = 0; r < n; ++r) {
            if (r + ahead < n) fetch_rows(cells[r + ahead], Zg);
            std::memcpy(Rg + r * K, R + cells[r] * K, K * sizeof(float));
            if (Zg) std::memcpy(Zg + r * d, Z + cells[r] * d, d * sizeof(float));
        }
        const uint32_t* batches = order_labels.data() + p0;
        for (uint64_t r = 0; r < n; ++r) {
            const float* Ri = Rg + r * K;
            float* __restrict Obi = Ob + uint64_t(batches[r]) * K;
            uint64_t k = 0;
            for (; k + 8 <= K; k += 8) {
                const __m256 x = _mm256_loadu_ps(Ri + k);
                _mm256_storeu_ps(R_sums + k, _mm256_add_ps(_mm256_loadu_ps(R_sums + k), x));
                _mm256_storeu_ps(Obi + k, _mm256_sub_ps(_mm256_loadu_ps(Obi + k), x));
            }
            for (; k < K; ++k) {
                R_sums[k] += Ri[k];
                Obi[k] -= Ri[k];
            }
        }
    }

    // Starts loading a cell's row of R (and of Z) into the cache.
    void fetch_rows(uint64_t cell, bool with_Z) const {
        prefetch(R + cell * z.K, z.K);
        if (with_Z) prefetch(Z + cell * z.d, z.d);
    }

    // (A function of prefetches alone counts as free of effects for the
    // compiler, which then drops its calls; the asm statements stay.)
    static void prefetch(const float* p, uint64_t n) {
        const char* a = reinterpret_cast<const char*>(p);
        const char* end = reinterpret_cast<const char*>(p + n);
        for (; a < end; a += 64) asm volatile("prefetcht0 %0" : : "m"(*a));
        asm volatile("prefetcht0 %0" : : "m"(end[-1]));
    }

    // The penalty factor of a batch in a cluster, given its expected and
    // observed soft counts without the cells being re-assigned.
    float ratio_of(float e, float o, float theta_b) const {
        return std::pow((e + 1.0f) / ((e + o) + 1.0f), theta_b) * exp_neg_two_over_sigma;
    }

    // New assignments of the cells taken out (scaled cosines in `scaled`,
    // which is overwritten, penalty factors in `ratio`), put back into R_sums
    // and `Ob`.
    void put_back(uint64_t p0, uint64_t n, float* scaled, const float* ratio, float* R_sums, float* Ob) const {
        const uint64_t K = z.K;
        for (uint64_t r0 = 0; r0 < n; r0 += 8) {
            const uint32_t m = uint32_t(std::min<uint64_t>(8, n - r0));
            float* rows[8];
            for (uint32_t j = 0; j < m; ++j) {
                float* x = rows[j] = scaled + (r0 + j) * K;
                const float* q = ratio + uint64_t(order_labels[p0 + r0 + j]) * K;
                zip8(x, q, x, K, [](__m256 v, __m256 f) { return _mm256_mul_ps(exp8(v), f); });
            }
            float sums[8];
            row_sums(rows, m, K, sums);
            for (uint32_t j = 0; j < m; ++j) {
                scale_and_count(rows[j], 1.0f / sums[j], R + uint64_t(cell_order[p0 + r0 + j]) * K, R_sums,
                                Ob + uint64_t(order_labels[p0 + r0 + j]) * K, K);
            }
        }
    }

    // ---- correction ----
    //
    // Clusters are solved in groups of `group`: one pass over the cells forms
    // the ridge sums of a whole group, each cluster's sums still accumulated
    // cell by cell in cell order and reduced in chunk order.

    // The inverse of cluster k's ridge system into `inverse`, the batches it
    // includes into `included` (inv_cov_2 holds the identity on entry, except
    // its last row). False when the system is singular (no batch included, or
    // no penalty): the cluster then corrects nothing.
    bool cluster_system(uint64_t k, float* inverse, char* included) {
        const uint64_t B = z.B, B1 = B + 1;
        std::fill(inv_cov_1.begin(), inv_cov_1.end(), 0.0f);
        float factor = 0.0f;
        for (uint64_t b = 0; b < B; ++b) {
            const float o = O[b * z.K + k], e = E[b * z.K + k];
            const uint32_t n_b = uint32_t(N_b[b]);
            // A batch without cells has nothing to correct: it would divide 0 by 0.
            included[b] = n_b != 0 && o >= float(n_b) * 1e-5f;
            if (!included[b]) {
                inv_cov_2[B * B1 + b] = 0.0f;
                continue;
            }
            const float x = std::fma(s.alpha, e, o);
            inv_cov_1[b * B1 + b] = 1.0f / x;
            const float r = o / x;
            inv_cov_2[B * B1 + b] = -r;
            factor = factor + std::fma(-o, r, o);
        }
        if (factor == 0.0f) return false;
        const float f = 1.0f / factor;
        inv_cov_1[B * B1 + B] = f;
        for (uint64_t b = 0; b < B; ++b) inv_cov_1[B * B1 + b] = f * inv_cov_2[B * B1 + b];
        matmul(inv_cov_1.data(), B1, B1, inv_cov_2.data(), B1, B1, inverse, true, false, 1.0f, 0.0f);
        return true;
    }

    // The correction's chunk c, its cells grouped by batch, each batch's in
    // cell order: batch b's are batch_cells[batch_starts[c (B + 1) + b] ...
    // batch_starts[c (B + 1) + b + 1]).
    void group_cells_by_batch(uint64_t chunk, uint64_t num_chunks) {
        if (!batch_cells.empty()) return;
        const uint64_t B = z.B;
        batch_cells = zeros<uint32_t>(z.N);
        batch_starts = zeros<uint64_t>(num_chunks, B + 1);
        region(num_chunks, [&](uint32_t, uint64_t c) {
            const uint64_t begin = c * chunk, end = std::min(z.N, begin + chunk);
            uint64_t* starts = batch_starts.data() + c * (B + 1);
            for (uint64_t i = begin; i < end; ++i) ++starts[labels[i] + 1];
            starts[0] = begin;
            for (uint64_t b = 0; b < B; ++b) starts[b + 1] += starts[b];
            std::vector<uint64_t> next(starts, starts + B);
            for (uint64_t i = begin; i < end; ++i) batch_cells[next[labels[i]]++] = uint32_t(i);
        });
    }

    // The lanes below `valid` (at most 8) of a vector.
    static __m256i tail_mask(uint64_t valid) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(std::min<uint64_t>(valid, 8))), lane);
    }

    // Mask of the lanes of the last of nv vectors from component v0 that lie
    // below d.
    __m256i last_mask(uint64_t v0, uint64_t nv) const { return tail_mask(z.d - v0 - (nv - 1) * 8); }

    // Splits the components into tiles of at most `widest` vectors, as even
    // as possible, and runs tile(v0, vectors) for each.
    template <class Tile>
    void component_tiles(uint64_t widest, Tile&& tile) const {
        const uint64_t vectors = (z.d + 7) / 8, tiles = (vectors + widest - 1) / widest;
        for (uint64_t t = 0, v = 0; t < tiles; ++t) {
            const uint64_t nv = vectors * (t + 1) / tiles - vectors * t / tiles;
            tile(v * 8, nv);
            v += nv;
        }
    }

    // Sums of R[i][k0 + j] PCs[i][v] (fused, in the order of `cells`) for
    // j < TK and TV vectors of components from v0, into out[j stride + v].
    template <int TK, int TV>
    void ridge_tile(const uint32_t* cells, uint64_t n, uint64_t k0, uint64_t v0, float* out, uint64_t stride) const {
        const uint64_t d = z.d, K = z.K;
        const __m256i tail = last_mask(v0, TV);
        __m256 acc[TK][TV];
#pragma GCC unroll 4
        for (int j = 0; j < TK; ++j)
#pragma GCC unroll 4
            for (int u = 0; u < TV; ++u) acc[j][u] = _mm256_setzero_ps();
        for (uint64_t x = 0; x < n; ++x) {
            const uint64_t i = cells[x];
            const float* pc = PCs + i * d + v0;
            __m256 p[TV];
#pragma GCC unroll 4
            for (int u = 0; u < TV; ++u)
                p[u] = u + 1 < TV ? _mm256_loadu_ps(pc + 8 * u) : _mm256_maskload_ps(pc + 8 * u, tail);
            const float* r = R + i * K + k0;
#pragma GCC unroll 4
            for (int j = 0; j < TK; ++j) {
                const __m256 w = _mm256_broadcast_ss(r + j);
#pragma GCC unroll 4
                for (int u = 0; u < TV; ++u) acc[j][u] = _mm256_fmadd_ps(w, p[u], acc[j][u]);
            }
        }
        for (int j = 0; j < TK; ++j)
            for (int u = 0; u < TV; ++u) {
                float* o = out + j * stride + v0 + 8 * u;
                if (u + 1 < TV)
                    _mm256_storeu_ps(o, acc[j][u]);
                else
                    _mm256_maskstore_ps(o, tail, acc[j][u]);
            }
    }

    template <int TV>
    void ridge_tile(const uint32_t* cells, uint64_t n, uint64_t k0, uint64_t tk, uint64_t v0, float* out,
                    uint64_t stride) const {
        switch (tk) {
            case 4: ridge_tile<4, TV>(cells, n, k0, v0, out, stride); break;
            case 3: ridge_tile<3, TV>(cells, n, k0, v0, out, stride); break;
            case 2: ridge_tile<2, TV>(cells, n, k0, v0, out, stride); break;
            default: ridge_tile<1, TV>(cells, n, k0, v0, out, stride); break;
        }
    }

    // R-weighted component sums by batch of correction chunk c for the g
    // clusters from k0, into `sums` (g x B rows of d): sums[j][b][v] is
    // R[i][k0 + j] PCs[i][v] added by fused multiply-adds over the chunk's
    // cells i of batch b in cell order. Tiles of four clusters by up to three
    // vectors of components keep their sums in registers over a batch's cells.
    void ridge_rows(uint64_t k0, uint64_t g, uint64_t c, float* sums) const {
        const uint64_t d = z.d, B = z.B;
        const uint64_t* starts = batch_starts.data() + c * (B + 1);
        for (uint64_t b = 0; b < B; ++b) {
            const uint32_t* cells = batch_cells.data() + starts[b];
            const uint64_t n = starts[b + 1] - starts[b];
            component_tiles(3, [&](uint64_t v0, uint64_t nv) {
                for (uint64_t j0 = 0; j0 < g; j0 += 4) {
                    const uint64_t tk = std::min<uint64_t>(4, g - j0);
                    float* out = sums + (j0 * B + b) * d;
                    if (nv == 3)
                        ridge_tile<3>(cells, n, k0 + j0, tk, v0, out, B * d);
                    else if (nv == 2)
                        ridge_tile<2>(cells, n, k0 + j0, tk, v0, out, B * d);
                    else
                        ridge_tile<1>(cells, n, k0 + j0, tk, v0, out, B * d);
                }
            });
        }
    }

    // One cluster's R_scaled_PCs (d x (B + 1)) from the chunks' sums
    // (`stride` apart): each included batch's sums added in chunk order, the
    // excluded ones 0, and the total of the included batches last. `rows`
    // ((B + 1) x d) holds them by batch on the way.
    void ridge_reduce(const float* sums, uint64_t stride, uint64_t num_chunks, const char* included, float* rows,
                      float* scaled) const {
        const uint64_t B = z.B, d = z.d;
        float* total = rows + B * d;
        std::fill(rows, rows + (B + 1) * d, 0.0f);
        for (uint64_t b = 0; b < B; ++b) {
            if (!included[b]) continue;
            float* sum = rows + b * d;
            for (uint64_t c = 0; c < num_chunks; ++c) {
                const float* part = sums + c * stride + b * d;
                for (uint64_t v = 0; v < d; ++v) sum[v] += part[v];
            }
            for (uint64_t v = 0; v < d; ++v) total[v] += sum[v];
        }
        for (uint64_t v = 0; v < d; ++v)
            for (uint64_t b = 0; b <= B; ++b) scaled[v * (B + 1) + b] = rows[b * d + v];
    }

    // Rows of Z of TV vectors from component v0 for two cells of batch b (the
    // same cell twice when i1 = i2): PCs less every cluster's batch offset,
    // subtracted cluster by cluster with the rows in registers.
    template <int TV>
    void correct_tile(uint64_t i1, uint64_t i2, uint64_t b, uint64_t v0) const {
        const uint64_t d = z.d, K = z.K, B1 = z.B + 1;
        const __m256i tail = last_mask(v0, TV);
        auto load = [&](const float* p, int u) {
            return u + 1 < TV ? _mm256_loadu_ps(p + 8 * u) : _mm256_maskload_ps(p + 8 * u, tail);
        };
        __m256 a1[TV], a2[TV];
#pragma GCC unroll 6
        for (int u = 0; u < TV; ++u) {
            a1[u] = load(PCs + i1 * d + v0, u);
            a2[u] = load(PCs + i2 * d + v0, u);
        }
        const float* R1 = R + i1 * K;
        const float* R2 = R + i2 * K;
        const float* Wb = W.data() + b * d + v0;
        for (uint64_t k = 0; k < K; ++k) {
            const __m256 r1 = _mm256_broadcast_ss(R1 + k), r2 = _mm256_broadcast_ss(R2 + k);
            const float* w = Wb + k * B1 * d;
#pragma GCC unroll 6
            for (int u = 0; u < TV; ++u) {
                const __m256 wv = load(w, u);
                a1[u] = _mm256_fnmadd_ps(wv, r1, a1[u]);
                a2[u] = _mm256_fnmadd_ps(wv, r2, a2[u]);
            }
        }
        for (int u = 0; u < TV; ++u) {
            float* z1 = Z + i1 * d + v0 + 8 * u;
            float* z2 = Z + i2 * d + v0 + 8 * u;
            if (u + 1 < TV) {
                _mm256_storeu_ps(z2, a2[u]);
                _mm256_storeu_ps(z1, a1[u]);
            } else {
                _mm256_maskstore_ps(z2, tail, a2[u]);
                _mm256_maskstore_ps(z1, tail, a1[u]);
            }
        }
    }

    // Z = PCs less every cluster's batch offsets, for the cells of correction
    // chunk c, batch by batch (so that the batch's coefficients stay in the
    // cache), two cells at a time.
    void correct_rows(uint64_t c) const {
        const uint64_t B = z.B;
        const uint64_t* starts = batch_starts.data() + c * (B + 1);
        for (uint64_t b = 0; b < B; ++b) {
            for (uint64_t x = starts[b]; x < starts[b + 1]; x += 2) {
                const uint64_t i1 = batch_cells[x], i2 = batch_cells[std::min(x + 1, starts[b + 1] - 1)];
                component_tiles(6, [&](uint64_t v0, uint64_t nv) {
                    switch (nv) {
                        case 6: correct_tile<6>(i1, i2, b, v0); break;
                        case 5: correct_tile<5>(i1, i2, b, v0); break;
                        case 4: correct_tile<4>(i1, i2, b, v0); break;
                        case 3: correct_tile<3>(i1, i2, b, v0); break;
                        case 2: correct_tile<2>(i1, i2, b, v0); break;
                        default: correct_tile<1>(i1, i2, b, v0); break;
                    }
                });
            }
        }
    }

    // The correction step: cells in `num_chunks` chunks of `chunk` (ridge sums
    // per chunk, reduced in chunk order), on the call's team.
    void correct(uint64_t chunk, uint64_t num_chunks) {
        const uint64_t B = z.B, B1 = B + 1, d = z.d, stride = group * B * d;
        group_cells_by_batch(chunk, num_chunks);
        std::fill(inv_cov_2.begin(), inv_cov_2.end(), 0.0f);
        for (uint64_t b = 0; b < B1; ++b) inv_cov_2[b * B1 + b] = 1.0f;
        for (uint64_t k0 = 0; k0 < z.K; k0 += group) {
            const uint64_t g = std::min(group, z.K - k0);
            bool any = false;
            for (uint64_t j = 0; j < g; ++j) {
                solved[j] = cluster_system(k0 + j, inv_cov.data() + j * B1 * B1, included.data() + j * B);
                any |= solved[j] != 0;
            }
            if (any) {
                region(num_chunks,
                       [&](uint32_t, uint64_t c) { ridge_rows(k0, g, c, ridge_chunk_sums.data() + c * stride); });
            }
            // Each cluster's sums and coefficients.
            region(g, [&](uint32_t, uint64_t j) {
                float* Wk = W.data() + (k0 + j) * B1 * d;
                if (!solved[j]) {
                    std::fill(Wk, Wk + B1 * d, 0.0f);
                    return;
                }
                float* scaled = R_scaled_PCs.data() + j * d * B1;
                ridge_reduce(ridge_chunk_sums.data() + j * B * d, stride, num_chunks, included.data() + j * B, Wk,
                             scaled);
                matmul(inv_cov.data() + j * B1 * B1, B1, B1, scaled, d, B1, Wk, false, true, 1.0f, 0.0f);
            });
        }
        // The call's last phase when the run ends with this correction: the
        // members may leave once its chunks are gone.
        if (team && last_correction) team->next_phase_is_last();
        region(num_chunks, [&](uint32_t, uint64_t c) { correct_rows(c); });
    }

    // body(member, begin, end) over the spans of `grain` items (the last one
    // shorter): a phase of the call's team, whose members take the spans as
    // they come, so that a thread that the system holds back delays the
    // phase by the span it holds only; without a team, in the calling thread.
    // Every result is written per item, so who runs which span changes
    // nothing; `member` only picks scratch. The lock stays as it is (a team
    // runs without it).
    template <class Body>
    void region_spans(uint64_t items, uint64_t grain, Body&& body) {
        const uint64_t spans = (items + grain - 1) / grain;
        auto span = [&](uint64_t x, uint32_t member) { body(member, x * grain, std::min(items, (x + 1) * grain)); };
        if (team) {
            team->phase(spans, span);
            return;
        }
        try {
            for (uint64_t x = 0; x < spans; ++x) span(x, 0);
        } catch (...) {
            err.capture_current_exception();
        }
        if (err.failed()) {  // the lock is taken outside the handler: see kv::FetchedError
            lock.acquire();
            err.rethrow_if_failed();
        }
    }

    // body(member, item) for every item, a few items per span for each member.
    template <class Body>
    void region(uint64_t items, Body&& body) {
        const uint64_t members = team ? team->size() : 1;
        const uint64_t grain = std::max<uint64_t>(1, items / (std::max<uint64_t>(1, std::min(members, items)) * 16));
        region_spans(items, grain, [&](uint32_t member, uint64_t begin, uint64_t end) {
            for (uint64_t x = begin; x < end; ++x) body(member, x);
        });
    }

    // ---- loops, tests, messages ----

    void poll() {
        if (team)
            team->poll_signals();
        else if (kv::signal_poll_due())
            lock.held([] {
                if (kv::poll_signals_locked() < 0) throw kv::py_error{};
            });
    }

    // Prints the line that line() forms, when verbose: a quiet run forms no
    // text, and a printed line is formed with the lock held.
    template <class Line>
    void say(Line&& line) {
        if (s.verbose) lock.held([&] { print_line(line()); });
    }

    // The window test over the last three objectives; true when converged.
    bool clustering_converged(uint32_t iteration) {
        float* p = past_clustering_objectives;
        const float objective = metrics.objective;
        if (iteration <= 3) {
            p[iteration - 1] = objective;
            return false;
        }
        if (!(p[0] - objective >= s.clustering_tolerance * std::fabs((p[2] + p[1]) + p[0]))) return true;
        p[0] = p[1];
        p[1] = p[2];
        p[2] = objective;
        return false;
    }

    // The outer loop of both forms. `D` supplies sweep() (centroids and block
    // updates), objective(), correct() and normalize_Z(); `poll_first` polls
    // before the objective is formed rather than after.
    template <class D>
    void outer_loop(D& form, bool poll_first) {
        float prev_objective = metrics.objective;
        const uint32_t max_iterations = s.max_iterations;
        for (uint32_t iteration = 1; iteration <= max_iterations; ++iteration) {
            for (uint32_t ci = 1; ci <= s.max_clustering_iterations; ++ci) {
                form.sweep();
                if (poll_first) poll();
                const bool needed = s.early_stopping || ci == s.max_clustering_iterations;
                if (needed) form.objective(ci < s.max_clustering_iterations);
                if (!poll_first) poll();
                if (s.early_stopping) {
                    say([&] { return "Clustering iteration " + with_commas(ci) + ": " + metrics.text(); });
                    if (clustering_converged(ci)) break;
                }
            }
            // Whether the run ends after this correction is known before it.
            last_correction = iteration == max_iterations ||
                              !(prev_objective - metrics.objective >= s.tolerance * std::fabs(prev_objective));
            form.correct();
            say([&] {
                if (max_iterations == 2147483647u)
                    return "Completed " + with_commas(iteration) + " iteration" + plural(iteration) + ": " +
                           metrics.text();
                return "Completed " + with_commas(iteration) + " of " + with_commas(max_iterations) + " iteration" +
                       plural(max_iterations) + ": " + metrics.text();
            });
            const float objective = metrics.objective;
            if (!(prev_objective - objective >= s.tolerance * std::fabs(prev_objective))) {
                say([&] {
                    return "Reached convergence after " + with_commas(iteration) + " iteration" + plural(iteration);
                });
                return;
            }
            poll();
            prev_objective = objective;
            if (iteration < max_iterations) form.normalize_Z();
        }
        say([&] {
            return "Failed to converge after " + with_commas(max_iterations) + " iteration" + plural(max_iterations);
        });
    }

    void initialization_done() {
        say([&] { return "Initialization is complete: objective = " + two_decimals(metrics.objective); });
        poll();
    }
};

// ---- harmony with a thread team ---------------------------------------------------------------

struct Chunked : Common {
    const uint32_t threads;
    const uint32_t slabs = kv::team_size(threads, z.num_chunks);  // the widest chunk team
    std::vector<float> kmeans_errors = zeros(z.num_chunks), entropy_terms = zeros(z.num_chunks);
    std::vector<float> R_sums = zeros(std::max(z.num_chunks, z.max_chunks_per_block), z.K);
    std::vector<float> delta_O = zeros(std::max(z.num_chunks, z.max_chunks_per_block), z.B, z.K);
    std::vector<float> delta_E = zeros(z.max_chunks_per_block, z.B, z.K),
                       ratio = zeros(z.max_chunks_per_block, z.B, z.K);
    std::vector<float> Y_chunk = zeros(z.num_chunks, z.K, z.d);
    bool Y_chunk_ready = false;  // formed by the last objective for the next centroids
    // Chunks whose objective sums run side by side, within a scratch budget.
    const uint32_t lanes = uint32_t(std::clamp<uint64_t>((uint64_t(1) << 20) / (z.chunk * z.K), 1, 8));
    std::vector<float> distances = zeros(slabs, lanes * z.chunk, z.K);
    // Products of a block's chunks formed ahead by threads waiting for the
    // block before it, two blocks' worth. A slot's state names the block whose
    // product it holds, counted over the whole call (blocks_before + bi):
    // 2 b + 1 while being formed, 2 b + 2 when ready; it only grows.
    uint64_t blocks_before = 0;
    const uint64_t early_slots = std::min(z.max_chunks_per_block, (uint64_t(1) << 22) / (z.chunk * z.K));
    std::vector<float> early_products = zeros(2 * early_slots, z.chunk, z.K);
    std::vector<std::atomic<uint64_t>> early_state = zeros<std::atomic<uint64_t>>(2 * early_slots);
    // The rows of Z in cell order, so that a block's chunk is one stretch of
    // rows; refreshed whenever Z has changed.
    std::vector<float> Z_ordered = zeros(z.N, z.d);
    bool Z_ordered_stale = true;

    Chunked(const Settings& st, const Sizes& sz, const float* pcs, float* z_, float* y, float* r, const uint32_t* lb,
            uint32_t num_threads)
        : Common(st, sz, pcs, z_, y, r, lb, sz.num_chunks), threads(num_threads) {}

    uint64_t chunk_end(uint64_t c) const { return std::min(z.N, (c + 1) * z.chunk); }
    float* distances_of(uint32_t share, uint32_t lane = 0) {
        return distances.data() + (uint64_t(share) * lanes + lane) * z.chunk * z.K;
    }

    // Cosines of cells [c0, c0 + n) with the centroids into a slab of the share.
    float* cosines(uint32_t share, uint32_t lane, uint64_t c0, uint64_t n) {
        float* dist = distances_of(share, lane);
        matmul(Z + c0 * z.d, n, z.d, Y, z.K, z.d, dist, false, true, 1.0f, 0.0f);
        return dist;
    }

    // The whole call on one team (at most `slabs` threads, so that a member
    // number picks a slab of scratch), without the lock.
    void run() {
        // Counted with the lock held: the counting entry tests for it with
        // a call into the interpreter.
        count_batches(threads);
        lock.release();
        kv::run_phases_released(slabs, err, [&](kv::PhaseTeam& t) {
            team = &t;
            batch_weights();
            initial_assignments();
            objective_from_chunks();
            normalize_rows(Y, z.K);
            shuffle();
            initialization_done();
            R_sums.resize(z.max_chunks_per_block * z.K);
            R_sums.shrink_to_fit();
            delta_O.resize(z.max_chunks_per_block * z.B * z.K);
            delta_O.shrink_to_fit();
            outer_loop(*this, false);
        });
        team = nullptr;
        lock.acquire();
        err.rethrow_if_failed();
    }

    // Rows of m scaled to unit length, in place.
    void normalize_rows(float* m, uint64_t rows) {
        region(rows, [&](uint32_t, uint64_t i) { normalize_row(m + i * z.d, m + i * z.d, z.d); });
    }

    // Chunks per span of the passes whose objective sums run side by side: at
    // most `lanes`, and as many spans as a few rounds of the team need. (A
    // chunk's sums do not depend on the chunks beside it.)
    uint64_t lane_grain() const {
        const uint64_t members = team ? team->size() : 1;
        if (members == 1) return lanes;
        const uint64_t rounds = std::max<uint64_t>(2, (z.num_chunks + members * lanes - 1) / (members * lanes));
        return std::max<uint64_t>(1, (z.num_chunks + members * rounds - 1) / (members * rounds));
    }

    // Chunks [begin, end) in groups of at most `lanes` whose objective sums
    // run side by side: prepare(share, lane, chunk, first cell, cells) fills
    // the lane's cosines (returned), then the group's sums are stored.
    template <class Prepare, class After>
    void chunk_groups(uint32_t sh, uint64_t begin, uint64_t end, bool fused, Prepare&& prepare, After&& after) {
        const uint64_t groups = (end - begin + lanes - 1) / lanes;
        for (uint64_t g = 0; g < groups; ++g) {
            const uint64_t g0 = begin + (end - begin) * g / groups, g1 = begin + (end - begin) * (g + 1) / groups;
            const uint32_t m = uint32_t(g1 - g0);
            const float* p[8];
            const float* c[8];
            uint64_t len[8];
            float kerr[8] = {}, ent[8] = {};
            for (uint32_t j = 0; j < m; ++j) {
                const uint64_t ch = g0 + j, c0 = ch * z.chunk, n = chunk_end(ch) - c0;
                c[j] = prepare(sh, j, ch, c0, n);
                p[j] = R + c0 * z.K;
                len[j] = n * z.K;
            }
            lane_terms(p, c, len, m, fused, kerr, ent);
            for (uint32_t j = 0; j < m; ++j) {
                kmeans_errors[g0 + j] = kerr[j];
                entropy_terms[g0 + j] = ent[j];
                after(g0 + j);
            }
        }
    }

    void initial_assignments() {
        const uint64_t BK = z.B * z.K;
        region_spans(z.num_chunks, lane_grain(), [&](uint32_t sh, uint64_t begin, uint64_t end) {
            chunk_groups(sh, begin, end, true, [&](uint32_t sh, uint32_t lane, uint64_t c, uint64_t c0, uint64_t n) {
                const float* cos = cosines(sh, lane, c0, n);
                float* Rs = R_sums.data() + c * z.K;
                float* dO = delta_O.data() + c * BK;
                std::fill(Rs, Rs + z.K, 0.0f);
                std::fill(dO, dO + BK, 0.0f);
                initial_rows(c0, n, cos, Rs, dO, nullptr, nullptr);
                return cos;
            }, [](uint64_t) {});
        });
        for (uint64_t k = 0; k < z.K; ++k) {
            float total = 0.0f;
            for (uint64_t c = 0; c < z.num_chunks; ++c) total += R_sums[c * z.K + k];
            for (uint64_t b = 0; b < z.B; ++b) E[b * z.K + k] = Pr_b[b] * total;
        }
        for (uint64_t x = 0; x < BK; ++x) {
            float total = 0.0f;
            for (uint64_t c = 0; c < z.num_chunks; ++c) total += delta_O[c * BK + x];
            O[x] = total;
        }
    }

    void objective_from_chunks() {
        float kerr = 0.0f, ent = 0.0f;
        for (uint64_t c = 0; c < z.num_chunks; ++c) kerr += kmeans_errors[c];
        for (uint64_t c = 0; c < z.num_chunks; ++c) ent += entropy_terms[c];
        form_objective(kerr, ent, diversity_sum(false), false);
    }

    // The objective; with `then_centroids` (another clustering iteration may
    // follow, and R and Z stay as they are until it starts) also the next
    // centroid update's chunk products, while each chunk is at hand.
    void objective(bool then_centroids) {
        region_spans(z.num_chunks, lane_grain(), [&](uint32_t sh, uint64_t begin, uint64_t end) {
            chunk_groups(sh, begin, end, false, [&](uint32_t sh, uint32_t lane, uint64_t, uint64_t c0, uint64_t n) {
                return cosines(sh, lane, c0, n);
            }, [&](uint64_t c) {
                // The group's rows of R are still in the cache from its sums.
                if (then_centroids) centroid_product(c);
            });
        });
        Y_chunk_ready = then_centroids;
        objective_from_chunks();
    }

    void centroid_product(uint64_t c) {
        const uint64_t c0 = c * z.chunk, n = chunk_end(c) - c0;
        matmul(R + c0 * z.K, n, z.K, Z + c0 * z.d, n, z.d, Y_chunk.data() + c * z.K * z.d, true, false, 1.0f, 0.0f);
    }

    void centroids() {
        const uint64_t Kd = z.K * z.d;
        if (!Y_chunk_ready) region(z.num_chunks, [&](uint32_t, uint64_t c) { centroid_product(c); });
        Y_chunk_ready = false;
        // A span of clusters is one stretch of every chunk's sums.
        const uint64_t grain = std::max<uint64_t>(1, z.K / (std::min<uint64_t>(team->size(), z.K) * 4));
        region_spans(z.K, grain, [&](uint32_t, uint64_t k0, uint64_t k1) {
            float* __restrict y = Y + k0 * z.d;
            const uint64_t n = (k1 - k0) * z.d;
            std::fill(y, y + n, 0.0f);
            for (uint64_t c = 0; c < z.num_chunks; ++c) {
                const float* part = Y_chunk.data() + c * Kd + k0 * z.d;
                for (uint64_t x = 0; x < n; ++x) y[x] += part[x];
            }
            for (uint64_t k = k0; k < k1; ++k) {
                float* yk = Y + k * z.d;
                float norm2 = 0.0f;
                for (uint64_t j = 0; j < z.d; ++j) norm2 = std::fma(yk[j], yk[j], norm2);
                const float scale = 1.0f / std::sqrt(norm2);
                for (uint64_t j = 0; j < z.d; ++j) yk[j] = scale * yk[j];
            }
        });
    }

    // Chunk c of the block [bs, be): its cells leave E and O on their own,
    // are re-assigned, and their net change is kept in delta_E, delta_O.
    // Chunk c of the block [bs, be): its cells leave E and O on their own,
    // are re-assigned, and their net change is kept in delta_E, delta_O.
    // `product`: the chunk's scaled cosines when another thread has already
    // formed them, else null.
    void block_chunk(uint32_t sh, uint64_t c, uint64_t bs, uint64_t be, float* product) {
        const uint64_t K = z.K, BK = z.B * K;
        const uint64_t p0 = bs + c * z.chunk, n = std::min(p0 + z.chunk, be) - p0;
        float* Rs = R_sums.data() + c * K;
        float* dO = delta_O.data() + c * BK;
        float* dE = delta_E.data() + c * BK;
        float* q = ratio.data() + c * BK;
        float* dist = distances_of(sh);
        std::fill(Rs, Rs + K, 0.0f);
        std::fill(dO, dO + BK, 0.0f);
        take_out(p0, n, Rs, dO, nullptr, dist);
        for (uint64_t b = 0; b < z.B; ++b)
            for (uint64_t k = 0; k < K; ++k) {
                const uint64_t x = b * K + k;
                dE[x] = -(Rs[k] * Pr_b[b]);
                const float e = std::fma(-Pr_b[b], Rs[k], E[x]);
                const float o = O[x] + dO[x];
                q[x] = ratio_of(e, o, theta_batch[b]);
            }
        if (!product) {
            block_product(c, bs, be, dist);
            product = dist;
        }
        std::fill(Rs, Rs + K, 0.0f);
        put_back(p0, n, product, q, Rs, dO);
        for (uint64_t b = 0; b < z.B; ++b)
            for (uint64_t k = 0; k < K; ++k) dE[b * K + k] = std::fma(Rs[k], Pr_b[b], dE[b * K + k]);
    }

    // The scaled cosines of chunk c of the block [bs, be) with the centroids.
    void block_product(uint64_t c, uint64_t bs, uint64_t be, float* out) const {
        const uint64_t p0 = bs + c * z.chunk, n = std::min(p0 + z.chunk, be) - p0;
        matmul(Z_ordered.data() + p0 * z.d, n, z.d, Y, z.K, z.d, out, false, true, two_over_sigma, 0.0f);
    }

    // The block sweep on one team. The chunks of all blocks are handed out in
    // order, one at a time, those of block bi only once block bi - 1 has been
    // folded into E and O; the thread that finishes a block's last chunk folds
    // the block's changes, serially in chunk order. A thread with no chunk to
    // take forms products of the next block's chunks (they depend on Z and
    // the centroids only), and otherwise sleeps until a block is folded or a
    // product formed. No thread waits for another except through a chunk it
    // holds, so a thread that the system holds back delays the sweep by at
    // most that chunk.
    void sweep() {
        if (Z_ordered_stale) {
            region(z.N, [&](uint32_t, uint64_t p) {
                std::memcpy(Z_ordered.data() + p * z.d, Z + uint64_t(cell_order[p]) * z.d, z.d * sizeof(float));
            });
            Z_ordered_stale = false;
        }
        centroids();
        const uint64_t BK = z.B * z.K, slab = z.chunk * z.K, per_block = z.max_chunks_per_block;
        const uint64_t last_chunks = (z.N - (z.num_blocks - 1) * z.block_size + z.chunk - 1) / z.chunk;
        const uint64_t total = (z.num_blocks - 1) * per_block + last_chunks;
        auto chunks_of = [&](uint64_t bi) { return bi + 1 < z.num_blocks ? per_block : last_chunks; };
        std::atomic<uint64_t> tickets{0}, merged{0};
        std::atomic<uint64_t> done[2] = {0, 0};
        kv::Wakeup progress;  // a block folded, a product formed, or a failure
        auto forming = [&](uint64_t bi) { return 2 * (blocks_before + bi) + 1; };
        // Claims chunk j's product slot for block bi (a state below forming(bi)).
        auto claim = [&](uint64_t bi, uint64_t j) {
            std::atomic<uint64_t>& st = early_state[(bi & 1) * early_slots + j];
            uint64_t v = st.load(std::memory_order_acquire);
            while (v < forming(bi))
                if (st.compare_exchange_weak(v, forming(bi), std::memory_order_acq_rel)) return true;
            return false;
        };
        // Forms the product of one unclaimed chunk of block bi; false when none is left.
        auto form_one = [&](uint64_t bi) {
            const uint64_t bs = bi * z.block_size, be = std::min(z.N, bs + z.block_size);
            for (uint64_t j = 0; j < std::min(chunks_of(bi), early_slots); ++j)
                if (claim(bi, j)) {
                    block_product(j, bs, be, early_products.data() + ((bi & 1) * early_slots + j) * slab);
                    early_state[(bi & 1) * early_slots + j].store(forming(bi) + 1, std::memory_order_release);
                    progress.notify_all();
                    return true;
                }
            return false;
        };
        // One worker of the loop per member: a worker that starts late finds
        // every chunk taken and ends.
        team->phase(team->size(), [&](uint64_t, uint32_t t) {
            try {
                for (uint64_t g = tickets.load(std::memory_order_acquire); g < total && !err.failed();) {
                    const uint64_t bi = g / per_block, open = merged.load(std::memory_order_acquire);
                    if (open < bi) {
                        // The next chunk's block waits for the one before it; a
                        // thread takes no chunk until then, and meanwhile forms
                        // the waiting block's products once their slots are free
                        // (the block before the one open has closed).
                        if (open + 1 < bi || !form_one(bi))
                            progress.wait_until([&] {
                                return merged.load(std::memory_order_acquire) != open || err.failed();
                            });
                        g = tickets.load(std::memory_order_acquire);
                        continue;
                    }
                    if (!tickets.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel)) continue;
                    const uint64_t c = g % per_block, chunks = chunks_of(bi);
                    const uint64_t bs = bi * z.block_size, be = std::min(z.N, bs + z.block_size);
                    float* product = nullptr;
                    if (c < early_slots && !claim(bi, c)) {
                        // Formed, or being formed, by another thread.
                        std::atomic<uint64_t>& state = early_state[(bi & 1) * early_slots + c];
                        progress.wait_until([&] {
                            return state.load(std::memory_order_acquire) == forming(bi) + 1 || err.failed();
                        });
                        if (err.failed()) break;
                        product = early_products.data() + ((bi & 1) * early_slots + c) * slab;
                    }
                    block_chunk(t, c, bs, be, product);
                    if (done[bi & 1].fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
                        for (uint64_t k = 0; k < chunks; ++k)
                            for (uint64_t x = 0; x < BK; ++x) {
                                E[x] += delta_E[k * BK + x];
                                O[x] += delta_O[k * BK + x];
                            }
                        done[bi & 1].store(0, std::memory_order_relaxed);
                        merged.store(bi + 1, std::memory_order_release);
                        progress.notify_all();
                    }
                    g = tickets.load(std::memory_order_acquire);
                }
            } catch (...) {
                err.capture_current_exception();
                progress.notify_all();
            }
        });
        blocks_before += z.num_blocks;
    }

    void correct() {
        Common::correct(z.chunk, z.num_chunks);
        Z_ordered_stale = true;
        Y_chunk_ready = false;
    }

    void normalize_Z() { normalize_rows(Z, z.N); }
};

// ---- harmony in the calling thread ----------------------------------------------------------------

struct Blockwise : Common {
    std::vector<float> R_sums = zeros(z.K);
    std::vector<float> distances = zeros(std::max(z.chunk, z.block_size), z.K);
    std::vector<float> Z_block = zeros(z.block_size, z.d), ratio = zeros(z.B, z.K);
    float kmeans_sum = 0.0f, entropy_sum = 0.0f;

    Blockwise(const Settings& st, const Sizes& sz, const float* pcs, float* z_, float* y, float* r, const uint32_t* lb)
        : Common(st, sz, pcs, z_, y, r, lb, 1) {}

    void run() {
        count_batches(1);
        batch_weights();
        // First assignments, chunk by chunk, into single accumulators.
        for (uint64_t c0 = 0; c0 < z.N; c0 += z.chunk) {
            const uint64_t n = std::min(z.N - c0, z.chunk);
            matmul(Z + c0 * z.d, n, z.d, Y, z.K, z.d, distances.data(), false, true, 1.0f, 0.0f);
            initial_rows(c0, n, distances.data(), R_sums.data(), O.data(), &kmeans_sum, &entropy_sum);
        }
        for (uint64_t b = 0; b < z.B; ++b)
            for (uint64_t k = 0; k < z.K; ++k) E[b * z.K + k] = R_sums[k] * Pr_b[b];
        const float div = diversity_sum(true);
        normalize_rows_inplace(Y, z.K, z.d);
        form_objective(kmeans_sum, entropy_sum, div, true);
        shuffle();
        initialization_done();
        outer_loop(*this, true);
    }

    void sweep() {
        const uint64_t K = z.K;
        matmul(R, z.N, K, Z, z.N, z.d, Y, true, false, 1.0f, 0.0f);
        normalize_rows_inplace(Y, K, z.d);
        for (uint64_t bi = 0; bi < z.num_blocks; ++bi) {
            const uint64_t bs = bi * z.block_size, n = std::min(z.N, bs + z.block_size) - bs;
            std::fill(R_sums.begin(), R_sums.end(), 0.0f);
            take_out(bs, n, R_sums.data(), O.data(), Z_block.data(), distances.data());
            for (uint64_t b = 0; b < z.B; ++b)
                for (uint64_t k = 0; k < K; ++k) E[b * K + k] = std::fma(-Pr_b[b], R_sums[k], E[b * K + k]);
            matmul(Z_block.data(), n, z.d, Y, K, z.d, distances.data(), false, true, two_over_sigma, 0.0f);
            for (uint64_t b = 0; b < z.B; ++b)
                for (uint64_t k = 0; k < K; ++k) ratio[b * K + k] = ratio_of(E[b * K + k], O[b * K + k], theta_batch[b]);
            std::fill(R_sums.begin(), R_sums.end(), 0.0f);
            put_back(bs, n, distances.data(), ratio.data(), R_sums.data(), O.data());
            for (uint64_t b = 0; b < z.B; ++b)
                for (uint64_t k = 0; k < K; ++k) E[b * K + k] = std::fma(Pr_b[b], R_sums[k], E[b * K + k]);
        }
    }

    void objective(bool) {
        kmeans_sum = entropy_sum = 0.0f;
        for (uint64_t c0 = 0; c0 < z.N; c0 += z.chunk) {
            const uint64_t n = std::min(z.N - c0, z.chunk);
            matmul(Z + c0 * z.d, n, z.d, Y, z.K, z.d, distances.data(), false, true, 1.0f, 0.0f);
            objective_rows(c0, n, distances.data(), kmeans_sum, entropy_sum);
        }
        form_objective(kmeans_sum, entropy_sum, diversity_sum(true), true);
    }

    // One chunk of all cells, one thread; the lock is released meanwhile.
    void correct() {
        lock.release();
        Common::correct(z.N, 1);
        lock.acquire();
    }

    void normalize_Z() { normalize_rows_inplace(Z, z.N, z.d); }
};

// ---- Python-level entries --------------------------------------------------------------------------

void harmony(Arr2<const float> PCs, Arr2<float> Z, Arr2<float> Y, Arr2<float> R, Arr<const uint32_t> batch_labels,
             uint32_t num_batches, uint32_t max_iterations, uint32_t max_clustering_iterations,
             float block_proportion, float tolerance, Flag early_stopping, float clustering_tolerance, float theta,
             float tau, float alpha, float sigma, uint32_t chunk_size, uint64_t seed, Flag verbose,
             uint32_t num_threads) {
    const Settings s{num_batches, max_iterations, max_clustering_iterations, block_proportion, tolerance,
                     early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk_size, seed, verbose};
    const Sizes z = check_arguments(PCs, Z, Y, R, batch_labels, s, num_threads);
    Chunked run(s, z, PCs.data, Z.data, Y.data, R.data, batch_labels.data, num_threads);
    run.run();
}

void harmony_original(Arr2<const float> PCs, Arr2<float> Z, Arr2<float> Y, Arr2<float> R,
                      Arr<const uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
                      uint32_t max_clustering_iterations, float block_proportion, float tolerance, Flag early_stopping,
                      float clustering_tolerance, float theta, float tau, float alpha, float sigma,
                      uint32_t chunk_size, uint64_t seed, Flag verbose) {
    const Settings s{num_batches, max_iterations, max_clustering_iterations, block_proportion, tolerance,
                     early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk_size, seed, verbose};
    const Sizes z = check_arguments(PCs, Z, Y, R, batch_labels, s, 1);
    Blockwise run(s, z, PCs.data, Z.data, Y.data, R.data, batch_labels.data);
    run.run();
}

#define HARMONY_PARAMS                                                                                            \
    "PCs", "Z", "Y", "R", "batch_labels", "num_batches", "max_iterations", "max_clustering_iterations",          \
        "block_proportion", "tolerance", "early_stopping", "clustering_tolerance", "theta", "tau", "alpha", "sigma", \
        "chunk_size", "seed", "verbose"

KV_PLAIN(harmony, HARMONY_PARAMS, "num_threads");
KV_PLAIN(harmony_original, HARMONY_PARAMS);
KV_PLAIN(normalize_rows, "arr", "out", "num_threads", "is_mac");
KV_PLAIN(label_transfer, "neighbors", "original_cell_type_column", "num_cell_types", "cell_types", "confidences",
         "next_best_cell_types", "next_best_confidences", "num_threads");

int module_body(PyObject* module) {
    ck::bind({ck::srand, ck::randint, ck::bin_count_nogil_i32, ck::bin_count_nogil_u32, ck::bin_count_nogil_i64,
              ck::bin_count_nogil_u64});
    kv::scipy::bind_blas();
    PyObject* name = PyUnicode_InternFromString("print");
    if (!name) throw kv::py_error{};
    PyObject* found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!found) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        Py_DECREF(name);
        throw kv::py_error{};
    }
    Py_DECREF(name);
    print_function = Py_NewRef(found);
    kv::add_plain_function<harmony_fn>(module);
    kv::add_plain_function<harmony_original_fn>(module);
    kv::add_plain_function<normalize_rows_fn>(module);
    kv::add_plain_function<label_transfer_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
