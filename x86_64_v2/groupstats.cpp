// groupstats: group-wise sums, stored-entry counts and double totals over CSR
// or CSC matrices, and the per-cell-type detection statistics used to pick
// marker genes (detection rate, fold change, candidates, Pareto front).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"

namespace {

using kv::Arr;
using kv::Arr2;

// ---- conversions ------------------------------------------------------------

// A stored value adds its low32_count to a group sum.
using kv::low32_count;

// A stored value as a double total's summand: exact for 32-bit integers and
// float32, nearest (ties to even) for 64-bit integers.
template <class D>
inline double as_double(D v) {
    return static_cast<double>(v);
}

// ---- shared checks ----------------------------------------------------------

template <class I>
inline void require_indptr(const Arr<const I>& indptr) {
    kv::require_array(indptr, "indptr");
    if (indptr.size == 0) kv::raise(PyExc_ValueError, "indptr must have at least one element");
}

template <class A>
inline void require_rows(const A& a, uint64_t rows, const char* name) {
    kv::require_array(a, name);
    if (a.rows < rows)
        kv::raisef(PyExc_ValueError, "%s has %llu rows, but %llu are needed", name, (unsigned long long)a.rows,
                   (unsigned long long)rows);
}

template <class A>
inline void require_cols(const A& a, uint64_t cols, const char* name) {
    if (a.cols < cols)
        kv::raisef(PyExc_ValueError, "%s has %llu columns, but %llu are needed", name, (unsigned long long)a.cols,
                   (unsigned long long)cols);
}

// The columns of the matrix are the columns of the output: a mismatch would
// make the serial path read past indptr or the balanced ranges write past
// the output's rows.
template <class A, class I>
inline void require_matrix_columns(const A& out, const Arr<const I>& indptr, const char* name) {
    if (out.cols != indptr.size - 1)
        kv::raisef(PyExc_ValueError, "%s has %llu columns, but the matrix has %llu", name, (unsigned long long)out.cols,
                   (unsigned long long)(indptr.size - 1));
}

// Positions [start, end) of group g in the CSR group layout; a group whose
// start is not below its end is empty.
using kv::Span;
inline Span group_span(const Arr<const uint32_t>& group_ends, uint64_t g) {
    uint32_t start = g ? group_ends[g - 1] : 0u, end = group_ends[g];
    return start < end ? Span{start, end} : Span{0, 0};
}

// Runs body(block) over items [0, n) in blocks, a few per thread of T, for
// items whose outputs stand alone; nothing inside can fail.
template <class Body>
inline void parallel_blocks(uint32_t T, uint64_t n, Body&& body) {
    const uint32_t chunks = kv::spread_chunks(T, n);
    kv::ErrorSlot err;
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) { body(kv::ceil_block(n, chunks, c)); });
    err.rethrow_if_failed();
}

// The same over the rows (columns) of indptr in ranges balanced by stored
// entries.
template <class I, class Body>
inline void parallel_ranges(uint32_t T, const Arr<const I>& indptr, Body&& body) {
    const uint32_t chunks = kv::spread_chunks(T, indptr.size - 1);
    kv::ErrorSlot err;
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
        body(kv::corekit::get_thread_offset(indptr.data, int64_t(indptr.size), c, chunks));
    });
    err.rethrow_if_failed();
}

// Uninitialised scratch of n elements; the element count is formed in 64
// bits, and a size the allocator cannot give is a MemoryError.
// The small maps are read only in part: every entry is checked up front.
// Group ends address group_indices.
inline void check_group_ends(const Arr<const uint32_t>& group_ends, const Arr<const uint32_t>& group_indices) {
    kv::check_all_below(group_ends.data, group_ends.size, uint64_t(group_indices.size) + 1, "group_ends");
}

// A group or gene map: each entry names an output row or column below
// `bound`, or is -1 (no group, no output column) where `missing` allows it.
inline void check_map(const Arr<const int32_t>& map, uint64_t bound, bool missing, const char* name) {
    for (uint64_t i = 0; i < map.size; ++i)
        if (!(missing && map[i] == -1)) kv::checked_index(map[i], bound, name);
}

// Rows of a CSR matrix: a row number read from group_indices is checked
// against the rows of indptr, its entries against those the arrays hold.
template <class I>
struct RowsOf {
    const I* indptr;
    uint64_t rows, stored;

    RowsOf(const Arr<const I>& p, uint64_t stored_entries)
        : indptr(p.data), rows(p.size ? p.size - 1 : 0), stored(stored_entries) {}
    Span row(uint32_t r) const {
        return kv::checked_span(indptr, kv::checked_index(r, rows, "group_indices"), stored, "indptr");
    }
    Span column(uint64_t c) const { return kv::checked_span(indptr, c, stored, "indptr"); }
};

template <class T>
std::unique_ptr<T[]> scratch(uint64_t n) {
    if (n > uint64_t(SIZE_MAX) / sizeof(T)) throw std::bad_alloc();
    T* p = new (std::nothrow) T[size_t(n)];
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<T[]>(p);
}

// Rows listed in a group are scattered over the matrix, so the start of a row
// a few positions ahead is fetched while the current one is added up.
constexpr uint64_t prefetch_distance = 4;

template <class D, class I>
inline void prefetch_row(const D* data, const I* indices, const I* indptr, uint32_t r) {
    const I s = indptr[r];
    __builtin_prefetch(indices + s);
    __builtin_prefetch(reinterpret_cast<const char*>(indices + s) + 64);
    if constexpr (!std::is_void_v<D>) {
        __builtin_prefetch(data + s);
        __builtin_prefetch(reinterpret_cast<const char*>(data + s) + 64);
    }
}

// Prefetches never fault, but prefetch_row loads indptr[r]: only for a row
// that exists (the row is checked when its turn comes).
template <class D, class I>
inline void prefetch_ahead(const D* data, const I* indices, const I* indptr, uint64_t rows,
                           const uint32_t* group_indices, uint64_t p, uint64_t end) {
    if (p + 2 * prefetch_distance < end) __builtin_prefetch(indptr + group_indices[p + 2 * prefetch_distance]);
    if (p + prefetch_distance < end) {
        const uint32_t r = group_indices[p + prefetch_distance];
        if (r < rows) prefetch_row(data, indices, indptr, r);
    }
}

// ---- group sums over CSR ----------------------------------------------------

template <class D, class I>
void sum_csr_group(const D* data, const I* indices, const RowsOf<I>& rows, const Arr<const uint32_t>& group_indices,
                   Span span, uint32_t* out, uint64_t num_genes) {
    std::memset(out, 0, num_genes * sizeof(uint32_t));
    for (uint64_t p = span.begin; p < span.end; ++p) {
        prefetch_ahead(data, indices, rows.indptr, rows.rows, group_indices.data, p, span.end);
        const Span row = rows.row(group_indices[p]);
        kv::for_checked_counts(indices, data, row.begin, row.end, num_genes, "indices",
                               [&](uint64_t gene, uint32_t v) { out[gene] += v; });
    }
}

template <class D, class I>
void groupby_sum_csr(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<const uint32_t> group_indices,
                     Arr<const uint32_t> group_ends, Arr2<uint32_t> result, uint32_t num_threads) {
    kv::require_array(data, "data");
    kv::require_array(indices, "indices");
    require_indptr(indptr);
    kv::require_array(group_indices, "group_indices");
    kv::require_array(group_ends, "group_ends");
    const uint64_t num_groups = group_ends.size;
    require_rows(result, num_groups, "result");
    const uint64_t num_genes = result.cols;
    check_group_ends(group_ends, group_indices);
    const RowsOf<I> rows(indptr, std::min(data.size, indices.size));
    auto one_group = [&](uint64_t g) {
        sum_csr_group(data.data, indices.data, rows, group_indices, group_span(group_ends, g), result.row(g),
                      num_genes);
    };
    const uint32_t T = kv::team_size(num_threads, num_groups);
    if (T <= 1) {
        for (uint64_t g = 0; g < num_groups; ++g) one_group(g);
        return;
    }
    parallel_blocks(T, num_groups, [&](const kv::Block b) {
        for (uint64_t g = b.begin; g < b.end; ++g) one_group(g);
    });
}

// ---- group sums over CSC ----------------------------------------------------

// group_map is checked up front; each stored cell is checked against it.
template <bool skip_missing, class D, class I>
void sum_csc_columns(const D* data, const I* indices, const RowsOf<I>& columns, const Arr<const int32_t>& group_map,
                     uint64_t c0, uint64_t c1, Arr2<uint32_t>& result) {
    const uint64_t stride = result.cols, cells = group_map.size;
    uint32_t* out = result.data;
    for (uint64_t c = c0; c < c1; ++c) {
        const Span col = columns.column(c);
        kv::for_checked_counts(indices, data, col.begin, col.end, cells, "indices", [&](uint64_t cell, uint32_t v) {
            const int32_t g = group_map[cell];
            if constexpr (skip_missing)
                if (g == -1) return;
            out[uint64_t(int64_t(g)) * stride + c] += v;
        });
    }
}

template <class D, class I>
void groupby_sum_csc(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<const int32_t> group_map,
                     kv::Flag has_missing, Arr2<uint32_t> result, uint32_t num_threads) {
    kv::require_array(data, "data");
    kv::require_array(indices, "indices");
    require_indptr(indptr);
    kv::require_array(group_map, "group_map");
    kv::require_array(result, "result");
    require_matrix_columns(result, indptr, "result");
    check_map(group_map, result.rows, has_missing, "group_map");
    if (result.rows && result.cols) std::memset(result.data, 0, result.rows * result.cols * sizeof(uint32_t));
    const uint64_t num_genes = result.cols;
    const RowsOf<I> cols(indptr, std::min(data.size, indices.size));
    auto columns = [&](uint64_t c0, uint64_t c1) {
        if (has_missing)
            sum_csc_columns<true>(data.data, indices.data, cols, group_map, c0, c1, result);
        else
            sum_csc_columns<false>(data.data, indices.data, cols, group_map, c0, c1, result);
    };
    const uint32_t T = kv::team_size(num_threads, num_genes);
    if (T <= 1) {
        columns(0, num_genes);
        return;
    }
    parallel_ranges(T, indptr, [&](const kv::corekit::RowRange r) {
        columns(r.start, r.end);
    });
}

// ---- group counts (and totals) over CSR -------------------------------------

// The CSR count kernels: one core for whole-matrix counts, subset counts and
// subset counts with totals. D is void where there is no value array.
template <class D, class I>
struct CsrCounts {
    const D* data;  // null without totals
    const I* indices;
    RowsOf<I> rows;
    const uint32_t* group_indices;
    const int32_t* gene_map;  // null: the stored column is the output column
    uint64_t columns;         // what a stored column may address: gene_map's entries, or the output's columns

    // Adds positions [p0, p1) into a count row and, with totals, a total row.
    void count(uint64_t p0, uint64_t p1, uint32_t* cnt, double* tot) const {
        for (uint64_t p = p0; p < p1; ++p) {
            prefetch_ahead(data, indices, rows.indptr, rows.rows, group_indices, p, p1);
            const Span row = rows.row(group_indices[p]);
            auto add = [&](uint64_t j, uint64_t col) {
                ++cnt[col];
                if constexpr (!std::is_void_v<D>) tot[col] = as_double(data[j]) + tot[col];
            };
            if (gene_map) {
                kv::for_checked(indices, row.begin, row.end, columns, "indices", [&](uint64_t j, uint64_t stored) {
                    const int32_t col = gene_map[stored];  // checked up front
                    if (col != -1) add(j, uint64_t(col));
                });
            } else {
                kv::for_checked(indices, row.begin, row.end, columns, "indices", add);
            }
        }
    }
};

template <class D, class I>
void csr_group_counts(const CsrCounts<D, I>& k, const Arr<const uint32_t>& group_ends, Arr2<uint32_t>& nnz,
                      Arr2<double>* total, uint32_t num_threads) {
    constexpr bool with_total = !std::is_void_v<D>;
    const uint64_t num_groups = group_ends.size;
    const uint64_t num_genes = nnz.cols;
    auto whole_group = [&](uint64_t g) {
        uint32_t* cnt = nnz.row(g);
        double* tot = with_total ? total->row(g) : nullptr;
        std::memset(cnt, 0, num_genes * sizeof(uint32_t));
        if constexpr (with_total) std::fill(tot, tot + num_genes, 0.0);
        const Span s = group_span(group_ends, g);
        k.count(s.begin, s.end, cnt, tot);
    };

    if (num_threads == 1) {
        for (uint64_t g = 0; g < num_groups; ++g) whole_group(g);
        return;
    }
    if (num_threads == 0 || num_threads <= num_groups) {
        if (num_groups == 0) return;
        const uint32_t T = uint32_t(std::min<uint64_t>(kv::all_if_zero(num_threads), num_groups));
        parallel_blocks(T, num_groups, [&](const kv::Block b) {
            for (uint64_t g = b.begin; g < b.end; ++g) whole_group(g);
        });
        return;
    }

    // Fewer groups than threads: every share counts a chunk of each group into
    // its own scratch row, then the rows are added up column by column.
    const uint32_t T = std::min(num_threads, kv::max_shares);
    const uint64_t elements = uint64_t(T) * num_genes;
    if (elements == 0) kv::raise_null_array();
    auto thread_nnz = scratch<uint32_t>(elements);
    std::unique_ptr<double[]> thread_total;
    if constexpr (with_total) thread_total = scratch<double>(elements);
    // One team for all the groups: per group, a phase of exactly T chunks
    // (the totals are added in share order), then the merge by columns.
    const uint32_t merge_chunks = kv::spread_chunks(T, num_genes);
    kv::ErrorSlot err;
    kv::run_pool_phases(T, err, [&](kv::PoolTeam& team) {
        for (uint64_t g = 0; g < num_groups; ++g) {
            const Span s = group_span(group_ends, g);
            team.phase(T, [&](uint64_t t) {
                uint32_t* cnt = thread_nnz.get() + t * num_genes;
                double* tot = with_total ? thread_total.get() + t * num_genes : nullptr;
                std::memset(cnt, 0, num_genes * sizeof(uint32_t));
                if constexpr (with_total) std::fill(tot, tot + num_genes, 0.0);
                const kv::Block b = kv::ceil_block(s.end - s.begin, T, uint32_t(t));
                k.count(s.begin + b.begin, s.begin + b.end, cnt, tot);
            });
            team.phase(merge_chunks, [&](uint64_t m) {
                const kv::Block b = kv::ceil_block(num_genes, merge_chunks, uint32_t(m));
                uint32_t* out = nnz.row(g);
                for (uint64_t c = b.begin; c < b.end; ++c) {
                    uint64_t sum = 0;
                    for (uint32_t r = 0; r < T; ++r) sum += thread_nnz[uint64_t(r) * num_genes + c];
                    out[c] = uint32_t(sum);
                }
                if constexpr (with_total) {
                    double* tout = total->row(g);
                    for (uint64_t c = b.begin; c < b.end; ++c) {
                        double sum = 0.0;
                        for (uint32_t r = 0; r < T; ++r) sum = sum + thread_total[uint64_t(r) * num_genes + c];
                        tout[c] = sum;
                    }
                }
            });
        }
    });
    err.rethrow_if_failed();
}

template <class I>
void check_csr_counts(const Arr<const I>& indices, const Arr<const I>& indptr, const Arr<const uint32_t>& group_indices,
                      const Arr<const uint32_t>& group_ends, const Arr2<uint32_t>& nnz) {
    kv::require_array(indices, "indices");
    require_indptr(indptr);
    kv::require_array(group_indices, "group_indices");
    kv::require_array(group_ends, "group_ends");
    require_rows(nnz, group_ends.size, "nnz");
    check_group_ends(group_ends, group_indices);
}

template <class I>
void groupby_getnnz_csr(Arr<const I> indices, Arr<const I> indptr, Arr<const uint32_t> group_indices,
                        Arr<const uint32_t> group_ends, Arr2<uint32_t> nnz, uint32_t num_threads) {
    check_csr_counts(indices, indptr, group_indices, group_ends, nnz);
    const CsrCounts<void, I> k{nullptr, indices.data, RowsOf<I>(indptr, indices.size), group_indices.data, nullptr,
                               nnz.cols};
    csr_group_counts(k, group_ends, nnz, nullptr, num_threads);
}

template <class I>
void groupby_getnnz_csr_for_gene_subset(Arr<const I> indices, Arr<const I> indptr, Arr<const uint32_t> group_indices,
                                        Arr<const uint32_t> group_ends, Arr<const int32_t> gene_map,
                                        Arr2<uint32_t> nnz, uint32_t num_threads) {
    check_csr_counts(indices, indptr, group_indices, group_ends, nnz);
    kv::require_array(gene_map, "gene_map");
    check_map(gene_map, nnz.cols, true, "gene_map");
    const CsrCounts<void, I> k{nullptr, indices.data, RowsOf<I>(indptr, indices.size), group_indices.data,
                               gene_map.data, gene_map.size};
    csr_group_counts(k, group_ends, nnz, nullptr, num_threads);
}

template <class D, class I>
void groupby_getnnz_and_total_csr_for_gene_subset(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr,
                                                  Arr<const uint32_t> group_indices, Arr<const uint32_t> group_ends,
                                                  Arr<const int32_t> gene_map, Arr2<uint32_t> nnz, Arr2<double> total,
                                                  uint32_t num_threads) {
    kv::require_array(data, "data");
    check_csr_counts(indices, indptr, group_indices, group_ends, nnz);
    kv::require_array(gene_map, "gene_map");
    require_rows(total, group_ends.size, "total");
    require_cols(total, nnz.cols, "total");
    check_map(gene_map, nnz.cols, true, "gene_map");
    const CsrCounts<D, I> k{data.data, indices.data, RowsOf<I>(indptr, std::min(data.size, indices.size)),
                            group_indices.data, gene_map.data, gene_map.size};
    csr_group_counts(k, group_ends, nnz, &total, num_threads);
}

// ---- group counts (and totals) over CSC -------------------------------------

// The cells-by-genes CSC matrix a count kernel reads: each stored cell is
// checked against group_map (checked itself up front), each column's
// pointers against the entries the arrays hold.
template <class I>
struct CscSource {
    const I* indices;
    RowsOf<I> cols;
    const int32_t* group_map;
    uint64_t cells;
};

// Checks the maps up front and describes the matrix.
template <class I>
CscSource<I> csc_source(const Arr<const I>& indices, const Arr<const I>& indptr, uint64_t stored,
                        const Arr<const int32_t>& group_map, bool has_missing, uint64_t groups) {
    check_map(group_map, groups, has_missing, "group_map");
    return {indices.data, RowsOf<I>(indptr, stored), group_map.data, group_map.size};
}

// Output column `column` aggregates data-set column d; D is void without
// totals.
template <bool skip_missing, class D, class I>
inline void csc_column(const D* data, const CscSource<I>& src, uint64_t d, uint64_t column, Arr2<uint32_t>& nnz,
                       Arr2<double>* total) {
    const Span col = src.cols.column(d);
    kv::for_checked(src.indices, col.begin, col.end, src.cells, "indices", [&](uint64_t k, uint64_t cell) {
        const int32_t g = src.group_map[cell];
        if constexpr (skip_missing)
            if (g == -1) return;
        const uint64_t row = uint64_t(int64_t(g));
        ++nnz.data[row * nnz.cols + column];
        if constexpr (!std::is_void_v<D>) {
            double& t = total->data[row * total->cols + column];
            t = t + as_double(data[k]);
        }
    }, data);
}

// Output columns [c0, c1); gene_map null means output column = data-set column.
template <class D, class I>
void csc_columns(const D* data, const CscSource<I>& src, const uint32_t* gene_map, bool has_missing, uint64_t c0,
                 uint64_t c1, Arr2<uint32_t>& nnz, Arr2<double>* total) {
    if (has_missing) {
        for (uint64_t c = c0; c < c1; ++c) csc_column<true>(data, src, gene_map ? gene_map[c] : c, c, nnz, total);
    } else {
        for (uint64_t c = c0; c < c1; ++c) csc_column<false>(data, src, gene_map ? gene_map[c] : c, c, nnz, total);
    }
}

inline void zero_counts(Arr2<uint32_t>& nnz) {
    if (nnz.rows && nnz.cols) std::memset(nnz.data, 0, nnz.rows * nnz.cols * sizeof(uint32_t));
}

// Equal numbers of output columns per share. gene_map names data-set
// columns: checked up front.
template <class D, class I>
void csc_subset(const D* data, const CscSource<I>& src, const Arr<const uint32_t>& gene_map, bool has_missing,
                Arr2<uint32_t>& nnz, Arr2<double>* total, uint32_t num_threads) {
    const uint64_t num_columns = nnz.cols;
    kv::check_all_below(gene_map.data, num_columns, src.cols.rows, "gene_map");
    const uint32_t T = kv::team_size(num_threads, num_columns);
    if (T <= 1) {
        csc_columns(data, src, gene_map.data, has_missing, 0, num_columns, nnz, total);
        return;
    }
    parallel_blocks(T, num_columns, [&](const kv::Block b) {
        csc_columns(data, src, gene_map.data, has_missing, b.begin, b.end, nnz, total);
    });
}

template <class I>
void groupby_getnnz_csc(Arr<const I> indices, Arr<const I> indptr, Arr<const int32_t> group_map, kv::Flag has_missing,
                        Arr2<uint32_t> nnz, uint32_t num_threads) {
    kv::require_array(indices, "indices");
    require_indptr(indptr);
    kv::require_array(group_map, "group_map");
    kv::require_array(nnz, "nnz");
    require_matrix_columns(nnz, indptr, "nnz");
    const CscSource<I> src = csc_source(indices, indptr, indices.size, group_map, has_missing, nnz.rows);
    zero_counts(nnz);
    const uint64_t num_columns = nnz.cols;
    const uint32_t T = kv::team_size(num_threads, num_columns);
    const void* no_data = nullptr;
    if (T <= 1) {
        csc_columns<void, I>(no_data, src, nullptr, has_missing, 0, num_columns, nnz, nullptr);
        return;
    }
    // Ranges balanced by stored entries.
    parallel_ranges(T, indptr, [&](const kv::corekit::RowRange r) {
        csc_columns<void, I>(no_data, src, nullptr, has_missing, r.start, r.end, nnz, nullptr);
    });
}

template <class I>
void groupby_getnnz_csc_for_gene_subset(Arr<const I> indices, Arr<const I> indptr, Arr<const int32_t> group_map,
                                        Arr<const uint32_t> gene_map, kv::Flag has_missing, Arr2<uint32_t> nnz,
                                        uint32_t num_threads) {
    kv::require_array(indices, "indices");
    require_indptr(indptr);
    kv::require_array(group_map, "group_map");
    kv::require_array(nnz, "nnz");
    kv::require_size(gene_map, nnz.cols, "gene_map");
    const CscSource<I> src = csc_source(indices, indptr, indices.size, group_map, has_missing, nnz.rows);
    zero_counts(nnz);
    csc_subset<void, I>(nullptr, src, gene_map, has_missing, nnz, nullptr, num_threads);
}

template <class D, class I>
void groupby_getnnz_and_total_csc_for_gene_subset(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr,
                                                  Arr<const int32_t> group_map, Arr<const uint32_t> gene_map,
                                                  kv::Flag has_missing, Arr2<uint32_t> nnz, Arr2<double> total,
                                                  uint32_t num_threads) {
    kv::require_array(data, "data");
    kv::require_array(indices, "indices");
    require_indptr(indptr);
    kv::require_array(group_map, "group_map");
    kv::require_array(nnz, "nnz");
    kv::require_size(gene_map, nnz.cols, "gene_map");
    require_rows(total, nnz.rows, "total");
    require_cols(total, nnz.cols, "total");
    const CscSource<I> src =
        csc_source(indices, indptr, std::min(data.size, indices.size), group_map, has_missing, nnz.rows);
    zero_counts(nnz);
    if (total.rows && total.cols) std::fill(total.data, total.data + total.rows * total.cols, 0.0);
    csc_subset<D, I>(data.data, src, gene_map, has_missing, nnz, &total, num_threads);
}

// ---- detection rate, fold change, candidates --------------------------------

struct Markers {
    const Arr2<const uint32_t>* detection_count;
    const uint32_t* total_detection_count;
    const uint32_t* num_cells_per_cell_type;
    uint32_t total_num_cells;
    float min_detection_rate, min_fold_change;
    Arr2<float>* detection_rate;
    Arr2<float>* fold_change;  // null: rates only
    Arr2<char>* is_pareto;     // null: no candidates

    // Blocks of genes through local buffers keep the loops branch-free (and
    // vectorisable) while each value is computed once, as the outputs get it.
    void row(uint64_t c) const {
        constexpr uint64_t block = 256;
        const uint64_t G = detection_count->cols;
        const uint32_t* count = detection_count->row(c);
        const uint32_t n_c = num_cells_per_cell_type[c];
        const float fn_c = float(n_c);
        const float background_num_cells = float(uint32_t(total_num_cells - n_c));
        float* rate_out = detection_rate->row(c);
        float* fold_out = fold_change ? fold_change->row(c) : nullptr;
        char* mark_out = is_pareto ? is_pareto->row(c) : nullptr;
        float rate[block], fold[block];
        for (uint64_t g0 = 0; g0 < G; g0 += block) {
            const uint64_t n = std::min(block, G - g0);
            const uint32_t* cnt = count + g0;
            for (uint64_t k = 0; k < n; ++k) rate[k] = float(cnt[k]) / fn_c;
            std::memcpy(rate_out + g0, rate, n * sizeof(float));
            if (!fold_out) continue;
            const uint32_t* tot = total_detection_count + g0;
            for (uint64_t k = 0; k < n; ++k) fold[k] = (background_num_cells * rate[k]) / float(uint32_t(tot[k] - cnt[k]));
            std::memcpy(fold_out + g0, fold, n * sizeof(float));
            if (!mark_out) continue;
            for (uint64_t k = 0; k < n; ++k)
                mark_out[g0 + k] = char((rate[k] >= min_detection_rate) & (fold[k] >= min_fold_change));
        }
    }
};

inline void check_marker_inputs(const Arr2<const uint32_t>& detection_count, const Arr<const uint32_t>& total_detection_count,
                                const Arr<const uint32_t>& num_cells_per_cell_type, bool reads_totals) {
    kv::require_array(detection_count, "detection_count");
    if (reads_totals)
        kv::require_size(total_detection_count, detection_count.cols, "total_detection_count");
    else
        kv::require_array(total_detection_count, "total_detection_count");
    kv::require_size(num_cells_per_cell_type, detection_count.rows, "num_cells_per_cell_type");
}

template <class A>
inline void require_shape_at_least(const A& a, uint64_t rows, uint64_t cols, const char* name) {
    require_rows(a, rows, name);
    require_cols(a, cols, name);
}

void get_detection_rate(Arr2<const uint32_t> detection_count, Arr<const uint32_t> total_detection_count,
                        Arr<const uint32_t> num_cells_per_cell_type, uint32_t total_num_cells, Arr2<float> detection_rate,
                        uint32_t num_threads) {
    check_marker_inputs(detection_count, total_detection_count, num_cells_per_cell_type, false);
    const uint64_t C = detection_count.rows;
    require_shape_at_least(detection_rate, C, detection_count.cols, "detection_rate");
    const Markers m{&detection_count, nullptr, num_cells_per_cell_type.data, total_num_cells, 0.0f, 0.0f,
                    &detection_rate,  nullptr, nullptr};
    const uint32_t T = kv::team_size(num_threads, C);
    if (T <= 1) {
        for (uint64_t c = 0; c < C; ++c) m.row(c);
        return;
    }
    parallel_blocks(T, C, [&](const kv::Block b) {
        for (uint64_t c = b.begin; c < b.end; ++c) m.row(c);
    });
}

// The fold-change kernels always run a team, 0 meaning the runtime's maximum.
inline void run_markers(const Markers& m, uint64_t C, uint32_t num_threads) {
    const uint32_t T = uint32_t(std::min<uint64_t>(kv::all_if_zero(num_threads), C));
    parallel_blocks(T, C, [&](const kv::Block b) {
        for (uint64_t c = b.begin; c < b.end; ++c) m.row(c);
    });
}

void get_detection_rate_and_fold_change(Arr2<const uint32_t> detection_count, Arr<const uint32_t> total_detection_count,
                                        Arr<const uint32_t> num_cells_per_cell_type, uint32_t total_num_cells,
                                        Arr2<float> detection_rate, Arr2<float> fold_change, uint32_t num_threads) {
    check_marker_inputs(detection_count, total_detection_count, num_cells_per_cell_type, true);
    const uint64_t C = detection_count.rows, G = detection_count.cols;
    require_shape_at_least(detection_rate, C, G, "detection_rate");
    require_shape_at_least(fold_change, C, G, "fold_change");
    const Markers m{&detection_count, total_detection_count.data, num_cells_per_cell_type.data, total_num_cells, 0.0f,
                    0.0f, &detection_rate, &fold_change, nullptr};
    run_markers(m, C, num_threads);
}

void get_detection_rate_and_fold_change_and_pareto_candidates(
    Arr2<const uint32_t> detection_count, Arr<const uint32_t> total_detection_count,
    Arr<const uint32_t> num_cells_per_cell_type, uint32_t total_num_cells, float min_detection_rate,
    float min_fold_change, Arr2<float> detection_rate, Arr2<float> fold_change, Arr2<char> is_pareto,
    uint32_t num_threads) {
    check_marker_inputs(detection_count, total_detection_count, num_cells_per_cell_type, true);
    const uint64_t C = detection_count.rows, G = detection_count.cols;
    require_shape_at_least(detection_rate, C, G, "detection_rate");
    require_shape_at_least(fold_change, C, G, "fold_change");
    require_shape_at_least(is_pareto, C, G, "is_pareto");
    const Markers m{&detection_count, total_detection_count.data, num_cells_per_cell_type.data, total_num_cells,
                    min_detection_rate, min_fold_change, &detection_rate, &fold_change, &is_pareto};
    run_markers(m, C, num_threads);
}

// ---- Pareto front -----------------------------------------------------------

// Serial form: only genes still marked can clear a candidate, and a NaN makes
// the "not better" test hold.
inline void pareto_row_serial(const float* dr, const float* fc, char* mark, uint64_t G) {
    for (uint64_t i = 0; i < G; ++i) {
        if (!mark[i]) continue;
        for (uint64_t j = 0; j < G; ++j) {
            if (j == i || !mark[j]) continue;
            if (!(dr[i] > dr[j]) && !(fc[i] > fc[j])) {
                mark[i] = 0;
                break;
            }
        }
    }
}

// Parallel form: every gene of the row can clear a candidate; of exact twins
// the highest index survives; NaNs take no part. Only whether some gene
// dominates matters, so genes are tested a block at a time without an early
// exit inside the block (the gene itself never passes the test).
inline void pareto_row_parallel(const float* dr, const float* fc, char* mark, uint64_t G) {
    constexpr uint64_t block = 64;
    for (uint64_t i = 0; i < G; ++i) {
        if (!mark[i]) continue;
        const float d = dr[i], f = fc[i];
        for (uint64_t j0 = 0; j0 < G; j0 += block) {
            const uint64_t j1 = std::min(G, j0 + block);
            int dominated = 0;
            for (uint64_t j = j0; j < j1; ++j)
                dominated |= int(dr[j] >= d) & int(fc[j] >= f) & (int(dr[j] != d) | int(fc[j] != f) | int(j > i));
            if (dominated) {
                mark[i] = 0;
                break;
            }
        }
    }
}

void pareto_front(Arr2<float> detection_rate, Arr2<float> fold_change, Arr2<char> is_pareto, uint32_t num_threads) {
    kv::require_array(detection_rate, "detection_rate");
    const uint64_t C = detection_rate.rows, G = detection_rate.cols;
    require_shape_at_least(fold_change, C, G, "fold_change");
    require_shape_at_least(is_pareto, C, G, "is_pareto");
    if (num_threads == 1) {
        for (uint64_t c = 0; c < C; ++c)
            pareto_row_serial(detection_rate.row(c), fold_change.row(c), is_pareto.row(c), G);
        return;
    }
    const uint32_t T = uint32_t(std::min<uint64_t>(kv::all_if_zero(num_threads), C));
    parallel_blocks(T, C, [&](const kv::Block b) {
        for (uint64_t c = b.begin; c < b.end; ++c)
            pareto_row_parallel(detection_rate.row(c), fold_change.row(c), is_pareto.row(c), G);
    });
}

// ---- function declarations ---------------------------------------------------------



KV_GENERIC(groupby_sum_csr, kv::data_and_index, "data", "indices", "indptr", "group_indices", "group_ends", "result",
           "num_threads");

KV_GENERIC(groupby_sum_csc, kv::data_and_index, "data", "indices", "indptr", "group_map", "has_missing", "result",
           "num_threads");

KV_GENERIC(groupby_getnnz_csr, kv::index_axis_at<0>, "indices", "indptr", "group_indices", "group_ends", "nnz", "num_threads");

KV_GENERIC(groupby_getnnz_csr_for_gene_subset, kv::index_axis_at<0>, "indices", "indptr", "group_indices", "group_ends", "gene_map",
           "nnz", "num_threads");

KV_GENERIC(groupby_getnnz_and_total_csr_for_gene_subset, kv::data_and_index, "data", "indices", "indptr", "group_indices",
           "group_ends", "gene_map", "nnz", "total", "num_threads");

KV_GENERIC(groupby_getnnz_csc, kv::index_axis_at<0>, "indices", "indptr", "group_map", "has_missing", "nnz", "num_threads");

KV_GENERIC(groupby_getnnz_csc_for_gene_subset, kv::index_axis_at<0>, "indices", "indptr", "group_map", "gene_map", "has_missing",
           "nnz", "num_threads");

KV_GENERIC(groupby_getnnz_and_total_csc_for_gene_subset, kv::data_and_index, "data", "indices", "indptr", "group_map",
           "gene_map", "has_missing", "nnz", "total", "num_threads");

KV_PLAIN(get_detection_rate, "detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells",
         "detection_rate", "num_threads");

KV_PLAIN(get_detection_rate_and_fold_change, "detection_count", "total_detection_count", "num_cells_per_cell_type",
         "total_num_cells", "detection_rate", "fold_change", "num_threads");

KV_PLAIN(get_detection_rate_and_fold_change_and_pareto_candidates, "detection_count", "total_detection_count",
         "num_cells_per_cell_type", "total_num_cells", "min_detection_rate", "min_fold_change", "detection_rate",
         "fold_change", "is_pareto", "num_threads");

KV_PLAIN(pareto_front, "detection_rate", "fold_change", "is_pareto", "num_threads");

int module_body(PyObject* module) {
    kv::corekit::bind({kv::corekit::get_thread_offset_i32, kv::corekit::get_thread_offset_i64});
    kv::add_function<groupby_sum_csr_fn>(module);
    kv::add_function<groupby_sum_csc_fn>(module);
    kv::add_function<groupby_getnnz_csr_fn>(module);
    kv::add_function<groupby_getnnz_csr_for_gene_subset_fn>(module);
    kv::add_function<groupby_getnnz_and_total_csr_for_gene_subset_fn>(module);
    kv::add_function<groupby_getnnz_csc_fn>(module);
    kv::add_function<groupby_getnnz_csc_for_gene_subset_fn>(module);
    kv::add_function<groupby_getnnz_and_total_csc_for_gene_subset_fn>(module);
    kv::add_plain_function<get_detection_rate_fn>(module);
    kv::add_plain_function<get_detection_rate_and_fold_change_fn>(module);
    kv::add_plain_function<get_detection_rate_and_fold_change_and_pareto_candidates_fn>(module);
    kv::add_plain_function<pareto_front_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
