"""Calls from real programs' processes: children forked after multi-threaded
calls, interpreters that exit while a daemon thread is inside a call, and a
caller bound to one CPU. Each case runs in a fresh interpreter, so that a
crash or a hang fails one test instead of the run."""
import json
import os
import pathlib
import signal
import textwrap

import pytest

from conftest import V4_LEVEL, run_python

ROOT = pathlib.Path(__file__).resolve().parent.parent
CPUS = len(os.sched_getaffinity(0))

# The x86-64-v4 modules where the CPU lacks the level: their lower-level builds.
V4_STANDINS = f"""
import sys, importlib
if {V4_LEVEL!r} != "x86_64_v4":
    for _name in ("nearscan", "graphpart"):
        sys.modules["korvel.x86_64_v4." + _name] = importlib.import_module("korvel.{V4_LEVEL}." + _name)
"""

# k-means of the rows of X (the scalable start), on fresh outputs.
KMEANS = """
import numpy as np
from korvel.x86_64_v3 import centroidfit

def kmeans(X, k, threads, iterations=25, seed=0):
    n, d = X.shape
    labels, C, Cn = np.zeros(n, np.uint32), np.empty((k, d), np.float32), np.empty((k, d), np.float32)
    sizes, md, norms = np.empty(k, np.uint32), np.empty(n, np.float32), np.empty(n, np.float32)
    runs = centroidfit.centroidfit(X, labels, C, Cn, sizes, md, norms, True, 5, iterations, 1e-4, 2.0, 1024, seed,
                                   True, threads)
    return labels, np.ascontiguousarray(C if runs % 2 == 0 else Cn), sizes, norms
"""

# The example's chain from counts to layouts (every step but its checks,
# which call scikit-learn), and the quick tour's printout (format checks,
# group sums, trimmed-mean scaling, doublets): the results by name.
PIPELINE = V4_STANDINS + f"""
import contextlib, io, runpy
import numpy as np
from korvel.x86_64_v4 import graphpart, nearscan
ex = runpy.run_path({str(ROOT / "examples" / "analysis.py")!r})
tour = runpy.run_path({str(ROOT / "examples" / "quickstart.py")!r})["main"]

def printed(fn):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        fn()
    return out.getvalue()

def pipeline(threads, cells=900):
    tour.__globals__["THREADS"] = threads
    X, cell_type, batch, _, _ = ex["simulate"](cells, seed=0, threads=threads)
    keep = ex["quality_control"](X, 0.15, 100, threads)
    X, cell_type, batch = X[keep], cell_type[keep], batch[keep]
    data, row_sums = ex["log_normalize"](X, threads)
    hvg = ex["highly_variable_genes"](X, batch, 300, threads)
    Xn = ex["sp"].csr_matrix((data, X.indices, X.indptr), shape=X.shape)[:, hvg]
    Xn.sort_indices()
    pcs, _ = ex["principal_components"](Xn, 10, threads)
    z = ex["harmony"](pcs, batch, threads)
    search = ex["Search"](nearscan, z, threads, 8)
    nb, dist = search.self_neighbors(ex["NUM_NEIGHBORS"])
    G = ex["shared_neighbor_graph"](nb, threads)
    community, _ = ex["communities"](graphpart, G, nb)
    _, best, confidence = ex["transfer_labels"](lambda Y: ex["Search"](nearscan, Y, threads, 8), z, batch,
                                                cell_type, threads)
    return dict(keep=keep, data=data, row_sums=row_sums, hvg=hvg, pcs=pcs, z=z, nb=nb, dist=dist,
                G=G.data, community=community, best=best, confidence=confidence,
                # A team's layout depends on timing: one thread's is reproducible.
                umap=ex["umap_layout"](pcs, nb, dist, 1, epochs=50),
                umap_team_finite=np.isfinite(ex["umap_layout"](pcs, nb, dist, threads, epochs=50)).all(),
                pacmap=ex["pacmap_layout"](pcs, nb, dist, threads), tour=printed(tour))

def same(a, b):
    return a.keys() == b.keys() and a["tour"] == b["tour"] and all(
        np.array_equal(a[k], b[k], equal_nan=True) for k in a if k != "tour")
"""


def test_a_forked_child_runs_every_call_as_its_parent():
    # The parent's calls leave helpers and team members behind; the child has
    # none of them and must start its own, at any thread count.
    proc = run_python(PIPELINE + textwrap.dedent("""
        import os, signal
        counts = (1, 8, 64)
        before = {t: pipeline(t) for t in counts}
        pid = os.fork()
        if pid == 0:
            signal.alarm(240)
            os._exit(0 if all(same(pipeline(t), before[t]) for t in counts) else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """), timeout=600)
    assert proc.stdout.split() == ["0"], "the child differed (3), hung (-14) or crashed:\n" + proc.stderr


def test_every_page_example_runs_in_a_forked_child():
    # Every module's examples, run once in the parent and then in a child.
    pages = sorted(p for p in (ROOT / "docs").glob("*.md") if p.stem != "analysis")  # its checks use scikit-learn
    proc = run_python(V4_STANDINS + textwrap.dedent(f"""
        import contextlib, io, os, re, signal
        BLOCK = re.compile(r"^```python\\n(.*?)^```", re.S | re.M)
        def run_pages():
            for page in {[str(p) for p in pages]!r}:
                namespace = {{"__name__": "docs"}}
                with contextlib.redirect_stdout(io.StringIO()):
                    for block in BLOCK.findall(open(page).read()):
                        exec(compile(block, page, "exec"), namespace)
        run_pages()
        pid = os.fork()
        if pid == 0:
            signal.alarm(300)
            run_pages()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """), timeout=600)
    assert proc.stdout.split() == ["0"], "the child failed, hung (-14) or crashed:\n" + proc.stderr


def test_a_fork_pool_of_workers_gives_the_parents_results():
    # multiprocessing's fork start method, its pool made after the parent ran
    # the calls that use SciPy's BLAS on teams of 8.
    proc = run_python(V4_STANDINS + KMEANS + textwrap.dedent("""
        import multiprocessing as mp
        from korvel.x86_64_v2 import lowrank
        from korvel.x86_64_v3 import harmonize
        from korvel.x86_64_v4 import nearscan
        import scipy.sparse as sp

        def work(task):
            threads, seed = task
            rng = np.random.default_rng(seed)
            X = rng.standard_normal((600, 12)).astype(np.float32)
            X[300:] += 4
            n, k = X.shape[0], 6
            labels, C, sizes, norms = kmeans(X, k, threads, seed=seed)
            order = np.argsort(labels, kind="stable").astype(np.uint32)
            Xs = np.ascontiguousarray(X[order])
            nb, dist = np.empty((n, 10), np.uint32), np.empty((n, 10), np.float32)
            nearscan.nearscan_self(Xs, order, C, sizes, nb, dist, np.ascontiguousarray(norms[order]),
                                   np.empty((n, 3), np.float32), np.empty((n, 3), np.uint32),
                                   10, 3, 256, 256, True, threads)
            A = sp.random(n, 80, 0.2, "csr", np.float32, rng)
            A.sort_indices()
            Ac = A.tocsc()
            pcs = np.empty((n, 5), np.float32)
            lowrank.irlba(A.data, A.indices, A.indptr, Ac.data, Ac.indices, Ac.indptr, n, 80, 5, 15, 1e-5, 200,
                          seed, True, True, threads, 1024, pcs)
            Z, R = np.empty_like(X), np.empty((n, k), np.float32)
            harmonize.normalize_rows(X, Z, threads, True)
            Y = C.copy()
            harmonize.normalize_rows(Y, Y, threads, True)
            batch = (np.arange(n) % 2).astype(np.uint32)
            harmonize.harmony(X, Z, Y, R, batch, 2, 3, 3, 0.05, 1e-2, True, 1e-3, 2.0, 0.0, 0.2, 0.1, 1024, seed,
                              False, threads)
            return [labels, nb, dist, pcs, Z]

        if __name__ == "__main__":
            tasks = [(8, s) for s in range(6)]
            expected = [work(t) for t in tasks]
            with mp.get_context("fork").Pool(4) as pool:
                got = pool.map_async(work, tasks).get(timeout=240)
            print(all(np.array_equal(a, b) for e, g in zip(expected, got) for a, b in zip(e, g)))
    """), timeout=600)
    assert proc.stdout.split() == ["True"], proc.stderr


# A daemon thread loops over a call while the main thread returns: the
# interpreter ends such threads when they come back for the lock.
EXIT_CASES = {
    "pool": """
        from korvel.x86_64_v2 import csrkit
        src, dst = np.random.rand(20_000_000), np.empty(20_000_000, np.float32)
        def call():
            csrkit.cast(src, dst, 8)
    """,
    "team": """
        from korvel.x86_64_v2 import embed
        rng = np.random.default_rng(0)
        n, e = 20_000, 200_000
        head, tail = rng.integers(0, n, e).astype(np.int32), rng.integers(0, n, e).astype(np.int32)
        w = rng.random(e).astype(np.float32)
        def call():
            layout = rng.standard_normal((n, 2)).astype(np.float32)
            embed.umap_optimize(layout, head, tail, w, 20, 1.577, 0.895, 1.0, 1.0, 5, 0, 8)
    """,
    "blas": KMEANS + textwrap.dedent("""
        X = np.random.default_rng(0).standard_normal((200_000, 30)).astype(np.float32)
        def call():
            kmeans(X, 50, 64)
    """),
    "worker failure": """
        from korvel.x86_64_v2 import _bindtest as bt
        reached, ran = np.zeros(6, np.uint8), np.zeros(6, np.int32)
        def call():
            try:
                bt.phase_errors(8, 2, 5, False, reached, ran)
            except MemoryError:
                pass
    """,
    # The call first asks for the lock once the interpreter has finalised,
    # while the exit is held back.
    "late lock request": """
        from korvel.x86_64_v2 import _bindtest as bt
        bt.delay_exit(2.0)
        def call():
            bt.poll_after(1.0)
    """,
}


@pytest.mark.parametrize("case", EXIT_CASES)
def test_the_interpreter_exits_while_a_daemon_thread_is_inside_a_call(case):
    proc = run_python(V4_STANDINS + "import threading, time\nimport numpy as np\n" +
                      textwrap.dedent(EXIT_CASES[case]) + textwrap.dedent("""
        started = threading.Event()
        def loop():
            while True:
                started.set()
                call()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.5)
        print("returning")
    """), check=False, timeout=120)
    assert (proc.returncode, proc.stdout.split()) == (0, ["returning"]), proc.stderr
    assert "terminate" not in proc.stderr


def test_the_process_exits_while_teams_are_inside_blas_calls():
    # OpenBLAS tears itself down among the libraries' destructors at exit,
    # while the teams of four daemon threads' calls (which the interpreter
    # does not stop) are inside or entering its routines.
    code = V4_STANDINS + textwrap.dedent("""
        import threading, time
        import numpy as np
        from korvel.x86_64_v3 import centroidfit
        X = np.random.default_rng(0).standard_normal((100_000, 64)).astype(np.float32)
        def loop():
            n, d, k = *X.shape, 256
            while True:
                labels, C, Cn = np.zeros(n, np.uint32), np.empty((k, d), np.float32), np.empty((k, d), np.float32)
                sizes, md, norms = np.empty(k, np.uint32), np.empty(n, np.float32), np.empty(n, np.float32)
                centroidfit.centroidfit(X, labels, C, Cn, sizes, md, norms, False, 5, 25, 1e-4, 2.0, 65536, 0, True,
                                        8)
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.5)
        print("returning")
    """)
    for _ in range(3):
        proc = run_python(code, check=False, timeout=120)
        assert (proc.returncode, proc.stdout.split()) == (0, ["returning"]), proc.stderr
        assert "BLAS" not in proc.stderr, proc.stderr


# The inputs of both harmony cases below (indented as the table's entries,
# each of which is dedented whole).
HARMONY_INPUTS = """
        from korvel.x86_64_v3 import harmonize
        rng = np.random.default_rng(0)
        n, d, K = 400, 10, 8
        PCs = rng.normal(size=(n, d)).astype(np.float32)
        batches = rng.integers(0, 2, n).astype(np.uint32)
"""


# Calls that run Python code, or let the lock go, inside the interpreter while
# they run: a print, the interrupt guard's threading, socket and signal calls,
# an output array. The interpreter, once it finalises, ends a thread that
# takes the lock back there with a forced unwind through the call's frames.
# call(threads) makes one call (the serial ones take no thread count); the
# inputs are small, so that the calls spend their time in those steps.
RUNS_PYTHON = {
    "concatenate_dense": """
        from korvel.x86_64_v2 import corekit
        a = np.random.default_rng(0).random(2_000)
        def call(threads):
            corekit.concatenate_dense([a] * 8, threads)
    """,
    "graphpart_multiresolution": """
        import scipy.sparse as sp
        from korvel.x86_64_v4 import graphpart
        G = sp.random(30, 30, 0.2, "csr", np.float32, np.random.default_rng(0))
        G = (G + G.T).tocsr()
        resolutions = np.array([0.5, 1.0, 2.0, 4.0], np.float32)
        def call(threads):
            graphpart.graphpart_multiresolution(G.data, G.indices, G.indptr, None, np.empty((4, 30), np.uint32),
                                                np.empty(4, np.uint32), resolutions, 1, 0, threads)
    """,
    # A contiguous dataset, chunks and strings; the open descriptor outlives the file.
    "read_all_datasets": """
        import h5py, tempfile
        from korvel.x86_64_v3 import chunkread
        rng = np.random.default_rng(0)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "data.h5")
            with h5py.File(path, "w") as f:
                f["x"] = rng.random(1000)
                f.create_dataset("c", data=rng.random(10_000), chunks=(1000,))
                f.create_dataset("s", data=np.array([str(i) for i in range(200)], dtype=object),
                                 dtype=h5py.string_dtype())
            with h5py.File(path, "r") as f:
                offset_size, length_size = f.id.get_create_plist().get_sizes()
                x_at, s_at = f["x"].id.get_offset(), f["s"].id.get_offset()
                chunks = [f["c"].id.get_chunk_info(i) for i in range(f["c"].id.get_num_chunks())]
            fd = os.open(path, os.O_RDONLY)
        u64 = lambda values: np.array(values, np.uint64)
        def call(threads):
            buffers = [np.empty(c.size, np.uint8) for c in chunks]
            chunkread.read_all_datasets(
                fd, [np.empty(1000)], u64([x_at]), u64([c.byte_offset for c in chunks]), u64([c.size for c in chunks]),
                u64([b.ctypes.data for b in buffers]), u64([len(chunks) * t // threads for t in range(threads + 1)]),
                u64([s_at]), u64([200]), length_size, offset_size, threads)
    """,
    "verbose harmony": HARMONY_INPUTS + """
        def call(threads):
            Z = np.empty_like(PCs)
            harmonize.normalize_rows(PCs, Z, threads, False)
            harmonize.harmony(PCs, Z, Z[:K].copy(), np.empty((n, K), np.float32), batches, 2, 10, 20, 0.05, 1e-4,
                              True, 1e-5, 2.0, 0.0, 0.2, 0.1, 64, 0, True, threads)
    """,
    "verbose harmony_original": HARMONY_INPUTS + """
        def call(threads):
            Z = np.empty_like(PCs)
            harmonize.normalize_rows(PCs, Z, 1, False)
            harmonize.harmony_original(PCs, Z, Z[:K].copy(), np.empty((n, K), np.float32), batches, 2, 10, 20, 0.05,
                                       1e-4, True, 1e-5, 2.0, 0.0, 0.2, 0.1, 64, 0, True)
    """,
    "verbose graphpart": """
        import scipy.sparse as sp
        from korvel.x86_64_v4 import graphpart
        G = sp.random(300, 300, 0.03, "csr", np.float32, np.random.default_rng(0))
        G = (G + G.T).tocsr()
        def call(threads):
            graphpart.graphpart(G.data, G.indices, G.indptr, None, np.empty(300, np.uint32), 1.0, 1, 0, True)
    """,
}

# Many ends of one program for one interpreter start-up: each forked child
# starts the threads looping over call() and ends the program, the parent
# prints the children's exit statuses. With `interrupt`, SIGINT comes from
# outside once threading's shutdown has begun to wait for the threads.
ENDINGS = """
import signal, subprocess, threading, time

def program(python_threads, call_threads, daemon, interrupt):
    signal.alarm(120)  # a child that hangs ends as -14
    started = threading.Barrier(python_threads + 1)
    def loop():
        started.wait()
        while True:
            call(call_threads)
    for _ in range(python_threads):
        threading.Thread(target=loop, daemon=daemon).start()
    started.wait()
    if interrupt:
        # Ctrl-C a while after threading's shutdown has begun (its hook runs
        # just before the wait): the main thread, slowed by the busy ones,
        # must be inside the wait by then.
        r, w = os.pipe()
        subprocess.Popen(["sh", "-c", f"read line && sleep 0.3 && kill -INT {os.getpid()}"], stdin=r)
        os.close(r)
        threading._register_atexit(os.write, w, b"\\n")
    else:
        time.sleep(0.05)

def run(trials, *args, at_once=4):
    statuses = []
    while len(statuses) < trials:
        children = min(at_once, trials - len(statuses))
        for _ in range(children):
            if os.fork() == 0:
                return program(*args)
        statuses += [os.waitstatus_to_exitcode(os.wait()[1]) for _ in range(children)]
    print("statuses:", *statuses)

"""


def program_endings(call, trials, python_threads, call_threads, *, daemon=True, interrupt=False):
    """The exit statuses of `trials` ends of a program whose threads loop
    over `call`, and their stderr."""
    proc = run_python(V4_STANDINS + "import os\nimport numpy as np\n" + textwrap.dedent(call) + ENDINGS +
                      f"run({trials}, {python_threads}, {call_threads}, {daemon}, {interrupt})\n", timeout=600)
    return [int(s) for s in proc.stdout.rsplit("statuses:", 1)[1].split()], proc.stderr


def assert_no_crash_message(stderr):
    for text in ("terminate", "FATAL", "Fatal Python error"):
        assert text not in stderr, stderr[-3000:]


# Python threads looping over the call, the call's own thread count, and the
# ends to watch: a lone thread is caught at a step that runs Python in only
# one end in five or so.
ENDING_THREADS = {"1 thread": (1, 1, 40), "8 threads of 4": (8, 4, 8)}


@pytest.mark.parametrize("threads", ENDING_THREADS)
@pytest.mark.parametrize("case", RUNS_PYTHON)
def test_the_interpreter_exits_while_daemon_threads_run_python_inside_a_call(case, threads):
    if case == "read_all_datasets":
        pytest.importorskip("h5py")
    python_threads, call_threads, trials = ENDING_THREADS[threads]
    statuses, stderr = program_endings(RUNS_PYTHON[case], trials, python_threads, call_threads)
    assert statuses == [0] * trials, f"{statuses}\n{stderr[-3000:]}"
    assert_no_crash_message(stderr)


CTRL_C_TRIALS = 8


@pytest.fixture(scope="module")
def python_status_after_ctrl_c():
    # The same program with pure-Python work in its threads: the status
    # Python itself ends with when a Ctrl-C stops its wait for them.
    statuses, stderr = program_endings("def call(threads):\n    sum(i * i for i in range(10_000))\n", 4, 8, 4,
                                       daemon=False, interrupt=True)
    assert len(set(statuses)) == 1 and stderr.count("KeyboardInterrupt") == 4, (statuses, stderr)
    return statuses[0]


@pytest.mark.parametrize("case", RUNS_PYTHON)
def test_a_ctrl_c_during_the_wait_for_threads_inside_a_call(case, python_status_after_ctrl_c):
    # The main thread has returned and the interpreter waits for the
    # non-daemon threads: SIGINT ends the wait, and it finalises with them
    # inside their calls.
    if case == "read_all_datasets":
        pytest.importorskip("h5py")
    statuses, stderr = program_endings(RUNS_PYTHON[case], CTRL_C_TRIALS, 8, 4, daemon=False, interrupt=True)
    assert statuses == [python_status_after_ctrl_c] * CTRL_C_TRIALS, f"{statuses}\n{stderr[-3000:]}"
    assert stderr.count("KeyboardInterrupt") == CTRL_C_TRIALS, "a SIGINT came outside the wait:\n" + stderr[-3000:]
    assert_no_crash_message(stderr)


@pytest.mark.skipif(CPUS < 2, reason="helpers need a second CPU")
def test_helpers_use_every_cpu_of_the_process_when_the_caller_is_bound():
    # OMP_PROC_BIND binds the initial thread to one CPU; the threads started
    # for a pool call and a team call must not inherit that.
    process_cpus = sorted(os.sched_getaffinity(0))
    proc = run_python(textwrap.dedent(f"""
        import os
        import numpy as np
        from korvel.x86_64_v2 import csrkit, embed
        def threads():
            return set(os.listdir("/proc/self/task"))

        before = threads()
        csrkit.cast(np.random.rand(1_000_000), np.empty(1_000_000, np.float32), 8)
        layout = np.zeros((1000, 2), np.float32)
        e = np.arange(999, dtype=np.int32)
        embed.umap_optimize(layout, e, e + 1, np.ones(999, np.float32), 5, 1.577, 0.895, 1.0, 1.0, 5, 0, 8)
        for t in sorted(threads() - before):
            print(sorted(os.sched_getaffinity(int(t))))
        print(sorted(os.sched_getaffinity(0)))
    """), env={"OMP_PROC_BIND": "true"}, timeout=120)
    *helpers, main = proc.stdout.splitlines()
    assert main == str(process_cpus[:1]), "the runtime did not bind the caller: the test shows nothing"
    assert helpers and all(h == str(process_cpus) for h in helpers), proc.stdout


# A pool call (cast) and a team call (overlapgraph) at 8 threads, their
# results; and, per thread of the process, its allowed CPUs, CPU time in
# ticks and the CPU it last ran on (/proc's stat fields 14, 15 and 39).
MASKED_CALLS = """
import hashlib, json, os
import numpy as np
from korvel.x86_64_v2 import csrkit, overlapgraph

x = np.random.default_rng(0).random(10_000_000)
neighbors = np.random.default_rng(1).integers(0, 60_000, (60_000, 10)).astype(np.uint32)

def calls(times=1):
    for _ in range(times):
        cast = np.empty(x.size, np.float32)
        csrkit.cast(x, cast, 8)
        indptr = np.empty(neighbors.shape[0] + 1, np.int64)
        indices, data = overlapgraph.overlapgraph(neighbors, None, indptr, 0, None, 8)
    return [hashlib.sha1(a.tobytes()).hexdigest() for a in (cast, indptr, indices, data)]

def threads():
    out = {}
    for t in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{t}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        out[int(t)] = (sorted(os.sched_getaffinity(int(t))), int(fields[11]) + int(fields[12]), int(fields[36]))
    return out

def masked(cpus):
    # Narrows the caller's mask, then reports the threads that worked for the calls made after.
    os.sched_setaffinity(0, cpus)
    before = threads()
    result = calls(2)
    after = threads()
    main = os.gettid() if hasattr(os, "gettid") else os.getpid()
    worked = [v for t, v in after.items() if t != main and (t not in before or v[1] > before[t][1])]
    return {"result": result, "cpus": sorted(cpus), "worked": worked}
"""


@pytest.mark.skipif(CPUS < 3, reason="needs a CPU outside the narrowed mask of two")
@pytest.mark.parametrize("when", ["after import", "after calls", "in a forked child"])
def test_threads_keep_to_a_cpu_mask_the_caller_sets_after_import(when):
    # A job runner or pool worker pinned to its share of the machine after
    # import: every thread that works for its calls stays on its CPUs.
    proc = run_python(MASKED_CALLS + textwrap.dedent(f"""
        when = {when!r}
        cpus = set(sorted(os.sched_getaffinity(0))[:2])
        expected = calls() if when != "after import" else None
        if when == "in a forked child":
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                os.write(w, json.dumps(masked(cpus)).encode())
                os._exit(0)
            os.close(w)
            with os.fdopen(r) as f:
                report = json.loads(f.read())
            os.waitpid(pid, 0)
        else:
            report = masked(cpus)
        report["expected"] = expected or calls()
        print(json.dumps(report))
    """), timeout=300)
    report = json.loads(proc.stdout)
    assert report["result"] == report["expected"]
    assert report["worked"], "no thread but the caller worked: the test shows nothing"
    for allowed, _, last in report["worked"]:
        assert allowed == report["cpus"] and last in report["cpus"], report


def test_a_child_forked_during_a_blas_call_gets_the_blas_threads_back():
    # The call in flight sets SciPy's BLAS to one thread for its duration; in
    # a child forked meanwhile the call is gone, and the child's next call
    # must give back the setting from before it.
    proc = run_python(KMEANS + textwrap.dedent("""
        import os, signal, threading, time
        from threadpoolctl import threadpool_info
        def blas_threads():
            return [i["num_threads"] for i in threadpool_info() if i["internal_api"] == "openblas"]
        before = blas_threads()
        X = np.random.default_rng(0).standard_normal((50_000, 20)).astype(np.float32)
        def call():
            kmeans(X, 20, 4, iterations=10)
        stop = False
        def loop():
            while not stop:
                call()
        worker = threading.Thread(target=loop)
        worker.start()
        time.sleep(0.3)
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            call()
            os._exit(0 if blas_threads() == before else 3)
        stop = True
        worker.join()
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), before)
    """), timeout=120)
    status, *_ = proc.stdout.split()
    assert status == "0", proc.stdout + proc.stderr


@pytest.mark.parametrize("others", [0, 3], ids=["alone", "beside three callers"])
def test_a_ctrl_c_during_calls_that_fail_is_never_lost(others):
    # The main thread loops over a call that fails (ValueError, caught) while
    # a SIGINT comes at a random moment, 50 times: each must end the loop with
    # KeyboardInterrupt, whether it arrives before, during or after a failure.
    proc = run_python(V4_STANDINS + textwrap.dedent(f"""
        import os, random, signal, threading, time
        import numpy as np
        from korvel.x86_64_v4 import graphpart
        signal.signal(signal.SIGINT, signal.default_int_handler)
        dense = np.kron(np.eye(2, dtype=np.float32), np.ones((4, 4), np.float32))
        np.fill_diagonal(dense, 0)
        indptr = np.r_[0, np.cumsum((dense != 0).sum(1))].astype(np.int32)
        indices = np.nonzero(dense)[1].astype(np.int32)
        indices[5] = -1
        data = dense[dense != 0]
        resolutions = np.linspace(0.5, 2, 8).astype(np.float32)
        def call():
            try:
                graphpart.graphpart_multiresolution(data, indices, indptr, None, np.zeros((8, 8), np.uint32),
                                                    np.zeros(8, np.uint32), resolutions, 1, 0, 8)
            except ValueError:
                pass
        stop = False
        def loop():
            while not stop:
                call()
        for _ in range({others}):
            threading.Thread(target=loop, daemon=True).start()
        rng, lost = random.Random(0), 0
        for _ in range(50):
            sent = []
            timer = threading.Timer(rng.uniform(0.05, 0.25), lambda: (sent.append(time.monotonic()),
                                                                      os.kill(os.getpid(), signal.SIGINT)))
            timer.start()
            try:
                while not sent or time.monotonic() - sent[0] < 1.0:
                    call()
                lost += 1
            except KeyboardInterrupt:
                pass
            timer.join()
        stop = True
        print("lost", lost)
    """), timeout=300)
    assert proc.stdout.split() == ["lost", "0"], proc.stdout + proc.stderr
