// Waiting between threads of a team: a short spin, then a sleep in the
// kernel. A waiter that spins for long takes the core that the thread it
// waits for may need, which on a machine shared with other work can slow a
// call many times over; a waiter that sleeps at once pays a wake-up in every
// short phase. So every wait here spins for at most `spin_limit`, then sleeps
// on a futex. No unbounded spin and no yield loop anywhere.
//
//   kv::Wakeup w;                      // the waiters' futex
//   w.wait_until([&] { return ready.load(std::memory_order_acquire); });
//   ready.store(true, std::memory_order_release);
//   w.notify_all();                    // after the change that makes ready() true
//
// Wakeup is an event count: ready() may test any state, and notify() must
// follow every change that can make it true. notify() costs no system call
// while nobody sleeps.
//
// A thread that must do something else at intervals while it waits (the
// calling thread of a team, which runs the signal handlers) waits with
//
//   w.wait_polling(ready, std::chrono::milliseconds(2), [&] { ... poll ... });
//
// which returns once ready() is true and runs poll() each time a period has
// passed without it.
#pragma once

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kv {

// Longest spin of a wait before it sleeps: long enough to bridge the short
// serial steps between the phases of a call on a quiet machine, short
// enough that a waiter gives a busy machine's cores back soon.
inline constexpr std::chrono::nanoseconds spin_limit{50'000};

namespace wait_detail {

// Sleeps while *word holds `expected`, at most until `deadline` when one is
// given (a wake-up, a change or a signal may end it sooner).
inline void futex_wait(std::atomic<uint32_t>* word, uint32_t expected,
                       const std::chrono::steady_clock::time_point* deadline) {
    timespec left{};
    if (deadline) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline -
                                                                             std::chrono::steady_clock::now());
        if (ns.count() <= 0) return;
        left.tv_sec = time_t(ns.count() / 1'000'000'000);
        left.tv_nsec = long(ns.count() % 1'000'000'000);
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, deadline ? &left : nullptr,
            nullptr, 0);
}

inline void futex_wake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spins until ready() or `until`; true when ready. The clock is read every
// few pauses only (a pause lasts from a few to some hundred cycles,
// depending on the processor).
template <class Ready>
bool spin_until(Ready& ready, std::chrono::steady_clock::time_point until) {
    if (ready()) return true;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            _mm_pause();
            if (ready()) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace wait_detail

class Wakeup {
    std::atomic<uint32_t> epoch_{0};     // the futex word: changes at every notify
    std::atomic<uint32_t> sleepers_{0};  // waiters that may be asleep or about to be

    template <class Ready>
    bool wait(Ready& ready, const std::chrono::steady_clock::time_point* deadline,
              std::chrono::nanoseconds spin = spin_limit) {
        const auto spun = std::chrono::steady_clock::now() + spin;
        if (wait_detail::spin_until(ready, deadline ? std::min(spun, *deadline) : spun)) return true;
        for (;;) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) return ready();
            const uint32_t epoch = epoch_.load(std::memory_order_acquire);
            sleepers_.fetch_add(1, std::memory_order_relaxed);
            // Orders the count before the test, against notify()'s change
            // before its count read: either this test sees the change or the
            // notifier sees the sleeper (and the epoch it moved wakes it).
            std::atomic_thread_fence(std::memory_order_seq_cst);
            const bool done = ready();
            if (!done) wait_detail::futex_wait(&epoch_, epoch, deadline);
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            if (done || ready()) return true;
        }
    }

   public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Returns once ready() is true: spins briefly, then sleeps until a notify.
    template <class Ready>
    void wait_until(Ready&& ready) {
        wait(ready, nullptr);
    }

    // The same with a spin of `spin` (bounded) before the sleep.
    template <class Ready>
    void wait_until(Ready&& ready, std::chrono::nanoseconds spin) {
        wait(ready, nullptr, spin);
    }

    // The same, giving up at `timeout`; returns whether ready() is true.
    template <class Ready>
    bool wait_for(Ready&& ready, std::chrono::nanoseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        return wait(ready, &deadline);
    }

    // The same as wait_until, running poll() every `period` while ready()
    // stays false.
    template <class Ready, class Poll>
    void wait_polling(Ready&& ready, std::chrono::nanoseconds period, Poll&& poll) {
        while (!wait_for(ready, period)) poll();
    }

    // After a change that can make a waiter's ready() true: wakes at most
    // `count` sleepers, and makes no system call when none sleeps.
    void notify(int count) {
        epoch_.fetch_add(1, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_relaxed) != 0) wait_detail::futex_wake(&epoch_, count);
    }
    void notify_all() { notify(INT_MAX); }
};

// A counting semaphore whose waiters spin briefly and then sleep.
class SleepingSemaphore {
    std::atomic<std::ptrdiff_t> free_;
    Wakeup wakeup_;

    bool try_acquire() {
        std::ptrdiff_t n = free_.load(std::memory_order_relaxed);
        while (n > 0)
            if (free_.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst, std::memory_order_relaxed))
                return true;
        return false;
    }

   public:
    explicit SleepingSemaphore(std::ptrdiff_t count) : free_(count) {}
    void acquire() {
        while (!try_acquire()) wakeup_.wait_until([&] { return free_.load(std::memory_order_relaxed) > 0; });
    }
    void release() {
        free_.fetch_add(1, std::memory_order_release);
        wakeup_.notify(1);
    }
    std::ptrdiff_t available() const { return free_.load(std::memory_order_seq_cst); }
};

// A barrier for a fixed number of threads whose waiters spin briefly and then
// sleep, so that a loop of many short phases stays fast on a machine whose
// cores are shared with other work.
class SleepingBarrier {
    std::atomic<uint32_t> arrived_{0};
    std::atomic<uint32_t> generation_{0};
    Wakeup passed_;  // the generation moved on
    const uint32_t count_;

   public:
    explicit SleepingBarrier(uint32_t count) : count_(count) {}
    void arrive_and_wait() {
        const uint32_t gen = generation_.load(std::memory_order_acquire);
        const uint32_t now = arrived_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (now == count_) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
            passed_.notify_all();
            return;
        }
        passed_.wait_until([&] { return generation_.load(std::memory_order_acquire) != gen; });
    }
};

}  // namespace kv
