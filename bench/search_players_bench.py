"""Decisions per second of the search players: uct:N and PATH@N.

Positions are taken from random games on a --dim board, one every few moves,
keeping those with a choice to make (a position with one legal tile is
answered without a search by both players). Each is searched once per
repeat: uct:N one position a call, PATH@N --batch positions a call (a match
worker asks a player for all of its games at once), with a fresh network of
the loop's default shape unless --model names a checkpoint. Prints the
median decisions per second over the repeats for each N, and the ratio of
PATH@N's to uct:N's.

    taskset -c 6,7 python3 bench/search_players_bench.py [--dim 10] [--sims 100 400]
        [--positions 64] [--batch 32] [--repeats 5] [--model PATH]
"""

from __future__ import annotations

import argparse
import random
import statistics
import time

from korvex.game import Game
from korvex.game.players import UctPlayer
from korvex.matches.network_player import SearchPlayer


def sample_positions(dim: int, count: int, seed: int) -> list[Game]:
    rng = random.Random(seed)
    out: list[Game] = []
    while len(out) < count:
        game = Game(dim)
        while not game.is_terminal() and len(out) < count:
            legal = game.legal_tiles()
            if len(legal) > 1 and rng.random() < 0.2:
                out.append(game.copy())
            game.apply(rng.choice(legal))
    return out


def rate(choose, positions: list[Game], batch: int, repeats: int) -> float:
    """Median decisions per second of ``choose`` over the repeats."""
    rates = []
    for _ in range(repeats):
        start = time.perf_counter()
        for i in range(0, len(positions), batch):
            choose(positions[i : i + batch])
        rates.append(len(positions) / (time.perf_counter() - start))
    return statistics.median(rates)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dim", type=int, default=10)
    parser.add_argument("--sims", type=int, nargs="+", default=[100, 400])
    parser.add_argument("--positions", type=int, default=64)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--model", help="a checkpoint (default: a fresh network)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    import torch

    torch.set_num_threads(1)
    if args.model:
        model, net = args.model, None
    else:
        from korvex.network.model import NetSettings, PolicyValueNet
        from korvex.training.loop import LoopSettings

        loop = LoopSettings()
        settings = NetSettings(dim=args.dim, channels=loop.channels, blocks=loop.blocks)
        model, net = "fresh", PolicyValueNet(settings).eval()
    positions = sample_positions(args.dim, args.positions, args.seed)
    print(
        f"{len(positions)} positions on {args.dim}x{args.dim}, {args.repeats} repeats, "
        f"PATH@N {args.batch} positions a call, network: {model}"
    )
    print(f"{'N':>6}  {'uct:N /s':>10}  {'PATH@N /s':>10}  {'PATH@N / uct:N':>15}")
    for sims in args.sims:
        uct = UctPlayer(sims, seed=args.seed)
        searcher = SearchPlayer(model, sims, threads=1, net=net)
        uct_rate = rate(uct.choose, positions, 1, args.repeats)
        search_rate = rate(searcher.choose, positions, args.batch, args.repeats)
        ratio = search_rate / uct_rate
        print(f"{sims:>6}  {uct_rate:>10.1f}  {search_rate:>10.1f}  {ratio:>15.2f}")


if __name__ == "__main__":
    main()
