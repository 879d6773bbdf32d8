// SciPy's BLAS runs a thread team of its own inside every call. Called from a
// kernel's threads (or from a call asked to use one thread) that multiplies
// the threads in flight and can slow a call a hundredfold. So every call of a
// module that uses SciPy's BLAS runs it on one thread and gives the caller's
// setting back afterwards. Results do not change: the BLAS's thread count
// splits rows and columns, never a sum.
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace kv {

namespace blas_threads_detail {

using get_fn = int (*)();
using set_fn = void (*)(int);
struct Control {
    get_fn get;
    set_fn set;
};

// The thread controls of every loaded OpenBLAS with 32-bit integers (the
// interface SciPy's low-level BLAS module uses).
inline int collect(dl_phdr_info* info, size_t, void* out) {
    const char* path = info->dlpi_name;
    if (!path || !std::strstr(path, "openblas")) return 0;
    void* lib = dlopen(path, RTLD_NOLOAD | RTLD_LAZY);
    if (!lib) return 0;
    static const char* const names[][2] = {{"scipy_openblas_get_num_threads", "scipy_openblas_set_num_threads"},
                                           {"openblas_get_num_threads", "openblas_set_num_threads"}};
    for (const auto& n : names) {
        auto get = reinterpret_cast<get_fn>(dlsym(lib, n[0]));
        auto set = reinterpret_cast<set_fn>(dlsym(lib, n[1]));
        if (get && set) {
            static_cast<std::vector<Control>*>(out)->push_back({get, set});
            break;
        }
    }
    dlclose(lib);  // only the reference NOLOAD added: the library stays loaded
    return 0;
}

struct State {
    std::mutex mutex;
    bool used = false;  // set when the module binds a BLAS routine
    bool found = false;
    std::vector<Control> controls;
    std::vector<int> saved;
    int depth = 0;  // calls of this module in flight
    bool forked_in_call = false;  // a child forked while calls were in flight: `saved` holds the setting
};
inline State state;

// In a child just forked: the calls in flight stayed in the parent. Their
// BLAS setting (one thread) came along; the next call gives back the one
// saved before them.
inline void forked_child() {
    new (&state.mutex) std::mutex;
    state.forked_in_call = state.depth > 0;
    state.depth = 0;
}

}  // namespace blas_threads_detail

// Marks this module as a user of SciPy's BLAS (at load, after binding it).
inline void uses_scipy_blas() {
    auto& s = blas_threads_detail::state;
    if (!s.used) pthread_atfork(nullptr, nullptr, &blas_threads_detail::forked_child);
    s.used = true;
}

// For the lifetime of a call: SciPy's BLAS on one thread (no-op for modules
// that do not use it, or a BLAS without thread controls).
class BlasOnOneThread {
    bool active_ = false;

   public:
    BlasOnOneThread() noexcept {
        auto& s = blas_threads_detail::state;
        if (!s.used) return;
        std::lock_guard lock(s.mutex);
        if (!s.found) {
            try {
                dl_iterate_phdr(&blas_threads_detail::collect, &s.controls);
                s.saved.resize(s.controls.size());
            } catch (...) {  // out of memory: leave the BLAS as it is
                s.controls.clear();
                s.saved.clear();
            }
            s.found = true;
        }
        active_ = true;
        if (s.depth++ > 0) return;
        for (size_t i = 0; i < s.controls.size(); ++i) {
            if (!s.forked_in_call) s.saved[i] = s.controls[i].get();
            if (s.saved[i] != 1) s.controls[i].set(1);
        }
        s.forked_in_call = false;
    }
    ~BlasOnOneThread() noexcept {
        if (!active_) return;
        auto& s = blas_threads_detail::state;
        std::lock_guard lock(s.mutex);
        if (--s.depth > 0) return;
        for (size_t i = 0; i < s.controls.size(); ++i)
            if (s.saved[i] != 1) s.controls[i].set(s.saved[i]);
    }
    BlasOnOneThread(const BlasOnOneThread&) = delete;
    BlasOnOneThread& operator=(const BlasOnOneThread&) = delete;
};

}  // namespace kv
