"""Training-game throughput and memory with an instant in-process host.

The host's methods are all native (a deque's append for the puts, a cycle of
ready replies of random logits for recv), so the figures are the module's own
cost: the search, the engine and the exchange with Python objects.

    python3 bench/selfplay_bench.py
    python3 bench/selfplay_bench.py --native-bench build/bench/search_bench

Goals: at least 40,000 simulations per second on one core at 100 simulations
per move on 20 x 20, with list replies and with float32 array replies; a peak
resident size of at most 100 MiB for a game at 800 simulations per move. With
--native-bench (the C++ benchmark bench/search_bench.cpp, built with
-DKORVEX_BENCH=ON) the time of a simulation is split into game copy, descent,
leaf move generation, encoding and reply.
"""

import argparse
import collections
import json
import os
import random
import resource
import subprocess
import sys

# One core: no BLAS worker threads next to the game.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import korvex_self_play as sp  # noqa: E402
import numpy as np  # noqa: E402
from common import make_config  # noqa: E402
from instant_host import play_training_games  # noqa: E402

DIM = 20
SIMS_GOAL = 40_000
MEMORY_GOAL_MIB = 100


def ready_replies(kind, count=64, seed=1):
    rng = random.Random(seed)
    replies = []
    for _ in range(count):
        policy = [rng.gauss(0.0, 1.0) for _ in range(DIM * DIM)]
        values = [rng.gauss(0.0, 1.0) for _ in range(4)]
        if kind == "array":
            policy = np.array(policy, dtype=np.float32)
            values = np.array(values, dtype=np.float32)
        replies.append((policy, values))
    return replies


def play_games(kind, sims, games):
    """Plays games; returns (simulations, seconds, moves per game)."""
    moves, seconds = play_training_games(sp, make_config(sims, DIM), games, ready_replies(kind))
    return moves * sims, seconds, moves / games


def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def memory_child(sims):
    """Runs in a fresh interpreter: one game, then its RSS figures as JSON."""
    before = resident_mib()
    simulations, seconds, moves = play_games("list", sims, 1)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"before": before, "peak": peak, "moves": moves, "seconds": seconds}))


def measure_memory(sims):
    out = subprocess.run(
        [sys.executable, __file__, "--memory-child", str(sims)],
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(out.stdout)


def native_figures(path):
    """ns per call of the native benchmarks, averaged over their positions."""
    out = subprocess.run(
        [path, "--benchmark_format=json", "--benchmark_min_time=0.2"],
        check=True,
        capture_output=True,
        text=True,
    )
    totals = collections.defaultdict(list)
    for bench in json.loads(out.stdout)["benchmarks"]:
        name = bench["name"].split("/")[0]
        if name == "BM_TrainingGame":
            totals[name].append(1e9 / bench["sims_per_s"])
        else:
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[bench["time_unit"]]
            totals[name].append(bench["cpu_time"] * scale)
    return {name: sum(v) / len(v) for name, v in totals.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=3, help="games per reply kind")
    parser.add_argument("--sims", type=int, default=100, help="simulations per move")
    parser.add_argument("--memory-sims", type=int, default=800)
    parser.add_argument("--native-bench", help="path of the search_bench binary")
    parser.add_argument("--core", type=int, help="CPU to pin the games to (default: not pinned)")
    parser.add_argument("--memory-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child is not None:
        memory_child(args.memory_child)
        return

    # The games run on the calling thread alone, so they use one core pinned or not.
    if args.core is not None:
        os.sched_setaffinity(0, {args.core})
    print(f"20 x 20, {args.sims} simulations per move, {args.games} games per kind", flush=True)

    play_games("list", args.sims, 1)  # warm-up
    per_sim = {}
    for kind in ("list", "array"):
        simulations, seconds, moves = play_games(kind, args.sims, args.games)
        rate = simulations / seconds
        per_sim[kind] = seconds / simulations * 1e9
        verdict = "meets" if rate >= SIMS_GOAL else "MISSES"
        print(
            f"  {kind:5} replies: {rate:9,.0f} simulations/s  ({moves:.0f} moves/game, "
            f"{per_sim[kind] / 1000:.1f} us/simulation; {verdict} the {SIMS_GOAL:,} goal)",
            flush=True,
        )

    memory = measure_memory(args.memory_sims)
    verdict = "meets" if memory["peak"] <= MEMORY_GOAL_MIB else "MISSES"
    print(
        f"one game at {args.memory_sims} simulations per move: peak RSS {memory['peak']:.1f} MiB "
        f"(RSS before the game {memory['before']:.1f} MiB, {memory['moves']:.0f} moves, "
        f"{memory['seconds']:.1f} s; {verdict} the {MEMORY_GOAL_MIB} MiB goal)",
        flush=True,
    )

    if args.native_bench:
        ns = native_figures(args.native_bench)
        copy = ns["BM_GameCopy"]
        descent = ns["BM_Descent"] - copy
        legal = ns["BM_LegalTiles"]
        encoding = ns["BM_Encoding"]
        print("per simulation (native parts averaged over positions 0, 80 and 160 tiles in):")
        print(f"  game copy              {copy:8.0f} ns")
        print(
            f"  descent                {descent:8.0f} ns  (selection and the path's tiles applied)"
        )
        print(f"  leaf move generation   {legal:8.0f} ns  (legal tiles of the leaf)")
        print(f"  encoding               {encoding:8.0f} ns  (engine planes)")
        for kind in ("list", "array"):
            reply = per_sim[kind] - copy - descent - legal - encoding
            print(
                f"  reply, {kind:5}          {reply:8.0f} ns  (request lists, put, recv, reading "
                "the reply, priors, expansion, backup)"
            )
        print(f"  native game, no Python {ns['BM_TrainingGame']:8.0f} ns per simulation")


if __name__ == "__main__":
    main()
