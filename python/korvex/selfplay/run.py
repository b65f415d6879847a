"""A self-play run: the network, the engine's games, the shards and the manifest, the summary.

``run_selfplay`` owns everything but the playing, which an engine does (see
``korvex.selfplay.engine``): where the network comes from, the shard writer
and the manifest, the progress line, and the summary at the end. Ctrl-C or
SIGTERM ends a run cleanly with the whole games done so far.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from korvex import settings
from korvex.runtime.folders import locked, temporary_pattern
from korvex.runtime.signals import interruptible, uninterrupted
from korvex.selfplay.config import GameConfig
from korvex.selfplay.engine import Engine, EngineStats, NetworkInfo, NetworkSource
from korvex.selfplay.engine_choice import make_engine
from korvex.selfplay.options import SelfPlayOptions, check_options

if TYPE_CHECKING:
    from korvex.network.checkpoint import NetSettings
    from korvex.selfplay.shards import ShardWriter

# What a kill in the middle of an atomic write leaves in a self-play directory.
SELFPLAY_TEMPORARIES = tuple(
    temporary_pattern(name) for name in ("manifest.json", "shard-*.npz", "network*.pt")
)


@dataclass
class SelfPlaySummary:
    games: int
    positions: int
    failed: int
    deaths: int
    wins: list[float]
    mean_scores: list[float]
    seconds: float
    play_seconds: float  # from the first worker's start: what the rates are over
    evaluations: int
    batches: int
    interrupted: bool
    directory: str
    shards: int
    cache_hits: int = 0  # evaluations answered from the evaluation cache
    cache_lookups: int = 0  # 0: no cache
    lost: tuple[str, ...] = ()  # what failed beyond single workers (engines lost), with causes

    def lines(self) -> list[str]:
        mean_batch = self.evaluations / self.batches if self.batches else 0.0
        wins = " ".join(f"{w:g}" for w in self.wins)
        scores = " ".join(f"{s:.1f}" for s in self.mean_scores)
        return [
            f"games: {self.games}" + (" (interrupted)" if self.interrupted else ""),
            f"positions: {self.positions}",
            f"wins per seat (ties shared): {wins}",
            f"mean score per seat: {scores}",
            f"time: {self.seconds:.1f} s "
            f"({self.evaluations / max(self.play_seconds, 1e-9):.0f} evaluations/s, "
            f"mean batch {mean_batch:.1f})",
            *self._cache_lines(),
            f"failed games: {self.failed}",
            f"workers replaced: {self.deaths}",
            *(f"lost {what}" for what in self.lost),
            f"written: {self.shards} shard(s) in {self.directory}",
        ]

    def _cache_lines(self) -> list[str]:
        if not self.cache_lookups:
            return []
        rate = self.cache_hits / self.cache_lookups
        return [
            f"evaluation cache: {rate:.1%} hits ({self.cache_hits} of {self.cache_lookups}; "
            f"{self.evaluations} network rows)"
        ]


def _fresh_network_path(directory: Path) -> Path:
    path = directory / "network.pt"
    n = 1
    while path.exists():
        n += 1
        path = directory / f"network-{n}.pt"
    return path


def _network_source(options: SelfPlayOptions, directory: Path) -> NetworkSource:
    if options.model is not None:
        return NetworkSource(options.model)
    from korvex.network.checkpoint import NetSettings

    overrides = {
        k: v
        for k, v in (("channels", options.channels), ("blocks", options.blocks))
        if v is not None
    }
    fresh = NetSettings(dim=options.dim or 20, rep=options.rep or 1, **overrides).to_dict()
    return NetworkSource(None, fresh, str(_fresh_network_path(directory)))


def _game_config(options: SelfPlayOptions, net: dict) -> GameConfig:
    values = {s.module: getattr(options, s.name) for s in settings.MODULE_CONFIG}
    return GameConfig(
        **values | {"dim": options.dim or net["dim"], "rep": options.rep or net["rep"]}
    )


def _network_entry(source: NetworkSource, info: NetworkInfo, directory: Path) -> dict:
    """The manifest's account of the network: a fresh one by its path inside the directory."""
    from korvex.network.checkpoint import file_digest

    path = source.path()
    return {
        "path": os.path.relpath(path, directory) if source.model is None else os.path.abspath(path),
        "sha256": file_digest(path),
        "fresh": source.model is None,
        "settings": info.settings,
        "parameters": info.parameters,
    }


class _PlayedCounter:
    """Positions played so far, counting the games still in play.

    A finished game's positions are exact; those of games in play are
    estimated from the network's evaluations, a search's simulations plus
    its root per position. The count never goes back.
    """

    def __init__(self, games: int, sims: int) -> None:
        self.games = games
        self.per_position = sims + 1
        self.done_games = 0
        self.done_positions = 0
        self._shown = 0

    def finished(self, positions: int) -> None:
        self.done_games += 1
        self.done_positions += positions

    def positions(self, evaluations: int) -> int:
        played = max(self.done_positions, evaluations // self.per_position)
        self._shown = max(self._shown, played)
        return self._shown

    def total(self) -> int | None:
        """The positions of all games at the mean length so far; None before the first."""
        if not self.done_games:
            return None
        return max(self._shown, round(self.games * self.done_positions / self.done_games))


def run_selfplay(
    options: SelfPlayOptions, log=None, engine: Engine | None = None
) -> SelfPlaySummary:
    """One self-play run; Ctrl-C ends it cleanly with whatever whole games are done.

    ``engine`` plays the games (default: the one the options ask for); this
    function owns everything else: the network's source, the shards and the
    manifest, the progress line and the summary.
    """
    net_settings = check_options(options)
    with locked(Path(options.out), "selfplay", SELFPLAY_TEMPORARIES):
        run = _Run(options, net_settings, log, engine)
        try:
            with interruptible():
                run.start()
                run.play()
        except KeyboardInterrupt:
            run.interrupted = True
        finally:
            with uninterrupted():
                run.finish()
        return run.summary()


class _Run:
    """A run from its checked options to its summary, in the phases ``run_selfplay`` calls."""

    def __init__(
        self, options: SelfPlayOptions, net_settings: NetSettings | None, log, engine: Engine | None
    ) -> None:
        from korvex.runtime.progress import Progress

        self.options = options
        self.directory = Path(options.out)
        self.progress = Progress("positions", desc="selfplay", enabled=options.progress)
        self.say = log or self.progress.message
        if net_settings is not None and options.dim and options.dim != net_settings.dim:
            self.say(
                f"note: {options.model} is a network for a {net_settings.dim}x{net_settings.dim} "
                f"board; playing on {options.dim}x{options.dim}"
            )
        self.engine = make_engine(options, self.say) if engine is None else engine
        self.started = self.play_started = time.monotonic()
        self.writer: ShardWriter | None = None  # made by start()
        self.stats = EngineStats()
        self.interrupted = False
        self.played = _PlayedCounter(options.games, options.sims)

    def start(self) -> None:
        """The engine started with the network, and the run begun in the manifest."""
        from korvex.selfplay.shards import ShardWriter

        options, directory = self.options, self.directory
        network = _network_source(options, directory)
        if network.fresh is not None:
            # The directory exists (and holds games of this board, if any)
            # before the fresh network is saved into it.
            self.writer = ShardWriter(
                directory,
                network.fresh["dim"],
                network.fresh["rep"],
                options.shard_games,
                options.outcome,
            )
            self.say(
                "no --model given: playing with a freshly initialised default network, "
                f"saved as {network.save_fresh}"
            )
        info = self.engine.start(network)
        self.config = _game_config(options, info.settings)
        if self.writer is None:
            self.writer = ShardWriter(
                directory, self.config.dim, self.config.rep, options.shard_games, options.outcome
            )
        self._shards().begin_run(
            settings={
                **self.config.manifest_settings(),
                "engine": self.engine.name,
                **self.engine.run_settings(),
                "shard_games": options.shard_games,
                **({"outcome": True} if options.outcome else {}),
            },
            network=_network_entry(network, info, directory),
        )

    def play(self) -> None:
        """The games, each record into the shards as it comes, the progress line kept up."""
        self.play_started = time.monotonic()
        self.engine.play(self.config, self.options.games, self._on_record, on_tick=self._on_tick)
        self._on_tick()
        positions = self._shards().totals.positions
        self.progress.update(positions, total=positions)  # exact, no game in play

    def finish(self) -> None:
        """Everything stopped, and the run's end written to the manifest."""
        self.progress.close()
        try:
            self.engine.close()
        finally:
            self.stats = self.engine.stats()
            if self.writer is not None:
                self.writer.finish(failed=self.stats.failed, interrupted=self.interrupted)

    def _shards(self) -> ShardWriter:
        if self.writer is None:
            raise RuntimeError("a run plays only once started")
        return self.writer

    def _on_record(self, record) -> bool:
        from korvex.selfplay.shards import RecordError

        try:
            data = self._shards().add(record)
        except (RecordError, TypeError, IndexError) as e:
            self.say(f"dropped a game: {e}")
            return False
        self.played.finished(data.positions)
        return True

    def _on_tick(self) -> None:
        stats = self.engine.stats()
        elapsed = max(time.monotonic() - self.play_started, 1e-9)
        self.progress.update(
            self.played.positions(stats.evaluations),
            total=self.played.total(),
            games=f"{self._shards().totals.games}/{self.options.games}",
            evals=f"{stats.evaluations / elapsed:.0f}/s",
        )

    def summary(self) -> SelfPlaySummary:
        now, writer, stats = time.monotonic(), self.writer, self.stats
        if writer is None:  # interrupted before anything was set up
            return SelfPlaySummary(
                0,
                0,
                0,
                0,
                [0.0] * 4,
                [0.0] * 4,
                now - self.started,
                0.0,
                0,
                0,
                True,
                str(self.directory),
                0,
            )
        totals = writer.totals
        return SelfPlaySummary(
            games=totals.games,
            positions=totals.positions,
            failed=stats.failed,
            deaths=stats.replaced,
            wins=totals.wins,
            mean_scores=[s / totals.games if totals.games else 0.0 for s in totals.score_sums],
            seconds=now - self.started,
            play_seconds=now - self.play_started,
            evaluations=stats.evaluations,
            batches=stats.batches,
            interrupted=self.interrupted,
            directory=str(self.directory),
            shards=len(writer.run["shards"]) if writer.run else 0,
            cache_hits=stats.cache_hits,
            cache_lookups=stats.cache_lookups,
            lost=stats.lost,
        )
