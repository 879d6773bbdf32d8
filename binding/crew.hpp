// Threads lent to one call: the members of a region of shares
// (kv::run_shares) or of a team of phases (kv::run_phases).
//
//   kv::Crew crew(kv::process_threads().crews, threads);   // at most `threads`, the caller included
//   ... crew.size() ...
//   crew.run([&](uint32_t member) { ... });                 // member 0 is the caller
//
// run() hands body(m) to member m's thread, runs body(0) in the calling
// thread and returns once every member that has started its body has
// finished it. A member whose thread has not started its body by then never
// will: the caller takes its body back instead of waiting for a thread the
// system holds back (an OpenMP region's join waits for every member to have
// run). So no body may count on the others starting; the team code hands
// out work that any member, the caller included, can finish.
//
// The threads are the project's own (binding/spawn.hpp), kept idle between
// calls in one list for the process: concurrent calls from several threads
// each get threads of their own, on the CPUs of the call's caller. An idle
// thread spins briefly for its next call, then sleeps. In a child forked
// from the process, reset_after_fork() forgets the parent's threads, and the
// child starts its own.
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

class Crews {
   public:
    struct alignas(64) Member {
        enum : uint32_t { idle, assigned, started, done };
        std::atomic<uint32_t> state{idle};
        Wakeup assigned_;  // the thread: a body was handed to it
        Wakeup done_;      // the lender: the body has finished
        void (*run)(void*, uint32_t) = nullptr;
        void* body = nullptr;
        uint32_t number = 0;
        pthread_t thread{};
        CpuSet cpus;  // the CPUs its thread runs on (the lender's to change)
    };

   private:
    ThreadSpawner& spawner_;
    std::mutex lock_;
    std::vector<Member*> idle_;

    static void serve(void* p) {
        Member& m = *static_cast<Member*>(p);
        for (;;) {
            m.assigned_.wait_until([&] { return m.state.load(std::memory_order_acquire) == Member::assigned; },
                                   helper_spin);
            uint32_t s = Member::assigned;
            if (!m.state.compare_exchange_strong(s, Member::started, std::memory_order_acq_rel)) continue;
            m.run(m.body, m.number);
            m.state.store(Member::done, std::memory_order_release);
            m.done_.notify_all();
        }
    }

   public:
    explicit Crews(ThreadSpawner& spawner) : spawner_(spawner) {}
    Crews(const Crews&) = delete;
    Crews& operator=(const Crews&) = delete;

    // The members of a team of at most `threads` threads, the caller
    // included, and no more than the processors can run at once, into `out`:
    // idle members moved to the calling thread's CPUs, and threads started
    // there where too few are idle; fewer when the system refuses threads.
    void take(uint32_t threads, std::vector<Member*>& out) {
        const CpuSet cpus = spawner_.call_cpus();
        const uint32_t count = usable_threads(threads, spawner_.processors(cpus)) - 1;
        if (count == 0) return;
        out.reserve(count);
        {
            std::lock_guard<std::mutex> hold(lock_);
            while (out.size() < count && !idle_.empty()) {
                out.push_back(idle_.back());
                idle_.pop_back();
            }
        }
        for (Member* m : out) cpus.apply(m->thread, m->cpus);
        while (out.size() < count) {
            Member* m = new (std::nothrow) Member;
            if (!m) return;
            // Lives as long as the process: its thread may sleep in it while the process exits.
            if (!spawner_.start(&serve, m, cpus, m->thread, m->cpus)) {
                delete m;
                return;
            }
            out.push_back(m);
        }
    }

    // Members back to the idle list (without memory for the list they stay
    // asleep for good).
    void give_back(const std::vector<Member*>& members) noexcept {
        std::lock_guard<std::mutex> hold(lock_);
        try {
            idle_.insert(idle_.end(), members.begin(), members.end());
        } catch (const std::bad_alloc&) {
        }
    }

    // In a child just forked, before anything else runs: the parent's
    // threads did not come along (their Member objects are left behind).
    void reset_after_fork() {
        new (&lock_) std::mutex;
        new (&idle_) std::vector<Member*>;
    }
};

class Crew {
    Crews& crews_;
    std::vector<Crews::Member*> members_;  // members 1 .. size() - 1

   public:
    // At most `threads` members, the caller included, and no more than the
    // processors can run at once.
    Crew(Crews& crews, uint32_t threads) : crews_(crews) {
        if (threads > 1) crews_.take(threads, members_);
    }
    ~Crew() {
        if (!members_.empty()) crews_.give_back(members_);
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    uint32_t size() const { return uint32_t(members_.size()) + 1; }

    // body(m) for every member m, the caller running member 0; body must not
    // throw. Returns once the members that started have finished.
    template <class Body>
    void run(Body& body) {
        using Member = Crews::Member;
        for (uint32_t i = 0; i < members_.size(); ++i) {
            Member& m = *members_[i];
            m.run = [](void* b, uint32_t member) { (*static_cast<Body*>(b))(member); };
            m.body = &body;
            m.number = i + 1;
            m.state.store(Member::assigned, std::memory_order_release);
            m.assigned_.notify_all();
        }
        body(0u);
        for (Member* m : members_) {
            uint32_t s = Member::assigned;
            if (m->state.compare_exchange_strong(s, Member::idle, std::memory_order_acq_rel)) continue;
            m->done_.wait_until([&] { return m->state.load(std::memory_order_acquire) == Member::done; });
            m->state.store(Member::idle, std::memory_order_relaxed);
        }
    }
};

}  // namespace kv
