// SciPy's single-precision BLAS routines `sgemm` and `sgemv`, bound from the
// capsule table (`__pyx_capi__`) of SciPy's low-level BLAS module, and
// by-value wrappers around them. `bind_capi` serves any such SciPy table.
#pragma once

#include <cstddef>

#include "binding/native_table.hpp"

namespace kv::scipy {

// One routine to bind from a SciPy capsule table.
struct CapiSlot {
    void** slot;
    const char* key;
    const char* label;
};

// Binds every slot still empty from `module`'s `__pyx_capi__`: ImportError
// when a key is absent, TypeError when its signature label differs.
inline void bind_capi(const char* module, const CapiSlot* slots, size_t count) {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) throw py_error{};
    PyObject* table = PyObject_GetAttrString(mod, "__pyx_capi__");
    Py_DECREF(mod);
    if (!table) throw py_error{};
    try {
        if (!PyDict_Check(table)) raisef(PyExc_TypeError, "%.200s.%.200s is not a dict", module, "__pyx_capi__");
        for (size_t i = 0; i < count; ++i) {
            if (*slots[i].slot) continue;
            if (!table_detail::lookup(table, module, slots[i].key, slots[i].label, slots[i].slot))
                raisef(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module, "function",
                       slots[i].key);
        }
    } catch (...) {
        Py_DECREF(table);
        throw;
    }
    Py_DECREF(table);
}

// The routines take every argument by address.
using sgemm_fn = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
using sgemv_fn = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);

inline constexpr const char* blas_module = "scipy.linalg.cython_blas";

namespace label {
inline constexpr const char* sgemm =
    "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
inline constexpr const char* sgemv =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
}  // namespace label

struct BlasSlots {
    sgemm_fn sgemm;
    sgemv_fn sgemv;
};
inline constinit BlasSlots blas{};

inline void bind_blas() {
    const CapiSlot wanted[] = {{reinterpret_cast<void**>(&blas.sgemm), "sgemm", label::sgemm},
                               {reinterpret_cast<void**>(&blas.sgemv), "sgemv", label::sgemv}};
    bind_capi(blas_module, wanted, 2);
}

// Column-major C = alpha op(A) op(B) + beta C.
inline void sgemm(const char transa, const char transb, const int m, const int n, const int k, const float alpha,
                  const float* a, const int lda, const float* b, const int ldb, const float beta, float* c,
                  const int ldc) {
    char ta = transa, tb = transb;
    int m_ = m, n_ = n, k_ = k, lda_ = lda, ldb_ = ldb, ldc_ = ldc;
    float alpha_ = alpha, beta_ = beta;
    blas.sgemm(&ta, &tb, &m_, &n_, &k_, &alpha_, const_cast<float*>(a), &lda_, const_cast<float*>(b), &ldb_, &beta_,
               c, &ldc_);
}

// Column-major y = alpha op(A) x + beta y.
inline void sgemv(const char trans, const int m, const int n, const float alpha, const float* a, const int lda,
                  const float* x, const int incx, const float beta, float* y, const int incy) {
    char t = trans;
    int m_ = m, n_ = n, lda_ = lda, incx_ = incx, incy_ = incy;
    float alpha_ = alpha, beta_ = beta;
    blas.sgemv(&t, &m_, &n_, &alpha_, const_cast<float*>(a), &lda_, const_cast<float*>(x), &incx_, &beta_, y, &incy_);
}

}  // namespace kv::scipy
