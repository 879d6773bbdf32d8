"""The shared check of the *_safety suites: a caller's value used as an address
(an index, a pointer range, a map entry) that is out of range is refused with
ValueError naming the argument, on the serial path and with a team, and the
caller's inputs are left as they were."""
import numpy as np
import pytest

# The serial path and a team of several threads.
THREADS = (1, 4)


def assert_refused(call, inputs, match, threads=THREADS):
    """call(num_threads) must raise ValueError matching `match` for every
    thread count, and leave every array of `inputs` unchanged."""
    for t in threads:
        before = [np.array(a, copy=True) for a in inputs]
        with pytest.raises(ValueError, match=match):
            call(t)
        for a, b in zip(inputs, before):
            np.testing.assert_array_equal(a, b)


def check_case(cases, case):
    """Runs one entry of a suite's table: {case: (make, match)}, where make()
    gives (call, inputs) for assert_refused."""
    make, match = cases[case]
    call, inputs = make()
    assert_refused(call, inputs, match)


def broken(indptr, at, value):
    """A copy of an index pointer with entry `at` set to `value`."""
    p = np.array(indptr, copy=True)
    p[at] = value
    return p
