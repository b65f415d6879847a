"""Settings' allowed ranges and the command line's argument types built from them.

A type raises ``argparse.ArgumentTypeError`` naming the allowed range and the
value given, so that argparse prints one line naming the flag as well. The
same ranges check the options of the Python API (``korvex.settings``), so a
setting is refused before any process starts, whichever way it came in.
"""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass

import numpy as np

UINT32_MAX = 2**32 - 1


FLOAT32_MAX = float(np.finfo(np.float32).max)
FLOAT32_TINY = float(np.finfo(np.float32).smallest_subnormal)


def _number(x: float) -> str:
    return str(x) if isinstance(x, int) else f"{x:g}"


@dataclass(frozen=True)
class Range:
    """An interval of allowed values; ``integer`` values are whole numbers.

    Whole numbers stop at UINT32_MAX and reals at the largest 32-bit float,
    as the module reads them, unless ``high`` is lower.
    """

    low: float | None = None
    high: float | None = None
    low_open: bool = False  # low itself excluded
    integer: bool = False

    def describe(self) -> str:
        if self.low is None:
            return "any number" if self.high is None else f"at most {_number(self.high)}"
        if self.high is not None:
            if self.low_open:
                return f"above {_number(self.low)} and at most {_number(self.high)}"
            return f"between {_number(self.low)} and {_number(self.high)}"
        return f"{'above' if self.low_open else 'at least'} {_number(self.low)}"

    def error(self, value) -> str | None:
        """Why ``value`` is refused, or None."""
        kind = "a whole number" if self.integer else "a finite number"
        if self.integer:
            ok = isinstance(value, int) and not isinstance(value, bool)
            limit: float = UINT32_MAX
        else:
            ok = isinstance(value, (int, float)) and not isinstance(value, bool)
            ok = ok and math.isfinite(value)
            limit = FLOAT32_MAX
        if ok and self.low is not None:
            ok = value > self.low if self.low_open else value >= self.low
        if ok and self.high is not None:
            ok = value <= self.high
        if not ok:
            return f"must be {kind} {self.describe()}, got {value!r}"
        if abs(value) > limit:
            return f"must be at most {_number(limit)}, got {value!r}"
        if not self.integer and value != 0 and abs(value) < FLOAT32_TINY:
            return f"must be at least {FLOAT32_TINY:g} (a 32-bit float), got {value!r}"
        return None

    def parse(self, text: str):
        try:
            value = int(text) if self.integer else float(text)
        except ValueError:
            kind = "a whole number" if self.integer else "a number"
            raise argparse.ArgumentTypeError(f"must be {kind}, got {text!r}") from None
        problem = self.error(value)
        if problem is not None:
            raise argparse.ArgumentTypeError(problem)
        return value


POSITIVE = Range(1, integer=True)
COUNT = Range(0, integer=True)
DIM = Range(5, 32, integer=True)


def of(allowed: Range):
    """An argparse type for values in ``allowed``."""

    def parse(text: str):
        return allowed.parse(text)

    return parse


positive = of(POSITIVE)
count = of(COUNT)
dim = of(DIM)
# The largest N of the player names uct:N and PATH@N, set from what a simulation costs
# (korvex.matches.player_names).
MAX_SIMULATIONS = 100_000
# The loop's match of its network with the search against uct:N (0: none).
EVAL_SIMS = Range(0, MAX_SIMULATIONS, integer=True)


def milliseconds(text: str) -> float:
    """Milliseconds on the command line, seconds in the program."""
    return of(Range(0, 10_000))(text) / 1000.0


TEMPERATURE = Range(0)  # softmax(logits / T) over the legal tiles; 0 plays the best tile
temperature = of(TEMPERATURE)
