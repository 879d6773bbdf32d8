"""corekit's Python-level array utilities, compared with NumPy and SciPy."""
import os
import signal
import socket
import threading
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import THREAD_COUNTS, load

ck = load("korvel.x86_64_v2.corekit")

INTS = [np.int32, np.uint32, np.int64, np.uint64]
NUMBERS = INTS + [np.float32, np.float64]
MANY = os.cpu_count() or 4


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info


def traceback_names(info):
    return [frame.name for frame in traceback.extract_tb(info.tb)]


# ---- has_all_zero_columns ---------------------------------------------------------


@pytest.mark.parametrize("dtype", NUMBERS)
@pytest.mark.parametrize("rows, expected", [
    ([[0, 1], [0, 2]], True),
    ([[1, 0], [0, 1]], False),
    ([[1, 2, 3], [0, 0, 4]], False),
    ([[1, 2, 0]], True),
])
def test_has_all_zero_columns(dtype, rows, expected):
    X = np.array(rows, dtype=dtype)
    assert ck.has_all_zero_columns(X) is expected
    X.flags.writeable = False
    assert ck.has_all_zero_columns(X=X) is expected


def test_has_all_zero_columns_edges():
    assert ck.has_all_zero_columns(np.zeros((5, 0), np.int32)) is False
    assert ck.has_all_zero_columns(np.zeros((0, 3), np.float64)) is True
    assert ck.has_all_zero_columns(None) is False
    X = np.array([[1.0, -0.0], [2.0, np.nan], [3.0, 0.0]], np.float32)
    assert ck.has_all_zero_columns(X) is True
    X[1, 1] = -1e-30
    assert ck.has_all_zero_columns(X) is False


def test_has_all_zero_columns_errors():
    raises(TypeError, "has_all_zero_columns() takes exactly 1 positional argument (2 given)",
           ck.has_all_zero_columns["int"], np.zeros((1, 1), np.int32), 1)
    raises(TypeError, "No matching signature found", ck.has_all_zero_columns, np.zeros((2, 2), np.int16))
    info = raises(ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)",
                  ck.has_all_zero_columns["int"], np.zeros(3, np.int32))
    assert "korvel.x86_64_v2.corekit.has_all_zero_columns" in traceback_names(info)
    with pytest.raises(ValueError):
        ck.has_all_zero_columns["double"](np.zeros((4, 4))[:, ::2])


# ---- bin counts ------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", INTS)
def test_bin_count_matches_numpy(rng, dtype):
    arr = rng.integers(0, 50, 10007).astype(dtype)
    arr.flags.writeable = False
    expected = np.bincount(arr.astype(np.int64), minlength=60)
    for T in THREAD_COUNTS:
        counts = np.full(60, 123, np.int32)
        assert ck.bin_count(arr, counts, T) is None
        assert counts.tolist() == expected.tolist()


@pytest.mark.parametrize("T", [0, 1, 2, 3, 4, 8])
def test_bin_count_small_cases(T):
    counts = np.full(4, 9, np.int32)
    ck.bin_count(np.array([2, 0, 2, 2], np.int32), counts, T)
    assert counts.tolist() == [1, 0, 3, 0]
    for n in (0, 1, 3, 5):
        arr = np.arange(n, dtype=np.uint64) % 2
        counts = np.full(6, -1, np.int32)
        ck.bin_count(arr, counts, T)
        assert counts.tolist() == np.bincount(arr.astype(np.int64), minlength=6).tolist()
    counts = np.full(3, 5, np.int32)
    ck.bin_count(None, counts, T)
    assert counts.tolist() == [0, 0, 0]


@pytest.mark.parametrize("adtype", INTS)
@pytest.mark.parametrize("wdtype", NUMBERS)
def test_weighted_bin_count_matches_numpy(rng, adtype, wdtype):
    arr = rng.integers(0, 30, 5003).astype(adtype)
    if np.dtype(wdtype).kind == "f":
        weights = rng.standard_normal(5003).astype(wdtype)
    else:
        weights = rng.integers(0, 1000, 5003).astype(wdtype)
    ref = np.zeros(32, wdtype)
    np.add.at(ref, arr.astype(np.int64), weights)  # in element order, in the weights' type
    serial = np.full(32, 7, wdtype)
    ck.weighted_bin_count(arr, weights, serial, 1)
    assert serial.tolist() == ref.tolist()
    for T in THREAD_COUNTS:
        counts = np.full(32, 7, wdtype)
        ck.weighted_bin_count(arr, weights, counts, T)
        if np.dtype(wdtype).kind == "f":
            np.testing.assert_allclose(counts, ref, rtol=1e-4, atol=1e-3)
        else:
            assert counts.tolist() == ref.tolist()


def test_weighted_bin_count_addition_order():
    arr = np.zeros(4, np.int32)
    weights = np.array([1, 1e8, -1e8, 1], np.float32)
    got = {}
    for T in (1, 2, 3, 4):
        counts = np.zeros(1, np.float32)
        ck.weighted_bin_count(arr, weights, counts, T)
        got[T] = float(counts[0])
    assert got == {1: 1.0, 2: 0.0, 3: 0.0, 4: 0.0}


@pytest.mark.parametrize("T", [1, 2, 5])
def test_weighted_bin_count_wraps(T):
    arr = np.zeros(2, np.uint32)
    counts = np.zeros(1, np.uint32)
    ck.weighted_bin_count(arr, np.array([2**32 - 1, 1], np.uint32), counts, T)
    assert counts.tolist() == [0]
    counts = np.zeros(1, np.int32)
    ck.weighted_bin_count(arr, np.array([2**31 - 1, 1], np.int32), counts, T)
    assert counts.tolist() == [-2**31]


def test_bin_count_errors():
    a32 = np.zeros(3, np.int32)
    raises(TypeError, "Expected at least 3 arguments, got 0", ck.bin_count, counts=np.zeros(1, np.int32))
    raises(TypeError, "Expected at least 4 arguments, got 1", ck.weighted_bin_count, a32)
    raises(TypeError, "No matching signature found", ck.bin_count, np.zeros(3, np.float32), np.zeros(1, np.int32), 1)
    raises(TypeError, "Function call with ambiguous argument types", ck.weighted_bin_count,
           np.zeros(3, np.int16), np.zeros(3), np.zeros(1), 1)
    raises(TypeError, "bin_count() takes exactly 3 positional arguments (2 given)", ck.bin_count, a32, a32)
    raises(ValueError, "Buffer dtype mismatch, expected 'int' but got 'long long'", ck.bin_count, a32,
           np.zeros(1, np.int64), 1)
    ro = np.zeros(1, np.int32)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        ck.bin_count(a32, ro, 1)
    info = raises(OverflowError, "can't convert negative value to unsigned int", ck.bin_count, a32,
                  np.zeros(1, np.int32), -1)
    assert "korvel.x86_64_v2.corekit.bin_count" in traceback_names(info)
    # Weights shorter than arr would be read past their end.
    raises(ValueError, "weights has 2 elements, but 3 are needed", ck.weighted_bin_count, a32,
           np.zeros(2), np.zeros(1), 2)
    raises(ValueError, "counts must be an array, not None", ck.bin_count, a32, None, 1)


# ---- dense concatenation -------------------------------------------------------------


def test_concatenate_dense_examples():
    got = ck.concatenate_dense([np.array([1, 2]), np.array([3]), np.array([4, 5, 6])], 1)
    assert got.tolist() == [1, 2, 3, 4, 5, 6] and got.dtype == np.int64
    a = np.arange(6, dtype=np.int32).reshape(2, 3)
    b = np.array([[7, 8, 9]], np.int32)
    for T in (1, 2, 0):
        got = ck.concatenate_dense([a, b], T)
        assert got.dtype == np.int32 and got.shape == (3, 3)
        assert got.tolist() == np.concatenate([a, b]).tolist()
        one = ck.concatenate_dense([a], T)
        assert one.shape == a.shape and one.dtype == a.dtype and (one == a).all() and one is not a


@pytest.mark.parametrize("ndim", [1, 2])
@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.float32, np.float64, np.complex128, "V3"])
def test_concatenate_dense_is_byte_identical(rng, ndim, dtype):
    sizes = [0, 1000, 0, 37, 1, 64, 513, 0]
    shape = (lambda n: (n,)) if ndim == 1 else (lambda n: (n, 3))
    arrays = [np.frombuffer(rng.bytes(int(np.prod(shape(n))) * np.dtype(dtype).itemsize), dtype=dtype).reshape(shape(n))
              for n in sizes]
    expected = np.concatenate(arrays)
    for T in THREAD_COUNTS:
        got = ck.concatenate_dense(arrays, T)
        assert got.shape == expected.shape and got.dtype == expected.dtype
        assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize("T", [1, 3])
def test_concatenate_dense_all_empty(T):
    got = ck.concatenate_dense([np.zeros(0, np.float32), np.zeros(0, np.float32)], T)
    assert got.shape == (0,) and got.dtype == np.float32
    got = ck.concatenate_dense([np.zeros((0, 4), np.int16)], T)
    assert got.shape == (0, 4) and got.dtype == np.int16


def test_concatenate_dense_large_pieces(rng):
    # More than one 32 MiB piece (serial) and chunk span (parallel).
    a = rng.integers(0, 255, 45 * 2**20, dtype=np.uint8)
    b = rng.integers(0, 255, 3 * 2**20 + 17, dtype=np.uint8)
    for T in (1, 4):
        got = ck.concatenate_dense([a, b, a[:5]], T)
        assert got.size == a.size + b.size + 5
        assert (got[:a.size] == a).all() and (got[a.size:-5] == b).all() and (got[-5:] == a[:5]).all()


def test_concatenate_dense_refuses_what_the_copy_cannot_do():
    i4 = np.zeros(3, np.int32)
    raises(TypeError, "arrays[1] has another dtype than arrays[0]", ck.concatenate_dense, [i4, np.zeros(3)], 2)
    raises(TypeError, "arrays[1] has another dtype than arrays[0]", ck.concatenate_dense,
           [i4, np.zeros(3, np.float32)], 1)
    raises(ValueError, "arrays[1] has 2 dimensions, but arrays[0] has 1", ck.concatenate_dense,
           [i4, np.zeros((1, 3), np.int32)], 2)
    raises(ValueError, "arrays[1] has 4 columns, but arrays[0] has 3", ck.concatenate_dense,
           [np.zeros((2, 3)), np.zeros((2, 4))], 1)
    raises(ValueError, "arrays[0] must have 1 or 2 dimensions, not 3", ck.concatenate_dense,
           [np.zeros((2, 2, 2))], 2)
    raises(ValueError, "arrays[1] is not C-contiguous", ck.concatenate_dense, [i4, np.zeros(6, np.int32)[::2]], 2)
    raises(TypeError, "arrays[0] holds Python objects, which cannot be copied as raw bytes", ck.concatenate_dense,
           [np.array([None, 1], dtype=object)], 1)


def test_concatenate_dense_argument_errors():
    raises(TypeError, "'NoneType' object is not subscriptable", ck.concatenate_dense, None, 1)
    raises(TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)", ck.concatenate_dense,
           (np.zeros(1),), 1)
    raises(TypeError, "Cannot convert list to numpy.ndarray", ck.concatenate_dense, [np.zeros(1), [1.0]], 1)
    raises(TypeError, "Cannot convert NoneType to numpy.ndarray", ck.concatenate_dense, [np.zeros(1), None], 2)
    with pytest.raises(AttributeError):
        ck.concatenate_dense([[1.0]], 1)
    with pytest.raises(IndexError):
        ck.concatenate_dense([], 1)
    info = raises(OverflowError, "can't convert negative value to unsigned int", ck.concatenate_dense,
                  [np.zeros(1)], -1)
    assert "korvel.x86_64_v2.corekit.concatenate_dense" in traceback_names(info)
    raises(TypeError, "concatenate_dense() takes exactly 2 positional arguments (1 given)", ck.concatenate_dense,
           [np.zeros(1)])


# ---- the interrupt guard (through concatenate_dense's parallel path) ---------------------


class Recorder:
    """Wraps the guard's names in corekit's globals and records their use."""

    def __init__(self, monkeypatch, pair=None):
        self.wakeups, self.pairs = [], []
        real_set, real_pair = signal.set_wakeup_fd, socket.socketpair

        def set_wakeup_fd(fd):
            # (descriptor, whether it is the write end of the call's pair)
            self.wakeups.append((fd, bool(self.pairs) and fd == self.pairs[-1][1].fileno()))
            return real_set(fd)

        def socketpair():
            result = pair() if pair else real_pair()
            self.pairs.append(result)
            return result

        monkeypatch.setattr(ck, "set_wakeup_fd", set_wakeup_fd)
        monkeypatch.setattr(ck, "socketpair", socketpair)


ARRAYS = [np.arange(1000, dtype=np.float64), np.arange(77, dtype=np.float64)]


@pytest.fixture
def wakeup():
    """Leaves the process with no wake-up descriptor before and after."""
    previous = signal.set_wakeup_fd(-1)
    yield
    signal.set_wakeup_fd(previous)


def test_guard_in_main_thread(monkeypatch, wakeup):
    rec = Recorder(monkeypatch)
    ck.concatenate_dense(ARRAYS, 3)
    (r, w), = rec.pairs
    assert [installed for _, installed in rec.wakeups] == [True, False]
    assert rec.wakeups[1][0] == -1
    assert r.fileno() == -1 and w.fileno() == -1  # both closed
    assert signal.set_wakeup_fd(-1) == -1
    # A descriptor installed by the caller is put back.
    a, b = socket.socketpair()
    try:
        b.setblocking(False)
        signal.set_wakeup_fd(b.fileno())
        ck.concatenate_dense(ARRAYS, 2)
        assert rec.wakeups[-1] == (b.fileno(), False)
        assert signal.set_wakeup_fd(-1) == b.fileno()
    finally:
        a.close()
        b.close()


def test_guard_not_in_serial_path(monkeypatch, wakeup):
    rec = Recorder(monkeypatch)
    ck.concatenate_dense(ARRAYS, 1)
    assert rec.pairs == [] and rec.wakeups == []


def test_guard_in_other_thread(monkeypatch, wakeup):
    rec = Recorder(monkeypatch)
    out = []
    t = threading.Thread(target=lambda: out.append(ck.concatenate_dense(ARRAYS, 4)))
    t.start()
    t.join()
    assert np.array_equal(out[0], np.concatenate(ARRAYS))
    assert rec.wakeups == []
    (r, w), = rec.pairs
    assert r.fileno() == -1 and w.fileno() == -1


@pytest.mark.parametrize("values, message", [
    (3, "too many values to unpack (expected 2)"),
    (1, "need more than 1 value to unpack"),
    (0, "need more than 0 values to unpack"),
])
def test_guard_set_up_failure(monkeypatch, wakeup, values, message):
    made = []

    def pair():
        socks = [s for p in (socket.socketpair(), socket.socketpair()) for s in p][:values]
        made.extend(socks)
        return tuple(socks)

    rec = Recorder(monkeypatch, pair)
    raises(ValueError, message, ck.concatenate_dense, ARRAYS, 2)
    assert rec.wakeups == []
    for s in made:
        s.close()


def test_guard_release_failure_restores_first(monkeypatch, wakeup):
    class Sock:
        def __init__(self, sock, fail):
            self.sock, self.fail = sock, fail

        def setblocking(self, flag):
            self.sock.setblocking(flag)

        def fileno(self):
            return self.sock.fileno()

        def close(self):
            if self.fail:
                raise OSError("close failed")
            self.sock.close()

    made = []

    def pair():
        r, w = socket.socketpair()
        made.extend([r, w])
        return Sock(r, True), Sock(w, False)

    rec = Recorder(monkeypatch, pair)
    with pytest.raises(OSError, match="close failed"):
        ck.concatenate_dense(ARRAYS, 2)
    assert rec.wakeups[-1] == (-1, False) and signal.set_wakeup_fd(-1) == -1
    assert made[1].fileno() != -1  # the step after the failing close is skipped
    for s in made:
        s.close()


def test_guard_needs_threading(monkeypatch):
    monkeypatch.delattr(ck, "threading")
    raises(NameError, "name 'threading' is not defined", ck.concatenate_dense, ARRAYS, 1)


def test_signal_during_parallel_copy_runs_handler_afterwards(monkeypatch, wakeup):
    fired = []
    old = signal.signal(signal.SIGALRM, lambda *a: fired.append(1))
    try:
        big = [np.ones(2**24)] * 4
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        got = ck.concatenate_dense(big, 4)
        sum(range(10))  # Python code runs the pending handler
        assert got.shape == (2**26,) and fired == [1]
        assert (got == 1).all()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_interrupted_parallel_copy_raises_keyboard_interrupt(wakeup):
    # With SIGINT's default handler the copy runs to completion and the
    # interrupt surfaces as KeyboardInterrupt, never as a None result.
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    results = []
    try:
        with pytest.raises(KeyboardInterrupt):
            timer = threading.Timer(0.002, lambda: os.kill(os.getpid(), signal.SIGINT))
            timer.start()
            results.append(ck.concatenate_dense([np.ones(2**24)] * 4, 4))
            timer.join()
            for _ in range(1000):
                pass
        timer.join()
        assert all(r is not None for r in results)
    finally:
        signal.signal(signal.SIGINT, old)


def test_serial_copy_raises_what_a_handler_raises():
    class Stop(Exception):
        pass

    def handler(*args):
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        big = [np.ones(2**22)] * 16  # 16 pieces of 32 MiB
        for _ in range(5):
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.002)
                ck.concatenate_dense(big, 1)
                signal.setitimer(signal.ITIMER_REAL, 0)
                sum(range(10))
            except Stop as exc:
                # raised inside the call, not before or after it
                if "korvel.x86_64_v2.corekit.concatenate_dense" in [f.name for f in traceback.extract_tb(
                        exc.__traceback__)]:
                    break
        else:
            pytest.fail("the signal never arrived during the copy")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


# ---- index-pointer concatenation -------------------------------------------------------


@pytest.mark.parametrize("fn, dtype", [(ck.concatenate_indptrs_int32, np.int32),
                                       (ck.concatenate_indptrs_int64, np.int64)])
def test_concatenate_indptrs(rng, fn, dtype):
    parts = [np.array(p, dtype) for p in ([0, 2, 5], [0, 1], [0, 3, 3, 4])]
    for T in THREAD_COUNTS:
        got = fn(parts, T)
        assert got.dtype == dtype and got.tolist() == [0, 2, 5, 6, 9, 9, 10]
        assert fn([np.array([7, 9], dtype), np.array([3, 4], dtype)], T).tolist() == [0, 9, 13]
        assert fn([np.array([0], dtype)] * 3, T).tolist() == [0]
    mats = [sp.random(int(n), 5, density=0.3, format="csr", random_state=int(n)) for n in rng.integers(0, 60, 25)]
    expected = sp.vstack(mats, format="csr").indptr
    for T in THREAD_COUNTS:
        assert fn([m.indptr.astype(dtype) for m in mats], T).tolist() == expected.tolist()


def test_concatenate_indptrs_errors():
    i4 = np.array([0, 1], np.int32)
    raises(ValueError, "cannot create an array from a null pointer", ck.concatenate_indptrs_int32, [], 1)
    raises(ValueError, "cannot create an array from a null pointer", ck.concatenate_indptrs_int64, [], 0)
    raises(TypeError, "object of type 'NoneType' has no len()", ck.concatenate_indptrs_int32, None, 1)
    raises(TypeError, "Cannot convert int to numpy.ndarray", ck.concatenate_indptrs_int32, [i4, 3], 1)
    with pytest.raises(IndexError):
        ck.concatenate_indptrs_int32([i4, np.zeros(0, np.int32)], 1)
    raises(OverflowError, "can't convert negative value to unsigned int", ck.concatenate_indptrs_int32,
           [np.array([0, -5], np.int32)], 1)
    raises(OverflowError, "can't convert negative value to unsigned PY_LONG_LONG", ck.concatenate_indptrs_int64,
           [np.array([0, -5], np.int64)], 2)
    raises(OverflowError, "value too large to convert to unsigned int", ck.concatenate_indptrs_int32,
           [np.array([0, 2**31 - 1], np.int32)] * 3, 1)
    # The total is checked, not the shifted entries, which wrap in the function's width.
    got = ck.concatenate_indptrs_int32([np.array([0, 2**31 - 1], np.int32)] * 2 + [np.array([0, 1], np.int32)], 2)
    assert got.tolist() == [0, 2**31 - 1, -2, -1]
    # The copy reads raw elements of the function's width.
    raises(TypeError, "arrays[1] must be an array of long long", ck.concatenate_indptrs_int64,
           [np.array([0, 1], np.int64), i4], 2)
    raises(TypeError, "arrays[0] must be an array of int", ck.concatenate_indptrs_int32, [np.array([0, 1])], 1)
    raises(ValueError, "arrays[0] must have 1 dimension, not 2", ck.concatenate_indptrs_int64,
           [np.zeros((2, 2), np.int64)], 1)
    raises(ValueError, "arrays[0] is not C-contiguous", ck.concatenate_indptrs_int64,
           [np.zeros(4, np.int64)[::2]], 1)


# ---- gathers ---------------------------------------------------------------------------


@pytest.mark.parametrize("vdtype", [np.uint32, np.uint64])
@pytest.mark.parametrize("idtype", INTS)
def test_parallel_subset(rng, vdtype, idtype):
    src1 = rng.integers(0, 2**31, 500).astype(vdtype)
    src2 = rng.integers(0, 2**31, (500, 7)).astype(vdtype)
    idx = rng.integers(0, 500, 333).astype(idtype)
    for T in THREAD_COUNTS:
        out1 = np.full(340, 5, vdtype)
        ck.parallel_subset_1d(src1, idx, out1, T)
        assert out1[:333].tolist() == src1[idx.astype(np.intp)].tolist() and (out1[333:] == 5).all()
        out2 = np.full((340, 7), 5, vdtype)
        ck.parallel_subset_2d(src2, idx, out2, T)
        assert (out2[:333] == src2[idx.astype(np.intp)]).all() and (out2[333:] == 5).all()
    ck.parallel_subset_1d(src1, np.array([2, 2, 0], idtype), out1, 2)
    assert out1[:3].tolist() == [src1[2], src1[2], src1[0]]


def test_parallel_subset_raw_words_and_edges():
    f = np.array([1.5, -0.0, np.nan, 7.25], np.float32)
    out = np.zeros(4, np.uint32)
    ck.parallel_subset_1d(f.view(np.uint32), np.array([3, 2, 1, 0], np.int64), out, 0)
    assert out.view(np.float32).tobytes() == f[::-1].tobytes()
    out = np.full(3, 9, np.uint64)
    ck.parallel_subset_1d(np.zeros(2, np.uint64), np.zeros(0, np.int32), out, 8)
    assert out.tolist() == [9, 9, 9]
    out2 = np.zeros((2, 0), np.uint32)
    ck.parallel_subset_2d(np.zeros((4, 0), np.uint32), np.array([3, 1], np.uint32), out2, 2)


def test_parallel_subset_errors():
    u4 = np.zeros(4, np.uint32)
    i4 = np.zeros(2, np.int32)
    raises(TypeError, "Function call with ambiguous argument types", ck.parallel_subset_1d,
           np.zeros(4, np.float32), i4, u4, 1)
    raises(TypeError, "Function call with ambiguous argument types", ck.parallel_subset_2d, u4, i4, u4, 1)
    raises(ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned long long'",
           ck.parallel_subset_1d, u4, i4, np.zeros(4, np.uint64), 1)
    info = raises(OverflowError, "can't convert negative value to unsigned int", ck.parallel_subset_1d,
                  u4, i4, u4, -2)
    assert "korvel.x86_64_v2.corekit.parallel_subset_1d" in traceback_names(info)
    # An output shorter than the gather would be written past its end.
    raises(ValueError, "output_arr has 1 elements, but 2 are needed", ck.parallel_subset_1d, u4, i4,
           np.zeros(1, np.uint32), 2)
    raises(ValueError, "output_arr has 1 rows, but 2 are needed", ck.parallel_subset_2d,
           np.zeros((3, 2), np.uint32), i4, np.zeros((1, 2), np.uint32), 2)
    raises(ValueError, "output_arr has 1 columns, but 2 are needed", ck.parallel_subset_2d,
           np.zeros((3, 2), np.uint32), i4, np.zeros((2, 1), np.uint32), 2)


# ---- row counts and thresholds -------------------------------------------------------------


def random_csr(rng, rows, dtype, index=np.int32, max_len=40):
    lengths = rng.integers(0, max_len, rows) * (rng.random(rows) < 0.8)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    if np.dtype(dtype).kind == "f":
        data = (rng.standard_normal(indptr[-1]) * 3).astype(dtype)
    else:
        data = rng.integers(0, 20, indptr[-1]).astype(dtype)
    return data, indptr


@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_getnnz_and_thresholds(rng, index):
    _, indptr = random_csr(rng, 300, np.float32, index)
    nnz = np.diff(indptr)
    for T in THREAD_COUNTS:
        out = np.zeros(300, np.uint32)
        ck.getnnz_csr(indptr, out, T)
        assert out.tolist() == nnz.tolist()
        for thr in (-1, 0, 1, 17, 100):
            mask = np.zeros(300, bool)
            ck.getnnz_at_least_threshold_csr(indptr, thr, mask, T)
            assert mask.tolist() == (nnz >= thr).tolist()
    out = np.full(2, 7, np.uint32)
    ck.getnnz_csr(np.array([0, 0, 3], index), out, 1)
    assert out.tolist() == [0, 3]


def test_getnnz_wraps_to_32_bits():
    out = np.zeros(1, np.uint32)
    ck.getnnz_csr(np.array([0, 2**32 + 5], np.int64), out, 1)
    assert out.tolist() == [5]


@pytest.mark.parametrize("dtype", INTS)
def test_greater_than_or_equal(rng, dtype):
    nnz = rng.integers(0, 50, 1000).astype(dtype)
    for T in THREAD_COUNTS:
        for thr in (0, 1, 25, 49, 50):
            out = np.zeros(1000, np.uint8)
            ck.greater_than_or_equal(nnz, thr, out, T)
            assert out.tolist() == (nnz >= thr).astype(np.uint8).tolist()
    out = np.zeros(2, np.int8)
    ck.greater_than_or_equal(np.array([-1, 0], np.int32), 0, out, 1)
    assert out.tolist() == [0, 1]


def lane_sum(x, lanes):
    """The parallel path's float row sum: lane sums combined pairwise, then the tail."""
    x = np.asarray(x)
    t = x.dtype.type
    if len(x) < lanes:
        total = t(0)
        for v in x:
            total = t(total + v)
        return total
    body = len(x) - len(x) % lanes
    L = np.zeros(lanes, x.dtype)
    for b in range(0, body, lanes):
        L = L + x[b:b + lanes]
    if lanes == 8:
        total = ((L[0] + L[4]) + (L[2] + L[6])) + ((L[1] + L[5]) + (L[3] + L[7]))
    else:
        total = (L[0] + L[2]) + (L[1] + L[3])
    for v in x[body:]:
        total = t(total + v)
    return total


def serial_sum(x):
    t = x.dtype.type
    total = t(0)
    with np.errstate(over="ignore"):
        for v in x:
            total = t(total + v)
    return total


@pytest.mark.parametrize("dtype", NUMBERS)
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_get_count_at_least_threshold(rng, dtype, index):
    data, indptr = random_csr(rng, 200, dtype, index)
    rows = [data[indptr[i]:indptr[i + 1]] for i in range(200)]
    for thr in (0, 1, 5, 60):
        bound = np.array(thr).astype(dtype)
        serial = [serial_sum(r) >= bound for r in rows]
        out = np.zeros(200, bool)
        ck.get_count_at_least_threshold_csr(data, indptr, thr, out, 1)
        assert out.tolist() == serial
        for T in THREAD_COUNTS[2:]:
            out = np.zeros(200, bool)
            ck.get_count_at_least_threshold_csr(data, indptr, thr, out, T)
            if np.dtype(dtype).kind == "f":
                lanes = 8 if dtype == np.float32 else 4
                assert out.tolist() == [lane_sum(r, lanes) >= bound for r in rows]
            else:
                assert out.tolist() == serial


def test_get_count_edges():
    out = np.zeros(1, bool)
    indptr = np.array([0, 2], np.int32)
    ck.get_count_at_least_threshold_csr(np.array([2**31 - 1, 1], np.int32), indptr, 0, out, 1)
    assert out.tolist() == [False]
    ck.get_count_at_least_threshold_csr(np.array([2**31 - 1, 1], np.uint32), indptr, 0, out, 1)
    assert out.tolist() == [True]
    ck.get_count_at_least_threshold_csr(np.array([2**24, 0], np.float32), indptr, 2**24 + 1, out, 1)
    assert out.tolist() == [True]
    ck.get_count_at_least_threshold_csr(np.array([np.nan, 5], np.float64), indptr, 0, out, 1)
    assert out.tolist() == [False]
    empty = np.array([0, 0, 0], np.int64)
    for thr, want in ((0, True), (1, False), (2**31 - 1, False)):
        out = np.zeros(2, bool)
        ck.get_count_at_least_threshold_csr(np.zeros(0, np.int32), empty, thr, out, 2)
        assert out.tolist() == [want, want]
    out = np.zeros(0, bool)
    ck.get_count_at_least_threshold_csr(None, None, 1, out, 4)


def test_get_count_rows_come_from_the_output():
    # An indptr longer than output + 1 must not be followed past the output.
    data = np.ones(10, np.float32)
    indptr = np.arange(11, dtype=np.int32)
    for T in (1, 3, 8):
        buf = np.zeros(12, np.uint8)
        ck.get_count_at_least_threshold_csr(data, indptr, 1, buf[:6], T)
        assert buf.tolist() == [1] * 6 + [0] * 6


def test_row_count_errors():
    i4 = np.array([0, 1, 3], np.int32)
    raises(TypeError, "Expected at least 3 arguments, got 0", ck.getnnz_csr, output=np.zeros(2, np.uint32),
           num_threads=1)
    raises(TypeError, "Expected at least 5 arguments, got 1", ck.get_count_at_least_threshold_csr, np.zeros(3))
    raises(TypeError, "No matching signature found", ck.getnnz_csr, np.zeros(3, np.uint32),
           np.zeros(2, np.uint32), 1)
    raises(TypeError, "No matching signature found", ck.greater_than_or_equal, np.zeros(3), 0, np.zeros(3, bool), 1)
    raises(TypeError, "Function call with ambiguous argument types", ck.get_count_at_least_threshold_csr,
           np.zeros(3, np.int16), i4, 1, np.zeros(2, bool), 1)
    raises(ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'int'", ck.getnnz_csr, i4,
           np.zeros(2, np.int32), 1)
    raises(OverflowError, "can't convert negative value to unsigned int", ck.get_count_at_least_threshold_csr,
           np.zeros(3), i4, -1, np.zeros(2, bool), 1)
    raises(OverflowError, "value too large to convert to int", ck.getnnz_at_least_threshold_csr, i4, 2**31,
           np.zeros(2, bool), 1)
    info = raises(ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)",
                  ck.get_count_at_least_threshold_csr, np.zeros(3), i4, 1, np.zeros((2, 1), bool), 1)
    assert "korvel.x86_64_v2.corekit.get_count_at_least_threshold_csr" in traceback_names(info)
    # Sizes the kernels would read past.
    raises(ValueError, "indptr has 3 elements, but 4 are needed", ck.getnnz_csr, i4, np.zeros(3, np.uint32), 1)
    raises(ValueError, "nnz has 2 elements, but 3 are needed", ck.greater_than_or_equal, np.zeros(2, np.int32), 0,
           np.zeros(3, bool), 1)
    raises(ValueError, "data has 2 elements, but indptr ends at 3", ck.get_count_at_least_threshold_csr,
           np.zeros(2), i4, 1, np.zeros(2, bool), 1)


# ---- csr_hstack ------------------------------------------------------------------------


def hstack_inputs(rng, widths, rows, dtype, index):
    mats = [sp.random(rows, w, density=0.3, format="csr", dtype=np.float64, random_state=int(rng.integers(1e9)))
            for w in widths]
    for m in mats:
        m.data = (m.data * 100).astype(dtype)
        m.indices = m.indices.astype(index)
        m.indptr = m.indptr.astype(index)
    offsets = np.concatenate([[0], np.cumsum(widths)[:-1]]).astype(index)
    return mats, offsets


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("dtype, word", [(np.float32, np.uint32), (np.int32, np.uint32), (np.float64, np.uint64),
                                         (np.uint64, np.uint64)])
def test_csr_hstack_matches_scipy(rng, index, dtype, word):
    mats, offsets = hstack_inputs(rng, [5, 1, 0, 9, 3], 120, dtype, index)
    expected = sp.hstack(mats, format="csr")
    nnz = expected.nnz
    results = []
    for T in THREAD_COUNTS:
        data, indices, indptr = np.zeros(nnz, dtype), np.zeros(nnz, index), np.zeros(121, index)
        assert ck.csr_hstack(mats, offsets, data.view(word), indices, indptr, 120, T) is None
        assert indptr.tolist() == expected.indptr.tolist()
        assert indices.tolist() == expected.indices.tolist()
        assert data.tobytes() == expected.data.astype(dtype).tobytes()
        results.append(data.tobytes() + indices.tobytes() + indptr.tobytes())
    assert len(set(results)) == 1


@pytest.mark.parametrize("T", [1, 0, 3])
def test_csr_hstack_edges(T):
    a = sp.csr_matrix(np.array([[1, 0], [0, 2], [3, 3]], np.float32))
    b = sp.csr_matrix(np.array([[0, 4], [0, 0], [5, 0]], np.float32))
    # offsets[0] is ignored; only the first num_major rows are stacked.
    data, indices, indptr = np.zeros(4, np.uint32), np.zeros(4, np.int32), np.full(3, 9, np.int32)
    ck.csr_hstack([a, b], np.array([5, 10], np.int32), data, indices, indptr, 2, T)
    assert indptr.tolist() == [0, 2, 3]
    assert indices[:3].tolist() == [0, 11, 1]
    assert data.view(np.float32)[:3].tolist() == [1, 4, 2]
    # A single matrix: a copy of its rows, offsets never read.
    data, indices, indptr = np.zeros(5, np.uint32), np.zeros(5, np.int32), np.zeros(4, np.int32)
    ck.csr_hstack([a], None, data, indices, indptr, 3, T)
    assert indptr.tolist() == a.indptr.tolist() and indices[:4].tolist() == a.indices.tolist()
    # No rows: only indptr[0] is written.
    indptr = np.full(1, 9, np.int64)
    ck.csr_hstack([], np.zeros(0, np.int64), np.zeros(0, np.uint64), np.zeros(0, np.int64), indptr, 0, T)
    assert indptr.tolist() == [0]


def test_csr_hstack_errors(rng):
    mats, offsets = hstack_inputs(rng, [3, 4], 10, np.float32, np.int32)
    nnz = sum(m.nnz for m in mats)
    out = dict(data=np.zeros(nnz, np.uint32), indices=np.zeros(nnz, np.int32), indptr=np.zeros(11, np.int32))
    raises(TypeError, "csr_hstack() takes exactly 7 positional arguments (6 given)", ck.csr_hstack, mats, offsets,
           out["data"], out["indices"], out["indptr"], 10)
    raises(TypeError, "Expected at least 7 arguments, got 0", ck.csr_hstack, arrays=mats)
    raises(TypeError, "Function call with ambiguous argument types", ck.csr_hstack, mats, offsets,
           np.zeros(nnz, np.float32), out["indices"], out["indptr"], 10, 1)
    raises(TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)", ck.csr_hstack,
           tuple(mats), offsets, out["data"], out["indices"], out["indptr"], 10, 1)
    # The list test comes after the other arguments are bound.
    raises(OverflowError, "can't convert negative value to unsigned int", ck.csr_hstack, tuple(mats), offsets,
           out["data"], out["indices"], out["indptr"], 10, -1)
    raises(TypeError, "object of type 'NoneType' has no len()", ck.csr_hstack, None, offsets, out["data"],
           out["indices"], out["indptr"], 10, 1)
    ro = out["indptr"].copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        ck.csr_hstack(mats, offsets, out["data"], out["indices"], ro, 10, 1)

    class Bad:
        data = [1.0]
        indices = np.zeros(1, np.int32)
        indptr = np.zeros(11, np.int32)

    info = raises(TypeError, "Cannot convert list to numpy.ndarray", ck.csr_hstack, [mats[0], Bad()], offsets,
                  out["data"], out["indices"], out["indptr"], 10, 1)
    assert "korvel.x86_64_v2.corekit.csr_hstack" in traceback_names(info)
    Bad.data = None
    raises(TypeError, "Cannot convert NoneType to numpy.ndarray", ck.csr_hstack, [Bad()], offsets, out["data"],
           out["indices"], out["indptr"], 10, 1)

    class NoIndptr:
        data = np.zeros(1, np.float32)
        indices = np.zeros(1, np.int32)

    with pytest.raises(AttributeError):
        ck.csr_hstack([NoIndptr()], offsets, out["data"], out["indices"], out["indptr"], 10, 1)
    # What the copy would read or write past an array's end.
    raises(ValueError, "data has 1 elements, but %d are needed" % nnz, ck.csr_hstack, mats, offsets,
           np.zeros(1, np.uint32), out["indices"], out["indptr"], 10, 2)
    raises(ValueError, "indptr has 10 elements, but 11 are needed", ck.csr_hstack, mats, offsets, out["data"],
           out["indices"], np.zeros(10, np.int32), 10, 2)
    raises(ValueError, "arrays[0] does not hold 11 rows", ck.csr_hstack, mats, offsets, out["data"],
           out["indices"], np.zeros(12, np.int32), 11, 2)
    raises(ValueError, "arrays[0].data must be a C-contiguous 1-D array of 8-byte elements", ck.csr_hstack,
           mats, offsets, np.zeros(nnz, np.uint64), np.zeros(nnz, np.int32), out["indptr"], 10, 2)
    raises(ValueError, "arrays must hold a matrix when num_major is not 0", ck.csr_hstack, [], offsets,
           out["data"], out["indices"], out["indptr"], 10, 2)
    raises(ValueError, "offsets has 1 elements, but 2 are needed", ck.csr_hstack, mats, offsets[:1],
           out["data"], out["indices"], out["indptr"], 10, 2)


# ---- the other level's build --------------------------------------------------------------


def test_x86_64_v3_build_gives_the_same_results(rng):
    ck3 = load("korvel.x86_64_v3.corekit")
    assert ck3.__name__ == "korvel.x86_64_v3.corekit"
    arr = rng.integers(0, 40, 3001).astype(np.int64)
    w = rng.standard_normal(3001).astype(np.float32)
    data, indptr = random_csr(rng, 150, np.float32)
    mats, offsets = hstack_inputs(rng, [3, 4], 50, np.float32, np.int32)
    nnz = sum(m.nnz for m in mats)
    results = []
    for mod in (ck, ck3):
        got = []
        for T in (1, 3):
            c = np.zeros(40, np.float32)
            mod.weighted_bin_count(arr, w, c, T)
            out = np.zeros(150, bool)
            mod.get_count_at_least_threshold_csr(data, indptr, 2, out, T)
            d, i, p = np.zeros(nnz, np.uint32), np.zeros(nnz, np.int32), np.zeros(51, np.int32)
            mod.csr_hstack(mats, offsets, d, i, p, 50, T)
            got += [c.tobytes(), out.tobytes(), d.tobytes() + i.tobytes() + p.tobytes(),
                    mod.concatenate_dense([w, w[:7]], T).tobytes()]
        results.append(got)
    assert results[0] == results[1]


def test_function_table():
    names = ["has_all_zero_columns", "bin_count", "weighted_bin_count", "concatenate_dense",
             "concatenate_indptrs_int32", "concatenate_indptrs_int64", "parallel_subset_1d", "parallel_subset_2d",
             "getnnz_csr", "getnnz_at_least_threshold_csr", "get_count_at_least_threshold_csr",
             "greater_than_or_equal", "csr_hstack"]
    assert [k for k in vars(ck) if k in names] == names
    assert ck.__test__ == {}
    counts = {"has_all_zero_columns": 6, "bin_count": 4, "weighted_bin_count": 24, "parallel_subset_1d": 8,
              "parallel_subset_2d": 8, "getnnz_csr": 2, "getnnz_at_least_threshold_csr": 2,
              "get_count_at_least_threshold_csr": 12, "greater_than_or_equal": 4, "csr_hstack": 4}
    for name, n in counts.items():
        assert len(getattr(ck, name).__signatures__) == n
    assert list(ck.csr_hstack.__signatures__) == ["int|unsigned int", "int|unsigned long long",
                                                  "long long|unsigned int", "long long|unsigned long long"]
    assert "double|long long" in ck.get_count_at_least_threshold_csr.__signatures__
    assert "unsigned int|float" in ck.weighted_bin_count.__signatures__
