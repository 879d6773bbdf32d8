// embed: the pacmap and localmap optimisation loops. Both start from a scaled
// copy of the first two principal components and move every point by one Adam
// step per iteration. The serial loop reads the rows of partners and adds
// each pair once to both of its points; the parallel loop reads the per-point
// lists, so every point sums its own terms and the layout does not depend on
// the number of threads.
#pragma once

#include "x86_64_v2/embed_pairs.hpp"

namespace embed {

// ---- pair forces ------------------------------------------------------------------

// The coefficient of a pair at offset (dx, dy) is num / ((dx² + K) + dy²)².
template <int Num, int K>
inline float pair_coefficient(float dx, float dy) {
    const float den = (dx * dx + float(K)) + dy * dy;
    return float(Num) / (den * den);
}

// Neighbour attraction: plain, or (third localmap phase) scaled by
// h / sqrt(1 + d²) so that distant neighbours pull less.
struct NeighborForce {
    float w;
    float h;
    bool local;
    float operator()(float dx, float dy) const {
        const float c = pair_coefficient<20, 11>(dx, dy) * w;
        if (!local) return c;
        return (h / std::sqrt((dx * dx + 1.0f) + dy * dy)) * c;
    }
};

struct Weights {
    float neighbor, mid_near;
};

// Pair weights of iteration i: mid-near attraction falls from 1000 to 3 over
// phase 1, both are 3 in phase 2, and phase 3 keeps only the neighbours.
inline Weights phase_weights(uint32_t i, uint32_t N1, uint32_t N2) {
    if (i < N1) {
        const float r = float(i) / float(N1);
        return {2.0f, (1.0f - r) * 1000.0f + r * 3.0f};
    }
    if (i < uint32_t(N1 + N2)) return {3.0f, 3.0f};
    return {1.0f, 0.0f};
}

// Serial gradient: each pair once, its term added to both points.
inline void pair_gradients(const Arr2<float>& embedding, const PairKind& nb, const PairKind& mn,
                           const PairKind& fp, const NeighborForce& nb_force, float w_mn,
                           const Arr2<float>& gradients, uint64_t n) {
    std::fill(gradients.data, gradients.data + gradients.rows * gradients.cols, 0.0f);
    auto visit = [&](const PairKind& kind, uint64_t p, float xp, float yp, float sign, auto&& coefficient,
                     float& sx, float& sy) {
        const uint32_t* row = kind.pairs.row(p);
        for (size_t t = 0; t < kind.pairs.cols; ++t) {
            const uint32_t q = row[t];
            const float* e = embedding.row(q);
            const float dx = xp - e[0], dy = yp - e[1];
            const float c = coefficient(dx, dy);
            float* g = gradients.row(q);
            if (sign > 0) {
                g[0] -= c * dx;
                g[1] -= c * dy;
                sx += c * dx;
                sy += c * dy;
            } else {
                g[0] += c * dx;
                g[1] += c * dy;
                sx -= c * dx;
                sy -= c * dy;
            }
        }
    };
    for (uint64_t p = 0; p < n; ++p) {
        const float xp = embedding.row(p)[0], yp = embedding.row(p)[1];
        float sx = 0.0f, sy = 0.0f;
        visit(nb, p, xp, yp, 1.0f, nb_force, sx, sy);
        visit(mn, p, xp, yp, 1.0f, [&](float dx, float dy) { return pair_coefficient<20000, 10001>(dx, dy) * w_mn; },
              sx, sy);
        visit(fp, p, xp, yp, -1.0f, pair_coefficient<2, 2>, sx, sy);
        float* g = gradients.row(p);
        g[0] += sx;
        g[1] += sy;
    }
}

// Parallel gradient of points [begin, end): every point sums the terms of its
// own lists and writes its gradient.
inline void point_gradients(const Arr2<float>& embedding, const PairKind& nb, const PairKind& mn,
                            const PairKind& fp, const NeighborForce& nb_force, float w_mn,
                            const Arr2<float>& gradients, uint64_t begin, uint64_t end) {
    auto visit = [&](const PairKind& kind, uint64_t f, float xf, float yf, float sign, auto&& coefficient,
                     float& sx, float& sy) {
        const uint32_t* ix = kind.indices.data;
        for (uint32_t t = kind.indptr[f], e = kind.indptr[f + 1]; t < e; ++t) {
            const float* q = embedding.row(ix[t]);
            const float dx = xf - q[0], dy = yf - q[1];
            const float c = coefficient(dx, dy);
            if (sign > 0) {
                sx += c * dx;
                sy += c * dy;
            } else {
                sx -= c * dx;
                sy -= c * dy;
            }
        }
    };
    for (uint64_t f = begin; f < end; ++f) {
        const float xf = embedding.row(f)[0], yf = embedding.row(f)[1];
        float sx = 0.0f, sy = 0.0f;
        visit(nb, f, xf, yf, 1.0f, nb_force, sx, sy);
        visit(mn, f, xf, yf, 1.0f,
              [&](float dx, float dy) { return pair_coefficient<20000, 10001>(dx, dy) * w_mn; }, sx, sy);
        visit(fp, f, xf, yf, -1.0f, pair_coefficient<2, 2>, sx, sy);
        float* g = gradients.row(f);
        g[0] = sx;
        g[1] = sy;
    }
}

// ---- Adam -------------------------------------------------------------------------

inline constexpr float beta1 = 0.9f, beta2 = 0.999f;

// Step size of iteration i: the serial and parallel loops group the bias
// corrections differently.
inline float adam_step_size(uint32_t i, float learning_rate, bool parallel_grouping) {
    const float e = float(uint32_t(i + 1u));
    const float b1 = std::pow(beta1, e), b2 = std::pow(beta2, e);
    if (parallel_grouping) return learning_rate * (std::sqrt(1.0f - b2) / (1.0f - b1));
    return std::sqrt(1.0f - b2) * (learning_rate / (1.0f - b1));
}

// One coordinate: theta is its value before the step, the result its value after.
inline float adam_update_coordinate(float theta, float g, float& m, float& v, float step) {
    m = (g - m) * (1.0f - beta1) + m;
    v = (g * g - v) * (1.0f - beta2) + v;
    return theta - (step * m) / (std::sqrt(v) + 1e-7f);
}

struct Layout {
    Arr2<float> embedding, momentum, velocity, gradients;
};

// Moves points [begin, end) from their positions in `from` to `to` (the
// same array on the serial path).
inline void adam_update(const Layout& s, const Arr2<float>& from, const Arr2<float>& to, float step, uint64_t begin,
                        uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
        const float *e = from.row(c), *g = s.gradients.row(c);
        float *m = s.momentum.row(c), *v = s.velocity.row(c), *out = to.row(c);
        const float x = adam_update_coordinate(e[0], g[0], m[0], v[0], step);
        const float y = adam_update_coordinate(e[1], g[1], m[1], v[1], step);
        out[0] = x;
        out[1] = y;
    }
}

// The starting layout and cleared moments of cells [begin, end).
inline void initial_layout(const Arr2<const float>& PCs, const Layout& s, uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
        float* e = s.embedding.row(c);
        e[0] = PCs.row(c)[0] * 0.01f;
        e[1] = PCs.row(c)[1] * 0.01f;
        float *m = s.momentum.row(c), *v = s.velocity.row(c);
        m[0] = m[1] = v[0] = v[1] = 0.0f;
    }
}

// ---- localmap redraw -----------------------------------------------------------------

// Redraws the further partners of points [begin, end) among the points within
// sqrt(D2) in the current layout; a slot keeps its partner after 100
// rejected draws.
inline void resample_local_pairs(const Arr2<float>& embedding, const Arr2<uint32_t>& neighbor_pairs,
                                 const Arr2<uint32_t>& further_pairs, uint64_t seed_base, float D2, uint64_t n,
                                 uint64_t begin, uint64_t end) {
    const size_t k = neighbor_pairs.cols, m = further_pairs.cols;
    for (uint64_t p = begin; p < end; ++p) {
        uint64_t state = ck::slots.srand(seed_base + p);
        uint32_t* row = further_pairs.row(p);
        const uint32_t* nb = neighbor_pairs.row(p);
        const float xp = embedding.row(p)[0], yp = embedding.row(p)[1];
        for (size_t s = 0; s < m; ++s) {
            for (int draw = 0; draw < 100; ++draw) {
                const uint32_t q = ck::slots.randint(uint32_t(n), &state);
                if (q == p || contains(nb, k, q) || contains(row, s, q)) continue;
                const float* e = embedding.row(q);
                const float d2 = (yp - e[1]) * (yp - e[1]) + (xp - e[0]) * (xp - e[0]);
                if (d2 > D2) continue;
                row[s] = q;
                break;
            }
        }
    }
}

}  // namespace embed
