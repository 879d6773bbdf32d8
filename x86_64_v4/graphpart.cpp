// graphpart: communities of a weighted neighbour graph by multilevel local
// moving, refinement and aggregation, at one resolution or at several in
// parallel, with clusters below a minimum size dissolved into their
// neighbours' clusters.
//
// A run is serial. Each level moves nodes between communities until no move
// pays, splits every community into refined communities by greedy merging of
// single nodes, and collapses each refined community into one node of the
// next level's graph. The levels stop when a move phase moves nothing.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "binding/corekit_api.hpp"
#include "binding/interrupt_guard.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"
#include "binding/scratch.hpp"

namespace {

using kv::Arr;
using kv::Arr2;
namespace ck = kv::corekit;

// ---- run failures ---------------------------------------------------------------

// A failure of the run's own: its exception type and message. Thrown without
// the interpreter lock; turned into a Python exception by the run's form.
struct run_error {
    PyObject* type;
    std::string message;
    bool names_resolution;  // the no-lock form appends the resolution
};

// A set `interrupted` flag met at a poll point.
struct run_interrupted {};

using kv::with_commas;

using kv::uninitialised;
using kv::zeroed;

// ---- the run --------------------------------------------------------------------

enum class Fault { none, too_large, self_neighbor };

struct Result {
    uint32_t num_clusters;
    Fault fault;
};

// The graph of one level: rows of (neighbour, weight).
template <class I>
struct Graph {
    const float* data;
    const I* indices;
    const I* indptr;
};

// One partition of one graph. `Host` is how the run reports: its poll and its
// progress lines.
template <class I, class Host>
class Run {
    static constexpr uint32_t poll_mask = Host::poll_mask;
    // The run's work budget (see work_): this many passes over the level-0
    // graph's rows and entries per bit of the cell count (640 for a million
    // cells, where valid graphs use at most about 40).
    static constexpr uint64_t passes_per_bit = 32;

    // Inputs.
    Graph<I> graph_;                // the current level's graph
    const uint64_t n_;              // cells
    const uint64_t stored_;         // entries the level-0 rows may address
    const Arr2<const uint32_t>& neighbors_;
    uint32_t* const final_;         // one per cell
    const float resolution_;
    const uint32_t min_cluster_size_;
    Host& host_;

    // State.
    uint32_t queue_mask_;
    uint64_t rng_;
    std::unique_ptr<uint32_t[]> communities_, node_order_, queue_;
    std::unique_ptr<double[]> degrees_, community_weights_, refined_weights_, acc_;
    std::unique_ptr<uint64_t[]> bitset_;
    std::unique_ptr<uint32_t[]> refined_buffer_, community_node_indptr_;
    uint32_t* refined_ = nullptr;  // refined community per node
    std::unique_ptr<float[]> next_data_[2];
    std::unique_ptr<I[]> next_indices_[2], next_indptr_[2];
    uint64_t next_capacity_[2] = {0, 0};
    double scaled_resolution_ = 0;
    uint32_t num_nodes_;
    uint32_t level_ = 0;
    // Row entries and nodes visited so far. With an edge weighed alike in
    // both of its rows every move raises the quality, so the moves end after
    // a few passes over each level. Weights that differ between the two rows
    // can make nodes move in circles, level after level: once the work
    // exceeds the budget, the drain stops evaluating and no further level
    // starts. Valid graphs stay far below it.
    uint64_t work_ = 0;
    uint64_t work_budget_ = 0;

    bool bit(uint32_t v) const { return (bitset_[v >> 6] >> (v & 63)) & 1; }
    void set_bit(uint32_t v) { bitset_[v >> 6] |= uint64_t(1) << (v & 63); }
    void clear_bit(uint32_t v) { bitset_[v >> 6] &= ~(uint64_t(1) << (v & 63)); }

    // Row of node v; from level 1 on without the self entry the aggregation
    // writes first.
    struct Span {
        uint64_t begin, end;
    };
    Span raw_row(uint32_t v) const { return {uint64_t(graph_.indptr[v]), uint64_t(graph_.indptr[v + 1])}; }
    Span row(uint32_t v) const {
        Span s = raw_row(v);
        if (level_ > 0 && s.begin < s.end && uint32_t(graph_.indices[s.begin]) == v) ++s.begin;
        return s;
    }
    uint32_t neighbor(uint64_t j) const { return uint32_t(graph_.indices[j]); }

    // Weighted degrees, singletons, and the check of every caller row and
    // index, in the one pass that reads them.
    void set_up() {
        double total = 0;
        for (uint64_t i = 0; i < n_; ++i) {
            const kv::Span s = kv::checked_span(graph_.indptr, i, stored_, "indptr");
            double k = 0;
            for (uint64_t j = s.begin; j < s.end; ++j) {
                kv::checked_index(graph_.indices[j], n_, "indices");
                k += double(graph_.data[j]);
            }
            degrees_[i] = community_weights_[i] = k;
            communities_[i] = uint32_t(i);
            total += k;
        }
        scaled_resolution_ = double(resolution_) / total;
        work_budget_ = passes_per_bit * uint64_t(std::bit_width(n_)) * (uint64_t(graph_.indptr[n_]) + n_);
    }

    // Inside-out Fisher-Yates over the level's nodes.
    void shuffle() {
        uint32_t* order = node_order_.get();
        for (uint32_t m = 0; m < num_nodes_; ++m) {
            const uint32_t j = ck::slots.randint(m + 1, &rng_);
            order[m] = order[j];
            order[j] = m;
        }
    }

    // Offers node v the community of each neighbour; moves it when that pays
    // and queues the neighbours whose view changed. Returns whether it moved.
    bool evaluate(uint32_t v, uint32_t& queue_tail) {
        uint32_t* comm = communities_.get();
        double* acc = acc_.get();
        double* cw = community_weights_.get();
        const Span s = row(v);
        const double k = degrees_[v];
        const uint32_t community = comm[v];
        for (uint64_t j = s.begin; j < s.end; ++j) acc[comm[neighbor(j)]] += double(graph_.data[j]);
        const double own = acc[community];
        acc[community] = 0;
        if (s.begin == s.end) return false;
        const double t = scaled_resolution_ * k;
        const double base = own + t * (k - cw[community]);
        double best = base;
        uint32_t best_community = community;
        for (uint64_t j = s.begin; j < s.end; ++j) {
            const uint32_t c = comm[neighbor(j)];
            const double x = acc[c];
            if (x > 0) {
                acc[c] = 0;
                const double delta = x - t * cw[c];
                if (delta > best) {
                    best = delta;
                    best_community = c;
                }
            }
        }
        if (!(best > base)) return false;
        comm[v] = best_community;
        cw[best_community] += k;
        cw[community] -= k;
        for (uint64_t j = s.begin; j < s.end; ++j) {
            const uint32_t u = neighbor(j);
            if (comm[u] != best_community && !bit(u)) {
                set_bit(u);
                queue_[queue_tail & queue_mask_] = u;
                ++queue_tail;
            }
        }
        return true;
    }

    // First pass in random order, then the queue until it is empty. Returns
    // whether the first pass moved any node.
    bool move_phase() {
        // The first pass, the refinement and the aggregation each visit
        // every row of the level once, and the aggregation every cell.
        work_ += uint64_t(graph_.indptr[num_nodes_]) + num_nodes_ + n_;
        shuffle();
        uint32_t head = 0, tail = 0;
        bool any_moved = false;
        for (uint32_t p = 0; p < num_nodes_; ++p) {
            any_moved |= evaluate(node_order_[p], tail);
            if ((p & poll_mask) == poll_mask) host_.poll();
        }
        if (!any_moved) return false;
        for (uint32_t taken = 1; head != tail; ++taken) {
            const uint32_t v = queue_[head & queue_mask_];
            clear_bit(v);
            ++head;
            if (work_ > work_budget_) continue;  // empties the queue
            work_ += uint64_t(graph_.indptr[v + 1] - graph_.indptr[v]) + 1;
            evaluate(v, tail);
            if ((taken & poll_mask) == poll_mask) host_.poll();
        }
        return true;
    }

    // Splits each community into refined communities: a node nobody has
    // joined may join the refined community of a neighbour in its own
    // community for a positive gain. Refined communities are numbered in the
    // order of their representatives; returns how many there are.
    //
    // Whether a node has been joined is an explicit bit (the bitset is clear
    // after the drain): a comparison of weight sums misses joins when weights
    // differ by orders of magnitude.
    uint32_t refine(uint32_t* to_contiguous, uint32_t* to_original) {
        uint32_t* refined = refined_;
        double* rw = refined_weights_.get();
        double* acc = acc_.get();
        const uint32_t* comm = communities_.get();
        for (uint32_t v = 0; v < num_nodes_; ++v) {
            refined[v] = v;
            rw[v] = degrees_[v];
        }
        uint32_t count = 0;
        auto number = [&](uint32_t r) {
            to_contiguous[r] = count;
            to_original[count] = r;
            ++count;
        };
        for (uint32_t v = 0; v < num_nodes_; ++v) {
            if (bit(v)) {  // joined by an earlier node: stays, numbered at once
                clear_bit(v);
                number(v);
                continue;
            }
            const uint32_t unrefined = comm[v];
            const Span s = row(v);
            for (uint64_t j = s.begin; j < s.end; ++j) acc[refined[neighbor(j)]] += double(graph_.data[j]);
            if (s.begin == s.end) {
                number(v);
            } else {
                const double t = scaled_resolution_ * degrees_[v];
                double best = 0;
                uint32_t best_community = v;
                for (uint64_t j = s.begin; j < s.end; ++j) {
                    const uint32_t u = neighbor(j);
                    const uint32_t other = refined[u];
                    const double x = acc[other];
                    if (x > 0) {
                        acc[other] = 0;
                        // `other` == v only through a stored self entry.
                        if (comm[u] == unrefined && other != v) {
                            const double delta = x - t * rw[other];
                            if (delta > best) {
                                best = delta;
                                best_community = other;
                            }
                        }
                    }
                }
                if (best > 0) {
                    refined[v] = best_community;
                    rw[best_community] += degrees_[v];
                    if (best_community > v) set_bit(best_community);
                } else {
                    number(v);
                }
            }
            if ((v & poll_mask) == poll_mask) host_.poll();
        }
        return count;
    }

    // Collapses each refined community into one node of the next level and
    // makes that graph the current one.
    void aggregate(uint32_t count, const uint32_t* to_contiguous, uint32_t* to_original) {
        uint32_t* refined = refined_;
        uint32_t* comm = communities_.get();
        if (level_ == 0) community_node_indptr_ = uninitialised<uint32_t>(uint64_t(count) + 1);
        uint32_t* cni = community_node_indptr_.get();
        std::fill(cni, cni + count, 0u);
        for (uint32_t v = 0; v < num_nodes_; ++v) {
            const uint32_t q = to_contiguous[refined[v]];
            refined[v] = q;
            ++cni[q];
        }
        for (uint32_t q = 0; q < count; ++q) {
            const uint32_t r = to_original[q];
            comm[q] = comm[r];
            degrees_[q] = refined_weights_[r];
        }
        host_.progress(level_, "aggregation");
        if (level_ > 0)
            for (uint64_t c = 0; c < n_; ++c) final_[c] = refined[final_[c]];
        uint32_t running = 0;
        for (uint32_t q = 0; q < count; ++q) cni[q] = running += cni[q];
        cni[count] = num_nodes_;
        uint32_t* members = to_original;  // the node-order storage again
        for (uint32_t v = num_nodes_; v-- > 0;) members[--cni[refined[v]]] = v;

        const int set = level_ & 1;
        if (level_ < 2) {
            const uint64_t edges = uint64_t(graph_.indptr[num_nodes_]);
            next_capacity_[set] = std::min(edges, uint64_t(count) * uint64_t(count));
            next_data_[set] = uninitialised<float>(next_capacity_[set]);
            next_indices_[set] = uninitialised<I>(next_capacity_[set]);
            next_indptr_[set] = uninitialised<I>(uint64_t(count) + 1);
        }
        float* out_data = next_data_[set].get();
        I* out_indices = next_indices_[set].get();
        I* out_indptr = next_indptr_[set].get();
        const uint64_t capacity = next_capacity_[set];
        double* acc = acc_.get();
        uint32_t* touched = queue_.get();
        uint64_t written = 0;
        // Each next-level neighbour is listed once per row (a bit, not a zero
        // accumulator, marks it), so a row holds at most one entry per pair of
        // next-level nodes and per stored entry, whatever the weights.
        auto write = [&](uint32_t q) {
            if (written == capacity) throw run_error{PyExc_RuntimeError, "aggregated graph exceeds its buffer", false};
            out_data[written] = float(acc[q]);
            out_indices[written] = I(q);
            ++written;
        };
        out_indptr[0] = 0;
        for (uint32_t node = 0; node < count; ++node) {
            uint32_t num_touched = 0;
            auto touch = [&](uint32_t q) {
                if (!bit(q)) {
                    set_bit(q);
                    touched[num_touched++] = q;
                }
            };
            for (uint32_t m = cni[node]; m < cni[node + 1]; ++m) {
                const uint32_t v = members[m];
                Span s = raw_row(v);
                if (level_ > 0 && s.begin < s.end && neighbor(s.begin) == v) {
                    touch(node);
                    acc[node] += 2 * double(graph_.data[s.begin]);
                    ++s.begin;
                }
                for (uint64_t j = s.begin; j < s.end; ++j) {
                    const uint32_t q = refined[neighbor(j)];
                    touch(q);
                    acc[q] += double(graph_.data[j]);
                }
            }
            acc[node] /= 2;
            if (bit(node) && acc[node] != 0) write(node);
            acc[node] = 0;
            clear_bit(node);
            for (uint32_t i = 0; i < num_touched; ++i) {
                const uint32_t q = touched[i];
                if (q == node) continue;
                write(q);
                acc[q] = 0;
                clear_bit(q);
            }
            out_indptr[node + 1] = I(written);
        }
        if (level_ == 0) {
            refined_buffer_ = uninitialised<uint32_t>(n_);
            refined_ = refined_buffer_.get();
        }
        graph_ = {out_data, out_indices, out_indptr};
        num_nodes_ = count;
    }

    // Per-cell labels: clusters of at least min_cluster_size cells numbered
    // in the order of their ids, the cells of smaller ones given the label of
    // their first neighbour that has one.
    Result label() {
        uint32_t* f = final_;
        const uint32_t* comm = communities_.get();
        for (uint64_t c = 0; c < n_; ++c) f[c] = comm[f[c]];
        uint32_t* sizes = node_order_.get();
        std::fill(sizes, sizes + n_, 0u);
        for (uint64_t c = 0; c < n_; ++c) ++sizes[f[c]];
        uint32_t* to_label = queue_.get();
        uint32_t num_clusters = 0;
        for (uint64_t id = 0; id < n_; ++id)
            if (sizes[id] >= min_cluster_size_) to_label[id] = num_clusters++;
        const uint64_t k = neighbors_.cols;
        for (uint64_t j = 0; j < n_; ++j) {
            const uint32_t id = f[j];
            if (sizes[id] >= min_cluster_size_) {
                f[j] = to_label[id];
                continue;
            }
            if (neighbors_.none) throw run_error{PyExc_TypeError, "'NoneType' is not iterable", false};
            const uint32_t* nbrs = neighbors_.row(j);
            bool labelled = false;
            for (uint64_t e = 0; e < k && !labelled; ++e) {
                const uint32_t nb = nbrs[e];
                if (nb >= n_) return {num_clusters, Fault::too_large};
                if (nb == j) return {num_clusters, Fault::self_neighbor};
                if (nb < j) {
                    f[j] = f[nb];
                    labelled = true;
                } else if (sizes[f[nb]] >= min_cluster_size_) {
                    f[j] = to_label[f[nb]];
                    labelled = true;
                }
            }
            if (!labelled)
                throw run_error{PyExc_ValueError,
                                "cell " + std::to_string(j) + " and all of its " + with_commas(k) +
                                    " nearest neighbors are in clusters smaller than min_cluster_size (" +
                                    with_commas(min_cluster_size_) +
                                    "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size" +
                                    (resolution_ > 1.0f ? " and/or resolution" : ""),
                                true};
        }
        return {num_clusters, Fault::none};
    }

   public:
    Run(Graph<I> graph, uint64_t n, uint64_t stored, const Arr2<const uint32_t>& neighbors, uint32_t* final_communities,
        float resolution, uint32_t min_cluster_size, uint64_t seed, Host& host)
        : graph_(graph),
          n_(n),
          stored_(stored),
          neighbors_(neighbors),
          final_(final_communities),
          resolution_(resolution),
          min_cluster_size_(min_cluster_size),
          host_(host),
          num_nodes_(uint32_t(n)) {
        uint32_t m = uint32_t(n);
        m |= m >> 1;
        m |= m >> 2;
        m |= m >> 4;
        m |= m >> 8;
        m |= m >> 16;
        queue_mask_ = m;
        const uint64_t queue_size = uint64_t(m) + 1;
        rng_ = ck::slots.srand(seed);
        communities_ = uninitialised<uint32_t>(n);
        node_order_ = uninitialised<uint32_t>(n);
        queue_ = uninitialised<uint32_t>(queue_size);
        degrees_ = uninitialised<double>(n);
        community_weights_ = uninitialised<double>(n);
        refined_weights_ = uninitialised<double>(n);
        acc_ = zeroed<double>(n);
        bitset_ = zeroed<uint64_t>((n + 63) / 64);
        refined_ = final_communities;
    }

    Result operator()() {
        set_up();
        for (;; ++level_) {
            host_.progress(level_, "move phase", num_nodes_);
            if (num_nodes_ == 0 || work_ > work_budget_ || !move_phase()) break;
            host_.progress(level_, "refinement");
            // Numbering maps live in the queue and node-order storage, which
            // the move phase no longer needs.
            const uint32_t count = refine(queue_.get(), node_order_.get());
            aggregate(count, queue_.get(), node_order_.get());
        }
        if (level_ == 0)
            throw run_error{PyExc_ValueError,
                            std::string("every cell ended up in a cluster by itself") +
                                (resolution_ > 1.0f ? "; consider decreasing resolution" : ""),
                            true};
        return label();
    }
};

// The checks both functions make before any run, with the lock held; returns
// the number of cells (an empty indptr is the runs' own failure).
template <class I>
uint64_t check_graph(const Arr<float>& data, const Arr<I>& indices, const Arr<I>& indptr,
                     const Arr2<const uint32_t>& neighbors) {
    kv::require_array(data, "data");
    kv::require_array(indices, "indices");
    kv::require_array(indptr, "indptr");
    const uint64_t n = indptr.size ? indptr.size - 1 : 0;
    if (n > UINT32_MAX) kv::raisef(PyExc_ValueError, "indptr describes %llu cells, more than 2^32 - 1", (unsigned long long)n);
    if (!neighbors.none && neighbors.rows < n)
        kv::raisef(PyExc_ValueError, "neighbors has %llu rows, but the graph has %llu cells",
                   (unsigned long long)neighbors.rows, (unsigned long long)n);
    return n;
}

[[noreturn]] void raise_vector_too_long() { throw run_error{PyExc_RuntimeError, "vector too long", false}; }

template <class I, class Host>
Result partition(const Arr<float>& data, const Arr<I>& indices, const Arr<I>& indptr,
                 const Arr2<const uint32_t>& neighbors, uint32_t* final_communities, float resolution,
                 uint32_t min_cluster_size, uint64_t seed, Host& host) {
    if (indptr.size == 0) raise_vector_too_long();
    const uint64_t n = indptr.size - 1;
    const uint64_t stored = std::min(data.size, indices.size);
    return Run<I, Host>({data.data, indices.data, indptr.data}, n, stored, neighbors, final_communities, resolution,
                        min_cluster_size, seed, host)();
}

// ---- graphpart: one resolution, with the interpreter lock ------------------------

struct LockedHost {
    // Polls after every 131072 nodes of each pass.
    static constexpr uint32_t poll_mask = 131071;
    bool verbose;
    void poll() { kv::check_signals(); }
    // "Graphpart iteration <level>, <stage>[: <nodes> nodes]"
    void progress(uint32_t level, const char* stage, int64_t num_nodes = -1) {
        if (!verbose) return;
        std::string line = "Graphpart iteration " + with_commas(level) + ", " + stage;
        if (num_nodes >= 0) line += ": " + with_commas(uint64_t(num_nodes)) + " nodes";
        PyObject* print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
        if (!print) kv::raise(PyExc_NameError, "name 'print' is not defined");
        PyObject* r = PyObject_CallFunction(print, "s", line.c_str());
        if (!r) throw kv::py_error{};
        Py_DECREF(r);
    }
};

template <class I>
std::tuple<uint32_t, bool, bool> graphpart(Arr<float> data, Arr<I> indices, Arr<I> indptr,
                                           Arr2<const uint32_t> neighbors, Arr<uint32_t> final_communities,
                                           float resolution, uint32_t min_cluster_size, uint64_t seed,
                                           kv::Flag verbose) {
    try {
        const uint64_t n = check_graph(data, indices, indptr, neighbors);
        if (indptr.size == 0) raise_vector_too_long();
        if (n == 0) kv::raise_null_array();
        kv::require_size(final_communities, n, "final_communities");
        LockedHost host{verbose};
        const Result r = partition(data, indices, indptr, neighbors, final_communities.data, resolution,
                                   min_cluster_size, seed, host);
        return {r.num_clusters, r.fault == Fault::too_large, r.fault == Fault::self_neighbor};
    } catch (const run_error& e) {
        kv::raise(e.type, e.message.c_str());
    }
}

// ---- graphpart_nogil: one resolution of a multiresolution team -------------------

// The calling thread of a multiresolution call made from the interpreter's
// main thread runs the signal handlers for the whole team (phase_polling): at
// the poll points of its own runs, and every few milliseconds while it waits
// for the other threads. A handler that raises fills the error slot first and
// then sets the runs' `interrupted` flag, so every run stops at its next poll
// point and the handler's exception is the one raised.
struct FreeHost {
    // The flag is a plain load: tested after every 1024 nodes of each pass,
    // so that the runs of a team stop soon after an interrupt.
    static constexpr uint32_t poll_mask = 1023;
    const std::atomic<int32_t>* interrupted;
    kv::PhaseTeam* watch;  // in the calling thread of a call from the main thread
    void poll() {
        if (watch) watch->poll_signals_due();
        if (interrupted->load(std::memory_order_relaxed)) throw run_interrupted{};
    }
    void progress(uint32_t, const char*, int64_t = -1) {}
};

// Without the interpreter lock: the number of clusters, or -1 with a Python
// exception set in the calling thread (which must be registered).
template <class I>
int32_t graphpart_nogil(const Arr<float>& data, const Arr<I>& indices, const Arr<I>& indptr,
                        const Arr2<const uint32_t>& neighbors, uint32_t* final_communities, float resolution,
                        uint32_t min_cluster_size, uint64_t seed, std::atomic<int32_t>* too_large,
                        std::atomic<int32_t>* self_neighbors, int32_t /*read_fd*/,
                        const std::atomic<int32_t>* interrupted, kv::PhaseTeam* watch) {
    std::exception_ptr failure;
    try {
        FreeHost host{interrupted, watch};
        const Result r = partition(data, indices, indptr, neighbors, final_communities, resolution,
                                   min_cluster_size, seed, host);
        if (r.fault == Fault::too_large) too_large->fetch_or(1);
        if (r.fault == Fault::self_neighbor) self_neighbors->fetch_or(1);
        return int32_t(r.num_clusters);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        kv::GilAcquire gil;  // not in the handler: see kv::FetchedError
        try {
            std::rethrow_exception(failure);
        } catch (const run_error& e) {
            std::string message = e.message;
            if (e.names_resolution) {
                char* text = PyOS_double_to_string(double(resolution), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
                message += std::string(" (resolution = ") + (text ? text : "?") + ")";
                PyMem_Free(text);
            }
            PyErr_SetString(e.type, message.c_str());
        } catch (const run_interrupted&) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        } catch (...) {
            kv::set_error_from_current_exception();
        }
        kv::add_function_traceback("graphpart_nogil");
        return -1;
    }
}

// ---- graphpart_multiresolution ----------------------------------------------------

// Registers the calling team thread with the interpreter for the region and
// leaves the lock released.
class RegisteredThread {
    PyGILState_STATE state_;
    PyThreadState* saved_;

   public:
    RegisteredThread() : state_(kv::ensure_lock()), saved_(PyEval_SaveThread()) {}
    ~RegisteredThread() {
        kv::take_lock(saved_);
        PyGILState_Release(state_);
    }
    RegisteredThread(const RegisteredThread&) = delete;
    RegisteredThread& operator=(const RegisteredThread&) = delete;
};

template <class I>
std::tuple<bool, bool> graphpart_multiresolution(Arr<float> data, Arr<I> indices, Arr<I> indptr,
                                                 Arr2<const uint32_t> neighbors, Arr2<uint32_t> final_communities,
                                                 Arr<uint32_t> num_final_communities, Arr<const float> resolutions,
                                                 uint32_t min_cluster_size, uint64_t seed, uint32_t num_threads) {
    const uint64_t n = check_graph(data, indices, indptr, neighbors);
    kv::require_array(final_communities, "final_communities");
    kv::require_array(resolutions, "resolutions");
    const uint64_t num_resolutions = resolutions.size;
    kv::require_size(num_final_communities, num_resolutions, "num_final_communities");
    if (num_resolutions && (final_communities.rows < num_resolutions || final_communities.cols < n))
        kv::raisef(PyExc_ValueError, "final_communities has shape (%llu, %llu), but (%llu, %llu) is needed",
                   (unsigned long long)final_communities.rows, (unsigned long long)final_communities.cols,
                   (unsigned long long)num_resolutions, (unsigned long long)n);

    kv::InterruptGuard guard;
    std::atomic<int32_t> too_large{0}, self_neighbors{0};
    guard.run(
        [&] {
            if (num_resolutions == 0) return;
            const uint32_t T = kv::all_if_zero(num_threads);
            const int32_t read_fd = guard.read_fd();
            std::atomic<int32_t>& interrupted = *guard.flag();
            // Signal handlers run only in the main thread: from any other
            // thread the interpreter answers them after the call.
            const bool watching = guard.main_thread();
            kv::ErrorSlot err;
            kv::run_phases(T, err, [&](kv::PhaseTeam& team) {
                // One chunk per resolution, whichever thread asks. The thread
                // stays registered for the run, so that a failure stays
                // pending in its state until the error slot takes it.
                auto run = [&](uint64_t i, uint32_t member) {
                    RegisteredThread registered;
                    kv::PhaseTeam* watch = watching && member == 0 ? &team : nullptr;
                    if (watch) watch->poll_signals_due();
                    const int32_t r = graphpart_nogil(data, indices, indptr, neighbors, final_communities.row(i),
                                                      resolutions[i], min_cluster_size, seed, &too_large,
                                                      &self_neighbors, read_fd, &interrupted, watch);
                    if (r >= 0) {
                        num_final_communities[i] = uint32_t(r);
                        return;
                    }
                    err.capture_pending();  // the run's exception
                };
                team.next_phase_is_last();
                if (watching)
                    team.phase_polling(num_resolutions, run, [&] { interrupted.store(1, std::memory_order_relaxed); });
                else
                    team.phase(num_resolutions, run);
            });
            err.rethrow_if_failed();
        },
        kv::InterruptGuard::Cleanup::every_step);
    return {too_large.load() != 0, self_neighbors.load() != 0};
}

// ---- function declarations -------------------------------------------------------

KV_GENERIC(graphpart, kv::index_axis_at<1>, "data", "indices", "indptr", "neighbors", "final_communities",
           "resolution", "min_cluster_size", "seed", "verbose");

KV_GENERIC(graphpart_multiresolution, kv::index_axis_at<1>, "data", "indices", "indptr", "neighbors",
           "final_communities", "num_final_communities", "resolutions", "min_cluster_size", "seed", "num_threads");

int module_body(PyObject* module) {
    ck::bind({ck::srand, ck::randint});
    kv::import_module_as(module, "threading", "threading");
    kv::import_name_from(module, "signal", "set_wakeup_fd");
    kv::import_name_from(module, "socket", "socketpair");
    kv::add_function<graphpart_fn>(module);
    kv::add_function<graphpart_multiresolution_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
