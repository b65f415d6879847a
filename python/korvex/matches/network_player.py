"""A network as a match player: one forward pass for all of its games' positions.

``NetworkPlayer`` (named ``PATH``) reads each position as the network sees it
(``Game.state(rep)``) and plays a tile drawn from softmax(logits / T) over the
legal tiles only. At T = 0 it plays the legal tile with the highest logit, the
lowest such tile on a tie, so that a match between T = 0 networks is one fixed
game per seating.

``SearchPlayer`` (named ``PATH@N``) chooses with the project's tree search: a
fresh tree for every move, N PUCT simulations (the self-play defaults of
c_base and c_init, an untried tile worth 0 unless ``fpu_reduction`` gives it
first-play urgency as in the loop's self-play, no root noise), then the most
visited tile, ties to the higher prior, then the lower tile. Nothing in it is
random, so it answers a position the same way whatever the temperature. The
searches of all its games run at once in native code
(``korvex._batched.MoveSearch``, the interpreter lock released while it
plays), one forward pass a round for the leaves of every game, as many games
together as keep their trees within ``player_names.SEARCH_MEMORY_BUDGET``.
``decide(game)`` is its tile for one game with its ``estimates``: the root's
visit shares and, by seat, the mean of the values its simulations brought
back; with ``stop`` (``korvex.game.players.Stop``) set meanwhile it raises
SearchStopped before its next forward pass.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Sequence

import numpy as np

from korvex.game.players import SearchStopped, Stop, visit_shares
from korvex.matches.player_names import FORMS, PlayerError, searches_at_once


def _forward(net, threads: int | None) -> Callable[[np.ndarray], tuple[np.ndarray, np.ndarray]]:
    """``f(states) -> (policy logits, value logits)`` as float32 arrays."""
    from korvex.network.forward import make_forward

    return make_forward(net, threads=threads)


def choose_tiles(
    logits: np.ndarray, legal: Sequence[Sequence[int]], temperature: float, rng
) -> list[int]:
    """One tile per row of ``logits`` among its legal tiles (each list non-empty, ascending)."""
    chosen = []
    for row, legal_tiles in zip(logits, legal, strict=True):
        tiles = np.asarray(legal_tiles, dtype=np.intp)
        z = row[tiles].astype(np.float64)
        if not np.all(np.isfinite(z)):
            raise PlayerError("the network answered a non-finite policy logit on a legal tile")
        if temperature == 0:
            chosen.append(int(tiles[int(np.argmax(z))]))  # argmax: the first, lowest tile
            continue
        z = (z - z.max()) / temperature
        p = np.exp(z)
        p /= p.sum()
        chosen.append(int(tiles[rng.choice(len(tiles), p=p)]))
    return chosen


class NetworkPlayer:
    """A checkpoint playing at temperature T; ``name`` is the checkpoint path as given."""

    # choose(games, rngs=...) draws each game's tile from that game's generator.
    draws_per_game = True

    def __init__(
        self,
        checkpoint: str,
        temperature: float = 1.0,
        seed: int | None = None,
        threads: int | None = None,
        net=None,
    ) -> None:
        if not (isinstance(temperature, int | float) and math.isfinite(temperature)):
            raise PlayerError(f"the temperature must be a finite number, got {temperature!r}")
        if temperature < 0:
            raise PlayerError(f"the temperature must be at least 0, got {temperature}")
        if net is None:
            net = load_network(checkpoint)
        self.name = str(checkpoint)
        self.temperature = float(temperature)
        self.deterministic = self.temperature == 0
        self.rep = net.settings.rep
        self.dim = net.settings.dim
        self._forward = _forward(net, threads)
        self._rng = np.random.default_rng(seed)

    def choose(self, games: Sequence, rngs: Sequence | None = None) -> list[int]:
        """One tile for each game; with ``rngs``, game i's drawn from ``rngs[i]``."""
        if not games:
            return []
        states = np.stack([game.state(self.rep) for game in games])
        logits, _ = self._forward(states)
        legal = [game.legal_tiles() for game in games]
        if rngs is None:
            return choose_tiles(logits, legal, self.temperature, self._rng)
        return [
            choose_tiles(row[None], [tiles], self.temperature, rng)[0]
            for row, tiles, rng in zip(logits, legal, rngs, strict=True)
        ]

    def estimates(self, game) -> dict:
        """What the network thinks of a position (not over): ``policy``, the softmax of its
        logits over the legal tiles as {tile: share}, and ``value``, the softmax of its value
        logits by seat (not relative to the mover)."""
        logits, values = self._forward(game.state(self.rep)[None])
        tiles = np.asarray(game.legal_tiles(), dtype=np.intp)
        z = logits[0, tiles].astype(np.float64)
        prior = np.exp(z - z.max())
        prior /= prior.sum()
        v = np.exp(values[0].astype(np.float64) - values[0].max())
        v /= v.sum()
        mover = game.current_player
        return {
            "kind": "network",
            "policy": {int(t): float(s) for t, s in zip(tiles, prior, strict=True)},
            "value": [float(v[(seat - mover) % 4]) for seat in range(4)],
        }


class SearchPlayer:
    """A checkpoint choosing by the tree search at ``simulations`` a move."""

    deterministic = True

    def __init__(
        self,
        checkpoint: str,
        simulations: int,
        threads: int | None = None,
        net=None,
        name: str | None = None,
        fpu_reduction: float | None = None,
    ) -> None:
        from korvex.settings import SETTINGS

        if net is None:
            net = load_network(checkpoint)
        self.name = name or f"{checkpoint}@{simulations}"
        self.simulations = simulations
        self.rep = net.settings.rep
        self.dim = net.settings.dim
        self._forward = _forward(net, threads)
        c_base, c_init = (float(SETTINGS[name].default) for name in ("c_base", "c_init"))
        self._search_settings = (simulations, c_base, c_init)
        self._fpu_reduction = fpu_reduction
        self._searches: dict = {}  # by board side

    def _search(self, dim: int):
        if dim not in self._searches:
            from korvex import _batched

            sims, c_base, c_init = self._search_settings
            self._searches[dim] = _batched.MoveSearch(
                (dim, self.rep, sims, c_base, c_init), fpu_reduction=self._fpu_reduction
            )
        return self._searches[dim]

    def _run(self, games: Sequence, stop: Stop | None = None):
        """The native search of ``games`` (not empty, one board side), played to the end;
        SearchStopped once ``stop`` is set (checked before each batch of the network's)."""
        search = self._search(games[0].dim)
        search.begin([[tile for _, tile in game.history] for game in games])
        while not search.done():
            if stop is not None and stop.is_set():
                raise SearchStopped
            logits, values = self._forward(np.asarray(search.positions()))
            search.answer(
                np.ascontiguousarray(logits, dtype=np.float32),
                np.ascontiguousarray(values, dtype=np.float32),
            )
        return search

    def choose(self, games: Sequence) -> list[int]:
        if not games:
            return []
        # Fewer searches at once when their trees would pass the budget, never more memory.
        at_once = searches_at_once(self.simulations, games[0].dim)
        return [
            tile
            for start in range(0, len(games), at_once)
            for tile in self._run(games[start : start + at_once]).tiles()
        ]

    def decide(self, game, stop: Stop | None = None) -> tuple[int, dict]:
        """The tile for ``game`` (not over) and ``{"kind": "search", "policy": {tile: share},
        "value": [four floats] or None}``: the root's visit shares over the legal tiles (the
        tile among the most visited) and each seat's mean value over the simulations, None
        for a position with one legal tile, which is not searched. SearchStopped once
        ``stop`` is set."""
        search = self._run([game], stop)
        [tile] = search.tiles()
        [(visits, value)] = search.roots()
        return tile, {
            "kind": "search",
            "policy": visit_shares(visits),
            "value": None if value is None else list(value),
        }

    def estimates(self, game) -> dict:
        """What a search of ``game`` finds, as ``decide`` gives it."""
        return self.decide(game)[1]


def load_network(path: str):
    """The network of a checkpoint, or PlayerError with one clear line."""
    from korvex.network.model import load_checkpoint

    return read_checkpoint(path, load_checkpoint)


def network_settings(path: str):
    """A checkpoint's network settings, read without loading the network; PlayerError if not."""
    from korvex.network.checkpoint import inspect_checkpoint

    return read_checkpoint(path, inspect_checkpoint)


def read_checkpoint(path: str, read):
    """``read(path)`` of the checkpoint a player names; PlayerError with one clear line if
    there is none or it is refused."""
    from korvex.network.checkpoint import CheckpointError

    if not os.path.exists(path):
        raise PlayerError(f"{path}: no such checkpoint (players are {FORMS})")
    try:
        return read(path)
    except OSError as e:
        raise PlayerError(f"{path}: {e.strerror or e}") from None
    except CheckpointError as e:
        raise PlayerError(str(e)) from None
