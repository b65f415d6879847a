"""Training throughput against the rate at which self-play produces positions.

Plays self-play games with the loop's settings (a fresh network of the loop's
size, its board, simulations and workers), then trains that network on them
and reports, from the same run on the same cores:

- self-play: positions written per second (the whole run, start-up included);
- training: positions per second of training steps (median of --repeats runs
  of --steps steps each, window loading excluded);
- their ratio. Goal: training at least 10x self-play, so that it never holds
  the loop back.

    taskset -c 0,1 python3 bench/train_bench.py
"""

import argparse
import statistics
import tempfile
import time
from pathlib import Path

from korvex.loop import LoopSettings
from korvex.net import NetSettings, PolicyValueNet, save_checkpoint
from korvex.selfplay import SelfPlayOptions, run_selfplay
from korvex.train import TrainOptions, run_train

GOAL = 10.0


def main() -> None:
    s = LoopSettings()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--games", type=int, default=32)
    parser.add_argument("--steps", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="korvex-train-bench-") as tmp:
        tmp = Path(tmp)
        start = tmp / "start.pt"
        settings = NetSettings(dim=s.dim, channels=s.channels, blocks=s.blocks)
        save_checkpoint(PolicyValueNet(settings).eval(), start, step=0)
        t0 = time.perf_counter()
        played = run_selfplay(
            SelfPlayOptions(
                games=args.games,
                out=str(tmp / "selfplay"),
                workers=s.worker_count(),
                model=str(start),
                dim=s.dim,
                sims=s.sims,
                progress=False,
            ),
            log=lambda text: None,
        )
        selfplay_rate = played.positions / (time.perf_counter() - t0)
        rates = []
        for n in range(args.repeats):
            summary = run_train(
                TrainOptions(
                    directories=[str(tmp / "selfplay")],
                    out=str(tmp / f"trained-{n}.pt"),
                    init=str(start),
                    steps=args.steps,
                    window=s.window,
                    batch=s.batch,
                    rotate=s.rotate,
                    value_weight=s.value_weight,
                    log=lambda text: None,
                    progress=False,
                )
            )
            rates.append(summary.positions_per_second)
    train_rate = statistics.median(rates)
    print(
        f"self-play: {played.positions} positions in {played.games} games, "
        f"{selfplay_rate:.1f} positions/s ({s.dim}x{s.dim}, {s.sims} sims, "
        f"{s.worker_count()} workers, {s.channels} channels x {s.blocks} blocks)"
    )
    print(
        f"training: median {train_rate:.0f} positions/s over {args.repeats} runs of "
        f"{args.steps} steps of {s.batch} (runs: {', '.join(f'{r:.0f}' for r in rates)})"
    )
    ratio = train_rate / selfplay_rate
    verdict = "met" if ratio >= GOAL else "NOT met"
    print(f"ratio: training {ratio:.1f}x self-play (goal {GOAL:.0f}x): {verdict}")


if __name__ == "__main__":
    main()
