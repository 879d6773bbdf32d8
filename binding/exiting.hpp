// Threads that the exiting interpreter ends while they are inside a call.
//
// Once finalisation has begun, CPython ends any thread other than the
// finalising one that asks for the interpreter lock, with pthread_exit: a
// forced unwind of the thread's stack. Such a request can come from anywhere
// a call runs Python or releases the lock: the layer's own lock takes, but
// also a print, a socket, a NumPy copy, any Python code a call runs. An
// unwind through this project's frames would run their destructors without
// the lock (Python references dropped while the main thread tears the
// interpreter down) and reach catch-alls that would turn it into an error
// and return (glibc aborts: "exception not rethrown").
//
// So every module links its frames to one personality routine that wraps the
// C++ one (the build links with --wrap=__gxx_personality_v0): a forced
// unwind that reaches the first frame of this project that has anything to
// run, while the interpreter finalises, stops there, and the thread waits
// for the process to end, holding no Python object and running nothing more
// (the interpreter's daemon threads are simply stopped at exit). Destructors
// and handlers run only for exceptions the project throws itself.
#pragma once

#include "binding/python_compat.hpp"

#include <unistd.h>
#include <unwind.h>

namespace kv {

// The thread waits here, holding nothing of Python's, until the process ends.
[[noreturn]] inline void wait_for_exit() noexcept {
    for (;;) pause();
}

}  // namespace kv

extern "C" _Unwind_Reason_Code __real___gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                          _Unwind_Exception*, _Unwind_Context*);

// One definition per module (weak: a module of several sources keeps one).
extern "C" [[gnu::weak, gnu::used, gnu::visibility("hidden")]] _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class cls, _Unwind_Exception* e, _Unwind_Context* ctx) {
    // Only pthread_exit (or a cancellation, which nothing here uses) unwinds
    // by force; outside finalisation it proceeds as usual.
    if ((actions & _UA_FORCE_UNWIND) && Py_IsFinalizing()) kv::wait_for_exit();
    return __real___gxx_personality_v0(version, actions, cls, e, ctx);
}
