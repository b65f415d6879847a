"""Hypothesis settings and shared pieces of the korvex_self_play fuzz tests.

The fuzz tests are brief by default, so they run with the normal test
command; KORVEX_FUZZ=long runs many more examples of each. The settings are
applied per test (``@FUZZ``), never loaded globally, so other tests that use
Hypothesis keep their own.
"""

from __future__ import annotations

import os
import types

import korvex_self_play
from hypothesis import HealthCheck, settings
from korvex.settings import MODULE_INTEGERS, module_defaults

for name, examples in (("korvex-brief", 200), ("korvex-long", 3000)):
    settings.register_profile(
        name,
        max_examples=examples,
        deadline=None,
        database=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
        print_blob=True,
    )

PROFILE = "korvex-long" if os.environ.get("KORVEX_FUZZ") == "long" else "korvex-brief"
FUZZ = settings(settings.get_profile(PROFILE))
# For tests whose examples play a whole (small) game each.
FUZZ_GAMES = settings(FUZZ, max_examples=max(10, FUZZ.max_examples // 2))

RuntimeErr = korvex_self_play.SelfPlayRuntimeError

# Every entry function with the host objects it takes after `config`, as
# (name, call(id, config, result_queue, inference_queue, pipe)).
ENTRIES = {
    "play_training_game": korvex_self_play.play_training_game,
    "play_test_against_random": korvex_self_play.play_test_against_random,
    "play_test_game": lambda id, config, results, queue, pipe: korvex_self_play.play_test_game(
        id, config, results, queue, queue, pipe
    ),
}

# A sound config for a quick game on the smallest board.
VALID = {**module_defaults(), "dim": 5, "sims_per_move": 2, "sample_moves": 3}
FIELDS = tuple(VALID)  # in the order the module reads them
INT_FIELDS = MODULE_INTEGERS


def make_config(**overrides):
    return types.SimpleNamespace(**{**VALID, **overrides})


class Index:
    """An object whose __index__ returns `value`, or raises it if it is an exception."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Halt(BaseException):
    """An exception that is not an Exception, like KeyboardInterrupt."""


class Results:
    def __init__(self):
        self.items = []

    def put(self, item):
        self.items.append(item)
