"""Kill soak of the training loop: ``korvex loop`` killed at a random moment, again and again.

    python bench/loop_soak.py DIR [--minutes 60] [--gap 20 60] [--term-share 0.25]
    python bench/loop_soak.py DIR --check-only

The loop runs in DIR (10x10 by default) and is stopped after a gap drawn
uniformly from --gap seconds: most often SIGKILL to its whole process group
(a power cut, the out-of-memory killer), otherwise SIGTERM to the loop, which
must end within a minute with status 130 and its usual message. It is
started again at once, until --minutes have passed; the last run ends with
SIGTERM. Every run's standard error is kept in DIR/../soak-logs/.

Then the checker reads DIR as a user would, and judges:
  games        each iteration's manifest lists whole shards that hold exactly
               its games, ids 0..n-1 once each, and no shard it does not list;
               a finished iteration has all of its games
  records      matches.jsonl holds whole lines, unique game ids, and each
               finished iteration's evaluation exactly once (its planned games)
  metrics      one whole line per finished iteration, in order, none twice
  checkpoints  every finished iteration's network loads at its planned step,
               and the state's networks exist
  leftovers    no temporary file of ours outside a write in progress
Exits with status 1 if any run left a traceback, hung, or any check failed.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

LOOP = [
    "--dim", "10", "--channels", "32", "--blocks", "2", "--games", "24", "--sims", "16",
    "--train-steps", "40", "--batch", "128", "--window", "20000", "--eval-games", "8",
    "--workers", "1", "--threads", "1",
]  # fmt: skip


def _state(directory: Path) -> dict:
    try:
        return json.loads((directory / "loop.json").read_text())
    except (OSError, ValueError):
        return {}


def soak(args) -> tuple[list[dict], list[str]]:
    """Runs and kills the loop until the time is up; (one entry per run, the problems)."""
    rng = random.Random(args.seed)
    logs = args.directory.parent / "soak-logs"
    logs.mkdir(parents=True, exist_ok=True)
    command = [sys.executable, "-m", "korvex", "loop", str(args.directory), "--no-progress"]
    command += ["--iterations", "100000", *LOOP]
    runs: list[dict] = []
    problems: list[str] = []
    end = time.monotonic() + args.minutes * 60
    while True:
        last = time.monotonic() >= end
        gap = 0.0 if last else rng.uniform(*args.gap)
        term = last or rng.random() < args.term_share
        log = logs / f"run-{len(runs):04d}.err"
        with open(log, "w") as err:
            started = time.monotonic()
            process = subprocess.Popen(
                command, stdout=subprocess.PIPE, stderr=err, text=True, start_new_session=True
            )
            try:
                process.wait(timeout=max(gap, 0.1) if not last else 15.0)
                ended_itself = True
            except subprocess.TimeoutExpired:
                ended_itself = False
            state = _state(args.directory)
            entry = {
                "run": len(runs),
                "seconds": round(time.monotonic() - started, 1),
                "phase": f"{state.get('iteration')}:{state.get('phase')}",
                "signal": None if ended_itself else ("SIGTERM" if term else "SIGKILL"),
            }
            if not ended_itself and term:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    problems.append(f"run {entry['run']}: no end within 60 s of SIGTERM (hung)")
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            elif not ended_itself:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            out = process.stdout.read()
        entry["code"] = process.returncode
        text = log.read_text()
        if "Traceback" in text:
            problems.append(f"run {entry['run']}: a traceback (see {log})")
        if entry["signal"] == "SIGTERM":
            expected = f"korvex loop: {args.directory}: interrupted; run again to go on\n"
            if process.returncode != 130 or out != expected:
                problems.append(
                    f"run {entry['run']}: SIGTERM gave status {process.returncode}, "
                    f"output {out!r}, stderr tail {text[-300:]!r}"
                )
        elif entry["signal"] is None:
            problems.append(f"run {entry['run']}: ended by itself with {process.returncode}")
        runs.append(entry)
        print(json.dumps(entry), flush=True)
        if last:
            return runs, problems


def _whole_lines(path: Path) -> tuple[list[dict], list[str]]:
    """The JSON lines of a file, and what is wrong with the file's lines."""
    if not path.exists():
        return [], []
    raw = path.read_bytes()
    problems = []
    if raw and not raw.endswith(b"\n"):
        problems.append(f"{path.name}: a last line without its newline")
    rows = []
    for number, line in enumerate(raw.split(b"\n")[:-1], 1):
        try:
            rows.append(json.loads(line))
        except ValueError:
            problems.append(f"{path.name}:{number}: not a whole JSON line")
    return rows, problems


def check(directory: Path) -> tuple[dict, dict[str, list[str]]]:
    """(figures, problems by part) of a loop directory."""
    from korvex.matches import evaluate
    from korvex.network import model as net
    from korvex.selfplay import shards as data

    state = _state(directory)
    problems: dict[str, list[str]] = {
        k: [] for k in ("games", "records", "metrics", "checkpoints", "leftovers")
    }
    if not state:
        problems["checkpoints"].append("no readable loop.json")
        return {}, problems
    settings = state["settings"]
    finished = state["iteration"] - 1
    figures = {"finished_iterations": finished, "state": f"{state['iteration']}:{state['phase']}"}

    games = positions = 0
    for folder in sorted((directory / "selfplay").glob("iter-*")):
        i = int(folder.name.split("-")[1])
        where = folder.relative_to(directory)
        manifest = data.read_manifest(folder)
        if manifest is None:
            problems["games"].append(f"{where}: no manifest")
            continue
        ids = []
        for shard in manifest["shards"]:
            arrays = data.load_shard(folder / shard["file"])
            held = sorted(set(arrays["game"].tolist()))
            if (
                held != list(range(shard["first_game"], shard["last_game"] + 1))
                or len(arrays["player"]) != shard["positions"]
            ):
                problems["games"].append(f"{where}/{shard['file']}: disagrees with the manifest")
            ids += held
        if ids != list(range(len(ids))) or len(ids) != manifest["games"]:
            problems["games"].append(f"{where}: game ids are not 0..{manifest['games'] - 1} once")
        listed = {s["file"] for s in manifest["shards"]}
        stray = sorted(p.name for p in folder.glob("shard-*.npz") if p.name not in listed)
        if stray:
            problems["games"].append(f"{where}: shards the manifest does not list: {stray}")
        if sum(run["games"] for run in manifest["runs"]) != manifest["games"]:
            problems["games"].append(f"{where}: its runs' games do not add up")
        if i <= finished and manifest["games"] != settings["games"]:
            problems["games"].append(f"{where}: {manifest['games']} of {settings['games']} games")
        if i > finished + 1:
            problems["games"].append(f"{where}: an iteration the state has not reached")
        games += manifest["games"]
        positions += manifest["positions"]
    figures["selfplay_games"] = games
    figures["selfplay_positions"] = positions

    records, bad = _whole_lines(directory / "matches.jsonl")
    problems["records"] += bad
    ids = [r.get("game") for r in records]
    if len(set(ids)) != len(ids):
        problems["records"].append(f"{len(ids) - len(set(ids))} game ids used twice")
    by_model: dict[str, int] = {}
    for r in records:
        by_model[os.path.basename(r.get("model", ""))] = (
            by_model.get(os.path.basename(r.get("model", "")), 0) + 1
        )
    for i in range(1, finished + 1):
        name = f"net-{i:04d}.pt"
        options = evaluate.EvalOptions(
            name,
            ["random", "greedy", "previous.pt"],
            games=settings["eval_games"],
            temperature=settings["eval_temperature"],
        )
        planned = len(evaluate.plan_matches(options)[0])
        if by_model.get(name, 0) != planned:
            problems["records"].append(
                f"iteration {i}: {by_model.get(name, 0)} evaluation games, {planned} planned"
            )
    figures["match_records"] = len(records)

    rows, bad = _whole_lines(directory / "metrics.jsonl")
    problems["metrics"] += bad
    if [r.get("iteration") for r in rows] != list(range(1, finished + 1)):
        problems["metrics"].append(
            f"iterations {[r.get('iteration') for r in rows]}, expected 1..{finished}"
        )
    figures["metrics_lines"] = len(rows)

    for i in range(finished + 1):
        path = directory / "nets" / f"net-{i:04d}.pt"
        try:
            step = net.load_training_state(path).step
        except (OSError, ValueError) as e:
            problems["checkpoints"].append(f"{path.name}: {e}")
            continue
        if step != i * settings["train_steps"]:
            problems["checkpoints"].append(
                f"{path.name}: step {step}, expected {i * settings['train_steps']}"
            )
    for key in ("current", "latest", "candidate"):
        if key in state and not (directory / state[key]).is_file():
            problems["checkpoints"].append(f"the state's {key} {state[key]} is missing")
    figures["checkpoints"] = len(list((directory / "nets").glob("net-*.pt")))

    left = sorted(str(p.relative_to(directory)) for p in directory.rglob("*.tmp"))
    if left:
        problems["leftovers"].append(f"temporaries: {left}")
    return figures, problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", type=Path)
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--gap", type=float, nargs=2, default=(20.0, 60.0), metavar=("MIN", "MAX"))
    parser.add_argument("--term-share", type=float, default=0.25, help="kills that are SIGTERM")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--check-only", action="store_true")
    args = parser.parse_args()
    args.directory = args.directory.absolute()
    problems: list[str] = []
    if not args.check_only:
        print(f"soak: korvex loop {' '.join(LOOP)}; {args.minutes:g} min, gaps {args.gap} s")
        runs, problems = soak(args)
        kills = [r for r in runs if r["signal"]]
        print(
            f"runs: {len(runs)}; SIGKILL {sum(r['signal'] == 'SIGKILL' for r in kills)}, "
            f"SIGTERM {sum(r['signal'] == 'SIGTERM' for r in kills)}"
        )
        phases: dict[str, int] = {}
        for r in kills:
            phase = r["phase"].split(":")[1]
            phases[phase] = phases.get(phase, 0) + 1
        print(f"kills by phase: {phases}")
        for line in problems:
            print(f"run problem: {line}")
    figures, checks = check(args.directory)
    print(f"figures: {json.dumps(figures)}")
    for part, found in checks.items():
        print(f"{part}: " + ("ok" if not found else f"{len(found)} problem(s)"))
        for line in found[:20]:
            print(f"  {line}")
    return 1 if problems or any(checks.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
