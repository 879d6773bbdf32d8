// Starting the threads this project owns (the helper pool's helpers, the
// members lent to teams), and telling them from the threads that call in.
//
// A new thread inherits its creator's CPU mask, and the creator is whatever
// thread first asked for more threads: under OMP_PROC_BIND the OpenMP runtime
// binds the initial thread to one CPU, and every helper started from it would
// share that CPU. So helpers get the CPUs the process may run on, as the
// runtime's own team threads would: the union of its places where it has
// any, else the mask the process's initial thread has when the first module
// loads.
//
// Helpers block the asynchronous signals, so that the system delivers those
// to threads that can run their handlers; faults still reach the process.
#pragma once

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <vector>

namespace kv {

// How long a helper that finished its work spins for the next before it
// sleeps: calls come in runs (a loop over arrays, a pipeline's steps), and a
// sleeping helper costs the next short call a wake-up of some 10 to 100 µs.
// Bounded, so idle helpers give the processors back within a millisecond.
inline constexpr std::chrono::nanoseconds helper_spin{1'000'000};

class ThreadSpawner {
    cpu_set_t cpus_;
    bool bind_ = false;
    pthread_key_t mark_{};
    bool marked_ = false;

    struct Start {
        ThreadSpawner* self;
        void (*fn)(void*);
        void* arg;
    };

    static void* entry(void* p) {
        const Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        if (s.self->marked_) pthread_setspecific(s.self->mark_, s.self);
        s.fn(s.arg);
        return nullptr;
    }

    bool create(Start* start, bool bind) noexcept {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
        if (ok && bind) ok = pthread_attr_setaffinity_np(&attr, sizeof cpus_, &cpus_) == 0;
        pthread_t id;
        ok = ok && pthread_create(&id, &attr, &entry, start) == 0;
        pthread_attr_destroy(&attr);
        return ok;
    }

   public:
    ThreadSpawner() {
        CPU_ZERO(&cpus_);
        const int places = omp_get_num_places();
        std::vector<int> ids;
        for (int p = 0; p < places; ++p) {
            ids.resize(size_t(std::max(0, omp_get_place_num_procs(p))));
            if (ids.empty()) continue;
            omp_get_place_proc_ids(p, ids.data());
            for (int id : ids)
                if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &cpus_);
        }
        bind_ = CPU_COUNT(&cpus_) > 0 || sched_getaffinity(getpid(), sizeof cpus_, &cpus_) == 0;
        marked_ = pthread_key_create(&mark_, nullptr) == 0;
    }
    ThreadSpawner(const ThreadSpawner&) = delete;
    ThreadSpawner& operator=(const ThreadSpawner&) = delete;

    // Whether the calling thread is one this spawner started.
    bool started_here() const { return marked_ && pthread_getspecific(mark_) != nullptr; }

    // Runs fn(arg) on a new detached thread; false when the system refuses
    // one. (A CPU set the system no longer allows falls back to the
    // creator's.)
    bool start(void (*fn)(void*), void* arg) noexcept {
        Start* s = new (std::nothrow) Start{this, fn, arg};
        if (!s) return false;
        sigset_t async, old;
        sigfillset(&async);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&async, sig);
        pthread_sigmask(SIG_BLOCK, &async, &old);
        const bool ok = create(s, bind_) || (bind_ && create(s, false));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!ok) delete s;
        return ok;
    }
};

// Threads worth running for a request of `threads`, the caller included:
// more than the processors would only take turns on them, and OMP_THREAD_LIMIT
// bounds them as it bounds an OpenMP team.
inline uint32_t usable_threads(uint32_t threads) {
    const int procs = std::max(1, std::min(omp_get_num_procs(), omp_get_thread_limit()));
    return std::max(1u, std::min(threads, uint32_t(procs)));
}

}  // namespace kv
