// genedisp: per-gene means, sample variances, stored-entry counts and clipped
// sums over one batch of cells of a CSR or CSC count matrix.
//
// Every stored value becomes an unsigned 64-bit integer and is summed modulo
// 2^64, so the per-gene totals do not depend on how the work is split between
// threads; floating point touches only the totals, once per gene, in a fixed
// order. Every output is therefore bit for bit the same for any num_threads.
#include <omp.h>

#include <algorithm>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"

namespace {

using kv::Arr;
namespace ck = kv::corekit;

// What a float that has no unsigned 64-bit value (NaN, infinity, out of
// range) counts as.
constexpr uint64_t no_value = uint64_t(1) << 63;

// A stored value as the unsigned 64-bit integer that is summed: signed
// integers sign-extended, floats truncated toward zero modulo 2^64.
template <class D>
inline uint64_t value_of(D x) {
    if constexpr (std::is_floating_point_v<D>)
        return kv::trunc_wrap_to_u64_or(x, no_value);
    else if constexpr (std::is_signed_v<D>)
        return uint64_t(int64_t(x));
    else
        return uint64_t(x);
}

// ---- argument checks ----------------------------------------------------------
// Only what is visible in O(1) and would otherwise read or write outside an
// array; the matrix itself is the caller's to get right.

template <class A>
void require_length(const A& a, uint64_t needed, const char* name) {
    if (needed > 0) kv::require_size(a, needed, name);
}

// The entries up to indptr's last one must exist in `a`.
template <class A, class I>
void require_entries(const A& a, const Arr<const I>& indptr, const char* name) {
    if (indptr.size) kv::require_stored(a, indptr[indptr.size - 1], name, "indptr");
}

// indptr must describe at least `rows` rows.
template <class I>
void require_rows(const Arr<const I>& indptr, uint64_t rows) {
    kv::require_array(indptr, "indptr");
    if (indptr.size == 0 || rows > indptr.size - 1)
        kv::raisef(PyExc_ValueError, "indptr has %llu elements, too few for %llu rows", (unsigned long long)indptr.size,
                   (unsigned long long)rows);
}

// ---- per-gene final formulas --------------------------------------------------

struct Divisors {
    uint64_t n;
    float inv_n;
    double inv_pairs;

    explicit Divisors(uint64_t num_cells)
        : n(num_cells), inv_n(1.0f / kv::to_f32(num_cells)), inv_pairs(1.0 / double(num_cells * (num_cells - 1))) {}

    // Mean and sample variance (n Q - S^2) / (n (n - 1)) of n values.
    void write(uint64_t S, uint64_t Q, float& mean, float& var) const {
        mean = kv::to_f32(S) * inv_n;
        var = float((double(Q) * double(n) - double(S) * double(S)) * inv_pairs);
    }
};

// Sums of min(value, c) and its square: each of the N clipped values counts c.
inline void write_clipped(uint64_t N, uint64_t S, uint64_t Q, float c, float& sum, float& sum_of_squares) {
    const float nc = kv::to_f32(N) * c;
    sum = nc + kv::to_f32(S);
    sum_of_squares = nc * c + kv::to_f32(Q);
}

// ---- CSR accumulation -----------------------------------------------------------

// A gene's integer totals in one record, so that adding an entry touches one
// cache line: sum, sum of squares, and the stored-entry count (mean and
// variance) or the out-of-range count (clipped sums).
struct Totals {
    uint64_t sum, sum_of_squares, count;
};

// The gene of entry j (the low 32 bits of its index), checked against the
// `genes` the totals hold.
template <class I>
inline uint32_t gene_of(const I* indices, uint64_t j, uint32_t genes) {
    return uint32_t(kv::checked_index(indices[j], genes, "indices", kv::low32));
}

struct MeanVarAdd {
    Totals* t;
    uint32_t genes;

    template <class D, class I>
    void operator()(const D* data, const I* indices, uint64_t j) const {
        Totals& g = t[gene_of(indices, j, genes)];
        const uint64_t v = value_of(data[j]);
        g.sum += v;
        g.sum_of_squares += v * v;
        ++g.count;
    }
};

struct ClipAdd {
    Totals* t;
    const float* clip;
    uint32_t genes;

    template <class D, class I>
    void operator()(const D* data, const I* indices, uint64_t j) const {
        const uint32_t gene = gene_of(indices, j, genes);
        Totals& g = t[gene];
        const uint64_t v = value_of(data[j]);
        // The converted integer is compared, in its float32 form. Adding 0
        // for a clipped value keeps the loop free of unpredictable branches.
        const bool out = kv::to_f32(v) > clip[gene];
        const uint64_t kept = v & (uint64_t(out) - 1);
        g.count += out;
        g.sum += kept;
        g.sum_of_squares += kept * kept;
    }
};

// The rows a call may address and the entries they may span.
struct RowBounds {
    uint64_t rows, stored;
};

template <class I, class D>
inline RowBounds row_bounds(const Arr<const I>& indptr, const Arr<const I>& indices, const Arr<const D>& data) {
    return {indptr.size ? indptr.size - 1 : 0, std::min(indices.size, data.size)};
}

// The row of a cell number (its low 32 bits); a row whose end is not above
// its start adds nothing, any other must lie within the stored entries.
template <class Add, class D, class I, class C>
inline void add_row(const Add& add, const D* data, const I* indices, const I* indptr, C cell, RowBounds b,
                    const char* rows_name) {
    const kv::Span sp = kv::checked_span_or_empty(indptr, kv::checked_index(cell, b.rows, rows_name, kv::low32),
                                                  b.stored, "indptr");
    for (uint64_t j = sp.begin; j < sp.end; ++j) add(data, indices, j);
}

// Per-gene totals of one team thread, sized and zeroed by that thread on its
// first share. Shares run by the same thread add into the same totals: they
// are exact, so this gives what per-share totals would.
struct ThreadTotals {
    std::vector<Totals> genes;
    bool ready = false;

    Totals* size(uint32_t G) {
        if (!ready) {
            genes.assign(G, Totals{0, 0, 0});
            ready = true;
        }
        return genes.data();
    }
};

// Totals of gene g over every thread that accumulated, in thread order.
inline Totals gene_totals(const std::vector<ThreadTotals>& threads, uint32_t g) {
    Totals r{0, 0, 0};
    for (const auto& t : threads) {
        if (!t.ready) continue;
        r.sum += t.genes[g].sum;
        r.sum_of_squares += t.genes[g].sum_of_squares;
        r.count += t.genes[g].count;
    }
    return r;
}

template <class D, class I>
void gene_mean_and_variance_csr(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr,
                                Arr<const int64_t> cell_indices, uint64_t num_cells, uint32_t num_dataset_genes,
                                Arr<float> mean, Arr<float> var, Arr<uint32_t> nonzero_count, uint32_t num_threads) {
    const uint32_t G = num_dataset_genes;
    const bool all = cell_indices.empty();
    const uint64_t num_elements = indices.size;
    require_length(mean, G, "mean");
    require_length(var, G, "var");
    require_length(nonzero_count, G, "nonzero_count");
    if (all) {
        require_length(data, num_elements, "data");
    } else if (num_cells > 0) {
        require_length(cell_indices, num_cells, "cell_indices");
        require_rows(indptr, 1);
        require_entries(data, indptr, "data");
        require_entries(indices, indptr, "indices");
    }
    const Divisors div(num_cells);
    const RowBounds bounds = row_bounds(indptr, indices, data);
    const uint64_t work = all ? num_elements : num_cells;
    const uint32_t T = kv::team_size(num_threads, work);

    if (T <= 1) {
        if (G == 0) kv::raise_null_array();
        std::vector<Totals> totals(G, Totals{0, 0, 0});
        const MeanVarAdd add{totals.data(), G};
        if (all) {
            for (uint64_t k = 0; k < num_elements; ++k) add(data.data, indices.data, k);
        } else {
            for (uint64_t i = 0; i < num_cells; ++i)
                add_row(add, data.data, indices.data, indptr.data, cell_indices[i], bounds, "cell_indices");
        }
        std::fill(nonzero_count.begin() + G, nonzero_count.end(), 0u);  // the serial path clears the tail too
        for (uint32_t g = 0; g < G; ++g) {
            div.write(totals[g].sum, totals[g].sum_of_squares, mean[g], var[g]);
            nonzero_count[g] = uint32_t(totals[g].count);
        }
        return;
    }

    // No genes: nothing to write, and a valid batch has no entry to visit.
    if (G == 0) return;
    // One team: the members' integer totals (exact, so any chunking and any
    // member gives the same sums), then the merge by genes. A failure leaves
    // the outputs untouched: only the merge writes them.
    std::vector<ThreadTotals> threads(T);
    const uint32_t chunks = kv::spread_chunks(T, work), gene_chunks = kv::spread_chunks(T, G);
    kv::ErrorSlot err;
    kv::run_pool_phases(T, err, [&](kv::PoolTeam& team) {
        team.phase(chunks, [&](uint64_t k, uint32_t member) {
            const MeanVarAdd add{threads[member].size(G), G};
            const kv::Block b = kv::ceil_block(work, chunks, uint32_t(k));
            if (all) {
                for (uint64_t j = b.begin; j < b.end; ++j) add(data.data, indices.data, j);
            } else {
                for (uint64_t i = b.begin; i < b.end; ++i)
                    add_row(add, data.data, indices.data, indptr.data, cell_indices[i], bounds, "cell_indices");
            }
        });
        team.phase(gene_chunks, [&](uint64_t k) {
            const kv::Block b = kv::ceil_block(G, gene_chunks, uint32_t(k));
            for (uint64_t g = b.begin; g < b.end; ++g) {
                const Totals t = gene_totals(threads, uint32_t(g));
                div.write(t.sum, t.sum_of_squares, mean[g], var[g]);
                nonzero_count[g] = uint32_t(t.count);
            }
        });
    });
    err.rethrow_if_failed();
}

template <class D, class I>
void clipped_sum_csr(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, uint64_t num_cells,
                     uint32_t num_dataset_genes, Arr<const int64_t> cell_indices, Arr<const float> clip_val,
                     Arr<float> batch_counts_sum, Arr<float> squared_batch_counts_sum, uint32_t num_threads) {
    const uint32_t G = num_dataset_genes;
    const bool listed = !cell_indices.empty();
    require_length(clip_val, G, "clip_val");
    require_length(batch_counts_sum, G, "batch_counts_sum");
    require_length(squared_batch_counts_sum, G, "squared_batch_counts_sum");
    // Both paths visit what the serial path visits: every listed cell, or
    // rows 0 .. num_cells - 1.
    const uint64_t rows = listed ? 1 : num_cells;
    if (rows > 0) {
        require_rows(indptr, rows);
        require_entries(data, indptr, "data");
        require_entries(indices, indptr, "indices");
    }
    const uint32_t T = kv::team_size(num_threads, num_cells);
    const RowBounds bounds = row_bounds(indptr, indices, data);

    if (T <= 1) {
        if (G == 0) kv::raise_null_array();
        std::vector<Totals> totals(G, Totals{0, 0, 0});
        const ClipAdd add{totals.data(), clip_val.data, G};
        if (listed) {
            for (uint64_t i = 0; i < cell_indices.size; ++i)
                add_row(add, data.data, indices.data, indptr.data, cell_indices[i], bounds, "cell_indices");
        } else {
            for (uint64_t cell = 0; cell < num_cells; ++cell)
                add_row(add, data.data, indices.data, indptr.data, uint32_t(cell), bounds, "num_cells");
        }
        for (uint32_t g = 0; g < G; ++g)
            write_clipped(totals[g].count, totals[g].sum, totals[g].sum_of_squares, clip_val[g], batch_counts_sum[g],
                          squared_batch_counts_sum[g]);
        return;
    }

    if (G == 0) return;
    // One team, as for the mean and variance.
    std::vector<ThreadTotals> threads(T);
    const uint32_t chunks = kv::spread_chunks(T, listed ? cell_indices.size : num_cells);
    const uint32_t gene_chunks = kv::spread_chunks(T, G);
    kv::ErrorSlot err;
    kv::run_pool_phases(T, err, [&](kv::PoolTeam& team) {
        team.phase(chunks, [&](uint64_t k, uint32_t member) {
            const ClipAdd s{threads[member].size(G), clip_val.data, G};
            if (listed) {
                const kv::Block b = kv::ceil_block(cell_indices.size, chunks, uint32_t(k));
                for (uint64_t i = b.begin; i < b.end; ++i)
                    add_row(s, data.data, indices.data, indptr.data, cell_indices[i], bounds, "cell_indices");
            } else {
                // Rows 0 .. num_cells - 1, split by stored entries.
                const ck::RowRange r = ck::get_thread_offset(indptr.data, int64_t(num_cells + 1), uint32_t(k), chunks);
                for (uint32_t cell = r.start; cell < r.end; ++cell)
                    add_row(s, data.data, indices.data, indptr.data, cell, bounds, "num_cells");
            }
        });
        team.phase(gene_chunks, [&](uint64_t k) {
            const kv::Block b = kv::ceil_block(G, gene_chunks, uint32_t(k));
            for (uint64_t g = b.begin; g < b.end; ++g) {
                const Totals t = gene_totals(threads, uint32_t(g));
                write_clipped(t.count, t.sum, t.sum_of_squares, clip_val[g], batch_counts_sum[g],
                              squared_batch_counts_sum[g]);
            }
        });
    });
    err.rethrow_if_failed();
}

// ---- CSC: one gene per column, each finished by one thread ------------------

// What a column kernel may address: the entries its columns span and the
// cells of cell_mask.
struct ColumnBounds {
    uint64_t stored, cells;
};

template <bool Masked, class D, class I>
void mean_var_columns(const D* data, const I* indices, const I* indptr, const char* mask, uint32_t first,
                      uint32_t end, uint64_t* sum, uint64_t* sum_of_squares, uint32_t* count, ColumnBounds b) {
    for (uint32_t g = first; g < end; ++g) {
        uint64_t s = 0, q = 0, n = 0;
        const kv::Span sp = kv::checked_span_or_empty(indptr, g, b.stored, "indptr");
        for (uint64_t i = sp.begin; i < sp.end; ++i) {
            if constexpr (Masked) {
                if (!mask[kv::checked_index(indices[i], b.cells, "indices")]) continue;
            }
            const uint64_t v = value_of(data[i]);
            ++n;
            s += v;
            q += v * v;
        }
        sum[g] = s;
        sum_of_squares[g] = q;
        count[g] = uint32_t(n);
    }
}

template <bool Masked, class D, class I>
void clipped_columns(const D* data, const I* indices, const I* indptr, const char* mask, const float* clip,
                     uint32_t first, uint32_t end, uint64_t* sum, uint64_t* sum_of_squares, uint64_t* out_of_range,
                     ColumnBounds b) {
    for (uint32_t g = first; g < end; ++g) {
        uint64_t s = 0, q = 0, n = 0;
        const float c = clip[g];
        const kv::Span sp = kv::checked_span_or_empty(indptr, g, b.stored, "indptr");
        for (uint64_t i = sp.begin; i < sp.end; ++i) {
            if constexpr (Masked) {
                if (!mask[kv::checked_index(indices[i], b.cells, "indices", kv::low32)]) continue;
            }
            const uint64_t v = value_of(data[i]);
            const bool out = kv::to_f32(v) > c;
            const uint64_t kept = v & (uint64_t(out) - 1);
            n += out;
            s += kept;
            q += kept * kept;
        }
        sum[g] = s;
        sum_of_squares[g] = q;
        out_of_range[g] = n;
    }
}

// Runs columns(first, end) over genes 0 .. G - 1: serially for T <= 1,
// otherwise in column ranges (a few per thread) balanced by stored entries.
// Entries the columns may span: data's, and indices' too when the mask reads
// them.
template <class D, class I>
inline ColumnBounds column_bounds(const Arr<const D>& data, const Arr<const I>& indices, const Arr<char>& mask,
                                  bool masked) {
    return {masked ? std::min(data.size, indices.size) : data.size, mask.size};
}

template <class I, class Columns>
void over_columns(const Arr<const I>& indptr, uint32_t G, uint32_t T, Columns&& columns) {
    if (T <= 1) {
        columns(0u, G);
        return;
    }
    const uint32_t chunks = kv::spread_chunks(T, G);
    kv::ErrorSlot err;
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
        const ck::RowRange r = ck::get_thread_offset(indptr.data, int64_t(indptr.size), c, chunks);
        columns(r.start, r.end);
    });
    err.rethrow_if_failed();
}

template <class D, class I>
void gene_mean_and_variance_csc(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> cell_mask,
                                uint64_t num_cells, uint32_t num_dataset_genes, Arr<float> mean, Arr<float> var,
                                Arr<uint32_t> nonzero_count, uint32_t num_threads) {
    const uint32_t G = num_dataset_genes;
    if (G == 0) kv::raise_null_array();
    kv::require_array(indptr, "indptr");
    if (indptr.size != uint64_t(G) + 1)
        kv::raisef(PyExc_ValueError, "indptr must have num_dataset_genes + 1 = %llu elements, not %llu",
                   (unsigned long long)G + 1, (unsigned long long)indptr.size);
    require_length(mean, G, "mean");
    require_length(var, G, "var");
    require_length(nonzero_count, G, "nonzero_count");
    const bool masked = !cell_mask.empty();
    require_entries(data, indptr, "data");
    if (masked) require_entries(indices, indptr, "indices");

    std::vector<uint64_t> sum(G), sum_of_squares(G);
    const Divisors div(num_cells);
    const ColumnBounds bounds = column_bounds(data, indices, cell_mask, masked);
    const uint32_t T = kv::team_size(num_threads, G);
    over_columns(indptr, G, T, [&](uint32_t first, uint32_t end) {
        if (masked)
            mean_var_columns<true>(data.data, indices.data, indptr.data, cell_mask.data, first, end, sum.data(),
                                   sum_of_squares.data(), nonzero_count.data, bounds);
        else
            mean_var_columns<false>(data.data, indices.data, indptr.data, cell_mask.data, first, end, sum.data(),
                                    sum_of_squares.data(), nonzero_count.data, bounds);
    });
    for (uint32_t g = 0; g < G; ++g) div.write(sum[g], sum_of_squares[g], mean[g], var[g]);
}

template <class D, class I>
void clipped_sum_csc(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> cell_mask,
                     Arr<const float> clip_val, Arr<float> batch_counts_sum, Arr<float> squared_batch_counts_sum,
                     uint32_t num_threads) {
    // The gene count comes from indptr, which therefore needs an entry.
    require_length(indptr, 1, "indptr");
    const uint32_t G = uint32_t(indptr.size - 1);
    if (G == 0) kv::raise_null_array();
    require_length(clip_val, G, "clip_val");
    require_length(batch_counts_sum, G, "batch_counts_sum");
    require_length(squared_batch_counts_sum, G, "squared_batch_counts_sum");
    const bool masked = !cell_mask.empty();
    require_entries(data, indptr, "data");
    if (masked) require_entries(indices, indptr, "indices");

    std::vector<uint64_t> sum(G), sum_of_squares(G), out_of_range(G);
    const ColumnBounds bounds = column_bounds(data, indices, cell_mask, masked);
    const uint32_t T = kv::team_size(num_threads, G);
    over_columns(indptr, G, T, [&](uint32_t first, uint32_t end) {
        if (masked)
            clipped_columns<true>(data.data, indices.data, indptr.data, cell_mask.data, clip_val.data, first, end,
                                  sum.data(), sum_of_squares.data(), out_of_range.data(), bounds);
        else
            clipped_columns<false>(data.data, indices.data, indptr.data, cell_mask.data, clip_val.data, first, end,
                                   sum.data(), sum_of_squares.data(), out_of_range.data(), bounds);
    });
    for (uint32_t g = 0; g < G; ++g)
        write_clipped(out_of_range[g], sum[g], sum_of_squares[g], clip_val[g], batch_counts_sum[g],
                      squared_batch_counts_sum[g]);
}

// ---- function declarations -------------------------------------------------------------

KV_GENERIC(gene_mean_and_variance_csr, kv::data_and_index, "data", "indices", "indptr", "cell_indices", "num_cells",
           "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads");
KV_GENERIC(gene_mean_and_variance_csc, kv::data_and_index, "data", "indices", "indptr", "cell_mask", "num_cells",
           "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads");
KV_GENERIC(clipped_sum_csr, kv::data_and_index, "data", "indices", "indptr", "num_cells", "num_dataset_genes",
           "cell_indices", "clip_val", "batch_counts_sum", "squared_batch_counts_sum", "num_threads");
KV_GENERIC(clipped_sum_csc, kv::data_and_index, "data", "indices", "indptr", "cell_mask", "clip_val",
           "batch_counts_sum", "squared_batch_counts_sum", "num_threads");

int module_body(PyObject* module) {
    ck::bind({ck::get_thread_offset_i32, ck::get_thread_offset_i64});
    kv::add_function<gene_mean_and_variance_csr_fn>(module);
    kv::add_function<gene_mean_and_variance_csc_fn>(module);
    kv::add_function<clipped_sum_csr_fn>(module);
    kv::add_function<clipped_sum_csc_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
