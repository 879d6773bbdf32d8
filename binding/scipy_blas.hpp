// SciPy's single-precision BLAS routines `sgemm` and `sgemv`, bound from the
// capsule table (`__pyx_capi__`) of SciPy's low-level BLAS module, and
// by-value wrappers around them that pass the process's BLAS gate.
#pragma once

#include <cstddef>

#include "binding/blas_gate.hpp"
#include "binding/blas_threads.hpp"
#include "binding/native_table.hpp"

namespace kv::scipy {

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
    const NativeSlot wanted[] = {{reinterpret_cast<void**>(&blas.sgemm), label::sgemm, "sgemm"},
                                 {reinterpret_cast<void**>(&blas.sgemv), label::sgemv, "sgemv"}};
    bind_native_table(blas_module, wanted, 2, scipy_capi_attr);
    uses_scipy_blas();
    join_blas_gate(reinterpret_cast<void*>(blas.sgemm));
}

// Column-major C = alpha op(A) op(B) + beta C.
inline void sgemm(const char transa, const char transb, const int m, const int n, const int k, const float alpha,
                  const float* a, const int lda, const float* b, const int ldb, const float beta, float* c,
                  const int ldc) {
    char ta = transa, tb = transb;
    int m_ = m, n_ = n, k_ = k, lda_ = lda, ldb_ = ldb, ldc_ = ldc;
    float alpha_ = alpha, beta_ = beta;
    BlasSlot slot;
    blas.sgemm(&ta, &tb, &m_, &n_, &k_, &alpha_, const_cast<float*>(a), &lda_, const_cast<float*>(b), &ldb_, &beta_,
               c, &ldc_);
}

// Column-major y = alpha op(A) x + beta y.
inline void sgemv(const char trans, const int m, const int n, const float alpha, const float* a, const int lda,
                  const float* x, const int incx, const float beta, float* y, const int incy) {
    char t = trans;
    int m_ = m, n_ = n, lda_ = lda, incx_ = incx, incy_ = incy;
    float alpha_ = alpha, beta_ = beta;
    BlasSlot slot;
    blas.sgemv(&t, &m_, &n_, &alpha_, const_cast<float*>(a), &lda_, const_cast<float*>(x), &incx_, &beta_, y, &incy_);
}

}  // namespace kv::scipy
