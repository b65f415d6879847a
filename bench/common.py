"""What the benchmarks set up alike: the search settings they play with, a network
that answers at once, and a rate counted over a span of time.

The settings are the settings table's defaults, so a benchmark measures the
search a run plays unless it says otherwise. The hash network is the test
suite's (``tests/python/batched_fakes.py``): logits that are a pure function
of the position, at no cost worth counting.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path
from types import SimpleNamespace

from korvex.settings import module_defaults

sys.path.insert(1, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from batched_fakes import hash_net  # noqa: E402


def make_config(sims: int, dim: int = 20, **settings) -> SimpleNamespace:
    """The search settings the benchmarks play with, at ``sims`` per move; ``settings``
    (``rep``, ``sample_moves``...) override the defaults."""
    return SimpleNamespace(**{**module_defaults(), "dim": dim, "sims_per_move": sims, **settings})


def hash_network(dim: int, spread: float = 1.0):
    """``f(positions) -> (policy, values)`` with ``hash_net``'s logits on a ``dim`` board."""
    return lambda positions: hash_net(positions, dim, spread)


def per_second(step, items: int, seconds: float, warmup: int = 5) -> float:
    """Items a second of ``step()`` (``items`` each call), after ``warmup`` calls."""
    for _ in range(warmup):
        step()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        step()
        n += items
    return n / (time.perf_counter() - start)
