"""A pytest plugin for networkx's own suite run on the Nubrix backend: which backend
function ran inside which networkx test module.

scripts/test_networkx_suite.sh loads it (``-p networkx_call_log``, with scripts/ on
PYTHONPATH) and names a folder in NUBRIX_NX_CALL_LOG. Every function of the backend is
wrapped so that a call which the backend answered (one that did not hand the call back to
networkx with NotImplementedError) records its name and the test module running it
(from PYTEST_CURRENT_TEST); each process writes its set of (function, module) pairs
to its own file in that folder when the session ends, for scripts/networkx_call_report.py.
"""
from __future__ import annotations

import functools
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

_calls: set[tuple[str, str]] = set()


def _recording(name: str, function: Callable[..., Any]) -> Callable[..., Any]:
    @functools.wraps(function)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        result = function(*args, **kwargs)  # NotImplementedError: networkx answered, nothing is recorded
        current = os.environ.get("PYTEST_CURRENT_TEST", "")
        _calls.add((name, current.split("::", 1)[0]))
        return result

    return wrapper


def pytest_configure(config: Any) -> None:
    if not os.environ.get("NUBRIX_NX_CALL_LOG"):
        return
    from nubrix.nx_backend import interface

    for name, function in list(interface._IMPLEMENTATIONS.items()):
        interface._IMPLEMENTATIONS[name] = _recording(name, function)


def pytest_unconfigure(config: Any) -> None:
    folder = os.environ.get("NUBRIX_NX_CALL_LOG")
    if not folder:
        return
    path = Path(folder) / f"calls-{os.getpid()}.tsv"
    path.write_text("".join(f"{name}\t{module}\n" for name, module in sorted(_calls)))
