"""Timing helpers shared by the benchmark scripts."""
import atexit
import contextlib
import importlib
import os
import pathlib
import signal
import subprocess
import sys
import threading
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
# to handle. With an argument it says "ready" once it loops, so that a
# measurement beside it starts only then.
_BUSY_LOOP = """
import signal, sys, threading, os
signal.signal(signal.SIGINT, signal.SIG_IGN)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
if len(sys.argv) > 1:
    print("ready", flush=True)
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


def parse_args(parser, busy_thread_mode=None):
    """parser.parse_args() with the options every benchmark shares: --busy N
    runs N busy processes beside the benchmark for its whole duration, to
    reproduce a machine shared with other work. With busy_thread_mode (the
    text that says what the mode times) the script also takes --busy-thread,
    for busy_thread_report."""
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="run N single-threaded busy processes beside the benchmark")
    if busy_thread_mode:
        mode = busy_thread_mode.replace("%", "%%")  # argparse formats help with %
        parser.add_argument("--busy-thread", action="store_true",
                            help=f"time {mode} alone, beside a busy Python thread (called from the main thread and "
                            "from another one) and beside a busy process, instead of the comparison")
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


@contextlib.contextmanager
def busy_process():
    """One single-threaded busy process for the duration of the block, already
    looping when the block starts."""
    with subprocess.Popen([sys.executable, "-c", _BUSY_LOOP, "ready"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE) as proc:
        try:
            if not proc.stdout.readline():
                raise RuntimeError("the busy process ended before it looped")
            yield
        finally:
            proc.kill()


@contextlib.contextmanager
def busy_thread():
    """A pure-Python loop in another thread of this process for the duration
    of the block: it holds the interpreter lock whenever it can, as a Python
    task beside a kernel (a thread pool, a server) does."""
    running = True

    def loop():
        x = 0
        while running:
            x += 1

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    try:
        yield
    finally:
        running = False
        thread.join()


def _timed(fn, prepare=None):
    """The time of fn(), after prepare() (untimed) where given."""
    if prepare:
        prepare()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def _timed_in_thread(fn, prepare=None):
    """_timed(fn, prepare) run by a new thread while this one waits in join."""
    outcome = []

    def run():
        try:
            outcome.append(_timed(fn, prepare))
        except BaseException as exc:
            outcome.append(exc)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    return outcome[0]


# The most a busy Python thread beside a call may cost it, as a multiple of
# the call alone: called from another thread, and from the main thread (which
# must still take the lock now and then to answer Ctrl-C).
BUSY_THREAD_BOUNDS = {"another thread": 1.4, "the main thread": 1.6}


def busy_thread_report(title, call, threads, repeat=5, prepare=None):
    """Times call() (a kernel call on prepared inputs, at `threads` threads;
    prepare(), untimed, before each, resets inputs the call changes),
    best of `repeat`: alone; beside a busy Python thread, called from the main
    thread and from another thread; and beside a busy single-threaded process.
    Each round takes the four cases in turn, so that a change in the machine's
    load touches them all alike."""
    print(f"\n== {title}: beside a busy Python thread")
    extra = f"; {len(_busy)} busy process(es) beside every case (--busy)" if _busy else ""
    print(f"  {threads} thread(s) per call, switch interval {sys.getswitchinterval() * 1e3:g} ms, best of {repeat}, "
          f"{usable_cpus()} usable CPU(s), load average {os.getloadavg()[0]:.2f} at the start{extra}", flush=True)
    _timed(call, prepare)  # warm-up: the pool's threads, the first touch of the outputs
    best = {"alone": float("inf"), "the main thread": float("inf"), "another thread": float("inf"),
            "process": float("inf")}
    for _ in range(repeat):
        best["alone"] = min(best["alone"], _timed(call, prepare))
        with busy_thread():
            best["the main thread"] = min(best["the main thread"], _timed(call, prepare))
            best["another thread"] = min(best["another thread"], _timed_in_thread(call, prepare))
        with busy_process():
            best["process"] = min(best["process"], _timed(call, prepare))
    alone, process = best["alone"], best["process"]
    rows = [("alone", alone, "")]
    for caller in ("the main thread", "another thread"):
        t = best[caller]
        rows.append((f"beside a busy Python thread, called from {caller}", t,
                     f" = {t / alone:.2f}x alone, {t / process:.2f}x beside a busy process"))
    rows.append(("beside a busy process", process, f" = {process / alone:.2f}x alone"))
    for name, t, ratios in rows:
        print(f"  {name + ':':<58}{t * 1e3:9.1f} ms{ratios}")
    print(f"  load average {os.getloadavg()[0]:.2f} at the end")
    print("  => busy Python thread over alone: " + ", ".join(
        f"{best[caller] / alone:.2f}x from {caller} (bound {bound}x)" for caller, bound in BUSY_THREAD_BOUNDS.items())
          + f"; busy process over alone: {process / alone:.2f}x", flush=True)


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
