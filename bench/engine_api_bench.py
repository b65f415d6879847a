"""A random 20 x 20 game driven from Python through korvex.game, against the
same game played by the engine alone (the C++ benchmark BM_RandomGame).

Each round times --games Python-driven games (legal_tiles(), a uniform pick
with random.Random, apply(tile) until the game is over) and then runs the
engine_bench binary filtered to BM_RandomGame; the rounds alternate so that
both sides see the same machine load. Prints the median time per game of
each side and their ratio.

    python3 bench/engine_api_bench.py [--rounds 5] [--games 100] \
        [--engine-bench build/release/engine_bench]
"""

from __future__ import annotations

import argparse
import json
import random
import statistics
import subprocess
import time
from pathlib import Path

from korvex.game import Game

DIM = 20


def python_game(rng: random.Random) -> int:
    game = Game(DIM)
    while not game.is_terminal():
        legal = game.legal_tiles()
        game.apply(legal[rng.randrange(len(legal))])
    return len(game.history)


def python_round(games: int, rng: random.Random) -> tuple[list[float], list[int]]:
    times, moves = [], []
    for _ in range(games):
        start = time.perf_counter()
        moves.append(python_game(rng))
        times.append(time.perf_counter() - start)
    return times, moves


def random_game_run(binary: Path) -> dict:
    """One run of BM_RandomGame: its JSON record (real_time in us, tiles_per_game)."""
    out = subprocess.run(
        [str(binary), "--benchmark_filter=^BM_RandomGame$", "--benchmark_format=json"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    (run,) = json.loads(out)["benchmarks"]
    assert run["time_unit"] == "us"
    return run


def native_round(binary: Path) -> float:
    """Seconds per game of BM_RandomGame, one benchmark run."""
    return random_game_run(binary)["real_time"] / 1e6


def parse_with_engine_bench(parser: argparse.ArgumentParser) -> argparse.Namespace:
    """The arguments, with --engine-bench: the engine_bench binary, which must exist."""
    parser.add_argument(
        "--engine-bench", type=Path, default=Path("build/release/engine_bench"), metavar="PATH"
    )
    args = parser.parse_args()
    if not args.engine_bench.exists():
        parser.error(f"{args.engine_bench} not found: build with -DKORVEX_BENCH=ON")
    return args


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--games", type=int, default=100, help="Python-driven games per round")
    args = parse_with_engine_bench(parser)
    rng = random.Random(20240601)
    python_times, moves, native_times = [], [], []
    for _ in range(args.rounds):
        times, counts = python_round(args.games, rng)
        python_times += times
        moves += counts
        native_times.append(native_round(args.engine_bench))
    py_median = statistics.median(python_times)
    native_median = statistics.median(native_times)
    print(
        f"Python API : {py_median * 1e6:8.0f} us/game (median of {len(python_times)} games, "
        f"{statistics.mean(moves):.0f} tiles/game)"
    )
    print(
        f"engine     : {native_median * 1e6:8.0f} us/game (median of {len(native_times)} runs "
        "of BM_RandomGame)"
    )
    print(f"ratio      : {py_median / native_median:8.2f} (goal: at most 3)")


if __name__ == "__main__":
    main()
