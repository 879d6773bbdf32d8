// Test-only module: exercises the binding layer's frame, argument binding,
// native-table binding and parallel-region error plumbing.
#include <chrono>
#include <thread>
#include <vector>

#include "binding/module.hpp"
#include "binding/native_table.hpp"

namespace {

using kv::Arr;

PyObject* scalars(uint32_t a, uint64_t b, int32_t c, int64_t d, float e, double f, kv::Flag g) {
    return Py_BuildValue("(kKiLddO)", (unsigned long)a, (unsigned long long)b, c, (long long)d, double(e), f,
                         g ? Py_True : Py_False);
}

struct scalars_fn {
    static constexpr const char* name = "scalars";
    static constexpr const char* params[] = {"u32", "u64", "i32", "i64", "f32", "f64", "flag"};
    static constexpr auto kernel = &scalars;
};

// Reports what it bound: element count of each array and the variant's types.
template <class T, class I>
PyObject* probe(Arr<const T> x, Arr<const I> idx, Arr<char> mask, Arr<T> out, kv::Str label, uint32_t n) {
    return Py_BuildValue("(sszzzsI)", kv::type_name<T>, kv::type_name<I>, x.none ? nullptr : "x",
                         mask.none ? nullptr : "mask", out.none ? nullptr : "out", label.utf8(), n + 0 * unsigned(idx.size));
}

struct probe_fn {
    static constexpr const char* name = "probe";
    static constexpr const char* params[] = {"x", "idx", "mask", "out", "label", "n"};
    using axes = std::tuple<kv::axis<0, kv::numbers>, kv::axis<1, kv::indices>>;
    template <class T, class I>
    static constexpr auto kernel = &probe<T, I>;
};

template <class I>
PyObject* single(Arr<const I>) {
    return PyUnicode_FromString(kv::type_name<I>);
}

struct single_fn {
    static constexpr const char* name = "single";
    static constexpr const char* params[] = {"x"};
    using axes = std::tuple<kv::axis<0, kv::indices>>;
    template <class I>
    static constexpr auto kernel = &single<I>;
};

// Binds three slots from `module_name`'s table: a generic entry with two
// variants (bracketed and alias keys) and one plain entry.
PyObject* bind_table(kv::Str module_name) {
    static void* a;
    static void* b;
    static void* c;
    const kv::NativeSlot slots[] = {
        {&a, "void (int)", "__variant_0entry", "entry[int]"},
        {&b, "void (int)", "__variant_1entry", "entry[long]"},
        {&c, "int (void)", "plain"},
    };
    kv::bind_native_table(module_name.utf8(), slots, 3);
    return Py_BuildValue("(KKK)", (unsigned long long)(uintptr_t)a, (unsigned long long)(uintptr_t)b,
                         (unsigned long long)(uintptr_t)c);
}

struct bind_table_fn {
    static constexpr const char* name = "bind_table";
    static constexpr const char* params[] = {"module_name"};
    static constexpr auto kernel = &bind_table;
};

// Runs `shares` shares; share `fail_share` throws bad_alloc after a short
// delay. Returns (shares completed, which raised) via the marks array.
void worker_errors(uint32_t shares, uint32_t fail_share, kv::Flag stop, Arr<uint8_t> ran) {
    kv::require_size(ran, shares, "ran");
    kv::ErrorSlot err;
    kv::run_shares(shares, err, stop ? kv::OnError::stop : kv::OnError::finish, [&](uint32_t s) {
        if (s == fail_share) throw std::bad_alloc();
        // give the failing share time to record before others look
        for (int i = 0; i < 50 && !(stop && err.failed()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (stop && err.failed()) return;
        ran[s] = 1;
    });
    err.rethrow_if_failed();
}

struct worker_errors_fn {
    static constexpr const char* name = "worker_errors";
    static constexpr const char* params[] = {"shares", "fail_share", "stop", "ran"};
    static constexpr auto kernel = &worker_errors;
};

// Spins in a parallel region, polling for signals, for at most `seconds`.
void spin(double seconds, uint32_t shares) {
    kv::ErrorSlot err;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    kv::run_shares(shares, err, kv::OnError::stop, [&](uint32_t) {
        while (!err.failed() && std::chrono::steady_clock::now() < until) {
            err.poll_signals();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    err.rethrow_if_failed();
}

struct spin_fn {
    static constexpr const char* name = "spin";
    static constexpr const char* params[] = {"seconds", "shares"};
    static constexpr auto kernel = &spin;
};

// The thread count of every loaded OpenBLAS as a call sees it, `repeat` times.
PyObject* blas_threads(uint32_t repeat) {
    const auto& controls = kv::blas_threads_detail::state.controls;
    PyObject* out = PyList_New(0);
    for (uint32_t r = 0; r < repeat; ++r)
    for (const auto& c : controls) {
        PyObject* n = PyLong_FromLong(c.get());
        PyList_Append(out, n);
        Py_DECREF(n);
    }
    return out;
}

struct blas_threads_fn {
    static constexpr const char* name = "blas_threads";
    static constexpr const char* params[] = {"repeat"};
    static constexpr auto kernel = &blas_threads;
};

int module_body(PyObject* module) {
    kv::uses_scipy_blas();  // as a module that binds SciPy's BLAS does
    kv::add_plain_function<scalars_fn>(module);
    kv::add_function<probe_fn>(module);
    kv::add_function<single_fn>(module);
    kv::add_plain_function<bind_table_fn>(module);
    kv::add_plain_function<worker_errors_fn>(module);
    kv::add_plain_function<spin_fn>(module);
    kv::add_plain_function<blas_threads_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
