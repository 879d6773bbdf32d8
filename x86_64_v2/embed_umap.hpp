// embed: umap edge weights from neighbour distances, and the umap layout by
// stochastic gradient descent with negative sampling.
#pragma once

#include <atomic>

#include "x86_64_v2/embed_pairs.hpp"

namespace embed {

// ---- fuzzy edge weights -------------------------------------------------------------

// Weights of one row: the bandwidth whose memberships sum to log2(k), found
// by bisection and floored at a thousandth of the row's mean distance.
inline void fuzzy_row(const float* d, uint32_t k, float target, float* out) {
    const float rho = d[0];
    float sum = 0.0f;
    for (uint32_t j = 0; j < k; ++j) sum += d[j];
    const float mean = sum / float(k);
    float lo = 0.0f, hi = float_max, mid = 1.0f;
    for (int iteration = 0; iteration < 64; ++iteration) {
        float psum = 0.0f;
        for (uint32_t j = 0; j < k; ++j) {
            const float delta = d[j] - rho;
            psum += delta <= 0.0f ? 1.0f : std::exp(-delta / mid);
        }
        if (std::fabs(psum - target) < 1e-5f || std::isnan(psum)) break;
        if (psum > target) {
            hi = mid;
            mid = (mid + lo) / 2.0f;
        } else {
            lo = mid;
            mid = hi == float_max ? 2.0f * mid : (mid + hi) / 2.0f;
        }
    }
    const float bandwidth = std::max(mid, 0.001f * mean);
    for (uint32_t j = 0; j < k; ++j) {
        const float delta = d[j] - rho;
        out[j] = delta <= 0.0f || bandwidth == 0.0f ? 1.0f : std::exp(-delta / bandwidth);
    }
}

// ---- layout optimisation ---------------------------------------------------------------

// Coordinates as the serial path reads them, and as the parallel path does:
// threads update shared vertices without locks, so every access is a relaxed
// atomic one (a stale or lost update is fine, a torn one is not).
struct PlainAccess {
    static float load(float* p) { return *p; }
    static void store(float* p, float v) { *p = v; }
};
struct RelaxedAccess {
    static float load(float* p) { return std::atomic_ref<float>(*p).load(std::memory_order_relaxed); }
    static void store(float* p, float v) { std::atomic_ref<float>(*p).store(v, std::memory_order_relaxed); }
};

inline float clip4(float v) { return v > 4.0f ? 4.0f : (v < -4.0f ? -4.0f : v); }

struct UmapParams {
    float a, b, gamma, alpha;
    uint32_t negative_sample_rate, num_vertices;
};

// Negative samples between two polls: a few milliseconds of work.
inline constexpr uint32_t samples_per_poll = 1u << 16;

// One edge (j -> k) of one epoch: applied with probability w, it pulls its two
// ends together and pushes the head away from random vertices. A large
// negative_sample_rate makes one edge long work: poll() runs between blocks of
// samples, and the step stops (without moving the head) when it returns false.
// Returns whether the step ran to its end.
template <class Access, class Poll>
inline bool umap_edge_step(const Arr2<float>& embedding, uint32_t j, uint32_t k, float w, const UmapParams& p,
                           uint64_t* state, Poll&& poll) {
    const float u = ck::slots.random_uniform(state);
    if (!(u <= w)) return true;
    const float rep = ((p.gamma + p.gamma) * p.b) * p.alpha;
    float* head = embedding.row(j);
    float* tail = embedding.row(k);
    float hx = Access::load(head), hy = Access::load(head + 1);
    const float tx = Access::load(tail), ty = Access::load(tail + 1);
    const float dx = hx - tx, dy = hy - ty;
    const float d2 = dx * dx + dy * dy;
    if (d2 != 0.0f) {
        const float c = (std::pow(d2, p.b - 1.0f) * p.a) * ((p.b * p.alpha) * -2.0f) / (std::pow(d2, p.b) * p.a + 1.0f);
        const float gx = clip4(c * dx), gy = clip4(c * dy);
        hx = hx + gx;
        hy = hy + gy;
        Access::store(tail, tx - gx);
        Access::store(tail + 1, ty - gy);
    }
    for (uint32_t t = 0;;) {
        const uint32_t end = p.negative_sample_rate - t > samples_per_poll ? t + samples_per_poll
                                                                          : p.negative_sample_rate;
        for (; t < end; ++t) {
            const uint32_t s = ck::slots.randint(p.num_vertices, state);
            if (s == j) continue;
            float* other = embedding.row(s);
            const float ox = hx - Access::load(other), oy = hy - Access::load(other + 1);
            const float o2 = ox * ox + oy * oy;
            if (o2 == 0.0f) continue;
            const float c = rep / ((std::pow(o2, p.b) * p.a + 1.0f) * (o2 + 0.001f));
            hx = hx + clip4(c * ox);
            hy = hy + clip4(c * oy);
        }
        if (t == p.negative_sample_rate) break;
        if (!poll()) return false;
    }
    Access::store(head, hx);
    Access::store(head + 1, hy);
    return true;
}

// Scales the layout so that its largest coordinate is 10, jitters every
// vertex from its own stream, and maps each column onto [0, 10].
inline void rescale_embedding(const Arr2<float>& embedding, uint64_t* state, uint64_t n) {
    float m = 0.0f;
    for (uint64_t v = 0; v < n; ++v) {
        const float* e = embedding.row(v);
        m = std::max(m, std::max(std::fabs(e[0]), std::fabs(e[1])));
    }
    const float scale = 10.0f / m;
    for (uint64_t v = 0; v < n; ++v) {
        float* e = embedding.row(v);
        e[0] = ck::slots.random_normal(&state[v]) * 0.0001f + scale * e[0];
        e[1] = ck::slots.random_normal(&state[v]) * 0.0001f + scale * e[1];
    }
    for (int col = 0; col < 2; ++col) {
        float lo = embedding.row(0)[col], hi = lo;
        for (uint64_t v = 1; v < n; ++v) {
            lo = std::min(lo, embedding.row(v)[col]);
            hi = std::max(hi, embedding.row(v)[col]);
        }
        const float factor = hi > lo ? 10.0f / (hi - lo) : 0.0f;
        for (uint64_t v = 0; v < n; ++v) embedding.row(v)[col] = (embedding.row(v)[col] - lo) * factor;
    }
}

}  // namespace embed
