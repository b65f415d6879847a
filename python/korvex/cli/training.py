"""The ``train``, ``loop`` and ``ratings`` commands of the ``korvex`` command line."""

from __future__ import annotations

import argparse
import sys

from korvex.cli import options as cli_options
from korvex.cli.options import (
    add,
    add_no_progress,
    add_search,
    add_settings,
    fail,
    nonnegative_float,
    positive_float,
)
from korvex.runtime import cluster
from korvex.settings import SETTINGS
from korvex.settings import ranges as argtypes

# The settings of training, in the order --help lists them.
_TRAINING = (
    "window",
    "batch",
    "lr",
    "weight_decay",
    "value_weight",
    "owner_weight",
    "score_weight",
)
_TRAINING_DATA = ("rotate", "skip_forced", "precision")


def add_train_parser(commands) -> None:
    from korvex.training.train import TrainOptions as T

    p = commands.add_parser("train", help="train a network on self-play shards")
    p.add_argument("directories", nargs="+", metavar="DIR", help="self-play output directories")
    p.add_argument("--out", required=True, help="the checkpoint to write (NET.pt)")
    p.add_argument("--init", help="start from this checkpoint (resumes its optimiser and step)")
    p.add_argument(
        "--steps", type=argtypes.positive, default=T.steps, help="steps (default: %(default)s)"
    )
    add_settings(p, _TRAINING, T)
    p.add_argument(
        "--checkpoint-every",
        type=argtypes.positive,
        default=T.checkpoint_every,
        metavar="STEPS",
        help="write the checkpoint every STEPS steps (default: %(default)s)",
    )
    p.add_argument("--seed", type=argtypes.count, help="batch order (default: the checkpoint's)")
    add_settings(p, _TRAINING_DATA, T)
    p.add_argument(
        "--any-dim",
        action="store_true",
        help="train on shards of a board side other than the network's",
    )
    add(p, "--threads", "torch threads (default: the usable cores)")
    SETTINGS["dim"].add(p, shown="the data's", prefix="fresh network: ")
    add(p, "--channels", "fresh network: trunk channels")
    add(p, "--blocks", "fresh network: residual blocks")
    add_no_progress(p, "never draw the progress bar")
    p.set_defaults(run=_train)


def _train(args) -> int:
    from korvex.network.model import CheckpointError
    from korvex.training.train import DataError, Interrupted, TrainError, TrainOptions, run_train

    options = TrainOptions(
        directories=args.directories,
        out=args.out,
        init=args.init,
        steps=args.steps,
        window=args.window,
        batch=args.batch,
        lr=args.lr,
        weight_decay=args.weight_decay,
        value_weight=args.value_weight,
        owner_weight=args.owner_weight,
        score_weight=args.score_weight,
        checkpoint_every=args.checkpoint_every,
        seed=args.seed,
        rotate=args.rotate,
        skip_forced=args.skip_forced,
        any_dim=args.any_dim,
        threads=args.threads,
        precision=args.precision,
        dim=args.dim,
        channels=args.channels,
        blocks=args.blocks,
        progress=cli_options.progress(args),
        log=lambda text: print(text, file=sys.stderr),
    )
    try:
        summary = run_train(options)
    except (DataError, TrainError, CheckpointError, ValueError, OSError) as e:
        return fail("train", e)
    except Interrupted as e:
        print(f"korvex train: {e}", file=sys.stderr)
        return 130
    print("\n".join(summary.lines()))
    return 130 if summary.interrupted else 0


def _rate(text: str) -> float:
    value = float(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"must be a win rate between 0 and 1, got {text}")
    return value


def add_loop_parser(commands) -> None:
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
    add(p, "--channels", f"trunk channels (default: {L.channels})")
    add(p, "--blocks", f"residual blocks (default: {L.blocks})")
    add(p, "--games", f"self-play games an iteration (default: {L.games})")
    add_settings(
        p,
        ("sims", "sample_moves", "c_init", "dirichlet_alpha", "noise_fraction", "cache"),
        L,
        prefix="self-play: ",
        given=True,
    )
    add_search(p, "self-play: ", L)
    cli_options.add_levers(p, "self-play: ", L)
    add(p, "--workers", "evaluation worker processes (default: one per usable core)")
    add(p, "--threads", "training threads (default: the usable cores)")
    p.add_argument(
        "--train-steps",
        type=argtypes.positive,
        help=f"training steps an iteration (default: {L.train_steps})",
    )
    add_settings(p, _TRAINING, L, given=True)
    SETTINGS["value_prior"].add(
        p,
        shown=L.value_prior,
        prefix="self-play, ",
        note=" in the first iteration, falling in a straight line to 0 over "
        "--value-prior-iterations",
    )
    p.add_argument(
        "--value-prior-iterations",
        type=argtypes.positive,
        metavar="N",
        help=f"iterations the value prior takes to fade out (default: {L.value_prior_iterations})",
    )
    add_settings(p, _TRAINING_DATA, L, given=True)
    p.add_argument(
        "--eval-games",
        type=argtypes.positive,
        help=f"evaluation games against each opponent (default: {L.eval_games})",
    )
    p.add_argument(
        "--eval-temperature",
        type=nonnegative_float,
        metavar="T",
        help="evaluation: the network samples its policy at T; 0 plays its best tile "
        f"(default: {L.eval_temperature:g})",
    )
    p.add_argument(
        "--eval-sims",
        type=argtypes.of(argtypes.EVAL_SIMS),
        metavar="N",
        help="evaluation: one more match, the network choosing with the tree search at N "
        "simulations a move (NET@N) against three uct:N; 0: none "
        f"(default: {L.eval_sims})",
    )
    p.add_argument(
        "--eval-every",
        type=argtypes.positive,
        metavar="K",
        help="evaluation: play the matches in every K-th iteration and the last one; "
        "the iterations between play only the previous network, when --gate needs it "
        f"(default: {L.eval_every})",
    )
    p.add_argument(
        "--gate",
        type=_rate,
        metavar="RATE",
        help="promote only a network whose win rate against the previous one reaches RATE "
        "(default: always promote)",
    )
    p.add_argument(
        "--init",
        metavar="CHECKPOINT",
        help="a new loop's first network: this checkpoint's weights, channels and blocks, "
        "trained on any board side (the network is convolutional throughout), with "
        "fresh optimiser and steps; a loop that has begun refuses it",
    )
    add_no_progress(p, "never draw progress bars")
    cluster.add_ray_option(p, "each iteration's self-play")
    p.set_defaults(run=_loop)


def _loop(args) -> int:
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


def add_ratings_parser(commands) -> None:
    p = commands.add_parser("ratings", help="ratings of every player in DIR's recorded matches")
    p.add_argument("directory", metavar="DIR", help="a directory with a matches.jsonl")
    p.add_argument("--png", help="where to draw the ratings (default: DIR/ratings.png)")
    p.set_defaults(run=_ratings)


def _ratings(args) -> int:
    import os

    from korvex.matches.ratings import MatchesError, draw_ratings, fit_ratings, read_matches, table
    from korvex.runtime.files import check_writable

    try:
        games = read_matches(os.path.join(args.directory, "matches.jsonl"))
        if not games:
            raise MatchesError(f"{args.directory}: no recorded games in matches.jsonl")
        png = args.png or os.path.join(args.directory, "ratings.png")
        check_writable(png)  # before the table: one line, and nothing printed, for a bad --png
        ratings = fit_ratings(games)
        print("\n".join(table(ratings, games)))
        draw_ratings(ratings, png)
    except (MatchesError, OSError) as e:
        return fail("ratings", e)
    print(f"wrote {png}")
    return 0
