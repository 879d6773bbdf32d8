// embed: the three kinds of pacmap pairs (neighbour, mid-near, further) and
// their per-point lists. Every cell draws from streams of its own, so the
// pairs do not depend on how the cells are split among threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"

namespace embed {

using kv::Arr;
using kv::Arr2;
namespace ck = kv::corekit;

inline constexpr float float_max = std::numeric_limits<float>::max();

// Chunks of a phase over `items` whose results stand alone: a few per member,
// so that a member the system holds back costs a fraction of its share.
inline uint64_t item_chunks(uint64_t items, uint32_t members) {
    return std::max<uint64_t>(1, std::min<uint64_t>(items, uint64_t(members) * 4));
}

// Runs body(begin, end) over [0, items) as one phase of `team`.
template <class Body>
void for_chunks(kv::PhaseTeam& team, uint64_t items, Body&& body) {
    const uint64_t chunks = item_chunks(items, team.size());
    team.phase(chunks, [&](uint64_t c) {
        const kv::Block b = kv::even_block(items, uint32_t(chunks), uint32_t(c));
        body(b.begin, b.end);
    });
}

// Runs body(begin, end) over [0, items): in the calling thread when `serial`,
// else on a team of `team` threads with the interpreter lock released.
// Failures become the pending exception.
template <class Body>
void for_blocks(uint64_t items, bool serial, uint32_t team, Body&& body) {
    if (serial || team <= 1) {
        body(uint64_t(0), items);
        return;
    }
    kv::ErrorSlot err;
    kv::run_phases(team, err, [&](kv::PhaseTeam& t) {
        t.next_phase_is_last();
        for_chunks(t, items, body);
    });
    err.rethrow_if_failed();
}

// Runs fn(); a failure gains the traceback entry of the step `name`.
template <class Fn>
void traced(const char* name, Fn&& fn) {
    try {
        fn();
    } catch (const kv::py_error_untraced&) {
        throw;
    } catch (...) {
        kv::set_error_from_current_exception();
        kv::add_function_traceback(name);
        throw kv::py_error{};
    }
}

// ---- neighbour pairs ----------------------------------------------------------

// The first bad neighbour index met in a block of cells, and its cell.
enum class Fault { none, too_large, self_neighbor };
struct FaultAt {
    Fault fault;
    uint64_t cell;
};

// Neighbour scale of each cell: the sum of the roots of its 4th to 6th
// squared neighbour distances, floored (a NaN scale stays NaN).
inline void neighbor_scales(const Arr2<const float>& distances, float* sigma, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        const float* d = distances.row(i);
        float s = (std::sqrt(d[3]) + std::sqrt(d[4])) + std::sqrt(d[5]);
        if (s < 3e-10f) s = 3e-10f;
        sigma[i] = s;
    }
}

// The k neighbour partners of cells [begin, end) with the smallest scaled
// distances, in increasing order. Stops at the first bad index. A slot that no
// candidate reaches (an infinite distance) holds the cell itself, a partner
// that exerts no force, rather than whatever the output held.
inline FaultAt neighbor_pairs_block(const Arr2<const uint32_t>& neighbors, const Arr2<const float>& distances,
                                  const float* sigma, const Arr2<uint32_t>& pairs, uint64_t n, uint32_t k_x,
                                  uint64_t begin, uint64_t end) {
    const uint32_t k = uint32_t(pairs.cols);
    std::vector<float> keys(k);
    for (uint64_t i = begin; i < end; ++i) {
        uint32_t* row = pairs.row(i);
        std::fill(keys.begin(), keys.end(), float_max);
        std::fill(row, row + k, uint32_t(i));
        float top = float_max;
        const uint32_t* nb = neighbors.row(i);
        const float* d = distances.row(i);
        for (uint32_t j = 0; j < k_x; ++j) {
            const uint32_t c = nb[j];
            if (c >= n) return {Fault::too_large, i};
            if (c == i) return {Fault::self_neighbor, i};
            const float key = d[j] / sigma[c];
            if (key < top) {
                ck::slots.max_heap_replace_top(row, keys.data(), c, key, k);
                top = keys[0];
            }
        }
        ck::slots.max_heap_sort(row, keys.data(), k);
    }
    return {Fault::none, end};
}

// ---- random partners ----------------------------------------------------------

inline bool contains(const uint32_t* v, uint64_t count, uint32_t x) {
    for (uint64_t t = 0; t < count; ++t)
        if (v[t] == x) return true;
    return false;
}

// Mid-near partners of cells [begin, end): per slot the second nearest of six
// distinct random cells that are neither the cell nor an earlier partner.
inline void mid_near_block(const Arr2<const float>& PCs, const Arr2<uint32_t>& pairs, uint64_t seed,
                           uint64_t begin, uint64_t end) {
    const uint32_t n = uint32_t(PCs.rows);
    const size_t d = PCs.cols;
    const size_t m = pairs.cols;
    for (uint64_t i = begin; i < end; ++i) {
        uint64_t state = ck::slots.srand(seed + i);
        uint32_t* row = pairs.row(i);
        const float* p = PCs.row(i);
        for (size_t l = 0; l < m; ++l) {
            uint32_t cand[6];
            for (int t = 0; t < 6; ++t) {
                uint32_t c;
                do c = ck::slots.randint(n, &state);
                while (c == i || contains(cand, t, c) || contains(row, l, c));
                cand[t] = c;
            }
            // Six independent sums side by side, each in component order.
            const float* q[6];
            float D[6];
            for (int t = 0; t < 6; ++t) {
                q[t] = PCs.row(cand[t]);
                D[t] = (p[0] - q[t][0]) * (p[0] - q[t][0]);
            }
            for (size_t e = 1; e < d; ++e)
                for (int t = 0; t < 6; ++t) D[t] = (p[e] - q[t][e]) * (p[e] - q[t][e]) + D[t];
            float best = float_max, second = float_max;
            uint32_t best_c = cand[0], second_c = cand[1];
            for (int t = 0; t < 6; ++t) {
                if (D[t] < best) {
                    second = best;
                    second_c = best_c;
                    best = D[t];
                    best_c = cand[t];
                } else if (D[t] < second) {
                    second = D[t];
                    second_c = cand[t];
                }
            }
            row[l] = second_c;
        }
    }
}

// Further partners of cells [begin, end): random cells that are neither the
// cell, nor one of its neighbour partners, nor an earlier further partner.
inline void further_block(const Arr2<uint32_t>& neighbor_pairs, const Arr2<uint32_t>& pairs, uint32_t n,
                          uint64_t seed, uint64_t begin, uint64_t end) {
    const size_t k = neighbor_pairs.cols, m = pairs.cols;
    for (uint64_t i = begin; i < end; ++i) {
        uint64_t state = ck::slots.srand(seed + i);
        uint32_t* row = pairs.row(i);
        const uint32_t* nb = neighbor_pairs.row(i);
        for (size_t l = 0; l < m; ++l) {
            uint32_t c;
            do c = ck::slots.randint(n, &state);
            while (c == i || contains(nb, k, c) || contains(row, l, c));
            row[l] = c;
        }
    }
}

// ---- per-point lists -----------------------------------------------------------

// One pair kind as rows of partners and as per-point lists, in which every
// pair (i, j) appears under i and under j.
struct PairKind {
    Arr2<uint32_t> pairs;
    Arr<uint32_t> indices;
    Arr<uint32_t> indptr;
};

// Builds the per-point lists of `kind` from its rows of partners. The list of
// p holds the points i < p whose rows list p, then p's own partners, then the
// points i > p whose rows list p. With T >= 2 both arrays are cleared first.
inline void reformat_for_parallel(const PairKind& kind, uint64_t n, uint32_t T) {
    const size_t m = kind.pairs.cols;
    uint32_t* indptr = kind.indptr.data;
    uint32_t* indices = kind.indices.data;
    const uint64_t L = kind.indptr.size;
    std::vector<uint32_t> cursor(n);
    if (T >= 2) {
        std::fill(indices, indices + kind.indices.size, 0u);
        std::fill(indptr, indptr + L, 0u);
    }
    indptr[0] = 0;
    std::fill(indptr + 1, indptr + L, uint32_t(m));
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t* row = kind.pairs.row(i);
        for (size_t j = 0; j < m; ++j) ++indptr[kv::checked_index(row[j], n, "pairs") + 1];
    }
    for (uint64_t t = 2; t < L; ++t) indptr[t] += indptr[t - 1];
    std::copy(indptr, indptr + n, cursor.begin());
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t* row = kind.pairs.row(i);
        for (size_t j = 0; j < m; ++j) {
            const uint32_t c = row[j];
            indices[cursor[i]++] = c;
            indices[cursor[c]++] = uint32_t(i);
        }
    }
}

}  // namespace embed
