"""Self-play engines against each other and against the network alone, in one run.

Default network (20x20, 32 channels, 4 blocks), a fresh one for every step,
each step pinned to its cores (the engines' processes inherit the pinning):
  1. the network alone: forward passes of --games-per-process positions on
     2 threads, as an engine process runs them;
  2. `--engine pool` on 2 cores: the worker pool and its inference server
     (workers and server threads as `korvex selfplay --engine pool` picks them
     under `taskset -c 0,1`, --workers to override);
  3. `--engine batched` on 2 cores, then on each of --cores;
  4. on each of --cores, N/2 copies of step 1 at once, one per pair of cores:
     what the machine gives the network when every core works (shared caches,
     memory bandwidth and clock speed do not scale with the cores).
Every step runs --warmup seconds, then counts for --seconds. With the cache
off both engines search alike (one search code), so they spend the same
evaluations per position and the ratio of their evaluation rates is the
ratio of their positions per second; the batched engine also reports its
moves. Goals: batched positions/s >= 1.5x pool on 2 cores; batched on N cores
evaluates >= 80% of N/2 x the network alone on 2 threads; step 4 tells how
much of a shortfall is the machine's.

    python3 bench/selfplay_scaling_bench.py [--cores 2,4,8,16] [--sims 100] [--seconds 30]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from common import per_second
from korvex.selfplay.batched.engine import DEFAULT_GAMES_PER_PROCESS, BatchedEngine, layout
from korvex.selfplay.config import GameConfig
from korvex.selfplay.engine import NetworkSource
from korvex.selfplay.pool.engine import PoolEngine


class _Done(Exception):
    pass


# The cores this benchmark was started on (taskset): every step stays among them.
GIVEN = sorted(os.sched_getaffinity(0))


def pin(cores: int) -> list[int]:
    chosen = GIVEN[:cores]
    os.sched_setaffinity(0, chosen)
    return chosen


def network_alone(threads: int, batch: int, seconds: float) -> float:
    from korvex.network.model import default_network
    from korvex.selfplay.batched.engine import network_forward

    forward, _ = network_forward(default_network(), threads, 1)
    x = (np.random.default_rng(0).random((batch, 5, 20, 20)) < 0.3).astype(np.uint8)
    return per_second(lambda: forward(x), batch, seconds)


def network_alone_at_once(cores: list[int], batch: int, seconds: float) -> float:
    """Step 1 on every pair of `cores` at once, in processes of their own: the summed rate."""
    pairs = [cores[i : i + 2] for i in range(0, len(cores) - 1, 2)]
    children = [
        subprocess.Popen(
            [
                sys.executable,
                __file__,
                "--alone-on",
                ",".join(map(str, pair)),
                "--games-per-process",
                str(batch),
                "--seconds",
                str(seconds),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        for pair in pairs
    ]
    return sum(float(child.communicate()[0]) for child in children)


def measure(engine, counters, args, directory) -> dict:
    """Rates of the engine's counters over --seconds after --warmup; the engine is closed."""
    config = GameConfig(dim=20, sims_per_move=args.sims)
    marks: dict = {}
    start = time.monotonic()

    def tick():
        now = time.monotonic()
        if "t0" not in marks and now - start > args.warmup:
            marks["t0"], marks["c0"] = now, counters()
        if "t0" in marks and now - marks["t0"] > args.seconds:
            marks["t1"], marks["c1"] = now, counters()
            raise _Done

    try:
        fresh = NetworkSource(None, {"dim": 20}, os.path.join(directory, "net.pt"))
        engine.start(fresh)
        engine.play(config, 10**9, lambda record: True, on_tick=tick)
    except _Done:
        pass
    finally:
        engine.close()
    span = marks["t1"] - marks["t0"]
    return {k: (marks["c1"][k] - marks["c0"][k]) / span for k in marks["c1"]}


def pool_rates(args, directory) -> dict:
    engine = PoolEngine(args.workers or os.cpu_count() or 1)  # what `korvex selfplay` takes

    def counters():
        stats = engine.stats()
        return {"evaluations": stats.evaluations, "batches": stats.batches}

    return measure(engine, counters, args, directory)


def batched_rates(args, directory, processes=None, threads=None) -> tuple[dict, tuple]:
    shape = layout(processes, threads)
    engine = BatchedEngine(*shape, games_per_process=args.games_per_process, cache=0)
    return measure(engine, engine.counters, args, directory), shape


def _median(values):
    return float(np.median(values))


def two_cores(args, directory) -> dict:
    """One round on 2 cores: the network alone, the pool and each batched layout."""
    pin(2)
    round_ = {"alone": network_alone(2, args.games_per_process, args.seconds / 3)}
    round_["pool"] = pool_rates(args, directory)["evaluations"]
    for p, t in args.layouts:
        rates, _ = batched_rates(args, directory, p, t)
        round_[f"{p}x{t}"] = rates["network_rows"]
        round_[f"{p}x{t} rows"] = rates["network_rows"] / max(rates["forwards"], 1e-9)
    return round_


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", default="2,4,8,16", help="core counts for the scaling step")
    parser.add_argument("--sims", type=int, default=100)
    parser.add_argument("--games-per-process", type=int, default=DEFAULT_GAMES_PER_PROCESS)
    parser.add_argument(
        "--workers", type=int, help="pool workers (default: the machine's cores, as the command)"
    )
    parser.add_argument(
        "--layouts", default="1x2,2x1", help="batched processes x threads to try on 2 cores"
    )
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every step (medians)")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--warmup", type=float, default=8.0)
    parser.add_argument("--alone-on", help=argparse.SUPPRESS)  # one copy of step 4
    args = parser.parse_args()
    if args.alone_on:
        pin_to = [int(c) for c in args.alone_on.split(",")]
        os.sched_setaffinity(0, pin_to)
        print(network_alone(len(pin_to), args.games_per_process, args.seconds))
        return 0
    sys.stdout.reconfigure(line_buffering=True)
    args.layouts = [tuple(int(v) for v in text.split("x")) for text in args.layouts.split(",")]
    cores = [int(c) for c in args.cores.split(",") if c]
    print(f"sims {args.sims}, games per process {args.games_per_process}, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at start")  # fmt: skip
    with tempfile.TemporaryDirectory(prefix="korvex-bench-") as directory:
        rounds = [two_cores(args, directory) for _ in range(args.rounds)]
        alone = _median([r["alone"] for r in rounds])
        pool = _median([r["pool"] for r in rounds])
        print(f"2 cores, medians of {args.rounds} rounds (evaluations/s):")
        print(f"  network alone, 2 threads, batch {args.games_per_process}: {alone:8.0f}")
        print(f"  pool (korvex selfplay --engine pool):      {pool:8.0f}")
        for p, t in args.layouts:
            key = f"{p}x{t}"
            rate = _median([r[key] for r in rounds])
            ratio = _median([r[key] / r["pool"] for r in rounds])
            print(
                f"  batched {p} process(es) x {t} thread(s):     {rate:8.0f}  "
                f"= {ratio:.2f}x pool positions/s (goal >= 1.5), "
                f"mean batch {_median([r[key + ' rows'] for r in rounds]):.1f}"
            )
        print("scaling, batched with the default layout (network evaluations/s):")
        for n in cores:
            chosen = pin(n)
            if len(chosen) < n:
                print(f"  {n} cores: only {len(chosen)} here, skipped")
                continue
            ratios, rates, loads, ceilings = [], [], [], []
            for _ in range(args.rounds):
                loads.append(os.getloadavg()[0])
                rates_, shape = batched_rates(args, directory)
                rates.append(rates_["network_rows"])
                ratios.append(rates[-1] / (n / 2 * alone))
                at_once = network_alone_at_once(chosen, args.games_per_process, args.seconds / 3)
                ceilings.append(rates[-1] / at_once)
            print(
                f"  {n:2d} cores ({shape[0]}x{shape[1]}): {_median(rates):8.0f} "
                f"= {_median(ratios):.2f} of N/2 x network alone (goal >= 0.80), "
                f"{_median(ceilings):.2f} of N/2 copies of it at once "
                f"(load {min(loads):.0f}-{max(loads):.0f})"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
