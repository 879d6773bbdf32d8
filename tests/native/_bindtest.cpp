// Test-only module: exercises the binding layer's frame, argument binding,
// native-table binding, parallel-region error plumbing and teams of phases.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "binding/module.hpp"
#include "binding/native_table.hpp"

namespace {

using kv::Arr;

PyObject* scalars(uint32_t a, uint64_t b, int32_t c, int64_t d, float e, double f, kv::Flag g) {
    return Py_BuildValue("(kKiLddO)", (unsigned long)a, (unsigned long long)b, c, (long long)d, double(e), f,
                         g ? Py_True : Py_False);
}

struct scalars_fn {
    static constexpr const char* name = "scalars";
    static constexpr const char* params[] = {"u32", "u64", "i32", "i64", "f32", "f64", "flag"};
    static constexpr auto kernel = &scalars;
};

// Reports what it bound: element count of each array and the variant's types.
template <class T, class I>
PyObject* probe(Arr<const T> x, Arr<const I> idx, Arr<char> mask, Arr<T> out, kv::Str label, uint32_t n) {
    return Py_BuildValue("(sszzzsI)", kv::type_name<T>, kv::type_name<I>, x.none ? nullptr : "x",
                         mask.none ? nullptr : "mask", out.none ? nullptr : "out", label.utf8(), n + 0 * unsigned(idx.size));
}

struct probe_fn {
    static constexpr const char* name = "probe";
    static constexpr const char* params[] = {"x", "idx", "mask", "out", "label", "n"};
    using axes = std::tuple<kv::axis<0, kv::numbers>, kv::axis<1, kv::indices>>;
    template <class T, class I>
    static constexpr auto kernel = &probe<T, I>;
};

template <class I>
PyObject* single(Arr<const I>) {
    return PyUnicode_FromString(kv::type_name<I>);
}

struct single_fn {
    static constexpr const char* name = "single";
    static constexpr const char* params[] = {"x"};
    using axes = std::tuple<kv::axis<0, kv::indices>>;
    template <class I>
    static constexpr auto kernel = &single<I>;
};

// Binds three slots from `module_name`'s table: a generic entry with two
// variants (bracketed and alias keys) and one plain entry.
PyObject* bind_table(kv::Str module_name) {
    static void* a;
    static void* b;
    static void* c;
    const kv::NativeSlot slots[] = {
        {&a, "void (int)", "__variant_0entry", "entry[int]"},
        {&b, "void (int)", "__variant_1entry", "entry[long]"},
        {&c, "int (void)", "plain"},
    };
    kv::bind_native_table(module_name.utf8(), slots, 3);
    return Py_BuildValue("(KKK)", (unsigned long long)(uintptr_t)a, (unsigned long long)(uintptr_t)b,
                         (unsigned long long)(uintptr_t)c);
}

struct bind_table_fn {
    static constexpr const char* name = "bind_table";
    static constexpr const char* params[] = {"module_name"};
    static constexpr auto kernel = &bind_table;
};

// Runs `shares` shares; share `fail_share` throws bad_alloc after a short
// delay. Returns (shares completed, which raised) via the marks array.
void worker_errors(uint32_t shares, uint32_t fail_share, kv::Flag stop, Arr<uint8_t> ran) {
    kv::require_size(ran, shares, "ran");
    kv::ErrorSlot err;
    kv::run_shares(shares, err, stop ? kv::OnError::stop : kv::OnError::finish, [&](uint32_t s) {
        if (s == fail_share) throw std::bad_alloc();
        // give the failing share time to record before others look
        for (int i = 0; i < 50 && !(stop && err.failed()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (stop && err.failed()) return;
        ran[s] = 1;
    });
    err.rethrow_if_failed();
}

struct worker_errors_fn {
    static constexpr const char* name = "worker_errors";
    static constexpr const char* params[] = {"shares", "fail_share", "stop", "ran"};
    static constexpr auto kernel = &worker_errors;
};

// Spins in a parallel region, polling for signals, for at most `seconds`.
void spin(double seconds, uint32_t shares) {
    kv::ErrorSlot err;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    kv::run_shares(shares, err, kv::OnError::stop, [&](uint32_t) {
        while (!err.failed() && std::chrono::steady_clock::now() < until) {
            err.poll_signals();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    err.rethrow_if_failed();
}

struct spin_fn {
    static constexpr const char* name = "spin";
    static constexpr const char* params[] = {"seconds", "shares"};
    static constexpr auto kernel = &spin;
};

// Waits until `count` reaches `target` (at most 20 s): the chunk or share
// that waits can only finish once others have taken the rest.
bool wait_for_others(const std::atomic<uint32_t>& count, uint32_t target) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count.load() < target)
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
}

// `shares` shares, of which share `stuck` finishes only after all the others:
// writes the thread that ran each share and how often each ran; returns the
// number of threads that ran shares (-1 when the stuck share gave up waiting).
int32_t stuck_share(uint32_t shares, uint32_t stuck, Arr<int32_t> thread_of, Arr<int32_t> runs) {
    kv::require_size(thread_of, shares, "thread_of");
    kv::require_size(runs, shares, "runs");
    kv::ErrorSlot err;
    std::atomic<uint32_t> finished{0};
    std::atomic<bool> gave_up{false};
    kv::run_shares(shares, err, kv::OnError::stop, [&](uint32_t s) {
        thread_of[s] = int32_t(gettid());
        std::atomic_ref<int32_t>(runs[s]).fetch_add(1);
        if (s == stuck && !wait_for_others(finished, shares - 1)) gave_up = true;
        finished.fetch_add(1);
    });
    err.rethrow_if_failed();
    std::vector<int32_t> threads(thread_of.data, thread_of.data + shares);
    std::sort(threads.begin(), threads.end());
    return gave_up ? -1 : int32_t(std::unique(threads.begin(), threads.end()) - threads.begin());
}

struct stuck_share_fn {
    static constexpr const char* name = "stuck_share";
    static constexpr const char* params[] = {"shares", "stuck", "thread_of", "runs"};
    static constexpr auto kernel = &stuck_share;
};

// One team for len(totals) phases of `chunks` chunks over x: each chunk sums
// its block of x left to right, the caller adds the sums in chunk order into
// totals[round] and then halves x. With `stuck`, chunk 0 of every phase
// finishes only after the others. members[round, chunk] gets the member that
// ran the chunk. Returns the team size (-1 when a stuck chunk gave up).
int32_t phase_sums(Arr<float> x, uint32_t chunks, uint32_t threads, kv::Flag stuck, Arr<float> totals,
                   kv::Arr2<int32_t> members) {
    const uint64_t rounds = totals.size;
    if (members.rows != rounds || members.cols != chunks) kv::raise(PyExc_ValueError, "members has the wrong shape");
    std::vector<float> partial(chunks);
    std::atomic<bool> gave_up{false};
    int32_t size = 0;
    kv::ErrorSlot err;
    kv::run_phases(threads, err, [&](kv::PhaseTeam& team) {
        size = int32_t(team.size());
        for (uint64_t r = 0; r < rounds; ++r) {
            std::atomic<uint32_t> finished{0};
            team.phase(chunks, [&](uint64_t c, uint32_t member) {
                members.row(r)[c] = int32_t(member);
                const kv::Block b = kv::ceil_block(x.size, chunks, uint32_t(c));
                float s = 0.0f;
                for (uint64_t i = b.begin; i < b.end; ++i) s = s + x[i];
                partial[c] = s;
                if (stuck && c == 0 && !wait_for_others(finished, chunks - 1)) gave_up = true;
                finished.fetch_add(1);
            });
            float t = 0.0f;
            for (uint32_t c = 0; c < chunks; ++c) t = t + partial[c];
            totals[r] = t;
            for (uint64_t i = 0; i < x.size; ++i) x[i] = x[i] * 0.5f;
        }
    });
    err.rethrow_if_failed();
    return gave_up ? -1 : size;
}

struct phase_sums_fn {
    static constexpr const char* name = "phase_sums";
    static constexpr const char* params[] = {"x", "chunks", "threads", "stuck", "totals", "members"};
    static constexpr auto kernel = &phase_sums;
};

// Phases of 8 chunks on a team; chunk `fail_chunk` of phase `fail_round`
// throws bad_alloc (or, with `in_control`, the control code throws after that
// phase). reached[r] = 1 once the control code has seen phase r finish, and
// ran[r] counts the chunks of phase r that ran.
void phase_errors(uint32_t threads, uint32_t fail_round, uint32_t fail_chunk, kv::Flag in_control,
                  Arr<uint8_t> reached, Arr<int32_t> ran) {
    kv::require_size(ran, reached.size, "ran");
    kv::ErrorSlot err;
    kv::run_phases(threads, err, [&](kv::PhaseTeam& team) {
        for (uint32_t r = 0; r < reached.size; ++r) {
            team.phase(8, [&](uint64_t c) {
                if (!in_control && r == fail_round && c == fail_chunk) throw std::bad_alloc();
                std::atomic_ref<int32_t>(ran[r]).fetch_add(1);
            });
            reached[r] = 1;
            if (in_control && r == fail_round) throw std::bad_alloc();
        }
    });
    err.rethrow_if_failed();
}

struct phase_errors_fn {
    static constexpr const char* name = "phase_errors";
    static constexpr const char* params[] = {"threads", "fail_round", "fail_chunk", "in_control", "reached", "ran"};
    static constexpr auto kernel = &phase_errors;
};

// Phases of 8 chunks on a team whose chunk 5 fails (a ValueError raised
// under the lock, or bad_alloc); the control code re-raises the failure with
// a traceback entry of its own and the team records it again, as a kernel
// that names its failing step does.
void rerecorded_failure(uint32_t threads, kv::Flag python) {
    kv::ErrorSlot err;
    kv::run_phases(threads, err, [&](kv::PhaseTeam& team) {
        try {
            team.phase(8, [&](uint64_t c) {
                if (c != 5) return;
                if (!python) throw std::bad_alloc();
                kv::GilAcquire gil;
                kv::raisef(PyExc_ValueError, "chunk %d failed", int(c));
            });
        } catch (const kv::phase_failed&) {
        }
        kv::GilAcquire gil;
        try {
            err.rethrow_if_failed();
        } catch (const kv::py_error&) {
        }
        kv::add_function_traceback("rerecorded_step");
        throw kv::py_error{};
    });
    err.rethrow_if_failed();
}

struct rerecorded_failure_fn {
    static constexpr const char* name = "rerecorded_failure";
    static constexpr const char* params[] = {"threads", "python"};
    static constexpr auto kernel = &rerecorded_failure;
};

// Short phases for at most `seconds`, polling for signals after each.
void phase_spin(double seconds, uint32_t threads) {
    kv::ErrorSlot err;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    kv::run_phases(threads, err, [&](kv::PhaseTeam& team) {
        while (std::chrono::steady_clock::now() < until) {
            team.phase(threads, [](uint64_t) { std::this_thread::sleep_for(std::chrono::microseconds(500)); });
            team.poll_signals();
        }
    });
    err.rethrow_if_failed();
}

struct phase_spin_fn {
    static constexpr const char* name = "phase_spin";
    static constexpr const char* params[] = {"seconds", "threads"};
    static constexpr auto kernel = &phase_spin;
};

// Phases of `threads` chunks for at most `seconds`, with the caller's signal
// polls of phase_polling. Every chunk works until a handler has raised,
// except that the caller's chunks end at once when `caller_works` is false
// (the caller then waits for the others); the caller polls in its chunks when
// a poll is due.
void phase_watch(double seconds, uint32_t threads, kv::Flag caller_works) {
    kv::ErrorSlot err;
    std::atomic<bool> stop{false};
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    kv::run_phases(threads, err, [&](kv::PhaseTeam& team) {
        while (std::chrono::steady_clock::now() < until)
            team.phase_polling(
                threads,
                [&](uint64_t, uint32_t member) {
                    if (member == 0 && !caller_works) return;
                    while (!stop.load() && std::chrono::steady_clock::now() < until) {
                        if (member == 0) team.poll_signals_due();
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                },
                [&] { stop.store(true); });
    });
    err.rethrow_if_failed();
}

struct phase_watch_fn {
    static constexpr const char* name = "phase_watch";
    static constexpr const char* params[] = {"seconds", "threads", "caller_works"};
    static constexpr auto kernel = &phase_watch;
};

// A failure and a SIGINT in either order, on a team of `threads`. Signal
// first: the control code raises the signal, polls until its handler has
// raised, then fails itself. Failure first: a chunk raises the signal and
// fails at once; the control code then polls for 150 ms before it ends.
void failure_and_signal(uint32_t threads, kv::Flag signal_first) {
    kv::ErrorSlot err;
    // Polls until a handler raises or `span` has passed.
    const auto poll_for = [&](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until && !err.poll_signals())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    kv::run_phases(threads, err, [&](kv::PhaseTeam& team) {
        if (signal_first) {
            kill(getpid(), SIGINT);
            poll_for(std::chrono::milliseconds(2000));
            throw std::runtime_error("failed after the signal");
        }
        try {
            team.phase(team.size(), [&](uint64_t c) {
                if (c != 0) return;
                kill(getpid(), SIGINT);
                throw std::runtime_error("failed with a signal pending");
            });
        } catch (const kv::phase_failed&) {
            poll_for(std::chrono::milliseconds(150));
            throw;
        }
    });
    err.rethrow_if_failed();
}

struct failure_and_signal_fn {
    static constexpr const char* name = "failure_and_signal";
    static constexpr const char* params[] = {"threads", "signal_first"};
    static constexpr auto kernel = &failure_and_signal;
};

// Phases of 16 chunks on a team, the first marked as the call's last:
// ran[r * 16 + c] counts the runs of chunk c of phase r.
void phases_after_last(uint32_t threads, Arr<int32_t> ran) {
    const uint64_t rounds = ran.size / 16;
    kv::ErrorSlot err;
    kv::run_phases(threads, err, [&](kv::PhaseTeam& team) {
        team.next_phase_is_last();
        for (uint64_t r = 0; r < rounds; ++r)
            team.phase(16, [&](uint64_t c) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                std::atomic_ref<int32_t>(ran[r * 16 + c]).fetch_add(1);
            });
    });
    err.rethrow_if_failed();
}

struct phases_after_last_fn {
    static constexpr const char* name = "phases_after_last";
    static constexpr const char* params[] = {"threads", "ran"};
    static constexpr auto kernel = &phases_after_last;
};

// Sleeps `seconds` without the interpreter lock, then asks for it once the
// way a worker does (a poll outside the main thread takes none): a call
// whose first request for the lock comes late.
void poll_after(double seconds) {
    kv::GilRelease nogil;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kv::GilAcquire gil;
}

struct poll_after_fn {
    static constexpr const char* name = "poll_after";
    static constexpr const char* params[] = {"seconds"};
    static constexpr auto kernel = &poll_after;
};

// Holds the process's exit for `seconds` after the interpreter has finalised
// (a Py_AtExit hook): daemon threads still inside calls run on meanwhile.
void delay_exit(double seconds) {
    static double delay = 0;
    delay = seconds;
    Py_AtExit([] { std::this_thread::sleep_for(std::chrono::duration<double>(delay)); });
}

struct delay_exit_fn {
    static constexpr const char* name = "delay_exit";
    static constexpr const char* params[] = {"seconds"};
    static constexpr auto kernel = &delay_exit;
};

// The thread count of every loaded OpenBLAS as a call sees it, `repeat` times.
PyObject* blas_threads(uint32_t repeat) {
    const auto& controls = kv::blas_threads_detail::state.controls;
    PyObject* out = PyList_New(0);
    for (uint32_t r = 0; r < repeat; ++r)
    for (const auto& c : controls) {
        PyObject* n = PyLong_FromLong(c.get());
        PyList_Append(out, n);
        Py_DECREF(n);
    }
    return out;
}

struct blas_threads_fn {
    static constexpr const char* name = "blas_threads";
    static constexpr const char* params[] = {"repeat"};
    static constexpr auto kernel = &blas_threads;
};

int module_body(PyObject* module) {
    kv::uses_scipy_blas();  // as a module that binds SciPy's BLAS does
    kv::add_plain_function<scalars_fn>(module);
    kv::add_function<probe_fn>(module);
    kv::add_function<single_fn>(module);
    kv::add_plain_function<bind_table_fn>(module);
    kv::add_plain_function<worker_errors_fn>(module);
    kv::add_plain_function<spin_fn>(module);
    kv::add_plain_function<stuck_share_fn>(module);
    kv::add_plain_function<phase_sums_fn>(module);
    kv::add_plain_function<phase_errors_fn>(module);
    kv::add_plain_function<rerecorded_failure_fn>(module);
    kv::add_plain_function<phase_spin_fn>(module);
    kv::add_plain_function<phase_watch_fn>(module);
    kv::add_plain_function<phases_after_last_fn>(module);
    kv::add_plain_function<failure_and_signal_fn>(module);
    kv::add_plain_function<blas_threads_fn>(module);
    kv::add_plain_function<poll_after_fn>(module);
    kv::add_plain_function<delay_exit_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
