"""Match games in one process: a network against random players, one game at a time vs many.

Plays the network under test (the default network, fresh, on one torch
thread) against three random players on the 20 x 20 board through the same
table a match worker uses, once with one game at a time and once with
``--parallel`` games at once (one forward pass for all the network's seats),
and prints the median games per second of each and their ratio, measured in
one run. A third line times random players alone: the engine and table cost
without any network.

    python3 bench/match_bench.py [--games N] [--parallel P] [--repeats R]
"""

from __future__ import annotations

import argparse
import statistics
import time

import torch
from korvex.game import Game
from korvex.matches.arena import Ticket, make_player
from korvex.matches.network_player import NetworkPlayer
from korvex.network import model as net

DIM = 20


def play(players: dict, games: int, parallel: int) -> float:
    """Games per second over ``games`` games, ``parallel`` of them at a time."""
    from korvex.matches.arena import Table

    table = Table(players, DIM, Game)
    names = list(players)
    tickets = [
        Ticket(i, tuple(names[0] if s == i % 4 else names[1] for s in range(4)), names[1], i % 4)
        for i in range(games)
    ]
    start = time.perf_counter()
    done = 0
    while done < games:
        while tickets and len(table) < parallel:
            table.add(tickets.pop())
        done += len(table.step())
    return games / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--games", type=int, default=32)
    parser.add_argument("--parallel", type=int, default=32)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    torch.set_num_threads(1)
    network = net.default_network(dim=DIM).eval()
    model = NetworkPlayer("fresh", temperature=1.0, net=network)
    players = {"fresh": model, "random": make_player("random", 1.0)}
    alone = {"random-a": make_player("random", 1.0), "random": make_player("random", 1.0)}
    rates: dict[str, list[float]] = {"one at a time": [], "batched": [], "random only": []}
    for _ in range(args.repeats):
        rates["one at a time"].append(play(players, args.games, 1))
        rates["batched"].append(play(players, args.games, args.parallel))
        rates["random only"].append(play(alone, args.games * 4, args.parallel))
    medians = {k: statistics.median(v) for k, v in rates.items()}
    for name, rate in medians.items():
        print(f"{name:14s} {rate:9.2f} games/s (median of {args.repeats})")
    print(f"batched / one at a time: {medians['batched'] / medians['one at a time']:.2f}x")


if __name__ == "__main__":
    main()
