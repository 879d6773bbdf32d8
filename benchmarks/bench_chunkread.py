"""read_all_datasets against h5py on the same datasets of one HDF5 file in the
page cache: contiguous datasets (read_direct), raw chunks (a read_direct_chunk
loop) and variable-length strings (asstr()), with GB/s. A plain serial
os.preadv of the same bytes is shown as a reference: it reads and decodes
nothing else, so it is a floor for the time, not a rival."""
import argparse
import os
import struct
import tempfile
import time

import numpy as np

from common import ALL_THREADS, best_of, optional, parse_args, report
from korvel.x86_64_v3.chunkread import read_all_datasets

U64 = np.uint64
EMPTY = np.empty(0, U64)
PIECE = 1 << 25
RAW_READ = "serial os.preadv of the same bytes"


def write_file(h5py, path, scale, rng):
    """A contiguous float32 matrix, a gzip-chunked one and a string column."""
    rows = int(131072 * scale)
    with h5py.File(path, "w") as f:
        f.create_dataset("dense", data=rng.standard_normal((rows, 1024), dtype=np.float32))
        block = rng.standard_normal((rows, 1024), dtype=np.float32).round(2)
        f.create_dataset("chunked", data=block, chunks=(1024, 256), compression="gzip", compression_opts=1)
        n = int(4_000_000 * scale)
        words = np.array(["cell_%d_%s" % (j, "ACGT"[j % 4] * (j % 23)) for j in range(n)], dtype=object)
        f.create_dataset("barcodes", data=words, dtype=h5py.string_dtype())


def plain_pread(fd, ranges):
    """Serial positioned reads of (file offset, destination) ranges."""
    for offset, dest in ranges:
        view = memoryview(dest).cast("B")
        done = 0
        while done < len(view):
            got = os.preadv(fd, [view[done:done + PIECE]], offset + done)
            if got <= 0:
                raise OSError("short read")
            done += got


def string_ranges(fd, refs_offset, n):
    """The bytes a string read touches: the references and every collection."""
    refs = np.empty(n * 16, np.uint8)
    plain_pread(fd, [(refs_offset, refs)])
    addresses = np.unique(refs.reshape(n, 16)[:, 4:12].copy().view("<u8").ravel())
    ranges = [(refs_offset, refs)]
    for a in addresses[addresses != 0]:
        size = struct.unpack("<Q", os.pread(fd, 8, int(a) + 8))[0]
        ranges.append((int(a), np.empty(size, np.uint8)))
    return ranges


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--dir", default=tempfile.gettempdir(), help="where the temporary file goes")
    args = parse_args(ap)
    h5py = optional("h5py")
    if h5py is None:
        print("h5py is not installed: nothing to compare with")
        return
    scale = 0.05 if args.quick else 1.0
    path = os.path.join(args.dir, "bench_chunkread.h5")
    rng = np.random.default_rng(0)
    t0 = time.perf_counter()
    write_file(h5py, path, scale, rng)
    print(f"wrote {os.path.getsize(path) / 1e9:.2f} GB in {time.perf_counter() - t0:.0f} s to {path}")
    try:
        run(path, h5py)
    finally:
        os.remove(path)


def run(path, h5py):
    fd = os.open(path, os.O_RDONLY)
    f = h5py.File(path, "r")
    try:
        with open(path, "rb") as warm:  # into the page cache
            while warm.read(1 << 26):
                pass
        threads = sorted({1, max(1, ALL_THREADS // 2), ALL_THREADS})

        # Contiguous.
        dense = f["dense"]
        dest = np.empty(dense.shape, dense.dtype)
        offset = dense.id.get_offset()
        ours = {T: best_of(lambda T=T: read_all_datasets(fd, [dest], np.array([offset], U64), EMPTY, EMPTY, EMPTY,
                                                         EMPTY, EMPTY, EMPTY, 8, 8, T)) for T in threads}
        peer = np.empty_like(dest)
        peers = {"h5py read_direct": best_of(lambda: dense.read_direct(peer))}
        raw = {RAW_READ: best_of(lambda: plain_pread(fd, [(offset, peer)]))}
        assert np.array_equal(dest, peer)
        report(f"contiguous float32 {dense.shape}", ours, peers, nbytes=dest.nbytes, references=raw)

        # Chunks, balanced over the threads by bytes.
        ch = f["chunked"]
        infos = [ch.id.get_chunk_info(i) for i in range(ch.id.get_num_chunks())]
        bufs = [np.empty(i.size, np.uint8) for i in infos]
        c_off = np.array([i.byte_offset for i in infos], U64)
        c_size = np.array([i.size for i in infos], U64)
        c_dest = np.array([b.ctypes.data for b in bufs], U64)
        cum = np.concatenate([[0], np.cumsum(c_size)])

        def bounds(T):
            return np.searchsorted(cum, cum[-1] * np.arange(T + 1) / T).astype(U64)

        ours = {T: best_of(lambda T=T, b=bounds(T): read_all_datasets(fd, None, EMPTY, c_off, c_size, c_dest, b, EMPTY,
                                                                      EMPTY, 8, 8, T)) for T in threads}
        got = [b.copy() for b in bufs]
        peers = {"h5py read_direct_chunk loop": best_of(lambda: [ch.id.read_direct_chunk(i.chunk_offset) for i in infos])}
        raw = {RAW_READ: best_of(lambda: plain_pread(fd, [(i.byte_offset, b) for i, b in zip(infos, bufs)]))}
        assert all(np.array_equal(a, b) for a, b in zip(got, bufs))
        report(f"{len(infos)} gzip chunks", ours, peers, nbytes=int(cum[-1]), references=raw)

        # Variable-length strings.
        s = f["barcodes"]
        n, s_off = s.shape[0], s.id.get_offset()
        ranges = string_ranges(fd, s_off, n)
        nbytes = sum(b.nbytes for _, b in ranges)
        result = {}

        def ours_strings(T):
            result[T] = read_all_datasets(fd, None, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, np.array([s_off], U64),
                                          np.array([n], U64), 8, 8, T)

        ours = {T: best_of(lambda T=T: ours_strings(T)) for T in threads}
        strings = s.asstr()[()]
        peers = {"h5py asstr()[()]": best_of(lambda: s.asstr()[()], repeat=1)}
        raw = {RAW_READ + ", places known beforehand": best_of(lambda: plain_pread(fd, ranges))}
        o, d = result[ALL_THREADS][0][0], result[ALL_THREADS][1][0]
        for j in (0, 1, n // 2, n - 1):
            assert bytes(d[o[j]:o[j + 1]]).decode() == strings[j]
        report(f"{n} variable-length strings", ours, peers, nbytes=nbytes, references=raw)
    finally:
        f.close()
        os.close(fd)


if __name__ == "__main__":
    main()
