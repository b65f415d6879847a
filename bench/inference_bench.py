"""The network alone: each forward route at each batch size, one run.

Prints, per thread count and batch size, the median time of a forward pass
of every route of ``korvex.network.forward`` (``torch`` is today's route: eager,
batch norm folded, ``inference_mode``), positions per second, the ratio to
``torch`` measured in the same run, and the share of the machine's FP32 peak
that the pass reaches. The routes take turns call by call, so a neighbour's
load on a shared machine slows all of them alike.

The work of one evaluation is counted from the network itself (two FLOPs per
multiply-add of every convolution and linear layer at the board side asked
for). The peak is threads x clock x FLOPs per cycle per core; the clock comes
from /proc/cpuinfo and the FLOPs per cycle from the vector width the CPU
reports (two fused multiply-add units assumed), unless given.

    python3 bench/inference_bench.py                       # 2 threads, default network
    python3 bench/inference_bench.py --threads 1,2 --batches 16,64
    python3 bench/inference_bench.py --dim 10 --derived-planes  # and with derived planes
    python3 bench/inference_bench.py --dim 10 --blocks 2 --derived-planes --remaining-pieces
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time

import numpy as np
import torch
from korvex.network.checkpoint import PIECES_FORM
from korvex.network.forward import make_forward
from korvex.network.model import default_network

ROUTES = ("torch", "onnxruntime")


def flops_per_evaluation(net, side: int) -> int:
    """Two FLOPs per multiply-add of each convolution and linear layer, one position."""
    total = 0

    def conv(module, inputs, output):
        nonlocal total
        per_output = module.in_channels // module.groups * module.kernel_size[0]
        per_output *= module.kernel_size[1]
        total += 2 * per_output * output[0].numel()

    def linear(module, inputs, output):
        nonlocal total
        total += 2 * module.in_features * module.out_features

    hooks = []
    for m in net.modules():
        if isinstance(m, torch.nn.Conv2d):
            hooks.append(m.register_forward_hook(conv))
        elif isinstance(m, torch.nn.Linear):
            hooks.append(m.register_forward_hook(linear))
    shape = (1, 5, side, side) if net.settings.rep == 1 else (1, side, side, 5)
    with torch.inference_mode():
        net(torch.zeros(shape, dtype=torch.uint8))
    for h in hooks:
        h.remove()
    return total


def cpu_peak_per_core() -> tuple[float, str]:
    """FP32 FLOP/s of one core, and how it was worked out."""
    flags, mhz = set(), 0.0
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            key = key.strip()
            if key == "flags":
                flags = set(value.split())
            elif key == "cpu MHz":
                mhz = max(mhz, float(value))
    # The widest fused multiply-add the flags promise, with two FMA units a core.
    widest, lanes = next(
        ((flag, lanes) for flag, lanes in (("avx512f", 16), ("fma", 8)) if flag in flags),
        ("no fma", 4),
    )
    per_cycle = lanes * 2 * 2  # lanes x (multiply + add) x two FMA units
    return mhz * 1e6 * per_cycle, (
        f"{mhz:.0f} MHz x {per_cycle} FLOP/cycle ({widest}: {lanes} FP32 lanes x 2 FMA units)"
    )


def measure(forwards: dict, x: np.ndarray, seconds: float) -> dict[str, float]:
    """Median seconds per call of each forward, calls interleaved route by route."""
    for f in forwards.values():
        for _ in range(3):
            f(x)
    times = {name: [] for name in forwards}
    start = time.perf_counter()
    while time.perf_counter() - start < seconds or min(map(len, times.values())) < 7:
        for name, f in forwards.items():
            t0 = time.perf_counter()
            f(x)
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(ts) for name, ts in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", default="2", help="thread counts, comma-separated")
    parser.add_argument("--batches", default="1,8,32,64,256", help="batch sizes, comma-separated")
    parser.add_argument("--dim", type=int, default=20, help="board side")
    parser.add_argument("--seconds", type=float, default=2.0, help="time per batch size")
    parser.add_argument("--mhz", type=float, help="core clock for the peak (else /proc/cpuinfo)")
    parser.add_argument("--flops-per-cycle", type=int, help="FP32 FLOPs per cycle per core")
    parser.add_argument(
        "--derived-planes",
        action="store_true",
        help="also time each route of the same network with derived planes, in turn",
    )
    parser.add_argument(
        "--remaining-pieces",
        action="store_true",
        help="also time each route of the same network reading the pieces in hand "
        "(with the derived planes when they are asked for too)",
    )
    parser.add_argument("--blocks", type=int, default=4, help="residual blocks")
    args = parser.parse_args()

    torch.manual_seed(0)
    net = default_network(dim=args.dim, blocks=args.blocks).eval()
    nets = {"": net}
    if args.derived_planes:
        torch.manual_seed(0)
        nets[", derived"] = default_network(dim=args.dim, blocks=args.blocks, derived_planes=1)
    if args.remaining_pieces:
        torch.manual_seed(0)
        nets[", pieces"] = default_network(
            dim=args.dim,
            blocks=args.blocks,
            derived_planes=int(args.derived_planes),
            remaining_pieces=PIECES_FORM,
        )
    nets = {suffix: model.eval() for suffix, model in nets.items()}
    work = flops_per_evaluation(net, args.dim)
    core_peak, how = cpu_peak_per_core()
    if args.mhz or args.flops_per_cycle:
        mhz = args.mhz or core_peak / 1e6 / (args.flops_per_cycle or 1)
        per_cycle = args.flops_per_cycle or core_peak / (mhz * 1e6)
        core_peak, how = mhz * 1e6 * per_cycle, f"{mhz:.0f} MHz x {per_cycle:g} FLOP/cycle"
    print(
        f"default network at side {args.dim}: {work / 1e6:.1f} MFLOP per evaluation; "
        f"FP32 peak {core_peak / 1e9:.1f} GFLOP/s per core ({how})"
    )
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as cache:
        for threads in map(int, args.threads.split(",")):
            forwards = {
                r + suffix: make_forward(model, threads=threads, route=r, cache_dir=cache)
                for suffix, model in nets.items()
                for r in ROUTES
            }
            peak = core_peak * threads
            print(f"\n{threads} thread(s), peak {peak / 1e9:.1f} GFLOP/s")
            print(f"{'batch':>5} {'route':<21} {'median ms':>10} {'pos/s':>9} ratio   peak")
            for batch in map(int, args.batches.split(",")):
                x = (rng.random((batch, 5, args.dim, args.dim)) < 0.3).astype(np.uint8)
                medians = measure(forwards, x, args.seconds)
                for r in forwards:  # the peak's share counts the plain network's work
                    rate = batch / medians[r]
                    print(
                        f"{batch:>5} {r:<21} {medians[r] * 1e3:>10.3f} {rate:>9.0f} "
                        f"{medians['torch'] / medians[r]:>5.2f}x {rate * work / peak:>6.1%}"
                    )


if __name__ == "__main__":
    main()
