// Variants that bind their arguments through one shared routine.
//
// kv::invoke instantiates the whole argument binding for every variant; a
// function of hundreds of variants pays for that in build time. Here a
// variant contributes a table that describes its parameters and a pointer to
// the kernel that runs it, and one non-template routine binds every variant
// with the same checks and messages as kv::invoke. Several variants may share
// a kernel whose parameters differ from theirs only in the element types'
// signedness or kind, as long as each parameter keeps its form and width
// (unsigned words for values that are only moved, a selector read through
// the integer type that gives its meaning).
//
// A declaration opts in with, besides its describing `kernel`,
//   template <class... T>
//   static constexpr kv::CallFn call = &kv::shared_call<kernel<T...>, &shared_kernel<...>>;
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/arguments.hpp"

namespace kv {

// How one parameter is bound.
struct ParamDesc {
    enum Form : uint8_t { array, u32, i32, i64 } form;
    bool writable;           // arrays: a writable buffer is requested
    ElemType type;           // arrays: the element type
    const char* type_name;   // arrays: its C name, for messages
};

// One bound argument.
struct BoundArg {
    void* data;
    size_t size;
    bool none;
    bool written_signed;  // arrays: the variant's elements are signed
    int64_t value;        // scalars
};

using BoundRun = PyObject* (*)(const BoundArg*);

namespace shared_call_detail {

template <class P>
constexpr ParamDesc describe() {
    if constexpr (is_array<P>::value) {
        static_assert(P::ndim == 1, "shared_call binds 1-D arrays only");
        using T = typename P::element_type;
        using E = std::remove_const_t<T>;
        return {ParamDesc::array, !std::is_const_v<T>, elem_traits<E>::type, type_name<E>};
    } else if constexpr (std::is_same_v<P, uint32_t>) {
        return {ParamDesc::u32, false, {}, nullptr};
    } else if constexpr (std::is_same_v<P, int32_t>) {
        return {ParamDesc::i32, false, {}, nullptr};
    } else {
        static_assert(std::is_same_v<P, int64_t>, "shared_call binds 1-D arrays and 32/64-bit integers only");
        return {ParamDesc::i64, false, {}, nullptr};
    }
}

// A parameter of the shared kernel must bind like the variant's parameter.
template <class P, class Q>
constexpr bool same_form() {
    if constexpr (is_array<P>::value || is_array<Q>::value) {
        if constexpr (is_array<P>::value && is_array<Q>::value) {
            using T = typename P::element_type;
            using U = typename Q::element_type;
            return P::ndim == Q::ndim && sizeof(T) == sizeof(U) && std::is_const_v<T> == std::is_const_v<U>;
        } else {
            return false;
        }
    } else {
        return std::is_same_v<P, Q>;
    }
}

template <class Q>
inline Q from_bound(const BoundArg& a) {
    if constexpr (is_array<Q>::value) {
        Q q;
        q.data = static_cast<typename Q::element_type*>(a.data);
        q.size = a.size;
        q.none = a.none;
        q.written_signed = a.written_signed;
        return q;
    } else {
        return Q(a.value);
    }
}

// Runs the shared kernel on bound arguments and converts its result.
template <auto Fn>
PyObject* run_bound(const BoundArg* a) {
    using traits = fn_traits<decltype(Fn)>;
    return [&]<size_t... I>(std::index_sequence<I...>) -> PyObject* {
        if constexpr (std::is_void_v<typename traits::result>) {
            Fn(from_bound<std::tuple_element_t<I, typename traits::params>>(a[I])...);
            Py_RETURN_NONE;
        } else {
            PyObject* r = to_python(Fn(from_bound<std::tuple_element_t<I, typename traits::params>>(a[I])...));
            if (!r) throw py_error{};
            return r;
        }
    }(std::make_index_sequence<traits::arity>{});
}

inline constexpr int max_params = 16;

// Parses and binds in parameter order, as kv::invoke does, then runs.
[[gnu::noinline]] inline PyObject* bind_and_run(const Signature& sig, PyObject* args, PyObject* kwargs,
                                                const ParamDesc* desc, int n, BoundRun run) {
    try {
        PyObject* raw[max_params];
        parse_arguments(sig, args, kwargs, raw);
        BufferSet buffers;
        BoundArg bound[max_params];
        for (int i = 0; i < n; ++i) {
            const ParamDesc& d = desc[i];
            BoundArg& b = bound[i];
            b = BoundArg{nullptr, 0, false, d.type.kind == Kind::signed_int, 0};
            switch (d.form) {
                case ParamDesc::array:
                    if (raw[i] == Py_None) {
                        b.none = true;
                    } else {
                        Py_buffer* v = get_typed_buffer(raw[i], buffers, d.writable, 1, d.type, d.type_name,
                                                        !d.writable, sig.params[i]);
                        b.data = v->buf;
                        b.size = size_t(v->shape ? v->shape[0] : v->len / v->itemsize);
                    }
                    break;
                case ParamDesc::u32: b.value = to_unsigned<uint32_t>(raw[i], "unsigned int"); break;
                case ParamDesc::i32: b.value = to_signed<int32_t>(raw[i], "int"); break;
                case ParamDesc::i64: b.value = to_signed<int64_t>(raw[i], "PY_LONG_LONG"); break;
            }
        }
        return run(bound);
    } catch (...) {
        return fail_call(sig.name);
    }
}

}  // namespace shared_call_detail

namespace shared_call_detail {

template <class KParams, class SParams>
struct desc_table;
template <class... P, class... Q>
struct desc_table<std::tuple<P...>, std::tuple<Q...>> {
    static_assert(sizeof...(P) == sizeof...(Q) && sizeof...(P) <= max_params);
    static_assert((same_form<P, Q>() && ...), "the shared kernel must bind like the variant");
    static constexpr ParamDesc value[] = {describe<P>()...};
};

}  // namespace shared_call_detail

// The call of a variant described by `Kernel`, run by `Shared`.
template <auto Kernel, auto Shared>
PyObject* shared_call(const Signature& sig, PyObject* args, PyObject* kwargs) {
    using namespace shared_call_detail;
    using K = fn_traits<decltype(Kernel)>;
    using S = fn_traits<decltype(Shared)>;
    static_assert(std::is_same_v<typename K::result, typename S::result>);
    return bind_and_run(sig, args, kwargs, desc_table<typename K::params, typename S::params>::value, int(K::arity),
                        &run_bound<Shared>);
}

}  // namespace kv
