"""corekit's native table and its entries, called through ctypes from the
published capsules and compared with independent Python models."""
import ctypes

import numpy as np
import pytest

from conftest import CAPSULES, load, run_python
from pcg32 import Pcg32

LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class View(ctypes.Structure):
    """The by-value array record of the native entries."""

    _fields_ = [
        ("data", ctypes.c_void_p),
        ("size", ctypes.c_int64),
        ("owner", ctypes.c_void_p),
        ("shape", ctypes.c_int64 * 2),
        ("strides", ctypes.c_int64 * 2),
    ]


def view(a):
    v = View()
    v.data = a.ctypes.data
    v.size = a.shape[0]
    v.shape[0] = a.shape[0]
    v.strides[0] = a.itemsize
    return v


class RowRange(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint32), ("end", ctypes.c_uint32)]


u32, u64, f32, i32 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_float, ctypes.c_int
P = ctypes.POINTER
PROTOS = {
    "norm": ctypes.CFUNCTYPE(f32, View),
    "random_normal": ctypes.CFUNCTYPE(f32, P(u64)),
    "random_uniform": ctypes.CFUNCTYPE(f32, P(u64)),
    "srand": ctypes.CFUNCTYPE(u64, u64),
    "rand": ctypes.CFUNCTYPE(u32, P(u64)),
    "randint": ctypes.CFUNCTYPE(u32, u32, P(u64)),
    "get_thread_offset": ctypes.CFUNCTYPE(RowRange, View, u32, u32),
    "get_thread_offsets": ctypes.CFUNCTYPE(None, View, P(u32), u32),
    "bin_count_nogil": ctypes.CFUNCTYPE(None, View, View, u32),
    "sgemm": ctypes.CFUNCTYPE(None, ctypes.c_char, ctypes.c_char, i32, i32, i32, f32, P(f32), i32, P(f32), i32,
                              f32, P(f32), i32),
    "partial_distances": ctypes.CFUNCTYPE(None, P(f32), P(f32), P(f32), P(f32), u32, u32, u32, u32),
    "heap": ctypes.CFUNCTYPE(None, P(u32), P(f32), u32),
    "heap_replace": ctypes.CFUNCTYPE(None, P(u32), P(f32), u32, f32, u32),
}


@pytest.fixture(scope="module", params=["x86_64_v2", "x86_64_v3"])
def ck(request):
    return load(f"korvel.{request.param}.corekit")


def address(ck, key):
    cap = ck.__native_table__[key]
    return _get_pointer(cap, _get_name(cap))


def entry(ck, key, proto=None):
    if proto is None:
        base = key.split("[")[0]
        if base.startswith("__variant_"):
            base = base[len("__variant_") + 1:]
        proto = {"max_heap_pop": "heap", "min_heap_pop": "heap", "max_heap_sort": "heap",
                 "min_heap_sort": "heap", "max_heap_replace_top": "heap_replace",
                 "min_heap_replace_top": "heap_replace"}.get(base, base)
    return PROTOS[proto](address(ck, key))


def ptr(a, t):
    return a.ctypes.data_as(P(t))


# ---- the table ----------------------------------------------------------------

VARIANTS = {
    "get_thread_offset": ["const int[::1]", "const long long[::1]"],
    "get_thread_offsets": ["const int[::1]", "const long long[::1]"],
    "bin_count_nogil": ["const int[::1]", "const unsigned int[::1]", "const long long[::1]",
                        "const unsigned long long[::1]"],
}
PLAIN = ["norm", "random_normal", "random_uniform", "srand", "rand", "randint", "sgemm", "sgemv",
         "partial_distances", "max_heap_pop", "max_heap_sort", "max_heap_replace_top", "min_heap_pop",
         "min_heap_sort", "min_heap_replace_top"]


def test_table_keys_labels_and_addresses(ck):
    table = ck.__native_table__
    assert len(table) == 31
    labels = {k: _get_name(v) for k, v in table.items()}
    assert len(set(labels.values())) == 13
    expected = set(PLAIN)
    for name, types in VARIANTS.items():
        for n, t in enumerate(types):
            alias, bracketed = f"__variant_{n}{name}", f"{name}[{t}]"
            expected |= {alias, bracketed}
            assert address(ck, alias) == address(ck, bracketed)
            assert labels[alias] == labels[bracketed] == labels[f"__variant_0{name}"]
    assert set(table) == expected
    # Same label, different code: the key tells the variants apart.
    assert address(ck, "__variant_0get_thread_offset") != address(ck, "__variant_1get_thread_offset")
    assert labels["random_normal"] == labels["random_uniform"]
    assert labels["max_heap_pop"] == labels["min_heap_sort"]
    assert labels["max_heap_replace_top"] == labels["min_heap_replace_top"]
    assert labels["get_thread_offsets[const int[::1]]"] != labels["bin_count_nogil[const int[::1]]"]


def test_publication_order(ck):
    keys = list(ck.__native_table__)
    assert keys[:7] == ["norm", "random_normal", "random_uniform", "__variant_0get_thread_offset",
                        "__variant_1get_thread_offset", "get_thread_offset[const int[::1]]",
                        "get_thread_offset[const long long[::1]]"]
    assert keys[10:18] == ["__variant_0bin_count_nogil", "__variant_1bin_count_nogil",
                           "__variant_2bin_count_nogil", "__variant_3bin_count_nogil",
                           "bin_count_nogil[const int[::1]]", "bin_count_nogil[const long long[::1]]",
                           "bin_count_nogil[const unsigned int[::1]]",
                           "bin_count_nogil[const unsigned long long[::1]]"]
    assert keys[-6:] == ["max_heap_pop", "max_heap_sort", "min_heap_pop", "min_heap_sort",
                         "max_heap_replace_top", "min_heap_replace_top"]


def test_levels_are_separate_modules():
    mods = []
    for level in ("x86_64_v2", "x86_64_v3"):
        m = load(f"korvel.{level}.corekit")
        assert m.__name__ == f"korvel.{level}.corekit"
        mods.append(m)
    assert mods[0] is not mods[1]
    assert address(mods[0], "norm") != address(mods[1], "norm")


# ---- row ranges -----------------------------------------------------------------


def model_lower_bound(indptr, target):
    # Entries read as unsigned 64-bit: a negative entry sorts after any target.
    lo, hi = 0, len(indptr)
    while lo < hi:
        mid = (lo + hi) // 2
        if int(indptr[mid]) % 2**64 < target:
            lo = mid + 1
        else:
            hi = mid
    return lo


def model_ranges(indptr, T):
    num_rows = len(indptr) - 1
    per = int(indptr[-1]) // T
    bounds = [0] + [min(num_rows, model_lower_bound(indptr, t * per)) for t in range(1, T)] + [num_rows]
    return [(bounds[t], bounds[t + 1]) for t in range(T)]


@pytest.mark.parametrize("indptr, T, ranges", [
    ([0, 5, 9], 1, [(0, 2)]),
    ([0, 0, 0, 0], 3, [(0, 0), (0, 0), (0, 3)]),
    ([0, 1, 1], 5, [(0, 0)] * 4 + [(0, 2)]),
    ([0], 4, [(0, 0)] * 4),
    ([0, 100, 101, 102], 4, [(0, 1), (1, 1), (1, 1), (1, 3)]),
    ([0, 2, 4, 6, 8], 2, [(0, 2), (2, 4)]),
    ([0, 3, 3, 3, 9], 3, [(0, 1), (1, 4), (4, 4)]),
    ([0, 1, 2, 3, 4, 5, 6, 7], 3, [(0, 2), (2, 4), (4, 7)]),
])
@pytest.mark.parametrize("dtype, variant", [(np.int32, 0), (np.int64, 1)])
def test_thread_offsets_examples(ck, indptr, T, ranges, dtype, variant):
    a = np.array(indptr, dtype=dtype)
    one = entry(ck, f"__variant_{variant}get_thread_offset")
    got = [one(view(a), t, T) for t in range(T)]
    assert [(r.start, r.end) for r in got] == ranges
    offs = np.full(T + 2, 77, dtype=np.uint32)
    entry(ck, f"__variant_{variant}get_thread_offsets")(view(a), ptr(offs, u32), T)
    assert offs[:T + 1].tolist() == [r[0] for r in ranges] + [ranges[-1][1]]
    assert offs[T + 1] == 77


@pytest.mark.parametrize("dtype, variant", [(np.int32, 0), (np.int64, 1)])
def test_thread_offsets_random(ck, rng, dtype, variant):
    one = entry(ck, f"__variant_{variant}get_thread_offset")
    many = entry(ck, f"__variant_{variant}get_thread_offsets")
    for _ in range(60):
        rows = int(rng.integers(0, 40))
        nnz = rng.integers(0, 30, rows) * (rng.random(rows) < 0.7)
        indptr = np.concatenate([[0], np.cumsum(nnz)]).astype(dtype)
        T = int(rng.integers(1, 12))
        expected = model_ranges(indptr, T)
        got = [(r.start, r.end) for r in (one(view(indptr), t, T) for t in range(T))]
        assert got == expected
        offs = np.zeros(T + 1, dtype=np.uint32)
        many(view(indptr), ptr(offs, u32), T)
        assert offs.tolist() == [s for s, _ in expected] + [rows]
        # The ranges tile the rows, and a row goes with its first entry.
        per = int(indptr[-1]) // T
        for t, (s, e) in enumerate(expected):
            for r in range(s, e):
                assert t * per <= indptr[r] and (t == T - 1 or indptr[r] < (t + 1) * per)


@pytest.mark.parametrize("dtype, variant", [(np.int32, 0), (np.int64, 1)])
def test_thread_offsets_zero_and_one_threads(ck, dtype, variant):
    a = np.array([0, 2, 3, 3], dtype=dtype)
    many = entry(ck, f"__variant_{variant}get_thread_offsets")
    offs = np.array([9, 9], dtype=np.uint32)
    many(view(a), ptr(offs, u32), 0)
    assert offs.tolist() == [3, 9]
    many(view(a), ptr(offs, u32), 1)
    assert offs.tolist() == [0, 3]


def test_thread_offsets_wide_and_negative_entries(ck):
    # The int32 variant divides the last entry read as unsigned 32-bit.
    a32 = np.array([0, 2**31 - 1, -2], dtype=np.int32)
    one = entry(ck, "__variant_0get_thread_offset")
    # per_thread = (2**32 - 2) // 2 = 2**31 - 1, and -2 sorts after every target.
    r0, r1 = one(view(a32), 0, 2), one(view(a32), 1, 2)
    assert (r0.start, r0.end, r1.start, r1.end) == (0, 1, 1, 2)
    a64 = np.array([0, 3 * 2**32, 6 * 2**32], dtype=np.int64)
    one64 = entry(ck, "__variant_1get_thread_offset")
    assert [(r.start, r.end) for r in (one64(view(a64), t, 3) for t in range(3))] == model_ranges(a64, 3)


# ---- PCG32 streams --------------------------------------------------------------

MULT, INC, MASK = 6364136223846793005, 1442695040888963407, 2**64 - 1


def state_for_output(x, rot=0):
    """A state whose XSH-RR output is x: bits 27..58 of s ^ (s >> 18) hold x rotated back."""
    v = ((x << rot) | (x >> ((32 - rot) & 31))) & 0xFFFFFFFF
    bits = [0] * 64
    for i in range(59, 64):
        bits[i] = (rot >> (i - 59)) & 1
    for i in range(58, 26, -1):
        hi = bits[i + 18] if i + 18 < 64 else 0
        bits[i] = ((v >> (i - 27)) & 1) ^ hi
    return sum(b << i for i, b in enumerate(bits))


def draws(fn, state, n, *args):
    st = ctypes.c_uint64(state)
    return [fn(*args, ctypes.byref(st)) for _ in range(n)], st.value


def test_srand_and_rand_follow_the_reference(ck):
    srand, rand = entry(ck, "srand"), entry(ck, "rand")
    assert srand(0) == 0x1A08EE1184BA6D32
    for seed in (0, 1, 42, 2**32 + 7, 2**64 - 1):
        ref = Pcg32(seed)
        assert srand(seed) == ref.state
        got, _ = draws(rand, srand(seed), 50)
        assert got == [ref.next() for _ in range(50)]


def test_state_for_output_helper():
    for x, rot in [(0, 0), (2**32 - 1, 0), (2**32 - 128, 5), (12345, 31)]:
        p = Pcg32(0)
        p.state = state_for_output(x, rot)
        assert p.next() == x


def lemire(bound, gen):
    m = gen.next() * bound
    low = m & 0xFFFFFFFF
    if low < bound:
        threshold = (2**32 - bound) % bound
        while low < threshold:
            m = gen.next() * bound
            low = m & 0xFFFFFFFF
    return m >> 32


@pytest.mark.parametrize("bound", [0, 1, 2, 3, 7, 1000, 2**31 + 1, 2**32 - 1])
def test_randint_is_lemire(ck, bound):
    srand, randint = entry(ck, "srand"), entry(ck, "randint")
    ref = Pcg32(99)
    got, state = draws(randint, srand(99), 300, bound)
    assert got == [lemire(bound, ref) for _ in range(300)]
    assert state == ref.state
    if bound:
        assert max(got) < bound
    if bound <= 1:
        assert set(got) == {0}
        one = Pcg32(99)
        one.step()
        assert draws(randint, srand(99), 1, bound)[1] == one.state


def test_randint_rejection_consumes_extra_steps(ck):
    # A bound just above 2**31 rejects about half of the first draws.
    srand, randint = entry(ck, "srand"), entry(ck, "randint")
    bound = 2**31 + 12345
    ref = Pcg32(5)
    _, state = draws(randint, srand(5), 200, bound)
    for _ in range(200):
        lemire(bound, ref)
    steps = 0
    p = Pcg32(5)
    while p.state != state:
        p.step()
        steps += 1
    assert steps > 220


def uniform_model(x):
    return np.float32(x) * np.float32(2.0**-32)


def test_random_uniform(ck):
    uniform, srand = entry(ck, "random_uniform"), entry(ck, "srand")
    ref = Pcg32(3)
    got, _ = draws(uniform, srand(3), 200)
    assert got == [float(uniform_model(ref.next())) for _ in range(200)]
    assert all(0.0 <= g <= 1.0 for g in got)
    for x in (2**32 - 128, 2**32 - 1):
        assert draws(uniform, state_for_output(x, 3), 1)[0] == [1.0]
    assert draws(uniform, state_for_output(2**32 - 129, 3), 1)[0][0] < 1.0
    assert draws(uniform, state_for_output(0), 1)[0] == [0.0]
    assert draws(uniform, state_for_output(1), 1)[0][0] > 0.0


_libm = ctypes.CDLL("libm.so.6")
for _name in ("logf", "cosf", "sqrtf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def normal_model(gen):
    while True:
        u1 = uniform_model(gen.next())
        if u1 != 0:
            break
    x2 = gen.next()
    angle = np.float32(x2) * np.frombuffer(np.uint32(0x30C90FDB).tobytes(), np.float32)[0]
    # The single-precision steps, with the platform's float functions.
    radius = _libm.sqrtf(np.float32(-2.0) * np.float32(_libm.logf(u1)))
    return np.float32(radius) * np.float32(_libm.cosf(angle))


def test_random_normal_box_muller(ck):
    normal, srand, rand = entry(ck, "random_normal"), entry(ck, "srand"), entry(ck, "rand")
    ref = Pcg32(11)
    got, _ = draws(normal, srand(11), 2000)
    want = np.array([normal_model(ref) for _ in range(2000)], dtype=np.float32)
    np.testing.assert_array_max_ulp(np.array(got, dtype=np.float32), want, maxulp=1)
    assert abs(np.mean(got)) < 0.1 and abs(np.std(got) - 1) < 0.1
    # Two outputs per draw: a rand after the first draw returns the third output.
    st = ctypes.c_uint64(srand(11))
    normal(ctypes.byref(st))
    ref = Pcg32(11)
    outputs = [ref.next() for _ in range(3)]
    assert rand(ctypes.byref(st)) == outputs[2]
    # An output of 0 is skipped as u1.
    s0 = state_for_output(0, 0)
    p = Pcg32(0)
    p.state = s0
    st = ctypes.c_uint64(s0)
    value = normal(ctypes.byref(st))
    np.testing.assert_array_max_ulp(np.float32(value), normal_model(p), maxulp=1)
    assert st.value == p.state
    q = Pcg32(0)
    q.state = s0
    for _ in range(3):
        q.step()
    assert st.value == q.state


# ---- heaps ---------------------------------------------------------------------------


def heap_arrays(indices, distances):
    return np.array(indices, dtype=np.uint32), np.array(distances, dtype=np.float32)


def call_heap(ck, name, ix, d, *args):
    entry(ck, name)(ptr(ix, u32), ptr(d, f32), *args)


def test_heap_examples(ck):
    ix, d = heap_arrays([4294967295] * 4, [np.inf] * 4)
    for i, dist in enumerate([5.0, 1.0, 3.0, 2.0, 4.0, 0.5, 3.0]):
        if dist < d[0]:
            call_heap(ck, "max_heap_replace_top", ix, d, i, dist, 4)
    assert list(zip(ix.tolist(), d.tolist())) == [(2, 3.0), (1, 1.0), (3, 2.0), (5, 0.5)]
    call_heap(ck, "max_heap_sort", ix, d, 4)
    assert list(zip(ix.tolist(), d.tolist())) == [(5, 0.5), (1, 1.0), (3, 2.0), (2, 3.0)]

    ix, d = heap_arrays([10, 11, 12], [5.0, 3.0, 4.0])
    call_heap(ck, "max_heap_sort", ix, d, 3)
    assert (d.tolist(), ix.tolist()) == ([3.0, 4.0, 5.0], [11, 12, 10])
    ix, d = heap_arrays([10, 11, 12], [1.0, 3.0, 2.0])
    call_heap(ck, "min_heap_sort", ix, d, 3)
    assert (d.tolist(), ix.tolist()) == ([3.0, 2.0, 1.0], [11, 12, 10])

    for name in ("max_heap_sort", "min_heap_sort"):
        ix, d = heap_arrays([7, 8, 9], [2.0] * 3)
        call_heap(ck, name, ix, d, 3)
        assert ix.tolist() == [8, 9, 7]

    ix, d = heap_arrays([10, 11, 12], [5.0, 3.0, 4.0])
    call_heap(ck, "max_heap_pop", ix, d, 3)
    assert list(zip(ix.tolist(), d.tolist())) == [(12, 4.0), (11, 3.0), (12, 4.0)]

    ix, d = heap_arrays([10, 11, 12, 13], [5.0, 4.0, 4.0, 1.0])
    call_heap(ck, "max_heap_replace_top", ix, d, 20, 4.0, 4)
    assert (ix.tolist(), d.tolist()) == ([12, 11, 20, 13], [4.0, 4.0, 4.0, 1.0])
    ix, d = heap_arrays([10, 11, 12], [1.0, 2.0, 2.0])
    call_heap(ck, "min_heap_replace_top", ix, d, 20, 2.0, 3)
    assert ix.tolist() == [12, 11, 20]


def test_heap_size_one_and_zero(ck):
    for kind in ("max", "min"):
        for op in ("pop", "sort"):
            ix, d = heap_arrays([3, 99], [1.5, 7.0])
            call_heap(ck, f"{kind}_heap_{op}", ix, d, 1)
            assert (ix.tolist(), d.tolist()) == ([3, 99], [1.5, 7.0])
        ix, d = heap_arrays([3, 99], [1.5, 7.0])
        call_heap(ck, f"{kind}_heap_sort", ix, d, 0)
        assert (ix.tolist(), d.tolist()) == ([3, 99], [1.5, 7.0])
        call_heap(ck, f"{kind}_heap_replace_top", ix, d, 5, 0.25, 1)
        assert (ix.tolist(), d.tolist()) == ([5, 99], [0.25, 7.0])


@pytest.mark.parametrize("kind", ["max", "min"])
def test_heaps_keep_the_k_best(ck, rng, kind):
    sign = 1 if kind == "max" else -1
    for k in (1, 2, 5, 16):
        cand = rng.integers(0, 20, 200).astype(np.float32)  # many ties
        ix, d = heap_arrays([2**32 - 1] * k, [sign * np.inf] * k)
        for i, c in enumerate(cand):
            if sign * c < sign * d[0]:
                call_heap(ck, f"{kind}_heap_replace_top", ix, d, i, c, k)
        # heap order holds at every position
        for p in range(2, k + 1):
            assert sign * d[p // 2 - 1] >= sign * d[p - 1]
        call_heap(ck, f"{kind}_heap_sort", ix, d, k)
        best = np.sort(sign * cand)[:k] * sign
        assert d.tolist() == best.tolist()
        assert all(cand[i] == v for i, v in zip(ix, d))
        # popping a sorted-from-scratch heap drains it in order
        h_ix, h_d = heap_arrays(range(k), [0.0] * k)
        n = 0
        for i, c in enumerate(cand[:k]):
            h_ix[n], h_d[n] = i, c
            n += 1
            pos = n
            while pos > 1 and sign * h_d[pos // 2 - 1] < sign * h_d[pos - 1]:
                for arr in (h_ix, h_d):
                    arr[pos // 2 - 1], arr[pos - 1] = arr[pos - 1], arr[pos // 2 - 1]
                pos //= 2
        out = []
        while n:
            out.append(float(h_d[0]))
            call_heap(ck, f"{kind}_heap_pop", h_ix, h_d, n)
            n -= 1
        assert out == sorted(cand[:k].tolist(), reverse=(kind == "max"))


# ---- norm, distances, products ---------------------------------------------------------


def norm_model(x):
    x = np.asarray(x, dtype=np.float32)
    n = len(x)
    total = np.float32(0)
    body = n - n % 8
    if n >= 8:
        a = np.zeros(8, np.float32)
        for g in range(0, body, 8):
            a = a + x[g:g + 8] * x[g:g + 8]
        s = a[4:] + a[:4]
        total = (s[0] + s[2]) + (s[1] + s[3])
    for v in x[body if n >= 8 else 0:]:
        total = np.float32(total + v * v)
    return np.sqrt(np.float32(total))


def test_norm(ck, rng):
    norm = entry(ck, "norm")
    assert norm(view(np.zeros(0, np.float32))) == 0.0
    assert norm(view(np.array([3, 4], np.float32))) == 5.0
    assert norm(view(np.ones(9, np.float32))) == 3.0
    for n in (1, 7, 8, 15, 16, 17, 100, 1001):
        x = (rng.standard_normal(n) * 10 ** rng.uniform(-3, 3, n)).astype(np.float32)
        got = np.float32(norm(view(x)))
        assert got == norm_model(x)
        np.testing.assert_allclose(got, np.linalg.norm(x.astype(np.float64)), rtol=1e-5)


def test_partial_distances(ck, rng):
    pd = entry(ck, "partial_distances")
    x = np.array([[1, 0]], np.float32)
    y = np.array([[1, 0], [0, 2]], np.float32)
    yn = np.array([1, 4], np.float32)
    d = np.zeros((1, 2), np.float32)
    pd(ptr(x, f32), ptr(y, f32), ptr(yn, f32), ptr(d, f32), 1, 2, 2, 2)
    assert d.tolist() == [[-1, 4]]

    for nx, ny, dim, ldd in [(5, 7, 3, 7), (4, 3, 10, 9), (1, 1, 1, 1), (33, 17, 40, 20)]:
        x = rng.standard_normal((nx, dim)).astype(np.float32)
        y = rng.standard_normal((ny, dim)).astype(np.float32)
        yn = (y.astype(np.float64) ** 2).sum(1).astype(np.float32)
        d = np.full((nx, ldd), 123.0, np.float32)
        pd(ptr(x, f32), ptr(y, f32), ptr(yn, f32), ptr(d, f32), nx, ny, ldd, dim)
        true = ((x[:, None, :].astype(np.float64) - y[None].astype(np.float64)) ** 2).sum(2)
        xn = (x.astype(np.float64) ** 2).sum(1)
        np.testing.assert_allclose(d[:, :ny] + xn[:, None], true, atol=1e-4 * dim)
        assert (d[:, ny:] == 123.0).all()
    d = np.full((2, 2), 9.0, np.float32)
    pd(ptr(x, f32), ptr(y, f32), ptr(yn, f32), ptr(d, f32), 0, 2, 2, 2)
    assert (d == 9.0).all()


def test_sgemm_and_sgemv(ck, rng):
    sgemm = entry(ck, "sgemm")
    a = rng.standard_normal((4, 3)).astype(np.float32)   # row-major 4x3 = column-major 3x4
    b = rng.standard_normal((5, 3)).astype(np.float32)
    c = np.ones((5, 4), np.float32)
    # column-major: C(4x5) = 2 * A^T(4x3) B(3x5) + 0.5 C, i.e. row-major c = 2 b a^T + 0.5
    sgemm(b"T", b"N", 4, 5, 3, 2.0, ptr(a, f32), 3, ptr(b, f32), 3, 0.5, ptr(c, f32), 4)
    np.testing.assert_allclose(c, 2 * b @ a.T + 0.5, rtol=1e-5, atol=1e-5)
    sgemv_t = ctypes.CFUNCTYPE(None, ctypes.c_char, i32, i32, f32, P(f32), i32, P(f32), i32, f32, P(f32), i32)
    sgemv = sgemv_t(address(ck, "sgemv"))
    x = rng.standard_normal(4).astype(np.float32)
    y = np.ones(3, np.float32)
    # column-major A is 3x4 (lda 3): y = A x - y
    sgemv(b"N", 3, 4, 1.0, ptr(a, f32), 3, ptr(x, f32), 1, -1.0, ptr(y, f32), 1)
    np.testing.assert_allclose(y, a.T @ x - 1, rtol=1e-5, atol=1e-5)


# ---- bin_count_nogil ---------------------------------------------------------------------

NOGIL_TYPES = [(np.int32, 0), (np.uint32, 1), (np.int64, 2), (np.uint64, 3)]


@pytest.mark.parametrize("dtype, variant", NOGIL_TYPES)
@pytest.mark.parametrize("holding_lock", [False, True])
def test_bin_count_nogil(ck, rng, dtype, variant, holding_lock):
    # CFUNCTYPE calls release the interpreter lock, PYFUNCTYPE calls keep it.
    proto = ctypes.PYFUNCTYPE if holding_lock else ctypes.CFUNCTYPE
    fn = proto(None, View, View, u32)(address(ck, f"__variant_{variant}bin_count_nogil"))
    arr = rng.integers(0, 13, 1001).astype(dtype)
    for T in (0, 1, 2, 3, 8, 2000):
        counts = np.full(15, -5, np.int32)
        fn(view(arr), view(counts), T)
        assert counts.tolist() == np.bincount(arr.astype(np.int64), minlength=15).tolist()
    counts = np.full(3, 7, np.int32)
    fn(view(arr[:0]), view(counts), 4)
    assert counts.tolist() == [0, 0, 0]


# ---- binding the table from an importer, and corekit's own load ---------------------------

IMPORTERS = ["screen", "normalize", "genedisp", "groupstats", "csrkit"]

PRELUDE = CAPSULES + r"""
import ctypes, importlib, sys, traceback, types
get_name = ctypes.pythonapi.PyCapsule_GetName
get_name.restype = ctypes.c_char_p
get_name.argtypes = [ctypes.py_object]
get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
get_pointer.restype = ctypes.c_void_p
get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

def capsule(old, label=None):
    return make_capsule(get_pointer(old, get_name(old)), get_name(old) if label is None else label)

def outcome(name):
    try:
        importlib.import_module(name)
        return "ok"
    except Exception as exc:
        frames = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        return f"{type(exc).__name__}: {exc} | {frames}"
"""


def importer():
    """A built module of the project that binds get_thread_offset."""
    import importlib.util
    for name in IMPORTERS:
        if importlib.util.find_spec(f"korvel.x86_64_v2.{name}") is not None:
            return f"korvel.x86_64_v2.{name}"
    pytest.skip("no module that binds corekit is built")


ALIAS0, ALIAS1 = "__variant_0get_thread_offset", "__variant_1get_thread_offset"
BRACKET0, BRACKET1 = "get_thread_offset[const int[::1]]", "get_thread_offset[const long long[::1]]"
LABEL = "row_range (native_view, uint32_t const , uint32_t const )"
NOT_EXPORTED = "ImportError: korvel.x86_64_v2.corekit does not export expected C function {}"
WRONG = ("TypeError: C function korvel.x86_64_v2.corekit.{} has wrong signature "
         "(expected " + LABEL + ", got bad label)")


@pytest.mark.parametrize("drop, relabel, expected", [
    ((), (), "ok"),
    ((ALIAS0, ALIAS1), (), "ok"),                       # bracketed keys alone: first pass
    ((BRACKET0, BRACKET1), (), "ok"),                   # alias keys alone: second pass
    ((BRACKET0, ALIAS0), (), NOT_EXPORTED.format(ALIAS0)),
    ((BRACKET1, ALIAS1), (), NOT_EXPORTED.format(ALIAS1)),
    ((), (BRACKET1,), WRONG.format(BRACKET1)),          # even though the alias is right
    ((BRACKET0,), (ALIAS0,), WRONG.format(ALIAS0)),
    ((), (ALIAS0,), "ok"),                              # alias never looked at once bound
])
def test_importer_binds_the_table_in_two_passes(drop, relabel, expected):
    mod = importer()
    code = PRELUDE + f"""
import korvel.x86_64_v2.corekit as real
table = {{k: capsule(v, b"bad label" if k in {list(relabel)!r} else None)
         for k, v in real.__native_table__.items() if k not in {list(drop)!r}}}
fake = types.ModuleType("korvel.x86_64_v2.corekit")
fake.__native_table__ = table
sys.modules["korvel.x86_64_v2.corekit"] = fake
print(outcome({mod!r}))
"""
    out = run_python(code).stdout.strip()
    assert out.split(" | ")[0] == expected
    if expected != "ok":
        assert f"init {mod}" in out


def test_importer_without_table_attribute():
    mod = importer()
    code = PRELUDE + f"""
sys.modules["korvel.x86_64_v2.corekit"] = types.ModuleType("korvel.x86_64_v2.corekit")
print(outcome({mod!r}))
"""
    assert run_python(code).stdout.startswith("AttributeError")


def test_load_fails_without_scipy_and_loads_again_later():
    mod = importer()
    code = PRELUDE + f"""
sys.modules["scipy"] = None
print(outcome("korvel.x86_64_v2.corekit"))
print(outcome({mod!r}))
del sys.modules["scipy"]
print(outcome("korvel.x86_64_v2.corekit"))
import korvel.x86_64_v2.corekit as ck
print(len(ck.__native_table__), ck.bin_count.__name__)
print(outcome({mod!r}))
"""
    lines = run_python(code).stdout.splitlines()
    assert lines[0].startswith("ModuleNotFoundError: No module named 'scipy.linalg'")
    assert "init korvel.x86_64_v2.corekit" in lines[0]
    assert lines[1].split(" | ")[0] == lines[0].split(" | ")[0]
    assert f"init {mod}" in lines[1]
    assert lines[2:] == ["ok", "31 bin_count", "ok"]


SGEMM_LABEL = ("void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
               "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
               "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)")


@pytest.mark.parametrize("table, expected", [
    ("{'sgemm': capsule(capi['sgemm'])}",
     "ImportError: scipy.linalg.cython_blas does not export expected C function sgemv"),
    ("{'sgemm': capsule(capi['sgemm'], b'void (void)'), 'sgemv': capsule(capi['sgemv'])}",
     "TypeError: C function scipy.linalg.cython_blas.sgemm has wrong signature (expected " + SGEMM_LABEL
     + ", got void (void))"),
    (None, "AttributeError"),
])
def test_load_checks_scipy_blas(table, expected):
    code = PRELUDE + f"""
import scipy.linalg.cython_blas as blas
capi = blas.__pyx_capi__
fake = types.ModuleType("scipy.linalg.cython_blas")
if {table!r} is not None:
    fake.__pyx_capi__ = eval({table!r})
sys.modules["scipy.linalg.cython_blas"] = fake
print(outcome("korvel.x86_64_v2.corekit"))
"""
    out = run_python(code).stdout.strip()
    assert out.split(" | ")[0].startswith(expected)
    assert "init korvel.x86_64_v2.corekit" in out


def test_second_execution_keeps_the_table():
    code = """
import importlib.util, korvel.x86_64_v2.corekit as ck
table = ck.__native_table__
again = importlib.util.module_from_spec(ck.__spec__)
assert again is ck
ck.__spec__.loader.exec_module(ck)
assert ck.__native_table__ is table and len(table) == 31
import sys
assert sys.modules["korvel.x86_64_v2.corekit"] is ck
print("ok")
"""
    assert run_python(code).stdout.strip() == "ok"
