// One team for a whole call made of many short parallel steps (the steps of
// an iteration, a sweep of blocks): the call's serial code runs in the
// calling thread and hands each parallel step to the team as a phase of
// fixed chunks, instead of opening one region per step.
//
//   kv::ErrorSlot err;
//   kv::run_phases(threads, err, [&](kv::PhaseTeam& team) {
//       ... serial code (calling thread, no interpreter lock) ...
//       team.phase(chunks, [&](uint64_t c) { ... chunk c ... });
//       ... serial code that reads the chunks' results ...
//       team.poll_signals();                 // where the call answers Ctrl-C
//   });
//   err.rethrow_if_failed();                 // with the lock held again
//
// How a phase runs: the chunks are split into one contiguous home range per
// member (the same ranges in every phase of the same chunk count, so that a
// member keeps working on the data in its cache); every member, the calling
// thread included, takes the next chunk of its own range, then, once that is
// done, the next chunks of the others' ranges, until none is left. phase()
// returns once every chunk has finished. A member that the system holds back
// has its chunks taken by the others, and joins the phase that is open when
// it runs again, or none; nothing waits for a member to arrive, only for the
// chunks that members hold. Members wait for the next phase, and the caller
// for a phase's last chunks, with the sleeping waits of binding/waiting.hpp.
// The members are threads lent by binding/crew.hpp, at most one per
// processor.
//
// What fixes the results: the chunks, never who runs them. A chunk writes
// outputs of its own (per item, or a partial result per chunk that the
// serial code then combines in chunk order). Where results come from T
// logical shares (a partial per share, added in share order), a phase of
// exactly those T chunks keeps them; where each item's result stands alone,
// any chunk count gives the same bits, and a few chunks per member balance
// the work best. A chunk count that fixes results comes from the request,
// never from size(), which the runtime may grant smaller. body(c, member)
// also gets the member number (0 .. size() - 1, 0 the caller) for scratch of
// its own while it runs the chunk; no result may depend on it.
//
// A phase may also run a cooperative loop (a sweep whose items the workers
// take from counters of their own): a phase of size() chunks, each chunk one
// worker of the loop. A worker that starts late finds nothing left and ends;
// a worker may wait for an item that another has taken, never for one that
// nobody has taken yet (and waits with kv::Wakeup).
//
// Cost: opening a phase while the members still spin is an atomic store and
// a few atomic adds per chunk; members that have gone to sleep cost the
// caller one futex wake. So a call gains most from making its phases few
// and long, and its serial code between them short. A sleeping member that
// the system wakes late (on a core shared with other work, often not before
// the next scheduler tick) delays no phase, but the end of the call waits
// for every member that has started to leave the team:
// team.next_phase_is_last() before the call's last phase lets the members
// leave as soon as its chunks are gone. (A member that has not started by
// the end is not waited for.)
//
// Failures: a chunk that throws records its exception in `err`; the chunks
// not yet started are skipped, and phase() then throws kv::phase_failed,
// which unwinds the control code to run_phases (code that must clean up or
// take the lock first may catch it). An exception from the control code
// itself is recorded in `err` the same way. The control code must not hold
// the interpreter lock across phase(): a failing member takes it to record
// its exception. A chunk body must neither open a phase nor a parallel
// region of its own.
//
// Signals: team.poll_signals() in the control code; a long chunk body may
// call err.poll_signals(), which polls only when the caller runs the chunk.
// (A poll takes the interpreter lock only in the main thread, and not once
// the slot has failed; beside a thread that runs Python, at most once a
// kv::signal_lock_period: see ErrorSlot.)
// A phase whose chunks may run long, where Ctrl-C must not wait for its end,
// runs as
//
//   team.phase_polling(chunks, body, [&] { stop.store(true); });
//
// The caller, once no chunk is left for it to take, waits for the others'
// last chunks with a signal poll every signal_poll_period (Wakeup's
// wait_polling); a chunk body that the caller runs (member 0) calls
// team.poll_signals_due() at its own poll points, which polls once a period
// has passed since the last poll. A handler that raises fills the error
// slot, then the given function runs (it sets what the chunks under way test
// to stop early; poll_signals_due() also returns true from then on); chunks
// not yet started are skipped, and phase_polling throws phase_failed once
// those under way have finished. A phase of many short chunks whose bodies
// poll nothing themselves runs as team.phase_polling(chunks, body): the
// caller then polls before each chunk it takes, when a poll is due.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "binding/parallel.hpp"
#include "binding/waiting.hpp"

namespace kv {

// Unwinds a team's control code after a failure recorded in its error slot.
struct phase_failed {};

// How often a caller that waits for a team polls signals.
inline constexpr std::chrono::milliseconds signal_poll_period{2};

namespace phase_detail {

// Runs control(team); a failure is left in `err` (phase_failed is there
// already).
template <class Control, class Team>
void run_control(ErrorSlot& err, Control& control, Team& team) {
    try {
        control(team);
    } catch (const phase_failed&) {
        // recorded in err
    } catch (...) {
        err.capture_current_exception();
    }
}

// Whether a phase of `chunks` chunks has work: throws phase_failed after a
// failure, length_error past 2^31 chunks (the claim words' halves).
inline bool opens(const ErrorSlot& err, uint64_t chunks) {
    if (err.failed()) throw phase_failed{};
    if (chunks > uint64_t(1) << 31) throw std::length_error("a phase of more than 2^31 chunks");
    return chunks != 0;
}

// The control code's signal poll: throws phase_failed when a handler raised.
inline void poll_signals(ErrorSlot& err) {
    err.poll_signals();
    if (err.failed()) throw phase_failed{};
}

}  // namespace phase_detail

class PhaseTeam {
    using RunFn = void (*)(void*, uint64_t, uint32_t);

    // Member m's home chunks of the open phase: the end of its range (high
    // half) and its next chunk (low half). A member takes its own chunks
    // first, so that phase after phase it works on the same data while that
    // is in its cache, and then those that others have not yet taken. One
    // atomic add both claims a chunk and tells which phase it belongs to (the
    // one whose range the word holds), so a member that was held back can
    // never take a chunk of a phase gone by.
    struct alignas(64) Home {
        std::atomic<uint64_t> word{0};
    };
    Home* homes_;
    alignas(64) std::atomic<uint32_t> opened_{0};  // phases opened so far
    alignas(64) std::atomic<uint64_t> done_{0};    // chunks of the open phase finished
    alignas(64) Wakeup work_;                      // members: a phase opened, or the end
    alignas(64) Wakeup finished_;                  // the caller: the phase's last chunk finished
    alignas(64) std::atomic<bool> ending_{false};
    std::atomic<bool> last_{false};  // the open phase is the call's last
    bool next_is_last_ = false;      // the caller's: the next phase is the last
    // Set before a phase opens, read only by members that hold one of its
    // chunks: the phase cannot close, and the fields cannot change, before
    // their chunks have finished.
    RunFn run_ = nullptr;
    void* body_ = nullptr;
    uint64_t chunks_ = 0;
    ErrorSlot& err_;
    uint32_t size_ = 1;
    // The caller's signal polls (member 0 only): when the next is due, whether
    // the open phase polls while the caller waits, whether a handler has
    // raised, and what phase_polling runs then.
    std::chrono::steady_clock::time_point next_poll_{};
    bool polling_ = false;
    bool raised_ = false;
    void (*on_raise_)(void*) = nullptr;
    void* on_raise_arg_ = nullptr;

    template <class Body>
    static void call(void* body, uint64_t chunk, uint32_t member) {
        Body& b = *static_cast<Body*>(body);
        if constexpr (std::is_invocable_v<Body&, uint64_t, uint32_t>)
            b(chunk, member);
        else
            b(chunk);
    }

    static bool left(uint64_t w) { return uint32_t(w) < (w >> 32); }

    // Takes and runs chunks of the open phase until none is left: its own,
    // then the others' in turn.
    void take_chunks(uint32_t member) {
        for (uint32_t k = 0; k < size_; ++k) {
            std::atomic<uint64_t>& word = homes_[(member + k) % size_].word;
            while (left(word.load(std::memory_order_relaxed))) {
                const uint64_t w = word.fetch_add(1, std::memory_order_acq_rel);
                if (!left(w)) break;
                // Read while the chunk holds the phase open: once the last
                // chunk is counted done, the caller may open the next one.
                const uint64_t chunks = chunks_;
                if (!err_.failed()) {
                    try {
                        run_(body_, uint32_t(w), member);
                    } catch (...) {
                        err_.capture_current_exception();
                    }
                }
                if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) finished_.notify_all();
            }
        }
    }

    // A member's life: chunks of every phase that opens, until the end.
    void serve(uint32_t member) {
        for (uint32_t seen = 0;;) {
            work_.wait_until([&] {
                return opened_.load(std::memory_order_acquire) != seen || ending_.load(std::memory_order_acquire);
            });
            const uint32_t now = opened_.load(std::memory_order_acquire);
            if (now == seen) return;
            seen = now;
            take_chunks(member);
            if (last_.load(std::memory_order_relaxed)) return;
        }
    }

    void end() {
        ending_.store(true, std::memory_order_release);
        work_.notify_all();
    }

    template <class Control>
    friend void run_phases_released(uint32_t, ErrorSlot&, Control&&);

    PhaseTeam(ErrorSlot& err, Home* homes) : homes_(homes), err_(err) {}

    // The caller's wait for the phase's last chunks, polling signals in
    // phase_polling.
    void wait_finished(uint64_t chunks) {
        auto ready = [&] { return done_.load(std::memory_order_acquire) == chunks; };
        if (!polling_) return finished_.wait_until(ready);
        finished_.wait_polling(ready, signal_poll_period, [&] {
            next_poll_ = std::chrono::steady_clock::now() + signal_poll_period;
            poll_now();
        });
    }

    bool poll_now() {
        if (raised_) return true;
        if (!err_.poll_signals()) return false;
        raised_ = true;
        if (on_raise_) on_raise_(on_raise_arg_);
        return true;
    }

   public:
    PhaseTeam(const PhaseTeam&) = delete;
    PhaseTeam& operator=(const PhaseTeam&) = delete;

    // Threads in the team, the caller included (1: the caller alone).
    uint32_t size() const { return size_; }
    ErrorSlot& errors() const { return err_; }

    // From the control code: runs body(c) (or body(c, member)) for every
    // chunk c in 0 .. chunks - 1 on the team, and returns once all have
    // finished. At most 2^31 chunks (the claim word's halves are 32-bit).
    template <class Body>
    void phase(uint64_t chunks, Body&& body) {
        if (!phase_detail::opens(err_, chunks)) return;
        using B = std::remove_reference_t<Body>;
        run_ = &call<B>;
        body_ = const_cast<void*>(static_cast<const void*>(&body));
        chunks_ = chunks;
        done_.store(0, std::memory_order_relaxed);
        for (uint32_t m = 0; m < size_; ++m)
            homes_[m].word.store((chunks * (m + 1) / size_) << 32 | (chunks * m / size_), std::memory_order_release);
        if (next_is_last_) last_.store(true, std::memory_order_relaxed);
        opened_.fetch_add(1, std::memory_order_release);
        if (size_ > 1 && chunks > 1) work_.notify(int(std::min<uint64_t>(chunks - 1, INT_MAX)));
        take_chunks(0);
        wait_finished(chunks);
        if (err_.failed()) throw phase_failed{};
    }

    // From the control code: the same, with the caller's signal polls
    // described in the header comment; on_raise() runs in the caller after a
    // handler has raised.
    template <class Body, class OnRaise>
    void phase_polling(uint64_t chunks, Body&& body, OnRaise&& on_raise) {
        using R = std::remove_reference_t<OnRaise>;
        on_raise_ = [](void* f) { (*static_cast<R*>(f))(); };
        on_raise_arg_ = const_cast<void*>(static_cast<const void*>(&on_raise));
        struct Reset {
            PhaseTeam& t;
            ~Reset() {
                t.polling_ = false;
                t.on_raise_ = nullptr;
            }
        } reset{*this};
        polling_ = true;
        next_poll_ = std::chrono::steady_clock::now() + signal_poll_period;
        phase(chunks, body);
    }

    // From the control code: phase_polling whose chunks are short and poll
    // nothing themselves; the caller polls before each chunk it takes.
    template <class Body>
    void phase_polling(uint64_t chunks, Body&& body) {
        auto polled = [&](uint64_t c, uint32_t member) {
            if (member == 0 && poll_signals_due()) return;
            call<std::remove_reference_t<Body>>(const_cast<void*>(static_cast<const void*>(&body)), c, member);
        };
        phase_polling(chunks, polled, [] {});
    }

    // From the control code: the next phase is the call's last. Its members
    // leave the team once they find none of its chunks left, so the end of
    // the call waits for no member to wake up again. (A phase after it would
    // still run, on the members that remain.)
    void next_phase_is_last() { next_is_last_ = true; }

    // From a chunk body run by member 0 (the caller): polls signals when
    // signal_poll_period has passed since the last poll; returns whether a
    // handler has raised during the call.
    bool poll_signals_due() {
        if (raised_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_poll_) return false;
        next_poll_ = now + signal_poll_period;
        return poll_now();
    }

    // From the control code: runs pending signal handlers in the calling
    // thread; throws phase_failed when one raised (the exception is in the
    // error slot).
    void poll_signals() { phase_detail::poll_signals(err_); }
};

// Runs control(team) in the calling thread with a team of at most `threads`
// threads (0 or 1: the caller alone, no region), the interpreter lock
// already released. Failures are left in `err`.
template <class Control>
void run_phases_released(uint32_t threads, ErrorSlot& err, Control&& control) {
    threads = std::max(std::min(threads, max_shares), 1u);
    std::unique_ptr<PhaseTeam::Home[]> homes(new PhaseTeam::Home[threads]);
    PhaseTeam team(err, homes.get());
    auto lead = [&] {
        phase_detail::run_control(err, control, team);
        team.end();
    };
    if (threads == 1) {
        lead();
        return;
    }
    Crew crew(process_threads().crews, threads);
    team.size_ = crew.size();
    auto member = [&](uint32_t m) {
        if (m == 0)
            lead();
        else
            team.serve(m);
    };
    crew.run(member);
}

// The same from a caller that holds the interpreter lock.
template <class Control>
void run_phases(uint32_t threads, ErrorSlot& err, Control&& control) {
    GilRelease nogil;
    run_phases_released(threads, err, static_cast<Control&&>(control));
}


// The same phases on the helper pool of binding/pool.hpp (run_pool_phases):
// each phase is one job of the pool, so the call waits neither for a member
// to start nor, at its end, for members to leave (run_phases ends by waiting
// for its members that have started to see the end, which on a machine whose
// cores are taken costs a short call more than its work).
// Chunks are taken in order rather than from home ranges. Members are the
// caller (0) and the pool's helpers, at most size() in all; a phase body
// takes scratch by its member number only, never by omp_get_thread_num().
// When the pool is busy (another thread's job) a phase runs on a team of its
// own instead (run_shares_released), with the same member numbers.
class PoolTeam {
    ErrorSlot& err_;
    const uint32_t size_;

    template <class Control>
    friend void run_pool_phases_released(uint32_t, ErrorSlot&, Control&&);

    PoolTeam(ErrorSlot& err, uint32_t size) : err_(err), size_(size) {}

   public:
    PoolTeam(const PoolTeam&) = delete;
    PoolTeam& operator=(const PoolTeam&) = delete;

    uint32_t size() const { return size_; }
    ErrorSlot& errors() const { return err_; }

    template <class Body>
    void phase(uint64_t chunks, Body&& body) {
        if (!phase_detail::opens(err_, chunks)) return;
        auto one = [&](uint32_t c, uint32_t member) {
            if (err_.failed()) return;
            try {
                if constexpr (std::is_invocable_v<Body&, uint64_t, uint32_t>)
                    body(uint64_t(c), member);
                else
                    body(uint64_t(c));
            } catch (...) {
                err_.capture_current_exception();
            }
        };
        using One = decltype(one);
        const uint32_t n = uint32_t(chunks);
        if (size_ <= 1) {
            for (uint32_t c = 0; c < n; ++c) one(c, 0);
        } else if (!process_threads().pool.try_run(
                       size_, n, [](void* p, uint32_t c, uint32_t m) { (*static_cast<One*>(p))(c, m); }, &one)) {
            run_shares_released(size_, err_, OnError::finish, [&](uint32_t t) {
                for (uint32_t c = t; c < n; c += size_) one(c, t);
            });
        }
        if (err_.failed()) throw phase_failed{};
    }

    void poll_signals() { phase_detail::poll_signals(err_); }

    // Nothing to do: a pool job never waits for a member to arrive or leave.
    void next_phase_is_last() {}
};

// Runs control(team) in the calling thread, its phases on the pool with at
// most `threads` threads, the interpreter lock already released. Failures
// are left in `err`.
template <class Control>
void run_pool_phases_released(uint32_t threads, ErrorSlot& err, Control&& control) {
    PoolTeam team(err, ChunkPool::members(std::min(std::max(threads, 1u), max_shares)));
    phase_detail::run_control(err, control, team);
}

template <class Control>
void run_pool_phases(uint32_t threads, ErrorSlot& err, Control&& control) {
    GilRelease nogil;
    run_pool_phases_released(threads, err, static_cast<Control&&>(control));
}

}  // namespace kv
