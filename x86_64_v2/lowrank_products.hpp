// lowrank's sparse and dense products, included by lowrank.cpp.
//
// Z = (X - 1 m^T) D^-1 is never formed: Z x = X (x / sd) - mean, and
// Z^T u = X^T (u - mean(u)) / sd. Every stored index and index pointer is
// checked in the pass that reads it. Every gather sums one stored row in an
// order fixed by that row alone, so no result depends on how rows are split
// among threads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "binding/module.hpp"

namespace lowrank {

// Chunks per requested thread in a phase whose items stand alone: enough for
// the members to balance the work as they ask, few enough to cost nothing.
constexpr uint64_t chunks_per_thread = 4;

// One compressed form of X as the products read it.
template <class I>
struct Compressed {
    const float* data;
    const I* indices;
    const I* indptr;
    uint64_t rows;  // rows of the compressed axis
    uint64_t cols;  // bound of the stored indices
    uint64_t nnz;   // entries that data and indices both hold
    const char* indices_name;
    const char* indptr_name;

    kv::Span span(uint64_t row) const { return kv::checked_span(indptr, row, nnz, indptr_name); }
    uint64_t col(uint64_t k) const { return kv::checked_index(indices[k], cols, indices_name); }

    // sum over the stored entries of `row` of data * x[index]: four lanes by
    // position within the row, then the tail.
    float dot(uint64_t row, const float* x) const {
        const kv::Span s = span(row);
        float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        uint64_t k = s.begin;
        for (; k + 4 <= s.end; k += 4) {
            a0 = a0 + data[k] * x[col(k)];
            a1 = a1 + data[k + 1] * x[col(k + 1)];
            a2 = a2 + data[k + 2] * x[col(k + 2)];
            a3 = a3 + data[k + 3] * x[col(k + 3)];
        }
        float r = (a0 + a1) + (a2 + a3);
        for (; k < s.end; ++k) r = r + data[k] * x[col(k)];
        return r;
    }

    // y[index] += v * data over the stored entries of `row`, in stored order.
    void scatter(uint64_t row, float v, float* y) const {
        const kv::Span s = span(row);
        for (uint64_t k = s.begin; k < s.end; ++k) y[col(k)] += v * data[k];
    }
};

inline float mean_of(const float* v, uint64_t n) {
    float total = 0.0f;
    for (uint64_t i = 0; i < n; ++i) total = total + v[i];
    return total / float(n);
}

inline void divide(float* y, const float* sd, uint64_t n) {
    for (uint64_t g = 0; g < n; ++g) y[g] = y[g] / sd[g];
}

// ---- serial standardised products (one stored form) --------------------------

// y (cells) = Z x; x_scaled (genes) is scratch.
template <class I>
void matvec(const Compressed<I>& X, bool csr, const float* x, const float* sd, float* y, float* x_scaled,
            uint64_t num_cells, uint64_t num_genes) {
    for (uint64_t g = 0; g < num_genes; ++g) x_scaled[g] = x[g] / sd[g];
    float c;
    if (csr) {
        float total = 0.0f;
        for (uint64_t i = 0; i < num_cells; ++i) {
            const float r = X.dot(i, x_scaled);
            y[i] = r;
            total = total + r;
        }
        c = total / float(num_cells);
    } else {
        std::fill(y, y + num_cells, 0.0f);
        for (uint64_t g = 0; g < num_genes; ++g) X.scatter(g, x_scaled[g], y);
        c = mean_of(y, num_cells);
    }
    for (uint64_t i = 0; i < num_cells; ++i) y[i] = y[i] - c;
}

// y (genes) = Z^T u; u_centered (cells) is scratch.
template <class I>
void rmatvec(const Compressed<I>& X, bool csr, const float* u, const float* sd, float* u_centered, float* y,
             uint64_t num_cells, uint64_t num_genes) {
    const float mean = mean_of(u, num_cells);
    for (uint64_t i = 0; i < num_cells; ++i) u_centered[i] = u[i] - mean;
    if (csr) {
        std::fill(y, y + num_genes, 0.0f);
        for (uint64_t i = 0; i < num_cells; ++i) X.scatter(i, u_centered[i], y);
    } else {
        for (uint64_t g = 0; g < num_genes; ++g) y[g] = X.dot(g, u_centered);
    }
    divide(y, sd, num_genes);
}

// ---- parallel uncentred products (gathers over entry-balanced row ranges) -----

// Row boundaries of `shares` chunks over X's rows, balanced by stored
// entries. Boundaries that are not ordered can only come from an index
// pointer that is not; its check names the fault.
template <class I, class Fn>
void thread_offsets(const Compressed<I>& X, uint32_t shares, uint32_t* offsets, Fn get_thread_offsets) {
    get_thread_offsets(kv::native_view<const I>(X.indptr, int64_t(X.rows + 1)), offsets, shares);
    for (uint32_t t = 0; t < shares; ++t)
        if (offsets[t] > offsets[t + 1] || offsets[t + 1] > X.rows) {
            kv::check_spans(X.indptr, X.rows, X.nnz, X.indptr_name);
            kv::raise(PyExc_ValueError, "row boundaries out of order");
        }
}

// y[row] = X.dot(row, x) for every row, chunk c taking rows offsets[c] to offsets[c + 1].
template <class I>
void gather_rows(const Compressed<I>& X, const float* x, float* y, uint32_t chunks, const uint32_t* offsets,
                 kv::PhaseTeam& team) {
    team.phase(chunks, [&](uint64_t c) {
        for (uint64_t r = offsets[c]; r < offsets[c + 1]; ++r) y[r] = X.dot(r, x);
    });
}

// ---- row-parallel dense products with a fixed summation order -----------------

constexpr uint32_t tile_rows = 64;
constexpr int tile_cols = 8;

// acc[j * tile_rows + i] = sum over k = 0 .. K-1 of A[r0 + i, k] * B[k, j0 + j]
// for j < cols, each element accumulated in increasing k from 0. A and B are
// column-major with leading dimensions lda and ldb.
inline void product_tile(const float* A, int64_t lda, const float* B, int64_t ldb, int j0, int cols, int K,
                         uint64_t r0, uint32_t rows, float* acc) {
    for (int j = 0; j < cols; ++j) {
        float* a = acc + size_t(j) * tile_rows;
        for (uint32_t i = 0; i < rows; ++i) a[i] = 0.0f;
        const float* b = B + int64_t(j0 + j) * ldb;
        for (int k = 0; k < K; ++k) {
            const float* col = A + int64_t(k) * lda + int64_t(r0);
            const float bk = b[k];
            for (uint32_t i = 0; i < rows; ++i) a[i] = a[i] + col[i] * bk;
        }
    }
}

// C = A B for A (M x K, column-major, leading dimension M) and B (K x N,
// column-major, leading dimension K); C column-major (leading dimension M)
// or row-major (row stride N). Rows of C are split into `chunks` contiguous
// chunks and every element is one thread's sum in increasing k, so C depends
// neither on the team nor on the chunks. A phase of `team`; allocates nothing.
template <bool row_major>
void dense_product(int M, int N, int K, const float* A, const float* B, float* C, kv::PhaseTeam& team,
                   uint32_t chunks) {
    if (M < 1 || N < 1) return;
    team.phase(chunks, [&](uint64_t c) {
        const kv::Block blk = kv::ceil_block(uint64_t(M), chunks, uint32_t(c));
        float acc[tile_rows * tile_cols];
        for (uint64_t r0 = blk.begin; r0 < blk.end; r0 += tile_rows) {
            const uint32_t rows = uint32_t(std::min<uint64_t>(tile_rows, blk.end - r0));
            for (int j0 = 0; j0 < N; j0 += tile_cols) {
                const int cols = std::min(tile_cols, N - j0);
                product_tile(A, M, B, K, j0, cols, K, r0, rows, acc);
                for (int j = 0; j < cols; ++j)
                    for (uint32_t i = 0; i < rows; ++i) {
                        const float v = acc[size_t(j) * tile_rows + i];
                        if constexpr (row_major)
                            C[(r0 + i) * uint64_t(N) + uint64_t(j0 + j)] = v;
                        else
                            C[r0 + i + uint64_t(j0 + j) * uint64_t(M)] = v;
                    }
            }
        }
    });
}

}  // namespace lowrank
