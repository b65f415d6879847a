"""The ``korvex`` command: ``selfplay``, ``eval`` and ``show``."""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading

from korvex.cli import options as cli_options
from korvex.cli import play as cli_play
from korvex.cli import training as cli_training
from korvex.cli.options import add, add_no_progress, add_settings, fail
from korvex.runtime import cluster
from korvex.runtime.cores import usable_cores
from korvex.settings import LEVERS, SETTINGS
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


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line: the command, the flag, the value and what is allowed."""

    def error(self, message: str):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="korvex", description="Self-play, evaluation and game viewing for korvex."
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _add_selfplay_parser(commands)
    _add_eval_parser(commands)
    _add_show_parser(commands)
    cli_training.add_train_parser(commands)
    cli_training.add_loop_parser(commands)
    cli_training.add_ratings_parser(commands)
    cli_play.add_parser(commands)
    return parser


def _add_selfplay_parser(commands) -> None:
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
    p.set_defaults(run=_selfplay)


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


def _add_eval_parser(commands) -> None:
    p = commands.add_parser(
        "eval",
        help="fair matches of a player against opponents",
        description="Fair matches of a player against opponents. A PLAYER is random, greedy, "
        "mobility (the placement that leaves the mover the most placements), uct:N (plain UCT, "
        "random rollouts, N simulations a move, no network), a checkpoint PATH (its raw policy "
        "at --temperature) or PATH@N (the checkpoint with the tree search at N simulations a "
        "move: a fresh tree each move, no root noise, the most visited tile, ties to the higher "
        "prior; --temperature does not apply).",
    )
    p.add_argument("--model", required=True, metavar="PLAYER", help="the player under test")
    p.add_argument(
        "--vs",
        action="append",
        required=True,
        metavar="PLAYER",
        dest="opponents",
        help="an opponent filling the other three seats; repeat for several matches",
    )
    add(
        p,
        "--games",
        "games against each opponent; the player under test takes each seat in turn",
        required=True,
    )
    p.add_argument(
        "--temperature",
        type=argtypes.temperature,
        default=1.0,
        help="network seats sample softmax(logits / T) over the legal tiles; 0 plays the "
        "best tile (default: 1)",
    )
    SETTINGS["dim"].add(
        p,
        shown=f"the network under test's, else the first network's, else {SETTINGS['dim'].default}",
    )
    p.add_argument("--json", action="store_true", help="print the results as one JSON document")
    p.add_argument("--out", metavar="DIR", help="append the games to DIR/matches.jsonl")
    cores = usable_cores()
    add(p, "--workers", f"worker processes (default: {cores}, the usable cores)", default=cores)
    add(
        p,
        "--max-batch",
        "games each worker plays at once, its network's largest batch (default: 32)",
        default=32,
    )
    add(p, "--threads", "torch threads of each worker (default: 1)", default=1)
    add_no_progress(p)
    cluster.add_ray_option(p, "the matches, one worker per --threads cores of every node")
    p.set_defaults(run=_eval)


def _add_show_parser(commands) -> None:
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
    p.set_defaults(run=_show)


def _selfplay(args) -> int:
    from korvex.selfplay.options import SelfPlayOptions
    from korvex.selfplay.pool.workers import PoolError
    from korvex.selfplay.run import run_selfplay
    from korvex.settings import GUMBEL, options_of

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


def _eval(args) -> int:
    from korvex.matches.evaluate import EvalOptions, MatchError, run_eval
    from korvex.runtime.cluster import ClusterError
    from korvex.runtime.folders import FolderInUse

    options = EvalOptions(
        model=args.model,
        opponents=args.opponents,
        games=args.games,
        temperature=args.temperature,
        dim=args.dim,
        out=args.out,
        workers=args.workers or usable_cores(),
        parallel=args.max_batch,
        threads=args.threads,
        progress=cli_options.progress(args),
        ray=args.ray,
    )
    try:
        report = run_eval(options)
    except (MatchError, ClusterError, FolderInUse, ValueError, OSError) as e:
        return fail("eval", e)
    except KeyboardInterrupt:  # while checking the players, before any match began
        print("korvex eval: interrupted before any game finished", file=sys.stderr)
        return 130
    if args.json:
        print(report.to_json())
    else:
        print("\n".join(report.lines()))
    if report.interrupted:
        print(f"korvex eval: interrupted after {report.games} finished game(s)", file=sys.stderr)
    return 130 if report.interrupted else 0


def _show(args) -> int:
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
        _write_show_files(args, game)
    except (ValueError, OSError) as e:
        return fail("show", e)
    return 0


def _write_show_files(args, game) -> None:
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


def _terminate(signum, frame):
    raise KeyboardInterrupt


@contextlib.contextmanager
def _sigterm_as_ctrl_c():
    """SIGTERM ends a command as Ctrl-C does, in every phase (a command that holds it off
    for a while, or catches it itself, puts its own handler over this one)."""
    # Left alone when ignored by whoever started us, and off the main thread (a caller's).
    own = (
        threading.current_thread() is threading.main_thread()
        and signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN
    )
    old = signal.signal(signal.SIGTERM, _terminate) if own else None
    try:
        yield
    finally:
        if own:
            signal.signal(signal.SIGTERM, old)


def main(argv: list[str] | None = None) -> int:
    try:
        with _sigterm_as_ctrl_c():
            return _main(argv)
    finally:
        # A KeyboardInterrupt raised in code that exec() runs from a string (dataclasses
        # make their methods so, while torch is imported) marks the interpreter as ended
        # by Ctrl-C even once it is caught, and ``python -m`` then ends by SIGINT instead
        # of with the command's status. A fresh exec() of a string clears the mark.
        exec("")


def _main(argv: list[str] | None) -> int:
    try:
        args = build_parser().parse_args(argv)
        return args.run(args)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader left (``korvex show ... | head``): stop quietly, as the tools
        # a pipe usually joins do, and keep Python's exit flush from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 141
