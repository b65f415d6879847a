"""Env steps a second of the vector environment (korvex.env.vector) on 20 x 20,
at N = 1, 64 and 1,024 games, on --threads native threads.

Each round plays random games for --seconds at each N: the actions (a
uniformly random legal tile of every game, drawn with NumPy from the masks)
are drawn outside the clock, so the rate is the environment's own: one call
of ``step`` steps N games. Prints the median over the rounds of each N's
steps a second, and each N's rate against N = 1's. Pin the process to as many
cores as threads to measure one core or four:

    taskset -c 0 python3 bench/vector_env_bench.py
    taskset -c 0-3 python3 bench/vector_env_bench.py --threads 4
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np
from korvex.env.vector import KorvexVectorEnv

DIM = 20
SIZES = (1, 64, 1024)


def steps_per_second(envs: KorvexVectorEnv, rng: np.random.Generator, seconds: float) -> float:
    observations, _ = envs.reset()
    steps, clock, deadline = 0, 0.0, time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        masks = observations["action_mask"]
        actions = np.argmax(rng.random(masks.shape, dtype=np.float32) * masks, axis=1)
        start = time.perf_counter()
        observations, *_ = envs.step(actions)
        clock += time.perf_counter() - start
        steps += envs.num_envs
    return steps / clock


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=2.0, help="per N and round")
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(20240601)
    envs = {n: KorvexVectorEnv(n, DIM, threads=args.threads) for n in SIZES}
    rates: dict[int, list[float]] = {n: [] for n in SIZES}
    for _ in range(args.rounds):
        for n in SIZES:
            rates[n].append(steps_per_second(envs[n], rng, args.seconds))
    base = statistics.median(rates[1])
    print(f"vector env, {DIM} x {DIM}, {args.threads} thread(s), median of {args.rounds} rounds")
    for n in SIZES:
        rate = statistics.median(rates[n])
        print(f"N = {n:5d} : {rate:12,.0f} env steps/s  ({rate / base:6.2f} x N = 1)")


if __name__ == "__main__":
    main()
