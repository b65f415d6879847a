"""A self-play run's options, and their checks before anything starts."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from korvex import settings
from korvex.runtime.cores import usable_cores
from korvex.settings import option


@dataclass
class SelfPlayOptions:
    games: int
    out: str
    workers: int = field(default_factory=usable_cores)
    model: str | None = None
    dim: int | None = option("dim", None)  # None: the network's
    rep: int | None = option("rep", None)  # None: the network's
    sims: int = option("sims")
    sample_moves: int = option("sample_moves")
    c_base: float = option("c_base")
    c_init: float = option("c_init")
    dirichlet_alpha: float = option("dirichlet_alpha")
    noise_fraction: float = option("noise_fraction")
    max_batch: int | None = None
    batch_timeout: float = 0.002
    threads: int | None = None
    shard_games: int = option("shard_games")
    channels: int | None = None
    blocks: int | None = None
    progress: bool | None = None
    engine: str | None = None  # "batched" or "pool" (on every node with --ray); None: batched
    processes: int | None = None  # batched: engine processes (default: the cores / threads)
    games_per_process: int | None = None  # batched: games each process plays at once
    cache: int = option("cache")  # evaluation cache entries, 0 = off
    ray: str | None = None  # a Ray cluster to play on: its address, "auto" or "local"
    ray_workers: int | None = None  # pool: workers per Ray engine (default: its node's cores)
    seed: int | None = None  # batched: a game's record depends on the seed and its id alone
    search: str = option("search")  # batched: the root search, puct or gumbel
    gumbel_actions: int = option("gumbel_actions")  # batched, gumbel: tiles at each root
    c_visit: float = option("c_visit")  # gumbel: sigma(q) = (c_visit + most visits)
    c_scale: float = option("c_scale")  # ... * c_scale * q
    outcome: bool = False  # the shards also hold each position's final owners and scores
    value_prior: float = option("value_prior")  # batched: the squares prior's weight, 0 = off
    # batched: the search levers (korvex.selfplay.batched.driver), each off at its default
    playout_cap: float = option("playout_cap")  # share of moves searched in full
    fast_sims: int = option("fast_sims")  # the other moves' simulations; 0: sims / 6
    forced_playouts: float = option("forced_playouts")  # k; 0: none
    fpu_reduction: float | None = option("fpu_reduction")  # None: unvisited Q 0
    search_value: float = option("search_value")  # above 0: record each move's search value


def check_options(options: SelfPlayOptions):
    """Refuses unusable options with ValueError naming the flag, before anything starts.

    Returns the network settings of ``options.model`` (None for a fresh network).
    """
    from korvex.network.checkpoint import inspect_checkpoint
    from korvex.settings import ranges as argtypes

    for flag, value in (("--games", options.games), ("--workers", options.workers)):
        problem = argtypes.POSITIVE.error(value)
        if problem is not None:
            raise ValueError(f"{flag} {problem}")
    settings.check_options(options)
    out = Path(options.out)
    if out.exists() and not out.is_dir():
        raise ValueError(f"--out {out}: exists and is not a directory")
    if options.model is None:
        return None
    if options.channels is not None or options.blocks is not None:
        given = " and ".join(
            flag
            for flag, value in (("--channels", options.channels), ("--blocks", options.blocks))
            if value is not None
        )
        verb = "are" if " and " in given else "is"
        raise ValueError(
            f"{given} {verb} for a fresh network only; --model {options.model} has its own shape"
        )
    return inspect_checkpoint(options.model)
