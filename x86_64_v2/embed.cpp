// embed: two-dimensional layouts of cells. pacmap and localmap build three
// kinds of pairs from the principal components and the neighbour table and
// optimise a layout over three phases; umap weighs neighbour edges and lays
// out the weighted graph by stochastic gradient descent.
#include <atomic>
#include <string>

#include "x86_64_v2/embed_optimize.hpp"
#include "x86_64_v2/embed_umap.hpp"

namespace embed {

// `neighbors_key`: None or an object whose type is exactly str.
struct NeighborsKey {
    // Only quoted in the error text of raise_bad_neighbors, which reaches it through Run::key.
    PyObject* object = nullptr;  // borrowed
};

}  // namespace embed

template <>
struct kv::binder<embed::NeighborsKey> {
    // The Str binder does the type check and its result is dropped, because the object itself is
    // needed later for its repr. None skips the check and is kept as Py_None, so `object` is not
    // null after binding.
    static embed::NeighborsKey bind(PyObject* o, BufferSet& set, const char* name) {
        if (o != Py_None) binder<Str>::bind(o, set, name);
        return {o};
    }
};

namespace embed {
namespace {

// ---- pacmap and localmap ------------------------------------------------------------

// Everything a pacmap or localmap call works on.
struct Run {
    const char* name;  // "pacmap" or "localmap"
    // Switches on the two localmap differences, both confined to phase three: neighbour forces
    // scaled by distance, and a redraw of the further pairs at every iteration divisible by ten.
    bool local;
    Arr2<const float> PCs;
    Layout layout;
    Arr<float> total_distances;
    // Each kind holds a table of partners by row plus per-point lists (indices and indptr). The
    // serial loop reads the tables; the parallel loop reads lists built from them, so a changed
    // table needs its lists rebuilt.
    PairKind nb, mn, fp;
    Arr2<const uint32_t> neighbors;
    Arr2<const float> distances;
    // num_mid_near_pairs serves only to offset the seed of the further pairs. The checks in
    // validate take the pair counts from the table widths.
    uint32_t num_mid_near_pairs, N1, N2, N3;
    // max_distance matters only when `local` is set, so pacmap passes 0.
    float learning_rate, max_distance;
    uint64_t seed;
    // Forces the parallel formulation even with one thread, so that a single-threaded run gives
    // the same bits as a run with more threads.
    bool match_parallel;
    PyObject* key;
    uint32_t num_threads;
};

using kv::with_commas;

[[noreturn]] void raise_bad_neighbors(const Run& r, Fault fault) {
    // A new reference, released once PyErr_Format has copied the text into the exception. If the
    // repr itself fails, Python's own error is already set and is passed on instead.
    PyObject* key = PyObject_Repr(r.key);
    if (!key) throw kv::py_error{};
    if (fault == Fault::too_large)
        PyErr_Format(PyExc_ValueError,
                     "some nearest-neighbor indices in obsm[%U] are >= the total number of cells, %s. This may "
                     "happen if you subset this VovezeRive dataset between neighbors() and %s(); if so, make sure "
                     "to run neighbors() after, not before, subsetting.",
                     key, with_commas(r.neighbors.rows).c_str(), r.name);
    else
        PyErr_Format(PyExc_ValueError,
                     "some nearest-neighbor indices in obsm[%U] indicate that a cell is its own neighbor, i.e. "
                     "obsm[%U][i, j] == i for some i and j. This may happen if you created obsm[%U] manually rather "
                     "than following the recommended approach of running neighbors().",
                     key, key, key);
    Py_DECREF(key);
    throw kv::py_error{};
}

// An n x 2 (or wider) array of per-point values.
void require_points(const Arr2<float>& a, uint64_t n, const char* name) {
    kv::require_array(a, name);
    if (a.rows < n || a.cols < 2)
        kv::raisef(PyExc_ValueError, "%s has shape (%llu, %llu), but at least (%llu, 2) is needed", name,
                   (unsigned long long)a.rows, (unsigned long long)a.cols, (unsigned long long)n);
}

template <class A>
void require_rows(const A& a, uint64_t n, const char* name) {
    kv::require_array(a, name);
    if (a.rows < n)
        kv::raisef(PyExc_ValueError, "%s has %llu rows, but %llu are needed", name, (unsigned long long)a.rows,
                   (unsigned long long)n);
}

// The per-point lists of one pair kind must hold every pair twice, in 32 bits.
void require_lists(const PairKind& kind, uint64_t n, const char* indices_name, const char* indptr_name) {
    // A pair is listed at both of its ends: 1,000 cells with 10 partners each need 2 * 1000 * 10 =
    // 20,000 entries. The offsets in indptr are 32-bit, hence the upper limit.
    const uint64_t entries = 2 * n * kind.pairs.cols;
    if (entries > UINT32_MAX)
        kv::raisef(PyExc_ValueError, "%s would need %llu entries, more than its 32-bit bounds can address",
                   indices_name, (unsigned long long)entries);
    kv::require_size(kind.indices, entries, indices_name);
    // The list of point f runs from indptr[f] to indptr[f + 1], so the last point needs one offset
    // more than there are points.
    kv::require_size(kind.indptr, n + 1, indptr_name);
}

// Checks what the run reads and writes, before anything is written.
uint64_t validate(const Run& r, bool parallel) {
    kv::require_array(r.PCs, "PCs");
    // The rows of PCs define the number of cells; the other arrays are measured against it.
    const uint64_t n = r.PCs.rows;
    if (n == 0) kv::raise(PyExc_ValueError, "PCs must have at least one row");
    if (n > UINT32_MAX) kv::raise(PyExc_ValueError, "PCs has more rows than 32-bit cell indices can address");
    // The starting layout reads columns 0 and 1.
    if (r.PCs.cols < 2) kv::raise(PyExc_ValueError, "PCs must have at least 2 columns");
    // Zero is refused here, whereas the umap functions take it to mean all threads.
    if (r.num_threads == 0) kv::raise(PyExc_ValueError, "num_threads must be at least 1");
    require_points(r.layout.embedding, n, "embedding");
    require_points(r.layout.momentum, n, "momentum");
    require_points(r.layout.velocity, n, "velocity");
    require_points(r.layout.gradients, n, "gradients");
    kv::require_size(r.total_distances, n, "total_distances");
    require_rows(r.nb.pairs, n, "neighbor_pairs");
    require_rows(r.mn.pairs, n, "mid_near_pairs");
    require_rows(r.fp.pairs, n, "further_pairs");
    require_rows(r.neighbors, n, "neighbors");
    require_rows(r.distances, n, "distances");
    const uint64_t k = r.nb.pairs.cols, k_x = r.distances.cols;
    // Neighbour pairs are mandatory. The mid-near and further tables may have no columns, which
    // skips their cell-count checks below.
    if (k == 0) kv::raise_null_array();
    if (k_x < 6)
        kv::raisef(PyExc_ValueError, "distances has %llu columns, but at least 6 are needed", (unsigned long long)k_x);
    // neighbors may be wider than distances, since neighbor_pairs passes on the width of distances
    // as the number of columns to consider.
    if (r.neighbors.cols < k_x)
        kv::raisef(PyExc_ValueError, "neighbors has %llu columns, fewer than the %llu of distances",
                   (unsigned long long)r.neighbors.cols, (unsigned long long)k_x);
    if (k > k_x)
        kv::raisef(PyExc_ValueError, "neighbor_pairs has %llu columns, more than the %llu of distances",
                   (unsigned long long)k, (unsigned long long)k_x);
    // Without enough admissible cells the samplers would draw forever.
    const uint64_t m_mn = r.mn.pairs.cols, m_fp = r.fp.pairs.cols;
    // With 5 mid-near pairs per cell the smallest accepted n is 11; n = 10 is refused.
    if (m_mn > 0 && n < m_mn + 6)
        kv::raisef(PyExc_ValueError,
                   "too few cells (%llu) for %llu mid-near pairs per cell: at least the pair count plus 6 are needed",
                   (unsigned long long)n, (unsigned long long)m_mn);
    // A cell's further partners must differ from itself, from its k neighbours and from each
    // other. With k = 10 and 20 further pairs that takes 31 distinct cells, so n = 30 is refused.
    if (m_fp > 0 && n <= k + m_fp)
        kv::raisef(PyExc_ValueError,
                   "too few cells (%llu) for %llu further pairs per cell beyond %llu neighbor pairs: more than "
                   "their sum are needed",
                   (unsigned long long)n, (unsigned long long)m_fp, (unsigned long long)k);
    // Only the parallel loop reads the per-point lists, so a serial call is not held to their
    // sizes.
    if (parallel) {
        require_lists(r.nb, n, "neighbor_pair_indices", "neighbor_pair_indptr");
        require_lists(r.mn, n, "mid_near_pair_indices", "mid_near_pair_indptr");
        require_lists(r.fp, n, "further_pair_indices", "further_pair_indptr");
    }
    return n;
}

// Neighbour scales and pairs of cells [0, n): `each` runs a function on
// blocks of cells. A bad neighbour index ends its block; the returned fault
// code (2 * cell + self neighbour, or UINT64_MAX) is the first in row order,
// whatever the blocks.
template <class Each>
uint64_t neighbor_pairs(const Run& r, uint64_t n, Each&& each) {
    // UINT64_MAX stands for no fault. It cannot clash with a real code, because cell numbers fit
    // in 32 bits and a code is at most twice the cell plus one.
    std::atomic<uint64_t> first_fault{UINT64_MAX};
    // The scales get a pass of their own because the second pass is handed the whole array, not
    // just its block's part, so every block must be finished first.
    each([&](uint64_t b, uint64_t e) { neighbor_scales(r.distances, r.total_distances.data, b, e); });
    each([&](uint64_t b, uint64_t e) {
        const FaultAt f = neighbor_pairs_block(r.neighbors, r.distances, r.total_distances.data, r.nb.pairs, n,
                                               uint32_t(r.distances.cols), b, e);
        if (f.fault == Fault::none) return;
        // Cell 7 gives 14 for an index that is too large and 15 for a self neighbour. Comparing
        // codes therefore compares cells first, and the low bit still tells the kind.
        const uint64_t code = 2 * f.cell + (f.fault == Fault::self_neighbor);
        uint64_t seen = first_fault.load(std::memory_order_relaxed);
        // An atomic minimum: a failed exchange reloads `seen`, and the loop ends once an equal or
        // smaller code is stored. Relaxed order is enough because no other data is published
        // through this variable.
        while (code < seen && !first_fault.compare_exchange_weak(seen, code, std::memory_order_relaxed)) {
        }
    });
    return first_fault.load();
}

void raise_if_faulted(const Run& r, uint64_t code) {
    // Undoes the encoding of neighbor_pairs: an odd code is a self neighbour, an even one an index
    // that is too large. The cell number is not reported.
    if (code != UINT64_MAX) raise_bad_neighbors(r, code & 1 ? Fault::self_neighbor : Fault::too_large);
}

// The three phases in the calling thread, with the interpreter lock held.
void optimize_serial(const Run& r, uint64_t n) {
    const Layout& s = r.layout;
    // h scales the localmap neighbour force and D2 bounds the redraw without a square root. For
    // max_distance 10, h is 5 and D2 is 100; a neighbour with d² = 24 gets the factor 5 / sqrt(25)
    // = 1, nearer ones more and farther ones less.
    const float h = r.max_distance * 0.5f, D2 = r.max_distance * r.max_distance;
    // N12 is the first iteration of phase three. With phases of 100, 100 and 250 iterations, phase
    // three covers 200 to 449.
    const uint32_t N12 = r.N1 + r.N2, total = r.N1 + r.N2 + r.N3;
    // Clears the arrays in full, including columns beyond the second, which initial_layout leaves
    // alone.
    std::fill(s.momentum.data, s.momentum.data + s.momentum.rows * s.momentum.cols, 0.0f);
    std::fill(s.velocity.data, s.velocity.data + s.velocity.rows * s.velocity.cols, 0.0f);
    initial_layout(r.PCs, s, 0, n);
    for (uint32_t i = 0; i < total; ++i) {
        const Weights w = phase_weights(i, r.N1, r.N2);
        const bool third = i >= N12;
        // Gradients of all points are finished before any point moves, which is what allows the
        // update below to work in place.
        pair_gradients(s.embedding, r.nb, r.mn, r.fp, NeighborForce{w.neighbor, h, r.local && third}, w.mid_near,
                       s.gradients, n);
        adam_update(s, s.embedding, s.embedding, adam_step_size(i, r.learning_rate, false), 0, n);
        // The test uses the overall iteration number, not the position within phase three: if that
        // phase starts at 205, the first redraw is at 210. Adding i to the seed gives each redraw
        // different draws, and the distances are those after this iteration's step.
        if (r.local && third && i % 10 == 0)
            resample_local_pairs(s.embedding, r.nb.pairs, r.fp.pairs, r.seed + i, D2, n, 0, n);
        else if ((i & 7) == 7)
            kv::check_signals();
    }
}

// The serial formulation of every step, in the calling thread.
void run_serial(const Run& r, uint64_t n) {
    auto whole = [&](auto&& body) { body(uint64_t(0), n); };
    uint64_t fault = UINT64_MAX;
    traced("get_neighbor_pairs", [&] { fault = neighbor_pairs(r, n, whole); });
    // Must come before the samplers, as a fault means that the neighbour pairs are incomplete.
    raise_if_faulted(r, fault);
    traced("sample_mid_near_pairs", [&] { mid_near_block(r.PCs, r.mn.pairs, r.seed, 0, n); });
    // Needs the finished neighbour pairs, which it must avoid. The seed offset is a 32-bit product
    // that wraps: 1,000 cells with 5 pairs give 5,000, but 1,000,000,000 cells with 5 give
    // 705,032,704. run_parallel must wrap in the same way to draw the same pairs.
    further_block(r.nb.pairs, r.fp.pairs, uint32_t(n), r.seed + uint32_t(uint32_t(n) * r.num_mid_near_pairs), 0, n);
    traced((std::string(r.name) + "_serial_fast").c_str(), [&] { optimize_serial(r, n); });
}

// The parallel formulation: one team of T threads for the whole run, the
// interpreter lock released except for the polls. Every step writes per-cell
// results, so any split of the cells gives the same bits, and every point's
// gradient comes from its own lists, so the layout is the same for every T.
// Positions alternate between `embedding` and a second buffer: an iteration
// reads one and writes the other, so its gradients and steps share a phase.
void run_parallel(const Run& r, uint64_t n) {
    const uint32_t T = kv::team_size(r.num_threads, n);
    const Layout& s = r.layout;
    const float h = r.max_distance * 0.5f, D2 = r.max_distance * r.max_distance;
    const uint32_t N12 = r.N1 + r.N2, total = r.N1 + r.N2 + r.N3;
    const std::string loop = std::string(r.name) + "_parallel";
    std::vector<float> spare;
    // Entry 1 stays empty until `spare` has its size. `spare` must not be resized after that, or
    // this entry would point to freed memory.
    Arr2<float> buffers[2] = {s.embedding, Arr2<float>{}};
    uint64_t fault = UINT64_MAX;
    // Its parity tells which buffer was written last, so it is set only after the phase that moves
    // the points has returned.
    uint32_t done = 0;           // iterations completed
    const char* step = nullptr;  // the step that a failure names
    kv::ErrorSlot err;
    kv::run_phases(T, err, [&](kv::PhaseTeam& team) {
        auto each = [&](auto&& body) { for_chunks(team, n, body); };
        step = "get_neighbor_pairs";
        fault = neighbor_pairs(r, n, each);
        // Leaves the team without raising; raise_if_faulted does that at the end, outside the
        // team, where Python objects can be used again. `done` is still 0, so nothing is copied
        // back.
        if (fault != UINT64_MAX) return;
        step = "sample_mid_near_pairs";
        each([&](uint64_t b, uint64_t e) { mid_near_block(r.PCs, r.mn.pairs, r.seed, b, e); });
        // A failure while drawing further pairs or building the lists is rethrown without a step
        // name.
        step = nullptr;
        const uint64_t further_seed = r.seed + uint32_t(uint32_t(n) * r.num_mid_near_pairs);
        each([&](uint64_t b, uint64_t e) { further_block(r.nb.pairs, r.fp.pairs, uint32_t(n), further_seed, b, e); });
        // The per-point lists of the three pair kinds: a chunk each when at
        // least three threads are allowed.
        const PairKind* kinds[3] = {&r.nb, &r.mn, &r.fp};
        if (T >= 3)
            team.phase(3, [&](uint64_t k) { reformat_for_parallel(*kinds[k], n, T); });
        else
            for (const PairKind* kind : kinds) reformat_for_parallel(*kind, n, T);
        team.poll_signals();

        // The pointer stays valid because `loop` is declared outside the team and is not changed.
        step = loop.c_str();
        spare.resize(2 * n);
        buffers[1].data = spare.data();
        buffers[1].rows = n;
        buffers[1].cols = 2;
        // The last phase has to be announced before it starts. Without iterations, that is the
        // phase writing the starting layout.
        if (total == 0) team.next_phase_is_last();
        each([&](uint64_t b, uint64_t e) { initial_layout(r.PCs, s, b, e); });
        for (uint32_t i = 0; i < total; ++i) {
            // Even iterations read `embedding` and write the spare buffer, odd ones the reverse.
            // Iteration 0 thus reads what initial_layout has just written.
            const Arr2<float>& from = buffers[i & 1];
            const Arr2<float>& to = buffers[(i & 1) ^ 1];
            const Weights w = phase_weights(i, r.N1, r.N2);
            const bool third = i >= N12;
            const NeighborForce force{w.neighbor, h, r.local && third};
            const float step_size = adam_step_size(i, r.learning_rate, true);
            const bool redraw = r.local && third && i % 10 == 0;
            // If the last iteration also redraws, the redraw is the last phase and is announced
            // further down instead.
            if (i + 1 == total && !redraw) team.next_phase_is_last();
            each([&](uint64_t b, uint64_t e) {
                // A chunk may move its points right after computing their gradients because others
                // still read the unchanged `from`. With a single buffer, later chunks would see a
                // mix of old and new positions.
                point_gradients(from, r.nb, r.mn, r.fp, force, w.mid_near, s.gradients, b, e);
                adam_update(s, from, to, step_size, b, e);
            });
            done = i + 1;
            if (redraw) {
                if (i + 1 == total) team.next_phase_is_last();
                each([&](uint64_t b, uint64_t e) {
                    // Measures distances in `to`, the positions just written, as the serial loop
                    // does after its in-place step.
                    resample_local_pairs(to, r.nb.pairs, r.fp.pairs, r.seed + i, D2, n, b, e);
                });
                // The redraw changes only the rows of partners, while point_gradients reads the
                // lists, so they must be rebuilt before the next iteration.
                reformat_for_parallel(r.fp, n, T);
            } else if ((i & 7) == 7) {
                team.poll_signals();
            }
        }
    });
    // The last positions written are in the spare buffer after an odd count.
    if (done & 1)
        for (uint64_t c = 0; c < n; ++c) {
            // The spare buffer is packed two values per point, while the rows of `embedding` may
            // be wider. The copy precedes the rethrow, so a failed run also leaves the positions
            // counted by `done` in the caller's array.
            s.embedding.row(c)[0] = spare[2 * c];
            s.embedding.row(c)[1] = spare[2 * c + 1];
        }
    if (err.failed()) {
        // Rethrowing inside `traced` ties the error to the step that was running. The plain
        // rethrow below serves the stretch where no step is named.
        if (step) traced(step, [&] { err.rethrow_if_failed(); });
        err.rethrow_if_failed();
    }
    raise_if_faulted(r, fault);
}

void run(const Run& r) {
    // Any thread count other than 1 takes the parallel path, including 0, which validate then
    // refuses.
    const bool parallel = r.num_threads != 1 || r.match_parallel;
    const uint64_t n = validate(r, parallel);
    if (parallel)
        run_parallel(r, n);
    else
        run_serial(r, n);
}

// The unnamed parameters are num_neighbors, num_extra_neighbors and num_further_pairs, in the
// order of EMBED_PAIR_PARAMS. They keep the signature aligned with that list; the counts
// themselves come from the array shapes.
void pacmap(Arr2<const float> PCs, Arr2<float> embedding, Arr2<float> momentum, Arr2<float> velocity,
            Arr2<float> gradients, Arr<float> total_distances, Arr2<uint32_t> neighbor_pairs,
            Arr2<uint32_t> mid_near_pairs, Arr2<uint32_t> further_pairs, Arr<uint32_t> neighbor_pair_indices,
            Arr<uint32_t> neighbor_pair_indptr, Arr<uint32_t> mid_near_pair_indices,
            Arr<uint32_t> mid_near_pair_indptr, Arr<uint32_t> further_pair_indices, Arr<uint32_t> further_pair_indptr,
            Arr2<const uint32_t> neighbors, Arr2<const float> distances, uint32_t, uint32_t,
            uint32_t num_mid_near_pairs, uint32_t, uint32_t num_phase_1_iterations, uint32_t num_phase_2_iterations,
            uint32_t num_phase_3_iterations, float learning_rate, uint64_t seed, kv::Flag match_parallel,
            NeighborsKey neighbors_key, uint32_t num_threads) {
    // The fields are filled by position, so this list must follow the order of the members of Run.
    // Neighbouring values of the same type would swap without a compile error.
    run(Run{"pacmap", false, PCs, {embedding, momentum, velocity, gradients}, total_distances,
            {neighbor_pairs, neighbor_pair_indices, neighbor_pair_indptr},
            {mid_near_pairs, mid_near_pair_indices, mid_near_pair_indptr},
            {further_pairs, further_pair_indices, further_pair_indptr}, neighbors, distances, num_mid_near_pairs,
            num_phase_1_iterations, num_phase_2_iterations, num_phase_3_iterations, learning_rate, 0.0f, seed,
            match_parallel, neighbors_key.object, num_threads});
}

void localmap(Arr2<const float> PCs, Arr2<float> embedding, Arr2<float> momentum, Arr2<float> velocity,
              Arr2<float> gradients, Arr<float> total_distances, Arr2<uint32_t> neighbor_pairs,
              Arr2<uint32_t> mid_near_pairs, Arr2<uint32_t> further_pairs, Arr<uint32_t> neighbor_pair_indices,
              Arr<uint32_t> neighbor_pair_indptr, Arr<uint32_t> mid_near_pair_indices,
              Arr<uint32_t> mid_near_pair_indptr, Arr<uint32_t> further_pair_indices,
              Arr<uint32_t> further_pair_indptr, Arr2<const uint32_t> neighbors, Arr2<const float> distances, uint32_t,
              uint32_t, uint32_t num_mid_near_pairs, uint32_t, uint32_t num_phase_1_iterations,
              uint32_t num_phase_2_iterations, uint32_t num_phase_3_iterations, float learning_rate,
              float max_distance, uint64_t seed, kv::Flag match_parallel, NeighborsKey neighbors_key,
              uint32_t num_threads) {
    run(Run{"localmap", true, PCs, {embedding, momentum, velocity, gradients}, total_distances,
            {neighbor_pairs, neighbor_pair_indices, neighbor_pair_indptr},
            {mid_near_pairs, mid_near_pair_indices, mid_near_pair_indptr},
            {further_pairs, further_pair_indices, further_pair_indptr}, neighbors, distances, num_mid_near_pairs,
            num_phase_1_iterations, num_phase_2_iterations, num_phase_3_iterations, learning_rate, max_distance, seed,
            match_parallel, neighbors_key.object, num_threads});
}

// Parameter names shared by both functions, in the order of their C++ parameters up to
// learning_rate. localmap then inserts max_distance before the common tail.
#define EMBED_PAIR_PARAMS                                                                                            \
    "PCs", "embedding", "momentum", "velocity", "gradients", "total_distances", "neighbor_pairs", "mid_near_pairs", \
        "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices",                 \
        "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr", "neighbors", "distances",           \
        "num_neighbors", "num_extra_neighbors", "num_mid_near_pairs", "num_further_pairs",                         \
        "num_phase_1_iterations", "num_phase_2_iterations", "num_phase_3_iterations", "learning_rate"

KV_PLAIN(pacmap, EMBED_PAIR_PARAMS, "seed", "match_parallel", "neighbors_key", "num_threads");
KV_PLAIN(localmap, EMBED_PAIR_PARAMS, "max_distance", "seed", "match_parallel", "neighbors_key", "num_threads");

// ---- umap -------------------------------------------------------------------------

void umap_fuzzy_weights(Arr2<const float> distances, Arr<float> data, uint32_t num_threads) {
    kv::require_array(distances, "distances");
    const uint64_t rows = distances.rows, k = distances.cols;
    // The output is flat: the weights of row i start at i * k, so row 3 with k = 15 starts at 45.
    // Blocks of rows therefore never write to the same place.
    kv::require_size(data, rows * k, "data");
    // Returning here also keeps the logarithm below from being taken of zero.
    if (rows == 0 || k == 0) return;
    if (k > UINT32_MAX) kv::raise(PyExc_ValueError, "distances has more columns than 32-bit counts can address");
    // The same target for every row, 4 for k = 16.
    const float target = std::log2(float(k));
    auto weigh = [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) fuzzy_row(distances.row(i), uint32_t(k), target, data.data + i * k);
    };
    const uint32_t T = kv::team_size(kv::all_if_zero(num_threads), rows);
    for_blocks(rows, num_threads == 1, T, weigh);
}

template <class I>
void umap_optimize(Arr2<float> embedding, Arr<const I> head, Arr<const I> tail, Arr<const float> weights,
                   uint32_t num_iterations, float a, float b, float gamma, float initial_alpha,
                   uint32_t negative_sample_rate, uint32_t seed, uint32_t num_threads) {
    kv::require_array(embedding, "embedding");
    const uint64_t num_vertices = embedding.rows;
    if (num_vertices == 0) kv::raise_null_array();
    if (num_vertices > UINT32_MAX)
        kv::raise(PyExc_ValueError, "embedding has more rows than 32-bit vertex indices can address");
    if (embedding.cols < 2) kv::raise(PyExc_ValueError, "embedding must have at least 2 columns");
    kv::require_array(head, "head");
    const uint64_t num_edges = head.size;
    if (num_edges > UINT32_MAX) kv::raise(PyExc_ValueError, "head has more edges than 32-bit counts can address");
    kv::require_size(tail, num_edges, "tail");
    kv::require_size(weights, num_edges, "weights");
    // One pass before the epochs, which would otherwise write outside the layout.
    kv::check_all_below(head.data, num_edges, num_vertices, "head");
    kv::check_all_below(tail.data, num_edges, num_vertices, "tail");

    std::vector<uint64_t> state(num_vertices);
    // One random stream per vertex, seeded with seed + v, which wraps in 32 bits.
    for (uint64_t v = 0; v < num_vertices; ++v) state[v] = ck::slots.srand(uint32_t(seed + uint32_t(v)));
    rescale_embedding(embedding, state.data(), num_vertices);

    // 0 asks for every thread; a thread needs a stream, so never more than vertices.
    const uint32_t T = kv::team_size(kv::all_if_zero(num_threads), num_vertices);
    // With several threads a stream belongs to a chunk, not a vertex. The first T are seeded
    // afresh, which discards whatever state the rescaling left in them; T is at most the number of
    // vertices, so the entries exist.
    if (T > 1)
        for (uint32_t t = 0; t < T; ++t) state[t] = ck::slots.srand(uint32_t(seed + t));
    UmapParams p{a, b, gamma, 0.0f, negative_sample_rate, uint32_t(num_vertices)};
    // With zero iterations this is infinite but unused, as neither epoch loop runs.
    const float inverse = 1.0f / float(num_iterations);
    // The rate falls linearly and stays above zero: with 200 iterations and a start of 1.0, epoch
    // 0 has 1.0, epoch 100 has 0.5 and epoch 199 has 0.005.
    auto alpha_at = [&](uint32_t epoch) { return (1.0f - float(epoch) * inverse) * initial_alpha; };
    if (T <= 1 || num_edges == 0) {
        // Returns true whenever it returns at all, so the serial loop can ignore the result of the
        // edge step.
        auto poll = [] {
            kv::check_signals();
            return true;
        };
        for (uint32_t epoch = 0; epoch < num_iterations; ++epoch) {
            p.alpha = alpha_at(epoch);
            for (uint64_t e = 0; e < num_edges; ++e) {
                const uint32_t j = uint32_t(head[e]);
                // Draws come from the stream of the head vertex, not from one shared stream.
                umap_edge_step<PlainAccess>(embedding, j, uint32_t(tail[e]), weights[e], p, &state[j], poll);
            }
            kv::check_signals();
        }
        return;
    }
    // One team for all epochs, one phase per epoch of T chunks: chunk s runs
    // the edges of block s from stream s. The calling thread runs the signal
    // handlers: within long edge steps of its own chunks, while it waits for
    // the others' (whose long edge steps stop once a handler has raised), and
    // after each epoch.
    kv::ErrorSlot err;
    kv::run_phases(T, err, [&](kv::PhaseTeam& team) {
        // A copy for the team whose alpha changes only between phases, so all chunks of an epoch
        // see the same rate.
        UmapParams q = p;
        auto edges = [&](uint64_t s, uint32_t member) {
            auto poll = [&] {
                // Only member 0, the calling thread, may run signal handlers. The others just look
                // at `err`, and a false result makes them abandon the rest of their block.
                if (member == 0) team.poll_signals_due();
                return !err.failed();
            };
            const kv::Block blk = kv::ceil_block(num_edges, T, uint32_t(s));
            // The streams share cache lines: each chunk draws from a private copy.
            uint64_t stream = state[s];
            for (uint64_t e = blk.begin; e < blk.end; ++e)
                if (!umap_edge_step<RelaxedAccess>(embedding, uint32_t(head[e]), uint32_t(tail[e]), weights[e], q,
                                                   &stream, poll))
                    break;
            // Stored back so that the next epoch continues the sequence instead of repeating the
            // same draws.
            state[s] = stream;
        };
        for (uint32_t epoch = 0; epoch < num_iterations; ++epoch) {
            q.alpha = alpha_at(epoch);
            if (epoch + 1 == num_iterations) team.next_phase_is_last();
            team.phase_polling(T, edges, [] {});
            team.poll_signals();
        }
    });
    err.rethrow_if_failed();
}

KV_PLAIN(umap_fuzzy_weights, "distances", "data", "num_threads");
// The argument at position 1, counted from zero, is head, whose element type is the template
// parameter I.
KV_GENERIC(umap_optimize, kv::index_axis_at<1>, "embedding", "head", "tail", "weights", "num_iterations", "a", "b",
           "gamma", "initial_alpha", "negative_sample_rate", "seed", "num_threads");

int module_body(PyObject* module) {
    // Must run before any function of the module is called, since seeding and drawing go through
    // ck::slots.
    ck::bind({ck::random_normal, ck::random_uniform, ck::srand, ck::randint, ck::max_heap_sort,
              ck::max_heap_replace_top});
    kv::add_plain_function<pacmap_fn>(module);
    kv::add_plain_function<localmap_fn>(module);
    kv::add_plain_function<umap_fuzzy_weights_fn>(module);
    kv::add_function<umap_optimize_fn>(module);
    return 0;
}

}  // namespace
}  // namespace embed

KORVEL_MODULE(embed::module_body)
