"""Soak: many short training games, first through an in-process fake host, then
through the real multi-process host (inference server and worker pool of the
korvex package). Reports the memory of the processes that run the module at
the start (after a short warm-up) and at the end, resident and peak, which
must not grow; the games per second; and every failure.

    python3 bench/soak.py [--games 1000] [--dim 6] [--sims 4] [--workers 2]

Exits with status 1 if any game failed or the memory grew by more than
--tolerance MiB.
"""

from __future__ import annotations

import argparse
import gc
import os
import random
import sys
import time

import korvex_self_play
from common import make_config

MiB = 1024 * 1024


def memory(pid: int | str = "self") -> tuple[int, int]:
    """(resident, peak resident) bytes of a process."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def mib(n: float) -> str:
    return f"{n / MiB:.1f} MiB"


def check_record(record, worker: int, dim: int) -> str | None:
    """What is wrong with a training record, or None."""
    from korvex import _engine

    try:
        got, (history, policies, payoff) = record
    except (TypeError, ValueError) as e:
        return f"malformed record: {e}"
    if got != worker:
        return f"record of worker {got}, expected {worker}"
    if len(history) != len(policies) or not history:
        return f"{len(history)} moves but {len(policies)} search policies"
    finished = _engine.replay(history, dim)[4]
    if not finished:
        return "the recorded game does not end"
    if len(payoff) != 4 or abs(sum(payoff) - 1.0) > 1e-5:
        return f"payoff {payoff}"
    return None


class FakeNetwork:
    """Inference queue and pipe in one: random logits, answered at once."""

    def __init__(self, dim: int, seed: int = 1) -> None:
        rng = random.Random(seed)
        self.replies = [
            (
                [rng.gauss(0.0, 1.0) for _ in range(dim * dim)],
                [rng.gauss(0.0, 1.0) for _ in range(4)],
            )
            for _ in range(64)
        ]
        self.i = 0
        self.pending = False

    def put(self, request) -> None:
        self.pending = True

    def recv(self):
        assert self.pending
        self.pending = False
        self.i = (self.i + 1) % len(self.replies)
        return self.replies[self.i]


class Results:
    def __init__(self) -> None:
        self.last = None

    def put(self, record) -> None:
        self.last = record


def soak_in_process(args) -> dict:
    config = make_config(args.sims, args.dim, sample_moves=args.dim * args.dim)
    network = FakeNetwork(args.dim)
    results = Results()
    failures: list[str] = []

    def game(worker: int) -> None:
        results.last = None
        try:
            status = korvex_self_play.play_training_game(worker, config, results, network, network)
        except BaseException as e:  # noqa: B036 - a soak reports whatever ends a game
            if isinstance(e, KeyboardInterrupt):
                raise
            failures.append(f"game {worker}: {type(e).__name__}: {e}")
            return
        if status != 0:
            failures.append(f"game {worker}: status {status}")
            return
        problem = check_record(results.last, worker, args.dim)
        if problem:
            failures.append(f"game {worker}: {problem}")

    warmup = min(args.warmup, args.games)
    for i in range(warmup):
        game(i)
    gc.collect()
    start_memory, start_objects = memory(), len(gc.get_objects())
    t0 = time.perf_counter()
    for i in range(warmup, args.games):
        game(i)
    seconds = time.perf_counter() - t0
    gc.collect()
    return {
        "games": args.games,
        "timed": args.games - warmup,
        "seconds": seconds,
        "failures": failures,
        "memory": {"this process": (start_memory, memory())},
        "objects": (start_objects, len(gc.get_objects())),
    }


def soak_multi_process(args) -> dict | str:
    """The real host, or the reason it cannot run here."""
    try:
        from korvex.selfplay.config import TRAINING, GameConfig
        from korvex.selfplay.pool.server import ServerSettings
        from korvex.selfplay.pool.session import Session
    except ImportError as e:
        return f"the korvex host package cannot be imported ({e})"

    failures: list[str] = []
    marks: dict = {}
    with Session() as session:
        session.start_server(
            ServerSettings(
                name="model",
                model=None,
                fresh={"dim": args.dim, "channels": 8, "blocks": 1, "value_hidden": 16},
                max_batch=args.workers,
                threads=1,
            )
        )
        config = GameConfig(dim=args.dim, sims_per_move=args.sims, sample_moves=args.dim**2)
        pool = session.start_pool(config, args.workers, log=lambda line: failures.append(line))
        server_pid = session.servers["model"].process.pid
        done = [0]
        last = max(args.warmup + 1, args.games - args.workers)

        def snapshot() -> dict:
            pids = {f"worker {pid}": pid for pid in pool.pids()}
            pids["inference server"] = server_pid
            return {name: memory(pid) for name, pid in pids.items()}

        def on_result(kind, record, message) -> bool:
            done[0] += 1
            problem = check_record(record, record[0] if record else -1, args.dim)
            if problem:
                failures.append(f"game {done[0]}: {problem}")
                return False
            if done[0] == args.warmup:
                marks["t0"], marks["start"] = time.perf_counter(), snapshot()
            # Measured while every worker is still there: once nothing is left
            # to hand out, idle workers leave.
            if done[0] == last:
                marks["t1"], marks["end"] = time.perf_counter(), snapshot()
            return True

        t_all = time.perf_counter()
        pool.play({TRAINING: args.games}, on_result)
        t_all = time.perf_counter() - t_all
        counts = pool.counts
    if counts.failed:
        failures.append(f"{counts.failed} game(s) failed and were played again")
    if counts.deaths:
        failures.append(f"{counts.deaths} worker(s) died and were replaced")
    start, end = marks.get("start", {}), marks.get("end", {})
    return {
        "games": args.games,
        "timed": last - args.warmup if "t1" in marks else args.games,
        "seconds": marks["t1"] - marks["t0"] if "t1" in marks else t_all,
        "failures": failures,
        "memory": {name: (start[name], end[name]) for name in start if name in end},
    }


def report(title: str, result: dict, tolerance: int) -> bool:
    """Prints one phase's figures; True when it failed or its memory grew."""
    rate = result["timed"] / result["seconds"] if result["seconds"] else 0.0
    print(f"{title}: {result['games']} games, {rate:.1f} games/s", end="")
    print(f" (over the {result['timed']} after the warm-up, {result['seconds']:.1f} s)")
    bad = False
    for name, ((rss0, peak0), (rss1, peak1)) in result["memory"].items():
        grew = peak1 - peak0 > tolerance or rss1 - rss0 > tolerance
        bad |= grew
        print(
            f"  memory of {name}: start {mib(rss0)} resident, {mib(peak0)} peak; "
            f"end {mib(rss1)} resident, {mib(peak1)} peak" + ("  GREW" if grew else "")
        )
    if "objects" in result:
        o0, o1 = result["objects"]
        print(f"  live objects: start {o0}, end {o1}")
    print(f"  failures: {len(result['failures'])}")
    for line in result["failures"][:20]:
        print(f"    {line}")
    return bad or bool(result["failures"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--games", type=int, default=1000)
    parser.add_argument("--dim", type=int, default=6)
    parser.add_argument("--sims", type=int, default=4)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--warmup", type=int, default=50, help="games before the start figures")
    parser.add_argument("--tolerance", type=float, default=2.0, help="MiB of growth allowed")
    parser.add_argument("--skip-host", action="store_true", help="the in-process phase only")
    args = parser.parse_args()
    args.warmup = min(args.warmup, args.games - 1)
    tolerance = int(args.tolerance * MiB)

    print(
        f"soak: {args.games} training games per phase, board {args.dim} x {args.dim}, "
        f"{args.sims} simulations per move; Python {sys.version.split()[0]}, pid {os.getpid()}"
    )
    bad = report("in-process fake host", soak_in_process(args), tolerance)
    if args.skip_host:
        print("multi-process host: skipped (--skip-host)")
    else:
        host = soak_multi_process(args)
        if isinstance(host, str):
            print(f"multi-process host: not run: {host}")
        else:
            bad |= report(
                f"multi-process host ({args.workers} workers, 1 inference server)", host, tolerance
            )
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
