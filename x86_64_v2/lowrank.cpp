// lowrank: leading singular triplets of the centred and scaled cells-by-genes
// matrix by thick-restarted Lanczos bidiagonalisation with full
// reorthogonalisation, in single precision, without densifying the counts.
//
// Two formulations: the serial one (one thread, BLAS for the dense work) and
// the fixed-block one, whose every sum has an order fixed by the data and
// `chunk_size` alone, so that its output is the same bits for any thread count.
#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>

#include "binding/blas_gate.hpp"
#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/scratch.hpp"
#include "x86_64_v2/lowrank_products.hpp"

namespace {

using kv::Arr;
using kv::Arr2;
using lowrank::Compressed;
namespace ck = kv::corekit;

// ---- SciPy's LAPACK -----------------------------------------------------------

using sgesdd_fn = void (*)(char*, int*, int*, float*, int*, float*, float*, int*, float*, int*, float*, int*, int*,
                           int*);
constinit sgesdd_fn sgesdd = nullptr;
constexpr const char* scipy_lapack_module = "scipy.linalg.cython_lapack";
constexpr const char* sgesdd_label =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "__pyx_t_5scipy_6linalg_13cython_lapack_s *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "__pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, int *, "
    "int *)";

// Thin SVD of the m x (m + 1) matrix b (destroyed); lwork -1 is the size query.
void svd(int m, float* b, float* s, float* u, float* vt, float* work, int lwork, int* iwork) {
    char jobz = 'S';
    int rows = m, cols = m + 1, ld = m, info = 0;
    kv::BlasSlot slot;
    sgesdd(&jobz, &rows, &cols, b, &ld, s, u, &ld, vt, &ld, work, &lwork, iwork, &info);
}

constexpr float clip_val = std::bit_cast<float>(0x322bcc77u);       // 1e-8
constexpr float initial_smax = std::bit_cast<float>(0x37cb2ff5u);   // FLT_EPSILON^(2/3)

using kv::uninitialised;

// ---- clipped standard deviations ----------------------------------------------

// A gene without variation (or a single cell) gets this in place of its
// deviation: x / inf and y / inf are exactly 0, so its column of Z is exactly
// 0 in every product. Dividing by the floor instead would turn the float32
// rounding of the implicit centring into values 10^8 times too large.
constexpr float zero_column = INFINITY;

// Unbiased standard deviation over n cells (unstored cells are zeros) from the
// double sums of values and squares; below clip_val or NaN, the gene has no
// column. A gene whose n values are all equal has none either: the sums of
// powers leave it a rounding residue that may exceed the floor.
inline float clipped_sd(double s1, double s2, double n, double inv, bool constant) {
    const float sd = float(std::sqrt((n * s2 - s1 * s1) * inv));
    return sd >= clip_val && !constant ? sd : zero_column;
}

inline double inverse_pairs(uint64_t n) { return 1.0 / double(n * (n - 1)); }

// Whether a gene's values are all equal: every stored value equals the first
// and either every cell is stored or the stored values are zeros.
inline bool all_equal(uint64_t stored, uint64_t num_cells, bool same, float first) {
    return same && (stored == num_cells || stored == 0 || first == 0.0f);
}

// From the cell-major form: one pass over the stored entries. A failure gets
// a traceback entry of its own beneath the caller's.
template <class I>
void clipped_stddev_csr(const Compressed<I>& X, uint64_t num_cells, float* out) try {
    const uint64_t ng = X.cols;
    auto s1 = std::make_unique<double[]>(ng), s2 = std::make_unique<double[]>(ng);
    auto stored = std::make_unique<uint64_t[]>(ng);
    auto first = std::make_unique<float[]>(ng);
    std::unique_ptr<bool[]> same(new bool[ng]);
    std::fill_n(same.get(), ng, true);
    for (uint64_t k = 0; k < X.nnz; ++k) {
        const uint64_t g = X.col(k);
        const float v = X.data[k];
        if (stored[g]++ == 0)
            first[g] = v;
        else if (v != first[g])
            same[g] = false;
        const double x = v;
        s1[g] += x;
        s2[g] += x * x;
    }
    const double n = double(num_cells), inv = inverse_pairs(num_cells);
    for (uint64_t g = 0; g < ng; ++g)
        out[g] = clipped_sd(s1[g], s2[g], n, inv, all_equal(stored[g], num_cells, same[g], first[g]));
} catch (...) {
    kv::set_error_from_current_exception();
    kv::add_function_traceback("clipped_stddev_csr");
    throw kv::py_error{};
}

// From the gene-major form: each gene's sums in one thread, in stored order;
// with a team, chunk t takes the genes offsets[t] to offsets[t + 1].
template <class I>
void clipped_stddev_csc(const Compressed<I>& X, uint64_t num_cells, float* out, kv::PhaseTeam* team,
                        uint32_t chunks, const uint32_t* offsets) {
    const double n = double(num_cells), inv = inverse_pairs(num_cells);
    auto gene = [&](uint64_t g) {
        const kv::Span s = X.span(g);
        double s1 = 0.0, s2 = 0.0;
        bool same = true;
        const float first = s.begin < s.end ? X.data[s.begin] : 0.0f;
        for (uint64_t k = s.begin; k < s.end; ++k) {
            const float v = X.data[k];
            same = same && v == first;
            const double x = v;
            s1 += x;
            s2 += x * x;
        }
        out[g] = clipped_sd(s1, s2, n, inv, all_equal(s.end - s.begin, num_cells, same, first));
    };
    if (!team) {
        for (uint64_t g = 0; g < X.rows; ++g) gene(g);
        return;
    }
    team->phase(chunks, [&](uint64_t t) {
        for (uint64_t g = offsets[t]; g < offsets[t + 1]; ++g) gene(g);
    });
}

// ---- the iteration ------------------------------------------------------------

template <class I>
struct Lanczos {
    // Sizes and settings.
    uint64_t nc, ng;
    uint32_t m, k;
    float tolerance;
    uint64_t chunk_size, num_blocks;
    uint32_t num_threads;
    bool parallel, is_csr;
    const Compressed<I>& Xm;  // product arrays
    const Compressed<I>& Xr;  // transposed-product arrays

    // Buffers (column-major matrices).
    std::unique_ptr<float[]> sd, U, U_new, V, V_new, B, Ub, Sb, Vbt, remainder, work, block_sums, partial_work;
    std::unique_ptr<int[]> iwork;
    std::unique_ptr<uint32_t[]> mv_offsets, rmv_offsets;
    uint32_t mv_chunks = 1, rmv_chunks = 1;
    int lwork = 0;

    // Carried state.
    float Smax = initial_smax, remainder_norm = 0.0f;
    uint32_t k_current = 0;
    kv::ErrorSlot err;
    kv::PhaseTeam* team = nullptr;  // the parallel formulation's, for the whole call

    float* u_col(uint64_t j) const { return U.get() + j * nc; }
    float* v_col(uint64_t j) const { return V.get() + j * ng; }
    float& b_at(uint64_t i, uint64_t j) const { return B[i + j * m]; }

    void allocate() {
        const uint64_t um = nc * m, vm = ng * m, bm = uint64_t(m) * (m + 1);
        sd = uninitialised<float>(ng);
        U = uninitialised<float>(um);
        U_new = uninitialised<float>(um);
        V = uninitialised<float>(vm);
        V_new = uninitialised<float>(vm);
        B = uninitialised<float>(bm);
        Ub = uninitialised<float>(uint64_t(m) * m);
        Sb = uninitialised<float>(m);
        Vbt = uninitialised<float>(bm);
        remainder = uninitialised<float>(ng);
        iwork = uninitialised<int>(uint64_t(8) * m);
        float query = 0.0f;
        svd(int(m), B.get(), Sb.get(), Ub.get(), Vbt.get(), &query, -1, iwork.get());
        // The optimal size always exceeds m; m + 1 at least keeps the
        // coefficient slots whatever LAPACK answers.
        lwork = int(std::min<int64_t>(INT32_MAX, std::max<int64_t>(kv::trunc_to_i64_or(query, 0), int64_t(m) + 1)));
        work = uninitialised<float>(uint64_t(lwork));
        block_sums = uninitialised<float>(num_blocks);
        partial_work = uninitialised<float>(num_blocks * m);
    }

    // ---- cell side, fixed blocks ----

    // Block b's cells [begin, end).
    kv::Block block(uint64_t b) const { return {b * chunk_size, std::min(nc, (b + 1) * chunk_size)}; }

    // A few chunks per thread of `items` items that stand alone: the team
    // balances them as its members ask, and no result depends on the count.
    uint32_t chunks_of(uint64_t items) const {
        return std::max<uint32_t>(kv::team_size(uint64_t(num_threads) * lowrank::chunks_per_thread, items), 1);
    }

    template <class Body>
    void over_blocks(Body&& body) {
        const uint32_t chunks = chunks_of(num_blocks);
        team->phase(chunks, [&](uint64_t c) {
            const kv::Block r = kv::even_block(num_blocks, chunks, uint32_t(c));
            for (uint64_t b = r.begin; b < r.end; ++b) body(b);
        });
    }

    // y = X x_scaled, and per block the sum of y and its dot products with
    // U's first j columns, each a sum in cell order (eight columns side by
    // side). With two blocks or more per thread, each block's rows are
    // gathered just before its sums, in one phase; else the gather is a phase
    // of its own over rows balanced by stored entries. Each y[r] is the same
    // row sum either way. A null x_scaled: y is given, the sums only.
    void product_sums_and_dots(const float* x_scaled, float* y, uint32_t j) {
        const bool fused = x_scaled && num_blocks >= uint64_t(num_threads) * 2;
        if (x_scaled && !fused) lowrank::gather_rows(Xm, x_scaled, y, mv_chunks, mv_offsets.get(), *team);
        over_blocks([&](uint64_t b) {
            const kv::Block c = block(b);
            if (fused)
                for (uint64_t r = c.begin; r < c.end; ++r) y[r] = Xm.dot(r, x_scaled);
            float s = 0.0f;
            for (uint64_t r = c.begin; r < c.end; ++r) s = s + y[r];
            block_sums[b] = s;
            float* pw = partial_work.get() + b * m;
            uint32_t col = 0;
            for (; col + 8 <= j; col += 8) {
                const float* u0 = u_col(col);
                float a[8] = {};
                for (uint64_t r = c.begin; r < c.end; ++r) {
                    const float yr = y[r];
                    for (int q = 0; q < 8; ++q) a[q] = a[q] + yr * u0[r + uint64_t(q) * nc];
                }
                for (int q = 0; q < 8; ++q) pw[col + q] = a[q];
            }
            for (; col < j; ++col) {
                const float* u0 = u_col(col);
                float a = 0.0f;
                for (uint64_t r = c.begin; r < c.end; ++r) a = a + y[r] * u0[r];
                pw[col] = a;
            }
        });
    }

    // Per cell: y -= mean + sum_c U[r, c] work[c] (c increasing); per block the
    // sum of the new squares in cell order.
    void centre_and_project(float* y, uint32_t j, float mean) {
        over_blocks([&](uint64_t b) {
            const kv::Block c = block(b);
            float s[lowrank::tile_rows];
            float squares = 0.0f;
            for (uint64_t r0 = c.begin; r0 < c.end; r0 += lowrank::tile_rows) {
                const uint32_t rows = uint32_t(std::min<uint64_t>(lowrank::tile_rows, c.end - r0));
                for (uint32_t i = 0; i < rows; ++i) s[i] = mean;
                for (uint32_t col = 0; col < j; ++col) {
                    const float* u0 = u_col(col) + r0;
                    const float w = work[col];
                    for (uint32_t i = 0; i < rows; ++i) s[i] = s[i] + u0[i] * w;
                }
                for (uint32_t i = 0; i < rows; ++i) {
                    const float v = y[r0 + i] - s[i];
                    y[r0 + i] = v;
                    squares = squares + v * v;
                }
            }
            block_sums[b] = squares;
        });
    }

    float blocks_total() const {
        float t = 0.0f;
        for (uint64_t b = 0; b < num_blocks; ++b) t = t + block_sums[b];
        return t;
    }

    void scale_cells(float* y, float factor) {
        const uint32_t chunks = chunks_of(nc);
        team->phase(chunks, [&](uint64_t c) {
            const kv::Block r = kv::ceil_block(nc, chunks, uint32_t(c));
            for (uint64_t i = r.begin; i < r.end; ++i) y[i] = y[i] * factor;
        });
    }

    // ---- gene side in the calling thread ----

    // t -= V[:, 0 .. cols-1] (V[:, 0 .. cols-1]^T t): coefficients summed over
    // genes in order, projections over columns in order.
    void project_genes(float* t, uint32_t cols) {
        uint32_t c = 0;
        for (; c + 4 <= cols; c += 4) {
            const float *v0 = v_col(c), *v1 = v_col(c + 1), *v2 = v_col(c + 2), *v3 = v_col(c + 3);
            float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
            for (uint64_t g = 0; g < ng; ++g) {
                a0 = a0 + t[g] * v0[g];
                a1 = a1 + t[g] * v1[g];
                a2 = a2 + t[g] * v2[g];
                a3 = a3 + t[g] * v3[g];
            }
            work[c] = a0, work[c + 1] = a1, work[c + 2] = a2, work[c + 3] = a3;
        }
        for (; c < cols; ++c) {
            const float* v0 = v_col(c);
            float a = 0.0f;
            for (uint64_t g = 0; g < ng; ++g) a = a + t[g] * v0[g];
            work[c] = a;
        }
        float* p = V_new.get();  // free between restarts
        std::fill(p, p + ng, 0.0f);
        for (c = 0; c < cols; ++c) {
            const float* v0 = v_col(c);
            const float w = work[c];
            for (uint64_t g = 0; g < ng; ++g) p[g] = p[g] + v0[g] * w;
        }
        for (uint64_t g = 0; g < ng; ++g) t[g] = t[g] - p[g];
    }

    // ---- one step and the closing step ----

    float norm(const float* v, uint64_t n) const { return ck::slots.norm(kv::native_view<const float>(v, int64_t(n))); }

    // One classical Gram-Schmidt pass leaves a vector orthogonal to working
    // precision only when it removes a small part of it. Where it removed most
    // of the vector (Z's rank is near m or below it, so the basis nearly spans
    // what the products reach), a second pass follows, and where that pass
    // removes most of what was left too, the vector lies in the span and is set
    // to 0. While the basis grows normally neither happens, so such runs keep
    // their bits.
    static constexpr double kept_share = 0.70710678118654752;  // 1/sqrt(2)

    // Whether a vector of norm `after`, whose projection took the
    // coefficients work[0 .. cols), kept less than kept_share of its norm.
    bool mostly_removed(float after, uint32_t cols) const {
        double removed = 0.0;
        for (uint32_t c = 0; c < cols; ++c) removed += double(work[c]) * work[c];
        const double kept = double(after) * after;
        return kept < kept_share * kept_share * (kept + removed);
    }

    // The norm after a second pass, or 0 with v zeroed where the pass kept
    // less than kept_share of `first`.
    float settle(float* v, uint64_t n, float first, float second) {
        if (double(second) >= kept_share * first) return second;
        std::fill(v, v + n, 0.0f);
        return 0.0f;
    }

    // t -= V[:, 0 .. cols-1] (V[:, 0 .. cols-1]^T t); returns the norm of t.
    float project_genes_once(float* t, uint32_t cols) {
        if (parallel) {
            project_genes(t, cols);
        } else {
            ck::slots.sgemv('T', int(ng), int(cols), 1.0f, V.get(), int(ng), t, 1, 0.0f, work.get(), 1);
            ck::slots.sgemv('N', int(ng), int(cols), -1.0f, V.get(), int(ng), work.get(), 1, 1.0f, t, 1);
        }
        return norm(t, ng);
    }

    // t = Z^T U[:, j] - alpha V[:, j], reorthogonalised against V's first cols
    // columns; returns its norm.
    float gene_side(float* t, uint32_t j, float alpha, uint32_t cols) {
        const float* u = u_col(j);
        if (parallel) {
            lowrank::gather_rows(Xr, u, t, rmv_chunks, rmv_offsets.get(), *team);
            lowrank::divide(t, sd.get(), ng);
        } else {
            lowrank::rmatvec(Xr, is_csr, u, sd.get(), U_new.get(), t, nc, ng);
        }
        const float* vj = v_col(j);
        for (uint64_t g = 0; g < ng; ++g) t[g] = t[g] - alpha * vj[g];
        const float beta = project_genes_once(t, cols);
        return mostly_removed(beta, cols) ? settle(t, ng, beta, project_genes_once(t, cols)) : beta;
    }

    // Fixed blocks: y (first y = X x_scaled, unless x_scaled is null) is
    // centred and projected against U's first j columns in one pass; returns
    // its norm.
    float project_cells_parallel(float* y, uint32_t j, const float* x_scaled) {
        product_sums_and_dots(x_scaled, y, j);
        const float mean = blocks_total() / float(nc);
        for (uint32_t c = 0; c < j; ++c) {
            float w = 0.0f;
            for (uint64_t b = 0; b < num_blocks; ++b) w = w + partial_work[b * m + c];
            work[c] = w;
        }
        centre_and_project(y, j, mean);
        return std::sqrt(blocks_total());
    }

    // The BLAS: y (centred) is projected against U's first j columns; returns its norm.
    float project_cells_serial(float* y, uint32_t j) {
        ck::slots.sgemv('T', int(nc), int(j), 1.0f, U.get(), int(nc), y, 1, 0.0f, work.get(), 1);
        ck::slots.sgemv('N', int(nc), int(j), -1.0f, U.get(), int(nc), work.get(), 1, 1.0f, y, 1);
        return norm(y, nc);
    }

    // U[:, j] = Z V[:, j], reorthogonalised and normalised; returns alpha.
    float cell_side(uint32_t j) {
        float* y = u_col(j);
        float alpha;
        if (parallel) {
            float* x_scaled = remainder.get();
            for (uint64_t g = 0; g < ng; ++g) x_scaled[g] = v_col(j)[g] / sd[g];
            alpha = project_cells_parallel(y, j, x_scaled);
            if (mostly_removed(alpha, j)) alpha = settle(y, nc, alpha, project_cells_parallel(y, j, nullptr));
        } else {
            lowrank::matvec(Xm, is_csr, v_col(j), sd.get(), y, remainder.get(), nc, ng);
            if (j > 0) {
                alpha = project_cells_serial(y, j);
                if (mostly_removed(alpha, j)) alpha = settle(y, nc, alpha, project_cells_serial(y, j));
            } else {
                alpha = norm(y, nc);
            }
        }
        if (!(alpha > clip_val)) alpha = clip_val;
        const float inverse_alpha = 1.0f / alpha;
        if (parallel)
            scale_cells(y, inverse_alpha);
        else
            for (uint64_t i = 0; i < nc; ++i) y[i] = y[i] * inverse_alpha;
        b_at(j, j) = alpha;
        return alpha;
    }

    // Steps from k_current to m - 1 and the closing step. A signal handler
    // that raises ends the call: the exception is pending (serial) or in the
    // team's error slot (parallel).
    void bidiagonalise() {
        for (uint32_t j = k_current;; ++j) {
            const float alpha = cell_side(j);
            if (j == m - 1) {
                gene_side(remainder.get(), j, alpha, m);
                return;
            }
            float* next = v_col(j + 1);
            float beta = gene_side(next, j, alpha, j + 1);
            if (beta < clip_val) beta = clip_val;
            const float inverse_beta = 1.0f / beta;
            for (uint64_t g = 0; g < ng; ++g) next[g] = next[g] * inverse_beta;
            b_at(j, j + 1) = beta;
            if (parallel)
                team->poll_signals();
            else
                kv::check_signals();
        }
    }

    // Decomposition, convergence test and restart. Returns 1 converged, 0 to
    // go on, -1 at the iteration limit (no restart).
    int decompose_and_restart(bool last) {
        svd(int(m), B.get(), Sb.get(), Ub.get(), Vbt.get(), work.get(), lwork, iwork.get());
        remainder_norm = norm(remainder.get(), ng);
        // 0 only where the remainder was found to lie in V's span.
        const float inverse = remainder_norm > 0.0f ? 1.0f / remainder_norm : 0.0f;
        for (uint64_t g = 0; g < ng; ++g) remainder[g] = remainder[g] * inverse;
        if (!(Smax > Sb[0])) Smax = Sb[0];
        auto last_row = [&](uint32_t i) { return remainder_norm * Ub[(m - 1) + uint64_t(i) * m]; };
        uint32_t num_converged = 0;
        for (uint32_t i = 0; i < k; ++i)
            if (Smax * tolerance > std::fabs(last_row(i))) ++num_converged;
        if (num_converged == k) return 1;
        k_current = std::min(std::max(k_current, num_converged + k), m - 1);
        if (last) return -1;

        const uint32_t kc = k_current;
        if (parallel)
            lowrank::dense_product<false>(int(nc), int(kc), int(m), U.get(), Ub.get(), U_new.get(), *team,
                                          chunks_of(nc));
        else
            ck::slots.sgemm('N', 'N', int(nc), int(kc), int(m), 1.0f, U.get(), int(nc), Ub.get(), int(m), 0.0f,
                            U_new.get(), int(nc));
        std::swap(U, U_new);
        ck::slots.sgemm('N', 'T', int(ng), int(kc), int(m), 1.0f, V.get(), int(ng), Vbt.get(), int(m), 0.0f,
                        V_new.get(), int(ng));
        std::swap(V, V_new);
        std::copy(remainder.get(), remainder.get() + ng, v_col(kc));
        std::fill(B.get(), B.get() + uint64_t(m) * (m + 1), 0.0f);
        for (uint32_t i = 0; i < kc; ++i) {
            b_at(i, i) = Sb[i];
            b_at(i, kc) = last_row(i);
        }
        return 0;
    }

    void random_start(uint64_t rng_state) {
        float* v0 = v_col(0);
        for (uint64_t g = 0; g < ng; ++g) v0[g] = ck::slots.random_normal(&rng_state);
        const float inverse = 1.0f / norm(v0, ng);
        for (uint64_t g = 0; g < ng; ++g) v0[g] = v0[g] * inverse;
        std::fill(B.get(), B.get() + uint64_t(m) * (m + 1), 0.0f);
    }

    // Iterations until convergence or the limit. Returns (converged, ran).
    std::pair<bool, bool> iterate(uint32_t max_iterations) {
        for (uint32_t it = 0; it < max_iterations; ++it) {
            bidiagonalise();
            const int r = decompose_and_restart(it + 1 == max_iterations);
            if (r != 0) return {r == 1, true};
        }
        return {false, max_iterations != 0};
    }

    // PCs = U Ub[:, :k] diag(Sb[:k]).
    void output(float* PCs) {
        for (uint32_t i = 0; i < k; ++i)
            for (uint32_t r = 0; r < m; ++r) Ub[r + uint64_t(i) * m] = Sb[i] * Ub[r + uint64_t(i) * m];
        if (k == 0) return;
        if (parallel) {
            lowrank::dense_product<true>(int(nc), int(k), int(m), U.get(), Ub.get(), PCs, *team, chunks_of(nc));
        } else {
            ck::slots.sgemm('T', 'T', int(k), int(nc), int(m), 1.0f, Ub.get(), int(m), U.get(), int(nc), 0.0f, PCs,
                            int(k));
        }
    }
};

// One array set; `by_cells` when its compressed axis is the cells (CSR). The
// index pointer must have exactly rows + 1 entries: a longer one is another
// form of X, such as the CSR arrays given where the CSC arrays belong.
template <class I>
Compressed<I> compressed(Arr<const float> data, Arr<const I> indices, Arr<const I> indptr, uint64_t num_cells,
                         uint64_t num_genes, bool by_cells, const char* indices_name, const char* indptr_name) {
    const uint64_t rows = by_cells ? num_cells : num_genes, cols = by_cells ? num_genes : num_cells;
    kv::require_array(indptr, indptr_name);
    if (indptr.size != rows + 1)
        kv::raisef(PyExc_ValueError, "%s has %llu elements, but %llu are needed (%s + 1 for X's %s arrays)",
                   indptr_name, (unsigned long long)indptr.size, (unsigned long long)(rows + 1),
                   by_cells ? "num_cells" : "num_genes", by_cells ? "CSR" : "CSC");
    return {data.data, indices.data, indptr.data, rows, cols, std::min<uint64_t>(data.size, indices.size),
            indices_name, indptr_name};
}

template <class I>
bool irlba(Arr<const float> data_matvec, Arr<const I> indices_matvec, Arr<const I> indptr_matvec,
           Arr<const float> data_rmatvec, Arr<const I> indices_rmatvec, Arr<const I> indptr_rmatvec,
           uint64_t num_cells, uint32_t num_genes, uint32_t k, uint32_t subspace_size, float tolerance,
           uint32_t max_iterations, uint64_t seed, kv::Flag match_parallel, kv::Flag is_csr, uint32_t num_threads,
           uint64_t chunk_size, Arr2<float> PCs) {
    kv::require_array(data_matvec, "data_matvec");
    kv::require_array(indices_matvec, "indices_matvec");
    kv::require_array(indptr_matvec, "indptr_matvec");
    kv::require_array(data_rmatvec, "data_rmatvec");
    kv::require_array(indices_rmatvec, "indices_rmatvec");
    kv::require_array(indptr_rmatvec, "indptr_rmatvec");
    kv::require_array(PCs, "PCs");
    if (num_cells == 0 || num_genes == 0 || subspace_size == 0) kv::raise_null_array();
    if (chunk_size == 0) kv::raise(PyExc_ValueError, "chunk_size must be at least 1");
    if (k > subspace_size) kv::raise(PyExc_ValueError, "k must not exceed subspace_size");
    // Z's columns are centred: its rank is at most min(num_cells - 1, num_genes),
    // and a larger basis only costs time in the decomposition.
    const uint64_t max_rank = std::min<uint64_t>(num_cells - 1, num_genes);
    if (subspace_size > max_rank)
        kv::raisef(PyExc_ValueError,
                   "subspace_size (%u) is greater than min(num_cells - 1, num_genes) (%llu), the largest rank the "
                   "standardised matrix can have; decrease subspace_size",
                   subspace_size, (unsigned long long)max_rank);
    if (PCs.rows != num_cells || PCs.cols != k)
        kv::raisef(PyExc_ValueError, "PCs has shape (%llu, %llu), but (%llu, %llu) is needed",
                   (unsigned long long)PCs.rows, (unsigned long long)PCs.cols, (unsigned long long)num_cells,
                   (unsigned long long)k);
    // Sizes reach the BLAS and LAPACK as 32-bit signed integers.
    if (num_cells > uint64_t(INT32_MAX) || num_genes > uint32_t(INT32_MAX) || subspace_size >= (1u << 15))
        kv::raise(PyExc_ValueError, "num_cells, num_genes and subspace_size must fit the 32-bit BLAS sizes");

    const bool parallel = !(num_threads == 1 && !match_parallel);
    const uint64_t nc = num_cells, ng = num_genes;
    const Compressed<I> Xm = compressed(data_matvec, indices_matvec, indptr_matvec, nc, ng, parallel || is_csr,
                                        "indices_matvec", "indptr_matvec");
    const Compressed<I> Xr = compressed(data_rmatvec, indices_rmatvec, indptr_rmatvec, nc, ng, !parallel && is_csr,
                                        "indices_rmatvec", "indptr_rmatvec");

    Lanczos<I> L{.nc = nc, .ng = ng, .m = subspace_size, .k = k, .tolerance = tolerance, .chunk_size = chunk_size,
                 .num_blocks = nc / chunk_size + (nc % chunk_size != 0),
                 .num_threads = parallel ? kv::all_if_zero(num_threads) : 1u, .parallel = parallel,
                 .is_csr = bool(is_csr), .Xm = Xm, .Xr = Xr};
    const uint64_t rng_state = ck::slots.srand(seed);
    L.allocate();

    if (parallel) {
        L.mv_chunks = L.chunks_of(nc);
        L.rmv_chunks = L.chunks_of(ng);
        L.mv_offsets = uninitialised<uint32_t>(uint64_t(L.mv_chunks) + 1);
        L.rmv_offsets = uninitialised<uint32_t>(uint64_t(L.rmv_chunks) + 1);
        auto offsets = [](auto view, uint32_t* out, uint32_t shares) {
            if constexpr (sizeof(I) == 4)
                ck::slots.get_thread_offsets_i32(view, out, shares);
            else
                ck::slots.get_thread_offsets_i64(view, out, shares);
        };
        lowrank::thread_offsets(Xm, L.mv_chunks, L.mv_offsets.get(), offsets);
        lowrank::thread_offsets(Xr, L.rmv_chunks, L.rmv_offsets.get(), offsets);
    }

    std::pair<bool, bool> result;
    if (parallel) {
        // One team, without the lock, from the deviations to the output: its
        // members wait between the many short phases of the iterations
        // instead of starting a team for each.
        kv::run_phases(kv::team_size(L.num_threads, std::max(nc, ng)), L.err, [&](kv::PhaseTeam& team) {
            L.team = &team;
            clipped_stddev_csc(Xr, nc, L.sd.get(), &team, L.rmv_chunks, L.rmv_offsets.get());
            L.random_start(rng_state);
            result = L.iterate(max_iterations);
            if (result.second) L.output(PCs.data);
        });
        L.err.rethrow_if_failed();
        return result.first;
    }
    if (is_csr)
        clipped_stddev_csr(Xm, nc, L.sd.get());
    else
        clipped_stddev_csc(Xr, nc, L.sd.get(), nullptr, 1, nullptr);
    L.random_start(rng_state);
    result = L.iterate(max_iterations);
    if (result.second) L.output(PCs.data);
    return result.first;
}

KV_GENERIC(irlba, kv::index_axis_at<1>, "data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec",
           "indices_rmatvec", "indptr_rmatvec", "num_cells", "num_genes", "k", "subspace_size", "tolerance",
           "max_iterations", "seed", "match_parallel", "is_csr", "num_threads", "chunk_size", "PCs");

int module_body(PyObject* module) {
    kv::NativeSlot lapack{reinterpret_cast<void**>(&sgesdd), sgesdd_label, "sgesdd"};
    kv::bind_native_table(scipy_lapack_module, &lapack, 1, kv::scipy_capi_attr);
    kv::join_blas_gate(reinterpret_cast<void*>(sgesdd));
    ck::bind({ck::norm, ck::random_normal, ck::srand, ck::get_thread_offsets_i32, ck::get_thread_offsets_i64, ck::sgemm,
              ck::sgemv});
    kv::add_function<irlba_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
