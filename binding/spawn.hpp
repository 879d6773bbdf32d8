// Starting the threads this project owns (the helper pool's helpers, the
// members lent to teams), and telling them from the threads that call in.
//
// The threads that work for a call run on the CPUs its caller may use at
// that call (a job runner or a pool worker pinned to its share of a machine
// after import keeps its threads there), read from the calling thread each
// time: a thread started for a call gets that set, and one lent again after
// the caller's set changed is moved to the new one. One exception: under
// OMP_PROC_BIND / OMP_PLACES the OpenMP runtime binds the initial thread to
// one place, and threads inheriting that would share its CPU; there they get
// the union of the places, as the runtime's own team threads would.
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

// A set of CPUs for the threads of one call, and whether to set one at all
// (without a readable set, threads keep the mask they inherit).
struct CpuSet {
    cpu_set_t cpus;
    bool known = false;

    bool operator==(const CpuSet& o) const {
        return known == o.known && (!known || CPU_EQUAL(&cpus, &o.cpus));
    }

    // Moves `thread` to this set; false when the set is unknown or refused.
    bool move(pthread_t thread) const {
        return known && pthread_setaffinity_np(thread, sizeof cpus, &cpus) == 0;
    }

    // Moves `thread` to this set and records it in `applied`, unless
    // `applied` has it already: a thread lent again to callers with one mask
    // costs nothing.
    void apply(pthread_t thread, CpuSet& applied) const {
        if (!(applied == *this) && move(thread)) applied = *this;
    }
};

class ThreadSpawner {
    CpuSet places_;  // the union of the OpenMP places, where any are defined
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

    bool create(Start* start, const cpu_set_t* cpus, pthread_t& id) noexcept {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
        if (ok && cpus) ok = pthread_attr_setaffinity_np(&attr, sizeof *cpus, cpus) == 0;
        ok = ok && pthread_create(&id, &attr, &entry, start) == 0;
        pthread_attr_destroy(&attr);
        return ok;
    }

   public:
    ThreadSpawner() {
        CPU_ZERO(&places_.cpus);
        const int places = omp_get_num_places();
        std::vector<int> ids;
        for (int p = 0; p < places; ++p) {
            ids.resize(size_t(std::max(0, omp_get_place_num_procs(p))));
            if (ids.empty()) continue;
            omp_get_place_proc_ids(p, ids.data());
            for (int id : ids)
                if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &places_.cpus);
        }
        places_.known = CPU_COUNT(&places_.cpus) > 0;
        marked_ = pthread_key_create(&mark_, nullptr) == 0;
    }
    ThreadSpawner(const ThreadSpawner&) = delete;
    ThreadSpawner& operator=(const ThreadSpawner&) = delete;

    // Whether the calling thread is one this spawner started.
    bool started_here() const { return marked_ && pthread_getspecific(mark_) != nullptr; }

    // The CPUs for the threads of a call made now by the calling thread.
    CpuSet call_cpus() const {
        if (places_.known) return places_;
        CpuSet s;
        s.known = pthread_getaffinity_np(pthread_self(), sizeof s.cpus, &s.cpus) == 0 && CPU_COUNT(&s.cpus) > 0;
        return s;
    }

    // The processors a call on `cpus` (from call_cpus()) may use, as the
    // OpenMP runtime counts them: the caller's own set, read once for both.
    int processors(const CpuSet& cpus) const {
        return !places_.known && cpus.known ? CPU_COUNT(&cpus.cpus) : omp_get_num_procs();
    }

    // Runs fn(arg) on a new detached thread on `cpus` (when known), into
    // `thread`; false when the system refuses one. (A set the system no
    // longer allows falls back to the creator's, and `applied` says so.)
    bool start(void (*fn)(void*), void* arg, const CpuSet& cpus, pthread_t& thread, CpuSet& applied) noexcept {
        Start* s = new (std::nothrow) Start{this, fn, arg};
        if (!s) return false;
        sigset_t async, old;
        sigfillset(&async);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&async, sig);
        pthread_sigmask(SIG_BLOCK, &async, &old);
        applied = cpus;
        bool ok = create(s, cpus.known ? &cpus.cpus : nullptr, thread);
        if (!ok && cpus.known) {
            applied = CpuSet{};
            ok = create(s, nullptr, thread);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!ok) delete s;
        return ok;
    }
};

// Threads worth running for a request of `threads`, the caller included:
// more than the processors would only take turns on them, and OMP_THREAD_LIMIT
// bounds them as it bounds an OpenMP team.
inline uint32_t usable_threads(uint32_t threads, int processors = omp_get_num_procs()) {
    const int procs = std::max(1, std::min(processors, omp_get_thread_limit()));
    return std::max(1u, std::min(threads, uint32_t(procs)));
}

}  // namespace kv
