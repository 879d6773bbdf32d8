// An owned reference to a Python object, for code that calls back into
// Python objects (a caller's plotting objects, NumPy functions).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "binding/frame.hpp"

namespace kv {

struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    // Takes a new reference; NULL means the call that made it failed.
    explicit Ref(PyObject* o) : p(o) {
        if (!o) throw py_error{};
    }
    Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ~Ref() { Py_XDECREF(p); }
    PyObject* get() const { return p; }
    PyObject* release() { return std::exchange(p, nullptr); }
};

// obj.name
inline Ref attr(PyObject* obj, const char* name) { return Ref(PyObject_GetAttrString(obj, name)); }

// obj(args...) with borrowed positional arguments and optional keywords.
template <class... A>
inline Ref call(PyObject* callable, PyObject* kwargs, A... args) {
    PyObject* tuple = PyTuple_Pack(sizeof...(A), args...);
    if (!tuple) throw py_error{};
    PyObject* r = PyObject_Call(callable, tuple, kwargs);
    Py_DECREF(tuple);
    return Ref(r);
}

// obj.name(args...)
template <class... A>
inline Ref call_method(PyObject* obj, const char* name, PyObject* kwargs, A... args) {
    Ref m = attr(obj, name);
    return call(m.get(), kwargs, args...);
}

}  // namespace kv
