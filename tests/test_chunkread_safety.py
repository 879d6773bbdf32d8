"""read_all_datasets holds every item of large_fixed_arrays for the call,
whatever Python code an item's nbytes runs."""
import os

import numpy as np
import pytest

from conftest import load

cr = load("korvel.x86_64_v3.chunkread")

U64 = np.uint64
EMPTY = np.empty(0, U64)
holder = []


class EmptyingArray(np.ndarray):
    """Looking up nbytes empties the list that holds the arrays."""

    @property
    def nbytes(self):
        holder.clear()
        return np.ndarray.nbytes.__get__(self)


@pytest.mark.parametrize("threads", [1, 4])
def test_large_fixed_items_are_held_while_nbytes_runs(tmp_path, threads):
    content = bytes(range(256)) * 64
    path = tmp_path / "bytes.bin"
    path.write_bytes(content)
    first, second = np.zeros(3000, np.uint8), np.zeros(5000, np.uint8)
    holder[:] = [first.view(EmptyingArray), second.view(EmptyingArray)]
    fd = os.open(path, os.O_RDONLY)
    try:
        cr.read_all_datasets(fd, holder, np.array([100, 7000], U64), EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, 8, 8,
                             threads)
    finally:
        os.close(fd)
    assert holder == []
    assert first.tobytes() == content[100:3100]
    assert second.tobytes() == content[7000:12000]
