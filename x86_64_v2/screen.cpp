// screen: per-cell quality-control metrics (total count, stored genes,
// mitochondrial fraction) and per-cell masks (mitochondrial fraction, MALAT1
// detection) over count matrices held by rows or by columns.
//
// Counts are unsigned 32-bit and wrap, so every sum is independent of the
// order of its terms: the serial path, each thread split and the column
// kernels' merge of private counters all give the same bits.
#include <smmintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"

namespace {

using kv::Arr;

// Stored values count as their low32_count.
using kv::low32_count;

inline float fraction(uint32_t mt_sum, uint32_t row_sum) { return float(mt_sum) / float(row_sum); }

// The mask rule: counts present and fraction not above the threshold. The
// comparison form makes a NaN threshold fail every cell, on every path.
inline char mito_pass(uint32_t mt_sum, uint32_t row_sum, float max_mito_fraction) {
    if (row_sum == 0) return 0;
    return max_mito_fraction >= fraction(mt_sum, row_sum) ? 1 : 0;
}

struct RowSums {
    uint32_t row, mt;
};

// A mitochondrial byte as an all-ones or all-zeros mask, so the inner loop
// has no branch.
inline uint32_t mt_bits(char b) { return b != 0 ? 0xFFFFFFFFu : 0u; }

// Total and mitochondrial sum of one row's counts, modulo 2^32. Floats go
// four (two) at a time through the packed truncation, which yields INT32_MIN
// for anything outside the int32 range or NaN; such a group is redone by the
// scalar rule (which also gives INT32_MIN's own bits for -2^31).
template <class D, class I>
inline RowSums sum_row(const D* data, const I* indices, const char* mt_genes, uint64_t num_genes, int64_t start,
                       int64_t end) {
    // Each stored gene is checked against mt_genes as it is read.
    auto mt_byte = [&](int64_t k) {
        return uint32_t(uint8_t(mt_genes[kv::checked_index(indices[k], num_genes, "indices")]));
    };
    auto mt_of = [&](int64_t k) { return mt_bits(char(mt_byte(k))); };
    uint32_t row = 0, mt = 0;
    int64_t k = start;
    if constexpr (std::is_floating_point_v<D>) {
        constexpr int64_t lanes = sizeof(D) == 4 ? 4 : 2;
        const __m128i indefinite = _mm_set1_epi32(INT32_MIN), zero = _mm_setzero_si128();
        __m128i row_acc = _mm_setzero_si128(), mt_acc = _mm_setzero_si128();
        for (; k + lanes <= end; k += lanes) {
            kv::read_ahead(uint64_t(k), uint64_t(end), indices, data);
            // The group's mitochondrial bytes packed into one word, widened
            // to lanes and turned into all-ones masks: fewer instructions
            // than inserting four masks one by one.
            uint32_t packed = mt_byte(k) | mt_byte(k + 1) << 8;
            __m128i t;
            if constexpr (sizeof(D) == 4) {
                packed |= mt_byte(k + 2) << 16 | mt_byte(k + 3) << 24;
                t = _mm_cvttps_epi32(_mm_loadu_ps(data + k));
            } else {
                t = _mm_cvttpd_epi32(_mm_loadu_pd(data + k));  // upper two lanes are 0
            }
            const __m128i m = _mm_cmpgt_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(int(packed))), zero);
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(t, indefinite))) {
                for (int64_t j = k; j < k + lanes; ++j) {
                    const uint32_t c = low32_count(data[j]);
                    row += c;
                    mt += c & mt_of(j);
                }
            } else {
                row_acc = _mm_add_epi32(row_acc, t);
                mt_acc = _mm_add_epi32(mt_acc, _mm_and_si128(t, m));
            }
        }
        alignas(16) uint32_t r[4], q[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(r), row_acc);
        _mm_store_si128(reinterpret_cast<__m128i*>(q), mt_acc);
        row += r[0] + r[1] + r[2] + r[3];
        mt += q[0] + q[1] + q[2] + q[3];
    }
    for (; k < end; ++k) {
        const uint32_t c = low32_count(data[k]);
        row += c;
        mt += c & mt_of(k);
    }
    return {row, mt};
}

// The number of stored entries, indptr[last]. An empty indptr has no last
// entry and would make the row count wrap.
template <class I>
inline int64_t checked_nnz(const Arr<const I>& indptr) {
    kv::require_array(indptr, "indptr");
    if (indptr.size == 0) kv::raise(PyExc_ValueError, "indptr must have at least one element");
    return int64_t(indptr[indptr.size - 1]);
}

// An array read or written at positions below `needed` must hold them; with
// nothing needed, None (an empty view) is fine.
// Row r's entries, checked to lie within the `stored` entries the arrays hold.
template <class I>
inline kv::Span row_span(const Arr<const I>& indptr, uint32_t r, uint64_t stored) {
    return kv::checked_span(indptr.data, r, stored, "indptr");
}

template <class A>
inline void require_entries(const A& a, int64_t needed, const char* name) {
    if (needed > 0) kv::require_size(a, uint64_t(needed), name);
}

// Rows (or columns) of logical share t of T, balanced by stored entries.
template <class I>
inline kv::corekit::RowRange share_range(const Arr<const I>& indptr, uint32_t t, uint32_t T) {
    return kv::corekit::get_thread_offset(indptr.data, int64_t(indptr.size), t, T);
}

// Runs rows(begin, end) over all N rows: serially, or in row ranges (a few
// per thread) balanced by stored entries.
template <class I, class Rows>
void for_row_ranges(const Arr<const I>& indptr, uint32_t N, uint32_t num_threads, Rows&& rows) {
    const uint32_t T = kv::team_size(num_threads, N);
    if (T <= 1) {
        rows(0, N);
        return;
    }
    const uint32_t chunks = kv::spread_chunks(T, N);
    kv::ErrorSlot err;
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
        auto range = share_range(indptr, c, chunks);
        rows(range.start, range.end);
    });
    err.rethrow_if_failed();
}

// ---- metrics ----------------------------------------------------------------

template <class D, class I>
void screen_metrics_csr(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> mt_genes,
                        Arr<uint32_t> num_counts, Arr<uint32_t> num_genes_per_cell, Arr<float> mito_fraction,
                        uint32_t num_threads) {
    const int64_t nnz = checked_nnz(indptr);
    const uint32_t N = uint32_t(indptr.size - 1);
    require_entries(data, nnz, "data");
    require_entries(indices, nnz, "indices");
    require_entries(mt_genes, std::min<int64_t>(nnz, 1), "mt_genes");
    require_entries(num_counts, N, "num_counts");
    require_entries(num_genes_per_cell, N, "num_genes_per_cell");
    require_entries(mito_fraction, N, "mito_fraction");

    const uint64_t stored = std::min(data.size, indices.size);
    auto rows = [&](uint32_t begin, uint32_t end) {
        for (uint32_t r = begin; r < end; ++r) {
            const kv::Span sp = row_span(indptr, r, stored);
            const int64_t start = int64_t(sp.begin), stop = int64_t(sp.end);
            auto s = sum_row(data.data, indices.data, mt_genes.data, mt_genes.size, start, stop);
            num_counts[r] = s.row;
            num_genes_per_cell[r] = uint32_t(uint64_t(stop - start));
            mito_fraction[r] = fraction(s.mt, s.row);
        }
    };
    for_row_ranges(indptr, N, num_threads, rows);
}

// Private per-cell counters of the column kernels. The columns are cut into
// chunks by stored entries, but counters exist only per team member (at most
// one per processor): their size is at most W x num_cells whatever
// num_threads asks for. The counts are integers, so which member adds which
// chunk changes no bit.
inline uint32_t scratch_workers(uint32_t T) { return std::min<uint32_t>(T, uint32_t(std::max(1, omp_get_num_procs()))); }

// Adds one column's counts into per-cell totals (and mitochondrial sums).
template <class D, class I>
inline void scatter_sums(const D* data, const I* indices, int64_t start, int64_t end, bool mito, uint32_t* row_sums,
                         uint32_t* mt_sums, uint64_t num_cells) {
    kv::for_checked_counts(indices, data, uint64_t(start), uint64_t(end), num_cells, "indices",
                           [&](uint64_t c, uint32_t v) {
        row_sums[c] += v;
        if (mito) mt_sums[c] += v;
    });
}

// The same, with the cell's total and stored-entry count side by side
// (pairs[2c], pairs[2c + 1]), so that each entry touches one cache line.
template <class D, class I>
inline void scatter_pairs(const D* data, const I* indices, int64_t start, int64_t end, bool mito, uint32_t* pairs,
                          uint32_t* mt_sums, uint64_t num_cells) {
    kv::for_checked_counts(indices, data, uint64_t(start), uint64_t(end), num_cells, "indices",
                           [&](uint64_t c, uint32_t v) {
        pairs[2 * c] += v;
        pairs[2 * c + 1] += 1;
        if (mito) mt_sums[c] += v;
    });
}

// Shared argument checks of the column kernels; returns the number of genes.
template <class D, class I>
inline uint32_t check_columns(const Arr<const D>& data, const Arr<const I>& indices, const Arr<const I>& indptr,
                              const Arr<char>& mt_genes, uint64_t num_cells, const char* cells_name) {
    const int64_t nnz = checked_nnz(indptr);
    require_entries(data, nnz, "data");
    require_entries(indices, nnz, "indices");
    const uint32_t num_genes = uint32_t(indptr.size - 1);
    require_entries(mt_genes, num_genes, "mt_genes");
    // Every stored entry names a cell below num_cells.
    if (nnz > 0 && num_cells == 0) kv::raisef(PyExc_ValueError, "%s is empty, but the matrix stores entries", cells_name);
    return num_genes;
}

template <class D, class I>
void screen_metrics_csc(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> mt_genes,
                        Arr<uint32_t> num_counts, Arr<uint32_t> num_genes_per_cell, Arr<float> mito_fraction,
                        uint32_t num_threads) {
    const uint64_t num_cells = num_counts.size;
    const uint32_t num_genes = check_columns(data, indices, indptr, mt_genes, num_cells, "num_counts");
    require_entries(num_genes_per_cell, num_cells, "num_genes_per_cell");
    require_entries(mito_fraction, num_cells, "mito_fraction");

    const uint64_t stored = std::min(data.size, indices.size);
    auto walk = [&](uint32_t begin, uint32_t end, uint32_t* pairs, uint32_t* mt_sums) {
        for (uint32_t g = begin; g < end; ++g) {
            const kv::Span sp = row_span(indptr, g, stored);
            scatter_pairs(data.data, indices.data, int64_t(sp.begin), int64_t(sp.end), mt_genes[g] != 0, pairs, mt_sums,
                          num_cells);
        }
    };
    const uint32_t T = kv::team_size(num_threads, num_genes);
    if (T <= 1) {
        std::vector<uint32_t> pairs(2 * num_cells), mt_sums(num_cells);
        walk(0, num_genes, pairs.data(), mt_sums.data());
        for (uint64_t c = 0; c < num_cells; ++c) {
            num_counts[c] = pairs[2 * c];
            num_genes_per_cell[c] = pairs[2 * c + 1];
            mito_fraction[c] = fraction(mt_sums[c], pairs[2 * c]);
        }
    } else {
        const uint32_t W = scratch_workers(T);
        const uint32_t chunks = kv::spread_chunks(W, num_genes), merges = kv::spread_chunks(W, num_cells);
        std::vector<std::vector<uint32_t>> thread_pairs(W), thread_mt_sums(W);
        kv::ErrorSlot err;
        kv::run_pool_phases(W, err, [&](kv::PoolTeam& team) {
            team.phase(chunks, [&](uint64_t k, uint32_t m) {
                if (thread_pairs[m].size() != 2 * num_cells) {
                    thread_pairs[m].assign(2 * num_cells, 0u);
                    thread_mt_sums[m].assign(num_cells, 0u);
                }
                auto range = share_range(indptr, uint32_t(k), chunks);
                walk(range.start, range.end, thread_pairs[m].data(), thread_mt_sums[m].data());
            });
            if (num_cells == 0) return;
            team.phase(merges, [&](uint64_t s) {
                auto block = kv::ceil_block(num_cells, merges, uint32_t(s));
                for (uint64_t c = block.begin; c < block.end; ++c) {
                    uint32_t row = 0, mt = 0, genes = 0;
                    for (uint32_t w = 0; w < W; ++w) {
                        if (thread_pairs[w].empty()) continue;  // a member that ran no chunk
                        row += thread_pairs[w][2 * c];
                        genes += thread_pairs[w][2 * c + 1];
                        mt += thread_mt_sums[w][c];
                    }
                    num_counts[c] = row;
                    num_genes_per_cell[c] = genes;
                    mito_fraction[c] = fraction(mt, row);
                }
            });
        });
        err.rethrow_if_failed();
    }
    // Entries of num_genes_per_cell past the cells are cleared on every path.
    std::fill(num_genes_per_cell.begin() + num_cells, num_genes_per_cell.end(), 0u);
}

// ---- mitochondrial-fraction masks -------------------------------------------

template <class D, class I>
void mito_mask_csr(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> mt_genes,
                   float max_mito_fraction, Arr<char> mito_mask, uint32_t num_threads) {
    const int64_t nnz = checked_nnz(indptr);
    const uint32_t N = uint32_t(indptr.size - 1);
    require_entries(data, nnz, "data");
    require_entries(indices, nnz, "indices");
    require_entries(mt_genes, std::min<int64_t>(nnz, 1), "mt_genes");
    require_entries(mito_mask, N, "mito_mask");

    const uint64_t stored = std::min(data.size, indices.size);
    auto rows = [&](uint32_t begin, uint32_t end) {
        for (uint32_t r = begin; r < end; ++r) {
            const kv::Span sp = row_span(indptr, r, stored);
            auto s = sum_row(data.data, indices.data, mt_genes.data, mt_genes.size, int64_t(sp.begin), int64_t(sp.end));
            mito_mask[r] = mito_pass(s.mt, s.row, max_mito_fraction);
        }
    };
    for_row_ranges(indptr, N, num_threads, rows);
}

template <class D, class I>
void mito_mask_csc(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> mt_genes,
                   float max_mito_fraction, Arr<char> mito_mask, uint32_t num_threads) {
    const uint64_t num_cells = mito_mask.size;
    const uint32_t num_genes = check_columns(data, indices, indptr, mt_genes, num_cells, "mito_mask");

    const uint64_t stored = std::min(data.size, indices.size);
    auto walk = [&](uint32_t begin, uint32_t end, uint32_t* row_sums, uint32_t* mt_sums) {
        for (uint32_t g = begin; g < end; ++g) {
            const kv::Span sp = row_span(indptr, g, stored);
            scatter_sums(data.data, indices.data, int64_t(sp.begin), int64_t(sp.end), mt_genes[g] != 0, row_sums,
                         mt_sums, num_cells);
        }
    };
    const uint32_t T = kv::team_size(num_threads, num_genes);
    if (T <= 1) {
        std::vector<uint32_t> row_sums(num_cells), mt_sums(num_cells);
        walk(0, num_genes, row_sums.data(), mt_sums.data());
        for (uint64_t c = 0; c < num_cells; ++c) mito_mask[c] = mito_pass(mt_sums[c], row_sums[c], max_mito_fraction);
        return;
    }

    const uint32_t W = scratch_workers(T);
    const uint32_t chunks = kv::spread_chunks(W, num_genes), merges = kv::spread_chunks(W, num_cells);
    // Counters of the members that ran a chunk (the others stay empty).
    std::vector<std::vector<uint32_t>> thread_row_sums(W), thread_mt_sums(W);
    kv::ErrorSlot err;
    kv::run_pool_phases(W, err, [&](kv::PoolTeam& team) {
        team.phase(chunks, [&](uint64_t k, uint32_t m) {
            if (thread_row_sums[m].size() != num_cells) {
                thread_row_sums[m].assign(num_cells, 0u);
                thread_mt_sums[m].assign(num_cells, 0u);
            }
            auto range = share_range(indptr, uint32_t(k), chunks);
            walk(range.start, range.end, thread_row_sums[m].data(), thread_mt_sums[m].data());
        });
        if (num_cells == 0) return;
        team.phase(merges, [&](uint64_t s) {
            auto block = kv::ceil_block(num_cells, merges, uint32_t(s));
            for (uint64_t c = block.begin; c < block.end; ++c) {
                uint32_t row = 0, mt = 0;
                for (uint32_t w = 0; w < W; ++w) {
                    if (thread_row_sums[w].empty()) continue;
                    row += thread_row_sums[w][c];
                    mt += thread_mt_sums[w][c];
                }
                mito_mask[c] = mito_pass(mt, row, max_mito_fraction);
            }
        });
    });
    err.rethrow_if_failed();
}

// ---- MALAT1 masks -----------------------------------------------------------

enum class Search { binary, scan, check };

// Order flags of one share: cleared, never set.
struct OrderFlags {
    bool canonical = true, sorted = true;
};

template <Search S, class I>
inline char malat1_row(const I* indices, int64_t start, int64_t end, I target, OrderFlags& flags) {
    if constexpr (S == Search::binary) {
        int64_t first = start, count = end - start;
        while (count > 0) {
            const int64_t half = count / 2;
            if (indices[first + half] < target) {
                first += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return first < end && indices[first] == target ? 1 : 0;
    } else if constexpr (S == Search::scan) {
        // Blocks of vectorised compares; the scan stops after the block of
        // the first match.
        constexpr int64_t block = 64;
        for (int64_t k = start; k < end; k += block) {
            const int64_t stop = std::min(end, k + block);
            I found = 0;
            for (int64_t j = k; j < stop; ++j) found |= I(indices[j] == target);
            if (found) return 1;
        }
        return 0;
    } else {
        if (end <= start) return 0;
        // OR reductions of whole-width comparisons, which vectorise.
        I found = indices[start] == target, repeat = 0, descent = 0;
        for (int64_t k = start + 1; k < end; ++k) {
            const I prev = indices[k - 1], cur = indices[k];
            repeat |= I(prev >= cur);
            descent |= I(prev > cur);
            found |= I(cur == target);
        }
        flags.canonical &= repeat == 0;
        flags.sorted &= descent == 0;
        return found != 0;
    }
}

template <Search S, class I>
OrderFlags malat1_mask(const Arr<const I>& indices, const Arr<const I>& indptr, I MALAT1_index,
                       const Arr<char>& MALAT1_mask, uint32_t num_threads) {
    require_entries(indices, checked_nnz(indptr), "indices");
    const uint32_t N = uint32_t(indptr.size - 1);
    require_entries(MALAT1_mask, N, "MALAT1_mask");

    const uint64_t stored = indices.size;
    auto rows = [&](uint32_t begin, uint32_t end, OrderFlags& flags) {
        for (uint32_t r = begin; r < end; ++r) {
            const kv::Span sp = row_span(indptr, r, stored);
            MALAT1_mask[r] = malat1_row<S>(indices.data, int64_t(sp.begin), int64_t(sp.end), MALAT1_index, flags);
        }
    };
    OrderFlags flags;
    const uint32_t T = kv::team_size(num_threads, N);
    if (T <= 1) {
        rows(0, N, flags);
        return flags;
    }
    // Shared flags, only ever cleared: the result does not depend on timing.
    std::atomic<int32_t> canonical{1}, sorted{1};
    const uint32_t chunks = kv::spread_chunks(T, N);
    kv::ErrorSlot err;
    kv::run_chunks(T, chunks, err, kv::OnError::stop, [&](uint32_t c) {
        auto range = share_range(indptr, c, chunks);
        OrderFlags local;
        rows(range.start, range.end, local);
        if (!local.canonical) canonical.fetch_and(0, std::memory_order_relaxed);
        if (!local.sorted) sorted.fetch_and(0, std::memory_order_relaxed);
    });
    err.rethrow_if_failed();
    return {canonical.load() != 0, sorted.load() != 0};
}

template <class I>
void malat1_mask_csr(Arr<const I> indices, Arr<const I> indptr, I MALAT1_index, Arr<char> MALAT1_mask,
                     uint32_t num_threads) {
    malat1_mask<Search::binary>(indices, indptr, MALAT1_index, MALAT1_mask, num_threads);
}

template <class I>
void malat1_mask_csr_scan(Arr<const I> indices, Arr<const I> indptr, I MALAT1_index, Arr<char> MALAT1_mask,
                          uint32_t num_threads) {
    malat1_mask<Search::scan>(indices, indptr, MALAT1_index, MALAT1_mask, num_threads);
}

template <class I>
std::pair<bool, bool> malat1_mask_csr_check(Arr<const I> indices, Arr<const I> indptr, I MALAT1_index,
                                            Arr<char> MALAT1_mask, uint32_t num_threads) {
    auto flags = malat1_mask<Search::check>(indices, indptr, MALAT1_index, MALAT1_mask, num_threads);
    return {flags.canonical, flags.sorted};
}

// ---- function table ---------------------------------------------------------


KV_GENERIC(malat1_mask_csr, kv::index_axis_at<0>, "indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads");
KV_GENERIC(malat1_mask_csr_check, kv::index_axis_at<0>, "indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads");
KV_GENERIC(malat1_mask_csr_scan, kv::index_axis_at<0>, "indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads");
KV_GENERIC(mito_mask_csr, kv::data_and_index, "data", "indices", "indptr", "mt_genes", "max_mito_fraction",
           "mito_mask", "num_threads");
KV_GENERIC(mito_mask_csc, kv::data_and_index, "data", "indices", "indptr", "mt_genes", "max_mito_fraction",
           "mito_mask", "num_threads");
KV_GENERIC(screen_metrics_csr, kv::data_and_index, "data", "indices", "indptr", "mt_genes", "num_counts",
           "num_genes_per_cell", "mito_fraction", "num_threads");
KV_GENERIC(screen_metrics_csc, kv::data_and_index, "data", "indices", "indptr", "mt_genes", "num_counts",
           "num_genes_per_cell", "mito_fraction", "num_threads");

int module_body(PyObject* module) {
    kv::corekit::bind({kv::corekit::get_thread_offset_i32, kv::corekit::get_thread_offset_i64});
    kv::add_function<malat1_mask_csr_fn>(module);
    kv::add_function<malat1_mask_csr_check_fn>(module);
    kv::add_function<malat1_mask_csr_scan_fn>(module);
    kv::add_function<mito_mask_csr_fn>(module);
    kv::add_function<mito_mask_csc_fn>(module);
    kv::add_function<screen_metrics_csr_fn>(module);
    kv::add_function<screen_metrics_csc_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
