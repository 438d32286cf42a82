"""Every Python code block of the README, of the site's front page, of getting started and of
the user guide's pages runs as written.

Sybil reads each page's ```python blocks (and the output of its ``>>>`` lines, checked as
doctest checks it); a page's blocks run in page order in one namespace, so a block sees what
the blocks before it defined, as a reader typing them in would. They run offline on the
bundled Monaco extract, in a fresh folder (the files they write land there). A block that
cannot run here says why with sybil's skip directive (``<!-- skip: next "reason" -->``);
a shell command or a listing is fenced as ```bash or ```text, never as Python.
"""
from __future__ import annotations

import doctest
import re
import unittest
from pathlib import Path

import pytest
from sybil import Sybil
from sybil.parsers.markdown import PythonCodeBlockParser, SkipParser

ROOT = Path(__file__).resolve().parents[1]
PAGES = ["README.md", "docs/index.md", "docs/getting_started.md",
         *sorted(str(page.relative_to(ROOT)) for page in (ROOT / "docs" / "user_guide").glob("*.md"))]
# Output shown over several lines reads as one (NORMALIZE_WHITESPACE); "..." stands for text
# the page leaves out (ELLIPSIS).
DOCS = Sybil(parsers=[PythonCodeBlockParser(doctest_optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE),
                      SkipParser()], path=str(ROOT))
# A fence that opens a block: its info string says what the block holds.
OPENING = re.compile(r"^(`{3,})(.*)$")


def fence_openings(text: str) -> list[tuple[int, str]]:
    """(line, info string) of each code block that a page opens."""
    openings, inside = [], None
    for number, line in enumerate(text.splitlines(), 1):
        match = OPENING.match(line)
        if match is None:
            continue
        if inside is None:
            inside = match.group(1)
            openings.append((number, match.group(2).strip()))
        elif match.group(1) == inside and not match.group(2).strip():
            inside = None
    return openings


@pytest.fixture
def page_folder(tmp_path, monkeypatch):
    """A fresh working folder, and a drawing backend that opens no window."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    return tmp_path


def skip_unless_the_page_can_run(page):
    """The networkx backend page shows the backend at work, which needs networkx 3.6 or later
    (under an older one it declines every call, as the page says)."""
    if page == "docs/user_guide/networkx_backend.md":
        from nubrix.nx_backend.interface import NETWORKX_FROM, OLDER_NETWORKX

        if OLDER_NETWORKX is not None:
            pytest.skip("the networkx backend answers only under networkx %d.%d or later" % NETWORKX_FROM)


@pytest.mark.parametrize("page", PAGES)
def test_every_python_block_of_the_page_runs(page, page_folder):
    skip_unless_the_page_can_run(page)
    document = DOCS.parse(ROOT / page)
    ran, skipped = 0, []
    for example in document:
        try:
            example.evaluate()
        except unittest.SkipTest as reason:
            skipped.append(f"line {example.line}: {reason}")
        else:
            ran += 1
    python_blocks = [line for line, info in fence_openings((ROOT / page).read_text()) if info == "python"]
    if skipped and ran == 0:
        pytest.skip("; ".join(skipped))
    if not python_blocks:
        pytest.skip("no Python on this page")


@pytest.mark.parametrize("page", PAGES)
def test_every_block_says_what_it_holds(page):
    """An unmarked block is neither run nor highlighted: every block names its language, and
    Python is spelled as the runner reads it."""
    openings = fence_openings((ROOT / page).read_text())
    assert [line for line, info in openings if not info] == []
    assert [line for line, info in openings if info.lower() in {"py", "python3", "pycon"} or
            (info.lower() == "python" and info != "python")] == []
