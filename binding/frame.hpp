// Module frame: multi-phase initialisation, one interpreter and one module
// object per process, the interpreter-version warning, traceback entries and
// the C++ exception that carries a pending Python error.
//
// Modules must not have global objects with dynamic initialisers: the shared
// library is loaded before the entry stub checks the CPU level.
#pragma once

#include "binding/python_compat.hpp"
#include "binding/exiting.hpp"

#include <frameobject.h>

#include <exception>
#include <new>

#include "binding/checked.hpp"

#ifndef KORVEL_MODULE_NAME
#error "KORVEL_MODULE_NAME must be defined by the build"
#endif
#ifndef KORVEL_LEVEL
#error "KORVEL_LEVEL must be defined by the build"
#endif
#ifndef KORVEL_COMPILED_PY_MAJOR
#define KORVEL_COMPILED_PY_MAJOR PY_MAJOR_VERSION
#endif
#ifndef KORVEL_COMPILED_PY_MINOR
#define KORVEL_COMPILED_PY_MINOR PY_MINOR_VERSION
#endif

namespace kv {

inline constexpr const char* module_name = KORVEL_MODULE_NAME;
inline constexpr const char* module_qualname = "korvel." KORVEL_LEVEL "." KORVEL_MODULE_NAME;

// Thrown after a Python exception has been set; the call boundary turns it
// into a NULL return.
struct py_error : std::exception {
    const char* what() const noexcept override { return "Python exception pending"; }
};

// Like py_error, but the call boundary adds no traceback entry for the
// function (an argument type test that a signature makes before the body).
struct py_error_untraced : py_error {};

[[noreturn]] inline void raise(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    throw py_error{};
}

template <class... A>
[[noreturn]] inline void raisef(PyObject* type, const char* fmt, A... args) {
    PyErr_Format(type, fmt, args...);
    throw py_error{};
}

// The one text for an internal array that cannot be created (an empty
// internal buffer): every module raises it the same way.
inline constexpr const char* null_array_message = "cannot create an array from a null pointer";

[[noreturn]] inline void raise_null_array() { raise(PyExc_ValueError, null_array_message); }

// A Python exception that code without the lock raised (under a GilAcquire),
// taken from the thread's state as its py_error left that scope: whoever
// records the failure runs in a catch handler, where taking the lock is not
// safe (at exit the interpreter ends a thread waiting for the lock by an
// unwind, which a handler cannot take in), so it finds the error here.
struct FetchedError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;

    // With the lock held.
    void fetch() {
        drop();
        PyErr_Fetch(&type, &value, &tb);
    }
    void restore() {
        PyErr_Restore(type, value, tb);
        type = value = tb = nullptr;
    }
    void drop() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        type = value = tb = nullptr;
    }
};

namespace error_detail {
inline thread_local FetchedError carried;
}  // namespace error_detail

// Converts the C++ exception in flight into a pending Python exception (a
// py_error's own, where its thread carries it).
inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (const py_error&) {
        if (!PyErr_Occurred() && error_detail::carried.type) error_detail::carried.restore();
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const bad_value& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown native exception");
    }
}

// Adds a traceback entry named `funcname` to the pending exception.
inline void add_traceback(const char* funcname, int line = 0, const char* file = nullptr) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(file ? file : KORVEL_MODULE_NAME ".cpp", funcname, line);
    PyObject* globals = PyDict_New();
    PyFrameObject* frame = nullptr;
    if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    PyErr_Restore(type, value, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

// Traceback entry "korvel.<level>.<module>.<function>".
inline void add_function_traceback(const char* function) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* name = PyUnicode_FromFormat("%s.%s", module_qualname, function);
    PyErr_Restore(type, value, tb);
    if (name) {
        add_traceback(PyUnicode_AsUTF8(name));
        Py_DECREF(name);
    }
}

// ---- module frame -----------------------------------------------------------

namespace frame_detail {
inline constinit PyObject* the_module = nullptr;
inline constinit int64_t main_interpreter = -1;
using body_fn = int (*)(PyObject*);
inline constinit body_fn module_body = nullptr;
// Joins the process-wide state that the modules share (binding/threads.hpp).
using join_fn = void (*)();
inline constinit join_fn join_process = nullptr;

inline PyObject* create(PyObject* module_origin, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (main_interpreter == -1) {
        main_interpreter = current;
    } else if (main_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (the_module) return Py_NewRef(the_module);
    PyObject* name = PyObject_GetAttrString(module_origin, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

// Warns when the running interpreter is not the one the module was built for.
inline int check_version() {
    const char* rt = Py_GetVersion();
    int rt_major = 0, rt_minor = 0;
    const char* p = rt;
    while (*p >= '0' && *p <= '9') rt_major = rt_major * 10 + (*p++ - '0');
    if (*p == '.') ++p;
    while (*p >= '0' && *p <= '9') rt_minor = rt_minor * 10 + (*p++ - '0');
    if (rt_major == KORVEL_COMPILED_PY_MAJOR && rt_minor == KORVEL_COMPILED_PY_MINOR) return 0;
    char msg[200];
    PyOS_snprintf(msg, sizeof msg, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  KORVEL_COMPILED_PY_MAJOR, KORVEL_COMPILED_PY_MINOR, module_qualname, "does not match", rt_major,
                  rt_minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, msg, 1);
}

inline int exec(PyObject* module) {
    if (the_module) {
        if (the_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     module_name);
        return -1;
    }
    the_module = Py_NewRef(module);
    int rc = -1;
    try {
        PyObject* ns = PyModule_GetDict(module);
        if (ns && PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) == 0 && check_version() == 0) {
            if (join_process) join_process();
            rc = module_body(module);
            if (rc == 0) {
                PyObject* test = PyDict_New();
                rc = test ? PyDict_SetItemString(ns, "__test__", test) : -1;
                Py_XDECREF(test);
            }
        }
    } catch (...) {
        set_error_from_current_exception();
        rc = -1;
    }
    if (rc != 0) {
        char init_name[160];
        PyOS_snprintf(init_name, sizeof init_name, "init %s", module_qualname);
        if (PyErr_Occurred()) {
            add_traceback(init_name);
        } else {
            PyErr_SetString(PyExc_ImportError, init_name);
        }
        Py_CLEAR(the_module);
        return -1;
    }
    return 0;
}

inline PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

inline PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, KORVEL_MODULE_NAME, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};
}  // namespace frame_detail

// Sets `name` in the module namespace, stealing `value`.
// module_name.attr as a new reference; NULL with the error set.
inline PyObject* import_attr(const char* module_name, const char* attr) {
    PyObject* mod = PyImport_ImportModule(module_name);
    if (!mod) return nullptr;
    PyObject* value = PyObject_GetAttrString(mod, attr);
    Py_DECREF(mod);
    return value;
}

// With the lock held: the process's one object of type T published on the
// korvel package as `attr`, whichever module and level asks first: found
// there, or made by make() (a new T, or null for none) and published. Such
// objects live as long as the process: modules are never unloaded, and
// threads may use them while the process exits.
template <class T, class Make>
T* process_object(const char* attr, const char* capsule_name, Make&& make) {
    PyObject* pkg = PyImport_ImportModule("korvel");
    if (!pkg) throw py_error{};
    PyObject* cap = PyObject_GetAttrString(pkg, attr);
    if (cap) {
        void* found = PyCapsule_GetPointer(cap, capsule_name);
        Py_DECREF(cap);
        Py_DECREF(pkg);
        if (!found) throw py_error{};
        return static_cast<T*>(found);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        Py_DECREF(pkg);
        throw py_error{};
    }
    PyErr_Clear();
    T* made = make();
    if (made) {
        cap = PyCapsule_New(made, capsule_name, nullptr);
        const int rc = cap ? PyObject_SetAttrString(pkg, attr, cap) : -1;
        Py_XDECREF(cap);
        if (rc < 0) {
            delete made;
            Py_DECREF(pkg);
            throw py_error{};
        }
    }
    Py_DECREF(pkg);
    return made;
}

inline void add_object(PyObject* module, const char* name, PyObject* value) {
    if (!value || PyModule_AddObject(module, name, value) < 0) {
        Py_XDECREF(value);
        throw py_error{};
    }
}

}  // namespace kv

// Defines the module's entry. `body` runs after the frame's own steps and
// adds the module's functions; it returns 0 or throws / returns -1 on failure.
#define KORVEL_MODULE(body)                                                   \
    extern "C" PyObject* korvel_module_init(void) {                           \
        ::kv::frame_detail::module_body = (body);                             \
        ::kv::frame_detail::join_process = &::kv::join_process_threads;       \
        return PyModuleDef_Init(&::kv::frame_detail::definition);             \
    }
