"""The ``train``, ``loop`` and ``ratings`` commands of the ``korvex`` command line."""

from __future__ import annotations

import argparse
import math
import sys

from . import argtypes, cluster


def _positive_float(text: str) -> float:
    value = float(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a number above 0, got {text}")
    return value


def _nonnegative_float(text: str) -> float:
    value = float(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a number >= 0, got {text}")
    return value


def add_train_parser(commands) -> None:
    from .train import TrainOptions as T

    p = commands.add_parser("train", help="train a network on self-play shards")
    p.add_argument("directories", nargs="+", metavar="DIR", help="self-play output directories")
    p.add_argument("--out", required=True, help="the checkpoint to write (NET.pt)")
    p.add_argument("--init", help="start from this checkpoint (resumes its optimiser and step)")
    p.add_argument(
        "--steps", type=argtypes.positive, default=T.steps, help="steps (default: %(default)s)"
    )
    p.add_argument(
        "--window",
        type=argtypes.positive,
        default=T.window,
        help="train on the most recent POSITIONS (default: %(default)s)",
        metavar="POSITIONS",
    )
    p.add_argument(
        "--batch", type=argtypes.positive, default=T.batch, help="batch (default: %(default)s)"
    )
    p.add_argument(
        "--lr", type=_positive_float, default=T.lr, help="learning rate (default: %(default)s)"
    )
    p.add_argument(
        "--weight-decay",
        type=_nonnegative_float,
        default=T.weight_decay,
        help="AdamW weight decay (default: %(default)s)",
    )
    p.add_argument(
        "--value-weight",
        type=_nonnegative_float,
        default=T.value_weight,
        help="weight of the value loss (default: %(default)s)",
    )
    p.add_argument(
        "--checkpoint-every",
        type=argtypes.positive,
        default=T.checkpoint_every,
        metavar="STEPS",
        help="write the checkpoint every STEPS steps (default: %(default)s)",
    )
    p.add_argument("--seed", type=argtypes.count, help="batch order (default: the checkpoint's)")
    p.add_argument(
        "--rotate",
        action="store_true",
        help="turn each position by a random quarter turn (a symmetry of the rules)",
    )
    p.add_argument(
        "--skip-forced", action="store_true", help="leave out positions with one legal tile"
    )
    p.add_argument(
        "--any-dim",
        action="store_true",
        help="train on shards of a board side other than the network's",
    )
    p.add_argument(
        "--threads", type=argtypes.positive, help="torch threads (default: the usable cores)"
    )
    p.add_argument(
        "--dim", type=argtypes.dim, help="fresh network: board side (default: the data's)"
    )
    p.add_argument("--channels", type=argtypes.positive, help="fresh network: trunk channels")
    p.add_argument("--blocks", type=argtypes.count, help="fresh network: residual blocks")
    p.add_argument("--no-progress", action="store_true", help="never draw the progress bar")
    p.set_defaults(run=_train)


def _train(args) -> int:
    from .net import CheckpointError
    from .train import DataError, TrainError, TrainOptions, run_train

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
        checkpoint_every=args.checkpoint_every,
        seed=args.seed,
        rotate=args.rotate,
        skip_forced=args.skip_forced,
        any_dim=args.any_dim,
        threads=args.threads,
        dim=args.dim,
        channels=args.channels,
        blocks=args.blocks,
        progress=False if args.no_progress else None,
        log=lambda text: print(text, file=sys.stderr),
    )
    try:
        summary = run_train(options)
    except FileNotFoundError as e:
        print(f"korvex train: {e.filename or e}: no such file", file=sys.stderr)
        return 1
    except (DataError, TrainError, CheckpointError, ValueError, OSError) as e:
        print(f"korvex train: {e}", file=sys.stderr)
        return 1
    print("\n".join(summary.lines()))
    return 130 if summary.interrupted else 0


def _rate(text: str) -> float:
    value = float(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"must be a win rate between 0 and 1, got {text}")
    return value


def add_loop_parser(commands) -> None:
    from .loop import LoopSettings as L

    p = commands.add_parser(
        "loop", help="self-play, train, evaluate and promote, over and over, in DIR"
    )
    p.add_argument("directory", metavar="DIR", help="the loop's directory (resumed if it exists)")
    budget = p.add_mutually_exclusive_group()
    budget.add_argument(
        "--hours", type=_positive_float, help="stop once the loop has run this long in all"
    )
    budget.add_argument(
        "--iterations", type=argtypes.positive, help="stop after this many iterations in all"
    )
    p.add_argument("--dim", type=argtypes.dim, help=f"board side (default: {L.dim})")
    p.add_argument(
        "--channels", type=argtypes.positive, help=f"trunk channels (default: {L.channels})"
    )
    p.add_argument("--blocks", type=argtypes.count, help=f"residual blocks (default: {L.blocks})")
    p.add_argument(
        "--games", type=argtypes.positive, help=f"self-play games an iteration (default: {L.games})"
    )
    p.add_argument(
        "--sims", type=argtypes.positive, help=f"simulations per move (default: {L.sims})"
    )
    p.add_argument(
        "--dirichlet-alpha",
        type=_positive_float,
        help=f"self-play root noise concentration (default: {L.dirichlet_alpha})",
    )
    p.add_argument(
        "--noise-fraction",
        type=_rate,
        help=f"self-play root noise weight (default: {L.noise_fraction})",
    )
    p.add_argument(
        "--workers",
        type=argtypes.positive,
        help="self-play and evaluation worker processes (default: three per usable core)",
    )
    p.add_argument(
        "--threads", type=argtypes.positive, help="training threads (default: the usable cores)"
    )
    p.add_argument(
        "--train-steps",
        type=argtypes.positive,
        help=f"training steps an iteration (default: {L.train_steps})",
    )
    p.add_argument(
        "--window",
        type=argtypes.positive,
        metavar="POSITIONS",
        help=f"train on the most recent POSITIONS (default: {L.window})",
    )
    p.add_argument("--batch", type=argtypes.positive, help=f"training batch (default: {L.batch})")
    p.add_argument("--lr", type=_positive_float, help=f"learning rate (default: {L.lr})")
    p.add_argument(
        "--weight-decay", type=_nonnegative_float, help=f"weight decay (default: {L.weight_decay})"
    )
    p.add_argument(
        "--value-weight",
        type=_nonnegative_float,
        help=f"weight of the value loss (default: {L.value_weight})",
    )
    p.add_argument(
        "--rotate",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="train on positions turned by quarter turns (default: on)",
    )
    p.add_argument(
        "--eval-games",
        type=argtypes.positive,
        help=f"evaluation games against each opponent (default: {L.eval_games})",
    )
    p.add_argument(
        "--eval-temperature",
        type=_nonnegative_float,
        metavar="T",
        help="evaluation: the network samples its policy at T; 0 plays its best tile "
        f"(default: {L.eval_temperature:g})",
    )
    p.add_argument(
        "--gate",
        type=_rate,
        metavar="RATE",
        help="promote only a network whose win rate against the previous one reaches RATE "
        "(default: always promote)",
    )
    p.add_argument("--no-progress", action="store_true", help="never draw progress bars")
    cluster.add_ray_option(p, "each iteration's self-play")
    p.set_defaults(run=_loop)


def _loop(args) -> int:
    from .loop import Budget, Loop
    from .net import CheckpointError
    from .train import DataError

    settings = {
        name: getattr(args, name)
        for name in (
            "dim",
            "channels",
            "blocks",
            "games",
            "sims",
            "dirichlet_alpha",
            "noise_fraction",
            "workers",
            "threads",
            "train_steps",
            "window",
            "batch",
            "lr",
            "weight_decay",
            "value_weight",
            "rotate",
            "eval_games",
            "eval_temperature",
            "gate",
        )
    }
    loop = Loop(
        args.directory,
        settings,
        log=lambda text: print(text, file=sys.stderr, flush=True),
        progress=False if args.no_progress else None,
        ray=args.ray,
    )
    try:
        finished = loop.run(Budget(hours=args.hours, iterations=args.iterations))
    except KeyboardInterrupt:
        finished = False
    except (RuntimeError, DataError, CheckpointError, ValueError, OSError) as e:
        print(f"korvex loop: {e}", file=sys.stderr)
        return 1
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

    from .ratings import MatchesError, draw_ratings, fit_ratings, read_matches, table

    try:
        games = read_matches(os.path.join(args.directory, "matches.jsonl"))
        if not games:
            raise MatchesError(f"{args.directory}: no recorded games in matches.jsonl")
        ratings = fit_ratings(games)
        print("\n".join(table(ratings, games)))
        png = args.png or os.path.join(args.directory, "ratings.png")
        draw_ratings(ratings, png)
    except (MatchesError, OSError) as e:
        print(f"korvex ratings: {e}", file=sys.stderr)
        return 1
    print(f"wrote {png}")
    return 0
