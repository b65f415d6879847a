"""The inference server's evaluation cache: network rows per game, with and without.

Plays the same number of self-play games with the worker-pool engine twice,
with one network (the default one, freshly initialised and saved once): once
without the cache and once with ``--cache N``, and prints for each the
positions, the simulations (positions x sims), the rows the network computed,
rows per game and per simulation, the cache's hit rate and the run's time.
The cache is shared by all workers of a run, so games that open alike also
share their first positions: more games in a run hit more.

    python3 bench/cache_bench.py                          # 4 games, 20x20, 100 sims
    python3 bench/cache_bench.py --games 8 --dim 10 --workers 8
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

from korvex.network.model import default_network, save_checkpoint
from korvex.selfplay.options import SelfPlayOptions
from korvex.selfplay.run import run_selfplay


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=4)
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--sims", type=int, default=100)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2, help="inference server threads")
    parser.add_argument("--cache", type=int, default=200_000, help="entries of the cached run")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        model = Path(tmp) / "network.pt"
        save_checkpoint(default_network(dim=args.dim).eval(), model)
        print(
            f"{args.games} games, side {args.dim}, {args.sims} simulations per move, "
            f"{args.workers} workers, {args.threads} server threads"
        )
        print(
            f"{'cache':>8} {'positions':>9} {'sims':>9} {'net rows':>9} {'rows/game':>9} "
            f"{'rows/sim':>8} {'hits':>6} {'time s':>7}"
        )
        results = {}
        for cache in (0, args.cache):
            options = SelfPlayOptions(
                games=args.games,
                out=str(Path(tmp) / f"cache-{cache}"),
                workers=args.workers,
                model=str(model),
                dim=args.dim,
                sims=args.sims,
                threads=args.threads,
                cache=cache,
                progress=False,
            )
            start = time.perf_counter()
            summary = run_selfplay(options, log=lambda text: None)
            seconds = time.perf_counter() - start
            sims = summary.positions * args.sims
            rows = summary.evaluations
            hits = summary.cache_hits / summary.cache_lookups if summary.cache_lookups else 0.0
            results[cache] = rows / max(1, summary.games)
            print(
                f"{cache:>8} {summary.positions:>9} {sims:>9} {rows:>9} "
                f"{rows / max(1, summary.games):>9.0f} {rows / max(1, sims):>8.3f} "
                f"{hits:>6.1%} {seconds:>7.1f}"
            )
        print(f"rows per game, cached / uncached: {results[args.cache] / results[0]:.3f}")


if __name__ == "__main__":
    main()
