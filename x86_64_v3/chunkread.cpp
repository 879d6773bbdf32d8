// chunkread: reads the raw bytes of many HDF5 datasets of one open file with a
// team of threads, at file offsets the caller has already parsed: contiguous
// datasets into caller arrays, chunks to caller addresses, and variable-length
// strings (references into global-heap collections) into new offset and byte
// arrays. Nothing is decoded, and the file's bytes are untrusted: whatever
// they hold, no read or write leaves the buffers and arrays of the call.
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "binding/interrupt_guard.hpp"
#include "binding/module.hpp"
#include "binding/phases.hpp"
#include "binding/ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL korvel_chunkread_ARRAY_API
#include <numpy/arrayobject.h>

namespace {

using kv::Arr;

// numpy.ndarray, bound when the module is executed.
constinit PyTypeObject* ndarray_type = nullptr;

// One platform read moves at most this many bytes.
constexpr uint64_t max_piece = uint64_t(1) << 25;
// From this many strings on, a dataset's references are split over all
// threads and its address gather runs in parallel.
constexpr uint64_t large_vlen_threshold = 10000;
// Heap object indices are 16 bits in a collection: no reference with a
// larger index can name an object, and the lookup tables never need more.
constexpr uint32_t max_heap_object_index = 0xFFFF;

using kv::Ref;  // construction from a failed call's NULL raises

// ---- positioned reads -----------------------------------------------------------

// What the workers share: the failure slot (0 none, -1 end of file, else an
// errno value; the last code stored wins) and the interrupt flag.
struct Shared {
    int fd;
    std::atomic<int32_t> error{0};
    const std::atomic<int32_t>* interrupted;

    void fail(int32_t code) { error.exchange(code); }
    bool interrupt_set() const { return interrupted->load(std::memory_order_relaxed) != 0; }
    bool stopped() const { return interrupt_set() || error.load(std::memory_order_relaxed) != 0; }
};

inline void pause_ms(unsigned ms) {
    timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// Reads `count` bytes at file offset `offset` into `dst`, in pieces of at
// most 32 MiB. Short pieces are normal; a read of 0 bytes is the end of the
// file. EINTR is retried at once, EAGAIN and EIO a bounded number of times
// with growing pauses (the counters last for the whole range); anything else
// ends the range with its code in the shared slot.
void read_range(Shared& sh, uint8_t* dst, uint64_t count, uint64_t offset) {
    uint64_t done = 0;
    unsigned eagain = 0, eio = 0;
    while (done < count) {
        const size_t piece = size_t(std::min(count - done, max_piece));
        // Offsets beyond the largest off_t come out negative and are refused
        // by pread itself.
        const ssize_t got = ::pread(sh.fd, dst + done, piece, off_t(offset + done));
        if (got > 0) {
            if (sh.interrupt_set()) return;
            done += uint64_t(got);
            continue;
        }
        if (got == 0) {
            sh.fail(-1);
            return;
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
            if (++eagain > 50) return sh.fail(e);
            pause_ms(eagain + 1);
            continue;
        }
        if (e == EIO) {
            if (++eio > 6) return sh.fail(e);
            pause_ms(10u << eio);
            continue;
        }
        // A failure must never read as success.
        return sh.fail(e != 0 ? e : EIO);
    }
}

// ---- parallel regions -------------------------------------------------------------

// Runs body(chunk, slot) for the C chunks of a region (kv::chunks_per_thread
// per share of T) without the interpreter lock, on a team of at most T
// threads (at most kv::max_shares, so no thread count can exhaust the
// process). `slot` is the member's number (below T), for scratch of its own.
// In a `stoppable` region no further chunk starts once a read has failed or
// the call is interrupted. Workers never touch Python objects and never
// throw.
template <class Body>
void run_region(uint32_t T, uint32_t C, const Shared& sh, bool stoppable, Body&& body) {
    kv::ErrorSlot err;
    kv::run_pool_phases(std::min<uint32_t>(T, kv::max_shares), err, [&](kv::PoolTeam& team) {
        team.phase(C, [&](uint64_t c, uint32_t slot) {
            if (stoppable && sh.stopped()) return;
            body(uint32_t(c), slot);
        });
    });
    err.rethrow_if_failed();
}

// floor(n * t / T) without overflow.
inline uint64_t share_bound(uint64_t n, uint64_t t, uint32_t T) {
    return uint64_t((unsigned __int128)n * t / T);
}

// ---- the request -----------------------------------------------------------------

inline uint64_t load_le(const uint8_t* p, uint32_t nbytes) {
    uint64_t v = 0;
    std::memcpy(&v, p, nbytes);  // x86-64 is little-endian, as the file is
    return v;
}

// An array that is written whole before it is read: left uninitialised, so
// its pages are first touched by the threads that fill it.
template <class T>
using Scratch = std::unique_ptr<T[]>;

template <class T>
Scratch<T> scratch(uint64_t n) {
    return Scratch<T>(new T[n]);
}

// Per variable-length dataset bookkeeping; datasets of 0 strings keep it empty.
struct VlenDataset {
    uint64_t n = 0;
    Scratch<uint8_t> raw_references;
    Scratch<uint64_t> addresses;
    Scratch<uint32_t> object_indices;
    Scratch<uint32_t> sorted_orders;
    std::vector<uint64_t> unique_addresses;
    std::vector<uint64_t> group_boundaries;
    std::vector<uint64_t> collection_sizes, collection_offsets;
    uint64_t collection_total = 0;
    uint64_t first_collection = 0;  // request-wide number of collection 0
    Scratch<uint8_t> collection_buffer;
    Scratch<uint64_t> string_offsets;
    int64_t* output_offsets = nullptr;
    uint8_t* output_data = nullptr;

    uint64_t num_collections() const { return unique_addresses.size(); }
};

// Where a heap object's data lies in its dataset's buffer. `collection` tells
// which collection wrote the entry, so an object that the current collection
// does not hold never picks up an entry left by an earlier one.
struct ObjectEntry {
    uint64_t offset, length, collection;
};

void decode_references(VlenDataset& d, uint64_t begin, uint64_t end, uint32_t offset_size, uint32_t ref_size) {
    const uint8_t* raw = d.raw_references.get();
    for (uint64_t j = begin; j < end; ++j) {
        const uint8_t* r = raw + j * ref_size;
        d.addresses[j] = load_le(r + 4, offset_size);
        d.object_indices[j] = uint32_t(load_le(r + 4 + offset_size, 4));
    }
}

// positions[0..n) ordered by ascending key; the order of equal keys does not
// matter. References come in long runs of one collection address, so the
// runs are sorted rather than the references.
void argsort_by_key(const uint64_t* keys, uint32_t* positions, uint64_t n) {
    struct Run {
        uint64_t key;
        uint32_t start, length;
    };
    std::vector<Run> runs;
    for (uint64_t k = 0; k < n; ++k) {
        if (k == 0 || keys[k] != keys[k - 1])
            runs.push_back({keys[k], uint32_t(k), 1});
        else
            ++runs.back().length;
    }
    auto by_key = [](const Run& a, const Run& b) { return a.key < b.key; };
    if (!std::is_sorted(runs.begin(), runs.end(), by_key)) std::sort(runs.begin(), runs.end(), by_key);
    uint32_t* out = positions;
    for (const Run& r : runs)
        for (uint32_t j = 0; j < r.length; ++j) *out++ = r.start + j;
}

[[noreturn]] void raise_read_failure(int32_t code) {
    if (code == -1) kv::raise(PyExc_OSError, "pread() reached unexpected EOF");
    Ref os = Ref(PyImport_ImportModule("os"));
    Ref text = Ref(PyObject_CallMethod(os.get(), "strerror", "i", int(code)));
    if (!PyUnicode_Check(text.get())) text = Ref(PyObject_Str(text.get()));
    Ref msg = Ref(PyUnicode_FromFormat("pread() failed: %U", text.get()));
    PyErr_SetObject(PyExc_OSError, msg.get());
    throw kv::py_error{};
}

// After the join of phases 1, 3 and 4.
void failure_check(const Shared& sh) {
    if (sh.interrupt_set()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw kv::py_error{};
    }
    if (int32_t code = sh.error.load()) raise_read_failure(code);
}

// Size of the file behind `fd`, or 0 when it has none (not a regular file).
uint64_t regular_file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return uint64_t(st.st_size);
}

struct Request {
    Shared& sh;
    uint32_t T, length_size, offset_size, ref_size, header_size;
    // Chunks of a region: k per share, so that the others take over the
    // chunks of a thread the system holds back. Chunk c is part c % k of
    // share c / k.
    uint32_t k = 1, C = 0;
    // large contiguous datasets
    std::vector<uint8_t*> large_destinations;
    std::vector<int64_t> large_byte_counts;
    const uint64_t* large_file_offsets = nullptr;
    // chunks (no chunks when `boundaries` is null)
    const uint64_t *chunk_file_offsets = nullptr, *chunk_byte_sizes = nullptr, *chunk_destinations = nullptr,
                   *boundaries = nullptr;
    // variable-length datasets
    const uint64_t* vlen_file_offsets = nullptr;
    std::vector<VlenDataset> vlen;
    std::vector<uint32_t> large_vlen, small_vlen;
    uint32_t lookup_stride = 1;
    // lookup_stride entries per thread, zeroed by calloc: pages of the table
    // that no object index reaches are never touched.
    std::unique_ptr<ObjectEntry, decltype(&std::free)> lookup{nullptr, &std::free};

    void phase1_chunk(uint32_t t) {
        for (size_t i = 0; i < large_destinations.size(); ++i) {
            const uint64_t s = uint64_t(large_byte_counts[i]);
            const uint64_t b = share_bound(s, t, C), e = share_bound(s, uint64_t(t) + 1, C);
            if (e > b) read_range(sh, large_destinations[i] + b, e - b, large_file_offsets[i] + b);
            if (sh.stopped()) return;
        }
        if (boundaries) {
            // The caller's chunk list of share t / k, in k parts.
            const uint32_t share = t / k, part = t % k;
            const uint64_t first = boundaries[share], count = boundaries[share + 1] > first ? boundaries[share + 1] - first : 0;
            for (uint64_t c = first + share_bound(count, part, k), end = first + share_bound(count, part + 1, k); c < end;
                 ++c) {
                read_range(sh, reinterpret_cast<uint8_t*>(chunk_destinations[c]), chunk_byte_sizes[c],
                           chunk_file_offsets[c]);
                if (sh.stopped()) return;
            }
        }
        for (uint32_t i : large_vlen) {
            VlenDataset& d = vlen[i];
            const uint64_t b = share_bound(d.n, t, C), e = share_bound(d.n, uint64_t(t) + 1, C);
            read_range(sh, d.raw_references.get() + b * ref_size, (e - b) * ref_size,
                       vlen_file_offsets[i] + b * ref_size);
            if (sh.stopped()) return;
            decode_references(d, b, e, offset_size, ref_size);
        }
        const uint64_t m = small_vlen.size();
        for (uint64_t k = share_bound(m, t, C), e = share_bound(m, uint64_t(t) + 1, C); k < e; ++k) {
            const uint32_t i = small_vlen[k];
            VlenDataset& d = vlen[i];
            read_range(sh, d.raw_references.get(), d.n * ref_size, vlen_file_offsets[i]);
            if (sh.stopped()) return;
            decode_references(d, 0, d.n, offset_size, ref_size);
        }
    }

    // Phase 2, in the calling thread: group each dataset's strings by
    // collection address.
    void group_references() {
        uint32_t max_object_index = 0;
        uint64_t max_n = 0;
        for (VlenDataset& d : vlen) {
            d.raw_references.reset();
            max_n = std::max(max_n, d.n);
            for (uint64_t j = 0; j < d.n; ++j) max_object_index = std::max(max_object_index, d.object_indices[j]);
        }
        // Larger indices name no object; they are looked up as missing.
        lookup_stride = std::min(max_object_index, max_heap_object_index) + 1;

        Scratch<uint64_t> sorted_addresses = scratch<uint64_t>(max_n);  // reused for each dataset
        for (VlenDataset& d : vlen) {
            const uint64_t n = d.n;
            if (n == 0) continue;
            argsort_by_key(d.addresses.get(), d.sorted_orders.get(), n);
            const uint64_t* a = d.addresses.get();
            const uint32_t* order = d.sorted_orders.get();
            uint64_t* out = sorted_addresses.get();
            if (n >= large_vlen_threshold) {
                run_region(T, C, sh, false, [&](uint32_t t, uint32_t) {
                    for (uint64_t k = share_bound(n, t, C), e = share_bound(n, uint64_t(t) + 1, C); k < e; ++k)
                        out[k] = a[order[k]];
                });
            } else {
                for (uint64_t k = 0; k < n; ++k) out[k] = a[order[k]];
            }
            d.addresses.reset();
            d.unique_addresses.push_back(out[0]);
            d.group_boundaries.push_back(0);
            for (uint64_t k = 1; k < n; ++k) {
                if (out[k] != out[k - 1]) {
                    d.unique_addresses.push_back(out[k]);
                    d.group_boundaries.push_back(k);
                }
            }
            d.group_boundaries.push_back(n);
            d.collection_sizes.assign(d.num_collections(), 0);
            d.collection_offsets.assign(d.num_collections(), 0);
        }
    }

    // Phase 3: the size field of every collection.
    void phase3_chunk(uint32_t t) {
        for (VlenDataset& d : vlen) {
            const uint64_t c = d.num_collections();
            for (uint64_t g = share_bound(c, t, C), e = share_bound(c, uint64_t(t) + 1, C); g < e; ++g) {
                d.collection_sizes[g] = 0;
                const uint64_t A = d.unique_addresses[g];
                if (A != 0) {
                    if (A > UINT64_MAX - 8) {
                        sh.fail(EINVAL);  // the size field would lie past any file
                    } else {
                        read_range(sh, reinterpret_cast<uint8_t*>(&d.collection_sizes[g]), length_size, A + 8);
                    }
                }
                if (sh.stopped()) return;
            }
        }
    }

    // Lays the collections of each dataset out back to back. The file decides
    // the sizes, so they are bounded before anything is allocated by them: a
    // collection must lie inside the file, and the collections of one dataset
    // must not overlap (each byte of the file is then buffered at most once
    // per dataset).
    void lay_out_collections() {
        const uint64_t file_size = regular_file_size(sh.fd);
        uint64_t collection_number = 0;
        for (VlenDataset& d : vlen) {
            d.first_collection = collection_number;
            collection_number += d.num_collections();
            uint64_t total = 0;
            for (uint64_t g = 0; g < d.num_collections(); ++g) {
                const uint64_t A = d.unique_addresses[g], S = d.collection_sizes[g];
                if (S == 0) continue;
                if (file_size != 0 && (A > file_size || S > file_size - A))
                    kv::raise(PyExc_OSError, "pread() reached unexpected EOF");
                if (g + 1 < d.num_collections() && S > d.unique_addresses[g + 1] - A)
                    kv::raisef(PyExc_ValueError,
                               "global heap collection at file offset %llu overlaps the one at file offset %llu",
                               (unsigned long long)A, (unsigned long long)d.unique_addresses[g + 1]);
                d.collection_offsets[g] = total;
                if (__builtin_add_overflow(total, S, &total))
                    kv::raise(PyExc_ValueError, "global heap collections are too large");
            }
            d.collection_total = total;
        }
    }

    // Phase 4: read each collection whole, record where its objects lie in
    // the thread's table, and give every string of the collection its length
    // and buffer offset.
    void phase4_chunk(uint32_t t, uint32_t slot) {
        ObjectEntry* table = lookup.get() + size_t(slot) * lookup_stride;
        const uint32_t h = header_size;
        for (VlenDataset& d : vlen) {
            const uint64_t c = d.num_collections();
            uint8_t* B = d.collection_buffer.get();
            for (uint64_t g = share_bound(c, t, C), ge = share_bound(c, uint64_t(t) + 1, C); g < ge; ++g) {
                const uint64_t S = d.collection_sizes[g], m = d.collection_offsets[g];
                const uint64_t stamp = d.first_collection + g + 1;  // 0 marks a never-written entry
                if (S != 0) {
                    read_range(sh, B + m, S, d.unique_addresses[g]);
                    if (sh.stopped()) return;
                    if (S >= 2 * uint64_t(h)) walk_collection(B, m, m + S, stamp, table);
                }
                for (uint64_t k = d.group_boundaries[g]; k < d.group_boundaries[g + 1]; ++k) {
                    const uint32_t p = d.sorted_orders[k];
                    const uint32_t index = d.object_indices[p];
                    uint64_t length = 0, offset = 0;
                    if (index < lookup_stride && table[index].collection == stamp) {
                        length = table[index].length;
                        offset = table[index].offset;
                    }
                    d.output_offsets[p + 1] = int64_t(length);
                    d.string_offsets[p] = offset;
                }
            }
            if (sh.stopped()) return;
        }
    }

    // Walks the heap objects of the collection in B[m, end) (m + 2 headers <=
    // end). Every object recorded lies wholly inside the collection.
    void walk_collection(const uint8_t* B, uint64_t m, uint64_t end, uint64_t stamp, ObjectEntry* table) const {
        const uint32_t h = header_size;
        uint64_t position = m + h;  // invariant: position + h <= end
        for (;;) {
            const uint16_t index16 = uint16_t(load_le(B + position, 2));
            const uint64_t object_size = load_le(B + position + 8, length_size);
            const uint64_t data = position + h;
            if (index16 == 0 || object_size > end - data) break;
            if (index16 < lookup_stride) {
                uint64_t length = object_size;
                if (length > 0 && B[data + length - 1] == 0) --length;  // one trailing NUL
                table[index16] = {data, length, stamp};
            }
            // object_size <= end - data, so neither sum can wrap.
            const uint64_t next = data + ((object_size + 7) & ~uint64_t(7));
            if (next > end || end - next < h) break;
            position = next;
        }
    }

    // Phase 5 prefix sum, in the calling thread. Strings that share a heap
    // object can add up to more than their collections hold: such a dataset
    // is refused rather than written past its data array.
    void string_boundaries() {
        for (size_t i = 0; i < vlen.size(); ++i) {
            VlenDataset& d = vlen[i];
            int64_t* o = d.output_offsets;
            bool fits = true;
            for (uint64_t k = 1; k < d.n && fits; ++k) fits = !__builtin_add_overflow(o[k + 1], o[k], &o[k + 1]);
            if (!fits || (d.n > 0 && uint64_t(o[d.n]) > d.collection_total))
                kv::raisef(PyExc_ValueError,
                           "the strings of variable-length dataset %zu exceed its global heap collections", i);
        }
    }

    void phase5_chunk(uint32_t t) {
        for (VlenDataset& d : vlen) {
            if (d.n == 0) continue;
            const int64_t* o = d.output_offsets;
            const uint8_t* B = d.collection_buffer.get();
            for (uint64_t j = share_bound(d.n, t, C), e = share_bound(d.n, uint64_t(t) + 1, C); j < e; ++j) {
                const int64_t a = o[j], b = o[j + 1];
                if (b != a) std::memcpy(d.output_data + a, B + d.string_offsets[j], size_t(b - a));
            }
            // The bytes after the strings (headers, padding, free space) must
            // not leak uninitialised memory.
            if (t == C - 1) std::memset(d.output_data + o[d.n], 0, size_t(d.collection_total - uint64_t(o[d.n])));
        }
    }
};

// ---- argument checks ----------------------------------------------------------------

// Holds the items of large_fixed_arrays for the call, so no other thread can
// free an array while it is being written without the interpreter lock.
struct HeldItems {
    std::vector<PyObject*> items;
    ~HeldItems() {
        for (PyObject* o : items) Py_DECREF(o);
    }
};

// The items' buffers are taken only after every nbytes lookup has run, since
// such a lookup (a property) may run Python code that changes the list or an
// array bound before it.
void bind_large_fixed(PyObject* list, size_t count, Request& rq, HeldItems& held) {
    if (count == 0) return;
    if (list == Py_None) kv::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    if (size_t(PyList_GET_SIZE(list)) < count)
        kv::raisef(PyExc_ValueError, "large_fixed_arrays has %zd items, but %zu are needed", PyList_GET_SIZE(list),
                   count);
    // A strong reference to every item before any Python code runs.
    held.items.reserve(count);
    for (size_t i = 0; i < count; ++i) held.items.push_back(Py_NewRef(PyList_GET_ITEM(list, Py_ssize_t(i))));
    std::vector<long long> sizes(count);
    auto check_buffer = [&](size_t i, long long nbytes) {
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(held.items[i]);
        if (nbytes > 0) {
            // The bytes go straight to the data pointer: the array must own
            // exactly that many writable bytes there.
            if (nbytes != (long long)PyArray_NBYTES(arr))
                kv::raisef(PyExc_ValueError, "large_fixed_arrays[%zu].nbytes does not match its data", i);
            if (!PyArray_IS_C_CONTIGUOUS(arr))
                kv::raisef(PyExc_ValueError, "large_fixed_arrays[%zu] is not C-contiguous", i);
            if (!PyArray_ISWRITEABLE(arr)) kv::raisef(PyExc_ValueError, "large_fixed_arrays[%zu] is read-only", i);
        }
    };
    for (size_t i = 0; i < count; ++i) {
        PyObject* item = held.items[i];
        if (item != Py_None && !PyObject_TypeCheck(item, ndarray_type))
            kv::raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(item)->tp_name,
                       ndarray_type->tp_name);
        Ref nbytes_obj = Ref(PyObject_GetAttrString(item, "nbytes"));  // None fails here
        const long long nbytes = PyLong_AsLongLong(nbytes_obj.get());
        if (nbytes == -1 && PyErr_Occurred()) throw kv::py_error{};
        check_buffer(i, nbytes);
        sizes[i] = nbytes;
    }
    // No Python code runs from here on: the buffers checked now are written.
    for (size_t i = 0; i < count; ++i) {
        check_buffer(i, sizes[i]);
        rq.large_destinations.push_back(static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(held.items[i]))));
        rq.large_byte_counts.push_back(sizes[i] > 0 ? sizes[i] : 0);
    }
}

// Every chunk a thread is given must have an offset, a size and a
// destination. An empty boundary array stands for no chunks.
void check_chunks(const Arr<uint64_t>& offsets, const Arr<uint64_t>& sizes, const Arr<uint64_t>& destinations,
                  const Arr<uint64_t>& boundaries, uint32_t T) {
    if (boundaries.empty()) return;
    kv::require_size(boundaries, uint64_t(T) + 1, "chunk_thread_boundaries");
    uint64_t needed = 0;
    for (uint32_t t = 0; t < T; ++t)
        if (boundaries[t + 1] > boundaries[t]) needed = std::max(needed, boundaries[t + 1]);
    kv::require_size(offsets, needed, "chunk_file_offsets");
    kv::require_size(sizes, needed, "chunk_byte_sizes");
    kv::require_size(destinations, needed, "chunk_destinations");
}

// ---- the function ---------------------------------------------------------------------

PyObject* read_all_datasets(int32_t fd, kv::Obj large_fixed_arrays, Arr<uint64_t> large_fixed_file_offsets,
                            Arr<uint64_t> chunk_file_offsets, Arr<uint64_t> chunk_byte_sizes,
                            Arr<uint64_t> chunk_destinations, Arr<uint64_t> chunk_thread_boundaries,
                            Arr<uint64_t> vlen_file_offsets, Arr<uint64_t> vlen_num_strings, uint32_t length_size,
                            uint32_t offset_size, uint32_t num_threads) {
    PyObject* list = large_fixed_arrays.object;
    if (list != Py_None && !PyList_CheckExact(list)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "large_fixed_arrays", "list", Py_TYPE(list)->tp_name);
        throw kv::py_error_untraced{};
    }
    kv::InterruptGuard guard;  // clears the stop flag, tests for the main thread
    if (num_threads == 0) kv::raise(PyExc_ValueError, "num_threads must be at least 1");
    // Sizes are copied into 8-byte words.
    if (length_size > 8) kv::raise(PyExc_ValueError, "length_size must be at most 8");
    if (offset_size > 8) kv::raise(PyExc_ValueError, "offset_size must be at most 8");
    const uint32_t T = num_threads;
    const size_t num_large_fixed = large_fixed_file_offsets.size, num_vlen = vlen_file_offsets.size;
    check_chunks(chunk_file_offsets, chunk_byte_sizes, chunk_destinations, chunk_thread_boundaries, T);
    kv::require_size(vlen_num_strings, num_vlen, "vlen_num_strings");
    for (size_t i = 0; i < num_vlen; ++i)
        if (vlen_num_strings[i] >> 32) kv::raisef(PyExc_ValueError, "vlen_num_strings[%zu] must be below 2**32", i);

    Shared sh{fd, {}, guard.flag()};
    sh.error.exchange(0);

    // Collection and object headers end on an 8-byte boundary in the file
    // (with lengths of fewer than 8 bytes the size field is followed by
    // padding), so both take 16 bytes for every length size up to 8.
    const uint32_t header_size = (length_size + 8 + 7) & ~7u;
    Request rq{sh, T, length_size, offset_size, offset_size + 8, header_size};
    // One thread: one range. Without chunk lists no chunk depends on its
    // share, so a huge thread count needs no more chunks than a large one.
    rq.k = T > 1 && T <= (1u << 20) ? kv::chunks_per_thread : 1;
    rq.C = (chunk_thread_boundaries.empty() ? std::min(T, 1u << 20) : T) * rq.k;
    HeldItems held;
    bind_large_fixed(list, num_large_fixed, rq, held);
    rq.large_file_offsets = large_fixed_file_offsets.data;
    if (!chunk_thread_boundaries.empty()) {
        rq.chunk_file_offsets = chunk_file_offsets.data;
        rq.chunk_byte_sizes = chunk_byte_sizes.data;
        rq.chunk_destinations = chunk_destinations.data;
        rq.boundaries = chunk_thread_boundaries.data;
    }
    rq.vlen_file_offsets = vlen_file_offsets.data;
    rq.vlen.resize(num_vlen);
    for (size_t i = 0; i < num_vlen; ++i) {
        VlenDataset& d = rq.vlen[i];
        d.n = vlen_num_strings[i];
        if (d.n == 0) continue;
        d.raw_references = scratch<uint8_t>(d.n * rq.ref_size);
        d.addresses = scratch<uint64_t>(d.n);
        d.object_indices = scratch<uint32_t>(d.n);
        d.sorted_orders = scratch<uint32_t>(d.n);
        (d.n >= large_vlen_threshold ? rq.large_vlen : rq.small_vlen).push_back(uint32_t(i));
    }

    // The result lists are created under the guard, between phases 3 and 4,
    // so that phases 4 and 5 write straight into the returned arrays.
    Ref offsets_out, data_out;
    guard.run([&] {
        run_region(T, rq.C, sh, true, [&](uint32_t t, uint32_t) { rq.phase1_chunk(t); });
        failure_check(sh);

        rq.group_references();

        run_region(T, rq.C, sh, true, [&](uint32_t t, uint32_t) { rq.phase3_chunk(t); });
        failure_check(sh);

        rq.lay_out_collections();
        offsets_out = Ref(PyList_New(0));
        data_out = Ref(PyList_New(0));
        for (size_t i = 0; i < num_vlen; ++i) {
            VlenDataset& d = rq.vlen[i];
            if (d.collection_total > uint64_t(NPY_MAX_INTP)) throw std::bad_alloc();
            npy_intp n_offsets = npy_intp(d.n + 1), n_data = npy_intp(d.collection_total);
            Ref offsets = Ref(PyArray_ZEROS(1, &n_offsets, NPY_INT64, 0));
            Ref data = Ref(PyArray_EMPTY(1, &n_data, NPY_UINT8, 0));
            if (PyList_Append(offsets_out.get(), offsets.get()) < 0 || PyList_Append(data_out.get(), data.get()) < 0)
                throw kv::py_error{};
            d.output_offsets = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(offsets.get())));
            d.output_data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data.get())));
            d.string_offsets = scratch<uint64_t>(d.n);
            d.collection_buffer = scratch<uint8_t>(d.collection_total);
        }
        const size_t entries = size_t(rq.lookup_stride) * std::min<uint32_t>(T, kv::max_shares);
        rq.lookup.reset(static_cast<ObjectEntry*>(std::calloc(entries, sizeof(ObjectEntry))));
        if (!rq.lookup) throw std::bad_alloc();

        run_region(T, rq.C, sh, true, [&](uint32_t t, uint32_t slot) { rq.phase4_chunk(t, slot); });
        failure_check(sh);

        rq.string_boundaries();
        if (num_vlen > 0) run_region(T, rq.C, sh, false, [&](uint32_t t, uint32_t) { rq.phase5_chunk(t); });
    });
    return PyTuple_Pack(2, offsets_out.get(), data_out.get());
}

struct read_all_datasets_fn {
    static constexpr const char* name = "read_all_datasets";
    static constexpr const char* params[] = {"fd",
                                             "large_fixed_arrays",
                                             "large_fixed_file_offsets",
                                             "chunk_file_offsets",
                                             "chunk_byte_sizes",
                                             "chunk_destinations",
                                             "chunk_thread_boundaries",
                                             "vlen_file_offsets",
                                             "vlen_num_strings",
                                             "length_size",
                                             "offset_size",
                                             "num_threads"};
    static constexpr auto kernel = &read_all_datasets;
};

// ---- module ------------------------------------------------------------------------------

// numpy's type objects, refused when one is not a type or smaller than the
// object the headers describe.
void bind_numpy_types() {
    Ref numpy = Ref(PyImport_ImportModule("numpy"));
    const struct {
        const char* name;
        size_t size;
    } wanted[] = {{"dtype", sizeof(PyArray_Descr)},
                  {"flatiter", sizeof(PyObject)},
                  {"broadcast", sizeof(PyObject)},
                  {"ndarray", sizeof(PyArrayObject)},
                  {"generic", sizeof(PyObject)},
                  {"number", sizeof(PyObject)},
                  {"integer", sizeof(PyObject)},
                  {"signedinteger", sizeof(PyObject)},
                  {"unsignedinteger", sizeof(PyObject)},
                  {"inexact", sizeof(PyObject)},
                  {"floating", sizeof(PyObject)},
                  {"complexfloating", sizeof(PyObject)},
                  {"flexible", sizeof(PyObject)},
                  {"character", sizeof(PyObject)},
                  {"ufunc", sizeof(PyObject)}};
    for (const auto& w : wanted) {
        Ref type = Ref(PyObject_GetAttrString(numpy.get(), w.name));
        if (!PyType_Check(type.get()))
            kv::raisef(PyExc_TypeError, "%.200s.%.200s is not a type object", "numpy", w.name);
        const Py_ssize_t basic = reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize;
        if (basic < Py_ssize_t(w.size))
            kv::raisef(PyExc_ValueError,
                       "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                       "got %zd from PyObject",
                       "numpy", w.name, Py_ssize_t(w.size), basic);
        if (std::strcmp(w.name, "ndarray") == 0) ndarray_type = reinterpret_cast<PyTypeObject*>(type.release());
    }
}

int module_body(PyObject* module) {
    bind_numpy_types();
    kv::import_module_as(module, "threading", "threading");
    if (_import_array() < 0) kv::raise(PyExc_ImportError, "numpy._core.multiarray failed to import");
    kv::import_name_from(module, "signal", "set_wakeup_fd");
    kv::import_name_from(module, "socket", "socketpair");
    kv::add_plain_function<read_all_datasets_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
