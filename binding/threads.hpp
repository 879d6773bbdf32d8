// The process's threads: one spawner, one helper pool (binding/pool.hpp) and
// one list of idle team members (binding/crew.hpp) for every module and
// level, published on the korvel package by the first module that loads.
// One place, then, starts helpers on the right CPUs, and one handler
// forgets them in a forked child: GNU OpenMP keeps the forking thread's team
// in the child and waits for threads that were not copied, so no region
// here runs on the OpenMP runtime; its thread counts and places are still
// read from it.
#pragma once

#include <pthread.h>

#include "binding/crew.hpp"
#include "binding/frame.hpp"
#include "binding/pool.hpp"
#include "binding/spawn.hpp"

namespace kv {

struct ProcessThreads {
    ThreadSpawner spawner;
    ChunkPool pool{spawner};
    Crews crews{spawner};

    void reset_after_fork() {
        pool.reset_after_fork();
        crews.reset_after_fork();
    }
};

namespace threads_detail {

inline constexpr const char* attr = "_threads";
inline constexpr const char* capsule_name = "korvel._threads.v2";

inline constinit ProcessThreads* joined = nullptr;

// Registered by the module that made the process's threads.
inline void forked_child() { joined->reset_after_fork(); }

}  // namespace threads_detail

// At load, with the interpreter lock held: joins the process's threads.
inline void join_process_threads() {
    using namespace threads_detail;
    if (joined) return;
    joined = process_object<ProcessThreads>(attr, capsule_name, [] {
        ProcessThreads* made = new ProcessThreads;
        pthread_atfork(nullptr, nullptr, &forked_child);
        return made;
    });
}

inline ProcessThreads& process_threads() { return *threads_detail::joined; }

// Whether the calling thread is one of the process's helpers or team members
// rather than a thread that called in (which alone runs signal handlers and
// may open a region).
inline bool worker_thread() { return process_threads().spawner.started_here(); }

}  // namespace kv
