"""Timing helpers shared by the benchmark scripts."""
import os
import time


def usable_cpus():
    """The CPUs this process may run on (its affinity set, which taskset and
    container CPU sets narrow), or all CPUs where there is no affinity call."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# "All threads": as many as the process may actually run at once.
ALL_THREADS = usable_cpus()


def best_of(fn, repeat=3):
    """Best wall time of `repeat` calls, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def at_threads(values, fmt):
    return ", ".join(f"{fmt.format(v)} at {n} thread(s)" for n, v in values)


def report(title, ours, peers, nbytes=None, references=None):
    """Prints our times, then each peer's time and korvel's speed-up over it.

    ours: {threads: seconds}; peers: {name: seconds or None (not available)},
    each doing the same work as ours: the speed-up is the peer's time over
    ours (above 1 korvel is faster). A peer that runs on a chosen number of
    threads gives {threads: seconds} instead, and is compared with korvel at
    the same count only. references: {name: seconds} of simpler
    work on the same bytes (a raw read, a plain copy), a floor rather than a
    rival: shown as korvel's speed in percent of theirs.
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
        if isinstance(t, dict):
            for n, tn in t.items():
                print(f"  {name.format(threads=n)}: {tn * 1e3:9.2f} ms -> speed-up of korvel at {n} thread(s) "
                      f"(this time / korvel's): {tn / ours[n]:.1f}x")
            continue
        print(f"  {name}: {t * 1e3:9.2f} ms -> speed-up of korvel (this time / korvel's): "
              + at_threads([(n, t / o) for n, o in ours.items()], "{:.1f}x"))
    for name, t in (references or {}).items():
        print(f"  {name} (a reference, not the same work): {t * 1e3:9.2f} ms -> korvel's speed in percent of "
              "this one's: " + at_threads([(n, 100 * t / o) for n, o in ours.items()], "{:.0f}%"))


def optional(module):
    """Imports an optional peer, or returns None."""
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        return None
