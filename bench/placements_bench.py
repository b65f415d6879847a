"""What korvex play's page costs the server at each of the person's turns: every
placement of the pieces in hand (korvex.play.placing.placements), computed once a
turn on the event loop, and the JSON the page is sent with them.

Plays --games greedy games on a --dim board and times placements() at the start
of every turn of seat 0 (the person's). Prints the median and the largest time
and count, and the median size of the placements as the state sends them.

    python3 bench/placements_bench.py [--dim 20] [--games 5]
"""

from __future__ import annotations

import argparse
import json
import statistics
import time

from korvex.game import Game
from korvex.game.players import GreedyPlayer
from korvex.play.placing import placements


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--games", type=int, default=5)
    args = parser.parse_args()
    seconds, counts, sizes = [], [], []
    for seed in range(args.games):
        game, player = Game(args.dim), GreedyPlayer(seed=seed)
        while not game.is_terminal():
            if game.current_player == 0 and not game.turn_tiles:
                begun = time.perf_counter()
                found = placements(game)
                seconds.append(time.perf_counter() - begun)
                counts.append(len(found))
                sizes.append(
                    len(json.dumps([[p.piece, list(p.tiles), p.ends_turn] for p in found]))
                )
            (tile,) = player.choose([game])
            game.apply(tile)
    print(f"{args.dim} x {args.dim}, {len(seconds)} turns of seat 0 in {args.games} greedy games")
    print(
        f"placements(): median {1000 * statistics.median(seconds):.1f} ms, "
        f"largest {1000 * max(seconds):.1f} ms"
    )
    print(f"placements a turn: median {statistics.median(counts):.0f}, largest {max(counts)}")
    print(f"as the state sends them: median {statistics.median(sizes) / 1000:.1f} kB")


if __name__ == "__main__":
    main()
