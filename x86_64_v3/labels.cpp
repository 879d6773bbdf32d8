// labels: text labels beside the points of a Matplotlib scatter plot. The
// texts are measured on the caller's axes; then, in display pixels and single
// precision, a damped force simulation pushes the label boxes apart and off
// the points, and a deterministic clean-up exchanges labels whose leaders
// cross, moves labels off leaders and points and separates the boxes that
// still overlap. Each label is finally drawn with a leader to its anchor.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "binding/interrupt_guard.hpp"
#include "binding/module.hpp"
#include "binding/ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL korvel_labels_ARRAY_API
#include <numpy/arrayobject.h>

namespace {

using kv::Ref;

// Per-pass decay of the spring and of the label-label repulsion.
constexpr float attraction_decay = 0.9999f;
constexpr float repulsion_decay = 0.99999f;
// Floor of the squared centre distance, relative to the axes area.
constexpr float separation_factor = 0.0004f;

constexpr float point_repulsion_factor = 100.0f;
constexpr float contact_step = 0.05f;
constexpr float contact_cap = 1.5f;
constexpr uint32_t contact_cap_count = 10;
constexpr float width_offset = 1e-06f;
constexpr float momentum = 0.7f;
constexpr float leash_factor = 2.0f;

constexpr float leader_box_growth = 0.5f;
constexpr float leader_clearance = 1.5f;
constexpr float shortest_leader = 1e-06f;
constexpr float parallel_tolerance = 1e-12f;
constexpr int overlap_passes = 200;

// ---- geometry ------------------------------------------------------------------

// The axes box in pixels.
struct Bounds {
    float x_min, y_min, x_max, y_max;
};

// The labels of one call: n boxes (centre, half sizes) with their anchors,
// and the background points sorted by x (NaN x last). Two-column arrays hold
// (x, y) rows.
struct Scene {
    float* centers;
    const float* anchors;
    const float* hw;
    const float* hh;
    uint32_t n;
    const float* scatter;
    uint64_t m;
    uint64_t m_ordered;  // points before the first NaN x
    Bounds box;
    struct Bands* bands;
};

// The background points (of finite y, before the first NaN x) again, in
// horizontal bands at least as tall as any label's reach, each band in x
// order, so that the simulation visits only the one or two bands a label
// reaches; their contacts are merged back into x order before they are added.
struct Bands {
    uint32_t count;
    double y0, inverse_height;
    std::vector<uint64_t> start;  // count + 1 entries
    std::vector<float> xy;        // the points, band after band
    std::vector<uint32_t> rank;   // their positions in the x-sorted background
    // Scratch: contacts per band (8 spare entries each), then merged.
    std::vector<float> seg_dx, seg_dy, hit_dx, hit_dy;
    std::vector<uint32_t> seg_rank;

    uint32_t band_of(double y) const {
        const double b = std::floor((y - y0) * inverse_height);
        if (!(b > 0.0)) return 0;
        return b >= double(count - 1) ? count - 1 : uint32_t(b);
    }

    Bands(const float* points, uint64_t m, uint64_t m_ordered, float height) {
        double lo = INFINITY, hi = -INFINITY;
        for (uint64_t p = 0; p < m_ordered; ++p)
            if (std::isfinite(points[2 * p + 1])) {
                lo = std::min(lo, double(points[2 * p + 1]));
                hi = std::max(hi, double(points[2 * p + 1]));
            }
        const double bands = (hi - lo) / double(height);
        count = std::isfinite(bands) && bands >= 1.0 ? uint32_t(std::min(bands, 4096.0)) + 1 : 1;
        y0 = std::isfinite(lo) ? lo : 0.0;
        inverse_height = count > 1 ? 1.0 / double(height) : 0.0;
        start.assign(count + 1, 0);
        for (uint64_t p = 0; p < m_ordered; ++p)
            if (std::isfinite(points[2 * p + 1])) ++start[band_of(points[2 * p + 1]) + 1];
        for (uint32_t b = 0; b < count; ++b) start[b + 1] += start[b];
        const uint64_t total = start[count];
        xy.resize(2 * total);
        rank.resize(total);
        std::vector<uint64_t> next(start.begin(), start.end() - 1);
        for (uint64_t p = 0; p < m_ordered; ++p) {
            if (!std::isfinite(points[2 * p + 1])) continue;
            const uint64_t at = next[band_of(points[2 * p + 1])]++;
            xy[2 * at] = points[2 * p];
            xy[2 * at + 1] = points[2 * p + 1];
            rank[at] = uint32_t(p);
        }
        const uint64_t spare = std::max(total + 8 * uint64_t(count), m + 8);
        seg_dx.resize(spare);
        seg_dy.resize(spare);
        seg_rank.resize(spare);
        hit_dx.resize(m + 8);
        hit_dy.resize(m + 8);
    }
};

// One repulsive contribution of magnitude strength / d² along the
// displacement (dx, dy) from a point to a label centre, the component along
// the smaller displacement doubled, as the two terms to add to the force.
// Without branches, so that a run of them vectorises.
inline void repulsion_terms(float dx, float dy, float strength, float min_sep2, float& tx, float& ty) {
    float d2 = dx * dx + dy * dy;
    d2 = d2 > min_sep2 ? d2 : min_sep2;
    const float c = strength / (std::sqrt(d2) * d2);
    const bool along_x = std::fabs(dx) > std::fabs(dy);
    const float x = (along_x ? dx : 2.0f * dx) * c;
    const float y = (along_x ? 2.0f * dy : dy) * c;
    // A zero floor (an axes box of no area) and coinciding points: no
    // direction, no force. -0 leaves every sum unchanged.
    tx = d2 > 0.0f ? x : -0.0f;
    ty = d2 > 0.0f ? y : -0.0f;
}

// repulsion_terms over a run of offsets, in place, eight at a time (the same
// operations lane by lane, so the same results).
inline void repulsion_terms_run(float* dx, float* dy, uint64_t count, float strength, float min_sep2) {
    const __m256 floor = _mm256_set1_ps(min_sep2), force = _mm256_set1_ps(strength);
    const __m256 two = _mm256_set1_ps(2.0f), zero = _mm256_setzero_ps(), none = _mm256_set1_ps(-0.0f);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    uint64_t q = 0;
    for (; q + 8 <= count; q += 8) {
        const __m256 x = _mm256_loadu_ps(dx + q), y = _mm256_loadu_ps(dy + q);
        __m256 d2 = _mm256_add_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y));
        d2 = _mm256_blendv_ps(floor, d2, _mm256_cmp_ps(d2, floor, _CMP_GT_OQ));
        const __m256 c = _mm256_div_ps(force, _mm256_mul_ps(_mm256_sqrt_ps(d2), d2));
        const __m256 along_x = _mm256_cmp_ps(_mm256_and_ps(x, abs_mask), _mm256_and_ps(y, abs_mask), _CMP_GT_OQ);
        const __m256 tx = _mm256_mul_ps(_mm256_blendv_ps(_mm256_mul_ps(two, x), x, along_x), c);
        const __m256 ty = _mm256_mul_ps(_mm256_blendv_ps(y, _mm256_mul_ps(two, y), along_x), c);
        const __m256 some = _mm256_cmp_ps(d2, zero, _CMP_GT_OQ);
        _mm256_storeu_ps(dx + q, _mm256_blendv_ps(none, tx, some));
        _mm256_storeu_ps(dy + q, _mm256_blendv_ps(none, ty, some));
    }
    for (; q < count; ++q) repulsion_terms(dx[q], dy[q], strength, min_sep2, dx[q], dy[q]);
}

inline void add_repulsion(float dx, float dy, float strength, float min_sep2, float& fx, float& fy) {
    float tx, ty;
    repulsion_terms(dx, dy, strength, min_sep2, tx, ty);
    fx += tx;
    fy += ty;
}

// The coordinate of the interval [c - h, c + h] nearest to p.
inline float nearest_on(float p, float c, float h) {
    if (p < c - h) return c - h;
    if (c + h < p) return c + h;
    return p;
}

// The point of the box centred on (cx, cy) with half sizes (hw, hh) nearest to (px, py).
inline void box_nearest_point(float px, float py, float cx, float cy, float hw, float hh, float& qx, float& qy) {
    qx = nearest_on(px, cx, hw);
    qy = nearest_on(py, cy, hh);
}

// Keeps a box centre coordinate inside [lo + h, hi - h]; NaN goes to the low side.
inline float clamp_centre(float v, float lo, float hi, float h) {
    const float low = lo + h;
    if (!(v >= low)) return low;
    return std::min(hi - h, v);
}

inline void clamp_into(float* c, float hw, float hh, const Bounds& b) {
    c[0] = clamp_centre(c[0], b.x_min, b.x_max, hw);
    c[1] = clamp_centre(c[1], b.y_min, b.y_max, hh);
}

inline float cross(float ax, float ay, float bx, float by) { return ax * by - ay * bx; }

// Whether segments P1P2 and Q1Q2 cross properly (touching or collinear
// segments do not).
inline bool crosses(const float* p1, const float* p2, const float* q1, const float* q2) {
    const float ux = q2[0] - q1[0], uy = q2[1] - q1[1];
    const float d1 = cross(ux, uy, p2[0] - q1[0], p2[1] - q1[1]);
    const float d2 = cross(ux, uy, p1[0] - q1[0], p1[1] - q1[1]);
    const float vx = p2[0] - p1[0], vy = p2[1] - p1[1];
    const float d3 = cross(vx, vy, q1[0] - p1[0], q1[1] - p1[1]);
    const float d4 = cross(vx, vy, q2[0] - p1[0], q2[1] - p1[1]);
    return d1 * d2 < 0.0f && d3 * d4 < 0.0f;
}

// First background point whose x is not less than v.
inline uint64_t first_at_least(const float* points, uint64_t m, float v) {
    uint64_t lo = 0, hi = m;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (points[2 * mid] < v) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// End of the x window that starts at `from`: the first point with
// cx - x < -reach, or the first NaN x (whose offsets compare false and match
// nothing) when there is none. cx - x falls as x rises, so a bisection finds
// where a scan would stop.
inline uint64_t window_end(const Scene& s, uint64_t from, float cx, float reach) {
    if (std::isnan(cx)) return s.m_ordered;  // every offset is NaN: nothing matches
    uint64_t lo = from, hi = s.m_ordered;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (cx - s.scatter[2 * mid] < -reach) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

inline void swap_centres(float* centers, uint32_t a, uint32_t b) {
    std::swap(centers[2 * a], centers[2 * b]);
    std::swap(centers[2 * a + 1], centers[2 * b + 1]);
}

// A point within `padding` of a padded box (offsets dx, dy from the point to the centre).
inline bool near_box(float dx, float dy, float hw, float hh, float padding2) {
    const float gx = std::max(std::fabs(dx) - hw, 0.0f);
    const float gy = std::max(std::fabs(dy) - hh, 0.0f);
    return gx * gx + gy * gy <= padding2;
}

// ---- force simulation ------------------------------------------------------------

// Lane orders that move the set lanes of an 8-bit mask to the front, one
// byte per lane.
constexpr auto compaction_table = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        uint64_t order = 0;
        unsigned k = 0;
        for (unsigned lane = 0; lane < 8; ++lane)
            if (mask & (1u << lane)) order |= uint64_t(lane) << (8 * k++);
        t[mask] = order;
    }
    return t;
}();

inline bool is_contact(float dx, float dy, float hw, float hh, float reach_y, float padding2) {
    return (-reach_y <= dy) & (dy <= reach_y) & near_box(dx, dy, hw, hh, padding2);
}

// Stores the offsets (dx, dy) and ranks (rank[p], or p without ranks) of the
// points from .. to - 1 that lie within `padding` of the box, in order, at
// out_dx, out_dy, out_rank (which have 8 spare entries); returns their number.
uint64_t gather_contacts(const float* points, const uint32_t* rank, uint64_t from, uint64_t to, float cx, float cy,
                         float hw, float hh, float reach_y, float padding2, float* out_dx, float* out_dy,
                         uint32_t* out_rank) {
    const __m256 vcx = _mm256_set1_ps(cx), vcy = _mm256_set1_ps(cy);
    const __m256 vhw = _mm256_set1_ps(hw), vhh = _mm256_set1_ps(hh);
    const __m256 lo = _mm256_set1_ps(-reach_y), hi = _mm256_set1_ps(reach_y);
    const __m256 pad2 = _mm256_set1_ps(padding2), zero = _mm256_setzero_ps();
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    uint64_t found = 0, p = from;
    for (; p + 8 <= to; p += 8) {
        const __m256 a = _mm256_loadu_ps(points + 2 * p), b = _mm256_loadu_ps(points + 2 * p + 8);
        // Points 0 1 4 5 | 2 3 6 7 after the shuffle; the permute restores 0..7.
        const __m256 xs = _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8));
        const __m256 ys = _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8));
        const __m256 dx = _mm256_sub_ps(vcx, xs), dy = _mm256_sub_ps(vcy, ys);
        // max(v, 0) keeps a NaN v, as the scalar test does.
        const __m256 gx = _mm256_max_ps(zero, _mm256_sub_ps(_mm256_and_ps(dx, abs_mask), vhw));
        const __m256 gy = _mm256_max_ps(zero, _mm256_sub_ps(_mm256_and_ps(dy, abs_mask), vhh));
        const __m256 g2 = _mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy));
        const __m256 hit = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(dy, lo, _CMP_GE_OQ), _mm256_cmp_ps(dy, hi, _CMP_LE_OQ)),
                                         _mm256_cmp_ps(g2, pad2, _CMP_LE_OQ));
        const unsigned mask = unsigned(_mm256_movemask_ps(hit));
        if (mask == 0) continue;
        const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(int64_t(compaction_table[mask])));
        _mm256_storeu_ps(out_dx + found, _mm256_permutevar8x32_ps(dx, order));
        _mm256_storeu_ps(out_dy + found, _mm256_permutevar8x32_ps(dy, order));
        const __m256i lanes = rank ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rank + p))
                                   : _mm256_add_epi32(_mm256_set1_epi32(int(p)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_rank + found), _mm256_permutevar8x32_epi32(lanes, order));
        found += uint64_t(__builtin_popcount(mask));
    }
    for (; p < to; ++p) {
        const float dx = cx - points[2 * p], dy = cy - points[2 * p + 1];
        out_dx[found] = dx;
        out_dy[found] = dy;
        out_rank[found] = rank ? rank[p] : uint32_t(p);
        found += is_contact(dx, dy, hw, hh, reach_y, padding2);
    }
    return found;
}

// The contacts of the background points at x-sorted positions from .. to - 1,
// in that order, from the bands the label reaches: their offsets go to
// hit_dx, hit_dy; returns their number.
uint64_t band_contacts(Bands& b, const float* sorted, uint64_t from, uint64_t to, float cx, float cy, float hw,
                       float hh, float reach_y, float padding2) {
    // Rounded offsets may pass the test a little outside the exact y range.
    const double margin = 1.0 + 1e-4 * (std::fabs(double(cy)) + double(reach_y));
    uint32_t first = b.band_of(double(cy) - double(reach_y) - margin);
    uint32_t last = b.band_of(double(cy) + double(reach_y) + margin);
    if (std::isnan(cy)) first = 1, last = 0;  // every dy is NaN: nothing matches
    constexpr uint32_t max_segments = 16;
    if (last >= first && last - first >= max_segments)  // a reach over many bands: scan the x window itself
        return gather_contacts(sorted, nullptr, from, to, cx, cy, hw, hh, reach_y, padding2, b.hit_dx.data(),
                               b.hit_dy.data(), b.seg_rank.data());
    uint64_t seg_begin[max_segments + 1], seg_end[max_segments];
    uint32_t segments = 0;
    uint64_t used = 0;
    for (uint32_t band = first; band <= last; ++band) {
        const uint32_t* r = b.rank.data();
        const uint64_t lo = b.start[band], hi = b.start[band + 1];
        const uint64_t a = uint64_t(std::lower_bound(r + lo, r + hi, uint32_t(from)) - r);
        const uint64_t z = uint64_t(std::lower_bound(r + a, r + hi, uint32_t(to)) - r);
        if (a == z) continue;
        const uint64_t n = gather_contacts(b.xy.data(), r, a, z, cx, cy, hw, hh, reach_y, padding2, &b.seg_dx[used],
                                           &b.seg_dy[used], &b.seg_rank[used]);
        seg_begin[segments] = used;
        seg_end[segments] = used + n;
        ++segments;
        used += n + 8;
    }
    // Merge the bands' contacts back into x order.
    uint64_t found = 0;
    if (segments <= 2) {
        uint64_t i = segments > 0 ? seg_begin[0] : 0, end_i = segments > 0 ? seg_end[0] : 0;
        uint64_t j = segments > 1 ? seg_begin[1] : 0, end_j = segments > 1 ? seg_end[1] : 0;
        while (i < end_i && j < end_j) {  // without branches: the order of the two bands is random
            const bool first_band = b.seg_rank[i] < b.seg_rank[j];
            const uint64_t from_seg = first_band ? i : j;
            b.hit_dx[found] = b.seg_dx[from_seg];
            b.hit_dy[found] = b.seg_dy[from_seg];
            ++found;
            i += first_band;
            j += !first_band;
        }
        for (; i < end_i; ++i, ++found) b.hit_dx[found] = b.seg_dx[i], b.hit_dy[found] = b.seg_dy[i];
        for (; j < end_j; ++j, ++found) b.hit_dx[found] = b.seg_dx[j], b.hit_dy[found] = b.seg_dy[j];
        return found;
    }
    for (;;) {
        int pick = -1;
        uint32_t best = 0;
        for (uint32_t g = 0; g < segments; ++g) {
            if (seg_begin[g] == seg_end[g]) continue;
            const uint32_t at = b.seg_rank[seg_begin[g]];
            if (pick < 0 || at < best) pick = int(g), best = at;
        }
        if (pick < 0) break;
        b.hit_dx[found] = b.seg_dx[seg_begin[pick]];
        b.hit_dy[found] = b.seg_dy[seg_begin[pick]];
        ++seg_begin[pick];
        ++found;
    }
    return found;
}

// Runs the interpreter's signal handlers; what they raise ends the call.
inline void poll_signals() {
    if (PyErr_CheckSignals() < 0) throw kv::py_error{};
}

void simulate_forces(const Scene& s, float padding, const float* width, float* velocity, float attraction,
                     float repulsion, float min_sep2, uint32_t max_iter) {
    float* C = s.centers;
    const float* A = s.anchors;
    const float point_strength_base = padding * point_repulsion_factor;
    const float padding2 = padding * padding;
    // A pass costs about n² label pairs: poll after every few milliseconds of them.
    const uint64_t pairs = uint64_t(s.n) * s.n + 16;
    const uint32_t passes_per_poll = uint32_t(std::max<uint64_t>(1, (uint64_t(1) << 20) / pairs));
    uint64_t active = 1;
    uint32_t pass = 0;
    while (active != 0 && pass < max_iter) {
        if (pass % passes_per_poll == passes_per_poll - 1) poll_signals();
        attraction *= attraction_decay;
        repulsion *= repulsion_decay;
        ++pass;
        active = 0;
        const float point_strength = point_strength_base * repulsion;
        for (uint32_t j = 0; j < s.n; ++j) {
            const float cx = C[2 * j], cy = C[2 * j + 1];
            const float ax = A[2 * j], ay = A[2 * j + 1];
            const float hw = s.hw[j], hh = s.hh[j];
            const float reach_x = hw + padding, reach_y = hh + padding;
            uint64_t contacts = 0;
            float fx = 0.0f, fy = 0.0f;
            for (uint32_t k = 0; k < s.n; ++k) {
                if (k == j) continue;
                const float dx = cx - C[2 * k];
                if (!(s.hw[k] + hw > std::fabs(dx))) continue;
                const float dy = cy - C[2 * k + 1];
                if (!(s.hh[k] + hh > std::fabs(dy))) continue;
                add_repulsion(dx, dy, repulsion, min_sep2, fx, fy);
                ++contacts;
            }
            for (uint32_t k = 0; k < s.n; ++k) {
                const float dx = cx - A[2 * k], dy = cy - A[2 * k + 1];
                if (std::fabs(dx) <= reach_x && is_contact(dx, dy, hw, hh, reach_y, padding2)) {
                    add_repulsion(dx, dy, point_strength, min_sep2, fx, fy);
                    ++contacts;
                }
            }
            if (s.m > 0) {
                // Gather the contacts, compute their terms side by side, and
                // add them in scan order.
                const uint64_t from = first_at_least(s.scatter, s.m, cx - reach_x);
                const uint64_t to = window_end(s, from, cx, reach_x);
                const uint64_t found = band_contacts(*s.bands, s.scatter, from, to, cx, cy, hw, hh, reach_y, padding2);
                float* tx = s.bands->hit_dx.data();
                float* ty = s.bands->hit_dy.data();
                repulsion_terms_run(tx, ty, found, point_strength, min_sep2);
                for (uint64_t q = 0; q < found; ++q) {
                    fx += tx[q];
                    fy += ty[q];
                }
                contacts += found;
            }
            active += contacts;
            float multiplier = 1.0f;
            if (contacts == 0) {
                fx += attraction * (ax - cx);
                fy += attraction * (ay - cy);
            } else {
                multiplier = contacts <= contact_cap_count ? 1.0f + contact_step * float(contacts) : contact_cap;
            }
            const float keep = (width[j] + width_offset) * multiplier;
            const float vx = fx + momentum * keep * velocity[2 * j];
            const float vy = fy + momentum * keep * velocity[2 * j + 1];
            velocity[2 * j] = vx;
            velocity[2 * j + 1] = vy;
            float pos[2] = {cx + vx, cy + vy};
            clamp_into(pos, hw, hh, s.box);
            // Leash: at most two half widths from the anchor, not clamped again.
            const float lx = pos[0] - ax, ly = pos[1] - ay;
            const float d = std::sqrt(lx * lx + ly * ly);
            const float leash = leash_factor * hw;
            if (d > leash) {
                pos[0] = ax + lx * (leash / d);
                pos[1] = ay + ly * (leash / d);
            }
            C[2 * j] = pos[0];
            C[2 * j + 1] = pos[1];
            if (active == 0 || pass % 5 == 0) {
                for (uint32_t k = 0; k < s.n; ++k) {
                    if (k == j || !crosses(&C[2 * j], &A[2 * j], &C[2 * k], &A[2 * k])) continue;
                    swap_centres(C, j, k);
                    ++active;
                }
            }
        }
    }
}

// ---- clean-up ----------------------------------------------------------------------

// One edge of segment clipping: narrows [t0, t1]; false when the segment lies
// outside the edge's half-plane.
inline bool clip_step(float p, float q, float& t0, float& t1) {
    if (std::fabs(p) < parallel_tolerance) return q >= 0.0f;
    const float r = q / p;
    if (p > 0.0f) {
        if (r < t0) return false;
        if (r < t1) t1 = r;
        return true;
    }
    if (r > t1) return false;
    if (r > t0) t0 = r;
    return true;
}

// Whether the centres equal `before`, bit for bit.
inline bool centres_unchanged(const Scene& s, const float* before) {
    return std::memcmp(before, s.centers, 2 * sizeof(float) * size_t(s.n)) == 0;
}

// Pushes overlapping boxes apart, half the overlap each along the axis of the
// smaller overlap, and clamps them into the axes; true when any pair moved.
// `before` is scratch for 2n floats.
//
// A pass depends on the centres alone, so a pass that pushes but leaves
// every centre where it was (pushes undone by the clamp) would be repeated
// unchanged up to the pass limit: it ends the routine at once, with the same
// centres and the same result.
bool remove_overlaps(const Scene& s, float* before) {
    float* C = s.centers;
    bool pushed = false;
    for (int pass = 0; pass < overlap_passes; ++pass) {
        poll_signals();
        std::copy(C, C + 2 * size_t(s.n), before);
        bool moved = false;
        for (uint32_t i = 0; i + 1 < s.n; ++i) {
            for (uint32_t k = i + 1; k < s.n; ++k) {
                const float dx = C[2 * i] - C[2 * k], dy = C[2 * i + 1] - C[2 * k + 1];
                const float ox = (s.hw[i] + s.hw[k]) - std::fabs(dx);
                const float oy = (s.hh[i] + s.hh[k]) - std::fabs(dy);
                if (!(ox > 0.0f && oy > 0.0f)) continue;
                if (ox > oy) {
                    const float half = oy * (dy < 0.0f ? -0.5f : 0.5f);
                    C[2 * i + 1] += half;
                    C[2 * k + 1] -= half;
                } else {
                    const float half = ox * (dx < 0.0f ? -0.5f : 0.5f);
                    C[2 * i] += half;
                    C[2 * k] -= half;
                }
                moved = true;
            }
        }
        for (uint32_t i = 0; i < s.n; ++i) clamp_into(&C[2 * i], s.hw[i], s.hh[i], s.box);
        if (!moved) return pushed;
        pushed = true;
        if (centres_unchanged(s, before)) break;
    }
    return true;
}

// Moves a centre so that the box edge comes to lie on a point strictly inside
// the box (offsets dx, dy from the point), along the axis of the smaller overlap.
inline void push_off_point(float& cx, float& cy, float hw, float hh, float dx, float dy) {
    const float ox = hw - std::fabs(dx), oy = hh - std::fabs(dy);
    if (ox > oy) cy = dy >= 0.0f ? cy + oy : cy - oy;
    else cx = dx >= 0.0f ? cx + ox : cx - ox;
}

// Stores a new centre; true when it differs from the old one, so that a push
// lost to rounding does not keep the clean-up cycling.
inline bool move_centre(float* c, float x, float y) {
    const bool moved = c[0] != x || c[1] != y;
    c[0] = x;
    c[1] = y;
    return moved;
}

inline void leader_end(const Scene& s, uint32_t i, float* ex, float* ey) {
    box_nearest_point(s.anchors[2 * i], s.anchors[2 * i + 1], s.centers[2 * i], s.centers[2 * i + 1], s.hw[i],
                      s.hh[i], ex[i], ey[i]);
}

// Exchanges labels whose leaders cross; true when any pair was exchanged.
bool swap_crossing_leaders(const Scene& s, float* ex, float* ey) {
    bool changed = false;
    for (uint32_t i = 0; i < s.n; ++i) {
        for (uint32_t k = i + 1; k < s.n; ++k) {
            const float ei[2] = {ex[i], ey[i]}, ek[2] = {ex[k], ey[k]};
            if (!crosses(&s.anchors[2 * i], ei, &s.anchors[2 * k], ek)) continue;
            changed = true;
            swap_centres(s.centers, i, k);
            leader_end(s, i, ex, ey);
            leader_end(s, k, ex, ey);
        }
    }
    return changed;
}

// Moves labels off the leaders of other labels; true when any moved.
bool clear_leaders(const Scene& s, const float* ex, const float* ey) {
    float* C = s.centers;
    bool changed = false;
    for (uint32_t l = 0; l < s.n; ++l) {
        const float ax = s.anchors[2 * l], ay = s.anchors[2 * l + 1];
        const float lx = ex[l] - ax, ly = ey[l] - ay;
        const float len = std::sqrt(lx * lx + ly * ly);
        if (!(len >= shortest_leader)) continue;
        const float nx = (ay - ey[l]) / len, ny = (ex[l] - ax) / len;
        const float x_lo = std::min(ex[l], ax), x_hi = std::max(ex[l], ax);
        const float y_lo = std::min(ey[l], ay), y_hi = std::max(ey[l], ay);
        for (uint32_t k = 0; k < s.n; ++k) {
            if (k == l) continue;
            const float cx = C[2 * k], cy = C[2 * k + 1], hw = s.hw[k], hh = s.hh[k];
            const float left = (cx - hw) - leader_box_growth, right = (cx + hw) + leader_box_growth;
            const float bottom = (cy - hh) - leader_box_growth, top = (cy + hh) + leader_box_growth;
            if (left > x_hi || x_lo > right || bottom > y_hi || y_lo > top) continue;
            float t0 = 0.0f, t1 = 1.0f;
            const bool through = clip_step(ax - ex[l], ax - left, t0, t1) && clip_step(ex[l] - ax, right - ax, t0, t1) &&
                                 clip_step(ay - ey[l], ay - bottom, t0, t1) && clip_step(ey[l] - ay, top - ay, t0, t1) &&
                                 t1 > t0;
            if (!through) continue;
            const float side = nx * (cx - ax) + ny * (cy - ay);
            const float need = std::fabs(nx * hw) + std::fabs(ny * hh) + leader_clearance;
            const float gap = need - std::fabs(side);
            if (!(gap > 0.0f)) continue;
            const float step = side >= 0.0f ? gap : -gap;
            changed |= move_centre(&C[2 * k], cx + nx * step, cy + ny * step);
        }
    }
    return changed;
}

// Moves labels off other labels' anchors and off background points, and a
// label that covers its own anchor to the nearest free side of it; true when
// any moved.
bool clear_points(const Scene& s, float padding) {
    float* C = s.centers;
    const Bounds& b = s.box;
    bool changed = false;
    for (uint32_t i = 0; i < s.n; ++i) {
        const float hw = s.hw[i], hh = s.hh[i];
        float* c = &C[2 * i];
        for (uint32_t k = 0; k < s.n; ++k) {
            if (k == i) continue;
            const float dx = c[0] - s.anchors[2 * k], dy = c[1] - s.anchors[2 * k + 1];
            if (!(hw > std::fabs(dx) && hh > std::fabs(dy))) continue;
            float x = c[0], y = c[1];
            push_off_point(x, y, hw, hh, dx, dy);
            changed |= move_centre(c, x, y);
        }
        if (s.m > 0) {
            for (uint64_t p = first_at_least(s.scatter, s.m, c[0] - hw); p < s.m; ++p) {
                const float dx = c[0] - s.scatter[2 * p];
                if (dx < -hw) break;
                const float dy = c[1] - s.scatter[2 * p + 1];
                // A point on the box edge is not covered.
                if (!(std::fabs(dy) < hh && std::fabs(dx) < hw)) continue;
                float x = c[0], y = c[1];
                push_off_point(x, y, hw, hh, dx, dy);
                changed |= move_centre(c, x, y);
            }
        }
        const float ax = s.anchors[2 * i], ay = s.anchors[2 * i + 1];
        if (hw + padding > std::fabs(c[0] - ax) && hh + padding > std::fabs(c[1] - ay)) {
            const float candidates[4][2] = {{ax + hw + padding, c[1]},
                                            {ax - hw - padding, c[1]},
                                            {c[0], ay + hh + padding},
                                            {c[0], ay - hh - padding}};
            int best = -1;
            float best_distance = 0.0f;
            for (int q = 0; q < 4; ++q) {
                const float x = candidates[q][0], y = candidates[q][1];
                if (!(x - hw >= b.x_min && x + hw <= b.x_max && y - hh >= b.y_min && y + hh <= b.y_max)) continue;
                const float distance = std::fabs(x - c[0]) + std::fabs(y - c[1]);
                if (best < 0 || distance < best_distance) {
                    best = q;
                    best_distance = distance;
                }
            }
            if (best >= 0) changed |= move_centre(c, candidates[best][0], candidates[best][1]);
        }
    }
    return changed;
}

// The deterministic clean-up after the simulation; ex, ey are scratch for the
// leader end points (those of the last cycle remain), `scratch` for 4n floats.
//
// A cycle depends on the centres alone (it recomputes the end points first),
// so a cycle that leaves every centre where it was, though it swapped or
// pushed on the way, would be repeated unchanged up to the cycle limit: it
// ends the clean-up at once, with the same layout.
void untangle_leaders(const Scene& s, float padding, float* ex, float* ey, float* scratch) {
    float* cycle_start = scratch;
    float* pass_start = scratch + 2 * size_t(s.n);
    const uint32_t max_cycles = 6u * s.n + 6u;
    for (uint32_t cycle = 0; cycle < max_cycles; ++cycle) {
        poll_signals();
        std::copy(s.centers, s.centers + 2 * size_t(s.n), cycle_start);
        for (uint32_t i = 0; i < s.n; ++i) leader_end(s, i, ex, ey);
        bool changed = swap_crossing_leaders(s, ex, ey);
        changed |= clear_leaders(s, ex, ey);
        changed |= clear_points(s, padding);
        const bool pushed = remove_overlaps(s, pass_start);
        if (!pushed && !changed) return;
        if (centres_unchanged(s, cycle_start)) return;
    }
}

// ---- Python side ---------------------------------------------------------------------

// numpy, bound when the module is executed (the module global `np` holds it).
constinit PyObject* numpy_mod = nullptr;

inline PyObject* numpy_module() { return numpy_mod; }

inline Ref new_floats(npy_intp rows, int cols) {
    npy_intp dims[2] = {rows, cols};
    return Ref(PyArray_EMPTY(cols ? 2 : 1, dims, NPY_FLOAT32, 0));
}

template <class T = float>
inline T* data_of(const Ref& a) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}

// `o` as a C-contiguous (rows x 2) array of `type`, copied only if needed.
inline Ref points_array(PyObject* o, int type, npy_intp rows, const char* what) {
    Ref a(PyArray_FROMANY(o, type, 2, 2, NPY_ARRAY_CARRAY));
    auto* arr = reinterpret_cast<PyArrayObject*>(a.get());
    if (PyArray_DIM(arr, 0) != rows || PyArray_DIM(arr, 1) != 2)
        kv::raisef(PyExc_ValueError, "%s have shape (%zd, %zd), but (%zd, 2) are needed", what,
                   Py_ssize_t(PyArray_DIM(arr, 0)), Py_ssize_t(PyArray_DIM(arr, 1)), Py_ssize_t(rows));
    return a;
}

// np.c_[a, b]
inline Ref columns(PyObject* a, PyObject* b) {
    Ref c_ = kv::attr(numpy_module(), "c_");
    Ref key(PyTuple_Pack(2, a, b));
    return Ref(PyObject_GetItem(c_.get(), key.get()));
}

// to_pixels(points).astype(float32) as a (rows x 2) f32 array.
inline Ref to_pixels_f32(PyObject* to_pixels, PyObject* points, npy_intp rows, const char* what) {
    Ref px = kv::call(to_pixels, nullptr, points);
    Ref f32 = kv::call_method(px.get(), "astype", nullptr, reinterpret_cast<PyObject*>(&PyFloat32ArrType_Type));
    return points_array(f32.get(), NPY_FLOAT32, rows, what);
}

inline double item_as_double(PyObject* seq, Py_ssize_t i) {
    Ref item(PySequence_GetItem(seq, i));
    const double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred()) throw kv::py_error{};
    return v;
}

// Measures every text (width, height in pixels) with one temporary text
// artist, which is removed again whatever happens.
std::vector<float> measure(PyObject* ax, PyObject* texts, uint32_t n, PyObject* renderer, double fontsize) {
    std::vector<float> sizes(2 * size_t(n));
    Ref kw(Py_BuildValue("{s:d}", "fontsize", fontsize));
    Ref zero(PyLong_FromLong(0));
    Ref empty(PyUnicode_FromString(""));
    Ref artist = kv::call_method(ax, "text", kw.get(), zero.get(), zero.get(), empty.get());
    try {
        for (uint32_t i = 0; i < n; ++i) {
            Ref text(PySequence_GetItem(texts, Py_ssize_t(i)));
            kv::call_method(artist.get(), "set_text", nullptr, text.get());
            Ref extent = kv::call_method(artist.get(), "get_window_extent", nullptr, renderer);
            Ref size = kv::attr(extent.get(), "size");
            sizes[2 * i] = float(item_as_double(size.get(), 0));
            sizes[2 * i + 1] = float(item_as_double(size.get(), 1));
        }
    } catch (...) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* r = PyObject_CallMethod(artist.get(), "remove", nullptr);
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        throw;
    }
    kv::call_method(artist.get(), "remove", nullptr);
    return sizes;
}

// The axes' display box: exactly four numbers (left, bottom, width, height).
Bounds axes_box(PyObject* ax, float (&bounds)[4]) {
    Ref bbox = kv::attr(ax, "bbox");
    Ref seq = kv::attr(bbox.get(), "bounds");
    Ref it(PyObject_GetIter(seq.get()));
    PyObject* items[4] = {};
    Py_ssize_t got = 0;
    auto drop = [&] {
        for (auto* o : items) Py_XDECREF(o);
    };
    for (; got < 4; ++got) {
        items[got] = PyIter_Next(it.get());
        if (!items[got]) break;
    }
    if (got < 4) {
        drop();
        if (PyErr_Occurred()) throw kv::py_error{};
        kv::raisef(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    }
    PyObject* extra = PyIter_Next(it.get());
    if (extra || PyErr_Occurred()) {
        Py_XDECREF(extra);
        drop();
        if (PyErr_Occurred()) throw kv::py_error{};
        kv::raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(4));
    }
    for (int i = 0; i < 4; ++i) {
        const double v = PyFloat_AsDouble(items[i]);
        if (v == -1.0 && PyErr_Occurred()) {
            drop();
            throw kv::py_error{};
        }
        bounds[i] = float(v);
    }
    drop();
    return Bounds{bounds[0], bounds[1], bounds[0] + bounds[2], bounds[1] + bounds[3]};
}

// Lexicographic order of (x, y) pairs.
inline bool pair_less(const double* a, const double* b) { return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]); }

// The background in pixels, x ascending: (m x 2) f32.
Ref background_pixels(PyObject* x_scatter, PyObject* y_scatter, PyObject* xy, uint32_t n, PyObject* to_pixels) {
    if (x_scatter == Py_None) return new_floats(0, 2);
    Ref joined = columns(x_scatter, y_scatter);
    Ref scatter(PyArray_FROMANY(joined.get(), NPY_FLOAT64, 2, 2, NPY_ARRAY_CARRAY));
    auto* sarr = reinterpret_cast<PyArrayObject*>(scatter.get());
    const npy_intp m = PyArray_DIM(sarr, 0);
    if (PyArray_DIM(sarr, 1) != 2)
        kv::raisef(PyExc_ValueError, "%s have shape (%zd, %zd), but (%zd, 2) are needed", "background points",
                   Py_ssize_t(m), Py_ssize_t(PyArray_DIM(sarr, 1)), Py_ssize_t(m));
    const double* pts = data_of<double>(scatter);

    // Anchors as sorted (x, y) pairs; a NaN pair equals nothing.
    Ref anchors = points_array(xy, NPY_FLOAT64, npy_intp(n), "anchors");
    const double* a = data_of<double>(anchors);
    std::vector<const double*> sorted;
    sorted.reserve(n);
    for (uint32_t j = 0; j < n; ++j)
        if (!std::isnan(a[2 * j]) && !std::isnan(a[2 * j + 1])) sorted.push_back(&a[2 * j]);
    std::sort(sorted.begin(), sorted.end(), pair_less);

    std::vector<npy_intp> kept;
    kept.reserve(size_t(m));
    for (npy_intp p = 0; p < m; ++p) {
        const double* q = &pts[2 * p];
        auto at = std::lower_bound(sorted.begin(), sorted.end(), q, pair_less);
        const bool labelled = at != sorted.end() && (*at)[0] == q[0] && (*at)[1] == q[1];
        if (!labelled) kept.push_back(p);
    }
    if (kept.empty()) return new_floats(0, 2);

    const npy_intp left = npy_intp(kept.size());
    npy_intp dims[2] = {left, 2};
    Ref rest(PyArray_EMPTY(2, dims, NPY_FLOAT64, 0));
    double* r = data_of<double>(rest);
    for (npy_intp i = 0; i < left; ++i) {
        r[2 * i] = pts[2 * kept[size_t(i)]];
        r[2 * i + 1] = pts[2 * kept[size_t(i)] + 1];
    }
    Ref px = to_pixels_f32(to_pixels, rest.get(), left, "background pixel positions");
    const float* unsorted = data_of(px);
    Ref column = new_floats(left, 0);
    float* col = data_of(column);
    for (npy_intp i = 0; i < left; ++i) col[i] = unsorted[2 * i];
    Ref order(PyArray_ArgSort(reinterpret_cast<PyArrayObject*>(column.get()), 0, NPY_QUICKSORT));
    const npy_intp* o = data_of<npy_intp>(order);
    Ref out = new_floats(left, 2);
    float* dst = data_of(out);
    for (npy_intp i = 0; i < left; ++i) {
        const npy_intp from = npy_intp(kv::checked_index(o[i], uint64_t(left), "background order"));
        dst[2 * i] = unsorted[2 * from];
        dst[2 * i + 1] = unsorted[2 * from + 1];
    }
    return out;
}

void label(kv::Obj ax_arg, kv::Obj x, kv::Obj y, kv::Obj texts, kv::Obj x_scatter, kv::Obj y_scatter,
           double attraction, double repulsion, kv::Int max_iter, kv::Int seed, double padding, double box_padding,
           double fontsize, double linewidth, kv::Obj linecolor) {
    PyObject* ax = ax_arg.object;
    const Py_ssize_t count = PyObject_Length(texts.object);
    if (count < 0) throw kv::py_error{};
    if (uint64_t(count) > UINT32_MAX) kv::raise(PyExc_OverflowError, "too many labels");
    const uint32_t n = uint32_t(count);
    std::vector<float> ex(n), ey(n), untangle_scratch(4 * size_t(n));

    Ref figure = kv::attr(ax, "figure");
    Ref canvas = kv::attr(figure.get(), "canvas");
    kv::call_method(canvas.get(), "draw", nullptr);
    Ref renderer = kv::call_method(canvas.get(), "get_renderer", nullptr);

    Ref trans = kv::attr(ax, "transData");
    Ref to_pixels = kv::attr(trans.get(), "transform");
    Ref inverse = kv::call_method(trans.get(), "inverted", nullptr);
    Ref to_data = kv::attr(inverse.get(), "transform");

    Ref xy = columns(x.object, y.object);
    Ref xy_px = to_pixels_f32(to_pixels.get(), xy.get(), npy_intp(n), "anchors");

    const std::vector<float> sizes = measure(ax, texts.object, n, renderer.get(), fontsize);
    std::vector<float> hw(n), hh(n);
    const float box_pad = float(box_padding);
    for (uint32_t i = 0; i < n; ++i) {
        hw[i] = sizes[2 * i] * 0.5f + box_pad;
        hh[i] = sizes[2 * i + 1] * 0.5f + box_pad;
    }
    float bounds[4];
    const Bounds box = axes_box(ax, bounds);

    Ref scatter_px = background_pixels(x_scatter.object, y_scatter.object, xy.get(), n, to_pixels.get());

    // Momentum factor: 0 for the narrowest padded box, 1 for the widest.
    Ref width = new_floats(npy_intp(n), 0);
    float* w = data_of(width);
    for (uint32_t i = 0; i < n; ++i) w[i] = 2.0f * hw[i];
    Ref ptp_obj = kv::call_method(numpy_module(), "ptp", nullptr, width.get());
    const double ptp_d = PyFloat_AsDouble(ptp_obj.get());
    if (ptp_d == -1.0 && PyErr_Occurred()) throw kv::py_error{};
    const float ptp = float(ptp_d);
    if (ptp > 0.0f) {
        const float lowest = *std::min_element(w, w + n);
        for (uint32_t i = 0; i < n; ++i) w[i] = (w[i] - lowest) / ptp;
    } else {
        std::fill(w, w + n, 0.5f);
    }

    Ref random = kv::attr(numpy_module(), "random");
    Ref rng = kv::call_method(random.get(), "default_rng", nullptr, seed.object);
    Ref loc(PyLong_FromLong(0));
    Ref scale(PyFloat_FromDouble(repulsion));
    Ref shape(Py_BuildValue("(nn)", Py_ssize_t(n), Py_ssize_t(2)));
    Ref normal = kv::call_method(rng.get(), "normal", nullptr, loc.get(), scale.get(), shape.get());
    Ref jitter_f32 = kv::call_method(normal.get(), "astype", nullptr, reinterpret_cast<PyObject*>(&PyFloat32ArrType_Type));
    Ref jitter = points_array(jitter_f32.get(), NPY_FLOAT32, npy_intp(n), "jitter");
    Ref centers = new_floats(npy_intp(n), 2);
    float* C = data_of(centers);
    const float* anchors = data_of(xy_px);
    const float* jit = data_of(jitter);
    for (size_t i = 0; i < 2 * size_t(n); ++i) C[i] = anchors[i] + jit[i];
    std::vector<float> velocity(2 * size_t(n), 0.0f);

    const float S = std::sqrt(bounds[2] * bounds[3]);
    const float min_sep2 = (S * separation_factor) * S;
    const float scaled_repulsion = float(double((S * S) * S) * repulsion);
    const uint32_t passes = kv::to_unsigned<uint32_t>(max_iter.object, "unsigned int");

    auto* scatter_arr = reinterpret_cast<PyArrayObject*>(scatter_px.get());
    const float* background = data_of(scatter_px);
    const uint64_t m = uint64_t(PyArray_DIM(scatter_arr, 0));
    uint64_t m_ordered = m;
    while (m_ordered > 0 && std::isnan(background[2 * (m_ordered - 1)])) --m_ordered;
    if (m > UINT32_MAX) kv::raise(PyExc_OverflowError, "too many background points");
    float tallest = 0.0f;
    for (uint32_t i = 0; i < n; ++i) tallest = std::max(tallest, 2.0f * (hh[i] + float(padding)));
    Bands bands(background, m, m_ordered, tallest);
    const Scene scene{C, anchors, hw.data(), hh.data(), n, background, m, m_ordered, box, &bands};
    simulate_forces(scene, float(padding), w, velocity.data(), float(attraction), scaled_repulsion, min_sep2, passes);
    poll_signals();
    untangle_leaders(scene, float(padding), ex.data(), ey.data(), untangle_scratch.data());
    poll_signals();

    // Leaders end on the edge of the text itself, nearest to the anchor.
    Ref ends = new_floats(npy_intp(n), 2);
    float* E = data_of(ends);
    for (uint32_t i = 0; i < n; ++i)
        box_nearest_point(anchors[2 * i], anchors[2 * i + 1], C[2 * i], C[2 * i + 1], hw[i] - box_pad, hh[i] - box_pad,
                          E[2 * i], E[2 * i + 1]);
    Ref centers_data_obj = kv::call(to_data.get(), nullptr, centers.get());
    Ref centers_data = points_array(centers_data_obj.get(), NPY_FLOAT64, npy_intp(n), "label centres");
    Ref ends_data_obj = kv::call(to_data.get(), nullptr, ends.get());
    Ref ends_data = points_array(ends_data_obj.get(), NPY_FLOAT64, npy_intp(n), "leader ends");
    const double* cd = data_of<double>(centers_data);
    const double* ed = data_of<double>(ends_data);

    Ref text_kw(Py_BuildValue("{s:d,s:s,s:s}", "fontsize", fontsize, "ha", "center", "va", "center"));
    Ref line_kw(Py_BuildValue("{s:d,s:O}", "lw", linewidth, "color", linecolor.object));
    for (uint32_t i = 0; i < n; ++i) {
        Ref text(PySequence_GetItem(texts.object, Py_ssize_t(i)));
        Ref tx(PyFloat_FromDouble(cd[2 * i]));
        Ref ty(PyFloat_FromDouble(cd[2 * i + 1]));
        kv::call_method(ax, "text", text_kw.get(), tx.get(), ty.get(), text.get());
        Ref at_x(Py_BuildValue("(ni)", Py_ssize_t(i), 0));
        Ref at_y(Py_BuildValue("(ni)", Py_ssize_t(i), 1));
        Ref anchor_x(PyObject_GetItem(xy.get(), at_x.get()));
        Ref anchor_y(PyObject_GetItem(xy.get(), at_y.get()));
        Ref end_x(PyFloat_FromDouble(ed[2 * i]));
        Ref end_y(PyFloat_FromDouble(ed[2 * i + 1]));
        Ref xs(PyList_New(2)), ys(PyList_New(2));
        PyList_SET_ITEM(xs.get(), 0, Py_NewRef(anchor_x.get()));
        PyList_SET_ITEM(xs.get(), 1, Py_NewRef(end_x.get()));
        PyList_SET_ITEM(ys.get(), 0, Py_NewRef(anchor_y.get()));
        PyList_SET_ITEM(ys.get(), 1, Py_NewRef(end_y.get()));
        kv::call_method(ax, "plot", line_kw.get(), xs.get(), ys.get());
    }
}

constexpr const char label_doc[] = R"(label(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05, repulsion=1e-06, max_iter=4000, seed=0, padding=4.0, box_padding=4.0, fontsize=10.0, linewidth=0.6, linecolor='0.45')

Places one text label beside each anchor point of a scatter plot drawn on the
Matplotlib axes `ax`, so that labels do not overlap one another, do not cover
the anchors or the background points, and their leader lines do not cross;
then adds each label (centred on its place) and a leader line from its anchor
to the nearest point of its text to the axes.

x, y: anchor coordinates in data units, one per label.
texts: the label strings, as many as anchors.
x_scatter, y_scatter: optional background points (data units) that labels
    keep clear of; points that coincide with an anchor are ignored.
attraction: spring strength pulling a free label towards its anchor.
repulsion: strength of the push between overlapping labels, relative to the
    axes size; also the spread, in pixels, of the seeded starting jitter.
max_iter: largest number of simulation passes.
seed: seed of the starting jitter; equal calls give equal layouts.
padding: clearance, in pixels, between a label's box and any point.
box_padding: margin, in pixels, added around every text.
fontsize, linewidth, linecolor: the look of the texts and leader lines.

The figure's canvas is drawn once to fix the axes' limits and size; the
layout follows that state and not later changes. The texts are measured with
the canvas's renderer, which Agg-based canvases have (pdf, svg and ps ones do
not: label on an Agg figure, then savefig to those formats). Adds
2 * len(texts) artists and returns None; an error or an interrupt before the
drawing adds nothing.)";

struct label_fn {
    static constexpr const char* name = "label";
    static constexpr const char* params[] = {"ax",      "x",          "y",          "texts",       "x_scatter",
                                             "y_scatter", "attraction", "repulsion",  "max_iter",    "seed",
                                             "padding", "box_padding", "fontsize",   "linewidth",   "linecolor"};
    static constexpr int num_positional = 6;
    static constexpr auto kernel = &label;
    static constexpr const char* doc = label_doc;
    static constexpr const char* annotations[][2] = {
        {"attraction", "float"}, {"repulsion", "float"},   {"max_iter", "int"},   {"seed", "int"},
        {"padding", "float"},    {"box_padding", "float"}, {"fontsize", "float"}, {"linewidth", "float"},
        {"return", "None"}};
};

constexpr const char module_doc[] =
    "Text labels for scatter plots: `label` places one label per anchor point on a Matplotlib axes without\n"
    "overlaps, off the points, with leader lines that do not cross, and draws them.";

// NumPy's array and dtype objects must be at least as large as the headers
// describe, or the C interface would read past them.
void check_numpy_sizes() {
    Ref dtype = kv::attr(numpy_module(), "dtype");
    Ref ndarray = kv::attr(numpy_module(), "ndarray");
    const std::pair<PyObject*, Py_ssize_t> wanted[] = {{dtype.get(), Py_ssize_t(sizeof(PyArray_Descr))},
                                                       {ndarray.get(), Py_ssize_t(sizeof(PyArrayObject))}};
    for (const auto& [type, size] : wanted) {
        if (!PyType_Check(type)) kv::raise(PyExc_TypeError, "numpy's array types are not type objects");
        const Py_ssize_t basic = reinterpret_cast<PyTypeObject*>(type)->tp_basicsize;
        if (basic < size)
            kv::raisef(PyExc_ValueError,
                       "numpy.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                       "got %zd from PyObject",
                       reinterpret_cast<PyTypeObject*>(type)->tp_name, size, basic);
    }
}

int module_body(PyObject* module) {
    if (PyModule_SetDocString(module, module_doc) < 0) return -1;
    if (_import_array() < 0) kv::raise(PyExc_ImportError, "numpy._core.multiarray failed to import");
    kv::import_module_as(module, "numpy", "np");
    numpy_mod = PyObject_GetAttrString(module, "np");
    if (!numpy_mod) return -1;
    Py_DECREF(numpy_mod);  // the module namespace keeps it
    check_numpy_sizes();
    // Defaults from x_scatter on: the two positional ones, then the keyword-only ones.
    static PyObject* defaults[11];
    defaults[0] = Py_None;
    defaults[1] = Py_None;
    defaults[2] = PyFloat_FromDouble(0.05);
    defaults[3] = PyFloat_FromDouble(1e-06);
    defaults[4] = PyLong_FromLong(4000);
    defaults[5] = PyLong_FromLong(0);
    defaults[6] = PyFloat_FromDouble(4.0);
    defaults[7] = PyFloat_FromDouble(4.0);
    defaults[8] = PyFloat_FromDouble(10.0);
    defaults[9] = PyFloat_FromDouble(0.6);
    defaults[10] = PyUnicode_FromString("0.45");
    for (PyObject* d : defaults)
        if (!d) throw kv::py_error{};
    kv::add_plain_function<label_fn>(module, defaults, 4);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
