"""Timing helpers shared by the benchmark scripts."""
import os
import time

ALL_THREADS = os.cpu_count() or 1


def best_of(fn, repeat=3):
    """Best wall time of `repeat` calls, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def report(title, ours, peers, nbytes=None):
    """Prints our times at 1 and all threads and each peer's time ratio.

    ours: {threads: seconds}; peers: {name: seconds or None (not available)}.
    """
    print(f"\n== {title}")
    for threads, t in ours.items():
        line = f"  korvel, {threads:>3} thread(s): {t * 1e3:9.2f} ms"
        if nbytes:
            line += f"  {nbytes / t / 1e9:7.2f} GB/s"
        print(line)
    for name, t in peers.items():
        if t is None:
            print(f"  {name}: not installed, skipped")
            continue
        ratios = ", ".join(f"{t / o:6.1f}x at {n} thread(s)" for n, o in ours.items())
        print(f"  {name}: {t * 1e3:9.2f} ms -> korvel is {ratios}")


def optional(module):
    """Imports an optional peer, or returns None."""
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        return None
