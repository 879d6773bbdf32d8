// doublets: co-expression doublet scores. Genes detected in about half of the
// cells are paired; a pair seen apart in more cells than independent
// detection predicts gets a strongly negative log binomial tail, a cell scores
// the pairs it detects together, and doublets simulated from random pairs of
// cells set the cut-off for calling.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"

namespace {

using kv::Arr;
using kv::Arr2;
namespace ck = kv::corekit;

// ---- binomial tail statistics -------------------------------------------------

// Log-gamma coefficients: Stirling series (A) and the rational approximation
// on [2, 3) (B over C, C monic).
constexpr double lg_A[5] = {0.0008116141674705085, -0.0005950619042843014, 0.0007936503404577169,
                            -0.002777777777300997, 0.08333333333333319};
constexpr double lg_B[6] = {-1378.2515256912086, -38801.631513463784, -331612.9927388712,
                            -1162370.974927623,  -1721737.0082083966, -853555.6642457654};
constexpr double lg_C[6] = {-351.81570143652345, -17064.210665188115, -220528.59055385445,
                            -1139334.4436798252, -2532523.0717758294, -2018891.4143353277};

// Maclaurin series of ln erfc(x) in powers of t = x / sqrt(pi).
constexpr double lerfc_b[14] = {1.0,
                                1.0,
                                0.28613578213673563,
                                -0.09439510239319526,
                                -0.001829764677455021,
                                0.02629651521057465,
                                -0.01621575378835404,
                                0.00125993961762116,
                                0.00556964649138,
                                -0.0045563339802,
                                0.0009461589032,
                                0.0013200243174,
                                -0.00142906,
                                0.00048204};

// ln Gamma(x) for x > 0 (the callers pass whole numbers of at least 1).
inline double log_gamma(double x) {
    if (x >= 13.0) {
        const double q = (x - 0.5) * std::log(x) - x + 0.9189385332046728;
        if (x > 1e8) return q;
        const double x2 = x * x;
        if (x >= 1000.0) return q + ((0.0007936507936507937 / x2 - 0.002777777777777778) / x2 + 0.08333333333333333) / x;
        return q + ((((lg_A[0] / x2 + lg_A[1]) / x2 + lg_A[2]) / x2 + lg_A[3]) / x2 + lg_A[4]) / x;
    }
    double z = 1.0, s = 0.0, u = x;
    while (u >= 3.0) {
        s -= 1.0;
        u = x + s;
        z *= u;
    }
    while (u < 2.0) {
        z /= u;
        s += 1.0;
        u = x + s;
    }
    if (u == 2.0) return std::log(std::fabs(z));
    const double w = u - 2.0;
    const double b = ((((lg_B[0] * w + lg_B[1]) * w + lg_B[2]) * w + lg_B[3]) * w + lg_B[4]) * w + lg_B[5];
    const double c = (((((w + lg_C[0]) * w + lg_C[1]) * w + lg_C[2]) * w + lg_C[3]) * w + lg_C[4]) * w + lg_C[5];
    return std::log(std::fabs(z)) + w * b / c;
}

// ln erfc(x), finite far into the upper tail where erfc itself underflows.
inline double log_erfc(double x) {
    if (x * x < 0.02460783300575925) {
        const double t = x * 0.5641895835477563;
        double poly = lerfc_b[13];
        for (int k = 12; k >= 0; --k) poly = poly * t + lerfc_b[k];
        return -2.0 * t * poly;
    }
    if (x <= 8.0) return std::log(std::erfc(x));
    // P/Q approximates erfc(x) exp(x^2).
    const double P =
        ((((0.5641895835477551 * x + 1.2753666447299659) * x + 5.019049726784267) * x + 6.160209853109631) * x +
         7.409740605964742) * x + 2.978865626393993;
    const double Q = (((((x + 2.260528520767327) * x + 9.396034016235054) * x + 12.048951927855128) * x +
                       17.081440747466004) * x + 9.608965327192788) * x + 3.3690752069827528;
    return std::log(P / Q) - x * x;
}

inline double log_binomial_pmf(uint32_t k, uint32_t n, double lp, double lq, double L) {
    return L - log_gamma(double(uint32_t(k + 1u))) - log_gamma(double(uint32_t(n - k + 1u))) + double(k) * lp +
           double(uint32_t(n - k)) * lq;
}

// ln P(X > a) for X ~ Binomial(n, p), 0 < p < 1, a < n.
double log_binomial_sf(uint32_t a, uint32_t n, double p) {
    const double nd = double(n);
    const double m = nd * p;
    if (m > 10.0 && nd - nd * p > 10.0) {
        const double z = ((double(a) + 0.5) - nd * p) / std::sqrt(m - m * p);
        return log_erfc(z * 0.7071067811865476) + (-0.6931471805599453);
    }
    // Exact tail, every term scaled by the largest one so that the sum stays
    // representable however far out the tail lies.
    const double lp = std::log(p), lq = std::log1p(-p), L = log_gamma(nd + 1.0);
    uint64_t k0 = kv::trunc_to_u64_or(std::floor((nd + 1.0) * p), 0);
    if (!(k0 > a)) k0 = uint64_t(a) + 1;
    const double g = log_binomial_pmf(uint32_t(k0), n, lp, lq, L);
    double sum = 0.0;
    for (uint64_t i = uint64_t(a) + 1; i <= n; ++i) {
        const double term = std::exp(L - log_gamma(double(i + 1)) - log_gamma(double(n - i + 1)) + double(i) * lp +
                                     double(n - i) * lq - g);
        // Past the mode the terms only shrink: once one underflows to zero,
        // every later one does too and adds nothing.
        if (term == 0.0 && i > k0) break;
        sum += term;
    }
    return std::log(sum) + g;
}

// ---- shared checks ------------------------------------------------------------

// A CSR-style pair (indices, indptr): indptr is not empty and its last entry
// stays inside indices. Returns the number of rows.
template <class I>
uint64_t check_rows(const Arr<const I>& indices, const Arr<const I>& indptr, const char* indices_name,
                    const char* indptr_name) {
    kv::require_array(indices, indices_name);
    kv::require_array(indptr, indptr_name);
    if (indptr.empty()) kv::raisef(PyExc_ValueError, "%s must have at least one element", indptr_name);
    const uint64_t rows = indptr.size - 1;
    const I last = indptr[rows];
    if (last < 0 || uint64_t(last) > indices.size)
        kv::raisef(PyExc_ValueError, "%s ends at %lld, beyond the %llu elements of %s", indptr_name, (long long)last,
                   (unsigned long long)indices.size, indices_name);
    return rows;
}

// Cell c's genes, its pointers checked against the `stored` entries of
// indices and every gene against `genes`. The kernels that use it visit a
// cell's genes many times over (pairs of them), so the one look at each,
// while the row is in cache, is what keeps the pair loops unchecked.
template <class I>
inline kv::Span checked_cell(const I* ix, const I* ip, uint64_t c, uint64_t stored, uint64_t genes) {
    const kv::Span sp = kv::checked_span(ip, c, stored, "indptr");
    for (uint64_t k = sp.begin; k < sp.end; ++k) kv::checked_index(ix[k], genes, "indices");
    return sp;
}

template <class A>
void require_square(const A& a, uint64_t n, const char* name) {
    kv::require_array(a, name);
    if (a.rows < n || a.cols < n)
        kv::raisef(PyExc_ValueError, "%s has shape (%llu, %llu), but (%llu, %llu) is needed", name,
                   (unsigned long long)a.rows, (unsigned long long)a.cols, (unsigned long long)n,
                   (unsigned long long)n);
}

// ---- gene selection -------------------------------------------------------------

uint32_t get_genedisps(Arr<uint32_t> all_detection_counts, Arr<uint32_t> detection_counts, Arr<uint32_t> genedisps,
                       Arr<float> distances, uint64_t num_cells, uint32_t num_total_genes, uint32_t num_genes) {
    if (num_cells == 0) kv::raise(PyExc_ValueError, "num_cells must be at least 1");
    if (num_genes == 0 || num_genes > num_total_genes)
        kv::raise(PyExc_ValueError, "num_genes must be between 1 and num_total_genes");
    kv::require_size(all_detection_counts, num_total_genes, "all_detection_counts");
    kv::require_size(detection_counts, num_genes, "detection_counts");
    kv::require_size(genedisps, num_genes, "genedisps");
    kv::require_size(distances, num_genes, "distances");

    const float inverse_num_cells = 1.0f / float(num_cells);
    std::fill(distances.data, distances.data + num_genes, std::numeric_limits<float>::max());
    float worst_distance = std::numeric_limits<float>::max();
    for (uint32_t gene = 0; gene < num_total_genes; ++gene) {
        const float key = std::fabs(std::fma(float(all_detection_counts[gene]), inverse_num_cells, -0.5f));
        if (key < worst_distance) {
            ck::slots.max_heap_replace_top(genedisps.data, distances.data, gene, key, num_genes);
            worst_distance = distances[0];
        }
    }
    // Genes detected nowhere or everywhere reach the heap only when too few
    // others qualify; they then sit on top.
    uint32_t count = num_genes;
    for (;;) {
        const uint64_t c = all_detection_counts[genedisps[0]];
        if (c != 0 && c != num_cells) break;
        ck::slots.max_heap_pop(genedisps.data, distances.data, count);
        if (--count == 0) kv::raise(PyExc_ValueError, "all genes are present in either 0% or 100% of cells");
    }
    std::sort(genedisps.data, genedisps.data + count);
    for (uint32_t i = 0; i < count; ++i) detection_counts[i] = all_detection_counts[genedisps[i]];
    return count;
}

// ---- gene-pair co-detection counts ------------------------------------------------

// x mod d by multiplication (Lemire's fastmod), d >= 1.
struct FastMod {
    uint64_t M;
    uint32_t d;
    explicit FastMod(uint32_t divisor) : M(UINT64_C(0xFFFFFFFFFFFFFFFF) / divisor + 1), d(divisor) {}
    uint32_t operator()(uint32_t x) const { return uint32_t((static_cast<unsigned __int128>(M * x) * d) >> 64); }
};

// Chunks per team member where items stand alone: a member held back costs
// a fraction of its share.
constexpr uint64_t row_blocks_per_member = 8;
// Chunks per member of compute_obs's subtraction, each of which scans every
// cell: two balance a member held back against the scans they add.
constexpr uint64_t subtract_chunks_per_member = 2;

template <class I>
void compute_obs(Arr<const uint32_t> detection_counts, Arr<const I> indices, Arr<const I> indptr, Arr2<uint32_t> obs,
                 uint32_t num_threads) {
    kv::require_array(detection_counts, "detection_counts");
    const uint64_t num_cells = check_rows(indices, indptr, "indices", "indptr");
    kv::require_array(obs, "obs");
    const uint32_t num_genes = uint32_t(detection_counts.size);
    // Valid rows hold at most one gene then: no element to write.
    if (num_genes < 2) return;
    require_square(obs, num_genes, "obs");
    const uint32_t* dc = detection_counts.data;
    const I* ix = indices.data;
    const I* ip = indptr.data;
    const uint64_t stored = indices.size;

    auto fill_rows = [&](uint64_t begin, uint64_t end) {
        for (uint64_t g = begin; g < end; ++g) {
            uint32_t* row = obs.row(g);
            const uint32_t c = dc[g];
            for (uint32_t h = uint32_t(g) + 1; h < num_genes; ++h) row[h] = c + dc[h];
        }
    };
    // Each pair of entries of a row once; `owns` picks the first genes whose
    // rows of obs this caller may change. Owned positions go in groups of R
    // that share one pass over the rest of the row, so one index load serves
    // R rows. Every change is an exact integer step: the order does not matter.
    auto subtract = [&](auto&& owns) {
        constexpr int R = 4;
        for (uint64_t c = 0; c < num_cells; ++c) {
            const kv::Span sp = checked_cell(ix, ip, c, stored, num_genes);
            const I* e = ix + sp.end;
            const I* pos[R];
            int n = 0;
            for (const I* p = ix + sp.begin; p < e; ++p) {
                if (!owns(*p)) continue;
                pos[n++] = p;
                if (n < R) continue;
                n = 0;
                uint32_t* r[R];
                for (int k = 0; k < R; ++k) r[k] = obs.row(size_t(*pos[k]));
                const I* last = pos[R - 1];
                for (int k = 0; k < R - 1; ++k)
                    for (const I* q = pos[k] + 1; q <= last; ++q) r[k][size_t(*q)] -= 2u;
                for (const I* q = last + 1; q < e; ++q) {
                    const size_t h = size_t(*q);
                    for (int k = 0; k < R; ++k) r[k][h] -= 2u;
                }
            }
            for (int k = 0; k < n; ++k) {
                uint32_t* row = obs.row(size_t(*pos[k]));
                for (const I* q = pos[k] + 1; q < e; ++q) row[size_t(*q)] -= 2u;
            }
        }
    };

    const uint32_t T = kv::team_size(num_threads, std::min<uint64_t>(num_genes, num_cells));
    if (T <= 1) {
        fill_rows(0, num_genes);
        subtract([](I) { return true; });
        return;
    }
    // Row g of obs belongs to chunk g mod C alone, which first fills it and
    // then takes the entries of gene g in the subtraction: no two chunks
    // write one element, and one phase does both steps. Every chunk scans
    // all cells, so there are only a few per member.
    kv::ErrorSlot err;
    kv::run_pool_phases(T, err, [&](kv::PoolTeam& team) {
        const uint32_t chunks =
            uint32_t(std::min<uint64_t>(num_genes, uint64_t(team.size()) * subtract_chunks_per_member));
        const FastMod mod(chunks);
        team.next_phase_is_last();
        team.phase(chunks, [&](uint64_t c) {
            for (uint64_t g = c; g < num_genes; g += chunks) fill_rows(g, g + 1);
            subtract([&](I g) { return mod(uint32_t(g)) == c; });
        });
    });
    err.rethrow_if_failed();
}

// ---- gene-pair co-expression scores -------------------------------------------------

void compute_S(Arr2<const uint32_t> obs, Arr<const uint32_t> detection_counts, uint64_t num_cells, Arr2<float> S,
               uint32_t num_threads) {
    kv::require_array(obs, "obs");
    kv::require_array(detection_counts, "detection_counts");
    kv::require_array(S, "S");
    const uint32_t num_genes = uint32_t(detection_counts.size);
    if (num_genes < 2) return;
    require_square(obs, num_genes, "obs");
    require_square(S, num_genes, "S");
    // Counts are 32-bit and the square of num_cells is formed in 64 bits.
    if (num_cells >= (uint64_t(1) << 32)) kv::raise(PyExc_ValueError, "num_cells must be below 2**32");
    const uint32_t* dc = detection_counts.data;
    const double inverse_num_cells_squared = 1.0 / double(num_cells * num_cells);
    const uint32_t n = uint32_t(num_cells);

    auto score_rows = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            const uint32_t* obs_row = obs.row(i);
            float* S_row = S.row(i);
            const uint64_t c_i = dc[i];
            for (uint32_t j = uint32_t(i) + 1; j < num_genes; ++j) {
                const uint32_t h = obs_row[j];
                if (h == 0) {
                    S_row[j] = 0.0f;
                    continue;
                }
                const uint64_t c_j = dc[j];
                const uint64_t x = (num_cells - c_i) * c_j + (num_cells - c_j) * c_i;
                S_row[j] = float(log_binomial_sf(h - 1, n, double(x) * inverse_num_cells_squared));
            }
        }
    };

    // A row's tails can be long: the calling thread polls for signals after
    // each row, and a handler's exception ends the call.
    const uint32_t T = kv::team_size(num_threads, num_genes);
    if (T <= 1) {
        for (uint64_t i = 0; i < num_genes; ++i) {
            score_rows(i, i + 1);
            kv::check_signals();
        }
        return;
    }
    // Rows differ widely in cost (length, tail sums): one chunk per row.
    kv::ErrorSlot err;
    kv::run_pool_phases(T, err, [&](kv::PoolTeam& team) {
        team.next_phase_is_last();
        team.phase(num_genes, [&](uint64_t i) {
            score_rows(i, i + 1);
            err.poll_signals();
        });
    });
    err.rethrow_if_failed();
}

// ---- per-cell co-expression doublet score ---------------------------------------------

// Scores cells [begin, end). Each cell's sum is one strict chain of float32
// subtractions in pair order; to hide the latency of that chain, four cells
// are advanced side by side, each on its own chain.
template <class I>
void score_cells(const I* ix, const I* ip, uint64_t stored, const float* S, size_t S_cols, uint64_t genes, float* out,
                 uint64_t begin, uint64_t end) {
    struct Lane {
        const I* p;  // position i
        const I* q;  // position j
        const I* e;  // row end
        const float* row;
        float score;
        uint64_t cell;
    };
    constexpr int K = 4;
    uint64_t next = begin;
    // Loads the next cell with at least one pair into `l`; cells with none
    // score 0 on the way. False when the range is exhausted.
    auto load = [&](Lane& l) {
        while (next < end) {
            const uint64_t c = next++;
            const kv::Span sp = checked_cell(ix, ip, c, stored, genes);
            const I* p = ix + sp.begin;
            const I* e = ix + sp.end;
            if (e - p < 2) {
                out[c] = 0.0f;
                continue;
            }
            l = Lane{p, p + 1, e, S + size_t(p[0]) * S_cols, 0.0f, c};
            return true;
        }
        return false;
    };
    // After the inner run of `l` ends: the next row of its pairs, or false
    // when the cell is done (its score stored).
    auto advance = [&](Lane& l) {
        ++l.p;
        if (l.e - l.p < 2) {
            out[l.cell] = l.score;
            return false;
        }
        l.row = S + size_t(l.p[0]) * S_cols;
        l.q = l.p + 1;
        return true;
    };
    auto finish = [&](Lane& l) {
        for (;;) {
            float s = l.score;
            for (const I* q = l.q; q < l.e; ++q) s = s - l.row[size_t(*q)];
            l.score = s;
            if (!advance(l)) return;
        }
    };

    Lane lane[K];
    int active = 0;
    while (active < K && load(lane[active])) ++active;
    while (active == K) {
        ptrdiff_t len = lane[0].e - lane[0].q;
        for (int k = 1; k < K; ++k) len = std::min(len, lane[k].e - lane[k].q);
        float s0 = lane[0].score, s1 = lane[1].score, s2 = lane[2].score, s3 = lane[3].score;
        const float *r0 = lane[0].row, *r1 = lane[1].row, *r2 = lane[2].row, *r3 = lane[3].row;
        const I *q0 = lane[0].q, *q1 = lane[1].q, *q2 = lane[2].q, *q3 = lane[3].q;
        for (ptrdiff_t t = 0; t < len; ++t) {
            s0 = s0 - r0[size_t(q0[t])];
            s1 = s1 - r1[size_t(q1[t])];
            s2 = s2 - r2[size_t(q2[t])];
            s3 = s3 - r3[size_t(q3[t])];
        }
        lane[0].score = s0, lane[1].score = s1, lane[2].score = s2, lane[3].score = s3;
        int alive = 0;
        for (int k = 0; k < K; ++k) {
            Lane l = lane[k];
            l.q += len;
            if (l.q != l.e || advance(l) || load(l)) lane[alive++] = l;
        }
        active = alive;
    }
    // Fewer than four cells left: one chain at a time.
    for (int k = 0; k < active; ++k) finish(lane[k]);
}

template <class I>
void compute_cxds(Arr<const I> indices, Arr<const I> indptr, Arr2<const float> S, Arr<float> cxds_scores,
                  uint32_t num_threads) {
    const uint64_t num_cells = check_rows(indices, indptr, "indices", "indptr");
    kv::require_array(S, "S");
    kv::require_size(cxds_scores, num_cells, "cxds_scores");
    if (num_cells == 0) return;
    const uint32_t T = kv::team_size(num_threads, num_cells);
    // A gene names a row and a column of S.
    const uint64_t genes = std::min(S.rows, S.cols);
    if (T <= 1) {
        score_cells(indices.data, indptr.data, indices.size, S.data, S.cols, genes, cxds_scores.data, 0, num_cells);
        return;
    }
    // Each cell's score stands alone: ranges balanced by stored entries, a
    // few per member.
    kv::ErrorSlot err;
    kv::run_pool_phases(T, err, [&](kv::PoolTeam& team) {
        const uint32_t chunks = uint32_t(std::min<uint64_t>(num_cells, uint64_t(team.size()) * row_blocks_per_member));
        team.next_phase_is_last();
        team.phase(chunks, [&](uint64_t c) {
            const ck::RowRange r = ck::get_thread_offset(indptr.data, int64_t(indptr.size), uint32_t(c), chunks);
            score_cells(indices.data, indptr.data, indices.size, S.data, S.cols, genes, cxds_scores.data, r.start,
                        r.end);
        });
    });
    err.rethrow_if_failed();
}

// ---- doublet simulation -----------------------------------------------------------

// The parent pairs both simulation calls draw, in order, from one stream.
struct ParentDraws {
    uint64_t state;
    uint32_t bound;
    ParentDraws(uint64_t seed, uint64_t num_cells) : state(ck::slots.srand(seed)), bound(uint32_t(num_cells)) {}
    void next(uint32_t& cell_i, uint32_t& cell_j) {
        cell_i = ck::slots.randint(bound, &state);
        cell_j = ck::slots.randint(bound, &state);
    }
};

// Rows 0 .. num_cells - 1 of `indptr` are read (none when num_cells is 0).
template <class I>
void require_rows(const Arr<const I>& indptr, uint64_t num_cells, const char* name) {
    kv::require_array(indptr, name);
    if (num_cells > 0 && indptr.size <= num_cells)
        kv::raisef(PyExc_ValueError, "%s has %llu elements, but num_cells + 1 are needed", name,
                   (unsigned long long)indptr.size);
}

template <class I>
uint64_t get_simulated_doublets_max_nnz(Arr<const I> indptr, uint64_t num_cells, uint64_t seed) {
    require_rows(indptr, num_cells, "indptr");
    ParentDraws draws(seed, num_cells);
    uint64_t max_nnz = 0;
    for (uint64_t k = 0; k < num_cells; ++k) {
        uint32_t ci, cj;
        draws.next(ci, cj);
        if constexpr (sizeof(I) == 4) {
            // The pair's count in 32-bit signed arithmetic (wrapping), then widened.
            const uint32_t sum = (uint32_t(indptr[cj + 1]) - uint32_t(indptr[cj])) +
                                 (uint32_t(indptr[ci + 1]) - uint32_t(indptr[ci]));
            max_nnz += uint64_t(int64_t(int32_t(sum)));
        } else {
            max_nnz += (uint64_t(indptr[cj + 1]) - uint64_t(indptr[cj])) + (uint64_t(indptr[ci + 1]) - uint64_t(indptr[ci]));
        }
    }
    return max_nnz;
}

template <class V, class I>
void simulate_doublets(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<I> sim_indices,
                       Arr<I> sim_indptr, uint64_t num_cells, uint64_t seed) {
    kv::require_array(data, "data");
    kv::require_array(indices, "indices");
    require_rows(indptr, num_cells, "indptr");
    kv::require_array(sim_indices, "sim_indices");
    kv::require_array(sim_indptr, "sim_indptr");
    if (sim_indptr.size <= num_cells)  // sim_indptr[0] is written even for no cells
        kv::raisef(PyExc_ValueError, "sim_indptr has %llu elements, but num_cells + 1 are needed",
                   (unsigned long long)sim_indptr.size);
    const I last = num_cells > 0 ? indptr[num_cells] : I(0);
    if (last < 0 || uint64_t(last) > indices.size || uint64_t(last) > data.size)
        kv::raisef(PyExc_ValueError, "indptr ends at %lld, beyond the elements of indices or data", (long long)last);

    const uint64_t parent_entries = std::min(indices.size, data.size);
    ParentDraws draws(seed, num_cells);
    uint64_t coinflip_state = ck::slots.srand(seed + 1);
    const V* d = data.data;
    const I* ix = indices.data;
    I* out = sim_indices.data;
    const uint64_t capacity = sim_indices.size;
    uint64_t nnz = 0;
    auto append = [&](I gene) {
        if (nnz == capacity)
            kv::raisef(PyExc_ValueError, "sim_indices has %llu elements, too few for the simulated doublets",
                       (unsigned long long)capacity);
        out[nnz++] = gene;
    };
    // An entry one parent alone holds: taken when its value exceeds 1, else on a coin.
    auto keep = [&](V value) { return value > V(1) || (ck::slots.rand(&coinflip_state) & 1u) != 0; };

    sim_indptr[0] = 0;
    for (uint64_t sim_index = 1; sim_index <= num_cells; ++sim_index) {
        uint32_t cell_i, cell_j;
        draws.next(cell_i, cell_j);
        const kv::Span a = kv::checked_span(indptr.data, cell_i, parent_entries, "indptr");
        const kv::Span b = kv::checked_span(indptr.data, cell_j, parent_entries, "indptr");
        I i = I(a.begin), i_end = I(a.end);
        I j = I(b.begin), j_end = I(b.end);
        if (i != i_end && j != j_end) {
            for (;;) {
                if (ix[i] == ix[j]) {
                    append(ix[i]);
                    ++i;
                    ++j;
                    if (i == i_end || j == j_end) break;
                } else if (ix[i] < ix[j]) {
                    if (keep(d[i])) append(ix[i]);
                    if (++i == i_end) break;
                } else {
                    if (keep(d[j])) append(ix[j]);
                    if (++j == j_end) break;
                }
            }
            for (; i < i_end; ++i)
                if (keep(d[i])) append(ix[i]);
            for (; j < j_end; ++j)
                if (keep(d[j])) append(ix[j]);
        }
        sim_indptr[sim_index] = I(nnz);
    }
}

// ---- doublet calling ------------------------------------------------------------------

// Order-preserving integer key of a score, NaN lowest and -0 equal to +0: a
// strict weak order whatever the scores.
inline uint32_t score_key(float v) {
    if (std::isnan(v)) return 0;
    if (v == 0.0f) v = 0.0f;
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Runs body(k) for k in [0, items): in the calling thread without a team or
// unless `parallel`, else as a phase of contiguous blocks, a few per member
// (`last`: the call's last phase). Nothing in the body can fail.
template <class Body>
void for_items(kv::PoolTeam* team, uint64_t items, bool parallel, bool last, Body&& body) {
    if (!team || !parallel || items == 0) {
        for (uint64_t k = 0; k < items; ++k) body(k);
        return;
    }
    if (last) team->next_phase_is_last();
    const uint32_t blocks = uint32_t(std::min<uint64_t>(items, uint64_t(team->size()) * row_blocks_per_member));
    team->phase(blocks, [&](uint64_t c) {
        const kv::Block b = kv::even_block(items, blocks, uint32_t(c));
        for (uint64_t k = b.begin; k < b.end; ++k) body(k);
    });
}

void call_doublets(Arr<const float> cxds_scores, float median_cxds_score_sim, Arr<const uint32_t> batch_indices,
                   Arr<uint32_t> doublet_indices, Arr<char> singlets, Arr<float> doublet_scores,
                   float doublet_fraction, uint32_t num_threads) {
    kv::require_array(cxds_scores, "cxds_scores");
    kv::require_array(batch_indices, "batch_indices");
    kv::require_array(doublet_indices, "doublet_indices");
    kv::require_array(singlets, "singlets");
    kv::require_array(doublet_scores, "doublet_scores");
    const bool median_mode = doublet_fraction == -1.0f;
    if (!median_mode && !(doublet_fraction >= 0.0f && doublet_fraction <= 1.0f))
        kv::raise(PyExc_ValueError, "doublet_fraction must be -1 or between 0 and 1");
    const uint64_t num_cells = cxds_scores.size;
    const bool batched = !batch_indices.empty();
    const bool copy_scores = batched && !doublet_scores.empty();
    if (batched) {
        kv::require_size(batch_indices, num_cells, "batch_indices");
        // The batch map names positions of singlets (and doublet_scores).
        const uint64_t positions = copy_scores ? std::min(singlets.size, doublet_scores.size) : singlets.size;
        kv::check_all_below(batch_indices.data, num_cells, positions, "batch_indices");
    } else {
        kv::require_size(singlets, num_cells, "singlets");
    }
    if (!median_mode) kv::require_size(doublet_indices, num_cells, "doublet_indices");

    const float* scores = cxds_scores.data;
    const uint32_t* batch = batch_indices.data;
    char* single = singlets.data;
    auto position = [&](uint64_t i) -> uint64_t { return batched ? batch[i] : i; };
    const uint64_t parallel_threshold = std::max<uint64_t>(10000, num_threads);
    auto parallel = [&](uint64_t items) { return num_threads > 1 && items >= parallel_threshold; };

    // float32 rounding of num_cells can push the product past num_cells.
    const float product = median_mode ? 0.0f : float(num_cells) * doublet_fraction;
    const uint64_t num_doublets = std::min<uint64_t>(uint32_t(kv::trunc_to_u64_or(product, 0)), num_cells);
    const uint64_t rest = num_cells - num_doublets;
    const bool rest_parallel = parallel(rest) && (batched || std::min<uint64_t>(num_doublets, num_threads) > 1);

    // The call's loops, each serial or a phase of `team` (null: all serial).
    auto decide = [&](kv::PoolTeam* team) {
        if (median_mode) {
            for_items(team, num_cells, parallel(num_cells), true, [&](uint64_t i) {
                single[position(i)] = scores[i] < median_cxds_score_sim ? 1 : 0;
                if (copy_scores) doublet_scores[batch[i]] = scores[i];
            });
            return;
        }
        uint32_t* order = doublet_indices.data;
        for (uint64_t i = 0; i < num_cells; ++i) order[i] = uint32_t(i);
        if (num_doublets != num_cells)
            std::nth_element(order, order + num_doublets, order + num_cells,
                             [&](uint32_t a, uint32_t b) { return score_key(scores[a]) > score_key(scores[b]); });
        const bool copy_parallel = copy_scores && parallel(num_cells);
        for_items(team, num_doublets, parallel(num_doublets), !rest_parallel && !copy_parallel,
                  [&](uint64_t k) { single[position(order[k])] = 0; });
        for_items(team, rest, rest_parallel, !copy_parallel,
                  [&](uint64_t k) { single[position(order[num_doublets + k])] = 1; });
        if (copy_scores)
            for_items(team, num_cells, copy_parallel, true, [&](uint64_t i) { doublet_scores[batch[i]] = scores[i]; });
    };
    const bool any_parallel = median_mode ? parallel(num_cells)
                                          : parallel(num_doublets) || rest_parallel ||
                                                (copy_scores && parallel(num_cells));
    if (!any_parallel) {
        decide(nullptr);
        return;
    }
    // One team for the call's loops.
    kv::ErrorSlot err;
    kv::run_pool_phases(num_threads, err, [&](kv::PoolTeam& team) { decide(&team); });
    err.rethrow_if_failed();
}

// ---- function declarations -------------------------------------------------------------------

KV_PLAIN(get_genedisps, "all_detection_counts", "detection_counts", "genedisps", "distances", "num_cells",
         "num_total_genes", "num_genes");

KV_GENERIC(compute_obs, kv::index_axis_at<1>, "detection_counts", "indices", "indptr", "obs", "num_threads");

KV_PLAIN(compute_S, "obs", "detection_counts", "num_cells", "S", "num_threads");

KV_GENERIC(compute_cxds, kv::index_axis_at<0>, "indices", "indptr", "S", "cxds_scores", "num_threads");
KV_GENERIC(get_simulated_doublets_max_nnz, kv::index_axis_at<0>, "indptr", "num_cells", "seed");
KV_GENERIC(simulate_doublets, kv::data_and_index, "data", "indices", "indptr", "sim_indices", "sim_indptr",
           "num_cells", "seed");

KV_PLAIN(call_doublets, "cxds_scores", "median_cxds_score_sim", "batch_indices", "doublet_indices", "singlets",
         "doublet_scores", "doublet_fraction", "num_threads");

int module_body(PyObject* module) {
    ck::bind({ck::get_thread_offset_i32, ck::get_thread_offset_i64, ck::srand, ck::rand, ck::randint, ck::max_heap_pop,
              ck::max_heap_replace_top});
    kv::add_plain_function<get_genedisps_fn>(module);
    kv::add_function<compute_obs_fn>(module);
    kv::add_plain_function<compute_S_fn>(module);
    kv::add_function<compute_cxds_fn>(module);
    kv::add_function<get_simulated_doublets_max_nnz_fn>(module);
    kv::add_function<simulate_doublets_fn>(module);
    kv::add_plain_function<call_doublets_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
