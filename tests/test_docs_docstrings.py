"""The documentation build reads docstrings written as plain text the way their authors mean
them, without warnings (the site is built with warnings as errors): a real Sphinx build of a
small module with the hooks of docs/conf.py."""
from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

SAMPLE = '''\
"""A sample of docstring habits.

Use it so:

    config = Config()
    with open("x") as f:
        total = f.read()

The largest |a - b| over all pairs; pass **kwargs or *args.
"""


class Config:
    """Settings.

    Attributes:
        seed: the seed.
    """

    def __init__(self, *args, **kwargs):
        """__init__(*args, **kwargs)
Overloaded function.

1. __init__(self: sample.Config, **kwargs) -> None

2. __init__(self: sample.Config) -> None
"""

    @property
    def trigger_edges(self):
        """Edges failed at the start as (source, target): the lowest CSR edge of each pair."""
        return []


def total(values, **kwargs):
    """Adds the values.

    Parameters
    ----------
    values : list of float
        The values.
    **kwargs
        Ignored.

    Returns
    -------
    float
        The sum; |sum| is at most the sum of |values|.
    """
    return sum(values)
'''

CONF = '''\
import importlib.util, sys
spec = importlib.util.spec_from_file_location("nubrix_docs_conf", {conf!r})
docs_conf = importlib.util.module_from_spec(spec)
spec.loader.exec_module(docs_conf)
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
for name in dir(docs_conf):
    if name.startswith(("napoleon_", "autodoc_")):
        globals()[name] = getattr(docs_conf, name)
setup = docs_conf.docstring_hooks
'''


def test_plain_text_docstrings_build_without_warnings(tmp_path):
    pytest.importorskip("sphinx")
    src = tmp_path / "src"
    src.mkdir()
    (tmp_path / "sample.py").write_text(SAMPLE)
    (src / "conf.py").write_text(CONF.format(conf=str(ROOT / "docs" / "conf.py")))
    (src / "index.rst").write_text("Sample\n======\n\n.. automodule:: sample\n   :members:\n")
    # The docs configuration imports the package, which needs the native module under test
    # (a build folder on PYTHONPATH, or the installed one).
    import _nubrix

    module_dir = Path(_nubrix.__file__).resolve().parent
    env = {"PYTHONPATH": f"{tmp_path}:{ROOT}:{module_dir}", "PATH": "/usr/bin:/bin", "MPLBACKEND": "Agg"}
    # A sanitized module loads only behind its preloaded runtime.
    env.update({name: os.environ[name] for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
                if name in os.environ})
    run = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                          str(src), str(tmp_path / "out")], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    page = (tmp_path / "out" / "index.html").read_text()
    text = re.sub(r"<[^>]+>", "", page)
    # The indented example is code, kept whole.
    code = [re.sub(r"<[^>]+>", "", block) for block in re.findall(r"<pre>(.*?)</pre>", page, re.S)]
    assert 'config = Config()\nwith open("x") as f:\n    total = f.read()\n' in code
    # The property's text is kept whole (not split into a "type" and the rest).
    assert "Edges failed at the start as (source, target): the lowest CSR edge of each pair." in text
    assert "|a - b|" in text and "**kwargs" in text and "*args" in text
    assert "__init__(self: sample.Config, **kwargs) -&gt; None" in text
    # Napoleon still reads the sections of functions and classes.
    assert "Parameters:" in text and "Returns:" in text and "Variables:" in text
    assert "float – The sum;" in text
