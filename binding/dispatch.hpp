// Function objects and element-type dispatch.
//
// A type-generic function is one Python-visible object over a table of
// variants, the full cross product of its element-type axes (last axis
// fastest). Each axis is decided by one representative argument. A module
// describes a function by a small struct:
//
//   struct calc_trimscale_fn {
//       static constexpr const char* name = "calc_trimscale";
//       static constexpr const char* params[] = {"X", ..., "num_threads"};
//       using axes = std::tuple<kv::axis<0, kv::numbers>, kv::axis<6, kv::types<int64_t, ...>>>;
//       template <class... T> static constexpr auto kernel = &calc_trimscale<T...>;
//   };
//   kv::add_function<calc_trimscale_fn>(module);
//
// A plain function has no `axes` and a non-template `kernel`.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/blas_threads.hpp"

namespace kv {

template <class... Ts>
struct types {};

template <int Param, class List>
struct axis {
    static constexpr int param = Param;
    using list = List;
};

using numbers = types<int32_t, uint32_t, int64_t, uint64_t, float, double>;
using indices = types<int32_t, int64_t>;
using words = types<uint32_t, uint64_t>;
using selectors = types<int32_t, uint32_t, int64_t, uint64_t>;


// The common pair of a sparse-matrix kernel: values by `data` (the first
// argument) varying slowest, index type by `indices` (the second).
using data_and_index = std::tuple<axis<0, numbers>, axis<1, indices>>;
// One index-type axis decided by argument P.
template <int P>
using index_axis_at = std::tuple<axis<P, indices>>;

template <class List>
struct list_size;
template <class... Ts>
struct list_size<types<Ts...>> : std::integral_constant<size_t, sizeof...(Ts)> {};

template <size_t I, class List>
struct list_at;
template <size_t I, class... Ts>
struct list_at<I, types<Ts...>> {
    using type = std::tuple_element_t<I, std::tuple<Ts...>>;
};

template <class... Ts>
std::vector<ElemType> elem_types(types<Ts...>) {
    return {elem_traits<Ts>::type...};
}
template <class... Ts>
std::vector<const char*> elem_names(types<Ts...>) {
    return {type_name<Ts>...};
}

using CallFn = PyObject* (*)(const Signature&, PyObject*, PyObject*);

struct VariantInfo {
    CallFn call;
    const SpellFn* spells;  // per parameter, for the variant's qualified name
    const int* ndims;       // per parameter, 0 for scalars
    size_t arity;
};

// Everything a function object needs, built once at module load and kept
// for the life of the process.
struct FunctionData {
    Signature sig;
    std::string qualname;
    // Dispatch (empty for a plain function).
    std::vector<int> axis_param;
    std::vector<int> axis_ndim;
    std::vector<std::vector<ElemType>> axis_members;
    std::vector<std::vector<const char*>> axis_names;
    // The variant table, in table order: owned here and never exposed, so no
    // caller can change what dispatch and subscription find.
    std::vector<PyObject*> variants;
    PyObject* keys = nullptr;  // tuple of the variant signatures
    std::unordered_map<std::string, int32_t> index;  // signature -> variant
    std::vector<int32_t> cache;       // resolved variant by mixed-radix key, -1 unknown
    bool unnamed_is_error = false;    // one axis, or a Part that says so
    // Introspection of a plain function (optional).
    const char* doc = nullptr;
    PyObject* annotations = nullptr;  // dict of parameter (or "return") to annotation
};

struct FuncObject {
    PyObject_HEAD
    FunctionData* data;
    CallFn call;            // a variant or plain function: its bound call
    PyObject* name;
    PyObject* qualname;
    PyObject* signatures;   // read-only view of the variant table, NULL for a variant or plain function
};

namespace dispatch_detail {

inline constinit PyTypeObject* function_type = nullptr;
inline constinit PyObject* ndarray_type = nullptr;
inline constinit int ndarray_state = 0;  // 0 unknown, 1 known, 2 unavailable

// NumPy's array type, looked up at the first dispatch of the process.
inline PyObject* ndarray() {
    if (ndarray_state == 0) {
        PyObject* name = PyUnicode_FromString("numpy");
        if (!name) throw py_error{};
        PyObject* mod = PyImport_GetModule(name);
        if (!mod && !PyErr_Occurred()) mod = PyImport_Import(name);
        Py_DECREF(name);
        PyObject* t = mod ? PyObject_GetAttrString(mod, "ndarray") : nullptr;
        Py_XDECREF(mod);
        if (!t) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py_error{};
            PyErr_Clear();
            ndarray_state = 2;
        } else if (!PyType_Check(t)) {
            Py_DECREF(t);
            ndarray_state = 2;
        } else {
            ndarray_type = t;
            ndarray_state = 1;
        }
    }
    return ndarray_state == 1 ? ndarray_type : nullptr;
}

inline long long attr_long(PyObject* o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o, name);
    if (!v) throw py_error{};
    long long r = PyLong_AsLongLong(v);
    Py_DECREF(v);
    if (r == -1 && PyErr_Occurred()) throw py_error{};
    return r;
}

// Maps a representative argument to a member of its axis, or -1.
inline int map_argument(PyObject* arg, const std::vector<ElemType>& members, int ndim) {
    Py_ssize_t itemsize = -1;
    PyObject* nd = ndarray();
    if (nd) {
        int inst = PyObject_IsInstance(arg, nd);
        if (inst < 0) throw py_error{};
        if (inst) {
            PyObject* dtype = PyObject_GetAttrString(arg, "dtype");
            if (!dtype) throw py_error{};
            long long size = -1;
            char kind = 0;
            try {
                size = attr_long(dtype, "itemsize");
                PyObject* k = PyObject_GetAttrString(dtype, "kind");
                if (!k) throw py_error{};
                const char* ks = PyUnicode_Check(k) ? PyUnicode_AsUTF8(k) : nullptr;
                kind = ks ? ks[0] : 0;
                Py_DECREF(k);
            } catch (...) {
                Py_DECREF(dtype);
                throw;
            }
            Py_DECREF(dtype);
            long long arr_ndim = attr_long(arg, "ndim");
            itemsize = Py_ssize_t(size);
            if (arr_ndim == ndim && (kind == 'i' || kind == 'u' || kind == 'f')) {
                ElemType t{Kind(kind), int(size)};
                for (size_t m = 0; m < members.size(); ++m)
                    if (members[m] == t) return int(m);
            }
        }
    }
    if (arg == Py_None) return 0;
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_FULL_RO) < 0) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return -1;
        }
        throw py_error{};
    }
    if (itemsize < 0) itemsize = view.itemsize;
    int found = -1;
    ElemType t{};
    if (view.ndim == ndim && PyBuffer_IsContiguous(&view, 'C') && parse_format(view.format, view.itemsize, t) &&
        t.size == view.itemsize) {
        for (size_t m = 0; m < members.size() && found < 0; ++m)
            if (members[m].size == itemsize && members[m] == t) found = int(m);
    }
    PyBuffer_Release(&view);
    return found;
}

inline PyObject* choose_variant(FunctionData& d, PyObject* args, PyObject* kwargs) {
    Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (kwargs && PyDict_GET_SIZE(kwargs) == 0) kwargs = nullptr;
    size_t naxes = d.axis_param.size();
    std::array<int, 8> picked{};
    size_t key = 0;
    bool open = false;
    for (size_t a = 0; a < naxes; ++a) {
        int p = d.axis_param[a];
        PyObject* arg = nullptr;
        if (npos > p) {
            arg = PyTuple_GET_ITEM(args, p);
        } else if (kwargs) {
            arg = PyDict_GetItemString(kwargs, d.sig.params[p]);
        }
        if (!arg)
            raisef(PyExc_TypeError, "Expected at least %zd argument%.1s, got %zd", Py_ssize_t(d.sig.num_params), "s", npos);
        int m = map_argument(arg, d.axis_members[a], d.axis_ndim[a]);
        picked[a] = m;
        open |= m < 0;
        key = key * (d.axis_members[a].size() + 1) + size_t(m + 1);
    }
    if (naxes == 1) {
        if (open) raise(PyExc_TypeError, "No matching signature found");
        return d.variants[size_t(picked[0])];
    }
    if (d.cache[key] >= 0) return d.variants[size_t(d.cache[key])];
    if (open && d.unnamed_is_error) raise(PyExc_TypeError, "No matching signature found");
    // Scan the table in order; an open axis matches every member.
    int match = -1;
    size_t nvar = d.variants.size();
    for (size_t v = 0; v < nvar; ++v) {
        size_t rest = v;
        bool ok = true;
        for (size_t a = naxes; a-- > 0;) {
            size_t n = d.axis_members[a].size();
            int member = int(rest % n);
            rest /= n;
            if (picked[a] >= 0 && picked[a] != member) ok = false;
        }
        if (!ok) continue;
        if (match >= 0) raise(PyExc_TypeError, "Function call with ambiguous argument types");
        match = int(v);
    }
    if (match < 0) raise(PyExc_TypeError, "No matching signature found");
    d.cache[key] = match;
    return d.variants[size_t(match)];
}

// ---- __signatures__: a read-only view of the variant table ----------------

// The variant stored under `key`: its index, -1 for a key the table lacks,
// -2 with an exception set.
inline int32_t find_variant(const FunctionData& d, PyObject* key) {
    if (!PyUnicode_Check(key)) return -1;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -2;
        PyErr_Clear();  // not UTF-8 encodable: no signature
        return -1;
    }
    auto it = d.index.find(std::string(s, size_t(n)));
    return it == d.index.end() ? -1 : it->second;
}

// The variant under `key` (new reference), or NULL with KeyError.
inline PyObject* lookup_variant(const FunctionData& d, PyObject* key) {
    int32_t v = find_variant(d, key);
    if (v >= 0) return Py_NewRef(d.variants[size_t(v)]);
    if (v == -1) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

struct SignaturesView {
    PyObject_HEAD
    const FunctionData* data;  // lives for the process
};

inline constinit PyTypeObject* signatures_type = nullptr;

inline const FunctionData& view_data(PyObject* self) { return *reinterpret_cast<SignaturesView*>(self)->data; }

inline Py_ssize_t view_length(PyObject* self) { return Py_ssize_t(view_data(self).variants.size()); }
inline PyObject* view_subscript(PyObject* self, PyObject* key) { return lookup_variant(view_data(self), key); }
inline int view_contains(PyObject* self, PyObject* key) {
    int32_t v = find_variant(view_data(self), key);
    return v == -2 ? -1 : v >= 0;
}
inline PyObject* view_iter(PyObject* self) { return PyObject_GetIter(view_data(self).keys); }

// A fresh dict of the table: what keys(), values(), items() and repr show.
// Nothing done to it reaches the table.
inline PyObject* view_copy(PyObject* self) {
    const FunctionData& d = view_data(self);
    PyObject* copy = _PyDict_NewPresized(Py_ssize_t(d.variants.size()));
    for (size_t v = 0; copy && v < d.variants.size(); ++v)
        if (PyDict_SetItem(copy, PyTuple_GET_ITEM(d.keys, Py_ssize_t(v)), d.variants[v]) < 0) Py_CLEAR(copy);
    return copy;
}

inline PyObject* view_of_copy(PyObject* self, const char* method) {
    PyObject* copy = view_copy(self);
    if (!copy) return nullptr;
    PyObject* r = PyObject_CallMethod(copy, method, nullptr);
    Py_DECREF(copy);
    return r;
}
inline PyObject* view_keys(PyObject* self, PyObject*) { return view_of_copy(self, "keys"); }
inline PyObject* view_values(PyObject* self, PyObject*) { return view_of_copy(self, "values"); }
inline PyObject* view_items(PyObject* self, PyObject*) { return view_of_copy(self, "items"); }

inline PyObject* view_get(PyObject* self, PyObject* args) {
    PyObject* key;
    PyObject* fallback = Py_None;
    if (!PyArg_UnpackTuple(args, "get", 1, 2, &key, &fallback)) return nullptr;
    int32_t v = find_variant(view_data(self), key);
    if (v == -2) return nullptr;
    return Py_NewRef(v >= 0 ? view_data(self).variants[size_t(v)] : fallback);
}

inline PyObject* view_repr(PyObject* self) {
    PyObject* copy = view_copy(self);
    if (!copy) return nullptr;
    PyObject* r = PyUnicode_FromFormat("signatures(%R)", copy);
    Py_DECREF(copy);
    return r;
}

// Frees an instance of a heap type, which holds a reference to its type.
inline void free_instance(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyMethodDef view_methods[] = {
    {"keys", view_keys, METH_NOARGS, nullptr},
    {"values", view_values, METH_NOARGS, nullptr},
    {"items", view_items, METH_NOARGS, nullptr},
    {"get", view_get, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No item assignment or deletion slot: both raise TypeError.
inline PyType_Slot view_slots[] = {
    {Py_mp_length, reinterpret_cast<void*>(&view_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(&view_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(&view_contains)},
    {Py_tp_iter, reinterpret_cast<void*>(&view_iter)},
    {Py_tp_methods, view_methods},
    {Py_tp_repr, reinterpret_cast<void*>(&view_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&free_instance)},
    {0, nullptr},
};

// Neither type can be instantiated or changed from Python: an instance made
// there would have no table, and a replaced slot would bypass this one.
#if defined(Py_TPFLAGS_IMMUTABLETYPE) && defined(Py_TPFLAGS_DISALLOW_INSTANTIATION)
inline constexpr unsigned long sealed_flags = Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
inline constexpr unsigned long sealed_flags = 0;
#endif

inline PyTypeObject* make_sealed_type(PyType_Spec& layout) {
    auto* tp = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&layout));
    if (!tp) throw py_error{};
    if constexpr (sealed_flags == 0) {
        // 3.9 has neither flag. Without tp_new, no instances from Python; and
        // only a type without the heap-type flag refuses attribute changes, so
        // the flag goes. The type then stands as a static type does, for the
        // process's life and outside the collector's lists (the collector may
        // visit only heap types).
        tp->tp_new = nullptr;
        PyObject_GC_UnTrack(tp);
        tp->tp_flags &= ~Py_TPFLAGS_HEAPTYPE;
    }
    return tp;
}

inline PyType_Spec view_layout = {"korvel.signatures", sizeof(SignaturesView), 0, Py_TPFLAGS_DEFAULT | sealed_flags,
                                view_slots};

inline PyObject* new_view(const FunctionData* d) {
    if (!signatures_type) signatures_type = make_sealed_type(view_layout);
    auto* v = PyObject_New(SignaturesView, signatures_type);
    if (!v) throw py_error{};
    Py_INCREF(signatures_type);  // heap-type instances hold their type
    v->data = d;
    return reinterpret_cast<PyObject*>(v);
}

inline PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    BlasOnOneThread blas;
    if (f->call) return f->call(f->data->sig, args, kwargs);
    try {
        auto* v = reinterpret_cast<FuncObject*>(choose_variant(*f->data, args, kwargs));
        return v->call(v->data->sig, args, kwargs);
    } catch (...) {
        return fail_call(f->data->sig.name);
    }
}

inline PyObject* item_text(PyObject* item) {
    if (PyUnicode_Check(item)) return Py_NewRef(item);
    if (PyType_Check(item)) return PyObject_GetAttrString(item, "__name__");
    return PyObject_Str(item);
}

inline PyObject* subscript(PyObject* self, PyObject* index) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    if (!f->signatures) {
        PyErr_SetString(PyExc_TypeError, "Function is not fused");
        return nullptr;
    }
    PyObject* key;
    if (PyTuple_Check(index)) {
        Py_ssize_t n = PyTuple_GET_SIZE(index);
        PyObject* parts = PyList_New(n);
        if (!parts) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* t = item_text(PyTuple_GET_ITEM(index, i));
            if (!t) {
                Py_DECREF(parts);
                return nullptr;
            }
            PyList_SET_ITEM(parts, i, t);
        }
        PyObject* sep = PyUnicode_FromString("|");
        key = sep ? PyUnicode_Join(sep, parts) : nullptr;
        Py_XDECREF(sep);
        Py_DECREF(parts);
    } else {
        key = item_text(index);
    }
    if (!key) return nullptr;
    PyObject* v = lookup_variant(*f->data, key);
    Py_DECREF(key);
    return v;
}

inline PyObject* get_signatures(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    return Py_NewRef(f->signatures ? f->signatures : Py_None);
}
inline PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FuncObject*>(self)->name); }
inline PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FuncObject*>(self)->qualname);
}
inline PyObject* get_module(PyObject*, void*) { return PyUnicode_FromString(module_qualname); }

// The positional defaults, as a Python function shows them.
inline PyObject* get_defaults(PyObject* self, void*) {
    const Signature& s = reinterpret_cast<FuncObject*>(self)->data->sig;
    Py_ssize_t n = s.defaults && s.first_default < s.num_positional ? s.num_positional - s.first_default : 0;
    PyObject* t = PyTuple_New(n);
    for (Py_ssize_t i = 0; t && i < n; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(s.defaults[i] ? s.defaults[i] : Py_None));
    return t;
}

// A code object whose variable names are the parameters, for introspection.
inline PyObject* get_code(PyObject* self, void*) {
    const Signature& s = reinterpret_cast<FuncObject*>(self)->data->sig;
    PyObject* empty = reinterpret_cast<PyObject*>(PyCode_NewEmpty(KORVEL_MODULE_NAME ".cpp", s.name, 0));
    PyObject* names = PyTuple_New(s.num_params);
    for (int i = 0; names && i < s.num_params; ++i) {
        PyObject* n = PyUnicode_InternFromString(s.params[i]);
        if (!n) Py_CLEAR(names);
        else PyTuple_SET_ITEM(names, i, n);
    }
    PyObject* replace = empty ? PyObject_GetAttrString(empty, "replace") : nullptr;
    PyObject* kw = names ? Py_BuildValue("{s:O,s:i,s:i,s:i}", "co_varnames", names, "co_argcount", s.num_positional,
                                         "co_kwonlyargcount", s.num_params - s.num_positional, "co_nlocals",
                                         s.num_params)
                         : nullptr;
    PyObject* args = PyTuple_New(0);
    PyObject* code = replace && kw && args ? PyObject_Call(replace, args, kw) : nullptr;
    Py_XDECREF(args);
    Py_XDECREF(kw);
    Py_XDECREF(replace);
    Py_XDECREF(names);
    Py_XDECREF(empty);
    return code;
}
inline PyObject* get_doc(PyObject* self, void*) {
    const char* doc = reinterpret_cast<FuncObject*>(self)->data->doc;
    if (!doc) Py_RETURN_NONE;
    return PyUnicode_FromString(doc);
}

// The keyword-only defaults, as a Python function shows them (None if none).
inline PyObject* get_kwdefaults(PyObject* self, void*) {
    const Signature& s = reinterpret_cast<FuncObject*>(self)->data->sig;
    if (!s.defaults || s.num_positional == s.num_params) Py_RETURN_NONE;
    PyObject* d = PyDict_New();
    for (int i = std::max(s.num_positional, s.first_default); d && i < s.num_params; ++i) {
        PyObject* v = s.defaults[i - s.first_default];
        if (v && PyDict_SetItemString(d, s.params[i], v) < 0) Py_CLEAR(d);
    }
    return d;
}

inline PyObject* get_annotations(PyObject* self, void*) {
    PyObject* a = reinterpret_cast<FuncObject*>(self)->data->annotations;
    return a ? PyDict_Copy(a) : PyDict_New();
}

// An inspect.Signature with the parameters, their kinds and defaults.
inline PyObject* get_signature(PyObject* self, void*) {
    const Signature& s = reinterpret_cast<FuncObject*>(self)->data->sig;
    PyObject* annotations = reinterpret_cast<FuncObject*>(self)->data->annotations;
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    PyObject* param_cls = PyObject_GetAttrString(inspect, "Parameter");
    PyObject* sig_cls = PyObject_GetAttrString(inspect, "Signature");
    PyObject* params = PyList_New(0);
    PyObject* result = nullptr;
    if (param_cls && sig_cls && params) {
        bool ok = true;
        for (int i = 0; i < s.num_params && ok; ++i) {
            PyObject* kind = PyObject_GetAttrString(param_cls, i < s.num_positional ? "POSITIONAL_OR_KEYWORD" : "KEYWORD_ONLY");
            PyObject* args = Py_BuildValue("(sO)", s.params[i], kind);
            PyObject* kw = PyDict_New();
            if (kw && i >= s.first_default && s.defaults && s.defaults[i - s.first_default])
                PyDict_SetItemString(kw, "default", s.defaults[i - s.first_default]);
            PyObject* note = annotations ? PyDict_GetItemString(annotations, s.params[i]) : nullptr;
            if (kw && note) PyDict_SetItemString(kw, "annotation", note);
            PyObject* p = (kind && args && kw) ? PyObject_Call(param_cls, args, kw) : nullptr;
            ok = p && PyList_Append(params, p) == 0;
            Py_XDECREF(p);
            Py_XDECREF(kw);
            Py_XDECREF(args);
            Py_XDECREF(kind);
        }
        PyObject* ret = annotations ? PyDict_GetItemString(annotations, "return") : nullptr;
        PyObject* args = ok ? PyTuple_Pack(1, params) : nullptr;
        PyObject* kw = args && ret ? Py_BuildValue("{s:O}", "return_annotation", ret) : nullptr;
        if (args && (kw || !ret)) result = PyObject_Call(sig_cls, args, kw);
        Py_XDECREF(kw);
        Py_XDECREF(args);
    }
    Py_XDECREF(params);
    Py_XDECREF(sig_cls);
    Py_XDECREF(param_cls);
    Py_DECREF(inspect);
    return result;
}

inline PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FuncObject*>(self)->qualname, self);
}

inline void dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->signatures);
    free_instance(self);
}

inline PyGetSetDef getset[] = {
    {"__signatures__", get_signatures, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&call)},
    {Py_mp_subscript, reinterpret_cast<void*>(&subscript)},
    {Py_tp_getset, getset},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {0, nullptr},
};

inline PyType_Spec function_layout = {"korvel.function", sizeof(FuncObject), 0, Py_TPFLAGS_DEFAULT | sealed_flags, slots};

inline PyTypeObject* type() {
    if (!function_type) function_type = make_sealed_type(function_layout);
    return function_type;
}

inline PyObject* new_function(FunctionData* d, CallFn call, const char* name, const std::string& qualname,
                              PyObject* signatures) {
    PyTypeObject* tp = type();
    auto* f = PyObject_New(FuncObject, tp);
    if (!f) throw py_error{};
    Py_INCREF(tp);  // heap-type instances hold their type
    f->data = d;
    f->call = call;
    f->name = PyUnicode_FromString(name);
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->signatures = Py_XNewRef(signatures);
    if (!f->name || !f->qualname) {
        Py_DECREF(f);
        throw py_error{};
    }
    return reinterpret_cast<PyObject*>(f);
}

template <class Decl>
Signature make_signature() {
    Signature s;
    s.name = Decl::name;
    s.params = Decl::params;
    s.num_params = int(std::size(Decl::params));
    s.num_positional = s.num_params;
    s.first_default = s.num_params;
    if constexpr (requires { Decl::num_positional; }) s.num_positional = Decl::num_positional;
    return s;
}

template <class Axes, size_t V, size_t A>
constexpr size_t member_index() {
    size_t stride = 1;
    [&]<size_t... B>(std::index_sequence<B...>) {
        ((B > A ? stride *= list_size<typename std::tuple_element_t<B, Axes>::list>::value : 0), ...);
    }(std::make_index_sequence<std::tuple_size_v<Axes>>{});
    return (V / stride) % list_size<typename std::tuple_element_t<A, Axes>::list>::value;
}

template <class Axes, size_t V, size_t A>
using member_type = typename list_at<member_index<Axes, V, A>(), typename std::tuple_element_t<A, Axes>::list>::type;

template <class Decl, size_t V, size_t... A>
constexpr VariantInfo variant_info(std::index_sequence<A...>) {
    using Axes = typename Decl::axes;
    constexpr auto k = Decl::template kernel<member_type<Axes, V, A>...>;
    using traits = fn_traits<std::remove_const_t<decltype(k)>>;
    using table = param_table<typename traits::params>;
    static_assert(std::size(Decl::params) == traits::arity, "one name per kernel parameter");
    // A declaration of many variants may bind them through one shared
    // routine (binding/shared_call.hpp); its `kernel` then describes them.
    if constexpr (requires { Decl::template call<member_type<Axes, V, A>...>; })
        return VariantInfo{Decl::template call<member_type<Axes, V, A>...>, table::spells, table::ndims, traits::arity};
    else
        return VariantInfo{&invoke<k>, table::spells, table::ndims, traits::arity};
}

template <class Axes>
constexpr size_t num_variants() {
    return []<size_t... A>(std::index_sequence<A...>) {
        return (size_t(1) * ... * list_size<typename std::tuple_element_t<A, Axes>::list>::value);
    }(std::make_index_sequence<std::tuple_size_v<Axes>>{});
}

}  // namespace dispatch_detail

namespace dispatch_detail {

template <class Decl, size_t... V>
constexpr std::array<VariantInfo, sizeof...(V)> variant_table(std::index_sequence<V...>) {
    using Axes = typename Decl::axes;
    return {variant_info<Decl, V>(std::make_index_sequence<std::tuple_size_v<Axes>>{})...};
}

// What add_function does once the axes and the variant table are known: out
// of line, so that a declaration costs a table rather than a copy of this.
[[gnu::noinline]] inline void build_function(PyObject* module, FunctionData* d, const VariantInfo* infos,
                                             size_t nvar) {
    const size_t naxes = d->axis_members.size();
    const char* name = d->sig.name;
    for (int p : d->axis_param) d->axis_ndim.push_back(infos[0].ndims[size_t(p)]);
    size_t cache_size = 1;
    for (auto& m : d->axis_members) cache_size *= m.size() + 1;
    d->cache.assign(cache_size, -1);

    // Parameters whose spelling varies between variants name the variant.
    std::vector<std::vector<std::string>> spelled;
    for (size_t v = 0; v < nvar; ++v) spelled.push_back(spell_all(infos[v].spells, infos[v].arity));
    std::vector<bool> varies(spelled[0].size(), false);
    for (auto& s : spelled)
        for (size_t i = 0; i < s.size(); ++i) varies[i] = varies[i] || s[i] != spelled[0][i];

    d->keys = PyTuple_New(Py_ssize_t(nvar));
    if (!d->keys) throw py_error{};
    d->variants.reserve(nvar);
    for (size_t v = 0; v < nvar; ++v) {
        std::string key, qual = std::string(name) + "[";
        size_t rest = v;
        std::vector<const char*> names(naxes);
        for (size_t a = naxes; a-- > 0;) {
            size_t n = d->axis_members[a].size();
            names[a] = d->axis_names[a][rest % n];
            rest /= n;
        }
        for (size_t a = 0; a < naxes; ++a) {
            if (a) key += '|';
            key += names[a];
        }
        bool first = true;
        for (size_t i = 0; i < varies.size(); ++i)
            if (varies[i]) {
                if (!first) qual += ',';
                qual += spelled[v][i];
                first = false;
            }
        qual += "]";
        PyObject* k = PyUnicode_FromStringAndSize(key.data(), Py_ssize_t(key.size()));
        if (!k) throw py_error{};
        PyTuple_SET_ITEM(d->keys, Py_ssize_t(v), k);
        d->index.emplace(std::move(key), int32_t(v));
        auto* vd = new FunctionData;
        vd->sig = d->sig;
        vd->qualname = qual;
        d->variants.push_back(new_function(vd, infos[v].call, name, qual, nullptr));
    }
    PyObject* view = new_view(d);
    PyObject* f = nullptr;
    try {
        f = new_function(d, nullptr, name, d->qualname, view);
    } catch (...) {
        Py_DECREF(view);
        throw;
    }
    Py_DECREF(view);
    add_object(module, name, f);
}

}  // namespace dispatch_detail

// Creates a type-generic function with all its variants and stores it in
// the module namespace under its name.
template <class Decl>
void add_function(PyObject* module) {
    using namespace dispatch_detail;
    using Axes = typename Decl::axes;
    constexpr size_t naxes = std::tuple_size_v<Axes>;
    constexpr size_t nvar = num_variants<Axes>();
    auto* d = new FunctionData;
    d->sig = make_signature<Decl>();
    d->qualname = Decl::name;
    [&]<size_t... A>(std::index_sequence<A...>) {
        ((d->axis_param.push_back(std::tuple_element_t<A, Axes>::param),
          d->axis_members.push_back(elem_types(typename std::tuple_element_t<A, Axes>::list{})),
          d->axis_names.push_back(elem_names(typename std::tuple_element_t<A, Axes>::list{}))),
         ...);
    }(std::make_index_sequence<naxes>{});
    if constexpr (requires { Decl::unnamed_is_error; }) d->unnamed_is_error = Decl::unnamed_is_error;
    static constexpr std::array<VariantInfo, nvar> infos = variant_table<Decl>(std::make_index_sequence<nvar>{});
    build_function(module, d, infos.data(), nvar);
}

// Creates a plain (non-generic) function. `defaults` holds one object per
// parameter from `first_default` on, keyword-only ones included. A
// declaration may add `doc` and `annotations` ({name or "return", text} pairs).
template <class Decl>
void add_plain_function(PyObject* module, PyObject* const* defaults = nullptr, int first_default = -1) {
    using namespace dispatch_detail;
    static_assert(std::size(Decl::params) == fn_traits<std::remove_const_t<decltype(Decl::kernel)>>::arity,
                  "one name per kernel parameter");
    auto* d = new FunctionData;
    d->sig = make_signature<Decl>();
    if (first_default >= 0) {
        d->sig.first_default = first_default;
        d->sig.defaults = defaults;
    }
    d->qualname = Decl::name;
    if constexpr (requires { Decl::doc; }) d->doc = Decl::doc;
    if constexpr (requires { Decl::annotations; }) {
        d->annotations = PyDict_New();
        if (!d->annotations) throw py_error{};
        for (const auto& [param, note] : Decl::annotations) {
            PyObject* text = PyUnicode_FromString(note);
            int rc = text ? PyDict_SetItemString(d->annotations, param, text) : -1;
            Py_XDECREF(text);
            if (rc < 0) throw py_error{};
        }
    }
    add_object(module, Decl::name, new_function(d, &invoke<Decl::kernel>, Decl::name, d->qualname, nullptr));
}

}  // namespace kv

// Declares the declaration struct `<fn>_fn` of a type-generic function whose kernel
// template is named `fn`, e.g.
//   KV_GENERIC(normalize_csr, value_and_index, "data", "indices", ...);
#define KV_GENERIC(fn, axes_, ...)                                     \
    struct fn##_fn {                                                    \
        static constexpr const char* name = #fn;                        \
        static constexpr const char* params[] = {__VA_ARGS__};          \
        using axes = axes_;                                             \
        template <class... T>                                           \
        static constexpr auto kernel = &fn<T...>;                       \
    }

// The same for a plain function `fn`.
#define KV_PLAIN(fn, ...)                                               \
    struct fn##_fn {                                                    \
        static constexpr const char* name = #fn;                        \
        static constexpr const char* params[] = {__VA_ARGS__};          \
        static constexpr auto kernel = &fn;                             \
    }
