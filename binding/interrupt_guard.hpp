// The interrupt guard of long calls: while a call's parallel work runs
// without the interpreter lock, the interpreter's signal wake-up bytes go to
// a private socket pair instead of the descriptor installed before, and the
// workers share a stop flag.
//
// A module that uses it binds three names while it loads, in its own order:
//
//   kv::import_module_as(module, "threading", "threading");
//   kv::import_name_from(module, "signal", "set_wakeup_fd");
//   kv::import_name_from(module, "socket", "socketpair");
//
// and a call runs:
//
//   kv::InterruptGuard guard;            // flag = 0, main-thread test
//   ... bind, validate, create outputs ...
//   guard.run([&] { ... parallel work, testing guard.stop_requested() ... });
//
// The names are looked up in the module's globals at call time. Nothing here
// sets the flag: a call runs its work to completion, and a signal's Python
// handler runs once the interpreter runs Python code again.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "binding/arguments.hpp"
#include "binding/frame.hpp"

namespace kv {

// `import name` into the module namespace under `as`.
inline void import_module_as(PyObject* module, const char* name, const char* as) {
    add_object(module, as, PyImport_ImportModule(name));
}

// `from name import attr` into the module namespace.
inline void import_name_from(PyObject* module, const char* name, const char* attr) {
    PyObject* value = import_attr(name, attr);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raisef(PyExc_ImportError, "cannot import name %s", attr);
        }
        throw py_error{};
    }
    add_object(module, attr, value);
}

namespace guard_detail {
// A name from the module's globals (then the builtins), as a new reference.
inline PyObject* global(const char* name) {
    PyObject* globals = frame_detail::the_module ? PyModule_GetDict(frame_detail::the_module) : nullptr;
    PyObject* v = globals ? PyDict_GetItemString(globals, name) : nullptr;
    if (!v) v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!v) {
        if (!PyErr_Occurred()) {
            PyObject* n = PyUnicode_FromString(name);
            if (n) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", n);
                Py_DECREF(n);
            }
        }
        throw py_error{};
    }
    return Py_NewRef(v);
}

inline PyObject* checked(PyObject* o) {
    if (!o) throw py_error{};
    return o;
}

inline int32_t call_fileno(PyObject* sock) {
    PyObject* fd = checked(PyObject_CallMethod(sock, "fileno", nullptr));
    try {
        int32_t v = to_signed<int32_t>(fd, "int");
        Py_DECREF(fd);
        return v;
    } catch (...) {
        Py_DECREF(fd);
        throw;
    }
}

// Unpacks exactly two values from `pair` (new references).
inline void unpack2(PyObject* pair, PyObject*& a, PyObject*& b) {
    a = b = nullptr;
    if (PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(pair);
        if (n != 2) {
            if (n > 2) raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
            raisef(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        }
        a = Py_NewRef(PySequence_Fast_GET_ITEM(pair, 0));
        b = Py_NewRef(PySequence_Fast_GET_ITEM(pair, 1));
        return;
    }
    PyObject* it = checked(PyObject_GetIter(pair));
    PyObject* items[3] = {nullptr, nullptr, nullptr};
    Py_ssize_t n = 0;
    for (; n < 3; ++n) {
        items[n] = PyIter_Next(it);
        if (!items[n]) break;
    }
    Py_DECREF(it);
    if (PyErr_Occurred() || n != 2) {
        for (auto* x : items) Py_XDECREF(x);
        if (PyErr_Occurred()) throw py_error{};
        if (n > 2) raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
        raisef(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    }
    a = items[0];
    b = items[1];
}
}  // namespace guard_detail

class InterruptGuard {
    std::atomic<int32_t> interrupted_{0};
    bool main_thread_ = false;
    PyObject* r_ = nullptr;
    PyObject* w_ = nullptr;
    int32_t read_fd_ = -1;
    int32_t old_fd_ = -1;

   public:
    // Early in the call, with the lock held: clears the flag and tests
    // whether this is the interpreter's main thread.
    InterruptGuard() {
        using namespace guard_detail;
        PyObject* threading = global("threading");
        PyObject* current = PyObject_CallMethod(threading, "current_thread", nullptr);
        PyObject* main = current ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
        Py_DECREF(threading);
        main_thread_ = current && main && current == main;
        Py_XDECREF(current);
        Py_XDECREF(main);
        if (PyErr_Occurred()) throw py_error{};
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    // Sockets not closed by release() close when their objects are freed.
    ~InterruptGuard() {
        Py_XDECREF(r_);
        Py_XDECREF(w_);
    }

    bool main_thread() const { return main_thread_; }
    int32_t read_fd() const { return read_fd_; }
    std::atomic<int32_t>* flag() { return &interrupted_; }
    // For workers: read from memory at every test.
    bool stop_requested() const { return interrupted_.load(std::memory_order_relaxed) != 0; }

    // Immediately before the parallel work, with the lock held. Installing
    // the wake-up descriptor is the last step, so a failure here leaves it
    // unchanged.
    void set_up() {
        using namespace guard_detail;
        PyObject* socketpair = global("socketpair");
        PyObject* pair = PyObject_CallNoArgs(socketpair);
        Py_DECREF(socketpair);
        checked(pair);
        try {
            unpack2(pair, r_, w_);
        } catch (...) {
            Py_DECREF(pair);
            throw;
        }
        Py_DECREF(pair);
        Py_DECREF(checked(PyObject_CallMethod(r_, "setblocking", "O", Py_False)));
        Py_DECREF(checked(PyObject_CallMethod(w_, "setblocking", "O", Py_False)));
        read_fd_ = call_fileno(r_);
        if (main_thread_) {
            int32_t write_fd = call_fileno(w_);
            PyObject* set_wakeup_fd = global("set_wakeup_fd");
            PyObject* old = PyObject_CallFunction(set_wakeup_fd, "i", int(write_fd));
            Py_DECREF(set_wakeup_fd);
            checked(old);
            try {
                old_fd_ = to_signed<int32_t>(old, "int");
            } catch (...) {
                Py_DECREF(old);
                throw;
            }
            Py_DECREF(old);
        }
    }

    // How release() treats a failing step: raise it and skip the steps after
    // it, or run every step and raise the first failure afterwards.
    enum class Cleanup { stop_at_failure, every_step };

    // After the parallel work, with the lock held: restores the wake-up
    // descriptor (main thread only) and closes both ends.
    void release(Cleanup how = Cleanup::stop_at_failure) {
        using namespace guard_detail;
        auto restore = [&] {
            PyObject* set_wakeup_fd = global("set_wakeup_fd");
            PyObject* res = PyObject_CallFunction(set_wakeup_fd, "i", int(old_fd_));
            Py_DECREF(set_wakeup_fd);
            Py_DECREF(checked(res));
        };
        auto close_r = [&] { Py_DECREF(checked(PyObject_CallMethod(r_, "close", nullptr))); };
        auto close_w = [&] { Py_DECREF(checked(PyObject_CallMethod(w_, "close", nullptr))); };
        if (how == Cleanup::stop_at_failure) {
            if (main_thread_) restore();
            close_r();
            close_w();
            return;
        }
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        auto attempt = [&](auto&& step) {
            try {
                step();
                return true;
            } catch (const py_error&) {
                if (!type) PyErr_Fetch(&type, &value, &tb);
                else PyErr_Clear();
                return false;
            }
        };
        // The write end must not stay installed once it is closed: when the
        // module's set_wakeup_fd fails, signal's own reinstalls the previous
        // descriptor, or none when that is refused.
        if (main_thread_ && !attempt(restore)) {
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyObject* real = import_attr("signal", "set_wakeup_fd");
            PyObject* res = real ? PyObject_CallFunction(real, "i", int(old_fd_)) : nullptr;
            if (!res && real) {
                PyErr_Clear();
                res = PyObject_CallFunction(real, "i", -1);
            }
            Py_XDECREF(res);
            Py_XDECREF(real);
            PyErr_Clear();
            PyErr_Restore(t, v, tb);
        }
        attempt(close_r);
        attempt(close_w);
        if (type) {
            PyErr_Restore(type, value, tb);
            throw py_error{};
        }
    }

    // set_up(), work(), then release() however the work ends. An exception
    // from the work is raised after the release, unless the release itself
    // fails, whose exception then takes its place.
    template <class Work>
    void run(Work&& work, Cleanup how = Cleanup::stop_at_failure) {
        set_up();
        std::exception_ptr failure;
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
            PyErr_Fetch(&type, &value, &tb);
        }
        try {
            release(how);
        } catch (...) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            throw;
        }
        if (failure) {
            PyErr_Restore(type, value, tb);
            std::rethrow_exception(failure);
        }
    }
};

}  // namespace kv
