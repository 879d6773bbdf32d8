// normalize: per-cell totals of a CSR or CSC count matrix, scaling of every
// stored count to a common target and a single-precision log1p, by three
// methods. Everything combined across threads is an integer and every float
// sum runs in one thread in a fixed order, so no result depends on the team.
#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"

namespace {

using kv::Arr;

constexpr uint64_t two_pow63 = uint64_t(1) << 63;

// The uint64 a stored value adds to its cell's total. Integers wrap to
// unsigned; floats truncate toward zero and wrap, and NaN, the infinities and
// values outside [-2^63, 2^64) count 2^63.
template <class D>
inline uint64_t count_of(D v) {
    if constexpr (std::is_floating_point_v<D>) {
        constexpr D lo = D(-9223372036854775808.0), mid = D(9223372036854775808.0), hi = D(18446744073709551616.0);
        if (v >= lo && v < mid) return uint64_t(int64_t(v));
        if (v >= mid && v < hi) return uint64_t(int64_t(v - mid)) + two_pow63;  // v - 2^63 is exact here
        return two_pow63;
    } else if constexpr (std::is_signed_v<D>) {
        return uint64_t(int64_t(v));
    } else {
        return uint64_t(v);
    }
}

// count_of of kv::checked_block values, floats through the packed
// truncation.
template <class D>
inline void counts_of_block(const D* x, uint64_t* out) {
    constexpr int n = int(kv::checked_block);
    if constexpr (std::is_floating_point_v<D>)
        kv::packed_truncations<n>(x, out, [](D v) { return count_of(v); });
    else
        for (int j = 0; j < n; ++j) out[j] = count_of(x[j]);
}

// The float32 a stored value is scaled as: nearest float32 for every type.
template <class D>
inline float scale_of(D v) {
    return static_cast<float>(v);
}

template <class I>
inline uint64_t row_of(I index) {
    return uint64_t(int64_t(index));
}

// log1p(x) in float32 with the argument reduction applied to every input and
// no branches. The grouping below is part of the result: every step is one
// rounded float32 operation (the build forbids contraction into FMA).
[[gnu::always_inline]] inline float branchless_log1pf(float x) {
    constexpr float ln2_hi = std::bit_cast<float>(0x3F317180u);
    constexpr float ln2_lo = std::bit_cast<float>(0x3717F7D1u);
    constexpr float Lg1 = std::bit_cast<float>(0x3F2AAAAAu);
    constexpr float Lg2 = std::bit_cast<float>(0x3ECCCE13u);
    constexpr float Lg3 = std::bit_cast<float>(0x3E91E9EEu);
    constexpr float Lg4 = std::bit_cast<float>(0x3E789E26u);
    const float u = x + 1.0f;
    const uint32_t iu = std::bit_cast<uint32_t>(u) + 0x004AFB0Du;  // 1.0f - sqrt(2)/2 in bits
    const int32_t k = int32_t(iu >> 23) - 127;
    const float dk = float(k);
    const float f = std::bit_cast<float>((iu & 0x007FFFFFu) + 0x3F3504F3u) - 1.0f;
    const float c = (x - (u - 1.0f)) / u;
    const float s = f / (f + 2.0f);
    const float z = s * s;
    const float w = z * z;
    const float t1 = (w * Lg4 + Lg2) * w;
    const float t2 = (w * Lg3 + Lg1) * z;
    const float R = t1 + t2;
    const float hfsq = (f * f) * 0.5f;
    const float a = (hfsq + R) * s;
    const float b = c + dk * ln2_lo;
    return (((a + b) - hfsq) + f) + dk * ln2_hi;
}

constexpr float fixed_target = 10000.0f;

inline void require_method(uint32_t method_number) {
    if (method_number > 2) kv::raise(PyExc_ValueError, "method_number must be 0, 1 or 2");
}

// ---- rows -------------------------------------------------------------------

template <class D, class I>
struct Rows {
    const D* data;
    const I* indptr;
    float* out;
    uint64_t stored;  // entries data and normalized_data both hold

    uint64_t begin(uint32_t i) const { return row_of(indptr[i]); }
    uint64_t end(uint32_t i) const { return row_of(indptr[i + 1]); }

    // The first pass over every row: its pointers are checked here, so the
    // later passes read only rows found sound.
    uint64_t row_sum(uint32_t i) const {
        const kv::Span sp = kv::checked_span(indptr, i, stored, "indptr");
        uint64_t sum = 0;
        for (uint64_t j = sp.begin; j < sp.end; ++j) sum += count_of(data[j]);
        return sum;
    }

    void normalise(uint32_t i, float factor, uint64_t sum) const {
        const uint64_t b = begin(i), e = end(i);
        if (b >= e) return;
        const float inverse_size_factor = factor / float(sum);
        for (uint64_t j = b; j < e; ++j) out[j] = branchless_log1pf(scale_of(data[j]) * inverse_size_factor);
    }

    // Strictly in element order: this sum is part of the result.
    float new_row_sum(uint32_t i) const {
        float sum = 0.0f;
        for (uint64_t j = begin(i), e = end(i); j < e; ++j) sum = sum + out[j];
        return sum;
    }

    void rescale(uint32_t i, float factor, float new_row_sum) const {
        const uint64_t b = begin(i), e = end(i);
        if (b >= e) return;
        const float inverse_size_factor = factor / new_row_sum;
        for (uint64_t j = b; j < e; ++j) out[j] = inverse_size_factor * out[j];
    }
};

template <class D, class I>
void normalize_csr(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> SCREEN_column,
                   Arr<float> normalized_data, Arr<uint64_t> row_sums, uint64_t num_cells, uint32_t method_number,
                   uint32_t num_threads) {
    (void)indices;  // bound for the signature only: a row's columns play no part
    require_method(method_number);
    if (num_cells >= (uint64_t(1) << 32)) kv::raise(PyExc_ValueError, "num_cells must be below 2**32");
    kv::require_size(indptr, num_cells + 1, "indptr");
    kv::require_stored(data, indptr[num_cells], "data", "indptr");
    kv::require_stored(normalized_data, indptr[num_cells], "normalized_data", "indptr");
    if (num_cells) kv::require_size(row_sums, num_cells, "row_sums");
    const bool has_mask = !SCREEN_column.empty();
    if (has_mask && method_number != 0) kv::require_size(SCREEN_column, num_cells, "SCREEN_column");

    const uint32_t C = uint32_t(num_cells);
    const Rows<D, I> rows{data.data, indptr.data, normalized_data.data, std::min(data.size, normalized_data.size)};
    uint64_t* sums = row_sums.data;
    const char* mask = SCREEN_column.data;
    auto screened = [&](uint32_t c) { return !has_mask || mask[c] != 0; };

    const uint32_t T = kv::team_size(num_threads, num_cells);
    if (T <= 1) {
        if (method_number == 0) {
            for (uint32_t c = 0; c < C; ++c) {
                const uint64_t sum = rows.row_sum(c);
                sums[c] = sum;
                rows.normalise(c, fixed_target, sum);
            }
            return;
        }
        uint64_t total_sum = 0, num_screened = 0;
        for (uint32_t c = 0; c < C; ++c) {
            const uint64_t sum = rows.row_sum(c);
            sums[c] = sum;
            if (screened(c)) {
                total_sum += sum;
                ++num_screened;
            }
        }
        const float factor = float(total_sum) / float(num_screened);
        if (method_number == 1) {
            for (uint32_t c = 0; c < C; ++c) rows.normalise(c, factor, sums[c]);
            return;
        }
        std::vector<float> new_row_sums(C);
        for (uint32_t c = 0; c < C; ++c) {
            rows.normalise(c, factor, sums[c]);
            new_row_sums[c] = rows.new_row_sum(c);
        }
        float new_total_sum = 0.0f;
        for (uint32_t c = 0; c < C; ++c)
            if (screened(c)) new_total_sum = new_total_sum + new_row_sums[c];
        const float new_factor = new_total_sum / float(num_screened);
        for (uint32_t c = 0; c < C; ++c) rows.rescale(c, new_factor, new_row_sums[c]);
        return;
    }

    // Parallel path: one team for the call, its serial steps in the calling
    // thread between the phases. The row split covers exactly the first
    // num_cells rows, whatever follows in indptr, so both paths visit the
    // same rows. The partial sums per chunk are integers: any chunking gives
    // the same totals, so the chunks are a few per thread.
    const I* ip = indptr.data;
    const uint32_t chunks = kv::spread_chunks(T, num_cells);
    auto range = [&](uint64_t k) {
        return kv::corekit::get_thread_offset(ip, int64_t(num_cells + 1), uint32_t(k), chunks);
    };
    kv::ErrorSlot err;
    kv::run_pool_phases(T, err, [&](kv::PoolTeam& team) {
        if (method_number == 0) {
            team.phase(chunks, [&](uint64_t k) {
                const kv::corekit::RowRange r = range(k);
                for (uint32_t i = r.start; i < r.end; ++i) {
                    const uint64_t sum = rows.row_sum(i);
                    sums[i] = sum;
                    rows.normalise(i, fixed_target, sum);
                }
            });
            return;
        }
        std::vector<uint64_t> chunk_total_sums(chunks);
        std::vector<uint32_t> chunk_nums_screened(has_mask ? chunks : 0);
        team.phase(chunks, [&](uint64_t k) {
            const kv::corekit::RowRange r = range(k);
            uint64_t chunk_total = 0, chunk_count = 0;
            for (uint32_t i = r.start; i < r.end; ++i) {
                const uint64_t sum = rows.row_sum(i);
                sums[i] = sum;
                if (screened(i)) {
                    chunk_total += sum;
                    ++chunk_count;
                }
            }
            chunk_total_sums[k] = chunk_total;
            if (has_mask) chunk_nums_screened[k] = uint32_t(chunk_count);
        });
        uint64_t total_sum = 0, num_screened = has_mask ? 0 : num_cells;
        for (uint32_t k = 0; k < chunks; ++k) total_sum += chunk_total_sums[k];
        if (has_mask)
            for (uint32_t k = 0; k < chunks; ++k) num_screened += chunk_nums_screened[k];
        const float factor = float(total_sum) / float(num_screened);
        if (method_number == 1) {
            team.phase(chunks, [&](uint64_t k) {
                const kv::corekit::RowRange r = range(k);
                for (uint32_t i = r.start; i < r.end; ++i) rows.normalise(i, factor, sums[i]);
            });
            return;
        }
        std::vector<float> new_row_sums(C);
        team.phase(chunks, [&](uint64_t k) {
            const kv::corekit::RowRange r = range(k);
            for (uint32_t i = r.start; i < r.end; ++i) {
                rows.normalise(i, factor, sums[i]);
                new_row_sums[i] = rows.new_row_sum(i);
            }
        });
        float new_total_sum = 0.0f;
        for (uint32_t c = 0; c < C; ++c)
            if (screened(c)) new_total_sum = new_total_sum + new_row_sums[c];
        const float new_factor = new_total_sum / float(num_screened);
        team.phase(chunks, [&](uint64_t k) {
            const kv::corekit::RowRange r = range(k);
            for (uint32_t i = r.start; i < r.end; ++i) rows.rescale(i, new_factor, new_row_sums[i]);
        });
    });
    err.rethrow_if_failed();
}

// ---- columns ----------------------------------------------------------------

template <class D, class I>
void normalize_csc(Arr<const D> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> SCREEN_column,
                   Arr<float> normalized_data, Arr<uint64_t> row_sums, uint64_t num_cells, uint32_t method_number,
                   uint32_t num_threads) {
    (void)indptr;  // the stored elements are one flat list of (cell, value) pairs
    require_method(method_number);
    const uint64_t n = data.size;
    if (n) {
        kv::require_size(indices, n, "indices");
        kv::require_size(normalized_data, n, "normalized_data");
        kv::require_array(row_sums, "row_sums");
    }
    if (num_cells) kv::require_size(row_sums, num_cells, "row_sums");
    const bool has_mask = !SCREEN_column.empty();
    if (has_mask && method_number != 0) kv::require_size(SCREEN_column, num_cells, "SCREEN_column");

    const D* x = data.data;
    const I* cell = indices.data;
    float* out = normalized_data.data;
    uint64_t* sums = row_sums.data;
    const char* mask = SCREEN_column.data;
    auto screened = [&](uint64_t c) { return !has_mask || mask[c] != 0; };
    // Elements [begin, end): the per-element factors first (gathered, scalar),
    // then the log1p over a small block, which vectorises.
    auto normalise = [&](uint64_t begin, uint64_t end, float factor) {
        constexpr uint64_t block = 256;
        float scaled[block];
        for (uint64_t k0 = begin; k0 < end; k0 += block) {
            const uint64_t m = std::min(block, end - k0);
            for (uint64_t i = 0; i < m; ++i) {
                const uint64_t k = k0 + i;
                const float inverse_size_factor = factor / float(sums[row_of(cell[k])]);
                scaled[i] = scale_of(x[k]) * inverse_size_factor;
            }
            for (uint64_t i = 0; i < m; ++i) out[k0 + i] = branchless_log1pf(scaled[i]);
        }
    };
    auto rescale = [&](uint64_t k, float factor, const float* new_row_sums) {
        const float inverse_size_factor = factor / new_row_sums[row_of(cell[k])];
        out[k] = inverse_size_factor * out[k];
    };
    // Method 2's second stage up to its factor, in element then cell order.
    auto new_sums_and_factor = [&](std::vector<float>& new_row_sums, uint64_t num_screened) {
        for (uint64_t k = 0; k < n; ++k) {
            float& s = new_row_sums[row_of(cell[k])];
            s = s + out[k];
        }
        float new_total_sum = 0.0f;
        for (uint64_t c = 0; c < num_cells; ++c)
            if (screened(c)) new_total_sum = new_total_sum + new_row_sums[c];
        return new_total_sum / float(num_screened);
    };

    // The first pass reads every cell and checks it (a block of cells at a
    // time, their values converted together); the later passes read only
    // cells found sound.
    auto add_counts = [&](uint64_t* into, uint64_t begin, uint64_t end) {
        kv::for_checked_blocks(
            cell, begin, end, num_cells, "indices",
            [&](uint64_t k) {
                uint64_t v[kv::checked_block];
                counts_of_block(x + k, v);
                for (uint64_t j = 0; j < kv::checked_block; ++j) into[kv::as_index(cell[k + j])] += v[j];
            },
            [&](uint64_t k, uint64_t c) { into[c] += count_of(x[k]); });
    };
    const uint32_t T = kv::team_size(num_threads, std::min<uint64_t>(n, num_cells));
    if (T <= 1) {
        std::fill(sums, sums + row_sums.size, uint64_t(0));
        add_counts(sums, 0, n);
        float factor = fixed_target;
        uint64_t num_screened = 0;
        if (method_number != 0) {
            uint64_t total_sum = 0;
            for (uint64_t c = 0; c < num_cells; ++c)
                if (screened(c)) {
                    total_sum += sums[c];
                    ++num_screened;
                }
            factor = float(total_sum) / float(num_screened);
        }
        normalise(0, n, factor);
        if (method_number == 2) {
            std::vector<float> new_row_sums(num_cells);
            const float new_factor = new_sums_and_factor(new_row_sums, num_screened);
            for (uint64_t k = 0; k < n; ++k) rescale(k, new_factor, new_row_sums.data());
        }
        return;
    }

    // One team for the call. The counts are integers, so which member adds
    // which chunk changes no bit: the last chunk is counted straight into
    // row_sums (no other chunk touches it meanwhile), every other one into
    // an array of the member that runs it.
    const uint32_t chunks = kv::spread_chunks(T, n), cell_chunks = kv::spread_chunks(T, num_cells);
    kv::ErrorSlot err, count_err;
    kv::run_pool_phases(T, err, [&](kv::PoolTeam& team) {
        std::fill(sums, sums + row_sums.size, uint64_t(0));
        std::vector<std::vector<uint64_t>> member_row_sums(T);
        // Every chunk runs to its end, whatever another one meets.
        team.phase(chunks, [&](uint64_t k, uint32_t member) {
            const kv::Block b = kv::ceil_block(n, chunks, uint32_t(k));
            try {
                if (k + 1 == chunks) {
                    add_counts(sums, b.begin, b.end);
                    return;
                }
                std::vector<uint64_t>& mine = member_row_sums[member];
                if (mine.empty()) mine.assign(num_cells, 0);
                add_counts(mine.data(), b.begin, b.end);
            } catch (...) {
                count_err.capture_current_exception();
            }
        });
        if (count_err.failed()) return;
        for (const std::vector<uint64_t>& mine : member_row_sums)
            for (uint64_t c = 0; c < mine.size(); ++c) sums[c] += mine[c];
        member_row_sums = {};

        float factor = fixed_target;
        uint64_t num_screened = 0;
        if (method_number != 0) {
            std::vector<uint64_t> part_sum(cell_chunks), part_count(cell_chunks);
            team.phase(cell_chunks, [&](uint64_t k) {
                const kv::Block b = kv::ceil_block(num_cells, cell_chunks, uint32_t(k));
                uint64_t s = 0, m = 0;
                for (uint64_t c = b.begin; c < b.end; ++c)
                    if (screened(c)) {
                        s += sums[c];
                        ++m;
                    }
                part_sum[k] = s;
                part_count[k] = m;
            });
            uint64_t total_sum = 0;
            for (uint32_t k = 0; k < cell_chunks; ++k) {
                total_sum += part_sum[k];
                num_screened += part_count[k];
            }
            factor = float(total_sum) / float(num_screened);
        }
        team.phase(chunks, [&](uint64_t k) {
            const kv::Block b = kv::ceil_block(n, chunks, uint32_t(k));
            normalise(b.begin, b.end, factor);
        });
        if (method_number == 2) {
            std::vector<float> new_row_sums(num_cells);
            const float new_factor = new_sums_and_factor(new_row_sums, num_screened);
            team.phase(chunks, [&](uint64_t k) {
                const kv::Block b = kv::ceil_block(n, chunks, uint32_t(k));
                for (uint64_t i = b.begin; i < b.end; ++i) rescale(i, new_factor, new_row_sums.data());
            });
        }
    });
    count_err.rethrow_if_failed();
    err.rethrow_if_failed();
}

// Variants: data type outer, index type (indices and indptr) inner.
KV_GENERIC(normalize_csr, kv::data_and_index, "data", "indices", "indptr", "SCREEN_column", "normalized_data",
           "row_sums", "num_cells", "method_number", "num_threads");
KV_GENERIC(normalize_csc, kv::data_and_index, "data", "indices", "indptr", "SCREEN_column", "normalized_data",
           "row_sums", "num_cells", "method_number", "num_threads");

int module_body(PyObject* module) {
    namespace ck = kv::corekit;
    ck::bind({ck::get_thread_offset_i32, ck::get_thread_offset_i64});
    kv::add_function<normalize_csr_fn>(module);
    kv::add_function<normalize_csc_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
