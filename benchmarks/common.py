"""Timing helpers shared by the benchmark scripts."""
import atexit
import importlib
import os
import pathlib
import signal
import subprocess
import sys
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


# A busy process: one thread in a loop, until its standard input closes, which
# happens however the benchmark ends (even killed). Ctrl-C is the benchmark's
# to handle.
_BUSY_LOOP = """
import signal, sys, threading, os
signal.signal(signal.SIGINT, signal.SIG_IGN)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
while True:
    pass
"""
_busy = []


def _stop_busy():
    for proc in _busy:
        proc.kill()
    for proc in _busy:
        proc.wait()
    _busy.clear()


def _exit_on_sigterm(signum, frame):
    sys.exit(128 + signum)


def start_busy(count):
    """Starts `count` single-threaded busy processes that run until this one
    ends: at a normal exit, an exception, Ctrl-C or SIGTERM they are stopped
    at once, and if this process is killed they stop by themselves."""
    if count <= 0:
        return
    if not _busy:
        atexit.register(_stop_busy)
        if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _exit_on_sigterm)
    for _ in range(count):
        _busy.append(subprocess.Popen([sys.executable, "-c", _BUSY_LOOP], stdin=subprocess.PIPE))
    print(f"({count} single-threaded busy process(es) run beside this benchmark)", flush=True)


def parse_args(parser):
    """parser.parse_args() with the options every benchmark shares: --busy N
    runs N busy processes beside the benchmark for its whole duration, to
    reproduce a machine shared with other work."""
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="run N single-threaded busy processes beside the benchmark")
    args = parser.parse_args()
    start_busy(args.busy)
    return args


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
    if 1 in ours and len(ours) > 1:
        most = max(ours)
        print(f"  korvel at {most} thread(s) over 1 thread: {ours[1] / ours[most]:.2f}x")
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


def load_v4(name):
    """korvel.x86_64_v4.<name> where the CPU has the level, else the test build
    of the same source at a lower level, from tests/_built of the checkout
    whose package is imported (as the test suite does)."""
    try:
        return importlib.import_module(f"korvel.x86_64_v4.{name}")
    except ImportError as exc:
        if "does not provide" not in str(exc):
            raise
    import korvel
    built = pathlib.Path(korvel.__file__).resolve().parents[2] / "tests" / "_built"
    for level in ("x86_64_v3", "x86_64_v2"):
        if any((built / level).glob("_v4probe.*")):
            importlib.import_module("korvel." + level).__path__.append(str(built / level))
            print(f"({name}: the test build at {level.replace('_', '-')}; this CPU lacks x86-64-v4)", flush=True)
            return importlib.import_module(f"korvel.{level}.{name}")
    raise SystemExit(f"this CPU lacks x86-64-v4 and {built} holds no lower-level test build of {name}")


def optional(module):
    """Imports an optional peer, or returns None."""
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        return None
