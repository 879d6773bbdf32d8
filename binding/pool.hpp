// A pool of helper threads for single regions of chunks (kv::run_chunks) that
// never waits for a helper to arrive.
//
// An OpenMP region ends with a join: the caller waits until every member of
// the team has run at least once, even a member that found no work left. On
// a machine whose cores are taken by other work, each region then costs the
// time the last member waits for a core, which for a short kernel can exceed
// the kernel many times over. Here the caller publishes the chunks, wakes the
// helpers, and takes chunks itself; it waits only for chunks that a helper
// has taken and not yet finished. A helper that wakes late finds nothing left
// and sleeps again; a helper that never wakes costs nothing.
//
// Helpers sleep (kv::Wakeup: a short spin, then a futex) between jobs, so an
// idle pool takes no processor time. They run on the CPUs of the job's
// caller: a job whose caller may use other CPUs than the last moves them.
// They are started when first needed and live as long as the process. One
// job at a time: a caller that finds the pool busy (another thread's job, or
// a chunk body that opens a region) is told so and runs its region some
// other way.
//
// Chunk bodies run on helpers that are not OpenMP threads: scratch must come
// from the chunk or member number, never from omp_get_thread_num().
//
// One pool serves the process (binding/threads.hpp). In a child forked from
// it the helpers are gone: reset() forgets them, and the child's first jobs
// start new ones.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "binding/spawn.hpp"
#include "binding/waiting.hpp"

namespace kv {

class ChunkPool {
    using RunFn = void (*)(void*, uint32_t, uint32_t);

    // The claim word: job number (high half) and chunks not yet taken (low
    // half). A helper claims with a compare-and-swap that names the job it
    // woke for and finds a chunk left, so it can never take a chunk of a later
    // job, and the job cannot end before a claimed chunk has: the job's
    // fields are read only after a claim.
    alignas(64) std::atomic<uint64_t> claim_{0};
    alignas(64) std::atomic<uint32_t> done_{0};  // chunks of the current job finished
    alignas(64) std::atomic<uint32_t> job_{0};   // the current job's number
    std::atomic<uint32_t> helpers_wanted_{0};    // helpers 1..n may join the current job
    std::atomic<RunFn> run_{nullptr};
    std::atomic<void*> body_{nullptr};
    std::atomic<uint32_t> chunks_{0};
    alignas(64) Wakeup work_;      // helpers: a job was published
    alignas(64) Wakeup finished_;  // the caller: the job's last chunk finished
    std::mutex busy_;                 // one job at a time
    std::vector<pthread_t> helpers_;  // the helpers started, helper h at h - 1 (under busy_)
    CpuSet cpus_;                     // the CPUs they run on (under busy_)
    ThreadSpawner& spawner_;

    struct Helper {
        ChunkPool* pool;
        uint32_t number;
    };

    static bool claims(uint64_t w, uint32_t job) { return uint32_t(w >> 32) == job; }

    // Takes and runs chunks of job `job` until none is left.
    void take_chunks(uint32_t job, uint32_t member) {
        uint64_t w = claim_.load(std::memory_order_acquire);
        while (claims(w, job) && uint32_t(w) != 0) {
            if (!claim_.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            const uint32_t chunks = chunks_.load(std::memory_order_relaxed);
            const uint32_t c = chunks - uint32_t(w);  // in order: the first left
            run_.load(std::memory_order_relaxed)(body_.load(std::memory_order_relaxed), c, member);
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) finished_.notify_all();
            w = claim_.load(std::memory_order_acquire);
        }
    }

    void serve(uint32_t helper) {
        for (uint32_t seen = job_.load(std::memory_order_acquire);;) {
            work_.wait_until([&] { return job_.load(std::memory_order_acquire) != seen; }, helper_spin);
            seen = job_.load(std::memory_order_acquire);
            if (helper <= helpers_wanted_.load(std::memory_order_relaxed)) take_chunks(seen, helper);
        }
    }

    static void serve_entry(void* p) {
        const Helper h = *static_cast<Helper*>(p);
        delete static_cast<Helper*>(p);
        h.pool->serve(h.number);
    }

    // Moves the helpers to `cpus`, the caller's, where theirs differ, and
    // starts helpers up to `wanted` there (under busy_); fewer when the
    // system refuses threads.
    void start_helpers(uint32_t wanted, const CpuSet& cpus) {
        if (!(cpus == cpus_)) {
            bool moved = true;
            for (pthread_t t : helpers_) moved = cpus.move(t) && moved;
            cpus_ = moved ? cpus : CpuSet{};  // unknown: moved again at the next job
        }
        if (helpers_.size() >= wanted) return;
        try {
            helpers_.reserve(wanted);
        } catch (const std::bad_alloc&) {
            return;
        }
        while (helpers_.size() < wanted) {
            Helper* h = new (std::nothrow) Helper{this, uint32_t(helpers_.size()) + 1};
            if (!h) return;
            pthread_t thread;
            CpuSet applied;
            if (!spawner_.start(&serve_entry, h, cpus, thread, applied)) {
                delete h;
                return;
            }
            if (!(applied == cpus_)) cpus_ = CpuSet{};
            helpers_.push_back(thread);
        }
    }

   public:
    explicit ChunkPool(ThreadSpawner& spawner) : spawner_(spawner) {}
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // Members that a job of `threads` threads may have, the caller included.
    static uint32_t members(uint32_t threads) { return usable_threads(threads); }

    // Runs run(body, c, member) for every chunk c in 0 .. chunks - 1 on the
    // calling thread (member 0) and helpers 1 .. members(threads) - 1, and
    // returns once all have finished; run must not throw. False, with
    // nothing run, when the pool is busy or the caller is one of its helpers.
    bool try_run(uint32_t threads, uint32_t chunks, RunFn run, void* body) {
        if (chunks == 0) return true;
        if (spawner_.started_here() || !busy_.try_lock()) return false;
        std::lock_guard<std::mutex> hold(busy_, std::adopt_lock);
        const CpuSet cpus = spawner_.call_cpus();
        const uint32_t helpers = std::min(usable_threads(threads, spawner_.processors(cpus)), chunks) - 1;
        start_helpers(helpers, cpus);
        run_.store(run, std::memory_order_relaxed);
        body_.store(body, std::memory_order_relaxed);
        chunks_.store(chunks, std::memory_order_relaxed);
        helpers_wanted_.store(helpers, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        const uint32_t job = job_.load(std::memory_order_relaxed) + 1;
        claim_.store(uint64_t(job) << 32 | chunks, std::memory_order_release);
        job_.store(job, std::memory_order_release);
        if (helpers > 0) work_.notify_all();
        take_chunks(job, 0);
        finished_.wait_until([&] { return done_.load(std::memory_order_acquire) == chunks; });
        return true;
    }

    // In a child just forked, before anything else runs: the parent's
    // helpers did not come along, and its lock and job may have been in any
    // state.
    void reset_after_fork() {
        new (&busy_) std::mutex;
        new (&work_) Wakeup;
        new (&finished_) Wakeup;
        new (&helpers_) std::vector<pthread_t>;
        cpus_ = CpuSet{};
        claim_.store(0, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        helpers_wanted_.store(0, std::memory_order_relaxed);
    }
};

}  // namespace kv
