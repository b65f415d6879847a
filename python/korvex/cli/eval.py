"""``korvex eval``: fair matches of a player against opponents."""

from __future__ import annotations

import sys

from korvex.cli import options as cli_options
from korvex.cli.options import add, add_no_progress, fail
from korvex.runtime import cluster
from korvex.runtime.cores import usable_cores
from korvex.settings import SETTINGS
from korvex.settings import ranges as argtypes


def add_parser(commands) -> None:
    p = commands.add_parser(
        "eval",
        help="fair matches of a player against opponents",
        description="Fair matches of a player against opponents. A PLAYER is random, greedy, "
        "mobility (the placement that leaves the mover the most placements), greedy-mobility (the "
        "largest piece, where it leaves the most placements), uct:N (plain UCT, random rollouts, "
        "N simulations a move, no network), bundled or bundled@N (the network korvex ships for "
        "the board's side, as PATH or PATH@N), a checkpoint PATH (its raw policy "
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
    p.add_argument(
        "--seed",
        type=argtypes.count,
        help="each game draws from generators seeded from this number, the game's place in "
        "the plan and the seat's player, so that the same command plays the same games again "
        "on any number of workers (default: seeded by the operating system)",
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
    p.set_defaults(run=run)


def run(args) -> int:
    from korvex.matches.evaluate import EvalOptions, MatchPlayError, run_eval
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
        seed=args.seed,
    )
    try:
        report = run_eval(options)
    except (MatchPlayError, ClusterError, FolderInUse, ValueError, OSError) as e:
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
