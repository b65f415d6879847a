"""The ``korvex`` command: its parser and the dispatch to one module per command.

Each command's module (``korvex.cli.selfplay``, ``eval``, ``show``, ``train``,
``loop``, ``ratings``, ``play``) adds its parser with ``add_parser(commands)`` and runs
with ``run(args)``, returning the exit status; flags and checks that several
commands share are in ``korvex.cli.options``.
"""

from __future__ import annotations

import argparse
import os
import sys

from korvex.cli import eval as eval_command  # not `eval`: that would hide the built-in
from korvex.cli import loop, play, ratings, selfplay, show, train
from korvex.runtime.signals import interruptible

COMMANDS = (selfplay, eval_command, show, train, loop, ratings, play)  # in the order --help lists


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line: the command, the flag, the value and what is allowed."""

    def error(self, message: str):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="korvex", description="Self-play, evaluation and game viewing for korvex."
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.add_parser(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    try:
        # SIGTERM ends a command as Ctrl-C does, in every phase.
        with interruptible():
            return _main(argv)
    finally:
        # A KeyboardInterrupt raised in code that exec() runs from a string (dataclasses
        # make their methods so, while torch is imported) marks the interpreter as ended
        # by Ctrl-C even once it is caught, and ``python -m`` then ends by SIGINT instead
        # of with the command's status. A fresh exec() of a string clears the mark.
        exec("")


def _main(argv: list[str] | None) -> int:
    args = None
    try:
        args = build_parser().parse_args(argv)
        return args.run(args)
    except KeyboardInterrupt:
        # The commands that can leave work half done say what is kept themselves; this
        # is the line of those that cannot (show, ratings) and of an interrupt that came
        # before a command had begun its work.
        if args is not None:
            print(f"korvex {args.command}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader left (``korvex show ... | head``): stop quietly, as the tools
        # a pipe usually joins do, and keep Python's exit flush from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 141
