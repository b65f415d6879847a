"""Training throughput against the rate at which self-play produces positions.

Plays self-play games with the loop's settings (a fresh network of the loop's
size, its board, simulations, cache and engine), then trains that network on
them with the loop's training settings and reports, from the same run on the
same cores:

- self-play: positions written per second (the whole run, start-up included);
- training: positions per second of training steps (median of --repeats runs
  of --steps steps each, window loading excluded);
- their ratio. Goal: training at least 10x self-play, so that it never holds
  the loop back;
- the arithmetic rate training reaches: three times the forward pass's FLOPs
  a position (the backward pass costs about twice the forward), against the
  FP32 peak of the cores the run may use (cores x clock x FLOPs a cycle of the
  widest FMA the CPU's flags name, as ``inference_bench.py`` works it out),
  and against what a large matrix product (the densest kernel torch has)
  reaches on the same cores, measured before each round of runs: on a shared
  or throttled machine the second is the ceiling that is really there.

    taskset -c 0,1 python3 bench/train_bench.py
    taskset -c 0,1 python3 bench/train_bench.py --dim 20 --games 16   # the default network

``--precision float32 bfloat16`` measures both, taking turns; ``--batch 256
1024`` likewise compares batch sizes (positions per second either way); ``--threads N``
sets torch's threads. ``--data DIR``
trains on an earlier self-play directory instead of playing (no self-play
rate then); ``--keep DIR`` keeps the games played, for that. The network is
the loop's on its board (10x10) and the default network on any other side,
unless --channels / --blocks say otherwise.
"""

import argparse
import dataclasses
import os
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import torch
from inference_bench import cpu_peak_per_core, flops_per_evaluation
from korvex.network.model import NetSettings, PolicyValueNet, save_checkpoint
from korvex.selfplay.run import run_selfplay
from korvex.training.loop import LoopSettings
from korvex.training.train import PRECISIONS, run_train

GOAL = 10.0


def arguments(s: LoopSettings) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--games", type=int, default=s.games)
    parser.add_argument("--dim", type=int, default=s.dim)
    parser.add_argument("--channels", type=int)
    parser.add_argument("--blocks", type=int)
    parser.add_argument("--precision", nargs="+", choices=PRECISIONS, default=[s.precision])
    parser.add_argument("--batch", nargs="+", type=int, default=[s.batch])
    parser.add_argument(
        "--threads", type=int, default=0, help="torch threads (0: the usable cores)"
    )
    parser.add_argument("--steps", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--data", type=Path, help="train on this self-play directory")
    parser.add_argument("--keep", type=Path, help="copy the games played to this directory")
    return parser.parse_args()


def network(s: LoopSettings, args: argparse.Namespace) -> NetSettings:
    """The loop's network (its heads and input planes), in the default shape off its board."""
    default = NetSettings(dim=args.dim)
    shape = {} if args.dim == s.dim else {"channels": default.channels, "blocks": default.blocks}
    given = {"channels": args.channels, "blocks": args.blocks}
    shape.update({k: v for k, v in given.items() if v is not None})
    return dataclasses.replace(s.net_settings(), dim=args.dim, **shape)


def selfplay(s: LoopSettings, start: Path, out: Path) -> tuple[int, int, float]:
    """(positions, games, positions per second) of the loop's self-play."""
    t0 = time.perf_counter()
    played = run_selfplay(
        s.selfplay_options(s.games, str(out), str(start), progress=False), log=lambda text: None
    )
    return played.positions, played.games, played.positions / (time.perf_counter() - t0)


def dense_rate(threads: int, side: int = 2048, calls: int = 5) -> float:
    """FLOP/s of a float32 matrix product of two side x side matrices (median of calls)."""
    torch.set_num_threads(threads)
    a, b = torch.randn(side, side), torch.randn(side, side)
    a @ b
    seconds = []
    for _ in range(calls):
        t0 = time.perf_counter()
        a @ b
        seconds.append(time.perf_counter() - t0)
    return 2 * side**3 / statistics.median(seconds)


def training(
    s: LoopSettings, args, start: Path, data: Path, tmp: Path, dense: list[float]
) -> dict[tuple, list[float]]:
    """Positions per second of each (precision, batch)'s runs, the variants taking turns;
    ``dense`` gets the matrix product's rate of each round."""
    variants = [(precision, batch) for precision in args.precision for batch in args.batch]
    rates = {variant: [] for variant in variants}
    threads = args.threads or len(os.sched_getaffinity(0))
    for n in range(args.repeats):
        dense.append(dense_rate(threads))
        for precision, batch in variants:
            options = dataclasses.replace(
                s, precision=precision, batch=batch, threads=args.threads
            ).train_options(
                [str(data)],
                str(tmp / f"trained-{precision}-{batch}-{n}.pt"),
                str(start),
                args.steps,
                log=lambda text: None,
                progress=False,
            )
            rates[precision, batch].append(run_train(options).positions_per_second)
    return rates


def main() -> None:
    loop = LoopSettings()
    args = arguments(loop)
    settings = network(loop, args)
    s = LoopSettings(dim=args.dim, games=args.games)
    shape = f"{settings.channels} channels x {settings.blocks} blocks"
    step_flops = 3 * flops_per_evaluation(PolicyValueNet(settings), args.dim)
    cores = len(os.sched_getaffinity(0))
    core_peak, how = cpu_peak_per_core()
    peak = core_peak * cores
    print(f"FP32 peak: {cores} cores x {how} = {peak / 1e9:.0f} GFLOP/s", flush=True)
    with tempfile.TemporaryDirectory(prefix="korvex-train-bench-") as tmp:
        tmp = Path(tmp)
        start = tmp / "start.pt"
        save_checkpoint(PolicyValueNet(settings).eval(), start, step=0)
        data, selfplay_rate = args.data, None
        if data is None:
            data = tmp / "selfplay"
            positions, games, selfplay_rate = selfplay(s, start, data)
            print(
                f"self-play: {positions} positions in {games} games, "
                f"{selfplay_rate:.1f} positions/s ({args.dim}x{args.dim}, {s.sims} sims, "
                f"cache {s.cache}, {shape})",
                flush=True,
            )
            if args.keep is not None:
                shutil.copytree(data, args.keep)
        dense: list[float] = []
        rates = training(s, args, start, data, tmp, dense)
    ceiling = statistics.median(dense)
    print(
        f"matrix product 2048 x 2048 on the same cores: median {ceiling / 1e9:.0f} GFLOP/s "
        f"({ceiling / peak:.0%} of the peak; rounds: {', '.join(f'{d / 1e9:.0f}' for d in dense)})"
    )
    first_variant = next(iter(rates))
    first = statistics.median(rates[first_variant])
    for (precision, batch), runs in rates.items():
        train_rate = statistics.median(runs)
        print(
            f"training ({precision}): median {train_rate:.0f} positions/s over {args.repeats} "
            f"runs of {args.steps} steps of {batch} ({args.dim}x{args.dim}, {shape}; "
            f"runs: {', '.join(f'{r:.0f}' for r in runs)}; {train_rate / first:.2f}x "
            f"{first_variant[0]}, batch {first_variant[1]})"
        )
        achieved = train_rate * step_flops
        print(
            f"  {step_flops / 1e6:.1f} MFLOP a position: {achieved / 1e9:.0f} GFLOP/s, "
            f"{achieved / peak:.0%} of the FP32 peak of {cores} cores ({peak / 1e9:.0f} GFLOP/s), "
            f"{achieved / ceiling:.0%} of the matrix product's rate"
        )
        if selfplay_rate is not None:
            ratio = train_rate / selfplay_rate
            verdict = "met" if ratio >= GOAL else "NOT met"
            print(f"ratio: training {ratio:.1f}x self-play (goal {GOAL:.0f}x): {verdict}")


if __name__ == "__main__":
    main()
