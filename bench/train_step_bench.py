"""Ways of running the training step, compared in one process.

Builds one network per variant (the same seed, so the same weights) and runs
their steps in turn on the same batches of a self-play directory, with the
loop's losses and optimiser: the machine's noise then falls on every variant
alike. Prints each variant's first step (its compile time, for a compiled
one), its median step with the quartiles, positions per second, the ratio to
the first variant and its last loss (the variants compute the same step, so
the losses agree to rounding).

Variants, as MODE-LAYOUT: MODE ``eager`` (what training runs) or ``compile``
(the forward pass and the losses through ``torch.compile``'s default
backend, the backward pass compiled with them); LAYOUT ``cl`` (weights and
activations channels-last, what training runs), ``xcl`` (weights in the
standard layout, activations channels-last) or ``nchw`` (both standard).

    python3 bench/train_bench.py --dim 20 --keep /tmp/games20
    taskset -c 12,13 python3 bench/train_step_bench.py /tmp/games20 eager-cl compile-cl
"""

import argparse
import dataclasses
import os
import statistics
import time
from pathlib import Path

import numpy as np
import torch
from inference_bench import cpu_peak_per_core, flops_per_evaluation
from korvex.network.model import PolicyValueNet
from korvex.training import train
from korvex.training.loop import LoopSettings
from korvex.training.window import load_window

MODES = ("eager", "compile")
LAYOUTS = ("cl", "xcl", "nchw")


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data", type=Path, help="a self-play directory (train_bench.py --keep)")
    parser.add_argument("variants", nargs="+", help="MODE-LAYOUT, e.g. eager-cl compile-cl")
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--channels", type=int, default=32)
    parser.add_argument("--blocks", type=int, default=4)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--steps", type=int, default=20)
    args = parser.parse_args()
    for variant in args.variants:
        mode, _, layout = variant.partition("-")
        if mode not in MODES or layout not in LAYOUTS:
            parser.error(f"variant {variant!r}: MODE-LAYOUT, MODE in {MODES}, LAYOUT in {LAYOUTS}")
    return args


def stepper(variant: str, settings, options, windows):
    """One training step of the variant's own network, on batch k."""
    mode, _, layout = variant.partition("-")
    torch.manual_seed(0)
    net = PolicyValueNet(settings).train()
    if layout == "cl":
        net = net.to(memory_format=torch.channels_last)  # type: ignore[call-overload]
    optimizer = train._optimizer(net, options, None)

    def loss(x, legal, policy, value, outcome):
        p, v, extra = train._all_losses(net, x, legal, policy, value, outcome, options)
        total = p + options.value_weight * v
        for name, part in extra.items():
            total = total + getattr(options, name.replace("_loss", "_weight")) * part
        return total

    run = torch.compile(loss) if mode == "compile" else loss
    sizes = np.ones(1)

    def step(k: int) -> float:
        rng = np.random.default_rng([0, k])
        (x, legal, policy, value), outcome = train._batch(windows, sizes, rng, options, 1)
        if layout == "nchw":
            x = x.contiguous()
        total = run(x, legal, policy, value, outcome)
        optimizer.zero_grad(set_to_none=True)
        total.backward()
        optimizer.step()
        return total.item()

    return step


def main() -> None:
    args = arguments()
    loop = LoopSettings(dim=args.dim, batch=args.batch)
    settings = dataclasses.replace(loop.net_settings(), channels=args.channels, blocks=args.blocks)
    options = loop.train_options([str(args.data)], os.devnull, None, 1, log=print)
    windows = load_window(
        options.directories,
        options.window,
        dim=args.dim,
        outcome=True,
        score_temperature=options.score_temperature,
    )
    cores = len(os.sched_getaffinity(0))
    torch.set_num_threads(cores)
    steps = {v: stepper(v, settings, options, windows) for v in args.variants}
    first, seconds, last = {}, {v: [] for v in steps}, {}
    for variant, step in steps.items():
        t0 = time.perf_counter()
        step(0)
        first[variant] = time.perf_counter() - t0
    for k in range(1, args.steps + 1):
        for variant, step in steps.items():
            t0 = time.perf_counter()
            last[variant] = step(k)
            seconds[variant].append(time.perf_counter() - t0)
    step_flops = 3 * flops_per_evaluation(PolicyValueNet(settings), args.dim)
    core_peak, how = cpu_peak_per_core()
    peak = core_peak * cores
    base = statistics.median(seconds[args.variants[0]])
    shape = f"{args.channels} channels x {args.blocks} blocks, batch {args.batch}"
    print(f"{args.dim}x{args.dim}, {shape}; FP32 peak {cores} cores x {how}")
    for variant in args.variants:
        median = statistics.median(seconds[variant])
        low, _, high = statistics.quantiles(seconds[variant], n=4)
        rate = args.batch / median
        print(
            f"{variant}: first step {first[variant]:.1f} s; median step {median * 1e3:.0f} ms "
            f"(quartiles {low * 1e3:.0f}-{high * 1e3:.0f}), {rate:.0f} positions/s, "
            f"{rate * step_flops / peak:.0%} of peak, {base / median:.2f}x {args.variants[0]}; "
            f"last loss {last[variant]:.4f}"
        )


if __name__ == "__main__":
    main()
