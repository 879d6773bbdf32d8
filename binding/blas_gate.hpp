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
//
// The gate also closes when the process exits. OpenBLAS tears itself down
// among the libraries' destructors at exit (its dispatch table nulled, its
// buffers freed), while a kernel's threads may still be inside or entering a
// call (a daemon thread's, or a team's that the interpreter does not stop):
// they would crash the exiting process. So an exit handler, which runs
// before any library's destructor, closes the gate and waits for the calls
// in flight; a thread that comes to the closed gate waits for the process
// to end (binding/exiting.hpp).
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "binding/frame.hpp"
#include "binding/waiting.hpp"

namespace kv {

struct BlasGate {
    SleepingSemaphore slots;
    const std::ptrdiff_t width;
    std::atomic<bool> closed{false};
    explicit BlasGate(std::ptrdiff_t w) : slots(w), width(w) {}
    void reset_after_fork() { new (&slots) SleepingSemaphore(width); }

    // At exit: no call starts from now on; returns once none is in flight.
    void close() {
        closed.store(true, std::memory_order_seq_cst);
        while (slots.available() < width) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

namespace blas_gate_detail {

inline constexpr const char* attr = "_blas_gate";
inline constexpr const char* capsule_name = "korvel._blas_gate.v3";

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
    BlasGate* made = nullptr;
    blas_gate = process_object<BlasGate>(attr, capsule_name, [&]() -> BlasGate* {
        const std::ptrdiff_t width = width_for(routine);
        return width > 0 ? (made = new BlasGate(width)) : nullptr;
    });
    // The process's handlers, once its gate is published (a gate that could
    // not be is deleted).
    if (made) {
        static BlasGate* process_gate;
        process_gate = made;
        // A child forked while other threads held slots has none of them.
        pthread_atfork(nullptr, nullptr, [] { process_gate->reset_after_fork(); });
        std::atexit([] { process_gate->close(); });
    }
}

// For the duration of one BLAS or LAPACK call: a slot of the gate.
class BlasSlot {
    BlasGate* gate_;

   public:
    BlasSlot() noexcept : gate_(blas_gate) {
        if (!gate_) return;
        gate_->slots.acquire();
        // The slot taken, then the test: close() either sees the slot held
        // and waits for it, or its mark is seen here.
        if (gate_->closed.load(std::memory_order_seq_cst)) {
            gate_->slots.release();
            wait_for_exit();
        }
    }
    ~BlasSlot() {
        if (gate_) gate_->slots.release();
    }
    BlasSlot(const BlasSlot&) = delete;
    BlasSlot& operator=(const BlasSlot&) = delete;
};

}  // namespace kv
