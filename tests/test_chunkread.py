"""read_all_datasets: contiguous datasets, chunks and variable-length strings
read from an open HDF5 file at caller-given offsets, compared with h5py, plus
hand-built global-heap collections (valid and corrupted) and the retry policy
of the positioned reads."""
import errno
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import textwrap
import threading
import traceback

import numpy as np
import pytest

from conftest import load, run_python

h5py = pytest.importorskip("h5py")

cr = load("korvel.x86_64_v3.chunkread")
read = cr.read_all_datasets

U64 = np.uint64
EMPTY = np.empty(0, U64)
QUALNAME = "korvel.x86_64_v3.chunkread.read_all_datasets"
EOF_MESSAGE = "pread() reached unexpected EOF"


def u64(values):
    return np.array(list(values), dtype=U64)


def call(fd, *, large=(), chunks=(), vlen=(), sizes=(8, 8), threads=1, large_list=None):
    """Calls read_all_datasets.

    large: [(file_offset, destination array)]; chunks: [(file_offset,
    destination uint8 array)], split into `threads` contiguous runs; vlen:
    [(file_offset, num_strings)]; sizes: (offset_size, length_size).
    """
    arrays = [a for _, a in large] if large_list is None else large_list
    n = len(chunks)
    bounds = u64(n * t // threads for t in range(threads + 1)) if n else EMPTY
    offset_size, length_size = sizes
    return read(
        fd,
        arrays,
        u64(o for o, _ in large),
        u64(o for o, _ in chunks),
        u64(b.nbytes for _, b in chunks),
        u64(b.ctypes.data for _, b in chunks),
        bounds,
        u64(o for o, _ in vlen),
        u64(n for _, n in vlen),
        length_size,
        offset_size,
        threads,
    )


def strings(offsets, data):
    return [bytes(data[offsets[j]:offsets[j + 1]]) for j in range(len(offsets) - 1)]


@pytest.fixture
def open_fd():
    fds = []

    def opener(path):
        fds.append(os.open(path, os.O_RDONLY))
        return fds[-1]

    yield opener
    for fd in fds:
        os.close(fd)


# ---- files written by h5py ------------------------------------------------------

def vlen_values(n, rng):
    """n strings with empty ones, non-ASCII ones and some over 4 KiB."""
    out = []
    for j in range(n):
        k = j % 11
        if k == 0:
            out.append("")
        elif k == 5:
            out.append("é" * int(rng.integers(2100, 3000)))  # over 4 KiB of UTF-8
        else:
            out.append("s%d-" % j + "x" * int(rng.integers(0, 40)))
    return out


VLEN_COUNTS = (0, 1, 9999, 10000)


@pytest.fixture(scope="module")
def h5file(tmp_path_factory):
    rng = np.random.default_rng(7)
    path = str(tmp_path_factory.mktemp("h5") / "data.h5")
    with h5py.File(path, "w") as f:
        f["f32"] = rng.standard_normal((300, 17)).astype(np.float32)
        f["i64"] = rng.integers(-(2**62), 2**62, 5000)
        f["u8"] = rng.integers(0, 255, 3, dtype=np.uint8)  # fewer bytes than threads
        f.create_dataset("gz_f", data=rng.standard_normal((400, 30)), chunks=(37, 7), compression="gzip")
        f.create_dataset("gz_i", data=np.arange(100000, dtype=np.int32) % 97, chunks=(4096,), compression="gzip")
        for n in VLEN_COUNTS:
            f.create_dataset("s%d" % n, data=np.array(vlen_values(n, rng), dtype=object), dtype=h5py.string_dtype())
    return path


def h5_request(path):
    """Everything in the file as one request, with what h5py reads for it."""
    with h5py.File(path, "r") as f:
        offset_size, length_size = f.id.get_create_plist().get_sizes()
        large, expected_large = [], []
        for name in ("f32", "i64", "u8"):
            ds = f[name]
            large.append((ds.id.get_offset(), np.zeros(ds.shape, ds.dtype)))
            expected_large.append(ds[()])
        chunks, expected_chunks = [], []
        for name in ("gz_f", "gz_i"):
            ds = f[name]
            for i in range(ds.id.get_num_chunks()):
                info = ds.id.get_chunk_info(i)
                chunks.append((info.byte_offset, np.zeros(info.size, np.uint8)))
                expected_chunks.append(ds.id.read_direct_chunk(info.chunk_offset)[1])
        vlen, expected_vlen = [], []
        for n in VLEN_COUNTS:
            ds = f["s%d" % n]
            vlen.append((ds.id.get_offset() or 0, n))
            expected_vlen.append([s.encode() for s in ds.asstr()[()]])
    return dict(large=large, chunks=chunks, vlen=vlen, sizes=(offset_size, length_size)), (
        expected_large, expected_chunks, expected_vlen)


@pytest.fixture(scope="module")
def single_thread_result(h5file):
    req, _ = h5_request(h5file)
    fd = os.open(h5file, os.O_RDONLY)
    try:
        offsets, data = call(fd, **req, threads=1)
    finally:
        os.close(fd)
    return offsets, data


@pytest.mark.parametrize("threads", [1, 2, 3, 5, 8, 16, 40])
def test_h5py_file_matches_h5py(h5file, open_fd, threads, single_thread_result):
    req, (exp_large, exp_chunks, exp_vlen) = h5_request(h5file)
    offsets, data = call(open_fd(h5file), **req, threads=threads)
    for (_, got), exp in zip(req["large"], exp_large):
        np.testing.assert_array_equal(got, exp)
    for (_, got), exp in zip(req["chunks"], exp_chunks):
        assert got.tobytes() == exp
    assert len(offsets) == len(data) == len(VLEN_COUNTS)
    for o, d, exp in zip(offsets, data, exp_vlen):
        assert o.dtype == np.int64 and d.dtype == np.uint8 and o[0] == 0
        assert strings(o, d) == exp
        assert not d[o[-1]:].any()  # the tail after the strings is zeroed
    # Every thread count gives the same arrays as one thread, byte for byte.
    ref_offsets, ref_data = single_thread_result
    for a, b in zip(offsets + data, ref_offsets + ref_data):
        np.testing.assert_array_equal(a, b)


def test_zero_string_dataset_gives_one_offset(h5file, open_fd):
    # Its file offset is never read, so any value will do.
    offsets, data = call(open_fd(h5file), vlen=[(2**63, 0)])
    assert offsets[0].tolist() == [0] and data[0].size == 0


@pytest.mark.parametrize("sizes", [(4, 8), (4, 4), (8, 2)])
def test_short_offsets_and_lengths(tmp_path, open_fd, sizes):
    # With lengths shorter than 8 bytes, heap headers are padded to 16 bytes.
    path = str(tmp_path / "small.h5")
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(*sizes)
    values = ["", "a", "héllo", "z" * 5000, "", "tail"]
    with h5py.File(h5py.h5f.create(path.encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)) as f:
        f["a"] = np.arange(50.0)
        f.create_dataset("s", data=np.array(values, dtype=object), dtype=h5py.string_dtype())
    with h5py.File(path, "r") as f:
        assert f.id.get_create_plist().get_sizes() == sizes
        a_off, s_off = f["a"].id.get_offset(), f["s"].id.get_offset()
        expected = [s.encode() for s in f["s"].asstr()[()]]
    assert expected == [v.encode() for v in values]
    for threads in (1, 4):
        dest = np.zeros(50)
        offsets, data = call(open_fd(path), large=[(a_off, dest)], vlen=[(s_off, len(values))], sizes=sizes,
                             threads=threads)
        np.testing.assert_array_equal(dest, np.arange(50.0))
        assert strings(offsets[0], data[0]) == expected


# ---- hand-built collections -----------------------------------------------------

def heap_object(index, data, size=None):
    size = len(data) if size is None else size
    return struct.pack("<HHIQ", index, 1, 0, size) + data + b"\0" * (-len(data) % 8)


def collection(objects, size=None, pad=0):
    """A global-heap collection: header, then the objects, then `pad` bytes."""
    body = b"".join(objects) + b"\xAB" * pad
    size = 16 + len(body) if size is None else size
    return b"GCOL\x01\0\0\0" + struct.pack("<Q", size) + body


class RawFile:
    """Pieces placed at chosen offsets in a file of filler bytes."""

    def __init__(self, path):
        self.path = path
        self.parts = []

    def put(self, offset, data):
        self.parts.append((offset, data))
        return offset

    def refs(self, offset, refs):
        """(address, object index) pairs as 16-byte references."""
        return self.put(offset, b"".join(struct.pack("<IQI", 7, a, k) for a, k in refs))

    def write(self):
        end = max(o + len(d) for o, d in self.parts)
        buf = bytearray(b"\xCD" * end)
        for o, d in self.parts:
            buf[o:o + len(d)] = d
        with open(self.path, "wb") as f:
            f.write(buf)
        return self.path


@pytest.fixture
def raw(tmp_path):
    return RawFile(str(tmp_path / "raw.bin"))


def read_vlen(fd, refs_offset, n, threads=1):
    offsets, data = call(fd, vlen=[(refs_offset, n)], threads=threads)
    return strings(offsets[0], data[0]), offsets[0], data[0]


@pytest.mark.parametrize("threads", [1, 3])
def test_object_forms(raw, open_fd, threads):
    objs = [
        heap_object(1, b"plain"),
        heap_object(2, b"nul\0"),       # one trailing NUL dropped
        heap_object(3, b"two\0\0"),     # only one of two dropped
        heap_object(4, b""),            # size 0
        heap_object(5, b"\0"),          # only a NUL
    ]
    raw.put(4096, collection(objs))
    refs = [(4096, 5), (4096, 1), (0, 1), (4096, 2), (4096, 3), (4096, 4), (4096, 0)]
    raw.refs(64, refs)
    got, offsets, data = read_vlen(open_fd(raw.write()), 64, len(refs), threads)
    assert got == [b"", b"plain", b"", b"nul", b"two\0", b"", b""]
    assert data.size == len(collection(objs))
    assert not data[offsets[-1]:].any()


def test_reverse_order_free_space_and_several_collections(raw, open_fd):
    # Collection A holds its objects in reverse order and free space (index
    # 0) before a last object, which is therefore not found.
    a = raw.put(8192, collection([heap_object(2, b"A-two"), heap_object(1, b"A-one"),
                                  heap_object(0, b"\0" * 24), heap_object(3, b"A-hidden")]))
    b = raw.put(1024, collection([heap_object(1, b"B-one"), heap_object(2, b"B-two" * 1000)]))
    c = raw.put(20480, collection([heap_object(7, b"C-seven")], pad=40))
    zero_size = raw.put(30000, collection([heap_object(1, b"never read")], size=0))
    refs = [(c, 7), (a, 1), (b, 2), (a, 2), (a, 3), (b, 1), (zero_size, 1), (c, 1)]
    raw.refs(64, refs)
    fd = open_fd(raw.write())
    for threads in (1, 2, 3, 8):
        got, offsets, data = read_vlen(fd, 64, len(refs), threads)
        assert got == [b"C-seven", b"A-one", b"B-two" * 1000, b"A-two", b"", b"B-one", b"", b""]
        sizes = [struct.unpack_from("<Q", raw.parts[i][1], 8)[0] for i in range(3)]
        assert data.size == sum(sizes)
        assert not data[offsets[-1]:].any()


def test_missing_object_never_takes_an_earlier_collections_entry(raw, open_fd):
    # One thread walks both collections; object 5 exists only in the first.
    first = raw.put(1024, collection([heap_object(5, b"first-five")]))
    second = raw.put(2048, collection([heap_object(1, b"second-one")]))
    raw.refs(64, [(first, 5), (second, 5), (second, 1)])
    got, _, _ = read_vlen(open_fd(raw.write()), 64, 3, threads=1)
    assert got == [b"first-five", b"", b"second-one"]


def test_large_and_small_datasets_decode_alike(raw, open_fd):
    # 10000 references are split over the threads and gathered in parallel;
    # 9999 are read by one thread: the strings agree.
    coll = raw.put(1 << 20, collection([heap_object(k, b"v%d" % k) for k in range(1, 10001)]))
    idx = np.random.default_rng(3).permutation(10000)  # each string its own object, any order
    refs = [(coll if k % 17 else 0, int(k)) for k in idx]
    raw.refs(64, refs)
    fd = open_fd(raw.write())
    expected = [b"" if (a == 0 or k == 0) else b"v%d" % k for a, k in refs]
    for threads in (1, 7):
        offsets, data = call(fd, vlen=[(64, 10000), (64, 9999)], threads=threads)
        assert strings(offsets[0], data[0]) == expected
        assert strings(offsets[1], data[1]) == expected[:9999]


# Corrupted files: each must raise or give empty strings, never crash or
# write outside the arrays (run under AddressSanitizer).
def corrupt_cases():
    big = 2**64 - 1
    return {
        # reference object indices beyond 16 bits, up to 2**32 - 1
        "huge object index": ([heap_object(1, b"ok")], [(None, 1), (None, 0xFFFFFFFF), (None, 65536)],
                              [b"ok", b"", b""]),
        "object size past the collection": ([heap_object(1, b"ok"), heap_object(2, b"x", size=big)],
                                            [(None, 1), (None, 2)], [b"ok", b""]),
        "object one byte past the collection": (([heap_object(1, b"abcd")], 35), [(None, 1)], [b""]),
        "object ending at the collection end": (([heap_object(1, b"abcd")], 36), [(None, 1)], [b"abcd"]),
        "collection smaller than two headers": (([heap_object(1, b"ok")], 31), [(None, 1)], [b""]),
        "shared object that fits": ([heap_object(1, b"ab"), heap_object(0, b"\0" * 64)],
                                    [(None, 1), (None, 1)], [b"ab", b"ab"]),
        "shared object past the data": ([heap_object(1, b"y" * 100)], [(None, 1)] * 3,
                                        ValueError("exceed its global heap collections")),
        "collection past the end of the file": (([heap_object(1, b"ok")], 1 << 40), [(None, 1)],
                                                OSError(EOF_MESSAGE)),
        "collection size near 2**64": (([heap_object(1, b"ok")], big), [(None, 1)], OSError(EOF_MESSAGE)),
        "address near 2**64": ([heap_object(1, b"ok")], [(big, 1)], OSError("pread() failed: ")),
        "address past the end of the file": ([heap_object(1, b"ok")], [(1 << 40, 1)], OSError(EOF_MESSAGE)),
    }


@pytest.mark.parametrize("case", list(corrupt_cases()))
@pytest.mark.parametrize("threads", [1, 4])
def test_corrupted_collections(raw, open_fd, case, threads):
    objects, refs, expected = corrupt_cases()[case]
    size = None
    if isinstance(objects, tuple):
        objects, size = objects
    addr = raw.put(4096, collection(objects, size=size))
    raw.refs(64, [(addr if a is None else a, k) for a, k in refs])
    fd = open_fd(raw.write())
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected).replace("(", r"\(").replace(")", r"\)")):
            read_vlen(fd, 64, len(refs), threads)
    else:
        got, offsets, data = read_vlen(fd, 64, len(refs), threads)
        assert got == expected
        assert not data[offsets[-1]:].any()


def test_overlapping_collections_are_refused(raw, open_fd):
    raw.put(4096, collection([heap_object(1, b"one")], size=200))
    raw.put(4160, collection([heap_object(1, b"two")]))
    raw.refs(64, [(4096, 1), (4160, 1)])
    raw.put(8192, b"end")
    with pytest.raises(ValueError, match="overlaps"):
        read_vlen(open_fd(raw.write()), 64, 2)


def test_four_byte_length_size_object_size_at_its_limit(raw, open_fd):
    obj = struct.pack("<HHII", 1, 1, 0, 0xFFFFFFFF) + b"zz" + b"\0" * 6
    body = obj + struct.pack("<HHII", 2, 1, 0, 3) + b"abc" + b"\0" * 5
    coll = b"GCOL\x01\0\0\0" + struct.pack("<I", 12 + len(body)) + body
    raw.put(4096, coll)
    raw.put(64, struct.pack("<IQI", 1, 4096, 1) + struct.pack("<IQI", 1, 4096, 2))
    offsets, data = call(open_fd(raw.write()), vlen=[(64, 2)], sizes=(8, 4))
    assert strings(offsets[0], data[0]) == [b"", b""]  # the walk stops at the first object


# ---- contiguous datasets and chunks -----------------------------------------------

@pytest.fixture
def blob(tmp_path):
    data = np.random.default_rng(1).integers(0, 256, 100_003, dtype=np.uint8)
    path = tmp_path / "blob.bin"
    data.tofile(path)
    return str(path), data


@pytest.mark.parametrize("threads", [1, 2, 7, 16])
def test_ranges_and_chunk_shares(blob, open_fd, threads):
    path, data = blob
    fd = open_fd(path)
    whole = np.zeros(data.size, np.uint8)             # ends exactly at the end of the file
    tiny = np.zeros(3, np.uint8)                       # fewer bytes than threads
    empty = np.zeros(0, np.uint8)                      # 0 bytes: never read
    as_f8 = np.zeros(1000, np.float64)
    chunks = [(o, np.zeros(s, np.uint8)) for o, s in [(5, 100), (99_000, 1003), (0, 0), (777, 4096)]]
    call(fd, large=[(0, whole), (17, tiny), (10, empty), (50, as_f8)], chunks=chunks, threads=threads)
    np.testing.assert_array_equal(whole, data)
    np.testing.assert_array_equal(tiny, data[17:20])
    assert as_f8.tobytes() == data[50:8050].tobytes()
    for o, b in chunks:
        np.testing.assert_array_equal(b, data[o:o + b.size])


def test_threads_with_empty_or_decreasing_boundaries_read_nothing(blob, open_fd):
    path, data = blob
    dests = [np.zeros(10, np.uint8) for _ in range(3)]
    bounds = u64([0, 1, 1, 0, 0])  # thread 1 empty, thread 2 decreasing
    read(open_fd(path), None, EMPTY, u64([0, 10, 20]), u64([10] * 3), u64(d.ctypes.data for d in dests), bounds,
         EMPTY, EMPTY, 8, 8, 4)
    np.testing.assert_array_equal(dests[0], data[:10])
    assert not dests[1].any() and not dests[2].any()


def test_end_of_file_and_closed_descriptor(blob, open_fd):
    path, data = blob
    fd = open_fd(path)
    dest = np.zeros(data.size + 1, np.uint8)
    with pytest.raises(OSError, match=r"^pread\(\) reached unexpected EOF$"):
        call(fd, large=[(0, dest)], threads=3)
    with pytest.raises(OSError, match=r"^pread\(\) reached unexpected EOF$"):
        call(fd, chunks=[(data.size - 5, np.zeros(6, np.uint8))])
    with pytest.raises(OSError, match=r"^pread\(\) reached unexpected EOF$"):
        call(fd, vlen=[(data.size - 16, 2)])
    # A high number: the guard's socket pair takes the lowest free ones.
    closed = 987
    with pytest.raises(OSError):
        os.fstat(closed)
    with pytest.raises(OSError) as info:
        call(closed, large=[(0, np.zeros(4, np.uint8))], threads=2)
    assert str(info.value) == "pread() failed: " + os.strerror(errno.EBADF)
    # Nothing to read: the descriptor is never touched.
    offsets, data = call(closed, large=[(0, np.zeros(0))], chunks=[(0, np.zeros(0, np.uint8))], vlen=[(0, 0)])
    assert offsets[0].tolist() == [0] and data[0].size == 0


def test_failure_in_bulk_reads_stops_later_phases(raw, open_fd):
    # The references name a collection at an impossible address: had the
    # collection phase run after the failed bulk read, its own failure would
    # have been the one reported.
    raw.refs(64, [(2**64 - 1, 1)] * 3)
    raw.put(200, b"x" * 8)
    with pytest.raises(OSError, match="EOF"):
        call(open_fd(raw.write()), large=[(204, np.zeros(8, np.uint8))], vlen=[(64, 3)], threads=2)
    with pytest.raises(OSError, match="Invalid argument"):
        call(open_fd(raw.path), vlen=[(64, 3)], threads=2)


def test_nothing_to_do(open_fd, blob):
    assert read(-1, None, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, 8, 8, 3) == ([], [])
    assert read(-1, [], EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, 8, 8, 1) == ([], [])
    # More logical shares than the team is allowed to have.
    path, data = blob
    dest = np.zeros(5000, np.uint8)
    call(open_fd(path), large=[(0, dest)], threads=5000)
    np.testing.assert_array_equal(dest, data[:5000])


# ---- argument checks ------------------------------------------------------------------

def args(**over):
    a = dict(fd=-1, large_fixed_arrays=None, large_fixed_file_offsets=EMPTY, chunk_file_offsets=EMPTY,
             chunk_byte_sizes=EMPTY, chunk_destinations=EMPTY, chunk_thread_boundaries=EMPTY,
             vlen_file_offsets=EMPTY, vlen_num_strings=EMPTY, length_size=8, offset_size=8, num_threads=1)
    a.update(over)
    return a


RO = np.zeros(1, U64)
RO.flags.writeable = False

ARG_ERRORS = [
    (dict(num_threads=0), ValueError, "num_threads must be at least 1"),
    (dict(length_size=9), ValueError, "length_size must be at most 8"),
    (dict(offset_size=16), ValueError, "offset_size must be at most 8"),
    (dict(length_size=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(fd=2**31), OverflowError, "value too large to convert to int"),
    (dict(chunk_file_offsets=np.zeros(1, np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned long long' but got 'long long'"),
    (dict(vlen_num_strings=np.zeros((1, 1), U64)), ValueError,
     r"Buffer has wrong number of dimensions \(expected 1, got 2\)"),
    (dict(vlen_file_offsets=RO), ValueError, "read-only"),
    (dict(chunk_thread_boundaries=u64([0, 1]), num_threads=2), ValueError, "chunk_thread_boundaries has 2 elements, but 3 are needed"),
    (dict(num_threads=1, chunk_thread_boundaries=u64([0, 2]), chunk_file_offsets=u64([0, 0]),
          chunk_byte_sizes=u64([0])), ValueError, "chunk_byte_sizes has 1 elements, but 2 are needed"),
    (dict(vlen_file_offsets=u64([0, 0]), vlen_num_strings=u64([1])), ValueError, "vlen_num_strings has 1"),
    (dict(vlen_file_offsets=u64([0]), vlen_num_strings=u64([2**32])), ValueError, r"must be below 2\*\*32"),
    (dict(large_fixed_file_offsets=u64([0])), TypeError, "'NoneType' object is not subscriptable"),
    (dict(large_fixed_file_offsets=u64([0, 0]), large_fixed_arrays=[np.zeros(1)]), ValueError,
     "large_fixed_arrays has 1 items, but 2 are needed"),
    (dict(large_fixed_file_offsets=u64([0]), large_fixed_arrays=[[1, 2]]), TypeError,
     "Cannot convert list to numpy.ndarray"),
    (dict(large_fixed_file_offsets=u64([0]), large_fixed_arrays=[None]), AttributeError, "nbytes"),
    (dict(large_fixed_file_offsets=u64([0]), large_fixed_arrays=[RO]), ValueError,
     r"large_fixed_arrays\[0\] is read-only"),
    (dict(large_fixed_file_offsets=u64([0]), large_fixed_arrays=[np.zeros((4, 4))[:, 1]]), ValueError,
     r"large_fixed_arrays\[0\] is not C-contiguous"),
]


@pytest.mark.parametrize("over,exc,message", ARG_ERRORS)
def test_argument_errors(over, exc, message):
    with pytest.raises(exc, match=message) as info:
        read(**args(**over))
    names = [f.name for f in traceback.extract_tb(info.tb)]
    assert names[-1] == QUALNAME


def test_list_type_test_has_no_traceback_entry_and_comes_after_binding():
    with pytest.raises(TypeError) as info:
        read(**args(large_fixed_arrays=(np.zeros(1),)))
    assert str(info.value) == "Argument 'large_fixed_arrays' has incorrect type (expected list, got tuple)"
    assert QUALNAME not in [f.name for f in traceback.extract_tb(info.tb)]
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        read(**args(large_fixed_arrays=(), vlen_num_strings=np.zeros(1, np.int32)))
    with pytest.raises(TypeError, match=r"takes exactly 12 positional arguments \(3 given\)"):
        read(1, 2, 3)


def test_items_are_checked_before_anything_is_read(blob, open_fd):
    path, _ = blob
    dest = np.zeros(8, np.uint8)
    with pytest.raises(TypeError, match="Cannot convert"):
        call(open_fd(path), large=[(0, dest), (0, "x")], chunks=[(0, dest)])
    assert not dest.any()
    # Items beyond the offsets are ignored; 0-byte items need no checks.
    ro_empty = np.zeros(0)
    ro_empty.flags.writeable = False
    call(open_fd(path), large=[(0, ro_empty)], large_list=[ro_empty, "ignored"])


# ---- interrupt guard wiring -------------------------------------------------------

class Recorder:
    """Records the guard's calls of the module's socketpair and set_wakeup_fd."""

    def __init__(self, monkeypatch):
        self.events, self.pairs = [], []
        real_pair, real_wakeup = cr.socketpair, cr.set_wakeup_fd

        def socketpair():
            r, w = real_pair()
            self.pairs.append((r, w))
            self.events.append(("pair", w.fileno()))
            return r, w

        def set_wakeup_fd(fd):
            self.events.append(("wakeup", fd))
            return real_wakeup(fd)

        monkeypatch.setattr(cr, "socketpair", socketpair)
        monkeypatch.setattr(cr, "set_wakeup_fd", set_wakeup_fd)

    def all_closed(self):
        return all(s.fileno() == -1 for pair in self.pairs for s in pair)


def test_guard_restores_wakeup_fd_after_success_and_failure(monkeypatch, blob, open_fd):
    path, _ = blob
    fd = open_fd(path)
    rec = Recorder(monkeypatch)
    a, b = socket.socketpair()
    a.setblocking(False)
    previous = signal.set_wakeup_fd(a.fileno())
    try:
        call(fd, large=[(0, np.zeros(4, np.uint8))])
        with pytest.raises(OSError):
            call(fd, large=[(10**9, np.zeros(4, np.uint8))])
        assert signal.set_wakeup_fd(a.fileno()) == a.fileno()
        w1, w2 = (w for _, w in rec.events[0::3])
        assert rec.events == [("pair", w1), ("wakeup", w1), ("wakeup", a.fileno()),
                              ("pair", w2), ("wakeup", w2), ("wakeup", a.fileno())]
        assert rec.all_closed()
        # Argument failures raise before the guard is set up.
        rec.events.clear()
        with pytest.raises(ValueError):
            call(fd, threads=0)
        with pytest.raises(TypeError):
            call(fd, large=[(0, "x")])
        assert rec.events == []
    finally:
        signal.set_wakeup_fd(previous)
        a.close()
        b.close()


def test_guard_from_another_thread_leaves_wakeup_fd_alone(monkeypatch, blob, open_fd):
    path, data = blob
    fd = open_fd(path)
    rec = Recorder(monkeypatch)
    dest = np.zeros(100, np.uint8)
    errors = []

    def work():
        try:
            call(fd, large=[(0, dest)], threads=2)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert not errors
    np.testing.assert_array_equal(dest, data[:100])
    assert [e[0] for e in rec.events] == ["pair"]
    assert rec.all_closed()


def test_module_namespace():
    assert cr.__test__ == {}
    assert cr.threading is threading
    assert cr.set_wakeup_fd is signal.set_wakeup_fd and cr.socketpair is socket.socketpair


# ---- retries, through a shim over pread ----------------------------------------------

SHIM_SOURCE = os.path.join(os.path.dirname(__file__), "native", "pread_shim.c")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler for the pread shim")
    out = str(tmp_path_factory.mktemp("shim") / "pread_shim.so")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", out, SHIM_SOURCE, "-ldl"], check=True)
    return out


SHIM_DRIVER = textwrap.dedent("""
    import ctypes, json, os, sys
    import numpy as np
    sys.path[:0] = {paths!r}
    from conftest import load
    cr = load("korvel.x86_64_v3.chunkread")
    fd = os.open({path!r}, os.O_RDONLY)
    os.dup2(fd, 200)
    dest = np.zeros({nbytes}, np.uint8)
    E = np.empty(0, np.uint64)
    try:
        cr.read_all_datasets(200, [dest], np.array([0], np.uint64), E, E, E, E, E, E, 8, 8, 1)
        outcome = "ok"
    except OSError as exc:
        outcome = str(exc)
    stats = (ctypes.c_long * 4)()
    ctypes.CDLL(None).shim_stats(stats)
    expected = np.fromfile({path!r}, np.uint8, count={nbytes})
    print(json.dumps(dict(outcome=outcome, stats=list(stats), equal=bool((dest == expected).all()))))
""")


def run_shim(shim, path, nbytes, **env):
    code = SHIM_DRIVER.format(paths=[os.path.dirname(__file__)],
                              path=path, nbytes=nbytes)
    preload = " ".join(p for p in [os.environ.get("LD_PRELOAD", ""), shim] if p)
    full = {"LD_PRELOAD": preload, "SHIM_FD": "200", **{k: str(v) for k, v in env.items()}}
    proc = run_python(code, env=full)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def pauses(ms):
    return [len(ms), sum(ms)]


@pytest.mark.parametrize("err,fails,outcome,pause_list", [
    (errno.EAGAIN, 50, "ok", list(range(2, 52))),
    (errno.EAGAIN, 51, "pread() failed: " + os.strerror(errno.EAGAIN), list(range(2, 52))),
    (errno.EIO, 6, "ok", [20, 40, 80, 160, 320, 640]),
    (errno.EIO, 7, "pread() failed: " + os.strerror(errno.EIO), [20, 40, 80, 160, 320, 640]),
    (errno.EINTR, 200, "ok", []),
    (errno.EACCES, 1, "pread() failed: " + os.strerror(errno.EACCES), []),
])
def test_retry_policy(shim, blob, err, fails, outcome, pause_list):
    path, _ = blob
    r = run_shim(shim, path, 1000, SHIM_ERRNO=err, SHIM_FAILS=fails)
    assert r["outcome"] == outcome
    assert r["stats"][1:3] == pauses(pause_list)
    if outcome == "ok":
        assert r["equal"]


def test_short_pieces_and_32_mib_pieces(shim, blob, tmp_path):
    path, data = blob
    r = run_shim(shim, path, data.size, SHIM_MAXREAD=997)
    assert r["outcome"] == "ok" and r["equal"]
    assert r["stats"][0] == -(-data.size // 997)
    big = str(tmp_path / "sparse.bin")
    with open(big, "wb") as f:
        f.truncate((1 << 25) * 2 + 5)
    r = run_shim(shim, big, (1 << 25) * 2 + 5)
    assert r["outcome"] == "ok" and r["equal"]
    assert r["stats"][0] == 3 and r["stats"][3] == 1 << 25
