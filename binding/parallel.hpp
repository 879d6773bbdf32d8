// Parallel regions: release and re-take of the interpreter lock, thread
// counts, the first-error slot that workers report into, and signal polls.
//
// A region of T logical shares runs on a team of at most T threads (no more
// than the processors; binding/crew.hpp), each of which takes the next share
// not yet taken until none is left: a thread that the system holds back
// before it starts has its shares run by the others, and a smaller team than
// asked for still runs them all. Kernels write per-share results, so the
// result depends neither on the team granted nor on which thread runs which
// share. (Scratch comes from the share number; a result summed per thread is
// wrong unless its sums are exact.)
//
// A call made of many short regions runs them as phases of one team instead
// (binding/phases.hpp).
#pragma once

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "binding/frame.hpp"
#include "binding/threads.hpp"

namespace kv {

// Upper bound on logical shares: a huge `num_threads` must neither start
// thousands of threads nor size per-thread scratch by it.
inline constexpr uint32_t max_shares = 1024;

// min(requested, work), capped; 0 or 1 means the serial path.
inline uint32_t team_size(uint64_t requested, uint64_t work) {
    return uint32_t(std::min<uint64_t>({requested, work, max_shares}));
}

// 0 stands for every thread the runtime offers (OMP_NUM_THREADS may ask for
// thousands: capped like an explicit request).
inline uint32_t all_if_zero(uint32_t requested) {
    return std::min(requested ? requested : uint32_t(std::max(1, omp_get_max_threads())), max_shares);
}

// Taking the interpreter lock back. Once the interpreter has begun to
// finalise, it ends any other thread that asks for the lock by unwinding its
// stack (pthread_exit); such a thread waits for the process to end instead,
// holding nothing, at the first of this project's frames (binding/exiting.hpp).
inline void take_lock(PyThreadState* state) noexcept { PyEval_RestoreThread(state); }

inline PyGILState_STATE ensure_lock() noexcept {
    // Late in finalisation the interpreter deletes the key that finds a
    // thread's state: a thread it no longer finds one for would get a state
    // of no interpreter and crash, so it waits as an ended thread would.
    if (Py_IsFinalizing() && !PyGILState_GetThisThreadState()) wait_for_exit();
    return PyGILState_Ensure();
}

// Signal polls from code that runs without the lock. Only the interpreter's
// main thread runs signal handlers: a poll anywhere else has nothing to run
// and takes no lock. In the main thread a poll takes the lock at every poll
// point while the lock is free; once a take has waited for it (another
// thread runs Python: each take may then wait a switch interval while the
// rest of the team idles), the next poll waits a signal_lock_period.
inline constexpr std::chrono::milliseconds signal_lock_period{50};

namespace signal_detail {
// A take of the lock that lasted longer than this waited for another thread.
inline constexpr std::chrono::microseconds lock_waited{200};

struct Caller {
    bool known = false;  // noted since the thread last released the lock
    bool main = false;
    std::chrono::steady_clock::time_point next_poll{};
    std::chrono::steady_clock::time_point asked{};  // when the last poll asked for the lock
};
inline thread_local Caller caller;

// With the lock held. Noted at every release (the forking thread of a child
// becomes its main thread).
inline void note_caller() {
    caller.main = _PyOS_IsMainThread() != 0;
    caller.known = true;
}
}  // namespace signal_detail

// Without the lock, in a thread that called in: whether to take the lock for
// a signal poll now. (A thread not noted yet takes it, and is noted then.)
inline bool signal_poll_due() {
    signal_detail::Caller& c = signal_detail::caller;
    if (c.known && !c.main) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < c.next_poll) return false;
    c.asked = now;
    return true;
}

// With the lock held, after signal_poll_due(): runs the pending signal
// handlers where this thread runs them; -1 when one raised.
inline int poll_signals_locked() {
    signal_detail::Caller& c = signal_detail::caller;
    if (!c.known) signal_detail::note_caller();
    const auto now = std::chrono::steady_clock::now();
    c.next_poll = now - c.asked > signal_detail::lock_waited ? now + signal_lock_period : now;
    return c.main ? PyErr_CheckSignals() : 0;
}

// Releases the interpreter lock (held), noting first what a poll without it
// needs to know.
inline PyThreadState* release_lock() {
    signal_detail::note_caller();
    return PyEval_SaveThread();
}

// Releases the interpreter lock for its lifetime.
class GilRelease {
    PyThreadState* state_;

   public:
    GilRelease() : state_(release_lock()) {}
    ~GilRelease() { take_lock(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
};

// Takes the interpreter lock from any thread, registering it if needed. A
// py_error leaving the scope takes the Python error it announces along
// (error_detail::carried) when the scope took the lock.
class GilAcquire {
    PyGILState_STATE state_;
    int unwinding_ = std::uncaught_exceptions();

   public:
    GilAcquire() : state_(ensure_lock()) {}
    ~GilAcquire() {
        if (state_ == PyGILState_UNLOCKED && std::uncaught_exceptions() > unwinding_ && PyErr_Occurred())
            error_detail::carried.fetch();
        PyGILState_Release(state_);
    }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;
};

// The shared slot for the first failure of a region. Workers record into it
// without the lock, from their catch handlers; the caller turns the first
// failure into the Python exception, with the lock held.
//
// A signal handler's exception is never dropped: the caller's polls stop
// once the slot has failed (a signal then stays pending, and the interpreter
// runs its handler right after the call's error, as after any function), and
// one that a poll has raised takes the place of any other failure.
class ErrorSlot {
    std::atomic<bool> claimed_{false};
    std::exception_ptr exception_;
    FetchedError python_;
    FetchedError signal_;  // a handler's exception: the calling thread's alone
    std::mutex later_lock_;
    std::vector<FetchedError> later_;  // Python errors after the first: released with the lock
    std::atomic<int> status_{0};

    // Keeps the failure if it is the first.
    void keep(std::exception_ptr e, FetchedError f) noexcept {
        if (!claimed_.exchange(true, std::memory_order_acq_rel)) {
            exception_ = std::move(e);
            python_ = f;
        } else if (f.type) {
            std::lock_guard<std::mutex> hold(later_lock_);
            try {
                later_.push_back(f);
            } catch (const std::bad_alloc&) {  // leaks the error object
            }
        }
        status_.store(failed_status, std::memory_order_release);
    }

    void drop_later() {
        for (FetchedError& f : later_) f.drop();
        later_.clear();
    }

   public:
    static constexpr int failed_status = 4;

    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (python_.type || signal_.type || !later_.empty()) {
            GilAcquire gil;
            python_.drop();
            signal_.drop();
            drop_later();
        }
    }

    bool failed() const { return status_.load(std::memory_order_relaxed) != 0; }

    // From a worker's catch handler, without the lock: records the C++
    // exception in flight. A py_error's Python exception is the one its
    // thread carries, or, when the thread holds the lock, its pending one.
    void capture_current_exception() noexcept {
        FetchedError f;
        try {
            throw;
        } catch (const py_error&) {
            std::swap(f, error_detail::carried);
            if (!f.type && PyGILState_Check()) f.fetch();
        } catch (...) {
        }
        keep(std::current_exception(), f);
    }

    // From a worker, without the lock: records a MemoryError.
    void capture_memory_error() noexcept { keep(std::make_exception_ptr(std::bad_alloc()), {}); }

    // From a thread without the lock (not in a catch handler) whose state
    // holds a pending Python exception: records that exception.
    void capture_pending() noexcept {
        FetchedError f;
        {
            GilAcquire gil;
            f.fetch();
        }
        keep(std::make_exception_ptr(py_error{}), f);
    }

    // From the calling thread, without the lock (in a worker, it does
    // nothing): runs the pending signal handlers when this is the main
    // thread, the slot has not failed and a poll is due (signal_poll_due),
    // and records what they raise; returns whether a handler raised.
    bool poll_signals() noexcept {
        if (failed() || worker_thread() || !signal_poll_due()) return false;
        {
            GilAcquire gil;
            if (poll_signals_locked() >= 0) return false;
            signal_.fetch();
        }
        status_.store(failed_status, std::memory_order_release);
        return true;
    }

    // After the join, with the lock held: raises the recorded exception (a
    // handler's first). Taking it out frees the first place (the slot stays
    // failed), so that a wrapper which re-raises it, say with a traceback
    // entry of its own, and has it recorded again keeps it the failure the
    // caller gets.
    void rethrow_if_failed() {
        if (!failed()) return;
        drop_later();
        FetchedError python = std::exchange(python_, FetchedError{});
        std::exception_ptr exception = std::exchange(exception_, nullptr);
        claimed_.store(false, std::memory_order_release);
        if (signal_.type) {
            python.drop();
            signal_.restore();
        } else if (python.type) {
            python.restore();
        } else if (exception) {
            try {
                std::rethrow_exception(exception);
            } catch (...) {
                set_error_from_current_exception();
            }
        }
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "parallel region failed without an exception");
        throw py_error{};
    }
};

enum class OnError { stop, finish };

// Runs body(share) for share = 0..shares-1 on a team of at most `shares`
// threads, with the interpreter lock released; each share runs once, on
// whichever thread takes it. A worker failure (C++ exception) is recorded in
// `err`; with OnError::stop the shares not yet started are skipped. The
// caller raises with err.rethrow_if_failed().
//
// run_shares_released is the same for a caller that already released the lock
// (a kernel that runs several regions and works between them without it).
//
// run_chunks is the same for `chunks` pieces of work on at most `threads`
// threads: body(c) for c = 0..chunks-1, each on whichever thread takes it
// next. Where each item's output stands alone, a few chunks per thread
// (spread_chunks) let the others take over the chunks of a thread the system
// holds back; where per-share partials fix the bits, the chunks are exactly
// those shares. It runs on the pool of binding/pool.hpp. No body takes
// scratch by omp_get_thread_num(): no region here is an OpenMP team.
template <class Body>
void run_shares_released(uint32_t shares, ErrorSlot& err, OnError policy, Body&& body) {
    if (shares == 0) return;
    std::atomic<uint32_t> next{0};
    auto member = [&](uint32_t) {
        for (uint32_t s; (s = next.fetch_add(1, std::memory_order_relaxed)) < shares;) {
            if (policy == OnError::stop && err.failed()) break;
            try {
                body(s);
            } catch (...) {
                err.capture_current_exception();
                if (policy == OnError::stop) break;
            }
        }
    };
    Crew crew(process_threads().crews, std::min(shares, max_shares));
    crew.run(member);
}

template <class Body>
void run_chunks_released(uint32_t threads, uint32_t chunks, ErrorSlot& err, OnError policy, Body&& body) {
    if (chunks == 0) return;
    threads = std::max(1u, std::min({threads, chunks, max_shares}));
    auto one = [&](uint32_t c) {
        if (policy == OnError::stop && err.failed()) return;
        try {
            body(c);
        } catch (...) {
            err.capture_current_exception();
        }
    };
    if (threads == 1) {
        for (uint32_t c = 0; c < chunks; ++c) one(c);
        return;
    }
    using One = decltype(one);
    if (process_threads().pool.try_run(threads, chunks, [](void* p, uint32_t c, uint32_t) { (*static_cast<One*>(p))(c); },
                                      &one))
        return;
    // The pool is busy (another thread's region): a team of its own instead.
    run_shares_released(threads, err, OnError::finish, [&](uint32_t t) {
        for (uint32_t c = t; c < chunks; c += threads) one(c);
    });
}

template <class Body>
void run_chunks(uint32_t threads, uint32_t chunks, ErrorSlot& err, OnError policy, Body&& body) {
    if (chunks == 0) return;
    GilRelease nogil;
    run_chunks_released(threads, chunks, err, policy, static_cast<Body&&>(body));
}

template <class Body>
void run_shares(uint32_t shares, ErrorSlot& err, OnError policy, Body&& body) {
    if (shares == 0) return;
    GilRelease nogil;
    run_shares_released(shares, err, policy, static_cast<Body&&>(body));
}

// Chunks per thread of a region (or phase) whose items' outputs stand alone:
// a thread held back then delays the region by a fraction of its share.
inline constexpr uint32_t chunks_per_thread = 4;

// The chunk count for `work` items on `threads` threads when the split fixes
// no result: a few chunks per thread, never more than items.
inline uint32_t spread_chunks(uint32_t threads, uint64_t work) {
    return uint32_t(std::min<uint64_t>(uint64_t(std::min(threads, max_shares)) * chunks_per_thread, work));
}

// Serial-path signal poll: raises KeyboardInterrupt (or whatever a handler
// raises) in the calling thread.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) throw py_error{};
}

// Contiguous block [begin, end) of share s of n items split into T shares of
// ceil(n / T) items.
struct Block {
    uint64_t begin, end;
};
inline Block ceil_block(uint64_t n, uint32_t T, uint32_t s) {
    uint64_t per = (n + T - 1) / T;
    uint64_t b = std::min<uint64_t>(n, per * s);
    return {b, std::min<uint64_t>(n, b + per)};
}

// Block [n s / T, n (s + 1) / T) of share s: sizes differ by one at most, so
// no share is left empty while others hold two items (for splits that fix
// no result).
inline Block even_block(uint64_t n, uint32_t T, uint32_t s) { return {n * s / T, n * (s + 1) / T}; }

}  // namespace kv
