"""Every code block of the reference pages runs, in order, in one namespace per page."""
import pathlib
import re
import sys

import pytest

from conftest import V4_LEVEL, load_v4

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
PAGES = sorted(DOCS.glob("*.md"))
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def test_pages_exist():
    assert PAGES, f"no reference pages in {DOCS}"


@pytest.mark.parametrize("page", PAGES, ids=[p.stem for p in PAGES])
def test_page_examples_run(page, monkeypatch):
    text = page.read_text()
    if V4_LEVEL != "x86_64_v4":
        # Without AVX-512 the pages' x86-64-v4 modules run from their lower-level builds.
        for name in set(re.findall(r"korvel\.x86_64_v4\.(\w+)", text)) | set(
                re.findall(r"from korvel\.x86_64_v4 import (\w+)", text)):
            monkeypatch.setitem(sys.modules, f"korvel.x86_64_v4.{name}", load_v4(name))
    namespace = {"__name__": f"docs_{page.stem}"}
    for number, block in enumerate(BLOCK.findall(text), 1):
        code = compile(block, f"{page.name} block {number}", "exec")
        exec(code, namespace)
