// Test-only stand-in for a module built only at x86-64-v4: the suite runs it
// through the real build where the CPU has the level, else through a build of
// this same source at a lower level.
#include "binding/module.hpp"

namespace {

using kv::Arr;

// out[i] = 2 * x[i] + 1; `level` reports which build ran.
template <class T>
PyObject* affine(Arr<const T> x, Arr<T> out) {
    if (out.size != x.size) kv::raise(PyExc_ValueError, "out must have x's length");
    for (size_t i = 0; i < x.size; ++i) out[i] = T(2) * x[i] + T(1);
    return PyUnicode_FromString(KORVEL_LEVEL);
}

using reals = std::tuple<kv::axis<0, kv::types<float, double>>>;
KV_GENERIC(affine, reals, "x", "out");

int module_body(PyObject* module) {
    kv::add_function<affine_fn>(module);
    return 0;
}

}  // namespace

KORVEL_MODULE(module_body)
