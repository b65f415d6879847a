"""``korvex loop``: self-play, training and gating in turn, in one directory that it resumes."""

from __future__ import annotations

import sys

from korvex.cli import options as cli_options
from korvex.cli.options import (
    TRAIN_DATA_SETTINGS,
    TRAIN_SETTINGS,
    add_no_progress,
    add_search,
    add_settings,
    fail,
    positive_float,
)
from korvex.runtime import cluster
from korvex.settings import LOOP_SETTINGS, SETTINGS
from korvex.settings import ranges as argtypes
from korvex.training.stages import LARGE


def add_parser(commands) -> None:
    from korvex.training.loop import LoopSettings as L

    p = commands.add_parser(
        "loop", help="self-play, train, evaluate and promote, over and over, in DIR"
    )
    p.add_argument("directory", metavar="DIR", help="the loop's directory (resumed if it exists)")
    budget = p.add_mutually_exclusive_group()
    budget.add_argument(
        "--hours", type=positive_float, help="stop once the loop has run this long in all"
    )
    budget.add_argument(
        "--iterations", type=argtypes.positive, help="stop after this many iterations in all"
    )
    # None for a setting not given: the loop's stored one, or its default for a new loop.
    add_settings(p, ("dim",), L, given=True)
    add_settings(p, ("curriculum_dim", "curriculum_iterations"), L, given=True, table=LOOP_SETTINGS)
    add_settings(
        p,
        ("channels", "blocks", "derived_planes", "remaining_pieces", "games"),
        L,
        given=True,
        table=LOOP_SETTINGS,
    )
    add_settings(
        p,
        ("sims", "sample_moves", "c_init", "dirichlet_alpha", "noise_fraction", "cache"),
        L,
        prefix="self-play: ",
        given=True,
    )
    add_search(p, "self-play: ", L)
    cli_options.add_levers(p, "self-play: ", L)
    add_settings(p, ("search_value_iterations",), L, given=True, table=LOOP_SETTINGS)
    add_settings(
        p, ("workers", "threads", "train_steps", "train_ratio"), L, given=True, table=LOOP_SETTINGS
    )
    add_settings(p, TRAIN_SETTINGS, L, given=True)
    add_settings(p, ("lr_final",), L, given=True, table=LOOP_SETTINGS)
    SETTINGS["value_prior"].add(
        p,
        shown=L.value_prior,
        prefix="self-play, ",
        note=" in the first iteration, falling in a straight line to 0 over "
        "--value-prior-iterations",
    )
    add_settings(p, ("value_prior_iterations",), L, given=True, table=LOOP_SETTINGS)
    add_settings(p, TRAIN_DATA_SETTINGS, L, given=True)
    add_settings(
        p,
        ("eval_games", "eval_temperature", "eval_sims", "eval_every", "eval_cores", "gate"),
        L,
        given=True,
        table=LOOP_SETTINGS,
    )
    p.add_argument(
        "--init",
        metavar="CHECKPOINT",
        help="a new loop's first network: this checkpoint's weights, channels and blocks, "
        "trained on any board side (the network is convolutional throughout), with "
        "fresh optimiser and steps; a loop that has begun refuses it",
    )
    for action in p._actions:  # the stage on the asked side has defaults of its own
        if action.dest in LARGE and action.help:
            action.help += f"; {LARGE[action.dest]} on a side above --curriculum-dim"
    add_no_progress(p, "never draw progress bars")
    cluster.add_ray_option(p, "each iteration's self-play")
    p.set_defaults(run=run)


def run(args) -> int:
    from dataclasses import fields

    from korvex.network.model import CheckpointError
    from korvex.training.loop import Budget, Loop, LoopSettings
    from korvex.training.train import DataError

    # Every stored setting that has a flag; None: not given.
    settings = {f.name: getattr(args, f.name) for f in fields(LoopSettings) if f.name in args}
    loop = Loop(
        args.directory,
        settings,
        log=lambda text: print(text, file=sys.stderr, flush=True),
        progress=cli_options.progress(args),
        ray=args.ray,
        init=args.init,
    )
    try:
        finished = loop.run(Budget(hours=args.hours, iterations=args.iterations))
    except KeyboardInterrupt:
        finished = False
    except (RuntimeError, DataError, CheckpointError, ValueError, OSError) as e:
        return fail("loop", e)
    had = getattr(loop, "iterations_had", 0)
    if finished and args.iterations is not None and loop.iterations_run == 0 and had:
        print(
            f"korvex loop: {args.directory}: it has {had} iteration(s) already and "
            f"--iterations {args.iterations} counts them all, so none was run; done"
        )
        return 0
    print(
        f"korvex loop: {args.directory}: "
        + ("done" if finished else "interrupted; run again to go on")
    )
    return 0 if finished else 130
