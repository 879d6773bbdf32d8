// The few CPython calls newer than 3.9, the oldest interpreter the modules
// build for, that the binding layer and the modules use: defined here on the
// interpreters that lack them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030A0000
// New in 3.10.
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
    Py_XINCREF(o);
    return o;
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// Public from 3.13 on.
static inline int Py_IsFinalizing(void) { return _Py_IsFinalizing(); }
#endif

#if PY_VERSION_HEX >= 0x030D0000
// Exported, declared only in the internal headers from 3.13 on: whether the
// calling thread (holding the lock) runs the signal handlers.
extern "C" int _PyOS_IsMainThread(void);
#endif
