"""What plays the games of a self-play run.

``run_selfplay`` owns the run: the network's source, the game settings, the
shards and the manifest, the progress line and the summary. An engine only
plays. The driver calls, in this order:

* ``info = engine.start(network)``: loads or creates the network (a fresh one
  is saved where ``network.save_fresh`` says) and returns what it is;
* ``engine.run_settings()``: the engine's own settings, for the manifest;
* ``engine.play(config, games, on_record, on_tick)``: plays until ``games``
  records were accepted. ``on_record(record)`` gets each finished game's
  record as ``play_training_game`` puts it and returns whether it was
  accepted; a refused game counts as failed and is played again. The engine
  calls ``on_tick()`` every fraction of a second, from the thread that called
  ``play``, so that a Ctrl-C raised there ends ``play`` at once;
* ``engine.close()``, always, also after a Ctrl-C or a failure at any point of
  start-up: it stops everything the engine started, at once.

``engine.stats()`` may be called at any time, also after ``close``. An engine
raises ``EngineError`` when it cannot go on (what it depends on died, games
keep failing); a player that dies (a worker, an engine process) is named in
the log and replaced, and the games it had not finished are played again.

Game ids are the driver's: the shard writer numbers games in the order their
records are accepted. Engines that hand games to several players keep track
of them with a ``GameLedger``.

A local engine can also run inside an engine actor on a cluster node:
``engine.serve(config, feed, on_tick)`` plays the games a ``Feed`` is given,
with the ids of the driver's ledger, and puts what ended back into it, until
``on_tick()`` raises.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

if TYPE_CHECKING:
    from korvex.network.model import PolicyValueNet


class EngineError(RuntimeError):
    """The engine cannot go on (something it depends on died, or games keep failing)."""


def check_counts(*flags: tuple[str, int | None], least: int = 1) -> None:
    """Refuses an engine's count below ``least`` with ValueError naming its flag.

    A count of None is one not given: the engine picks it later.
    """
    for flag, value in flags:
        if value is not None and value < least:
            raise ValueError(f"{flag} must be at least {least}")


@dataclass(frozen=True)
class NetworkSource:
    """Where the network comes from: a checkpoint, or fresh settings (saved to ``save_fresh``)."""

    model: str | None
    fresh: dict | None = None
    save_fresh: str | None = None

    def path(self) -> str:
        """The checkpoint, or where the fresh network is saved."""
        path = self.model if self.model is not None else self.save_fresh
        if path is None:
            raise ValueError("a fresh network needs a path to be saved to")
        return path

    def load(self) -> PolicyValueNet:
        """The network in eval mode: the checkpoint, or a fresh one, saved where it says."""
        from korvex.network.model import (
            NetSettings,
            PolicyValueNet,
            load_checkpoint,
            save_checkpoint,
        )

        if self.model is not None:
            return load_checkpoint(self.model)
        net = PolicyValueNet(NetSettings.from_dict(self.fresh or {})).eval()
        if self.save_fresh:
            save_checkpoint(net, self.save_fresh)
        return net


class SearchConfig(Protocol):
    """What an engine reads of the config object itself (the module reads the rest)."""

    dim: int
    rep: int


@dataclass(frozen=True)
class NetworkInfo:
    settings: dict  # NetSettings.to_dict()
    parameters: int

    @classmethod
    def of(cls, net: PolicyValueNet) -> NetworkInfo:
        return cls(net.settings.to_dict(), sum(p.numel() for p in net.parameters()))


@dataclass
class EngineStats:
    evaluations: int = 0  # positions answered by the network
    batches: int = 0  # forward passes
    cache_hits: int = 0  # positions answered from an evaluation cache instead
    cache_lookups: int = 0  # positions looked up in it (0: no cache)
    failed: int = 0  # games that failed or whose record was refused; each was played again
    replaced: int = 0  # players (workers, engine processes) that died and were replaced
    lost: tuple[str, ...] = ()  # what failed beyond single workers, one line each, for the summary


class Engine(Protocol):
    name: str

    def start(self, network: NetworkSource) -> NetworkInfo: ...

    def run_settings(self) -> dict: ...

    def play(
        self,
        config,
        games: int,
        on_record: Callable[[object], bool],
        on_tick: Callable[[], None] | None = None,
    ) -> None: ...

    def stats(self) -> EngineStats: ...

    def close(self) -> None: ...
