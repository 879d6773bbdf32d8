// centroidfit: k-means clustering of principal components. Lloyd iterations
// start from distinct random cells or from a scalable k-means++ sample; empty
// clusters are refilled from the cells farthest from their centroids.
//
// Results do not depend on the thread count: every distance tile, every
// per-chunk cluster sum and every sampling decision is formed by one thread in
// an order fixed by the data, and the calling thread adds partial results in
// chunk order. The serial and parallel formulations run the same per-chunk
// code; they differ only in who runs it and in the serial signal polls.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"
#include "binding/scratch.hpp"

namespace {

using kv::Arr;
using kv::Arr2;
namespace ck = kv::corekit;

constexpr float flt_max = std::numeric_limits<float>::max();

// ---- float32 arithmetic in a fixed order -----------------------------------------
// (-ffp-contract=off: every product is rounded before it is added.)

inline float squared_norm(const float* x, uint32_t d) {
    float s = x[0] * x[0];
    for (uint32_t j = 1; j < d; ++j) s = s + x[j] * x[j];
    return s;
}

inline float squared_distance(const float* a, const float* b, uint32_t d) {
    float t = a[0] - b[0];
    float s = t * t;
    for (uint32_t j = 1; j < d; ++j) {
        t = a[j] - b[j];
        s = s + t * t;
    }
    return s;
}

// The outcome of a left-to-right scan of row[0..n) that replaces (best_d,
// best) whenever an entry is strictly below best_d: the first position of the
// row's smallest ordered value, when that value is below best_d. NaN entries
// never win, and neither do entries equal to best_d.
inline void scan_row(const float* row, uint32_t n, uint32_t base, float& best_d, uint32_t& best) {
    // MINPS returns its second operand when the first is NaN: NaN is skipped.
    __m256 a0 = _mm256_set1_ps(INFINITY), a1 = a0;
    uint32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        a0 = _mm256_min_ps(_mm256_loadu_ps(row + j), a0);
        a1 = _mm256_min_ps(_mm256_loadu_ps(row + j + 8), a1);
    }
    for (; j + 8 <= n; j += 8) a0 = _mm256_min_ps(_mm256_loadu_ps(row + j), a0);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_min_ps(a0, a1));
    float m = INFINITY;
    for (float v : lanes)
        if (v < m) m = v;
    for (; j < n; ++j)
        if (row[j] < m) m = row[j];
    if (!(m < best_d)) return;
    // The first entry equal to m (-0 and +0 alike, as `<` cannot tell them apart).
    const __m256 vm = _mm256_set1_ps(m);
    uint32_t p = 0;
    for (; p + 8 <= n; p += 8) {
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + p), vm, _CMP_EQ_OQ));
        if (mask) {
            p += uint32_t(__builtin_ctz(unsigned(mask)));
            best_d = row[p];
            best = base + p;
            return;
        }
    }
    while (row[p] != m) ++p;
    best_d = row[p];
    best = base + p;
}

// ---- work division ---------------------------------------------------------------
//
// The parallel formulation runs the whole call on one team of phases: its
// serial steps run in the calling thread without the interpreter lock, and
// each parallel step is a phase of fixed chunks. The serial formulation runs
// the same steps with the lock held and no team.

// Chunks of a phase over n items whose results stand alone: a few per member,
// so that a member that the system holds back delays the phase by a fraction
// of its share.
uint64_t spread(const kv::PhaseTeam* team, uint64_t n) {
    return team ? std::min<uint64_t>(n, uint64_t(team->size()) * 8) : 1;
}

// Runs body(chunk, begin, end, member) over [0, n) split into `chunks` (at
// most n) contiguous blocks, as a phase of the team whose calling thread
// answers Ctrl-C while it runs (a phase may take seconds); without a team,
// the whole range at once in the calling thread.
template <class Body>
void for_blocks(kv::PhaseTeam* team, uint64_t n, uint64_t chunks, Body&& body) {
    if (!team) {
        body(uint64_t(0), uint64_t(0), n, uint32_t(0));
        return;
    }
    if (n == 0) return;
    team->phase_polling(chunks, [&](uint64_t c, uint32_t m) { body(c, n * c / chunks, n * (c + 1) / chunks, m); });
}

// Runs f (which raises) with the interpreter lock held: the control code of a
// team runs without it.
template <class F>
void locked(F&& f) {
    kv::GilAcquire gil;
    f();
}

// A signal poll of the serial steps.
void poll(kv::PhaseTeam* team) {
    if (team)
        team->poll_signals();
    else
        kv::check_signals();
}

// Signal polls inside the long loops of the serial formulation: after each
// step its work (in distance terms, the units of the start's pass budget) is
// counted, and a poll follows every 2^22 terms, a few milliseconds at most,
// so that a loop of any size answers Ctrl-C at once; next to that work a poll
// costs nothing measurable. With a team it does nothing: the members run
// without the interpreter lock, and the control code polls between phases.
class SerialPolls {
    static constexpr uint64_t period = uint64_t(1) << 22;
    const bool serial_;
    uint64_t work_ = 0;

   public:
    explicit SerialPolls(const kv::PhaseTeam* team) : serial_(team == nullptr) {}
    void after(uint64_t work) {
        if (!serial_) return;
        work_ += work;
        if (work_ < period) return;
        work_ = 0;
        kv::check_signals();
    }
};

// Runs f with the pending exception's traceback gaining the entry `name`
// (a failure that the team keeps in `err` included).
template <class F>
void traced(kv::ErrorSlot& err, const char* name, F&& f) {
    std::exception_ptr failure;
    try {
        f();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) return;
    kv::GilAcquire gil;  // not in the handler: see kv::FetchedError
    if (!err.failed()) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            kv::set_error_from_current_exception();
        }
    } else {
        try {
            err.rethrow_if_failed();  // made pending again
        } catch (const kv::py_error&) {
        }
    }
    kv::add_function_traceback(name);
    throw kv::py_error{};
}

// Python's format(value, ",").
std::string with_commas(uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

using kv::uninitialised;

// a * b * c elements, or bad_alloc when the count does not fit in 64 bits.
uint64_t product3(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t ab, abc;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) throw std::bad_alloc();
    return abc;
}

void copy_row(float* dst, const float* X, uint64_t cell, uint32_t d) {
    std::memcpy(dst, X + cell * d, size_t(d) * sizeof(float));
}

// ---- random initialisation -------------------------------------------------------

// num_clusters distinct cells drawn uniformly from the stream of `seed`; the
// i-th centroid is the i-th distinct cell drawn.
void random_init(const float* X, float* centroids, uint64_t num_cells, uint32_t num_clusters, uint32_t d,
                 uint64_t seed) {
    uint64_t state = ck::slots.srand(seed);
    if (num_cells == 0) locked([] { kv::raise_null_array(); });
    std::vector<uint64_t> used((num_cells + 63) / 64, 0);
    for (uint32_t i = 0; i < num_clusters; ++i) {
        uint32_t c;
        do c = ck::slots.randint(uint32_t(num_cells), &state);
        while (used[c / 64] >> (c % 64) & 1u);
        used[c / 64] |= uint64_t(1) << (c % 64);
        copy_row(centroids + size_t(i) * d, X, c, d);
    }
}

// ---- scalable k-means++ initialisation -------------------------------------------

struct BarbarArgs {
    const float* X;
    float* centroids;
    float* min_d;
    uint32_t num_init_iterations;
    float oversampling_factor;
    uint64_t N;
    uint32_t K, d, chunk_size;
    uint64_t seed;
};

// Candidates sampled with probability proportional to their squared distance
// to the candidates so far, then a weighted k-means++ pass over the candidates.
// Every per-cell draw has its own stream seeded by cell and pass, the
// per-share candidate lists cover ascending cell ranges and are joined in
// block order, and phi is summed by chunk in chunk order: the parallel form
// (phases of `team`) equals the serial (no team).
void barbar_init(const BarbarArgs& a, kv::PhaseTeam* team) {
    const float* X = a.X;
    const uint64_t N = a.N;
    const uint32_t d = a.d, K = a.K;
    if (N == 0) locked([] { kv::raise_null_array(); });
    float* min_d = a.min_d;
    const float l = float(K) * a.oversampling_factor;

    // A capacity hint only: never more than the cells there are.
    const uint64_t hint = uint32_t(kv::trunc_to_i64_or(float(a.num_init_iterations) * 1.25f * l, 0));
    std::vector<uint32_t> cand;
    cand.reserve(size_t(std::min(hint, N)));
    std::vector<float> sqn(N);
    std::vector<uint32_t> nearest(N, 0);

    // First candidate and the exact squared distances to it.
    uint64_t state = ck::slots.srand(a.seed - 1);
    const uint32_t first = ck::slots.randint(uint32_t(N), &state);
    cand.push_back(first);
    for_blocks(team, N, spread(team, N), [&](uint64_t, uint64_t b, uint64_t e, uint32_t) {
        const float* f = X + uint64_t(first) * d;
        SerialPolls polls(team);
        for (uint64_t i = b; i < e; ++i) {
            min_d[i] = squared_distance(X + i * d, f, d);
            sqn[i] = squared_norm(X + i * d, d);
            polls.after(2 * uint64_t(d));
        }
    });
    float phi = 0.0f;
    for (uint64_t i = 0; i < N; ++i) phi = phi + min_d[i];
    if (phi == 0.0f || std::isnan(phi))
        locked([] { kv::raise(PyExc_ValueError, "all cells have the same principal component loadings"); });
    // Distances beyond float32: no cell could ever be sampled.
    if (std::isinf(phi))
        locked([] {
            kv::raise(PyExc_ValueError, "the squared distances between cells exceed the float32 range; scale X down");
        });

    const uint32_t num_chunks = uint32_t((N - 1 + a.chunk_size) / a.chunk_size);
    const uint64_t chunk_rows = std::min<uint64_t>(a.chunk_size, N);
    // Taken cells by block of the sampling passes; distance tiles by member.
    const uint64_t blocks = spread(team, N);
    std::vector<std::vector<uint32_t>> lists(blocks);
    const uint64_t list_hint = uint32_t(kv::trunc_to_i64_or(l * 1.25f / float(blocks), 0));
    for (auto& list : lists) list.reserve(size_t(std::min(list_hint, (N + blocks - 1) / blocks)));
    std::vector<std::vector<float>> tiles(team ? team->size() : 1);
    std::vector<float> chunk_sums(num_chunks), block, new_norms;

    // Sampling pass r: a cell is taken when its own draw falls below its share
    // of l; taken cells join the list at distance 0.
    auto sample = [&](uint64_t r) {
        const float l_over_phi = l / phi;
        for (auto& list : lists) list.clear();
        for_blocks(team, N, blocks, [&](uint64_t s, uint64_t b, uint64_t e, uint32_t) {
            auto& list = lists[s];
            SerialPolls polls(team);
            for (uint64_t i = b; i < e; ++i) {
                const uint64_t salt = r == 0 ? i : uint64_t(uint32_t(uint32_t(i) * uint32_t(r)));
                uint64_t st = ck::slots.srand(a.seed + salt);
                const float u = ck::slots.random_uniform(&st);
                if (u <= min_d[i] * l_over_phi) {
                    list.push_back(uint32_t(i));
                    min_d[i] = 0.0f;
                }
                polls.after(128);
            }
        });
        const size_t before = cand.size();
        for (const auto& list : lists) cand.insert(cand.end(), list.begin(), list.end());
        for (size_t p = before; p < cand.size(); ++p) nearest[cand[p]] = uint32_t(p);
        return cand.size() - before;
    };

    // Every cell's distance against the k candidates added from position s0 on.
    auto update_distances = [&](size_t s0, uint32_t k) {
        block.resize(size_t(k) * d);
        new_norms.resize(k);
        for (uint32_t j = 0; j < k; ++j) {
            copy_row(block.data() + size_t(j) * d, X, cand[s0 + j], d);
            new_norms[j] = sqn[cand[s0 + j]];
        }
        {
            // A phase chunk per chunk of cells.
            for_blocks(team, num_chunks, num_chunks, [&](uint64_t, uint64_t b, uint64_t e, uint32_t m) {
                auto& tile = tiles[m];
                tile.resize(size_t(chunk_rows) * k);
                SerialPolls polls(team);
                for (uint64_t c = b; c < e; ++c) {
                    const uint32_t start = uint32_t(c) * a.chunk_size;
                    const uint32_t n = c + 1 == num_chunks ? uint32_t(N - start) : a.chunk_size;
                    for (uint32_t i = 0; i < n; ++i)
                        std::memcpy(tile.data() + size_t(i) * k, new_norms.data(), size_t(k) * sizeof(float));
                    ck::slots.sgemm('T', 'N', int(k), int(n), int(d), -2.0f, block.data(), int(d),
                                    X + uint64_t(start) * d, int(d), 1.0f, tile.data(), int(k));
                    float chunk_sum = 0.0f;
                    for (uint32_t i = 0; i < n; ++i) {
                        const uint64_t cell = uint64_t(start) + i;
                        float q = min_d[cell] - sqn[cell];
                        uint32_t best = nearest[cell] - uint32_t(s0);
                        scan_row(tile.data() + size_t(i) * k, k, 0, q, best);
                        min_d[cell] = q + sqn[cell];
                        nearest[cell] = best + uint32_t(s0);
                        chunk_sum = chunk_sum + min_d[cell];
                    }
                    chunk_sums[c] = chunk_sum;
                    polls.after(uint64_t(n) * k * d);
                }
            });
            phi = 0.0f;
            for (float cs : chunk_sums) phi = phi + cs;
        }
    };

    // The number of different rows of X among the cells `rows`.
    auto distinct_rows = [&](std::vector<uint32_t> rows) {
        auto row = [&](uint32_t c) { return X + uint64_t(c) * d; };
        auto same = [&](uint32_t p, uint32_t q) { return std::equal(row(p), row(p) + d, row(q)); };
        SerialPolls polls(team);
        std::sort(rows.begin(), rows.end(), [&](uint32_t p, uint32_t q) {
            polls.after(d);
            return std::lexicographical_compare(row(p), row(p) + d, row(q), row(q) + d);
        });
        return size_t(std::unique(rows.begin(), rows.end(), same) - rows.begin());
    };
    auto too_few_distinct = [&] {
        locked([&] {
            kv::raise(PyExc_ValueError,
                      ("num_clusters (" + with_commas(K) +
                       ") is greater than the number of cells with distinct principal component loadings; "
                       "decrease num_clusters")
                          .c_str());
        });
    };
    // The passes' work, in units of one distance term of the update's product
    // (measured: a cell's draw costs about 100 of them, the hand-overs of a
    // parallel pass about 10^5): per pass 2^17, plus N x (2^7 + k x d) for
    // the draws and the update against the k candidates of the pass before.
    // A run that needs more than 2^27 (a few tens of milliseconds) and more
    // than 8 times an ordinary run with these arguments (at most l candidates
    // expected per pass) does not end soon, if ever: cell 0 gets the same draw
    // in every pass, rounding noise in the distances of repeated rows keeps
    // drawing covered cells, and covering every cell of a large X takes
    // about N^2 x d. Its collection stops before the pass that would exceed
    // the budget, and every cell becomes a candidate. The budget depends on
    // the arguments alone: where a run stops does not depend on the threads.
    auto pass_cost = [&](double k) { return 0x1p17 + double(N) * (0x1p7 + k * double(d)); };
    const double budget = std::max(0x1p27, 8.0 * (double(a.num_init_iterations) + 1.0) * pass_cost(double(l) + 1.0));
    double work = pass_cost(1.0);  // pass 0 and the distances to the first candidate
    size_t added = sample(0);
    bool complete = false;
    for (uint64_t r = 1;; ++r) {
        const double cost = pass_cost(double(added));
        if (work + cost > budget) {
            complete = true;
            break;
        }
        work += cost;
        if (added > 0) update_distances(cand.size() - added, uint32_t(added));
        added = sample(r);
        poll(team);
        // Nothing drawn while phi is 0, negative or NaN: every cell lies on a
        // candidate up to rounding, so the candidates hold every distinct row
        // (some maybe more than once). K of them end the collection; fewer
        // are all the distinct rows there are.
        if (added == 0 && !(phi > 0.0f)) {
            if (distinct_rows(cand) >= K) break;
            too_few_distinct();
        }
        if ((r + 1 == a.num_init_iterations && cand.size() >= K) || cand.size() == N) break;
    }
    if (complete) {
        std::vector<uint8_t> is_candidate(N, 0);
        for (uint32_t c : cand) is_candidate[c] = 1;
        for (uint64_t i = 0; i < N; ++i)
            if (!is_candidate[i]) {
                nearest[i] = uint32_t(cand.size());
                cand.push_back(uint32_t(i));
            }
    }

    // Weights: the cells nearest to each candidate (an O(N) count).
    const size_t S = cand.size();
    std::vector<uint32_t> count(S, 0);
    for (uint64_t i = 0; i < N; ++i) ++count[nearest[i]];

    // Weighted k-means++ over the candidates. Every cell may be one, so each
    // pick polls for signals.
    state = ck::slots.srand(a.seed - 2);
    const uint32_t p0 = ck::slots.randint(uint32_t(S), &state);
    {
        copy_row(a.centroids, X, cand[p0], d);
        if (K == 1) return;
        std::vector<float> w(S);
        auto total_weight = [&] {
            float total = 0.0f;
            for (float v : w) total = total + v;
            return total;
        };
        // A pick's update over few candidates is shorter than a phase's
        // hand-over: the calling thread then runs it alone.
        kv::PhaseTeam* picks = uint64_t(S) * d < (uint64_t(1) << 18) ? nullptr : team;
        const uint64_t spans = spread(picks, S);
        // Serial polls follow `team`, not `picks`: a team's calling thread runs
        // without the lock.
        for_blocks(picks, S, spans, [&](uint64_t, uint64_t b, uint64_t e, uint32_t) {
            const float* c0 = X + uint64_t(cand[p0]) * d;
            SerialPolls polls(team);
            for (uint64_t p = b; p < e; ++p) {
                w[p] = float(count[p]) * squared_distance(X + uint64_t(cand[p]) * d, c0, d);
                polls.after(d);
            }
        });
        float total = total_weight();
        for (uint32_t c = 1; c < K; ++c) {
            float u = ck::slots.random_uniform(&state);
            const float inv = 1.0f / total;
            size_t p = 0;
            for (; p + 1 < S; ++p) {
                u = u - inv * w[p];
                if (!(u >= 0.0f)) break;
            }
            w[p] = 0.0f;
            float* row = a.centroids + size_t(c) * d;
            copy_row(row, X, cand[p], d);
            if (c == K - 1) break;
            for_blocks(picks, S, spans, [&](uint64_t, uint64_t b, uint64_t e, uint32_t) {
                SerialPolls polls(team);
                for (uint64_t q = b; q < e; ++q) {
                    const float m = squared_distance(X + uint64_t(cand[q]) * d, row, d) * float(count[q]);
                    if (!(w[q] <= m)) w[q] = m;
                    polls.after(d);
                }
            });
            total = total_weight();
            poll(team);
        }
    }
}

// ---- Lloyd iterations ------------------------------------------------------------

// What one update step leaves for the entry to raise.
struct StepOutcome {
    uint32_t unfilled = 0;    // empty clusters the relocation could not fill
    bool out_of_memory = false;  // the relocation could not allocate
};

struct Lloyd {
    const float* X;
    uint32_t* labels;
    float* min_d;
    uint32_t* sizes;
    uint32_t N, k, d, chunk_size, num_chunks, tile, T;
    bool parallel;
    kv::PhaseTeam* team = nullptr;  // the parallel formulation's
    kv::ErrorSlot err;
    std::unique_ptr<float[]> centroid_norms, chunk_sums;
    uint64_t tile_elems = 0;
    std::vector<std::unique_ptr<float[]>> tiles;      // one per member
    std::vector<std::unique_ptr<uint32_t[]>> counts;  // one per member (parallel): exact, whoever adds them

    uint32_t chunk_start(uint64_t c) const { return uint32_t(c) * chunk_size; }
    uint32_t chunk_cells(uint64_t c) const { return c + 1 == num_chunks ? N - chunk_start(c) : chunk_size; }

    // Scratch of the iterations; a zero-element array cannot be created.
    void create_scratch() {
        if (k == 0) locked([] { kv::raise_null_array(); });
        centroid_norms = uninitialised<float>(k);
        chunk_sums = uninitialised<float>(product3(num_chunks, k, d));
        // A tile never needs more rows than there are cells.
        tile_elems = uint64_t(std::min(chunk_size, N)) * tile;
        const uint32_t members = team ? team->size() : 1;
        tiles.resize(members);
        counts.resize(team ? members : 0);
        for (auto& c : counts) c = uninitialised<uint32_t>(k);
        if (!team) tiles[0] = uninitialised<float>(tile_elems);
    }

    template <class Body>
    void over_clusters(Body&& body) {
        for_blocks(team, k, spread(team, k), [&](uint64_t, uint64_t b, uint64_t e, uint32_t) {
            for (uint64_t c = b; c < e; ++c) body(c);
        });
    }

    // In the calling thread: a pass over the centroids, short next to the
    // assignment's, is not worth a phase.
    void compute_centroid_norms(const float* C) {
        for (uint64_t c = 0; c < k; ++c) centroid_norms[c] = squared_norm(C + c * d, d);
    }

    // Nearest centroid of every cell of the chunk: tiles of partial distances
    // in ascending cluster order, ties to the lower cluster.
    void assign(const float* C, uint64_t chunk, float* tile_buf) {
        const uint32_t start = chunk_start(chunk), n = chunk_cells(chunk);
        float* md = min_d + start;
        uint32_t* lab = labels + start;
        std::fill_n(md, n, flt_max);
        const float* x = X + uint64_t(start) * d;
        for (uint64_t ts = 0; ts < k; ts += tile) {
            const uint32_t cur = uint32_t(std::min<uint64_t>(tile, k - ts));
            ck::slots.partial_distances(x, C + ts * d, centroid_norms.get() + ts, tile_buf, n, cur, tile, d);
            for (uint32_t i = 0; i < n; ++i) scan_row(tile_buf + size_t(i) * tile, cur, uint32_t(ts), md[i], lab[i]);
        }
    }

    // The chunk's cluster sizes into `cnt` and, with `sums`, its cluster sums
    // into its own slice, in ascending cell order. A label is the caller's
    // only for a cell whose distances were all FLT_MAX or more: checked.
    void accumulate(uint64_t chunk, uint32_t* cnt, bool sums) {
        const uint32_t start = chunk_start(chunk), n = chunk_cells(chunk);
        float* slice = chunk_sums.get() + chunk * k * d;
        if (sums) std::fill_n(slice, size_t(k) * d, 0.0f);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t label = kv::checked_index(labels[start + i], k, "cluster_labels");
            ++cnt[label];
            if (!sums) continue;
            float* row = slice + label * d;
            const float* x = X + (uint64_t(start) + i) * d;
            for (uint32_t j = 0; j < d; ++j) row[j] += x[j];
        }
    }

    // Assigns every cell to the centroids C and counts the clusters; with
    // `sums` also forms the per-chunk cluster sums. The serial formulation
    // polls for signals every 128 chunks of an update.
    void assignment_pass(const float* C, bool sums) {
        if (!team) {
            std::fill_n(sizes, k, 0u);
            for (uint32_t chunk = 0; chunk < num_chunks; ++chunk) {
                assign(C, chunk, tiles[0].get());
                accumulate(chunk, sizes, sums);
                if (sums && (chunk & 127) == 127) kv::check_signals();
            }
            return;
        }
        for (auto& c : counts) std::fill_n(c.get(), k, 0u);
        // A phase chunk per chunk of cells; each member counts into its own
        // counts, and keeps its tile from its first chunk on. A failing chunk
        // stops alone: the others finish, and the first failure is raised
        // after the phase.
        kv::ErrorSlot failure;
        team->phase_polling(num_chunks, [&](uint64_t chunk, uint32_t m) {
            try {
                if (!tiles[m]) tiles[m] = uninitialised<float>(tile_elems);
                assign(C, chunk, tiles[m].get());
                accumulate(chunk, counts[m].get(), sums);
            } catch (...) {
                failure.capture_current_exception();
            }
        });
        if (failure.failed()) locked([&] { failure.rethrow_if_failed(); });
    }

    // Cluster sizes from the members' counts (parallel).
    void add_counts() {
        for (uint64_t c = 0; c < k; ++c) {
            uint32_t n = 0;
            for (const auto& cnt : counts) n += cnt[c];
            sizes[c] = n;
        }
    }

    // The cluster sums into `out`, added in chunk order; with `divide`, each
    // divided by its cluster's size (no cluster may be empty). Each block of
    // clusters streams through its contiguous part of every chunk's slice.
    // Meanwhile the stop test's total: `base` and the cells' distances added
    // in cell order (one chunk of the phase, the first, the longest).
    void merge(float* out, bool divide, float base, float& total) {
        auto add_up = [&] {
            float t = base;
            for (uint64_t i = 0; i < N; ++i) t = t + min_d[i];
            total = t;
        };
        auto block = [&](uint64_t b, uint64_t e) {
            const uint64_t len = (e - b) * d;
            float* o = out + b * d;
            std::fill_n(o, len, 0.0f);
            for (uint64_t chunk = 0; chunk < num_chunks; ++chunk) {
                const float* part = chunk_sums.get() + (chunk * k + b) * d;
                for (uint64_t j = 0; j < len; ++j) o[j] += part[j];
            }
            if (divide)
                for (uint64_t c = b; c < e; ++c) divide_by_size(out, c);
        };
        if (!team) {
            block(0, k);
            add_up();
            return;
        }
        const uint64_t blocks = spread(team, k);
        team->phase(blocks + 1, [&](uint64_t c, uint32_t) {
            if (c == 0)
                add_up();
            else
                block(k * (c - 1) / blocks, k * c / blocks);
        });
    }

    void divide_by_size(float* out, uint64_t c) const {
        if (sizes[c] == 0) return;
        const float inv = 1.0f / float(sizes[c]);
        float* o = out + c * d;
        for (uint32_t j = 0; j < d; ++j) o[j] = inv * o[j];
    }

    // Gives every empty cluster one of the cells farthest from their own
    // centroid (the farthest to the lowest empty cluster). Returns the number
    // of empty clusters when every cell lies on its centroid (nothing is then
    // changed), else 0. Throws bad_alloc.
    uint32_t relocate(const float* C, float* out) {
        std::vector<uint32_t> empty;
        for (uint32_t c = 0; c < k; ++c)
            if (sizes[c] == 0) empty.push_back(c);
        if (empty.empty()) return 0;
        const uint32_t m = uint32_t(empty.size());
        // A bounded min-heap of the m largest distances; -FLT_MAX marks an
        // entry no cell has filled.
        std::vector<uint32_t> cells(m, 0);
        std::vector<float> dist(m, -flt_max);
        for (uint64_t i = 0; i < N; ++i) {
            const uint64_t label = kv::checked_index(labels[i], k, "cluster_labels");
            const float dd = squared_distance(X + i * d, C + label * d, d);
            if (dd > dist[0]) ck::slots.min_heap_replace_top(cells.data(), dist.data(), uint32_t(i), dd, m);
        }
        ck::slots.min_heap_sort(cells.data(), dist.data(), m);
        if (dist[0] == 0.0f) return m;
        for (uint32_t l = 0; l < m && dist[l] != -flt_max; ++l) {
            const uint32_t cell = cells[l], e = empty[l], old = labels[cell];
            float* from = out + uint64_t(old) * d;
            float* to = out + uint64_t(e) * d;
            const float* x = X + uint64_t(cell) * d;
            for (uint32_t j = 0; j < d; ++j) {
                from[j] = from[j] - x[j];
                to[j] = x[j];
            }
            --sizes[old];
            ++sizes[e];
        }
        return 0;
    }

    // One Lloyd update from C into out: assignment, chunk sums merged in chunk
    // order, relocation, division by one reciprocal per cluster; `total` gets
    // the stop test's total from `base`. The serial formulation stops before
    // the division when the relocation fails.
    StepOutcome update(const float* C, float* out, float base, float& total) {
        StepOutcome r;
        compute_centroid_norms(C);
        assignment_pass(C, true);
        if (team) add_counts();
        // Without an empty cluster the relocation changes nothing: the sums
        // are divided as they are formed.
        const bool none_empty = std::find(sizes, sizes + k, 0u) == sizes + k;
        merge(out, none_empty, base, total);
        if (none_empty) return r;
        try {
            r.unfilled = relocate(C, out);
        } catch (const std::bad_alloc&) {
            r.out_of_memory = true;
            return r;
        }
        if (r.unfilled && !parallel) return r;
        over_clusters([&](uint64_t c) { divide_by_size(out, c); });
        return r;
    }

    // The last assignment: labels, distances and sizes against C only.
    void final_assignment(const float* C) {
        compute_centroid_norms(C);
        // The call's last phase: the members may leave once its chunks are gone.
        if (team) team->next_phase_is_last();
        assignment_pass(C, false);
        if (team) add_counts();
    }
};

// ---- the entry ------------------------------------------------------------------------

[[noreturn]] void raise_relocation_failure(uint32_t num_clusters, uint32_t unfilled) {
    // Every cell lies on its centroid: at most the non-empty clusters' number
    // of distinct rows exists.
    const std::string msg = "num_clusters (" + with_commas(num_clusters) +
                            ") is greater than the number of cells with distinct principal component loadings (" +
                            with_commas(num_clusters - unfilled) + "); decrease num_clusters";
    kv::raise(PyExc_ValueError, msg.c_str());
}

// The first row holding NaN or an infinity, or N when every value is finite.
uint64_t first_non_finite_row(const float* X, uint64_t N, uint32_t d, kv::PhaseTeam* team) {
    const uint64_t blocks = spread(team, N);
    std::vector<uint64_t> first(blocks, N);
    for_blocks(team, N, blocks, [&](uint64_t s, uint64_t b, uint64_t e, uint32_t) {
        for (uint64_t i = b; i < e; ++i) {
            uint32_t bad = 0;
            for (uint64_t j = i * d; j < (i + 1) * d; ++j)
                bad |= uint32_t((std::bit_cast<uint32_t>(X[j]) & 0x7f800000u) == 0x7f800000u);
            if (bad) {
                first[s] = i;
                return;
            }
        }
    });
    return *std::min_element(first.begin(), first.end());
}

// From the checks of X to the last assignment: the serial steps of either
// formulation (the parallel one in the control code of f.team). Returns the
// number of updates.
uint32_t fit(Lloyd& f, const BarbarArgs& a, bool barbar, uint64_t seed, float* centroids, float* centroids_new,
             float* cell_norms, uint32_t num_centroidfit_iterations, float tolerance) {
    const uint64_t N = f.N, d = f.d;
    const float* X = f.X;
    if (N > 0) {
        const uint64_t bad = first_non_finite_row(X, N, f.d, f.team);
        if (bad < N)
            locked([&] {
                kv::raisef(PyExc_ValueError, "X holds a non-finite value (NaN or infinity) in row %llu",
                           (unsigned long long)bad);
            });
    }

    // Initial centroids.
    if (barbar)
        traced(f.err, f.parallel ? "centroidfit_barbar_init_parallel" : "centroidfit_barbar_init",
               [&] { barbar_init(a, f.team); });
    else
        traced(f.err, "centroidfit_random_init", [&] { random_init(X, centroids, N, f.k, f.d, seed); });

    // Squared row norms and their sum.
    float sum_of_squared_norms = 0.0f;
    if (cell_norms) {
        for_blocks(f.team, N, spread(f.team, N), [&](uint64_t, uint64_t b, uint64_t e, uint32_t) {
            for (uint64_t i = b; i < e; ++i) cell_norms[i] = squared_norm(X + i * d, f.d);
        });
        for (uint64_t i = 0; i < N; ++i) sum_of_squared_norms = sum_of_squared_norms + cell_norms[i];
    } else {
        for (uint64_t i = 0; i < N; ++i) sum_of_squared_norms = sum_of_squared_norms + squared_norm(X + i * d, f.d);
    }
    // The assignment's partial distances |c|^2 - 2 x.c and the totals of the
    // stop test need these in float32 range; past it every distance is
    // infinite or NaN and no cell leaves its first cluster.
    if (std::isinf(sum_of_squared_norms))
        locked([] {
            kv::raise(PyExc_ValueError, "the squared distances between cells exceed the float32 range; scale X down");
        });

    f.create_scratch();

    // The two centroid arrays exchange roles after every iteration.
    float* current = centroids;
    float* next = centroids_new;
    uint32_t iteration = 0;
    float old_total = 0.0f;
    for (;;) {
        float total = 0.0f;
        const StepOutcome r = f.update(current, next, sum_of_squared_norms, total);
        if (r.out_of_memory)
            locked([&] {
                PyErr_NoMemory();
                kv::add_function_traceback(f.parallel ? "relocate_empty_clusters_parallel"
                                                      : "relocate_empty_clusters");
                throw kv::py_error{};
            });
        if (r.unfilled) {
            if (f.parallel) locked([&] { raise_relocation_failure(f.k, r.unfilled); });
            traced(f.err, "relocate_empty_clusters",
                   [&] { locked([&] { raise_relocation_failure(f.k, r.unfilled); }); });
        }
        std::swap(current, next);
        poll(f.team);
        if (++iteration == num_centroidfit_iterations) break;
        if (iteration >= 2 && old_total * tolerance > old_total - total) break;
        old_total = total;
    }
    f.final_assignment(current);
    return iteration;
}

uint32_t centroidfit(Arr2<const float> X, Arr<uint32_t> cluster_labels, Arr2<float> centroids,
                     Arr2<float> centroids_new, Arr<uint32_t> num_cells_per_cluster, Arr<float> min_distances,
                     Arr<float> cell_norms, kv::Flag centroidfit_barbar, uint32_t num_init_iterations,
                     uint32_t num_centroidfit_iterations, float tolerance, float oversampling_factor,
                     uint32_t chunk_size, uint64_t seed, kv::Flag is_mac, uint32_t num_threads) {
    kv::require_array(X, "X");
    kv::require_array(centroids, "centroids");
    kv::require_array(centroids_new, "centroids_new");
    kv::require_array(cell_norms, "cell_norms");
    const uint64_t N = X.rows, K = centroids.rows, d = centroids.cols;
    if (N > UINT32_MAX) kv::raisef(PyExc_ValueError, "X has %llu rows, more than 4,294,967,295", (unsigned long long)N);
    if (X.cols != d)
        kv::raisef(PyExc_ValueError, "got differing extents in dimension %d (got %zd and %zd)", 0, Py_ssize_t(X.cols),
                   Py_ssize_t(d));
    if (centroids_new.rows != K || centroids_new.cols != d)
        kv::raisef(PyExc_ValueError, "centroids_new has shape (%zu, %zu), but centroids has (%zu, %zu)",
                   centroids_new.rows, centroids_new.cols, size_t(K), size_t(d));
    kv::require_size(cluster_labels, N, "cluster_labels");
    kv::require_size(num_cells_per_cluster, K, "num_cells_per_cluster");
    kv::require_size(min_distances, N, "min_distances");
    if (!cell_norms.empty()) kv::require_size(cell_norms, N, "cell_norms");
    if (chunk_size == 0) kv::raise(PyExc_ValueError, "chunk_size must be at least 1");
    if (K > N)
        kv::raisef(PyExc_ValueError, "num_clusters (%llu) is greater than num_cells (%llu)", (unsigned long long)K,
                   (unsigned long long)N);
    if (d == 0 && N > 0) kv::raise(PyExc_ValueError, "X and centroids must have at least one column");
    if (centroidfit_barbar) {
        if (!(oversampling_factor > 0.0f)) kv::raise(PyExc_ValueError, "oversampling_factor must be above 0");
        if (K == 0 && N > 0)
            kv::raise(PyExc_ValueError, "num_clusters must be at least 1 with the scalable k-means++ start");
    }

    Lloyd f;
    f.X = X.data;
    f.labels = cluster_labels.data;
    f.min_d = min_distances.data;
    f.sizes = num_cells_per_cluster.data;
    f.N = uint32_t(N);
    f.k = uint32_t(K);
    f.d = uint32_t(d);
    f.chunk_size = chunk_size;
    f.num_chunks = uint32_t((N - 1 + chunk_size) / chunk_size);
    f.tile = std::max<uint32_t>(1, 1048576u / (4 * uint64_t(chunk_size)));
    f.tile = std::min(f.tile, f.k);
    f.T = kv::team_size(num_threads, f.num_chunks);
    f.parallel = f.T > 1 || is_mac;
    // 0 with is_mac: the team the runtime grants, and scratch sized by it.
    if (f.parallel && f.T == 0) f.T = std::max<uint32_t>(1, kv::team_size(kv::all_if_zero(0), f.num_chunks));

    const BarbarArgs a{X.data, centroids.data, min_distances.data, num_init_iterations, oversampling_factor, N,
                       f.k, f.d, chunk_size, seed};
    float* norms = cell_norms.empty() ? nullptr : cell_norms.data;
    uint32_t iterations = 0;
    auto run = [&] {
        iterations = fit(f, a, centroidfit_barbar, seed, centroids.data, centroids_new.data, norms,
                         num_centroidfit_iterations, tolerance);
    };
    if (!f.parallel) {
        run();
        return iterations;
    }
    // One team for the whole call: its members wait between the short phases
    // of the iterations instead of starting a team for each.
    kv::run_phases(f.T, f.err, [&](kv::PhaseTeam& team) {
        f.team = &team;
        run();
    });
    f.err.rethrow_if_failed();
    return iterations;
}

KV_PLAIN(centroidfit, "X", "cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster", "min_distances",
         "cell_norms", "centroidfit_barbar", "num_init_iterations", "num_centroidfit_iterations", "tolerance",
         "oversampling_factor", "chunk_size", "seed", "is_mac", "num_threads");

int module_body(PyObject* module) {
    ck::bind({ck::random_uniform, ck::srand, ck::randint, ck::sgemm, ck::partial_distances, ck::min_heap_sort,
              ck::min_heap_replace_top});
    kv::add_plain_function<centroidfit_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
