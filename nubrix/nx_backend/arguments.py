"""Reading a dispatched call's arguments without binding its signature.

networkx asks the backend whether it can and should run every call it dispatches, with
the call's ``args`` and ``kwargs`` as given. Binding them to the signature (``inspect``)
costs tens of microseconds, more than many small calls themselves; an argument's
position is found once, at import, and each call reads it with an index and a dict look-up.

Each implementation module may define ``DECLINE: dict[str, Callable[[tuple, dict], str |
None]]``: for a function name, a rule that returns why the backend leaves the call to
networkx (naming the argument), or None. :func:`reader` makes the argument readers the
rules use.
"""
from __future__ import annotations

import inspect
import math
from collections.abc import Callable
from typing import Any

__all__ = ["reader", "Reader", "weight_rule", "cutoff_rule"]

Reader = Callable[[tuple[Any, ...], dict[str, Any]], Any]
Rule = Callable[[tuple[Any, ...], dict[str, Any]], "str | None"]
_EXACT = 2 ** 53
_NEVER_POSITIONAL = 1 << 30  # the "position" of a keyword-only argument


def _place(function: Callable[..., Any], name: str) -> tuple[int, Any]:
    """Where argument `name` of `function` comes in a call: its position (one past any
    position for a keyword-only one), and its default (``inspect.Parameter.empty`` when it
    has none)."""
    parameters = list(inspect.signature(function).parameters.values())
    found = [i for i, p in enumerate(parameters) if p.name == name]
    if not found:
        raise ValueError(f"{function.__name__} has no argument {name!r}")
    parameter = parameters[found[0]]
    if parameter.kind is inspect.Parameter.KEYWORD_ONLY:
        return _NEVER_POSITIONAL, parameter.default
    return found[0], parameter.default


def reader(function: Callable[..., Any], name: str) -> Reader:
    """A reader of argument `name` of `function` in a call's (args, kwargs): its value as
    given, else its default (``inspect.Parameter.empty`` when it has none)."""
    index, default = _place(function, name)

    def read(args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        return args[index] if index < len(args) else kwargs.get(name, default)

    return read


def weight_rule(function: Callable[..., Any], argument: str = "weight") -> Rule:
    """Declines a callable weight, named `argument` (``weight``, or ``distance`` of closeness):
    Nubrix cannot call Python per edge."""
    index, default = _place(function, argument)  # read in place: rules run at every dispatched call

    def rule(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
        if callable(args[index] if index < len(args) else kwargs.get(argument, default)):
            return f"argument {argument!r} is a callable, which Nubrix cannot call per edge"
        return None

    return rule


def cutoff_rule(function: Callable[..., Any], argument: str = "cutoff") -> Rule:
    """Declines a `cutoff` (or the argument named so, as ego_graph's ``radius``) that is not a
    number (networkx then raises its own error, or compares it as Python does) and a NaN one
    (networkx's comparisons with it are all false)."""
    index, default = _place(function, argument)

    def rule(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
        cutoff = args[index] if index < len(args) else kwargs.get(argument, default)
        if cutoff is None:
            return None
        kind = type(cutoff)
        if kind is bool or (kind is int and -_EXACT <= cutoff <= _EXACT):
            return None
        if (kind is float or _is_real(cutoff)) and not math.isnan(cutoff):
            return None
        return f"argument {argument!r} is {cutoff!r}, not a number the native search takes"

    return rule


def _is_real(value: Any) -> bool:
    import numpy as np

    return isinstance(value, (float, np.integer, np.floating)) and not isinstance(value, np.float16 | np.longdouble)
