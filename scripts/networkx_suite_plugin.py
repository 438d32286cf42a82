"""A pytest plugin for networkx's own suite run on the Nubrix backend
(scripts/test_networkx_suite.sh loads it with ``-p networkx_suite_plugin``, scripts/ on
PYTHONPATH). It does two things:

1. A call log: which backend function ran inside which networkx test module. With a folder
   named in NUBRIX_NX_CALL_LOG, every function of the backend is wrapped so that a call
   the backend answered (one that did not hand the call back to networkx with
   NotImplementedError) records its name and the test module running it (from
   PYTEST_CURRENT_TEST); each process writes its set of (function, module) pairs to its
   own file in that folder when the session ends, for scripts/networkx_call_report.py.
   The folder is read once, at start-up, so a test that changes the environment cannot
   lose the log.

2. Expected failures reported without their traceback. networkx's test mode ends a test
   with ``pytest.xfail(reason)`` at its first call of a function the backend lacks (every
   call, when networkx may not fall back to itself): a few thousand tests in the leg
   without fallback. pytest formats the full traceback of each, parsing the source file
   of every frame, and then never shows it (an expected failure is reported by its
   reason); that was two thirds of the leg's time. Here such a report carries the reason
   alone. Outcome, reason and everything else of the report are pytest's, so nothing that
   judges the run changes; real failures keep their tracebacks.
"""
from __future__ import annotations

import functools
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

_calls: set[tuple[str, str]] = set()
_log_folder: str | None = None


def _recording(name: str, function: Callable[..., Any]) -> Callable[..., Any]:
    @functools.wraps(function)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        result = function(*args, **kwargs)  # NotImplementedError: networkx answered, nothing is recorded
        current = os.environ.get("PYTEST_CURRENT_TEST", "")  # "<module>::<test> (call)"
        _calls.add((name, current.rsplit(" (", 1)[0]))
        return result

    return wrapper


def pytest_configure(config: Any) -> None:
    global _log_folder
    _log_folder = os.environ.get("NUBRIX_NX_CALL_LOG") or None
    if _log_folder is None:
        return
    from nubrix.nx_backend import interface

    for name, function in list(interface._IMPLEMENTATIONS.items()):
        interface._IMPLEMENTATIONS[name] = _recording(name, function)
    interface.forget_looked_up()


def pytest_unconfigure(config: Any) -> None:
    if _log_folder is None:
        return
    path = Path(_log_folder) / f"calls-{os.getpid()}.tsv"
    path.write_text("".join(f"{name}\t{test}\n" for name, test in sorted(_calls)))


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> pytest.TestReport | None:
    """pytest's own report of a ``pytest.xfail()`` call, its traceback left unformatted.

    pytest's skipping plugin then marks it an expected failure with the reason, as it
    does the report pytest would make (it wraps this hook and reads only the exception)."""
    excinfo = call.excinfo
    if excinfo is None or not isinstance(excinfo.value, pytest.xfail.Exception) or item.config.option.runxfail:
        return None
    sections = [(f"Captured {key} {when}", content) for when, key, content in item._report_sections]
    return pytest.TestReport(item.nodeid, item.location, dict.fromkeys(item.keywords, 1), "failed",
                             f"XFailed: {excinfo.value.msg}", call.when, sections, call.duration, call.start,
                             call.stop, user_properties=item.user_properties)
