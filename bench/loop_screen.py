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
takes; `--search N:OPPONENT` weighs the network with the search at N
simulations a move against three OPPONENT too (`64:uct:200`); `--weigh-only`
weighs finished loops again (with more games, or other opponents) without
running them.

For scaling, each arm's row also gives its cores' busy share over its loop's
wall time (user + system time of those cores in /proc/stat, spinning threads
included), and the positions played and trained per core.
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


def cpu_times(cores: str) -> tuple[float, float]:
    """(busy, total) jiffies of the cores named ``a,b,c-d``, from /proc/stat."""
    wanted: set[int] = set()
    for part in cores.split(","):
        low, _, high = part.partition("-")
        wanted.update(range(int(low), int(high or low) + 1))
    busy = total = 0.0
    for line in Path("/proc/stat").read_text().splitlines():
        name, *fields = line.split()
        if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in wanted:
            values = [float(v) for v in fields]
            idle = values[3] + values[4]  # idle and iowait
            busy += sum(values[:8]) - idle
            total += sum(values[:8])
    return busy, total


def core_count(cores: str) -> int:
    count = 0
    for part in cores.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


def last_network(directory: Path) -> Path:
    state = json.loads((directory / "loop.json").read_text())
    return directory / state["latest"]


def evaluate(arm: Arm, model: str, opponents: list[str], games: int) -> list[dict]:
    command = ["taskset", "-c", arm.cores] + korvex(
        "eval", "--model", model, "--games", str(games), "--temperature", "0", "--json"
    )
    for opponent in opponents:
        command += ["--vs", opponent]
    command += ["--workers", str(core_count(arm.cores))]
    return json.loads(subprocess.run(command, check=True, capture_output=True).stdout)["results"]


def weigh(arm: Arm, directory: Path, opponents: list[str], games: int, search: str | None) -> dict:
    net = last_network(directory)
    results = evaluate(arm, str(net), opponents, games)
    if search:
        sims, _, opponent = search.partition(":")
        results += evaluate(arm, f"{net}@{sims}", [opponent], games)
    lines = (directory / "metrics.jsonl").read_text().splitlines()
    metrics = [json.loads(line) for line in lines if line.strip()]
    state = json.loads((directory / "loop.json").read_text())
    cores = core_count(arm.cores)
    step = max((m.get("step", 0) for m in metrics), default=0)
    return {
        "arm": arm.name,
        "flags": arm.flags,
        "network": str(net),
        "iterations": len(metrics),
        "games": sum(m.get("games", 0) for m in metrics),
        "positions_per_core": sum(m.get("positions", 0) for m in metrics) / cores,
        "trained_per_core": step * state["settings"].get("batch", 0) / cores,
        "results": results,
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
    parser.add_argument("--search", metavar="N:OPPONENT", help="weigh NET@N against it too")
    parser.add_argument("--weigh-only", action="store_true", help="weigh finished loops again")
    args = parser.parse_args()
    opponents = args.vs or ["random", "greedy"]
    args.out.mkdir(parents=True, exist_ok=True)

    budget = ["--hours", str(args.hours)] if args.hours is not None else []
    started = time.monotonic()
    loops = []
    begun = {arm.name: cpu_times(arm.cores) for arm in args.arm}
    for arm in args.arm:
        directory = args.out / arm.name
        if args.weigh_only:
            continue
        log = open(args.out / f"{arm.name}.log", "a")
        command = ["taskset", "-c", arm.cores] + korvex(
            "loop", str(directory), "--no-progress", *budget, *arm.flags
        )
        print("started:", shlex.join(command), flush=True)
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        loops.append((arm, process))
    busy: dict[str, float] = {}
    while len(busy) < len(loops):
        for arm, process in loops:
            if arm.name not in busy and process.poll() is not None:
                if process.returncode != 0:
                    sys.exit(f"loop_screen: loop {arm.name} failed: {shlex.join(process.args)}")
                (b0, t0), (b1, t1) = begun[arm.name], cpu_times(arm.cores)
                busy[arm.name] = (b1 - b0) / max(t1 - t0, 1.0)
        time.sleep(1.0)
    print(f"loops done in {time.monotonic() - started:.0f} s", flush=True)

    rows = [weigh(arm, args.out / arm.name, opponents, args.games, args.search) for arm in args.arm]
    for row in rows:
        row["busy"] = busy.get(row["arm"])
    (args.out / "screen.json").write_text(json.dumps(rows, indent=1) + "\n")
    columns = [f"vs 3 {o}" for o in opponents]
    if args.search:
        sims, _, opponent = args.search.partition(":")
        columns.append(f"@{sims} vs 3 {opponent}")
    header = "| arm | flags | iterations | games | busy | played / core | trained / core | "
    print(header + " | ".join(columns) + " |")
    print("|---" * (7 + len(columns)) + "|")
    for row in rows:
        cells = []
        for result in row["results"]:
            low, high = result["ci95"] or (None, None)
            interval = f" ({low:.3f}-{high:.3f})" if low is not None else ""
            cells.append(f"{result['win_rate']:.3f}{interval}")
        flags = shlex.join(row["flags"]) or "(defaults)"
        share = f"{row['busy']:.2f}" if row.get("busy") is not None else "-"
        print(
            f"| {row['arm']} | `{flags}` | {row['iterations']} | {row['games']} | {share} | "
            f"{row['positions_per_core']:.0f} | {row['trained_per_core']:.0f} | "
            + " | ".join(cells)
            + " |"
        )


if __name__ == "__main__":
    main()
