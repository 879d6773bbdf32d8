// corekit: the shared core. Publishes the native entries other modules bind
// while they load (row ranges per thread, PCG32 streams, bounded heaps, dense
// products and distances, per-thread bin counts) and offers array utilities
// at the Python level.
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "binding/corekit_api.hpp"
#include "binding/interrupt_guard.hpp"
#include "binding/module.hpp"

namespace {

namespace ck = kv::corekit;
using kv::NativeView;
using ck::RowRange;

// ---- row ranges per thread --------------------------------------------------

// First position p in [0, count) with indptr[p] >= target (entries read as
// unsigned 64-bit, so a negative entry sorts after every target).
template <class I>
inline uint64_t lower_bound(const I* indptr, uint64_t count, uint64_t target) {
    uint64_t first = 0;
    while (count > 0) {
        uint64_t half = count / 2;
        if (uint64_t(int64_t(indptr[first + half])) < target) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

inline uint32_t clamp_row(uint64_t p, uint32_t num_rows) { return std::min(num_rows, uint32_t(p)); }

// Entries per thread: the int32 variant divides unsigned 32-bit, the int64
// variant signed 64-bit. The result is used as a 64-bit multiplier.
inline uint64_t per_thread_of(const int32_t* indptr, uint32_t num_rows, uint32_t T) {
    return uint64_t(uint32_t(indptr[num_rows]) / T);
}
inline uint64_t per_thread_of(const int64_t* indptr, uint32_t num_rows, uint32_t T) {
    return uint64_t(indptr[num_rows] / int64_t(T));
}

template <class I>
RowRange get_thread_offset(NativeView<const I> indptr, const uint32_t t, const uint32_t T) {
    const uint32_t num_rows = uint32_t(uint64_t(indptr.size)) - 1u;
    const uint64_t count = uint64_t(indptr.size);
    const uint64_t per_thread = per_thread_of(indptr.data, num_rows, T);
    RowRange r;
    r.start = t == 0 ? 0u : clamp_row(lower_bound(indptr.data, count, uint64_t(t) * per_thread), num_rows);
    r.end = t == T - 1u ? num_rows
                        : clamp_row(lower_bound(indptr.data, count, uint64_t(uint32_t(t + 1u)) * per_thread), num_rows);
    return r;
}

template <class I>
void get_thread_offsets(NativeView<const I> indptr, uint32_t* thread_offsets, const uint32_t T) {
    const uint32_t num_rows = uint32_t(uint64_t(indptr.size)) - 1u;
    const uint64_t count = uint64_t(indptr.size);
    thread_offsets[0] = 0;
    if (T <= 1) {
        thread_offsets[T] = num_rows;
        return;
    }
    const uint64_t per_thread = per_thread_of(indptr.data, num_rows, T);
    for (uint32_t i = 1; i < T; ++i)
        thread_offsets[i] = clamp_row(lower_bound(indptr.data, count, uint64_t(i) * per_thread), num_rows);
    thread_offsets[T] = num_rows;
}

// ---- PCG32 streams ----------------------------------------------------------

constexpr uint64_t pcg_multiplier = 6364136223846793005ull;
constexpr uint64_t pcg_increment = 1442695040888963407ull;
constexpr uint64_t pcg_seeding = 0x1A08EE1184BA6D32ull;  // increment * (multiplier + 1)
static_assert(pcg_seeding == pcg_increment * (pcg_multiplier + 1));
constexpr float two_to_minus_32 = 0x1p-32f;
constexpr float two_pi_over_two_to_32 = std::bit_cast<float>(0x30C90FDBu);

uint64_t srand(const uint64_t seed) { return seed * pcg_multiplier + pcg_seeding; }

uint32_t rand(uint64_t* rng_state) {
    const uint64_t s = *rng_state;
    *rng_state = s * pcg_multiplier + pcg_increment;
    const uint32_t x = uint32_t(((s >> 18) ^ s) >> 27);
    const uint32_t r = uint32_t(s >> 59);
    return std::rotr(x, int(r));
}

// Lemire's multiply-shift with rejection: exactly uniform on [0, bound).
uint32_t randint(const uint32_t bound, uint64_t* rng_state) {
    uint64_t m = uint64_t(rand(rng_state)) * bound;
    uint32_t l = uint32_t(m);
    if (l < bound) {
        const uint32_t threshold = uint32_t(-bound) % bound;
        while (l < threshold) {
            m = uint64_t(rand(rng_state)) * bound;
            l = uint32_t(m);
        }
    }
    return uint32_t(m >> 32);
}

float random_uniform(uint64_t* rng_state) { return float(rand(rng_state)) * two_to_minus_32; }

// Box-Muller, cosine branch only; two outputs per draw.
float random_normal(uint64_t* rng_state) {
    float u1;
    do {
        u1 = float(rand(rng_state)) * two_to_minus_32;
    } while (u1 == 0.0f);
    const uint32_t x2 = rand(rng_state);
    const float radius = std::sqrt(-2.0f * std::log(u1));
    const float angle = float(x2) * two_pi_over_two_to_32;
    return radius * std::cos(angle);
}

// ---- bounded heaps ----------------------------------------------------------

// Sift (i, k) down from the root over positions 1..bound (1-based). Equal
// keys always pick the right child and never stop the sift.
template <bool Max>
inline void sift_down(uint32_t* indices, float* distances, uint32_t bound, uint32_t i, float k) {
    uint32_t* ix = indices - 1;  // 1-based views
    float* d = distances - 1;
    uint64_t pos = 1, child = 2;
    while (child <= bound) {
        if (child < bound) {
            if constexpr (Max) {
                if (!(d[child] > d[child + 1])) ++child;
            } else {
                if (!(d[child] < d[child + 1])) ++child;
            }
        }
        const float c = d[child];
        if constexpr (Max) {
            if (k > c) break;
        } else {
            if (!(k >= c)) break;
        }
        ix[pos] = ix[child];
        d[pos] = c;
        pos = child;
        child = 2 * pos;
    }
    ix[pos] = i;
    d[pos] = k;
}

template <bool Max>
void heap_pop(uint32_t* indices, float* distances, const uint32_t size) {
    sift_down<Max>(indices, distances, size, indices[size - 1], distances[size - 1]);
}

template <bool Max>
void heap_replace_top(uint32_t* indices, float* distances, const uint32_t new_index, const float new_distance,
                      const uint32_t size) {
    sift_down<Max>(indices, distances, size, new_index, new_distance);
}

template <bool Max>
void heap_sort(uint32_t* indices, float* distances, const uint32_t size) {
    for (uint32_t last = size; last >= 1; --last) {
        const uint32_t root_i = indices[0];
        const float root_d = distances[0];
        sift_down<Max>(indices, distances, last, indices[last - 1], distances[last - 1]);
        indices[last - 1] = root_i;
        distances[last - 1] = root_d;
    }
}

// ---- dense products, distances, norm -----------------------------------------

// SciPy's BLAS routines take every argument by address.
using scipy_sgemm_fn = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*,
                                int*);
using scipy_sgemv_fn = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
constinit scipy_sgemm_fn scipy_sgemm = nullptr;
constinit scipy_sgemv_fn scipy_sgemv = nullptr;

constexpr const char* scipy_blas_module = "scipy.linalg.cython_blas";
constexpr const char* scipy_sgemm_label =
    "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
constexpr const char* scipy_sgemv_label =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";

void sgemm(const char transa, const char transb, const int m, const int n, const int k, const float alpha,
           const float* a, const int lda, const float* b, const int ldb, const float beta, float* c, const int ldc) {
    char ta = transa, tb = transb;
    int m_ = m, n_ = n, k_ = k, lda_ = lda, ldb_ = ldb, ldc_ = ldc;
    float alpha_ = alpha, beta_ = beta;
    scipy_sgemm(&ta, &tb, &m_, &n_, &k_, &alpha_, const_cast<float*>(a), &lda_, const_cast<float*>(b), &ldb_, &beta_,
                c, &ldc_);
}

void sgemv(const char trans, const int m, const int n, const float alpha, const float* a, const int lda,
           const float* x, const int incx, const float beta, float* y, const int incy) {
    char t = trans;
    int m_ = m, n_ = n, lda_ = lda, incx_ = incx, incy_ = incy;
    float alpha_ = alpha, beta_ = beta;
    scipy_sgemv(&t, &m_, &n_, &alpha_, const_cast<float*>(a), &lda_, const_cast<float*>(x), &incx_, &beta_, y, &incy_);
}

// d[i][j] = y_norms[j] - 2 x[i].y[j]: squared distances less |x[i]|^2.
void partial_distances(const float* x, const float* y, const float* y_norms, float* d, const uint32_t num_x,
                       const uint32_t num_y, const uint32_t ldd, const uint32_t dim) {
    if (num_y != 0)
        for (uint32_t i = 0; i < num_x; ++i) std::memcpy(d + uint32_t(i * ldd), y_norms, size_t(num_y) * sizeof(float));
    sgemm('T', 'N', int(num_y), int(num_x), int(dim), -2.0f, y, int(dim), x, int(dim), 1.0f, d, int(ldd));
}

// Eight float32 partial sums, combined in a fixed order, then the tail.
float norm(NativeView<const float> values) {
    const int64_t n = values.size;
    if (n <= 0) return 0.0f;
    const float* v = values.data;
    float total = 0.0f;
    const int64_t body = n - n % 8;
    if (n >= 8) {
        float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int64_t g = 0; g < body; g += 8)
            for (int l = 0; l < 8; ++l) {
                const float sq = v[g + l] * v[g + l];
                a[l] = a[l] + sq;
            }
        const float s0 = a[4] + a[0], s1 = a[5] + a[1], s2 = a[6] + a[2], s3 = a[7] + a[3];
        total = (s0 + s2) + (s1 + s3);
    }
    for (int64_t i = n >= 8 ? body : 0; i < n; ++i) {
        const float sq = v[i] * v[i];
        total = total + sq;
    }
    return std::sqrt(total);
}

// ---- bin counts -------------------------------------------------------------

// Runs body(share) for T shares on a team of at most T threads, without
// touching the interpreter lock; failures go to `err`, the others finish.
template <class Body>
void run_shares_as_is(uint32_t shares, kv::ErrorSlot& err, Body&& body) {
#pragma omp parallel num_threads(int(shares))
    {
        const uint32_t team = uint32_t(omp_get_num_threads());
        for (uint32_t s = uint32_t(omp_get_thread_num()); s < shares; s += team) {
            try {
                body(s);
            } catch (...) {
                err.capture_current_exception();
            }
        }
    }
}

// Counts of one call: serial when T <= 1, else T - 1 private buffers merged
// in share order into the last share's counts. `Lock` says how the region
// treats the interpreter lock.
template <class C, class I, class Add>
void bin_count_core(const I* arr, uint64_t num_elements, C* counts, uint64_t num_bins, uint32_t num_threads,
                    Add add, bool release_lock, kv::ErrorSlot& err) {
    const uint32_t T = kv::team_size(num_threads, num_elements);
    if (T <= 1) {
        std::fill(counts, counts + num_bins, C(0));
        for (uint64_t i = 0; i < num_elements; ++i) add(counts, arr, i);
        return;
    }
    std::vector<std::vector<C>> thread_counts(T - 1);
    const uint64_t chunk_size = (num_elements + T - 1) / T;
    auto share = [&](uint32_t t) {
        const uint64_t start = uint64_t(t) * chunk_size;
        if (t == T - 1) {
            std::fill(counts, counts + num_bins, C(0));
            for (uint64_t i = start; i < num_elements; ++i) add(counts, arr, i);
        } else {
            std::vector<C>& buf = thread_counts[t];
            buf.assign(num_bins, C(0));
            const uint64_t end = std::min(num_elements, start + chunk_size);
            C* p = buf.data();
            for (uint64_t i = start; i < end; ++i) add(p, arr, i);
        }
    };
    if (release_lock) {
        kv::GilRelease nogil;
        run_shares_as_is(T, err, share);
    } else {
        run_shares_as_is(T, err, share);
    }
    if (err.failed()) return;
    for (uint32_t t = 0; t + 1 < T; ++t) {
        const C* p = thread_counts[t].data();
        for (uint64_t j = 0; j < num_bins; ++j) counts[j] = C(counts[j] + p[j]);
    }
}

template <class I>
void bin_count_nogil(NativeView<const I> arr, NativeView<int32_t> counts, uint32_t num_threads) {
    auto add_one = [](int32_t* c, const I* a, uint64_t i) {
        int32_t& slot = c[uint64_t(a[i])];
        slot = int32_t(uint32_t(slot) + 1u);
    };
    const bool holds_lock = PyGILState_Check() != 0;
    kv::ErrorSlot err;
    try {
        bin_count_core<int32_t>(arr.data, uint64_t(arr.size), counts.data, uint64_t(counts.size), num_threads, add_one,
                                holds_lock, err);
    } catch (...) {
        err.capture_current_exception();  // the list of buffers could not be made
    }
    if (!err.failed()) return;
    // Report and swallow: this entry never raises.
    kv::GilAcquire gil;
    try {
        err.rethrow_if_failed();
    } catch (...) {
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(0);
    PyErr_Restore(type, value, tb);
    PyObject* context = PyUnicode_FromFormat("%s.bin_count_nogil", kv::module_qualname);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
    PyErr_Clear();
}

// ---- the native table -------------------------------------------------------

void publish_table(PyObject* module) {
    namespace L = ck::label;
    auto a = [](auto fn) { return reinterpret_cast<void*>(fn); };
    const kv::TableEntry entries[] = {
        {a(&norm), L::norm, "norm"},
        {a(&random_normal), L::draw, "random_normal"},
        {a(&random_uniform), L::draw, "random_uniform"},
        {a(&get_thread_offset<int32_t>), L::get_thread_offset, "__variant_0get_thread_offset"},
        {a(&get_thread_offset<int64_t>), L::get_thread_offset, "__variant_1get_thread_offset"},
        {a(&get_thread_offset<int32_t>), L::get_thread_offset, "get_thread_offset[const int[::1]]"},
        {a(&get_thread_offset<int64_t>), L::get_thread_offset, "get_thread_offset[const long long[::1]]"},
        {a(&srand), L::srand, "srand"},
        {a(&rand), L::rand, "rand"},
        {a(&randint), L::randint, "randint"},
        {a(&bin_count_nogil<int32_t>), L::bin_count_nogil, "__variant_0bin_count_nogil"},
        {a(&bin_count_nogil<uint32_t>), L::bin_count_nogil, "__variant_1bin_count_nogil"},
        {a(&bin_count_nogil<int64_t>), L::bin_count_nogil, "__variant_2bin_count_nogil"},
        {a(&bin_count_nogil<uint64_t>), L::bin_count_nogil, "__variant_3bin_count_nogil"},
        {a(&bin_count_nogil<int32_t>), L::bin_count_nogil, "bin_count_nogil[const int[::1]]"},
        {a(&bin_count_nogil<int64_t>), L::bin_count_nogil, "bin_count_nogil[const long long[::1]]"},
        {a(&bin_count_nogil<uint32_t>), L::bin_count_nogil, "bin_count_nogil[const unsigned int[::1]]"},
        {a(&bin_count_nogil<uint64_t>), L::bin_count_nogil, "bin_count_nogil[const unsigned long long[::1]]"},
        {a(&get_thread_offsets<int32_t>), L::get_thread_offsets, "__variant_0get_thread_offsets"},
        {a(&get_thread_offsets<int64_t>), L::get_thread_offsets, "__variant_1get_thread_offsets"},
        {a(&get_thread_offsets<int32_t>), L::get_thread_offsets, "get_thread_offsets[const int[::1]]"},
        {a(&get_thread_offsets<int64_t>), L::get_thread_offsets, "get_thread_offsets[const long long[::1]]"},
        {a(&sgemm), L::sgemm, "sgemm"},
        {a(&sgemv), L::sgemv, "sgemv"},
        {a(&partial_distances), L::partial_distances, "partial_distances"},
        {a(&heap_pop<true>), L::heap, "max_heap_pop"},
        {a(&heap_sort<true>), L::heap, "max_heap_sort"},
        {a(&heap_pop<false>), L::heap, "min_heap_pop"},
        {a(&heap_sort<false>), L::heap, "min_heap_sort"},
        {a(&heap_replace_top<true>), L::heap_replace, "max_heap_replace_top"},
        {a(&heap_replace_top<false>), L::heap_replace, "min_heap_replace_top"},
    };
    static_assert(std::size(entries) == 31);
    kv::publish_native_table(module, entries, std::size(entries));
}

// The entries must have exactly the signatures importers bind them with.
static_assert(std::is_same_v<decltype(&norm), ck::norm_fn>);
static_assert(std::is_same_v<decltype(&random_normal), ck::draw_fn>);
static_assert(std::is_same_v<decltype(&srand), ck::srand_fn>);
static_assert(std::is_same_v<decltype(&rand), ck::rand_fn>);
static_assert(std::is_same_v<decltype(&randint), ck::randint_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offset<int32_t>), ck::get_thread_offset_i32_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offset<int64_t>), ck::get_thread_offset_i64_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offsets<int32_t>), ck::get_thread_offsets_i32_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offsets<int64_t>), ck::get_thread_offsets_i64_fn>);
static_assert(std::is_same_v<decltype(&bin_count_nogil<uint64_t>), ck::bin_count_nogil_fn<uint64_t>>);
static_assert(std::is_same_v<decltype(&sgemm), ck::sgemm_fn>);
static_assert(std::is_same_v<decltype(&sgemv), ck::sgemv_fn>);
static_assert(std::is_same_v<decltype(&partial_distances), ck::partial_distances_fn>);
static_assert(std::is_same_v<decltype(&heap_pop<true>), ck::heap_fn>);
static_assert(std::is_same_v<decltype(&heap_replace_top<false>), ck::heap_replace_fn>);

// ---- load sequence ----------------------------------------------------------

// Registers the module under its qualified name unless something already is.
void register_module(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemString(modules, kv::module_qualname);
    if (existing) return;
    if (PyErr_Occurred() || PyDict_SetItemString(modules, kv::module_qualname, module) < 0) throw kv::py_error{};
}

// Imports a type the module checks against: it must be a type object no
// smaller than the build expects.
void check_type(const char* module_name, const char* attr, Py_ssize_t expected, bool larger_warns) {
    PyObject* mod = PyImport_ImportModule(module_name);
    if (!mod) throw kv::py_error{};
    PyObject* t = PyObject_GetAttrString(mod, attr);
    Py_DECREF(mod);
    if (!t) throw kv::py_error{};
    if (!PyType_Check(t)) {
        Py_DECREF(t);
        kv::raisef(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, attr);
    }
    const Py_ssize_t size = reinterpret_cast<PyTypeObject*>(t)->tp_basicsize;
    Py_DECREF(t);
    const char* text = "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject";
    if (size < expected) kv::raisef(PyExc_ValueError, text, module_name, attr, expected, size);
    if (larger_warns && size > expected) {
        char msg[400];
        PyOS_snprintf(msg, sizeof msg, text, module_name, attr, expected, size);
        if (PyErr_WarnEx(nullptr, msg, 0) < 0) throw kv::py_error{};
    }
}

void check_numpy_types() {
    check_type("builtins", "type", Py_ssize_t(sizeof(PyHeapTypeObject)), true);
    for (const char* name : {"dtype", "flatiter", "broadcast", "ndarray", "generic", "number", "integer",
                             "signedinteger", "unsignedinteger", "inexact", "floating", "complexfloating", "flexible",
                             "character", "ufunc"})
        check_type("numpy", name, Py_ssize_t(sizeof(PyObject)), false);
}

// SciPy's sgemm and sgemv, by the importer's second-pass rule.
void bind_scipy_blas() {
    PyObject* mod = PyImport_ImportModule(scipy_blas_module);
    if (!mod) throw kv::py_error{};
    PyObject* table = PyObject_GetAttrString(mod, "__pyx_capi__");
    Py_DECREF(mod);
    if (!table) throw kv::py_error{};
    try {
        if (!PyDict_Check(table)) kv::raisef(PyExc_TypeError, "%.200s.%.200s is not a dict", scipy_blas_module, "__pyx_capi__");
        struct {
            void** slot;
            const char* key;
            const char* label;
        } wanted[] = {{reinterpret_cast<void**>(&scipy_sgemm), "sgemm", scipy_sgemm_label},
                      {reinterpret_cast<void**>(&scipy_sgemv), "sgemv", scipy_sgemv_label}};
        for (auto& w : wanted) {
            if (*w.slot) continue;
            if (!kv::table_detail::lookup(table, scipy_blas_module, w.key, w.label, w.slot))
                kv::raisef(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", scipy_blas_module,
                           "function", w.key);
        }
    } catch (...) {
        Py_DECREF(table);
        throw;
    }
    Py_DECREF(table);
}

int module_body(PyObject* module) {
    register_module(module);
    publish_table(module);
    check_numpy_types();
    bind_scipy_blas();
    kv::import_module_as(module, "numpy", "np");
    kv::import_module_as(module, "threading", "threading");
    kv::import_name_from(module, "signal", "set_wakeup_fd");
    kv::import_name_from(module, "socket", "socketpair");
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
