"""Batched self-play: throughput against the single-game module, memory, cache.

    python3 bench/batched_bench.py                      # all four
    python3 bench/batched_bench.py --only speed --repeats 5
    python3 bench/batched_bench.py --only search --sims 32
    python3 bench/batched_bench.py --only cache --network real
    python3 bench/batched_bench.py --only speed --baseline-module OTHER/korvex_self_play.so

speed: simulations per second per core of ``batched.SelfPlay`` against
``korvex_self_play.play_training_game`` with an instant network (fixed
logits, no cost; the module through an in-process host whose methods are all
native, bench/instant_host.py), both on 20 x 20 at 100 simulations
per move, whole games, measured alternately in one run; medians of the
repeats. Goal: at least 3 times the module's rate per core.

memory: peak resident size of a fresh process playing 256 concurrent games
at 100 simulations per move to their end. Goal: at most 1 GiB.

cache: network rows per game against simulations per game at 100
simulations per move on 20 x 20, with the evaluation cache on. The network
is a deterministic fake (logits drawn from a hash of the position) or, with
--network real, a freshly initialised default network. Goal: at most 0.75
rows per simulation.

search: simulations and moves per second of the Gumbel root search against
PUCT's, the same batched run otherwise (20 x 20, the instant network, whole
games, measured alternately in one run; medians of the repeats). Goal: about
equal simulations per second. The Gumbel search simulates nothing at a
position with one legal tile, so it plays more moves per simulation.
"""

import argparse
import collections
import json
import os
import resource
import statistics
import subprocess
import sys
import time

# The cores are counted by the benchmark: no BLAS worker threads beside them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import korvex_self_play as sp  # noqa: E402
import numpy as np  # noqa: E402
from common import hash_network, make_config  # noqa: E402
from instant_host import play_training_games  # noqa: E402
from korvex.selfplay.batched import driver as batched  # noqa: E402

DIM = 20
SPEED_GOAL = 3.0
MEMORY_GOAL_MIB = 1024
CACHE_GOAL = 0.75


def fixed_logits(rows, seed=1):
    rng = np.random.default_rng(seed)
    policy = rng.normal(0.0, 1.0, (rows, DIM * DIM)).astype(np.float32)
    values = rng.normal(0.0, 1.0, (rows, 4)).astype(np.float32)
    return policy, values


def load_module(path):
    """A build of korvex_self_play from another checkout, beside the installed one."""
    import importlib.machinery
    import importlib.util

    loader = importlib.machinery.ExtensionFileLoader("korvex_self_play", path)
    spec = importlib.util.spec_from_file_location("korvex_self_play", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def module_rate(sims, games, module=sp):
    """Simulations per second of play_training_game on the calling thread."""
    policy, values = fixed_logits(64)
    replies = list(zip(policy, values, strict=True))
    moves, seconds = play_training_games(module, make_config(sims, DIM), games, replies)
    return moves * sims / seconds


def batched_rate(sims, games, threads):
    """Simulations per second of a batched run of whole games."""
    run = batched.SelfPlay(make_config(sims, DIM), games=games, threads=threads)
    seconds = play_instantly(run, games)
    return run.stats()["simulations"] / seconds


def play_instantly(run, games):
    """Answers every batch of ``run`` with fixed logits to its end; returns the seconds."""
    policy, values = fixed_logits(games)
    start = time.perf_counter()
    while not run.done():
        rows = run.positions().shape[0]
        run.answer(policy[:rows], values[:rows])
    return time.perf_counter() - start


def speed(args):
    print(
        f"speed: 20 x 20, {args.sims} simulations per move, instant network, "
        f"{args.repeats} repeats (module {args.module_games} games, batched "
        f"{args.games} games at once)",
        flush=True,
    )
    threads = sorted({1, args.threads})
    figures = collections.defaultdict(list)
    baseline = load_module(args.baseline_module) if args.baseline_module else None
    module_rate(args.sims, 1)  # warm-up
    for _ in range(args.repeats):
        figures["module"].append(module_rate(args.sims, args.module_games))
        if baseline is not None:
            figures["baseline"].append(module_rate(args.sims, args.module_games, baseline))
        for t in threads:
            figures[t].append(batched_rate(args.sims, args.games, t) / t)
    module = statistics.median(figures["module"])
    print(f"  play_training_game        {module:10,.0f} simulations/s on 1 core")
    if baseline is not None:
        rate = statistics.median(figures["baseline"])
        print(f"  the same, --baseline-module {rate:8,.0f} simulations/s on 1 core")
    for t in threads:
        rate = statistics.median(figures[t])
        verdict = "meets" if rate >= SPEED_GOAL * module else "MISSES"
        against = ""
        if baseline is not None:
            against = f", {rate / statistics.median(figures['baseline']):.2f}x the baseline"
        print(
            f"  batched, {t} thread{'s' if t > 1 else ' '}        {rate:10,.0f} simulations/s "
            f"per core  ({rate / module:.2f}x; {verdict} the {SPEED_GOAL:.0f}x goal{against})",
            flush=True,
        )


def search(args):
    print(
        f"search: 20 x 20, {args.sims} simulations per move, instant network, {args.games} "
        f"games at once on {args.threads} thread(s), {args.repeats} repeats",
        flush=True,
    )
    figures = collections.defaultdict(list)
    for _ in range(args.repeats):
        for name in ("puct", "gumbel"):
            run = batched.SelfPlay(
                make_config(args.sims, DIM),
                games=args.games,
                threads=args.threads,
                seed=1,
                search=name,
            )
            seconds = play_instantly(run, args.games)
            stats = run.stats()
            figures[name].append((stats["simulations"] / seconds, stats["moves"] / seconds))
    rates = {
        name: [statistics.median(column) for column in zip(*rows, strict=True)]
        for name, rows in figures.items()
    }
    for name, (sims, moves) in rates.items():
        print(f"  {name:6}  {sims:10,.0f} simulations/s  {moves:8,.0f} moves/s", flush=True)
    sims_ratio = rates["gumbel"][0] / rates["puct"][0]
    moves_ratio = rates["gumbel"][1] / rates["puct"][1]
    print(f"  gumbel / puct: {sims_ratio:.2f}x the simulations/s, {moves_ratio:.2f}x the moves/s")


def memory_child(sims, games, threads):
    """Runs in a fresh interpreter: whole games, then the RSS figures as JSON."""
    before = resident_mib()
    run = batched.SelfPlay(make_config(sims, DIM), games=games, threads=threads)
    seconds = play_instantly(run, games)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    stats = run.stats()
    print(json.dumps({"before": before, "peak": peak, "seconds": seconds, **stats}))


def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def memory(args):
    games = args.memory_games
    command = [sys.executable, __file__, "--memory-child", str(args.sims), str(games)]
    out = subprocess.run(command + [str(args.threads)], check=True, capture_output=True, text=True)
    figures = json.loads(out.stdout)
    verdict = "meets" if figures["peak"] <= MEMORY_GOAL_MIB else "MISSES"
    print(
        f"memory: {games} games at once, {args.sims} simulations per move, to their end: "
        f"peak RSS {figures['peak']:.0f} MiB (before the run {figures['before']:.0f} MiB, "
        f"{figures['moves']:,} moves in {figures['seconds']:.0f} s; {verdict} the "
        f"{MEMORY_GOAL_MIB} MiB goal)",
        flush=True,
    )


def real_network(threads):
    import torch
    from korvex.network import forward
    from korvex.network import model as net

    torch.manual_seed(0)
    return forward.make_forward(net.default_network(DIM).eval(), threads=threads)


def cache(args):
    network = hash_network(DIM) if args.network == "fake" else real_network(args.threads)
    run = batched.SelfPlay(
        make_config(args.sims, DIM),
        games=args.cache_games,
        threads=args.threads,
        cache=args.cache,
        seed=1,
    )
    start = time.perf_counter()
    while not run.done():
        policy, values = network(run.positions())
        run.answer(np.ascontiguousarray(policy), np.ascontiguousarray(values))
    stats = run.stats()
    games = stats["games_finished"]
    rows = stats["network_rows"] / games
    sims = stats["simulations"] / games
    ratio = rows / sims
    verdict = "meets" if ratio <= CACHE_GOAL else "MISSES"
    name = "deterministic fake" if args.network == "fake" else "fresh default"
    print(
        f"cache: {games} games, {args.sims} simulations per move, {name} network, "
        f"{args.cache:,} entries: {rows:,.0f} network rows and {sims:,.0f} simulations "
        f"per game, {ratio:.3f} rows per simulation (hit rate "
        f"{stats['cache_hits'] / stats['leaves']:.1%} of {stats['leaves']:,} "
        f"leaves; {time.perf_counter() - start:.0f} s; {verdict} the {CACHE_GOAL} goal)",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", choices=["speed", "memory", "cache", "search"])
    parser.add_argument("--sims", type=int, default=100, help="simulations per move")
    parser.add_argument("--threads", type=int, default=2, help="threads of a batched run")
    parser.add_argument("--games", type=int, default=32, help="games of a batched speed run")
    parser.add_argument("--module-games", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument(
        "--baseline-module",
        help="path of a korvex_self_play build from another checkout, measured beside",
    )
    parser.add_argument("--memory-games", type=int, default=256)
    parser.add_argument("--cache-games", type=int, default=8)
    parser.add_argument("--cache", type=int, default=1 << 20, help="cache entries")
    parser.add_argument("--network", choices=["fake", "real"], default="fake")
    parser.add_argument("--memory-child", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child is not None:
        memory_child(*args.memory_child)
        return
    for part, run in (("speed", speed), ("memory", memory), ("cache", cache), ("search", search)):
        if args.only in (None, part):
            run(args)


if __name__ == "__main__":
    main()
