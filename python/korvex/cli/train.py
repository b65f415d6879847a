"""``korvex train``: train a network on self-play shards."""

from __future__ import annotations

import sys

from korvex.cli import options as cli_options
from korvex.cli.options import (
    TRAIN_DATA_SETTINGS,
    TRAIN_SETTINGS,
    add,
    add_no_progress,
    add_settings,
    fail,
)
from korvex.settings import SETTINGS
from korvex.settings import ranges as argtypes


def add_parser(commands) -> None:
    from korvex.training.train import TrainOptions as T

    p = commands.add_parser("train", help="train a network on self-play shards")
    p.add_argument("directories", nargs="+", metavar="DIR", help="self-play output directories")
    p.add_argument("--out", required=True, help="the checkpoint to write (NET.pt)")
    p.add_argument("--init", help="start from this checkpoint (resumes its optimiser and step)")
    p.add_argument(
        "--steps", type=argtypes.positive, default=T.steps, help="steps (default: %(default)s)"
    )
    add_settings(p, TRAIN_SETTINGS, T)
    p.add_argument(
        "--checkpoint-every",
        type=argtypes.positive,
        default=T.checkpoint_every,
        metavar="STEPS",
        help="write the checkpoint every STEPS steps (default: %(default)s)",
    )
    p.add_argument("--seed", type=argtypes.count, help="batch order (default: the checkpoint's)")
    add_settings(p, TRAIN_DATA_SETTINGS, T)
    add_settings(p, ("search_value",), T)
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
    p.set_defaults(run=run)


def run(args) -> int:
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
        ema_decay=args.ema_decay,
        owner_weight=args.owner_weight,
        score_weight=args.score_weight,
        score_temperature=args.score_temperature,
        checkpoint_every=args.checkpoint_every,
        seed=args.seed,
        rotate=args.rotate,
        skip_forced=args.skip_forced,
        search_value=args.search_value,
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
