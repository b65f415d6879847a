"""Memory and time a simulation of the search players, uct:N and PATH@N: what their caps
and the budget of many searches at once are set from (korvex.matches.player_names).

Each (player, N) runs in a fresh process: one warm-up decision at 10 simulations,
then one decision of each of --positions positions taken from random games on a
--dim board (those with a choice to make), searched one at a time with a fresh
tree. The time is the median over the positions; the memory is the growth of
the process's peak resident size over the warm-up's, which is the largest tree
held at once. PATH@N plays a fresh network of the loop's default shape unless
--model names a checkpoint. Prints, for each, microseconds and bytes a
simulation, and the ratio of PATH@N's to uct:N's.

    taskset -c 6 python3 bench/search_cost.py [--dim 20] [--uct 2000 10000]
        [--search 2000 10000 50000] [--positions 3] [--model PATH]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time

_CHILD = """
import json, resource, sys, time
sys.path.insert(0, {bench!r})
from search_players_bench import sample_positions
kind, sims, dim, count, model = {args!r}
positions = sample_positions(dim, count, seed=1)
if kind == "uct":
    from korvex.game.players import UctPlayer
    make = lambda n: UctPlayer(n, seed=1)
else:
    from korvex.matches.network_player import SearchPlayer
    if model:
        net = None
    else:
        from korvex.network.model import default_network
        net = default_network(dim=dim)
    make = lambda n: SearchPlayer(model or "fresh.pt", n, threads=1, net=net)
make(10).choose([positions[0]])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
player = make(sims)
seconds = []
for position in positions:
    start = time.perf_counter()
    player.choose([position])
    seconds.append(time.perf_counter() - start)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({{"seconds": seconds, "grown_kib": grown}}))
"""


def measure(kind: str, sims: int, dim: int, count: int, model: str | None) -> dict:
    from pathlib import Path

    code = _CHILD.format(bench=str(Path(__file__).parent), args=(kind, sims, dim, count, model))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--uct", type=int, nargs="+", default=[2000, 10000])
    parser.add_argument("--search", type=int, nargs="+", default=[2000, 10000, 50000])
    parser.add_argument("--positions", type=int, default=3)
    parser.add_argument("--model", help="a checkpoint (default: a fresh network)")
    args = parser.parse_args()
    print(f"{args.dim}x{args.dim}, {args.positions} positions, one search at a time")
    per: dict[str, list[float]] = {"uct": [], "search": []}
    for kind, counts in (("uct", args.uct), ("search", args.search)):
        for sims in counts:
            started = time.perf_counter()
            found = measure(kind, sims, args.dim, args.positions, args.model)
            took = time.perf_counter() - started
            seconds = statistics.median(found["seconds"])
            micro = 1e6 * seconds / sims
            per[kind].append(micro)
            name = f"uct:{sims}" if kind == "uct" else f"PATH@{sims}"
            print(
                f"{name:>12}: {seconds:8.2f} s a move, {micro:7.1f} us and "
                f"{1024 * found['grown_kib'] / sims:7.0f} bytes a simulation "
                f"(peak +{found['grown_kib'] / 1024:.0f} MiB; {took:.0f} s)"
            )
    if per["uct"] and per["search"]:
        ratio = statistics.median(per["search"]) / statistics.median(per["uct"])
        print(f"time a simulation, PATH@N / uct:N: {ratio:.2f}")


if __name__ == "__main__":
    main()
