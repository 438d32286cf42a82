"""Progress of long calls: a tqdm bar, the caller's callable, or nothing.

Every long call of the package takes ``progress``:

- None (the default): a tqdm bar (``tqdm.auto``, the widget in a notebook) when tqdm is
  installed and the output is interactive (stderr is a terminal, or the call runs in a
  notebook kernel); nothing otherwise, so scripts, CI logs and tests stay quiet;
- True: a tqdm bar on stderr whatever the output (ImportError without tqdm);
- False: nothing;
- a callable: called with the fraction done, a float from 0.0 to 1.0 that never decreases
  and ends with 1.0 when the call succeeds, on the calling thread, about ten times a second
  at most. An exception it raises ends the call and reaches the caller.

The native calls report through the same callable from where they poll for Ctrl-C.
"""
from __future__ import annotations

import importlib
import sys
from collections.abc import Callable
from types import TracebackType
from typing import Any, Union

from ._optional import require

ProgressArg = Union[bool, Callable[[float], object], None]


def interactive() -> bool:
    """Whether a person watches the output: a notebook kernel, or stderr on a terminal."""
    ipython = sys.modules.get("IPython")
    get_ipython = getattr(ipython, "get_ipython", None)
    if get_ipython is not None:
        shell = get_ipython()
        if shell is not None and getattr(shell, "kernel", None) is not None:
            return True
    try:
        return bool(sys.stderr is not None and sys.stderr.isatty())
    except (AttributeError, ValueError):  # replaced or closed
        return False


def _tqdm_available() -> bool:
    try:
        importlib.import_module("tqdm.auto")
    except ImportError:
        return False
    return True


class Progress:
    """The progress of one call, in stages: ``part(until)`` gives the callable for the next
    stage (a native call's ``progress``), whose fractions fill the span from where the last
    stage ended up to `until`. Used as a context manager: on success it reports 1.0, and it
    closes its bar either way."""

    def __init__(self, progress: ProgressArg, description: str) -> None:
        self._callable: Callable[[float], object] | None = None
        self._bar: Any = None
        self._last = -1.0
        self._at = 0.0
        if progress is None:
            progress = interactive() and _tqdm_available()
            if not progress:
                return
        if progress is True:
            tqdm = require("tqdm.auto", f"{description}(progress=True)")
            self._bar = tqdm.tqdm(total=100, desc=description, file=sys.stderr,
                                  bar_format="{l_bar}{bar}| [{elapsed}<{remaining}]")
            self._callable = self._advance_bar
        elif progress is False:
            return
        elif callable(progress):
            self._callable = progress
        else:
            raise TypeError(f"{description}: progress must be None, True, False or a callable taking the fraction "
                            f"done, got {type(progress).__name__}")
        self.report(0.0)

    def _advance_bar(self, fraction: float) -> None:
        self._bar.update(fraction * 100.0 - self._bar.n)

    def report(self, fraction: float) -> None:
        """Hands the fraction on when it grew."""
        if self._callable is not None and fraction > self._last:
            self._last = fraction
            self._callable(fraction)

    def part(self, until: float) -> Callable[[float], None] | None:
        """The callable for the next stage, up to `until` of the whole (None when nothing is
        reported, as the native calls take it)."""
        start, self._at = self._at, until
        if self._callable is None:
            return None
        span = until - start
        return lambda fraction: self.report(start + span * fraction)

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        try:
            if kind is None:
                self.report(1.0)
        finally:
            if self._bar is not None:
                self._bar.close()
