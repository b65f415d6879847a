"""Many training games in one process, their leaves evaluated in batches.

    from korvex.selfplay.batched import driver as batched

    run = batched.SelfPlay(config, games=256, threads=2, cache=100_000, seed=None, search="puct")
    while not run.done():
        positions = run.positions()               # uint8 (B, 5, dim, dim), rep 2: (B, dim, dim, 5)
        run.answer(policy_logits, value_logits)   # float32 (B, dim * dim) and (B, 4)
    records = run.records()                       # [(id, record)]

`config` carries the eight search settings of ``play_training_game``
(``korvex.selfplay.config.GameConfig``); each record is exactly what that function
puts on its result queue: ``(id, (history, search_policies, payoff))``. The
value logits are in the mover's order (entry 0 the player to move), as the
network gives them.

The games are played by native threads with the interpreter lock released;
each round gives every running game at most one position to evaluate (one
row of ``positions()``). Terminal leaves and positions found in the
evaluation cache (``cache`` entries, 0 = off) never reach the network.
``positions()`` is a view of the engine's buffer, valid until the next
``answer()``; answer with C-contiguous float32 arrays of exactly the batch's
rows and finite values. A bad answer raises and changes nothing: answer again.

A long run collects finished games as they come with ``finished()`` and
starts new ones in their place with ``start(ids)``; game ids are the
caller's, each used once per run. With ``seed`` set, a game's record depends
on the seed and its id alone (given a network whose answer depends on the
position alone): not on the threads, the batches or the cache.

``search`` picks the root search of every move. ``"puct"`` (the default) is
the single-game module's: root noise, ``sims_per_move`` simulations by the
selection score, the move drawn from the visits below ``sample_moves`` and
the visit shares as the policy. ``"gumbel"`` samples ``gumbel_actions``
tiles without replacement by Gumbel noise on the priors, shares the
simulations among them by sequential halving (PUCT below the root's
children), plays the best survivor and records softmax(logits + sigma(completed
Q)) as the policy, a target that improves on the prior even at a few
simulations. The Gumbel draw is its exploration: ``sample_moves``,
``dirichlet_alpha`` and ``exploration_fraction`` do not apply to it.
``c_visit`` and ``c_scale`` weigh the Q-values: sigma(q) = (c_visit + the
most visits of a child) * c_scale * q, with q rescaled to [0, 1].

Levers of the search, each off by default (the games are then exactly the
ones played without them):

- ``playout_cap`` P below 1: each move is a full search (``sims_per_move``
  simulations, a policy target) with probability P, drawn from the game's own
  generator, or else a fast one of ``fast_sims`` simulations (0: a sixth of
  ``sims_per_move``, at least 1) without root noise, played alike but not a
  target. Such a run's records carry a fourth element, ``targets``: a bytes
  object with one 1 (full) or 0 (fast) per move; the search policy of a fast
  move is its search's all the same, so that every record stays readable.
- ``forced_playouts`` k above 0 (PUCT only): at the root of a full move every
  child already tried gets at least sqrt(k * prior * the children's visits)
  simulations, and those forced visits are pruned from the policy target and
  the move's draw afterwards.
- ``fpu_reduction`` R (None: off): in every descent an unvisited child's Q is
  the parent's network value less R * sqrt(the priors of its visited
  siblings), instead of 0.
- ``search_value`` above 0: the games are the same, and each record carries a
  fifth element, ``values``: a bytes object of four native float32 per move,
  the mean of the seats' values that the move's simulations backed up through
  the root, in the mover's order (uniform for a move without simulations).
  The fourth element is then ``targets`` or None without the playout cap.
"""

from __future__ import annotations

import operator
from collections.abc import Iterable

import numpy as np

from korvex import _batched
from korvex.settings import MODULE_INTEGERS, MODULE_REALS, SETTINGS

# The config's fields as the engine takes them: the whole numbers, then the reals.
INT_FIELDS, FLOAT_FIELDS = MODULE_INTEGERS, MODULE_REALS


def settings_of(config) -> tuple:
    """The eight search settings of a config object, as the engine takes them."""
    ints = tuple(operator.index(getattr(config, name)) for name in INT_FIELDS)
    floats = tuple(float(getattr(config, name)) for name in FLOAT_FIELDS)
    return ints + floats


class SelfPlay:
    """Training games played at once; see the module's documentation.

    games: how many games to start, with ids 0 to games - 1, or the ids
    themselves. threads: native threads (the caller's included). cache:
    evaluation cache entries, 0 for none. seed: None (seeded from the
    operating system) or an int from 0 to 2**64 - 1. search: "puct" or
    "gumbel"; gumbel_actions (at least 1), c_visit (finite, at least 0) and
    c_scale (finite, above 0) set the Gumbel search. playout_cap (above 0, at
    most 1), fast_sims (from 0 to sims_per_move), forced_playouts (at least 0),
    fpu_reduction (None or at least 0) and search_value are the levers above.
    """

    def __init__(
        self,
        config,
        games: int | Iterable[int],
        threads: int = 1,
        cache: int = 0,
        seed: int | None = None,
        search: str = "puct",
        gumbel_actions: int = SETTINGS["gumbel_actions"].default,
        c_visit: float = SETTINGS["c_visit"].default,
        c_scale: float = SETTINGS["c_scale"].default,
        playout_cap: float = SETTINGS["playout_cap"].default,
        fast_sims: int = SETTINGS["fast_sims"].default,
        forced_playouts: float = SETTINGS["forced_playouts"].default,
        fpu_reduction: float | None = SETTINGS["fpu_reduction"].default,
        search_value: float = SETTINGS["search_value"].default,
    ) -> None:
        ids = list(range(operator.index(games))) if isinstance(games, int) else list(games)
        self.dim = operator.index(config.dim)
        settings = settings_of(config)
        if playout_cap < 1 and not fast_sims:
            fast_sims = max(1, settings[2] // 6)
        self._run = _batched.SelfPlay(
            settings,
            ids,
            threads,
            cache,
            seed,
            search=search,
            gumbel=(gumbel_actions, c_visit, c_scale),
            levers=(playout_cap, fast_sims, forced_playouts, fpu_reduction),
            search_values=search_value > 0,
        )

    def done(self) -> bool:
        """True once every game started has finished."""
        return self._run.done()

    def positions(self) -> np.ndarray:
        """The positions waiting for the network, one row per waiting game."""
        return np.asarray(self._run.positions())

    def answer(self, policy_logits, value_logits) -> None:
        """The network's answer for the rows of the last ``positions()``."""
        self._run.answer(policy_logits, value_logits)

    def finished(self) -> list[tuple[int, tuple]]:
        """The records of the games finished since the last call, in finishing order."""
        return self._run.finished()

    def records(self) -> list[tuple[int, tuple]]:
        """The records not collected yet, by game id."""
        return sorted(self._run.finished(), key=lambda record: record[0])

    def start(self, ids: Iterable[int]) -> None:
        """Starts one game per id; each joins at the next round."""
        self._run.start(list(ids))

    def stats(self) -> dict[str, int]:
        """Counters: leaves (non-terminal positions the searches needed evaluated: the
        cache's hits and misses), cache_hits, cache_misses, network_rows (those of them
        handed to the network), simulations, moves, rounds,
        games_started, games_finished, running, cache_entries, cache_capacity."""
        return self._run.stats()
