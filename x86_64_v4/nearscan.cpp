// nearscan: k nearest neighbours by squared Euclidean distance, each query
// compared only with the cells of its nearest k-means clusters. Two phases
// over fixed groups of query rows: rank the centroids per row, then search the
// chosen clusters, batching the queries of a block that search one cluster
// into a single product against that cluster's contiguous rows. Every output
// row is written by one thread in an order fixed by the data, so the result
// does not depend on the thread count.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"

namespace {

using kv::Arr;
using kv::Arr2;
namespace ck = kv::corekit;

constexpr float float_max = FLT_MAX;
// A heap slot that no candidate filled.
constexpr uint32_t no_index = UINT32_MAX;
// Chunks per team member of the norm steps (items that stand alone): a
// member held back costs a fraction of its share.
constexpr uint64_t norm_chunks_per_member = 4;

// Squared norm in float32, summed in dimension order; every square is rounded
// before it is added (the build forbids contraction into FMA).
inline float squared_norm(const float* x, uint32_t dim) {
    float s = x[0] * x[0];
    for (uint32_t j = 1; j < dim; ++j) {
        const float sq = x[j] * x[j];
        s = s + sq;
    }
    return s;
}

// The value a candidate is offered with: the partial distance itself, or with
// the query's squared norm added in one float32 addition.
struct AsIs {
    float operator()(float v) const { return v; }
};
struct Plus {
    float norm;
    float operator()(float v) const { return v + norm; }
};

// Offers candidates[0..n) to a bounded max-heap whose root is distances[0];
// `index_of(j)` names candidate j. A value enters only when it is not >= the
// root (so NaN enters). Blocks of 16 are first screened as a whole, which
// keeps the common case (nothing enters) branch-free.
template <class Value, class IndexOf>
inline void offer(const float* candidates, uint32_t n, Value value, uint32_t* indices, float* distances,
                  uint32_t size, IndexOf&& index_of) {
    float worst = distances[0];
    uint32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        uint32_t hits = 0;
        const float* block = candidates + j;
#pragma omp simd reduction(| : hits)
        for (int l = 0; l < 16; ++l) hits |= uint32_t(!(value(block[l]) >= worst));
        if (hits == 0) continue;
        for (uint32_t l = j; l < j + 16; ++l) {
            const float d = value(candidates[l]);
            if (!(d >= worst)) {
                ck::slots.max_heap_replace_top(indices, distances, index_of(l), d, size);
                worst = distances[0];
            }
        }
    }
    for (; j < n; ++j) {
        const float d = value(candidates[j]);
        if (!(d >= worst)) {
            ck::slots.max_heap_replace_top(indices, distances, index_of(j), d, size);
            worst = distances[0];
        }
    }
}

// One call's data. `queries` are the rows searched for (X itself in a search
// within one set); candidates are the rows of X, grouped by cluster.
struct Search {
    const float* queries;
    const float* query_norms;
    const float* X;
    const float* cell_norms;
    const uint32_t* sorted_order;  // null across two sets: neighbours are positions
    const float* centroids;
    uint32_t num_queries, dim, num_clusters;
    uint32_t* neighbors;
    float* distances;
    uint32_t num_neighbors;
    float* centroid_distances;
    uint32_t* nearest_clusters;
    uint32_t num_clusters_searched;
    uint32_t chunk_size_centroidfit, chunk_size_search;
    // Derived.
    std::vector<float> centroid_norms;
    std::vector<uint32_t> cluster_offsets;
    uint32_t max_cluster_size = 0;
    uint32_t cluster_tile_size = 1;
    uint32_t num_chunks = 0, num_blocks = 0;

    // Rows of the query matrix that scratch must hold at once.
    uint64_t chunk_rows() const { return std::min<uint64_t>(chunk_size_centroidfit, num_queries); }
    uint64_t block_rows() const { return std::min<uint64_t>(chunk_size_search, num_queries); }

    // Nearest-cluster phase for chunk i: row p of centroid_distances and
    // nearest_clusters becomes the ascending list of its nearest centroids.
    void rank_centroids(uint32_t i, float* temp) const {
        const uint64_t ncs = num_clusters_searched;
        const uint32_t start = i * chunk_size_centroidfit;
        const uint32_t rows = i == num_chunks - 1 ? num_queries - start : chunk_size_centroidfit;
        std::fill(centroid_distances + start * ncs, centroid_distances + (start + uint64_t(rows)) * ncs, float_max);
        std::fill(nearest_clusters + start * ncs, nearest_clusters + (start + uint64_t(rows)) * ncs, no_index);
        for (uint64_t tile_start = 0; tile_start < num_clusters; tile_start += cluster_tile_size) {
            const uint32_t tile = uint32_t(std::min<uint64_t>(cluster_tile_size, num_clusters - tile_start));
            ck::slots.partial_distances(queries + uint64_t(start) * dim, centroids + tile_start * dim,
                                        centroid_norms.data() + tile_start, temp, rows, tile, cluster_tile_size, dim);
            for (uint32_t q = 0; q < rows; ++q) {
                const uint64_t p = uint64_t(start) + q;
                offer(temp + uint64_t(q) * cluster_tile_size, tile, AsIs{}, nearest_clusters + p * ncs,
                      centroid_distances + p * ncs, num_clusters_searched,
                      [&](uint32_t j) { return uint32_t(tile_start + j); });
            }
        }
        for (uint32_t q = 0; q < rows; ++q) {
            const uint64_t p = uint64_t(start) + q;
            ck::slots.max_heap_sort(nearest_clusters + p * ncs, centroid_distances + p * ncs, num_clusters_searched);
        }
    }

    struct BlockScratch {
        std::vector<uint64_t> pairs;
        std::vector<float> query_rows;
        std::vector<float> block_distances;
    };

    void size_scratch(BlockScratch& s) const {
        s.pairs.resize(block_rows() * num_clusters_searched);
        s.query_rows.resize(block_rows() * dim);
        s.block_distances.resize(block_rows() * max_cluster_size);
    }

    // Search phase for block b: every row of the block gets its neighbours
    // among the cells of its chosen clusters, sorted ascending.
    void search_block(uint32_t b, BlockScratch& s) const {
        const uint64_t k = num_neighbors, ncs = num_clusters_searched;
        const uint32_t start = b * chunk_size_search;
        const uint32_t rows = uint64_t(start) + chunk_size_search > num_queries ? num_queries - start : chunk_size_search;
        std::fill(distances + start * k, distances + (start + uint64_t(rows)) * k, float_max);
        std::fill(neighbors + start * k, neighbors + (start + uint64_t(rows)) * k, no_index);

        // (cluster, query) keys, grouped by cluster once sorted. A slot of
        // the cluster list that no centroid filled names no cluster.
        uint64_t num_pairs = 0;
        for (uint32_t q = 0; q < rows; ++q) {
            const uint32_t* list = nearest_clusters + (uint64_t(start) + q) * ncs;
            for (uint64_t j = 0; j < ncs; ++j)
                if (list[j] < num_clusters) s.pairs[num_pairs++] = (uint64_t(list[j]) << 32) | q;
        }
        std::sort(s.pairs.begin(), s.pairs.begin() + num_pairs);

        for (uint64_t pair = 0; pair < num_pairs;) {
            const uint32_t c = uint32_t(s.pairs[pair] >> 32);
            uint64_t next = pair + 1;
            while (next < num_pairs && uint32_t(s.pairs[next] >> 32) == c) ++next;
            const uint32_t cluster_start = cluster_offsets[c];
            const uint32_t cluster_size = cluster_offsets[c + 1] - cluster_start;
            const uint32_t num_in_cluster = uint32_t(next - pair);
            if (cluster_size > 0) {
                for (uint32_t i = 0; i < num_in_cluster; ++i) {
                    const uint64_t p = uint64_t(start) + uint32_t(s.pairs[pair + i]);
                    std::memcpy(s.query_rows.data() + uint64_t(i) * dim, queries + p * dim, sizeof(float) * dim);
                }
                ck::slots.partial_distances(s.query_rows.data(), X + uint64_t(cluster_start) * dim,
                                            cell_norms + cluster_start, s.block_distances.data(), num_in_cluster,
                                            cluster_size, cluster_size, dim);
                for (uint32_t i = 0; i < num_in_cluster; ++i) {
                    const uint32_t p = start + uint32_t(s.pairs[pair + i]);
                    const float* row = s.block_distances.data() + uint64_t(i) * cluster_size;
                    uint32_t* heap_indices = neighbors + uint64_t(p) * k;
                    float* heap_distances = distances + uint64_t(p) * k;
                    const Plus value{query_norms[p]};
                    auto id = [&](uint32_t j) {
                        return sorted_order ? sorted_order[cluster_start + j] : cluster_start + j;
                    };
                    // Within one set the query's own position is no candidate.
                    const uint32_t self = sorted_order && p - cluster_start < cluster_size ? p - cluster_start
                                                                                           : cluster_size;
                    offer(row, self, value, heap_indices, heap_distances, num_neighbors, id);
                    if (self < cluster_size)
                        offer(row + self + 1, cluster_size - self - 1, value, heap_indices, heap_distances,
                              num_neighbors, [&](uint32_t j) { return id(self + 1 + j); });
                }
            }
            pair = next;
        }
        for (uint32_t q = 0; q < rows; ++q) {
            const uint64_t p = uint64_t(start) + q;
            ck::slots.max_heap_sort(neighbors + p * k, distances + p * k, num_neighbors);
        }
    }

    void norms_of_centroids(uint64_t begin, uint64_t end) {
        for (uint64_t c = begin; c < end; ++c) centroid_norms[c] = squared_norm(centroids + c * dim, dim);
    }
};

// Query norms of a search across two sets, rows [begin, end).
void norms_of_rows(const float* rows, uint32_t dim, float* out, uint64_t begin, uint64_t end) {
    for (uint64_t r = begin; r < end; ++r) out[r] = squared_norm(rows + r * dim, dim);
}

// ---- argument checks ----------------------------------------------------------

template <class A>
void require_table(const A& a, uint64_t rows, uint64_t cols, const char* name, const char* cols_name) {
    kv::require_array(a, name);
    if (a.rows < rows || a.cols != cols)
        kv::raisef(PyExc_ValueError, "%s has shape (%llu, %llu), but (%llu, %s = %llu) is needed", name,
                   (unsigned long long)a.rows, (unsigned long long)a.cols, (unsigned long long)rows, cols_name,
                   (unsigned long long)cols);
}

struct Sizes {
    uint32_t num_neighbors, num_clusters_searched, chunk_size_centroidfit, chunk_size_search;
};

// Checks what both searches share and derives the cluster layout. Raises
// before anything is written.
void set_up(Search& s, Sizes sizes, const Arr2<const float>& queries, const char* queries_name,
            const Arr2<const float>& X, const Arr2<const float>& centroids,
            const Arr<const uint32_t>& num_cells_per_cluster, const Arr<const float>& cell_norms,
            const Arr2<uint32_t>& neighbors, const Arr2<float>& distances, const Arr2<float>& centroid_distances,
            const Arr2<uint32_t>& nearest_clusters) {
    kv::require_array(queries, queries_name);
    kv::require_array(X, "X");
    s.num_neighbors = sizes.num_neighbors;
    s.num_clusters_searched = sizes.num_clusters_searched;
    s.chunk_size_centroidfit = sizes.chunk_size_centroidfit;
    s.chunk_size_search = sizes.chunk_size_search;
    const uint64_t num_queries = queries.rows;
    kv::require_array(centroids, "centroids");
    kv::require_array(num_cells_per_cluster, "num_cells_per_cluster");
    // No centroid norms to hold: the empty internal array.
    if (centroids.rows == 0) kv::raise_null_array();
    if (s.num_neighbors == 0) kv::raise(PyExc_ValueError, "num_neighbors must be at least 1");
    if (s.num_clusters_searched == 0 || s.num_clusters_searched > centroids.rows)
        kv::raise(PyExc_ValueError, "num_clusters_searched must be between 1 and the number of clusters");
    if (s.chunk_size_centroidfit == 0) kv::raise(PyExc_ValueError, "chunk_size_centroidfit must be at least 1");
    if (s.chunk_size_search == 0) kv::raise(PyExc_ValueError, "chunk_size_search must be at least 1");
    if (X.cols == 0) kv::raise(PyExc_ValueError, "X must have at least one column");
    if (centroids.cols != X.cols)
        kv::raisef(PyExc_ValueError, "centroids has %llu columns, but X has %llu", (unsigned long long)centroids.cols,
                   (unsigned long long)X.cols);
    if (X.rows > UINT32_MAX || num_queries > UINT32_MAX || X.cols > INT32_MAX || centroids.rows > INT32_MAX)
        kv::raise(PyExc_ValueError, "too many rows or columns: positions are 32-bit");
    if (queries.cols != X.cols)
        kv::raisef(PyExc_ValueError, "%s has %llu columns, but X has %llu", queries_name,
                   (unsigned long long)queries.cols, (unsigned long long)X.cols);
    kv::require_size(num_cells_per_cluster, centroids.rows, "num_cells_per_cluster");
    kv::require_size(cell_norms, X.rows, "cell_norms");
    require_table(neighbors, num_queries, s.num_neighbors, "neighbors", "num_neighbors");
    require_table(distances, num_queries, s.num_neighbors, "distances", "num_neighbors");
    require_table(centroid_distances, num_queries, s.num_clusters_searched, "centroid_distances",
                  "num_clusters_searched");
    require_table(nearest_clusters, num_queries, s.num_clusters_searched, "nearest_clusters", "num_clusters_searched");

    s.queries = queries.data;
    s.X = X.data;
    s.cell_norms = cell_norms.data;
    s.centroids = centroids.data;
    s.num_queries = uint32_t(num_queries);
    s.dim = uint32_t(X.cols);
    s.num_clusters = uint32_t(centroids.rows);
    s.neighbors = neighbors.data;
    s.distances = distances.data;
    s.centroid_distances = centroid_distances.data;
    s.nearest_clusters = nearest_clusters.data;

    s.cluster_offsets.resize(uint64_t(s.num_clusters) + 1);
    uint64_t total = 0;
    uint32_t largest = 0;
    s.cluster_offsets[0] = 0;
    for (uint32_t c = 0; c < s.num_clusters; ++c) {
        total += num_cells_per_cluster[c];
        largest = std::max(largest, num_cells_per_cluster[c]);
        if (total > X.rows) break;
        s.cluster_offsets[c + 1] = uint32_t(total);
    }
    if (total != X.rows)
        kv::raisef(PyExc_ValueError, "num_cells_per_cluster sums to %s%llu, but X has %llu rows",
                   total > X.rows ? "at least " : "", (unsigned long long)total, (unsigned long long)X.rows);
    s.max_cluster_size = largest;
    // The product's row offsets are 32-bit: one block's rows times a cluster.
    if (s.block_rows() * largest > UINT32_MAX || largest > INT32_MAX)
        kv::raise(PyExc_ValueError, "chunk_size_search times the largest cluster size must stay below 2**32");
    s.centroid_norms.resize(s.num_clusters);
    s.num_chunks = uint32_t((num_queries + s.chunk_size_centroidfit - 1) / s.chunk_size_centroidfit);
    s.num_blocks = uint32_t((num_queries + s.chunk_size_search - 1) / s.chunk_size_search);
    uint64_t tile = (uint64_t(1) << 20) / (4 * uint64_t(s.chunk_size_centroidfit));
    s.cluster_tile_size = uint32_t(std::clamp<uint64_t>(tile, 1, s.num_clusters));
}

// Runs both phases, serially or on a team. `query_norms_of(begin, end)`
// fills the query norms of rows [begin, end) when `has_query_norms` (a
// search across two sets).
template <class QueryNorms>
void run(Search& s, bool is_mac, uint32_t num_threads, bool has_query_norms, QueryNorms&& query_norms_of) {
    const uint32_t e = uint32_t(std::min<uint64_t>(s.num_chunks, num_threads));
    if (e <= 1 && !is_mac) {
        kv::check_signals();
        s.norms_of_centroids(0, s.num_clusters);
        if (has_query_norms) query_norms_of(0, s.num_queries);
        std::vector<float> temp(s.chunk_rows() * s.cluster_tile_size);
        for (uint32_t i = 0; i < s.num_chunks; ++i) s.rank_centroids(i, temp.data());
        kv::check_signals();
        // Search scratch of no size is the empty internal array.
        if (s.max_cluster_size == 0) kv::raise_null_array();
        Search::BlockScratch scratch;
        s.size_scratch(scratch);
        for (uint32_t b = 0; b < s.num_blocks; ++b) {
            s.search_block(b, scratch);
            if (b % 128 == 127) kv::check_signals();
        }
        return;
    }

    // One team for the call, its steps as phases. Norms stand alone per
    // row, and every chunk of the ranking and every block of the search is
    // computed whole by whichever member takes it, so only the fixed chunks
    // and blocks shape the result, never the team.
    const uint32_t T = kv::all_if_zero(e);
    kv::ErrorSlot err;
    kv::run_phases(T, err, [&](kv::PhaseTeam& team) {
        // Centroid norms, then query norms, in chunks of one phase.
        const uint64_t pieces = uint64_t(team.size()) * norm_chunks_per_member;
        const uint64_t centroid_pieces = std::min<uint64_t>(s.num_clusters, pieces);
        const uint64_t query_pieces = has_query_norms ? std::min<uint64_t>(s.num_queries, pieces) : 0;
        team.phase(centroid_pieces + query_pieces, [&](uint64_t c) {
            if (c < centroid_pieces) {
                const kv::Block r = kv::even_block(s.num_clusters, uint32_t(centroid_pieces), uint32_t(c));
                s.norms_of_centroids(r.begin, r.end);
            } else {
                const kv::Block r =
                    kv::even_block(s.num_queries, uint32_t(query_pieces), uint32_t(c - centroid_pieces));
                query_norms_of(r.begin, r.end);
            }
        });
        // Scratch of each member, sized when it first runs a chunk.
        std::vector<std::vector<float>> temps(team.size());
        team.phase(s.num_chunks, [&](uint64_t i, uint32_t member) {
            std::vector<float>& temp = temps[member];
            if (temp.empty()) temp.resize(s.chunk_rows() * s.cluster_tile_size);
            s.rank_centroids(uint32_t(i), temp.data());
            if (i % 8 == 7) err.poll_signals();
        });
        temps = {};
        std::vector<Search::BlockScratch> scratch(team.size());
        team.next_phase_is_last();
        team.phase(s.num_blocks, [&](uint64_t b, uint32_t member) {
            if (scratch[member].pairs.empty()) s.size_scratch(scratch[member]);
            s.search_block(uint32_t(b), scratch[member]);
            if (b % 128 == 127) err.poll_signals();
        });
    });
    err.rethrow_if_failed();
}

// ---- the two searches -------------------------------------------------------------

void nearscan_self(Arr2<const float> X, Arr<const uint32_t> sorted_order, Arr2<const float> centroids,
                   Arr<const uint32_t> num_cells_per_cluster, Arr2<uint32_t> neighbors, Arr2<float> distances,
                   Arr<const float> cell_norms, Arr2<float> centroid_distances, Arr2<uint32_t> nearest_clusters,
                   uint32_t num_neighbors, uint32_t num_clusters_searched, uint32_t chunk_size_centroidfit,
                   uint32_t chunk_size_search, kv::Flag is_mac, uint32_t num_threads) {
    Search s{};
    set_up(s, {num_neighbors, num_clusters_searched, chunk_size_centroidfit, chunk_size_search}, X, "X", X, centroids,
           num_cells_per_cluster, cell_norms, neighbors, distances, centroid_distances, nearest_clusters);
    kv::require_size(sorted_order, X.rows, "sorted_order");
    s.query_norms = cell_norms.data;
    s.sorted_order = sorted_order.data;
    run(s, is_mac, num_threads, false, [](uint64_t, uint64_t) {});
}

void nearscan_cross(Arr2<const float> Y, Arr2<const float> X, Arr2<const float> centroids,
                    Arr<const uint32_t> num_cells_per_cluster, Arr<const float> cell_norms, Arr2<uint32_t> neighbors,
                    Arr2<float> distances, Arr2<float> centroid_distances, Arr2<uint32_t> nearest_clusters,
                    Arr<float> query_norms, uint32_t num_neighbors, uint32_t num_clusters_searched,
                    uint32_t chunk_size_centroidfit, uint32_t chunk_size_search, kv::Flag is_mac,
                    uint32_t num_threads) {
    Search s{};
    set_up(s, {num_neighbors, num_clusters_searched, chunk_size_centroidfit, chunk_size_search}, Y, "Y", X, centroids,
           num_cells_per_cluster, cell_norms, neighbors, distances, centroid_distances, nearest_clusters);
    kv::require_size(query_norms, Y.rows, "query_norms");
    s.query_norms = query_norms.data;
    s.sorted_order = nullptr;
    float* norms = query_norms.data;
    const float* rows = Y.data;
    const uint32_t dim = s.dim;
    run(s, is_mac, num_threads, true,
        [&](uint64_t begin, uint64_t end) { norms_of_rows(rows, dim, norms, begin, end); });
}

KV_PLAIN(nearscan_self, "X", "sorted_order", "centroids", "num_cells_per_cluster", "neighbors", "distances",
         "cell_norms", "centroid_distances", "nearest_clusters", "num_neighbors", "num_clusters_searched",
         "chunk_size_centroidfit", "chunk_size_search", "is_mac", "num_threads");
KV_PLAIN(nearscan_cross, "Y", "X", "centroids", "num_cells_per_cluster", "cell_norms", "neighbors", "distances",
         "centroid_distances", "nearest_clusters", "query_norms", "num_neighbors", "num_clusters_searched",
         "chunk_size_centroidfit", "chunk_size_search", "is_mac", "num_threads");

int module_body(PyObject* module) {
    ck::bind({ck::partial_distances, ck::max_heap_sort, ck::max_heap_replace_top});
    kv::add_plain_function<nearscan_self_fn>(module);
    kv::add_plain_function<nearscan_cross_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
