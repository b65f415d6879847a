"""Screens of the training loop: several loops started together, each on cores of
its own, for the same wall-clock time, then each one's last network weighed in
fair matches on the same cores.

    python bench/loop_screen.py runs/screen --hours 0.33 \\
        --arm base=0,1: --arm pcr=2,3:--playout-cap 0.25 [--games 400]

An arm is NAME=CORES:FLAGS, the loop's flags beyond the shared `--hours`
(quote the whole arm). Every loop writes into OUT/NAME; the figures (the win
rate with its 95% Wilson interval against each opponent, the iterations, the
games) are printed as a Markdown table and written to OUT/screen.json. The
newest network of each loop is weighed, its policy at temperature 0. `--vs`
names the opponents (default: random and greedy), any player `korvex eval`
takes; `--weigh-only` weighs finished loops again (with more games, or
other opponents) without running them.
"""

from __future__ import annotations

import argparse
import json
import shlex
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path


@dataclass
class Arm:
    name: str
    cores: str
    flags: list[str]


def parse_arm(text: str) -> Arm:
    name, sep, rest = text.partition("=")
    cores, sep2, flags = rest.partition(":")
    if not (sep and sep2 and name and cores):
        raise argparse.ArgumentTypeError(f"an arm is NAME=CORES:FLAGS, got {text!r}")
    return Arm(name, cores, shlex.split(flags))


def korvex(*args: str) -> list[str]:
    return [sys.executable, "-m", "korvex", *args]


def last_network(directory: Path) -> Path:
    state = json.loads((directory / "loop.json").read_text())
    return directory / state["latest"]


def weigh(arm: Arm, directory: Path, opponents: list[str], games: int) -> dict:
    net = last_network(directory)
    command = ["taskset", "-c", arm.cores] + korvex(
        "eval", "--model", str(net), "--games", str(games), "--temperature", "0", "--json"
    )
    for opponent in opponents:
        command += ["--vs", opponent]
    command += ["--workers", str(len(arm.cores.split(",")))]
    report = json.loads(subprocess.run(command, check=True, capture_output=True).stdout)
    lines = (directory / "metrics.jsonl").read_text().splitlines()
    metrics = [json.loads(line) for line in lines if line.strip()]
    return {
        "arm": arm.name,
        "flags": arm.flags,
        "network": str(net),
        "iterations": len(metrics),
        "games": sum(m.get("games", 0) for m in metrics),
        "results": report["results"],
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path)
    parser.add_argument(
        "--hours", type=float, help="each loop's budget (or give --iterations in the arms)"
    )
    parser.add_argument("--arm", type=parse_arm, action="append", required=True)
    parser.add_argument("--vs", action="append", default=None)
    parser.add_argument("--games", type=int, default=400)
    parser.add_argument("--weigh-only", action="store_true", help="weigh finished loops again")
    args = parser.parse_args()
    opponents = args.vs or ["random", "greedy"]
    args.out.mkdir(parents=True, exist_ok=True)

    budget = ["--hours", str(args.hours)] if args.hours is not None else []
    started = time.monotonic()
    loops = []
    for arm in args.arm:
        directory = args.out / arm.name
        if args.weigh_only:
            continue
        log = open(args.out / f"{arm.name}.log", "a")
        command = ["taskset", "-c", arm.cores] + korvex(
            "loop", str(directory), "--no-progress", *budget, *arm.flags
        )
        print("started:", shlex.join(command), flush=True)
        loops.append(subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT))
    failed = [p.args for p in loops if p.wait() != 0]
    if failed:
        sys.exit(f"loop_screen: loops failed: {failed}")
    print(f"loops done in {time.monotonic() - started:.0f} s", flush=True)

    rows = [weigh(arm, args.out / arm.name, opponents, args.games) for arm in args.arm]
    (args.out / "screen.json").write_text(json.dumps(rows, indent=1) + "\n")
    header = "| arm | flags | iterations | games | " + " | ".join(f"vs 3 {o}" for o in opponents)
    print(header + " |")
    print("|---" * (4 + len(opponents)) + "|")
    for row in rows:
        cells = []
        for result in row["results"]:
            low, high = result["ci95"] or (None, None)
            interval = f" ({low:.3f}-{high:.3f})" if low is not None else ""
            cells.append(f"{result['win_rate']:.3f}{interval}")
        flags = shlex.join(row["flags"]) or "(defaults)"
        print(
            f"| {row['arm']} | `{flags}` | {row['iterations']} | {row['games']} | "
            + " | ".join(cells)
            + " |"
        )


if __name__ == "__main__":
    main()
