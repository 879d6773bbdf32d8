// The native entries corekit publishes: their C signatures, signature labels
// and table keys, shared by corekit (which publishes) and every importer.
//
// An importer lists what it needs and binds it while it loads:
//
//   namespace ck = kv::corekit;
//   ck::bind({ck::get_thread_offset_i32, ck::get_thread_offset_i64});
//   ... ck::slots.get_thread_offset[0](view, tid, T) ...
#pragma once

#include <cstdint>
#include <initializer_list>

#include "binding/blas_threads.hpp"
#include "binding/native_table.hpp"

namespace kv::corekit {

// Returned by value through the get_thread_offset function pointers. Publisher and importer must
// agree on this layout, because the pointers pass through void* and the compiler can't compare the
// two sides.
struct RowRange {
    // Both bounds are 32-bit in the int64 variant too; only the values in the index array widen to
    // 64 bits there.
    uint32_t start, end;
};

using norm_fn = float (*)(NativeView<const float>);
using draw_fn = float (*)(uint64_t*);
using srand_fn = uint64_t (*)(const uint64_t);
using rand_fn = uint32_t (*)(uint64_t*);
using randint_fn = uint32_t (*)(const uint32_t, uint64_t*);
using get_thread_offset_i32_fn = RowRange (*)(NativeView<const int32_t>, const uint32_t, const uint32_t);
using get_thread_offset_i64_fn = RowRange (*)(NativeView<const int64_t>, const uint32_t, const uint32_t);
using get_thread_offsets_i32_fn = void (*)(NativeView<const int32_t>, uint32_t*, const uint32_t);
using get_thread_offsets_i64_fn = void (*)(NativeView<const int64_t>, uint32_t*, const uint32_t);
// One alias covers the four element types of the first view. The second view holds int32_t counts
// in all four.
template <class T>
using bin_count_nogil_fn = void (*)(NativeView<const T>, NativeView<int32_t>, uint32_t);
using sgemm_fn = void (*)(const char, const char, const int, const int, const int, const float, const float*, const int,
                          const float*, const int, const float, float*, const int);
using sgemv_fn = void (*)(const char, const int, const int, const float, const float*, const int, const float*,
                          const int, const float, float*, const int);
using partial_distances_fn = void (*)(const float*, const float*, const float*, float*, const uint32_t, const uint32_t,
                                      const uint32_t, const uint32_t);
using heap_fn = void (*)(uint32_t*, float*, const uint32_t);
using heap_replace_fn = void (*)(uint32_t*, float*, const uint32_t, const float, const uint32_t);

// The 13 signature labels.
namespace label {
// The labels spell out the parameters of the aliases above by hand, so a changed alias needs its
// label changed with it. Views appear as native_view without an element type.
inline constexpr const char* norm = "float (native_view)";
// Shared by random_normal and random_uniform, which have the same signature.
inline constexpr const char* draw = "float (uint64_t *)";
inline constexpr const char* srand = "uint64_t (uint64_t const )";
inline constexpr const char* rand = "uint32_t (uint64_t *)";
inline constexpr const char* randint = "uint32_t (uint32_t const , uint64_t *)";
// The int32 and int64 variants both use this label, since it leaves out the element type. What
// tells them apart is the key in slot_of.
inline constexpr const char* get_thread_offset = "row_range (native_view, uint32_t const , uint32_t const )";
inline constexpr const char* get_thread_offsets = "void (native_view, uint32_t *, uint32_t const )";
inline constexpr const char* bin_count_nogil = "void (native_view, native_view, uint32_t)";
inline constexpr const char* sgemm =
    "void (char const , char const , int const , int const , int const , float const , float const *, int const , "
    "float const *, int const , float const , float *, int const )";
inline constexpr const char* sgemv =
    "void (char const , int const , int const , float const , float const *, int const , float const *, int const , "
    "float const , float *, int const )";
inline constexpr const char* partial_distances =
    "void (float const *, float const *, float const *, float *, uint32_t const , uint32_t const , uint32_t const , "
    "uint32_t const )";
// Shared by the pop and sort entries of both heap kinds. The replace_top entries take a further
// float and uint32_t, hence their own label below.
inline constexpr const char* heap = "void (uint32_t *, float *, uint32_t const )";
inline constexpr const char* heap_replace = "void (uint32_t *, float *, uint32_t const , float const , uint32_t const )";
}  // namespace label

// Slots an importer fills (one set per module; unused ones stay null).
struct Slots {
    norm_fn norm;
    draw_fn random_normal, random_uniform;
    srand_fn srand;
    rand_fn rand;
    randint_fn randint;
    get_thread_offset_i32_fn get_thread_offset_i32;
    get_thread_offset_i64_fn get_thread_offset_i64;
    get_thread_offsets_i32_fn get_thread_offsets_i32;
    get_thread_offsets_i64_fn get_thread_offsets_i64;
    bin_count_nogil_fn<int32_t> bin_count_nogil_i32;
    bin_count_nogil_fn<uint32_t> bin_count_nogil_u32;
    bin_count_nogil_fn<int64_t> bin_count_nogil_i64;
    bin_count_nogil_fn<uint64_t> bin_count_nogil_u64;
    sgemm_fn sgemm;
    sgemv_fn sgemv;
    partial_distances_fn partial_distances;
    // These four fields have one type, so the compiler would not notice two of them being swapped
    // in slot_of.
    heap_fn max_heap_pop, max_heap_sort, min_heap_pop, min_heap_sort;
    heap_replace_fn max_heap_replace_top, min_heap_replace_top;
};
// Being constinit, the nulls are in place before any code runs, so no later initializer can wipe
// pointers that bind has stored. An entry has to be bound before it is called through here.
inline constinit Slots slots{};

// get_thread_offset for the index type of a variant.
template <class I>
inline RowRange get_thread_offset(const I* indptr, int64_t n, uint32_t tid, uint32_t T) {
    if constexpr (sizeof(I) == 4)
        return slots.get_thread_offset_i32(native_view<const int32_t>(reinterpret_cast<const int32_t*>(indptr), n), tid, T);
    else
        return slots.get_thread_offset_i64(native_view<const int64_t>(reinterpret_cast<const int64_t*>(indptr), n), tid, T);
}

// Unscoped, so importers can write ck::sgemm directly. The order differs from that of the fields
// in Slots, which does no harm because slot_of pairs them by name.
enum Entry {
    norm,
    random_normal,
    random_uniform,
    srand,
    rand,
    randint,
    get_thread_offset_i32,
    get_thread_offset_i64,
    get_thread_offsets_i32,
    get_thread_offsets_i64,
    bin_count_nogil_i32,
    bin_count_nogil_u32,
    bin_count_nogil_i64,
    bin_count_nogil_u64,
    sgemm,
    sgemv,
    partial_distances,
    max_heap_pop,
    max_heap_sort,
    max_heap_replace_top,
    min_heap_pop,
    min_heap_sort,
    min_heap_replace_top,
};

// Describes one entry for the binder: the address of its field in slots, its label and its table
// key, plus a bracketed name for the typed variants. Writing through the returned address fills
// slots directly.
inline NativeSlot slot_of(Entry e) {
    // Takes the field by reference, so the address is that of the slot itself and not of a copy.
    // Treating it as void** relies on function and data pointers having the same size and form.
    auto p = [](auto& fn) { return reinterpret_cast<void**>(&fn); };
    Slots& s = slots;
    // There is no default case, so a compiler that warns about switches can point out an
    // enumerator added without a slot.
    switch (e) {
        // The label:: prefix is needed, because plain norm here means the enumerator.
        case norm: return {p(s.norm), label::norm, "norm"};
        case random_normal: return {p(s.random_normal), label::draw, "random_normal"};
        case random_uniform: return {p(s.random_uniform), label::draw, "random_uniform"};
        case srand: return {p(s.srand), label::srand, "srand"};
        case rand: return {p(s.rand), label::rand, "rand"};
        case randint: return {p(s.randint), label::randint, "randint"};
        case get_thread_offset_i32:
            return {p(s.get_thread_offset_i32), label::get_thread_offset, "__variant_0get_thread_offset",
                    "get_thread_offset[const int[::1]]"};
        case get_thread_offset_i64:
            return {p(s.get_thread_offset_i64), label::get_thread_offset, "__variant_1get_thread_offset",
                    "get_thread_offset[const long long[::1]]"};
        case get_thread_offsets_i32:
            return {p(s.get_thread_offsets_i32), label::get_thread_offsets, "__variant_0get_thread_offsets",
                    "get_thread_offsets[const int[::1]]"};
        case get_thread_offsets_i64:
            return {p(s.get_thread_offsets_i64), label::get_thread_offsets, "__variant_1get_thread_offsets",
                    "get_thread_offsets[const long long[::1]]"};
        // Variant numbers count within one function's own type list: long long is variant 1 for
        // the thread offsets above, but variant 2 here, after int and unsigned int.
        case bin_count_nogil_i32:
            return {p(s.bin_count_nogil_i32), label::bin_count_nogil, "__variant_0bin_count_nogil",
                    "bin_count_nogil[const int[::1]]"};
        case bin_count_nogil_u32:
            return {p(s.bin_count_nogil_u32), label::bin_count_nogil, "__variant_1bin_count_nogil",
                    "bin_count_nogil[const unsigned int[::1]]"};
        case bin_count_nogil_i64:
            return {p(s.bin_count_nogil_i64), label::bin_count_nogil, "__variant_2bin_count_nogil",
                    "bin_count_nogil[const long long[::1]]"};
        case bin_count_nogil_u64:
            return {p(s.bin_count_nogil_u64), label::bin_count_nogil, "__variant_3bin_count_nogil",
                    "bin_count_nogil[const unsigned long long[::1]]"};
        case sgemm: return {p(s.sgemm), label::sgemm, "sgemm"};
        case sgemv: return {p(s.sgemv), label::sgemv, "sgemv"};
        case partial_distances: return {p(s.partial_distances), label::partial_distances, "partial_distances"};
        case max_heap_pop: return {p(s.max_heap_pop), label::heap, "max_heap_pop"};
        case max_heap_sort: return {p(s.max_heap_sort), label::heap, "max_heap_sort"};
        case max_heap_replace_top: return {p(s.max_heap_replace_top), label::heap_replace, "max_heap_replace_top"};
        case min_heap_pop: return {p(s.min_heap_pop), label::heap, "min_heap_pop"};
        case min_heap_sort: return {p(s.min_heap_sort), label::heap, "min_heap_sort"};
        case min_heap_replace_top: return {p(s.min_heap_replace_top), label::heap_replace, "min_heap_replace_top"};
    }
    // Reached only when e holds a value that is not one of the enumerators.
    return {};
}

// The corekit of this module's level.
inline constexpr const char* module = "korvel." KORVEL_LEVEL ".corekit";

// Binds the listed entries from this level's corekit, in the order given
// (two passes, as bind_native_table does).
inline void bind(std::initializer_list<Entry> entries) {
    // A temporary array is enough, as the addresses in it point into slots, which outlives the
    // call. The 23 entries, each listed once, fit in its 32 places.
    NativeSlot list[32];
    size_t n = 0;
    bool blas = false;
    for (Entry e : entries) {
        list[n++] = slot_of(e);
        // One listed entry of these three is enough to set the flag: {get_thread_offset_i32,
        // sgemm} ends with n = 2 and blas true.
        blas |= e == sgemm || e == sgemv || e == partial_distances;
    }
    // Comes before the BLAS step, so an exception thrown here would skip that step.
    bind_native_table(module, list, n);
    if (blas) uses_scipy_blas();
}

}  // namespace kv::corekit
