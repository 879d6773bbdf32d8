// overlapgraph: the shared-nearest-neighbour graph of k-nearest-neighbour
// lists. Cells u and v are joined when their neighbourhoods (each cell with
// its k neighbours) share members, weighted by the Jaccard index. Shared
// counts come from reverse neighbour lists: cell u's candidate list holds
// every cell that lists u, then each neighbour w of u followed by every other
// cell that lists w, so v occurs there once per shared member; a per-thread
// dense count array tallies it. A counting pass sizes the rows and a filling
// pass tallies again to write them, in ascending order of v.
#include <algorithm>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/module.hpp"
#include "binding/numpy_api.hpp"
#include "binding/phases.hpp"

#include <numpy/ufuncobject.h>

namespace {

using kv::Arr;
using kv::Arr2;
namespace ck = kv::corekit;

// A thread's scratch, one cell at a time: a count per cell (all zero between
// cells, as a dense accumulator) and the distinct candidates of the cell.
struct Tally {
    std::vector<uint32_t> count;
    std::vector<uint32_t> touched;
};

// Reverse neighbour lists: the cells whose rows list w, in ascending order and
// once per listing, are reverse_indices[reverse_indptr[w] .. reverse_indptr[w + 1]).
struct Graph {
    const uint32_t* neighbors;
    uint64_t num_cells, k;
    std::vector<uint64_t> reverse_indptr;
    std::vector<uint32_t> reverse_indices;

    // Tallies C(u): count[v] becomes the shared count of each candidate v,
    // and `touched` lists the distinct candidates.
    void tally(uint32_t u, Tally& t) const {
        t.touched.clear();
        auto add = [&](uint32_t v) {
            if (t.count[v]++ == 0) t.touched.push_back(v);
        };
        for (uint64_t r = reverse_indptr[u]; r < reverse_indptr[u + 1]; ++r) add(reverse_indices[r]);
        const uint32_t* row = neighbors + u * k;
        for (uint64_t j = 0; j < k; ++j) {
            const uint32_t w = row[j];
            add(w);
            for (uint64_t r = reverse_indptr[w]; r < reverse_indptr[w + 1]; ++r)
                if (reverse_indices[r] != u) add(reverse_indices[r]);
        }
    }

    // Calls emit(v, s) for every distinct candidate v of u with its shared
    // count s (in ascending v when `ascending`), and clears the counts.
    template <class Emit>
    void for_each_shared(uint32_t u, Tally& t, bool ascending, Emit&& emit) const {
        tally(u, t);
        if (ascending) std::sort(t.touched.begin(), t.touched.end());
        for (const uint32_t v : t.touched) {
            emit(v, t.count[v]);
            t.count[v] = 0;
        }
    }
};

[[noreturn]] void raise_out_of_range(PyObject* neighbors_key, uint64_t num_cells) {
    PyObject* count = PyLong_FromUnsignedLongLong(num_cells);
    PyObject* separator = count ? PyUnicode_FromString(",") : nullptr;
    PyObject* text = separator ? PyObject_Format(count, separator) : nullptr;
    if (text)
        PyErr_Format(PyExc_ValueError,
                     "some nearest-neighbor indices in obsm[%R] are >= the total number of cells, %U. This may happen "
                     "if you subset this VovezeRive dataset between neighbors() and shared_neighbors(); if so, make "
                     "sure to run neighbors() after, not before, subsetting.",
                     neighbors_key, text);
    Py_XDECREF(text);
    Py_XDECREF(separator);
    Py_XDECREF(count);
    throw kv::py_error{};
}

// A tally sized for num_cells cells, sized when first used.
Tally& ready(Tally& t, uint64_t num_cells, uint64_t k) {
    if (t.count.empty()) {
        t.count.assign(num_cells, 0);
        t.touched.reserve((k + 1) * (k + 1));
    }
    return t;
}

// Chunks per team member of a pass: each cell's row stands alone, so the
// chunking fixes nothing, and a member held back costs a fraction of its share.
constexpr uint64_t chunks_per_member = 8;

PyObject* overlapgraph(Arr2<const uint32_t> neighbors, Arr<const int64_t> SCREENed_to_full_map, Arr<int64_t> indptr,
                       uint32_t min_shared_neighbors, kv::Obj neighbors_key, uint32_t num_threads) {
    // The key binds last, after num_threads.
    PyObject* key = neighbors_key.object;
    if (key != Py_None && !PyUnicode_CheckExact(key))
        kv::raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                   "neighbors_key", "str", Py_TYPE(key)->tp_name);

    const bool has_map = !SCREENed_to_full_map.empty();
    if (has_map && neighbors.none) kv::raise(PyExc_TypeError, "'NoneType' is not iterable");
    const uint64_t num_cells = has_map ? SCREENed_to_full_map.size : neighbors.rows;
    const uint64_t k = neighbors.cols;
    if (num_cells > UINT32_MAX) kv::raise(PyExc_ValueError, "too many cells: cell numbers are 32-bit");
    if (neighbors.rows < num_cells)
        kv::raisef(PyExc_ValueError, "neighbors has %llu rows, but SCREENed_to_full_map has %llu entries",
                   (unsigned long long)neighbors.rows, (unsigned long long)num_cells);

    Graph g{neighbors.data, num_cells, k, {}, {}};
    // Reverse lists by a counting sort; every entry is checked on the way.
    g.reverse_indptr.assign(num_cells + 1, 0);
    const uint64_t num_entries = num_cells * k;
    for (uint64_t e = 0; e < num_entries; ++e) {
        const uint32_t w = neighbors.data[e];
        if (w >= num_cells) raise_out_of_range(key, num_cells);
        ++g.reverse_indptr[w];
    }
    uint64_t running = 0;
    for (uint64_t w = 0; w < num_cells; ++w) {
        const uint64_t c = g.reverse_indptr[w];
        g.reverse_indptr[w] = running;
        running += c;
    }
    g.reverse_indptr[num_cells] = num_entries;
    if (num_entries == 0) kv::raise_null_array();
    g.reverse_indices.resize(num_entries);
    for (uint64_t u = 0; u < num_cells; ++u)
        for (uint64_t j = 0; j < k; ++j) g.reverse_indices[g.reverse_indptr[neighbors.data[u * k + j]]++] = uint32_t(u);
    for (uint64_t w = num_cells; w > 0; --w) g.reverse_indptr[w] = g.reverse_indptr[w - 1];
    g.reverse_indptr[0] = 0;

    // Output rows: one per cell, or with a map one per cell of the full set.
    // The map must send distinct cells to rows that exist.
    kv::require_array(indptr, "indptr");
    uint64_t num_rows = num_cells;
    const int64_t* map = SCREENed_to_full_map.data;
    if (has_map) {
        if (indptr.empty()) kv::raise(PyExc_ValueError, "indptr must have at least one element");
        num_rows = indptr.size - 1;
        kv::check_all_below(map, num_cells, num_rows, "SCREENed_to_full_map");
        std::vector<bool> taken(num_rows, false);
        for (uint64_t u = 0; u < num_cells; ++u) {
            if (taken[uint64_t(map[u])])
                kv::raisef(PyExc_ValueError, "SCREENed_to_full_map holds %lld twice", (long long)map[u]);
            taken[uint64_t(map[u])] = true;
        }
    } else if (indptr.size != num_cells + 1) {
        kv::raisef(PyExc_ValueError, "indptr has %llu elements, but the %llu rows of neighbors need %llu",
                   (unsigned long long)indptr.size, (unsigned long long)num_cells,
                   (unsigned long long)(num_cells + 1));
    }
    kv::check_signals();

    const uint32_t T = kv::team_size(num_threads, num_cells);
    int64_t* ip = indptr.data;
    auto row_of = [&](uint32_t u) -> uint64_t { return has_map ? uint64_t(map[u]) : u; };
    if (has_map) std::fill(ip, ip + indptr.size, 0);

    // Counting pass: the size of each row.
    auto count_row = [&](uint32_t u, Tally& t) {
        int64_t count = 0;
        g.for_each_shared(u, t, false, [&](uint32_t, uint32_t s) { count += s >= min_shared_neighbors; });
        ip[row_of(u) + 1] = count;
    };
    // Row offsets and the two output arrays (with the interpreter lock held).
    PyObject* indices_array = nullptr;
    PyObject* data_array = nullptr;
    uint32_t* out_indices = nullptr;
    float* out_data = nullptr;
    auto allocate = [&] {
        ip[0] = 0;
        for (uint64_t i = 2; i < indptr.size; ++i) ip[i] += ip[i - 1];
        npy_intp nnz = npy_intp(ip[indptr.size - 1]);
        indices_array = PyArray_SimpleNew(1, &nnz, NPY_UINT32);
        if (!indices_array) throw kv::py_error{};
        data_array = PyArray_SimpleNew(1, &nnz, NPY_FLOAT32);
        if (!data_array) throw kv::py_error{};
        out_indices = static_cast<uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(indices_array)));
        out_data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data_array)));
    };
    // Filling pass: float32(s) / float32(2k + 2 - s), the difference in
    // 32-bit unsigned.
    const uint32_t twice_num_neighbors_plus_one = uint32_t(int32_t(uint32_t(k) * 2u + 2u));
    auto fill_row = [&](uint32_t u, Tally& t) {
        int64_t pos = ip[row_of(u)];
        g.for_each_shared(u, t, true, [&](uint32_t v, uint32_t s) {
            if (s < min_shared_neighbors) return;
            out_indices[pos] = has_map ? uint32_t(uint64_t(map[v])) : v;
            out_data[pos] = float(s) / float(uint32_t(twice_num_neighbors_plus_one - s));
            ++pos;
        });
    };

    try {
        if (T <= 1) {
            Tally t;
            ready(t, num_cells, k);
            for (uint64_t u = 0; u < num_cells; ++u) count_row(uint32_t(u), t);
            kv::check_signals();
            allocate();
            for (uint64_t u = 0; u < num_cells; ++u) fill_row(uint32_t(u), t);
        } else {
            // One team for both passes, in fixed chunks of contiguous cells;
            // each member keeps its own tally.
            kv::ErrorSlot err;
            kv::run_phases(T, err, [&](kv::PhaseTeam& team) {
                std::vector<Tally> tallies(team.size());
                const uint64_t chunks = std::min<uint64_t>(num_cells, team.size() * chunks_per_member);
                auto pass = [&](auto& row) {
                    team.phase(chunks, [&](uint64_t c, uint32_t member) {
                        Tally& t = ready(tallies[member], num_cells, k);
                        const kv::Block b = kv::even_block(num_cells, uint32_t(chunks), uint32_t(c));
                        for (uint64_t u = b.begin; u < b.end; ++u) row(uint32_t(u), t);
                    });
                };
                pass(count_row);
                team.poll_signals();
                {
                    kv::GilAcquire gil;
                    allocate();
                }
                team.next_phase_is_last();
                pass(fill_row);
            });
            err.rethrow_if_failed();
        }
    } catch (...) {
        Py_XDECREF(indices_array);
        Py_XDECREF(data_array);
        throw;
    }
    PyObject* result = PyTuple_New(2);
    if (!result) {
        Py_DECREF(indices_array);
        Py_DECREF(data_array);
        throw kv::py_error{};
    }
    PyTuple_SET_ITEM(result, 0, indices_array);
    PyTuple_SET_ITEM(result, 1, data_array);
    return result;
}

KV_PLAIN(overlapgraph, "neighbors", "SCREENed_to_full_map", "indptr", "min_shared_neighbors", "neighbors_key",
         "num_threads");

// NumPy's types against the sizes of the headers this module is built with.
void check_numpy_types() {
    struct Expected {
        const char* name;
        Py_ssize_t size;
        bool larger_warns;
    };
    const Expected types[] = {
        {"dtype", sizeof(PyArray_Descr), false},
        {"flatiter", sizeof(PyArrayIterObject), false},
        {"broadcast", sizeof(PyArrayMultiIterObject), false},
        {"ndarray", sizeof(PyArrayObject), false},
        {"generic", sizeof(PyObject), true},
        {"number", sizeof(PyObject), true},
        {"integer", sizeof(PyObject), true},
        {"signedinteger", sizeof(PyObject), true},
        {"unsignedinteger", sizeof(PyObject), true},
        {"inexact", sizeof(PyObject), true},
        {"floating", sizeof(PyObject), true},
        {"complexfloating", sizeof(PyObject), true},
        {"flexible", sizeof(PyObject), true},
        {"character", sizeof(PyObject), true},
        {"ufunc", sizeof(PyUFuncObject), false},
    };
    for (const Expected& t : types) kv::check_type("numpy", t.name, t.size, t.larger_warns);
}

int module_body(PyObject* module) {
    check_numpy_types();
    // Bound although nothing here calls it: the load needs a complete corekit.
    ck::bind({ck::get_thread_offset_i32, ck::get_thread_offset_i64});
    kv::import_numpy_c_api();
    kv::add_plain_function<overlapgraph_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
