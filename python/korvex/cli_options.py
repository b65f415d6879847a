"""The options several ``korvex`` commands take, each with one type everywhere, and the
one line they print for a user error.

A flag that two commands share is parsed and refused the same way by both;
what a command does with the value, and its default, stay in that command's
own help text.
"""

from __future__ import annotations

import argparse
import math
import sys

from . import argtypes
from .errors import describe_error


def positive_float(text: str) -> float:
    value = float(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a number above 0, got {text}")
    return value


def nonnegative_float(text: str) -> float:
    value = float(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a number >= 0, got {text}")
    return value


TYPES = {
    "--games": argtypes.positive,
    "--sims": argtypes.positive,
    "--dim": argtypes.dim,
    "--channels": argtypes.positive,
    "--blocks": argtypes.count,
    "--workers": argtypes.positive,
    "--max-batch": argtypes.positive,
    "--threads": argtypes.positive,
    "--window": argtypes.positive,
    "--batch": argtypes.positive,
    "--lr": positive_float,
    "--weight-decay": nonnegative_float,
    "--value-weight": nonnegative_float,
    "--owner-weight": nonnegative_float,
    "--score-weight": nonnegative_float,
    # Refused by the parser, as self-play itself would refuse them, before a
    # command stores them anywhere.
    "--dirichlet-alpha": argtypes.of(argtypes.SEARCH["dirichlet_alpha"]),
    "--noise-fraction": argtypes.of(argtypes.SEARCH["noise_fraction"]),
    "--sample-moves": argtypes.of(argtypes.SEARCH["sample_moves"]),
    "--c-init": argtypes.of(argtypes.SEARCH["c_init"]),
    "--cache": argtypes.count,
}


def add(parser: argparse.ArgumentParser, flag: str, help: str, **settings) -> None:
    """``flag`` with its one type; ``settings`` (default, metavar, ...) are the command's."""
    parser.add_argument(flag, type=TYPES[flag], help=help, **settings)


def add_search(parser: argparse.ArgumentParser, prefix: str = "", default: str = "puct") -> None:
    """The root search of self-play (``prefix``: what restricts it, e.g. ``"batched: "``)."""
    parser.add_argument(
        "--search",
        choices=("puct", "gumbel"),
        help=f"{prefix}the root search of every move. puct: root noise, the move drawn from "
        "the visits (--sample-moves), visit shares as the policy target; gumbel: "
        "--gumbel-actions tiles sampled by Gumbel noise on the priors, the simulations "
        "shared among them by sequential halving, the best one played and a policy target "
        "from the completed Q-values, an improvement on the prior even at few simulations "
        f"(default: {default})",
    )
    parser.add_argument(
        "--gumbel-actions",
        type=argtypes.positive,
        metavar="M",
        help=f"{prefix}with --search gumbel: the tiles sampled at each root "
        f"(default: {argtypes.GUMBEL_DEFAULTS['gumbel_actions']})",
    )
    for flag, what in (("--c-visit", "c_visit"), ("--c-scale", "c_scale")):
        default = f"{argtypes.GUMBEL_DEFAULTS[what]:g}"
        parser.add_argument(
            flag,
            type=argtypes.of(argtypes.GUMBEL[what]),
            metavar="X",
            help=f"{prefix}with --search gumbel: the Q-values weigh "
            f"(c_visit + the most visits of a child) x c_scale, Q rescaled to [0, 1] "
            f"(default: {default})",
        )


LEVER_FLAGS = ("playout_cap", "fast_sims", "forced_playouts", "fpu_reduction")


def add_levers(parser: argparse.ArgumentParser, prefix: str = "") -> None:
    """The search levers of the batched engine, each off unless given."""
    for name, metavar, help in (
        (
            "playout_cap",
            "P",
            "playout-cap randomisation: a move is searched with all the simulations and "
            "kept as a training position with probability P, else with --fast-sims and played "
            "but not trained on (default: 1, every move)",
        ),
        (
            "fast_sims",
            "N",
            "with --playout-cap: the simulations of the other moves (default: a sixth of "
            "--sims, at least 1)",
        ),
        (
            "forced_playouts",
            "K",
            "puct: every root child tried gets at least sqrt(K x prior x the root's visits) "
            "simulations, pruned from the policy target afterwards; 2 is usual "
            "(default: 0, none)",
        ),
        (
            "fpu_reduction",
            "R",
            "first-play urgency: an unvisited child is valued at its parent's network value "
            "less R x sqrt(the priors of the children visited) (default: off, valued 0, the "
            "lowest share)",
        ),
    ):
        parser.add_argument(
            "--" + name.replace("_", "-"),
            type=argtypes.of(argtypes.LEVERS[name]),
            metavar=metavar,
            help=prefix + help,
        )


def add_no_progress(
    parser: argparse.ArgumentParser, help: str = "no progress bar, and no progress lines in logs"
) -> None:
    parser.add_argument("--no-progress", action="store_true", help=help)


def progress(args: argparse.Namespace) -> bool | None:
    """The ``progress`` setting of a command's options: off with --no-progress, else its own."""
    return False if args.no_progress else None


def fail(command: str, error: BaseException) -> int:
    """A user error as the one line every command prints: ``korvex COMMAND: what is wrong``."""
    print(f"korvex {command}: {describe_error(error)}", file=sys.stderr)
    return 1
