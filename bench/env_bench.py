"""Random 20 x 20 games through the environments, against the engine's own
random games (the C++ benchmark BM_RandomGame): one tile is one env step.

Each round plays --games games through the AEC environment, inside
PettingZoo's standard wrappers (``korvex.env.env()``) and bare
(``raw_env()``): ``agent_iter``, ``last()``, a uniformly random legal tile
from the observation's mask, ``step``; then random games through the vector
environment (``korvex.env.vector``, one thread) at N = 1 and 64 for --seconds
each, and then runs the engine_bench binary filtered to BM_RandomGame; the
rounds alternate so that every side sees the same machine load. The env
clocks run through the environments' calls only, not the agent's pick of a
tile (the engine's pick is a few nanoseconds). Prints the median rate of
each and its ratio to the engine's.

    python3 bench/env_bench.py [--rounds 5] [--games 20] \\
        [--engine-bench build/release/engine_bench]
"""

from __future__ import annotations

import argparse
import random
import statistics
import time
from pathlib import Path

import numpy as np
from engine_api_bench import parse_with_engine_bench, random_game_run
from korvex.env import env, raw_env
from korvex.env.vector import KorvexVectorEnv
from vector_env_bench import steps_per_second

DIM = 20
VECTOR_SIZES = (1, 64)


def env_round(make, games: int, rng: random.Random) -> float:
    """AEC env steps a second over ``games`` random games of ``make(dim=DIM)``: the
    clock runs through ``last()`` and ``step()`` only, not the agent's pick."""
    environment = make(dim=DIM)
    clock = time.perf_counter
    steps, seconds = 0, 0.0
    for _ in range(games):
        environment.reset()
        for _ in environment.agent_iter():
            start = clock()
            observation, _, termination, truncation, _ = environment.last()
            seconds += clock() - start
            if termination or truncation:
                break
            legal = np.flatnonzero(observation["action_mask"])
            tile = int(legal[rng.randrange(len(legal))])
            start = clock()
            environment.step(tile)
            seconds += clock() - start
            steps += 1
    return steps / seconds


def vector_round(envs: KorvexVectorEnv, seconds: float) -> float:
    return steps_per_second(envs, np.random.default_rng(envs.num_envs), seconds)


def engine_round(binary: Path) -> float:
    """Tiles a second of BM_RandomGame, one benchmark run."""
    run = random_game_run(binary)
    return run["tiles_per_game"] / (run["real_time"] / 1e6)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--games", type=int, default=20, help="AEC env games per round")
    parser.add_argument(
        "--seconds", type=float, default=1.0, help="vector env seconds per N and round"
    )
    args = parse_with_engine_bench(parser)
    rng = random.Random(20240601)
    vectors = {n: KorvexVectorEnv(n, DIM) for n in VECTOR_SIZES}
    makers = {"AEC env()": env, "AEC raw_env()": raw_env}
    aec_rates: dict[str, list[float]] = {name: [] for name in makers}
    engine_rates = []
    vector_rates: dict[int, list[float]] = {n: [] for n in VECTOR_SIZES}
    for _ in range(args.rounds):
        for name, make in makers.items():
            aec_rates[name].append(env_round(make, args.games, rng))
        for n, envs in vectors.items():
            vector_rates[n].append(vector_round(envs, args.seconds))
        engine_rates.append(engine_round(args.engine_bench))
    engine = statistics.median(engine_rates)
    print(f"medians of {args.rounds} rounds, {DIM} x {DIM}, one thread")
    print(f"{'engine':16s}: {engine:10,.0f} random tiles/s (BM_RandomGame)")
    rows = [(name, statistics.median(rates)) for name, rates in aec_rates.items()]
    rows += [(f"vector env N={n}", statistics.median(vector_rates[n])) for n in VECTOR_SIZES]
    for name, rate in rows:
        print(f"{name:16s}: {rate:10,.0f} random steps/s, {rate / engine:5.2f} x the engine")


if __name__ == "__main__":
    main()
