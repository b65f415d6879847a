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

from korvex import settings
from korvex.runtime.folders import temporary_pattern
from korvex.runtime.signals import interruptible, uninterrupted
from korvex.selfplay.config import GameConfig
from korvex.selfplay.engine import Engine, EngineStats, NetworkInfo, NetworkSource
from korvex.selfplay.engine_choice import make_engine
from korvex.selfplay.options import SelfPlayOptions, check_options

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
    from korvex.runtime.folders import locked
    from korvex.runtime.progress import Progress
    from korvex.selfplay.shards import RecordError, ShardWriter

    directory = Path(options.out)
    with locked(directory, "selfplay", SELFPLAY_TEMPORARIES):
        progress = Progress("positions", desc="selfplay", enabled=options.progress)
        say = log or progress.message
        if net_settings is not None and options.dim and options.dim != net_settings.dim:
            say(
                f"note: {options.model} is a network for a {net_settings.dim}x{net_settings.dim} "
                f"board; playing on {options.dim}x{options.dim}"
            )
        if engine is None:
            engine = make_engine(options, say)
        started = time.monotonic()
        clock = [started]  # when play began
        writer = None
        stats = EngineStats()
        interrupted = False
        try:
            with interruptible():
                network = _network_source(options, directory)
                if network.fresh is not None:
                    # The directory exists (and holds games of this board, if any)
                    # before the fresh network is saved into it.
                    writer = ShardWriter(
                        directory,
                        network.fresh["dim"],
                        network.fresh["rep"],
                        options.shard_games,
                        options.outcome,
                    )
                    say(
                        "no --model given: playing with a freshly initialised default network, "
                        f"saved as {network.save_fresh}"
                    )
                info = engine.start(network)
                config = _game_config(options, info.settings)
                if writer is None:
                    writer = ShardWriter(
                        directory, config.dim, config.rep, options.shard_games, options.outcome
                    )
                writer.begin_run(
                    settings={
                        **config.manifest_settings(),
                        "engine": engine.name,
                        **engine.run_settings(),
                        "shard_games": options.shard_games,
                        **({"outcome": True} if options.outcome else {}),
                    },
                    network=_network_entry(network, info, directory),
                )

                played = _PlayedCounter(options.games, options.sims)

                def on_record(record) -> bool:
                    try:
                        data = writer.add(record)
                    except (RecordError, TypeError, IndexError) as e:
                        say(f"dropped a game: {e}")
                        return False
                    played.finished(data.positions)
                    return True

                def on_tick() -> None:
                    stats = engine.stats()
                    elapsed = max(time.monotonic() - clock[0], 1e-9)
                    progress.update(
                        played.positions(stats.evaluations),
                        total=played.total(),
                        games=f"{writer.totals.games}/{options.games}",
                        evals=f"{stats.evaluations / elapsed:.0f}/s",
                    )

                clock[0] = time.monotonic()
                engine.play(config, options.games, on_record, on_tick=on_tick)
                on_tick()
                positions = writer.totals.positions
                progress.update(positions, total=positions)  # exact, no game in play
        except KeyboardInterrupt:
            interrupted = True
        finally:
            with uninterrupted():
                progress.close()
                try:
                    engine.close()
                finally:
                    stats = engine.stats()
                    if writer is not None:
                        writer.finish(failed=stats.failed, interrupted=interrupted)
        return _summary(writer, stats, directory, started, clock[0], interrupted)


def _summary(writer, stats: EngineStats, directory: Path, started, play_started, interrupted):
    now = time.monotonic()
    if writer is None:  # interrupted before anything was set up
        return SelfPlaySummary(
            0, 0, 0, 0, [0.0] * 4, [0.0] * 4, now - started, 0.0, 0, 0, True, str(directory), 0
        )
    totals = writer.totals
    return SelfPlaySummary(
        games=totals.games,
        positions=totals.positions,
        failed=stats.failed,
        deaths=stats.replaced,
        wins=totals.wins,
        mean_scores=[s / totals.games if totals.games else 0.0 for s in totals.score_sums],
        seconds=now - started,
        play_seconds=now - play_started,
        evaluations=stats.evaluations,
        batches=stats.batches,
        interrupted=interrupted,
        directory=str(directory),
        shards=len(writer.run["shards"]) if writer.run else 0,
        cache_hits=stats.cache_hits,
        cache_lookups=stats.cache_lookups,
        lost=stats.lost,
    )
