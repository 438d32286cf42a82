"""The networkx backend ``nubrix``: networkx (and osmnx) code runs on Nubrix unchanged.

Installed with the package, it registers as networkx's backend ``nubrix``; switch it on
per call (``nx.shortest_path(G, s, t, weight="w", backend="nubrix")``) or for every call
(``nx.config.backend_priority = ["nubrix"]`` or ``NETWORKX_BACKEND_PRIORITY=nubrix``).
The functions it implements (listed in ``_nubrix_nx.FUNCTIONS``) give networkx's answers:
the same values, types and orders, the same paths among equally short ones and the same
exceptions; what it cannot answer that way is left to networkx. See
docs/user_guide/networkx_backend.md. :func:`dispatch_log` lists, for a block of code, the
calls that ran on Nubrix and the ones left to networkx, with the reasons.
"""
from __future__ import annotations

from .graph import NubrixGraph, convert_from_nx, convert_to_nx
from .interface import BackendInterface, DispatchLog, DispatchRecord, backend_interface, dispatch_log

__all__ = ["backend_interface", "BackendInterface", "NubrixGraph", "convert_from_nx", "convert_to_nx", "dispatch_log",
           "DispatchLog", "DispatchRecord"]
