"""Modules built only at x86-64-v4, and what the installed package holds."""
import pathlib

import numpy as np
import pytest

from conftest import V4_LEVEL, load_v4, run_python

ROOT = pathlib.Path(__file__).resolve().parent.parent
V4_ONLY = sorted(p.stem for p in (ROOT / "x86_64_v4").glob("*.cpp")) + ["_v4probe"]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_v4_only_module_runs_at_the_tested_level(dtype):
    probe = load_v4("_v4probe")
    x = np.arange(5, dtype=dtype)
    out = np.zeros_like(x)
    assert probe.affine(x, out) == V4_LEVEL
    np.testing.assert_array_equal(out, 2 * x + 1)
    assert probe.__name__ == f"korvel.{V4_LEVEL}._v4probe"


@pytest.mark.parametrize("name", V4_ONLY)
def test_v4_only_module_needs_the_level(name):
    if "avx512f" in pathlib.Path("/proc/cpuinfo").read_text():
        pytest.skip("this CPU has x86-64-v4")
    proc = run_python(f"import korvel.x86_64_v4.{name}", check=False)
    assert proc.returncode != 0
    assert (f"ImportError: korvel.x86_64_v4.{name} needs a CPU of the x86-64-v4 level, "
            "which this machine does not provide") in proc.stderr


def test_installed_package_holds_no_test_module():
    proc = run_python("""
import pkgutil, warnings
warnings.simplefilter("error")
import korvel
names = [m.name for m in pkgutil.walk_packages(korvel.__path__, "korvel.")]
print(" ".join(names))
""", attach=False)
    names = proc.stdout.split()
    assert "korvel.x86_64_v2.corekit" in names
    assert not [n for n in names if n.rsplit(".", 1)[1].startswith("_")], names
