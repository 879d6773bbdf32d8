// Element types, their names, and the explicit numeric conversions the kernels
// rely on. A plain C++ cast of NaN, an infinity or an out-of-range float to an
// integer is undefined, so every such conversion goes through a helper here.
#pragma once

#include <Python.h>

#include <smmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace kv {

// Element kinds as a buffer format describes them.
enum class Kind : char { signed_int = 'i', unsigned_int = 'u', floating = 'f', boolean = 'b', other = '?' };

struct ElemType {
    Kind kind;
    int size;
    constexpr bool operator==(const ElemType&) const = default;
};

template <class T>
struct elem_traits;

#define KV_ELEM(T, K, NAME)                                           \
    template <>                                                       \
    struct elem_traits<T> {                                           \
        static constexpr ElemType type{K, int(sizeof(T))};            \
        static constexpr const char* name = NAME;                     \
    };
KV_ELEM(int8_t, Kind::signed_int, "signed char")
KV_ELEM(uint8_t, Kind::unsigned_int, "unsigned char")
KV_ELEM(int16_t, Kind::signed_int, "short")
KV_ELEM(uint16_t, Kind::unsigned_int, "unsigned short")
KV_ELEM(int32_t, Kind::signed_int, "int")
KV_ELEM(uint32_t, Kind::unsigned_int, "unsigned int")
KV_ELEM(int64_t, Kind::signed_int, "long long")
KV_ELEM(uint64_t, Kind::unsigned_int, "unsigned long long")
KV_ELEM(float, Kind::floating, "float")
KV_ELEM(double, Kind::floating, "double")
#undef KV_ELEM
// One byte of any kind: masks accept bool, int8 and uint8 alike.
template <>
struct elem_traits<char> {
    static constexpr ElemType type{Kind::other, 1};
    static constexpr const char* name = "char";
};

template <class T>
inline constexpr const char* type_name = elem_traits<std::remove_cv_t<T>>::name;

// The C name of a buffer element, for messages ("long long", not "long").
inline const char* name_of(ElemType t) {
    switch (t.kind) {
        case Kind::signed_int:
            return t.size == 1 ? "signed char" : t.size == 2 ? "short" : t.size == 4 ? "int" : t.size == 8 ? "long long" : nullptr;
        case Kind::unsigned_int:
            return t.size == 1   ? "unsigned char"
                   : t.size == 2 ? "unsigned short"
                   : t.size == 4 ? "unsigned int"
                   : t.size == 8 ? "unsigned long long"
                                 : nullptr;
        case Kind::floating:
            return t.size == 2 ? "half" : t.size == 4 ? "float" : t.size == 8 ? "double" : t.size == 16 ? "long double" : nullptr;
        case Kind::boolean:
            return "bool";
        default:
            return nullptr;
    }
}

// Whether a buffer format's byte order is the machine's own: no prefix, '@'
// or '=', or the explicit order that matches it.
inline bool native_byte_order(const char* fmt) {
    if (!fmt) return true;
    constexpr bool big = std::endian::native == std::endian::big;
    switch (*fmt) {
        case '>':
        case '!': return big;
        case '<': return !big;
        default: return true;
    }
}

// Parses a buffer-protocol format of one native element ("i", "<q", "=f"...).
// Returns false for structured or unknown formats.
inline bool parse_format(const char* fmt, Py_ssize_t itemsize, ElemType& out) {
    if (!fmt) fmt = "B";
    bool native = true;
    if (*fmt == '@') {
        ++fmt;
    } else if (*fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') {
        native = false;
        ++fmt;
    }
    if (!fmt[0] || fmt[1]) return false;
    Kind k;
    int size;
    switch (*fmt) {
        case 'b': k = Kind::signed_int; size = 1; break;
        case 'B': k = Kind::unsigned_int; size = 1; break;
        case 'c': k = Kind::other; size = 1; break;
        case '?': k = Kind::boolean; size = 1; break;
        case 'h': k = Kind::signed_int; size = 2; break;
        case 'H': k = Kind::unsigned_int; size = 2; break;
        case 'i': k = Kind::signed_int; size = 4; break;
        case 'I': k = Kind::unsigned_int; size = 4; break;
        case 'l': k = Kind::signed_int; size = native ? int(sizeof(long)) : 4; break;
        case 'L': k = Kind::unsigned_int; size = native ? int(sizeof(long)) : 4; break;
        case 'q': k = Kind::signed_int; size = 8; break;
        case 'Q': k = Kind::unsigned_int; size = 8; break;
        case 'n': k = Kind::signed_int; size = int(sizeof(Py_ssize_t)); break;
        case 'N': k = Kind::unsigned_int; size = int(sizeof(size_t)); break;
        case 'e': k = Kind::floating; size = 2; break;
        case 'f': k = Kind::floating; size = 4; break;
        case 'd': k = Kind::floating; size = 8; break;
        case 'g': k = Kind::floating; size = int(sizeof(long double)); break;
        default: return false;
    }
    (void)itemsize;
    out = {k, size};
    return true;
}

// ---- float -> integer conversions -------------------------------------------

// Truncates toward zero into int64; NaN or a value outside the int64 range
// gives `fallback`.
template <class F>
inline int64_t trunc_to_i64_or(F x, int64_t fallback) {
    if (!(x >= F(-9223372036854775808.0)) || !(x < F(9223372036854775808.0))) return fallback;
    return int64_t(x);
}

// Truncates toward zero into uint64; NaN, negatives below -1 and values at or
// above 2^64 give `fallback`.
template <class F>
inline uint64_t trunc_to_u64_or(F x, uint64_t fallback) {
    if (!(x > F(-1.0)) || !(x < F(18446744073709551616.0))) return fallback;
    return uint64_t(x);
}

// Truncates toward zero into uint64 modulo 2^64: a value in [-2^63, 2^64)
// gives trunc(x) mod 2^64 (-1.5 -> 2^64 - 1, -0.5 -> 0, exact from 2^63 up);
// NaN, the infinities and everything outside that range give `fallback`.
template <class F>
inline uint64_t trunc_wrap_to_u64_or(F x, uint64_t fallback) {
    if (x >= F(-9223372036854775808.0) && x < F(9223372036854775808.0)) return uint64_t(int64_t(x));
    if (x >= F(9223372036854775808.0) && x < F(18446744073709551616.0)) return uint64_t(x);
    return fallback;
}

// Integer or float element converted to float32, rounded to nearest.
template <class T>
inline float to_f32(T v) {
    return static_cast<float>(v);
}

// A stored value as a 32-bit count: integers keep their low 32 bits; floats
// truncate toward zero into int64 (NaN, infinities and values outside int64
// give 0) and keep the low 32 bits of that.
template <class D>
inline uint32_t low32_count(D v) {
    if constexpr (std::is_floating_point_v<D>)
        return uint32_t(uint64_t(trunc_to_i64_or(v, 0)));
    else
        return uint32_t(v);
}

// N floats (N a multiple of 4) truncated toward zero, four (two) at a time
// through the packed truncation: a group whose lanes all fall within int32 is
// stored as those values (widened with their sign for a 64-bit Out), any
// other group (the packed form gives INT32_MIN for a lane outside int32)
// value by value through `scalar`, the full rule.
template <int N, class Out, class D, class Scalar>
inline void packed_truncations(const D* data, Out* out, Scalar scalar) {
    static_assert(N % 4 == 0 && std::is_floating_point_v<D> && (sizeof(Out) == 4 || sizeof(Out) == 8));
    const __m128i indefinite = _mm_set1_epi32(INT32_MIN);
    constexpr int lanes = sizeof(D) == 4 ? 4 : 2;
    for (int g = 0; g < N; g += lanes) {
        __m128i t;
        if constexpr (sizeof(D) == 4)
            t = _mm_cvttps_epi32(_mm_loadu_ps(data + g));
        else
            t = _mm_cvttpd_epi32(_mm_loadu_pd(data + g));  // upper two lanes are 0
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(t, indefinite))) [[unlikely]] {
            for (int j = g; j < g + lanes; ++j) out[j] = scalar(data[j]);
        } else if constexpr (sizeof(Out) == 4) {
            if constexpr (lanes == 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g), t);
            else
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + g), t);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g), _mm_cvtepi32_epi64(t));
            if constexpr (lanes == 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g + 2), _mm_cvtepi32_epi64(_mm_srli_si128(t, 8)));
        }
    }
}

// low32_count of N values (N a multiple of 4).
template <int N, class D>
inline void low32_counts(const D* data, uint32_t* out) {
    if constexpr (std::is_floating_point_v<D>)
        packed_truncations<N>(data, out, [](D v) { return low32_count(v); });
    else
        for (int j = 0; j < N; ++j) out[j] = low32_count(data[j]);
}

// Python's format(v, ","), for messages.
inline std::string with_commas(uint64_t v) {
    const std::string digits = std::to_string(v);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace kv
