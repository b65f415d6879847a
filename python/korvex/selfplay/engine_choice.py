"""The engine a run's options ask for: batched (the default), the worker pool, or either on Ray.

Each engine's module is imported only when it is chosen, so a run loads only
what it plays with.
"""

from __future__ import annotations

from korvex import settings
from korvex.selfplay.engine import Engine
from korvex.selfplay.options import SelfPlayOptions


def make_engine(options: SelfPlayOptions, log) -> Engine:
    """The engine the options ask for (nothing is started yet)."""
    if options.seed is not None and options.engine == "pool":
        # The module's games draw from generators the operating system seeds.
        raise ValueError("--seed applies to --engine batched only")
    if options.search != "puct" and options.engine == "pool":
        raise ValueError(f"--search {options.search} applies to --engine batched only")
    levers = _levers(options)
    if levers.changed() and options.engine == "pool":
        flag = "--" + next(iter(levers.changed())).replace("_", "-")
        raise ValueError(f"{flag} applies to --engine batched only")
    from korvex.selfplay.batched.engine import check_search

    check_search(options.search, _gumbel(options), levers, options.sims)
    if options.value_prior and (options.ray is not None or options.engine == "pool"):
        raise ValueError("--value-prior applies to --engine batched without --ray only")
    if options.ray is not None:
        from korvex.selfplay.on_ray.engine import RayEngine

        return RayEngine(
            options.ray,
            engine=options.engine or "batched",
            workers=options.ray_workers,
            processes=options.processes,
            threads=options.threads,
            games_per_process=options.games_per_process,
            max_batch=options.max_batch,
            batch_timeout=options.batch_timeout,
            cache=options.cache,
            seed=options.seed,
            search=options.search,
            gumbel=_gumbel(options),
            levers=levers,
            log=log,
        )
    if options.engine in (None, "batched"):
        from korvex.selfplay.batched.engine import DEFAULT_GAMES_PER_PROCESS, BatchedEngine, layout

        processes, threads = layout(options.processes, options.threads)
        return BatchedEngine(
            processes,
            threads,
            games_per_process=options.games_per_process or DEFAULT_GAMES_PER_PROCESS,
            cache=options.cache,
            seed=options.seed,
            search=options.search,
            gumbel=_gumbel(options),
            levers=levers,
            value_prior=options.value_prior,
            log=log,
        )
    if options.engine != "pool":
        raise ValueError(f"--engine must be pool or batched, got {options.engine!r}")
    from korvex.selfplay.pool.engine import PoolEngine

    return PoolEngine(
        options.workers,
        max_batch=options.max_batch,
        batch_timeout=options.batch_timeout,
        threads=options.threads,
        cache=options.cache,
        log=log,
    )


def _gumbel(options: SelfPlayOptions):
    from korvex.selfplay.batched.engine import GumbelSettings

    return GumbelSettings(**settings.shared(options, GumbelSettings))


def _levers(options: SelfPlayOptions):
    from korvex.selfplay.batched.engine import SearchLevers

    return SearchLevers(
        options.playout_cap,
        options.fast_sims,
        options.forced_playouts,
        options.fpu_reduction,
        options.search_value,
    )
