"""``korvex selfplay``: play self-play games and write training shards."""

from __future__ import annotations

import argparse
import sys

from korvex.cli import options as cli_options
from korvex.cli.options import add, add_no_progress, add_settings, fail
from korvex.runtime import cluster
from korvex.runtime.cores import usable_cores
from korvex.settings import GUMBEL, LEVERS, SETTINGS
from korvex.settings import ranges as argtypes


def _add_server_options(
    p: argparse.ArgumentParser,
    threads_help: str = "threads of the inference server's forward pass "
    "(default: half the cores up to 4, all on 2)",
) -> None:
    cores = usable_cores()
    add(
        p,
        "--workers",
        f"worker processes (default: {cores}, the usable cores; with --ray: per engine, "
        "default each node's cores)",
    )
    add(p, "--max-batch", "largest inference batch (default: the number of workers)")
    p.add_argument(
        "--batch-timeout-ms",
        type=argtypes.milliseconds,
        default=0.002,
        dest="batch_timeout",
        metavar="MS",
        help="longest wait for a batch to fill after its first request (default: 2)",
    )
    add(p, "--threads", threads_help)
    add_no_progress(p)


def add_parser(commands) -> None:
    p = commands.add_parser("selfplay", help="play self-play games and write training shards")
    add(p, "--games", "games to record", required=True)
    add_settings(p, ("sims",))
    p.add_argument(
        "--out", required=True, help="output directory (shards, manifest, fresh network)"
    )
    p.add_argument(
        "--model", help="network checkpoint (default: a freshly initialised default network)"
    )
    for name in ("dim", "rep"):
        fresh = SETTINGS[name].default
        SETTINGS[name].add(p, shown=f"the network's, {fresh} for a fresh one")
    add_settings(p, ("sample_moves", "c_base", "c_init", "dirichlet_alpha", "noise_fraction"))
    add_settings(p, ("shard_games",))
    add(p, "--channels", "fresh network: channels of the trunk (default: 32)")
    add(p, "--blocks", "fresh network: residual blocks (default: 4)")
    _add_engine_options(p)
    _add_server_options(
        p,
        threads_help="batched: native threads of each engine process and of its forward "
        "passes (default: 1, one process per core); pool: forward-pass threads of the "
        "inference server (default: half the cores up to 4, all on 2)",
    )
    cluster.add_ray_option(p, "self-play")
    p.set_defaults(run=run)


ENGINES = ("pool", "batched")


_ONLY = {
    "batched": (
        "processes",
        "games_per_process",
        "seed",
        "search",
        "gumbel_actions",
        "c_visit",
        "c_scale",
        *LEVERS,
    ),
    "pool": ("workers", "max_batch"),
}


def _add_engine_options(p: argparse.ArgumentParser) -> None:
    """What plays the games; the pool's own flags are the server options below."""
    p.add_argument(
        "--engine",
        choices=ENGINES,
        help="batched: engine processes that each play many games and evaluate their leaves "
        "together; pool: one worker process per game and one inference server "
        "(default: batched; with --ray, on every node)",
    )
    p.add_argument(
        "--processes",
        type=argtypes.positive,
        help="batched: engine processes, each with its own copy of the network "
        "(default: the cores / --threads; with --ray: per engine actor, one actor per node, "
        "or one per --processes x --threads cores when both are given)",
    )
    p.add_argument(
        "--games-per-process",
        type=argtypes.positive,
        help="batched: games each engine process plays at once, the most rows of its "
        "forward passes (default: 64)",
    )
    SETTINGS["cache"].add(
        p,
        note="; pool: at the inference server, shared by its workers; batched: of each "
        "engine process",
    )
    p.add_argument(
        "--seed",
        type=argtypes.count,
        help="batched: each game's generator is seeded from this number and the game's id, "
        "so that a network that answers each position alone gives the same games again "
        "(default: seeded by the operating system)",
    )
    cli_options.add_search(p, "batched: ")
    cli_options.add_levers(p, "batched: ")


def run(args) -> int:
    from korvex.selfplay.options import SelfPlayOptions
    from korvex.selfplay.pool.workers import PoolError
    from korvex.selfplay.run import run_selfplay
    from korvex.settings import options_of

    chosen = args.engine or "batched"
    for engine, names in _ONLY.items():
        given = [name for name in names if getattr(args, name) is not None]
        if given and chosen != engine:
            flag = "--" + given[0].replace("_", "-")
            print(f"korvex selfplay: {flag} applies to --engine {engine} only", file=sys.stderr)
            return 2
    problem = cli_options.only_problem(args, GUMBEL)
    if problem is not None:
        print(f"korvex selfplay: {problem}", file=sys.stderr)
        return 2
    if args.fast_sims is not None and args.playout_cap is None:
        print("korvex selfplay: --fast-sims applies with --playout-cap only", file=sys.stderr)
        return 2
    # The settings this command has a flag for (value_prior, for one, is the loop's);
    # those not given (None) are the options' own defaults.
    chosen_settings = {
        name: getattr(args, name) for name in options_of(SelfPlayOptions) if name in args
    }
    options = SelfPlayOptions(
        games=args.games,
        out=args.out,
        workers=args.workers or usable_cores(),
        model=args.model,
        max_batch=args.max_batch,
        batch_timeout=args.batch_timeout,
        threads=args.threads,
        channels=args.channels,
        blocks=args.blocks,
        progress=cli_options.progress(args),
        engine=args.engine,
        processes=args.processes,
        games_per_process=args.games_per_process,
        seed=args.seed,
        **{name: value for name, value in chosen_settings.items() if value is not None},
        ray=args.ray,
        ray_workers=args.workers,
    )
    try:
        summary = run_selfplay(options)
    except (PoolError, RuntimeError, ValueError, OSError) as e:
        return fail("selfplay", e)
    except KeyboardInterrupt:  # while checking the network, before any game began
        print("korvex selfplay: interrupted before any game began", file=sys.stderr)
        return 130
    print("\n".join(summary.lines()))
    return 130 if summary.interrupted else 0
