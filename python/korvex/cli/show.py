"""``korvex show``: a recorded game in the terminal, as pictures or as a page; or the list."""

from __future__ import annotations

import os
import sys

from korvex.cli.options import fail
from korvex.settings import ranges as argtypes


def add_parser(commands) -> None:
    p = commands.add_parser("show", help="show a recorded game, or list the games")
    p.add_argument(
        "target",
        metavar="DIR_OR_FILE",
        help="a self-play output directory, one shard, or a match file (matches.jsonl)",
    )
    which = p.add_mutually_exclusive_group(required=True)
    which.add_argument("--game", type=argtypes.count, help="the game id")
    which.add_argument(
        "--list", action="store_true", help="list the games: moves, scores and winner"
    )
    p.add_argument("--png", metavar="FILE", help="write the final board as a PNG picture")
    p.add_argument(
        "--animate", metavar="FILE", help="write the game move by move as an animated PNG"
    )
    p.add_argument(
        "--html",
        metavar="FILE",
        help="write a page to step through the game in a browser, with the search policy "
        "and the value estimates of every position",
    )
    p.add_argument(
        "--model",
        help="with --html: also show this network's value and policy for every position",
    )
    p.add_argument(
        "--cell",
        type=argtypes.positive,
        help="pixels per tile in pictures (default: enough for a board 400 pixels across)",
    )
    p.add_argument(
        "--delay-ms",
        type=argtypes.positive,
        default=60,
        help="animation: time per move (default: 60)",
    )
    p.add_argument(
        "--colour",
        choices=("auto", "always", "never"),
        default="auto",
        help="colours in the terminal (default: %(default)s: when it is a terminal)",
    )
    p.set_defaults(run=run)


def run(args) -> int:
    from korvex.viewing.show import board_text, find_game, list_games, list_lines, summary_lines

    outputs = [(f, getattr(args, f[2:])) for f in ("--png", "--animate", "--html")]
    outputs = [(flag, path) for flag, path in outputs if path]
    if args.list and outputs:
        return fail("show", ValueError(f"{outputs[0][0]} needs --game, not --list"))
    if args.model and not args.html:
        return fail("show", ValueError("--model is only used with --html"))
    for flag, path in outputs:
        folder = os.path.dirname(path)
        if folder and not os.path.isdir(folder):
            return fail("show", ValueError(f"{flag} {path}: no such directory {folder}"))
    if args.model:
        from korvex.network.checkpoint import CheckpointError, inspect_checkpoint

        try:
            inspect_checkpoint(args.model)
        except CheckpointError as e:
            return fail("show", e)
    try:
        if args.list:
            sections = list_games(args.target)
            for i, (source, games) in enumerate(sections):
                if len(sections) > 1:
                    print(("\n" if i else "") + f"{source}:")
                print("\n".join(list_lines(games)))
            return 0
        game = find_game(args.target, args.game)
    except (LookupError, ValueError, OSError) as e:
        return fail("show", e)
    colour = args.colour == "always" or (args.colour == "auto" and sys.stdout.isatty())
    print("\n".join(summary_lines(game)))
    print(board_text(game.owners(), colour))
    try:
        _write_files(args, game)
    except (ValueError, OSError) as e:
        return fail("show", e)
    return 0


def _write_files(args, game) -> None:
    from korvex.viewing.pictures import write_animation, write_png

    if args.png:
        write_png(game, args.png, cell=args.cell)
        print(f"wrote {args.png}")
    if args.animate:
        write_animation(game, args.animate, cell=args.cell, delay_ms=args.delay_ms)
        print(f"wrote {args.animate}")
    if args.html:
        from korvex.viewing.page import write_page
        from korvex.viewing.show import game_positions

        positions = game_positions(game) if game.source.suffix == ".npz" else None
        write_page(game, args.html, positions, model=args.model)
        print(f"wrote {args.html}")
