// NumPy at load time, for the modules that use its C API: the checks of
// NumPy's type objects against the sizes the build expects, and the C-API
// import with its one ImportError text.
#pragma once

#include "binding/frame.hpp"

#include <numpy/arrayobject.h>

namespace kv {

// Imports `module_name.attr`, which must be a type object no smaller than
// `expected`; a larger one is accepted, with a warning when `larger_warns`.
inline void check_type(const char* module_name, const char* attr, Py_ssize_t expected, bool larger_warns) {
    PyObject* t = import_attr(module_name, attr);
    if (!t) throw py_error{};
    if (!PyType_Check(t)) {
        Py_DECREF(t);
        raisef(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, attr);
    }
    const Py_ssize_t size = reinterpret_cast<PyTypeObject*>(t)->tp_basicsize;
    Py_DECREF(t);
    const char* text = "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject";
    if (size < expected) raisef(PyExc_ValueError, text, module_name, attr, expected, size);
    if (larger_warns && size > expected) {
        char msg[400];
        PyOS_snprintf(msg, sizeof msg, text, module_name, attr, expected, size);
        if (PyErr_WarnEx(nullptr, msg, 0) < 0) throw py_error{};
    }
}

// NumPy's documented C-API import; any failure becomes one ImportError.
inline void import_numpy_c_api() {
    if (_import_array() >= 0) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (value) PyException_SetContext(v2, value);  // steals value
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
    throw py_error{};
}

}  // namespace kv
