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

from korvex.runtime.errors import describe_error
from korvex.settings import GUMBEL, LEVERS, SETTINGS, Setting, applies
from korvex.settings import ranges as argtypes


def positive_float(text: str) -> float:
    value = float(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a number above 0, got {text}")
    return value


# The flags of options that are no setting of korvex.settings, each with one type.
TYPES = {
    "--games": argtypes.positive,
    "--channels": argtypes.positive,
    "--blocks": argtypes.count,
    "--workers": argtypes.positive,
    "--max-batch": argtypes.positive,
    "--threads": argtypes.positive,
}


def add(parser: argparse.ArgumentParser, flag: str, help: str, **settings) -> None:
    """``flag`` with its one type; ``settings`` (default, metavar, ...) are the command's."""
    parser.add_argument(flag, type=TYPES[flag], help=help, **settings)


def add_settings(
    parser: argparse.ArgumentParser,
    names,
    defaults=None,
    prefix: str = "",
    given: bool = False,
    table: dict[str, Setting] = SETTINGS,
) -> None:
    """The flags of these settings of ``table`` (korvex.settings), their help naming
    ``defaults`` (an options class or instance; the table's own without one). ``given``:
    store None for a flag not given, so that the command can tell; otherwise store the
    default."""
    for name in names:
        setting = table[name]
        default = setting.default if defaults is None else getattr(defaults, name)
        setting.add(parser, default=None if given else default, shown=default, prefix=prefix)


def add_levers(parser: argparse.ArgumentParser, prefix: str = "", defaults=None) -> None:
    """The search levers of the batched engine, each off unless given (None)."""
    add_settings(parser, LEVERS, defaults, prefix, given=True)


def add_search(parser: argparse.ArgumentParser, prefix: str = "", defaults=None) -> None:
    """The root search of self-play and its settings, None where not given
    (``prefix``: what restricts them, e.g. ``"batched: "``)."""
    add_settings(parser, ("search", *GUMBEL), defaults, prefix, given=True)


def only_problem(args: argparse.Namespace, names) -> str | None:
    """Why a flag given is refused for the other settings given: a Gumbel setting without
    --search gumbel, for one."""
    values = {name: getattr(args, name) for name in vars(args) if name in SETTINGS}
    for name in names:
        setting = SETTINGS[name]
        if values.get(name) is not None and not applies(setting, values):
            other, wanted = setting.only or ("", "")
            return f"{setting.flag} applies to {SETTINGS[other].flag} {wanted} only"
    return None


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


# The settings of training that train and loop both take, in the order --help lists them,
# then those of the training data.
TRAIN_SETTINGS = (
    "window",
    "batch",
    "lr",
    "weight_decay",
    "value_weight",
    "ema_decay",
    "owner_weight",
    "score_weight",
    "score_temperature",
)
TRAIN_DATA_SETTINGS = ("rotate", "skip_forced", "precision")
