// A bound on the threads inside SciPy's BLAS at once. OpenBLAS serves each
// caller from a fixed table of work buffers sized for the thread count it was
// built for (twice that many buffers); more concurrent callers than the table
// holds corrupt memory or abort the process, while a team here may have up to
// 1,024 members. So every call into SciPy's BLAS or LAPACK passes a counting
// gate as wide as that build's thread count, read from the loaded library's
// configuration text; a thread that finds the gate full sleeps until a slot
// frees. Only concurrency changes: every call computes what it did.
//
// One gate serves the process, whichever modules and levels call the BLAS:
// the first module that binds it publishes the gate on the korvel package.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "binding/frame.hpp"
#include "binding/waiting.hpp"

namespace kv {

struct BlasGate {
    SleepingSemaphore slots;
    const std::ptrdiff_t width;
    explicit BlasGate(std::ptrdiff_t w) : slots(w), width(w) {}
    void reset_after_fork() { new (&slots) SleepingSemaphore(width); }
};

namespace blas_gate_detail {

inline constexpr const char* attr = "_blas_gate";
inline constexpr const char* capsule_name = "korvel._blas_gate.v2";

// An OpenBLAS without the thread count in its configuration text still has at
// least 50 buffers.
inline constexpr std::ptrdiff_t width_of_unknown_build = 24;

// The gate's width for the library that holds `routine`, or 0 where no bound
// is known (a BLAS other than OpenBLAS). dlsym on the routine's own library
// searches its dependencies too, so this reads the BLAS behind SciPy's
// wrappers, not another copy loaded in the process.
inline std::ptrdiff_t width_for(void* routine) {
    Dl_info info;
    if (!routine || !dladdr(routine, &info) || !info.dli_fname) return 0;
    void* lib = dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_LAZY);
    if (!lib) return 0;
    using config_fn = const char* (*)();
    config_fn config = nullptr;
    for (const char* name : {"scipy_openblas_get_config", "openblas_get_config"})
        if ((config = reinterpret_cast<config_fn>(dlsym(lib, name)))) break;
    dlclose(lib);  // only the reference NOLOAD added: the library stays loaded
    if (!config) return 0;
    const char* text = config();
    const char* field = text ? std::strstr(text, "MAX_THREADS=") : nullptr;
    if (!field) return width_of_unknown_build;
    const long n = std::strtol(field + std::strlen("MAX_THREADS="), nullptr, 10);
    return n > 0 ? n : width_of_unknown_build;
}

}  // namespace blas_gate_detail

// This module's view of the process's gate; null while no bound applies.
inline constinit BlasGate* blas_gate = nullptr;

// At load, with the interpreter lock held, after binding a SciPy routine:
// joins the process's gate, creating it for the library behind `routine`.
inline void join_blas_gate(void* routine) {
    using namespace blas_gate_detail;
    if (blas_gate) return;
    blas_gate = process_object<BlasGate>(attr, capsule_name, [&]() -> BlasGate* {
        const std::ptrdiff_t width = width_for(routine);
        if (width <= 0) return nullptr;
        BlasGate* gate = new BlasGate(width);
        // A child forked while other threads held slots has none of them.
        static BlasGate* forked;
        forked = gate;
        pthread_atfork(nullptr, nullptr, [] { forked->reset_after_fork(); });
        return gate;
    });
}

// For the duration of one BLAS or LAPACK call: a slot of the gate.
class BlasSlot {
    BlasGate* gate_;

   public:
    BlasSlot() noexcept : gate_(blas_gate) {
        if (gate_) gate_->slots.acquire();
    }
    ~BlasSlot() {
        if (gate_) gate_->slots.release();
    }
    BlasSlot(const BlasSlot&) = delete;
    BlasSlot& operator=(const BlasSlot&) = delete;
};

}  // namespace kv
