// Argument binding: the argument-count and keyword rules, buffers bound as
// typed views of exactly the declared element type, and scalar conversions,
// with the messages every module shares.
//
// A kernel declares its parameters by their C++ types:
//   Arr<const T>   1-D C-contiguous buffer of T, may be read-only
//   Arr<T>         the same, bound writable (also for inputs the API binds so)
//   Arr2<const T>  2-D C-contiguous buffer
//   Arr<char>      one byte per element of any kind (bool, int8, uint8)
//   uint32_t, uint64_t, int32_t, int64_t   integers by the object's int conversion
//   float, double  Python numbers (float rounds from double)
//   Flag           truth value;  Str  exact str;  Obj  any object (borrowed)
//   Int            Python int: exact ints as given, other numbers by int()
// None binds as an empty array view.
#pragma once

#include <cstring>
#include <vector>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/conversions.hpp"
#include "binding/frame.hpp"

namespace kv {

template <class T>
struct Arr {
    using element_type = T;
    static constexpr int ndim = 1;
    T* data = nullptr;
    size_t size = 0;
    bool none = false;  // bound from None
    // Whether the caller's elements are signed: a view shared by the signed
    // and unsigned variants of a width keeps the caller's, for messages.
    bool written_signed = std::is_signed_v<std::remove_const_t<T>>;
    T& operator[](size_t i) const { return data[i]; }
    bool empty() const { return size == 0; }
    T* begin() const { return data; }
    T* end() const { return data + size; }
};

template <class T>
struct Arr2 {
    using element_type = T;
    static constexpr int ndim = 2;
    T* data = nullptr;
    size_t rows = 0, cols = 0;
    bool none = false;
    T* row(size_t r) const { return data + r * cols; }
    bool empty() const { return rows == 0 || cols == 0; }
};

struct Flag {
    bool value = false;
    operator bool() const { return value; }
};
struct Str {
    PyObject* object = nullptr;  // borrowed, exact str
    const char* utf8() const { return PyUnicode_AsUTF8(object); }
};
struct Obj {
    PyObject* object = nullptr;  // borrowed
};
struct Int {
    PyObject* object = nullptr;  // an int, held by the call's BufferSet
};

template <class T>
struct is_array : std::false_type {};
template <class T>
struct is_array<Arr<T>> : std::true_type {};
template <class T>
struct is_array<Arr2<T>> : std::true_type {};

// How a parameter type is spelled in a variant's qualified name.
template <class P>
std::string spell() {
    if constexpr (is_array<P>::value) {
        using E = typename P::element_type;
        std::string s = std::is_const_v<E> ? "const " : "";
        s += type_name<E>;
        s += P::ndim == 1 ? "[::1]" : "[:, ::1]";
        return s;
    } else if constexpr (std::is_arithmetic_v<P> && !std::is_same_v<P, bool>) {
        return type_name<P>;
    } else if constexpr (std::is_same_v<P, Flag>) {
        return "bint";
    } else {
        return "object";
    }
}

// Refuses None where the kernel reads or writes the array.
template <class A>
inline void require_array(const A& a, const char* name) {
    if (a.none) raisef(PyExc_ValueError, "%s must be an array, not None", name);
}

// Refuses an array shorter than what the kernel touches.
template <class A>
inline void require_size(const A& a, uint64_t needed, const char* name) {
    require_array(a, name);
    if (a.size < needed)
        raisef(PyExc_ValueError, "%s has %llu elements, but %llu are needed", name, (unsigned long long)a.size,
               (unsigned long long)needed);
}

// Refuses an array shorter than the stored entries an index pointer's `end`
// (a value of `p_name`) promises, or a negative end, with the value as the
// caller wrote it; with none promised, None (an empty view) is fine.
template <class A, class V>
inline uint64_t require_stored(const A& a, V end, const char* name, const char* p_name) {
    if (end != 0) require_array(a, name);
    return checked_end(end, a.size, name, p_name);
}

// ---- scalars ----------------------------------------------------------------

// The object's integer conversion: ints unchanged, otherwise nb_int (a float
// truncates toward zero) or nb_index; anything else is refused.
inline PyObject* as_integer(PyObject* o) {
    if (PyLong_Check(o)) return Py_NewRef(o);
    PyNumberMethods* m = Py_TYPE(o)->tp_as_number;
    PyObject* r = nullptr;
    if (m && m->nb_int) {
        r = m->nb_int(o);
    } else if (m && m->nb_index) {
        r = PyNumber_Index(o);
    } else {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    if (r && !PyLong_Check(r)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r)->tp_name);
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

template <class U>
inline U to_unsigned(PyObject* o, const char* cname) {
    PyObject* v = as_integer(o);
    if (!v) throw py_error{};
    int sign = _PyLong_Sign(v);
    if (sign < 0) {
        Py_DECREF(v);
        raisef(PyExc_OverflowError, "can't convert negative value to %.200s", cname);
    }
    unsigned long long x = PyLong_AsUnsignedLongLong(v);
    Py_DECREF(v);
    if (x == (unsigned long long)-1 && PyErr_Occurred()) throw py_error{};
    if (x > std::numeric_limits<U>::max()) raisef(PyExc_OverflowError, "value too large to convert to %.200s", cname);
    return U(x);
}

template <class S>
inline S to_signed(PyObject* o, const char* cname) {
    PyObject* v = as_integer(o);
    if (!v) throw py_error{};
    long long x = PyLong_AsLongLong(v);
    Py_DECREF(v);
    if (x == -1 && PyErr_Occurred()) throw py_error{};
    if (x < std::numeric_limits<S>::min() || x > std::numeric_limits<S>::max())
        raisef(PyExc_OverflowError, "value too large to convert to %.200s", cname);
    return S(x);
}

// ---- buffers ----------------------------------------------------------------

// Owns the buffers a call has bound, and the objects its conversions made,
// and releases them when the call ends.
struct BufferSet {
    static constexpr int capacity = 32;
    Py_buffer views[capacity];
    int count = 0;
    PyObject* objects[capacity];
    int num_objects = 0;
    Py_buffer* next() {
        if (count == capacity) raise(PyExc_SystemError, "too many buffer arguments");
        return &views[count++];
    }
    void pop() { --count; }
    // Takes a new reference (NULL: the conversion failed) and keeps it alive.
    PyObject* keep(PyObject* o) {
        if (!o) throw py_error{};
        if (num_objects == capacity) {
            Py_DECREF(o);
            raise(PyExc_SystemError, "too many converted arguments");
        }
        return objects[num_objects++] = o;
    }
    ~BufferSet() {
        while (count > 0) PyBuffer_Release(&views[--count]);
        while (num_objects > 0) Py_DECREF(objects[--num_objects]);
    }
};

inline std::string quoted_name(ElemType t, const Py_buffer& v) {
    const char* n = name_of(t);
    return std::string("'") + (n ? n : (v.format ? v.format : "?")) + "'";
}

// Requests a C-contiguous buffer and checks dimensions, byte order and
// element type. A `want` of Kind::other binds any one-byte element (masks).
// `arg` names the argument in the byte-order message.
inline Py_buffer* get_typed_buffer(PyObject* o, BufferSet& set, bool writable, int ndim, ElemType want,
                                   const char* want_name, bool want_const, const char* arg = nullptr) {
    Py_buffer* v = set.next();
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o, v, flags) < 0) {
        set.pop();
        throw py_error{};
    }
    if (v->ndim != ndim) {
        int got = v->ndim;
        raisef(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim, got);
    }
    // Elements stored in the other byte order would be read as garbage.
    if (!native_byte_order(v->format))
        raisef(PyExc_ValueError, "Buffer byte order is not native for argument '%s' (format '%s')", arg ? arg : "?",
               v->format);
    ElemType got{};
    bool known = parse_format(v->format, v->itemsize, got);
    bool ok;
    if (want.kind == Kind::other) {  // any one-byte element
        ok = known && got.size == 1;
    } else {
        ok = known && got.kind == want.kind && got.size == want.size;
    }
    if (!ok) {
        std::string exp = std::string(want_const ? "const " : "") + want_name;
        std::string g = known ? quoted_name(got, *v) : std::string("'") + (v->format ? v->format : "?") + "'";
        raisef(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", exp.c_str(), "'", g.c_str());
    }
    if (v->itemsize != want.size) {
        Py_ssize_t got_size = v->itemsize;
        raisef(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
               size_t(got_size), got_size == 1 ? "" : "s", want_name, size_t(want.size), want.size == 1 ? "" : "s");
    }
    if (!PyBuffer_IsContiguous(v, 'C')) raise(PyExc_ValueError, "Buffer and memoryview are not contiguous in the same dimension.");
    return v;
}

template <class P>
struct binder;

template <class T>
struct binder<Arr<T>> {
    static Arr<T> bind(PyObject* o, BufferSet& set, const char* name) {
        Arr<T> a;
        if (o == Py_None) {
            a.none = true;
            return a;
        }
        using E = std::remove_const_t<T>;
        Py_buffer* v = get_typed_buffer(o, set, !std::is_const_v<T>, 1, elem_traits<E>::type, type_name<E>,
                                        std::is_const_v<T>, name);
        a.data = static_cast<T*>(v->buf);
        a.size = size_t(v->shape ? v->shape[0] : v->len / v->itemsize);
        return a;
    }
};

template <class T>
struct binder<Arr2<T>> {
    static Arr2<T> bind(PyObject* o, BufferSet& set, const char* name) {
        Arr2<T> a;
        if (o == Py_None) {
            a.none = true;
            return a;
        }
        using E = std::remove_const_t<T>;
        Py_buffer* v = get_typed_buffer(o, set, !std::is_const_v<T>, 2, elem_traits<E>::type, type_name<E>,
                                        std::is_const_v<T>, name);
        a.data = static_cast<T*>(v->buf);
        a.rows = size_t(v->shape[0]);
        a.cols = size_t(v->shape[1]);
        return a;
    }
};

template <>
struct binder<uint32_t> {
    static uint32_t bind(PyObject* o, BufferSet&, const char*) { return to_unsigned<uint32_t>(o, "unsigned int"); }
};
template <>
struct binder<uint64_t> {
    static uint64_t bind(PyObject* o, BufferSet&, const char*) { return to_unsigned<uint64_t>(o, "unsigned PY_LONG_LONG"); }
};
template <>
struct binder<int32_t> {
    static int32_t bind(PyObject* o, BufferSet&, const char*) { return to_signed<int32_t>(o, "int"); }
};
template <>
struct binder<int64_t> {
    static int64_t bind(PyObject* o, BufferSet&, const char*) { return to_signed<int64_t>(o, "PY_LONG_LONG"); }
};
template <>
struct binder<double> {
    static double bind(PyObject* o, BufferSet&, const char*) {
        double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py_error{};
        return d;
    }
};
template <>
struct binder<float> {
    static float bind(PyObject* o, BufferSet& s, const char* n) { return float(binder<double>::bind(o, s, n)); }
};
template <>
struct binder<Flag> {
    static Flag bind(PyObject* o, BufferSet&, const char*) {
        int t = PyObject_IsTrue(o);
        if (t < 0) throw py_error{};
        return Flag{t != 0};
    }
};
template <>
struct binder<Str> {
    static Str bind(PyObject* o, BufferSet&, const char* name) {
        if (!PyUnicode_CheckExact(o))
            raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "str",
                   Py_TYPE(o)->tp_name);
        return Str{o};
    }
};
template <>
struct binder<Int> {
    static Int bind(PyObject* o, BufferSet& set, const char* name) {
        if (PyLong_CheckExact(o)) return Int{o};
        if (!PyNumber_Check(o))
            raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", name, "int",
                   Py_TYPE(o)->tp_name);
        return Int{set.keep(PyNumber_Long(o))};
    }
};
template <>
struct binder<Obj> {
    static Obj bind(PyObject* o, BufferSet&, const char*) { return Obj{o}; }
};

// ---- argument lists ---------------------------------------------------------

// What a function looks like from Python: its parameters and defaults.
struct Signature {
    const char* name = nullptr;
    const char* const* params = nullptr;  // positional-or-keyword, then keyword-only
    int num_params = 0;
    int num_positional = 0;       // parameters that may be given by position
    int first_default = 0;        // index of the first positional parameter with a default
    PyObject* const* defaults = nullptr;  // one per parameter from first_default on (keyword-only included)
};

[[noreturn]] inline void raise_count(const Signature& s, Py_ssize_t given) {
    Py_ssize_t n;
    const char* more_or_less;
    if (s.first_default == s.num_positional) {
        more_or_less = "exactly";
        n = s.num_positional;
    } else if (given < s.first_default) {
        more_or_less = "at least";
        n = s.first_default;
    } else {
        more_or_less = "at most";
        n = s.num_positional;
    }
    raisef(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.name, more_or_less, n,
           n == 1 ? "" : "s", given);
}

// Fills `out` (borrowed references) from a call's arguments.
inline void parse_arguments(const Signature& s, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t npos = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (npos > s.num_positional) raise_count(s, npos);
    for (int i = 0; i < s.num_params; ++i) out[i] = i < npos ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (nkw == 0) {
        if (npos < s.first_default) raise_count(s, npos);
    } else {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            int found = -1;
            if (PyUnicode_Check(key)) {
                for (int i = 0; i < s.num_params; ++i) {
                    if (PyUnicode_CompareWithASCIIString(key, s.params[i]) == 0) {
                        found = i;
                        break;
                    }
                }
            }
            if (found < 0) {
                if (!PyUnicode_Check(key)) raisef(PyExc_TypeError, "%s() keywords must be strings", s.name);
                raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, key);
            }
            if (out[found]) raisef(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name, key);
            out[found] = value;
        }
        for (int i = 0; i < s.first_default && i < s.num_params; ++i)
            if (!out[i]) raise_count(s, i);
    }
    for (int i = s.first_default; i < s.num_params; ++i)
        if (!out[i]) {
            if (!s.defaults || !s.defaults[i - s.first_default]) raisef(PyExc_TypeError, "%s() missing required argument '%s'", s.name, s.params[i]);
            out[i] = s.defaults[i - s.first_default];
        }
}

// ---- calling a kernel -------------------------------------------------------

template <class R>
inline PyObject* to_python(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, PyObject*>) {
        return r;
    } else if constexpr (std::is_same_v<D, bool>) {
        return PyBool_FromLong(r);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return PyLong_FromLongLong(r);
    } else if constexpr (std::is_integral_v<D>) {
        return PyLong_FromUnsignedLongLong(r);
    } else if constexpr (std::is_floating_point_v<D>) {
        return PyFloat_FromDouble(r);
    } else {
        // std::pair / std::tuple of the above
        return std::apply(
            [](auto&&... xs) {
                PyObject* items[] = {to_python(xs)...};
                PyObject* t = PyTuple_New(sizeof...(xs));
                for (size_t i = 0; i < sizeof...(xs); ++i) {
                    if (!items[i] || !t) {
                        for (auto* p : items) Py_XDECREF(p);
                        Py_XDECREF(t);
                        return static_cast<PyObject*>(nullptr);
                    }
                }
                for (size_t i = 0; i < sizeof...(xs); ++i) PyTuple_SET_ITEM(t, i, items[i]);
                return t;
            },
            r);
    }
}

template <class F>
struct fn_traits;
template <class R, class... P>
struct fn_traits<R (*)(P...)> {
    using result = R;
    using params = std::tuple<P...>;
    static constexpr size_t arity = sizeof...(P);
};

// The end of every call: a C++ failure becomes the pending Python exception
// with one traceback entry naming the function.
inline PyObject* fail_call(const char* function) {
    try {
        throw;
    } catch (const py_error_untraced&) {
        return nullptr;
    } catch (...) {
        set_error_from_current_exception();
        add_function_traceback(function);
        return nullptr;
    }
}

// Binds every argument in order, runs the kernel, and returns its result.
// Any failure gets one traceback entry naming the function.
template <auto Fn>
PyObject* invoke(const Signature& sig, PyObject* args, PyObject* kwargs) {
    using traits = fn_traits<decltype(Fn)>;
    try {
        PyObject* raw[traits::arity > 0 ? traits::arity : 1];
        parse_arguments(sig, args, kwargs, raw);
        BufferSet buffers;
        return [&]<size_t... I>(std::index_sequence<I...>) -> PyObject* {
            // Braced init guarantees left-to-right binding.
            std::tuple<std::tuple_element_t<I, typename traits::params>...> bound{
                binder<std::tuple_element_t<I, typename traits::params>>::bind(raw[I], buffers, sig.params[I])...};
            if constexpr (std::is_void_v<typename traits::result>) {
                Fn(std::get<I>(bound)...);
                Py_RETURN_NONE;
            } else {
                PyObject* r = to_python(Fn(std::get<I>(bound)...));
                if (!r) throw py_error{};
                return r;
            }
        }(std::make_index_sequence<traits::arity>{});
    } catch (...) {
        return fail_call(sig.name);
    }
}

// The spellings and dimension counts of a kernel's parameters as tables, so
// that a variant adds data rather than code.
using SpellFn = std::string (*)();

[[gnu::noinline]] inline std::vector<std::string> spell_all(const SpellFn* fns, size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(fns[i]());
    return out;
}

template <class P>
constexpr int ndim_of() {
    if constexpr (is_array<P>::value) return P::ndim;
    else return 0;
}

template <class Params>
struct param_table;
template <class... P>
struct param_table<std::tuple<P...>> {
    static constexpr SpellFn spells[] = {&spell<P>..., nullptr};
    static constexpr int ndims[] = {ndim_of<P>()..., 0};
};

}  // namespace kv
