// The native function table: a dict of capsules, one per native entry (one
// per element-type variant of a generic entry), each named by the entry's
// signature label. Publishing and the importer's two-pass binding live here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/frame.hpp"

namespace kv {

// Module attribute that holds the table.
inline constexpr const char* native_table_attr = "__native_table__";

// The by-value record through which a native entry receives a 1-D array.
// Entries read only `data` and `size`; the rest describes the buffer.
template <class T>
struct NativeView {
    T* data = nullptr;
    int64_t size = 0;
    PyObject* owner = nullptr;
    int64_t shape[2] = {0, 0};
    int64_t strides[2] = {0, 0};
};

template <class T>
inline NativeView<T> native_view(T* data, int64_t size) {
    NativeView<T> v;
    v.data = data;
    v.size = size;
    v.shape[0] = size;
    v.strides[0] = int64_t(sizeof(T));
    return v;
}

struct TableEntry {
    void* address;
    const char* label;
    const char* key;
};

// Publishes `entries` into the module's table dict (created if absent).
inline void publish_native_table(PyObject* module, const TableEntry* entries, size_t count) {
    PyObject* table = PyObject_GetAttrString(module, native_table_attr);
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py_error{};
        PyErr_Clear();
        table = PyDict_New();
        if (!table || PyObject_SetAttrString(module, native_table_attr, table) < 0) {
            Py_XDECREF(table);
            throw py_error{};
        }
    }
    for (size_t i = 0; i < count; ++i) {
        PyObject* cap = PyCapsule_New(entries[i].address, entries[i].label, nullptr);
        int rc = cap ? PyDict_SetItemString(table, entries[i].key, cap) : -1;
        Py_XDECREF(cap);
        if (rc < 0) {
            Py_DECREF(table);
            throw py_error{};
        }
    }
    Py_DECREF(table);
}

// One slot an importer fills. `bracketed` is null for a non-generic entry;
// `key` is then the plain key, else the alias key.
struct NativeSlot {
    void** slot;
    const char* label;
    const char* key;
    const char* bracketed = nullptr;
};

namespace table_detail {
// Looks `key` up; fills the slot when found and the label agrees. Returns
// false when the key is absent (no error set).
inline bool lookup(PyObject* table, const char* module_name, const char* key, const char* label, void** slot) {
    PyObject* cap = PyDict_GetItemString(table, key);
    if (!cap) return false;
    const char* got = PyCapsule_GetName(cap);
    if (!got || std::string(got) != label) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                         "function", module_name, key, label, got ? got : "");
        throw py_error{};
    }
    *slot = PyCapsule_GetPointer(cap, got);
    if (!*slot) throw py_error{};
    return true;
}

inline PyObject* import_table(const char* module_name, const char* attr) {
    PyObject* table = import_attr(module_name, attr);
    if (!table) throw py_error{};
    if (!PyDict_Check(table)) {
        Py_DECREF(table);
        raisef(PyExc_TypeError, "%.200s.%.200s is not a dict", module_name, attr);
    }
    return table;
}
}  // namespace table_detail

// SciPy's low-level BLAS and LAPACK modules publish their routines as capsules
// in this dict.
inline constexpr const char* scipy_capi_attr = "__pyx_capi__";

// Two-pass binding: bracketed keys first (absent is fine), then, for every
// slot still empty, the alias or plain key, which is required. `attr` names
// the module's capsule dict: a korvel table, or SciPy's.
inline void bind_native_table(const char* module_name, const NativeSlot* slots, size_t count,
                              const char* attr = native_table_attr) {
    using namespace table_detail;
    bool any_generic = false;
    for (size_t i = 0; i < count; ++i) {
        *slots[i].slot = nullptr;
        any_generic |= slots[i].bracketed != nullptr;
    }
    if (any_generic) {
        PyObject* table = import_table(module_name, attr);
        try {
            for (size_t i = 0; i < count; ++i)
                if (slots[i].bracketed) lookup(table, module_name, slots[i].bracketed, slots[i].label, slots[i].slot);
        } catch (...) {
            Py_DECREF(table);
            throw;
        }
        Py_DECREF(table);
    }
    PyObject* table = import_table(module_name, attr);
    try {
        for (size_t i = 0; i < count; ++i) {
            if (*slots[i].slot) continue;
            if (!lookup(table, module_name, slots[i].key, slots[i].label, slots[i].slot)) {
                if (PyErr_Occurred()) throw py_error{};
                raisef(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name, "function",
                       slots[i].key);
            }
        }
    } catch (...) {
        Py_DECREF(table);
        throw;
    }
    Py_DECREF(table);
}

}  // namespace kv
