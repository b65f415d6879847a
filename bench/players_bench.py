"""The baseline players' strength and cost: greedy against three random players.

Plays --games games on a --dim board with the greedy player in seat
game mod 4 (each seat equally often) and random players in the others, and
prints greedy's win rate (a shared win counts 1/k among k winners, as the
payoff does), its rate per seat with a Wilson 95% interval overall, the mean
score margin over the best opponent, and the median time of a greedy and of a
random choice.

    python3 bench/players_bench.py [--games 200] [--dim 20] [--seed 1]
"""

from __future__ import annotations

import argparse
import math
import statistics
import time

from korvex.game import Game
from korvex.game.players import GreedyPlayer, RandomPlayer


def wilson(successes: float, n: int, z: float = 1.96) -> tuple[float, float]:
    p = successes / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return centre - half, centre + half


def play(dim: int, seats: list, times: dict) -> Game:
    game = Game(dim)
    while not game.is_terminal():
        player = seats[game.current_player]
        start = time.perf_counter()
        (tile,) = player.choose([game])
        times[player.name].append(time.perf_counter() - start)
        game.apply(tile)
    return game


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=200)
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    greedy, rnd = GreedyPlayer(args.seed), RandomPlayer(args.seed + 1)
    times: dict[str, list[float]] = {"greedy": [], "random": []}
    per_seat = [[] for _ in range(4)]
    margins = []
    start = time.perf_counter()
    for g in range(args.games):
        seat = g % 4
        seats = [rnd] * 4
        seats[seat] = greedy
        game = play(args.dim, seats, times)
        per_seat[seat].append(game.payoff()[seat])
        scores = game.scores()
        margins.append(scores[seat] - max(s for p, s in enumerate(scores) if p != seat))
    elapsed = time.perf_counter() - start
    wins = sum(map(sum, per_seat))
    lo, hi = wilson(wins, args.games)
    seats_text = ", ".join(f"{sum(s) / len(s):.3f}" for s in per_seat if s)
    print(f"greedy vs 3 random, {args.games} games on {args.dim}x{args.dim} ({elapsed:.1f} s)")
    print(f"  win rate      {wins / args.games:.3f}  (95% CI {lo:.3f}-{hi:.3f}; goal >= 0.90)")
    print(f"  per seat      {seats_text}")
    print(f"  mean margin   {statistics.mean(margins):+.2f} over the best opponent")
    for name, samples in times.items():
        print(f"  {name:<7} median {statistics.median(samples) * 1e6:7.1f} us per choice")


if __name__ == "__main__":
    main()
