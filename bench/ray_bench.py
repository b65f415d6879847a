"""Self-play through Ray against the local batched engine, on one machine.

    taskset -c 10-15 python3 bench/ray_bench.py --cores 6 --rounds 3
    python3 bench/ray_bench.py --cores 4 --rounds 5 --dim 9 --sims 24

Each round plays the same games three ways, in turn, on the same cores (the
first ``--cores`` of those this process may run on), each in a process of its
own: ``local`` (the batched engine, one engine process per core), ``ray-1`` (a
private one-node Ray cluster, one actor running the batched engine on all the
cores), ``ray-2`` (two Ray nodes on this machine with half the cores each, one
actor on each). A last run on two nodes plays 64 games and kills one actor
once the first games are in.
The steady rate of a run is positions per second between its 10th and 90th
percentile record, so that neither start-up nor the last games' tail counts;
the whole-run rate counts from the engine's start (connecting to, or
starting, the Ray cluster included) to the last record, and ``start`` is the
seconds the engine's start took. Printed: each round's rates, the medians and
the ratios:

* ray-1 / local >= 0.90 (Ray on the same cores costs under 10%)
* ray-2 / ray-1 >= 0.90 (two half nodes play as fast as one whole node)
* the kill run: 64 games recorded, none twice, the run completes.
"""

import argparse
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# Ray's services bind to the loopback interface only; read when ray is imported.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

import numpy as np  # noqa: E402
from korvex.selfplay import shards as data  # noqa: E402
from korvex.selfplay.batched.engine import BatchedEngine  # noqa: E402
from korvex.selfplay.on_ray.engine import RayEngine  # noqa: E402
from korvex.selfplay.options import SelfPlayOptions
from korvex.selfplay.run import run_selfplay  # noqa: E402

RAY_RATIO_GOAL = 0.90
SPLIT_RATIO_GOAL = 0.90
KILL_GAMES = 64


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Timed:
    """An engine seen through its records: when each arrived and how many positions it held."""

    def __init__(self, engine):
        self.engine = engine
        self.name = engine.name
        self.arrivals: list[tuple[float, int]] = []
        self.begun = self.started = 0.0

    def __getattr__(self, name):
        return getattr(self.engine, name)

    def start(self, network):
        self.begun = time.monotonic()
        return self.engine.start(network)

    def play(self, config, games, on_record, on_tick=None):
        def timed(record):
            accepted = on_record(record)
            if accepted:
                self.arrivals.append((time.monotonic(), len(record[0])))
            return accepted

        self.started = time.monotonic()
        self.engine.play(config, games, timed, on_tick)

    def rate(self) -> float:
        """Positions per second from the 10th to the 90th percentile record."""
        n = len(self.arrivals)
        first, last = n // 10, max(n // 10 + 1, (9 * n) // 10)
        (t0, _), (t1, _) = self.arrivals[first], self.arrivals[last]
        positions = sum(p for _, p in self.arrivals[first + 1 : last + 1])
        return positions / max(t1 - t0, 1e-9)

    def whole(self) -> float:
        """Positions per second from the engine's start to the last record, start-up included."""
        return sum(p for _, p in self.arrivals) / max(self.arrivals[-1][0] - self.begun, 1e-9)

    def rates(self) -> dict:
        return {"steady": self.rate(), "whole": self.whole(), "start": self.started - self.begun}


class TwoNodes:
    """Two Ray nodes on 127.0.0.1 with ``cores`` each, in a temporary directory of their own."""

    def __init__(self, cores: int) -> None:
        from ray.cluster_utils import Cluster

        self.temp = tempfile.mkdtemp(prefix="kxb-", dir="/tmp")
        os.mkdir(os.path.join(self.temp, "ray"))
        os.environ["RAY_TMPDIR"] = self.temp
        os.environ.setdefault("AUTOSCALER_METRIC_PORT", str(_free_port()))
        os.environ.setdefault("DASHBOARD_METRIC_PORT", str(_free_port()))
        head = dict(num_cpus=cores, include_dashboard=False, temp_dir=self.temp)
        self.nodes = Cluster(initialize_head=True, head_node_args=head)
        self.nodes.add_node(num_cpus=cores)
        self.nodes.wait_for_nodes()
        self.address = self.nodes.address

    def close(self) -> None:
        import shutil

        self.nodes.shutdown()
        os.environ.pop("RAY_TMPDIR", None)
        shutil.rmtree(self.temp, ignore_errors=True)


def _options(args, out, games) -> SelfPlayOptions:
    return SelfPlayOptions(
        games=games,
        out=str(out),
        workers=args.cores,
        model=args.model,
        dim=args.dim,
        sims=args.sims,
        shard_games=16,
        progress=False,
    )


def _play(args, engine, out, games, log=lambda message: None) -> Timed:
    timed = Timed(engine)
    summary = run_selfplay(_options(args, out, games), log=log, engine=timed)
    assert summary.games == games and not summary.interrupted, summary.lines()
    return timed


def _kill_run(args, address, out) -> dict:
    """64 games on two nodes; one engine is killed once a few games are in."""
    pids: list[int] = []
    killed: list[int] = []

    def log(message):
        found = re.search(r"\(pid (\d+)\)$", message)
        if found:
            pids.append(int(found.group(1)))

    def killer():
        while not killed:
            manifest = data.read_manifest(out) if (out / data.MANIFEST).exists() else None
            if len(pids) >= 2 and manifest and manifest["games"] >= 16:
                os.kill(pids[0], signal.SIGKILL)
                killed.append(pids[0])
            time.sleep(0.02)

    engine = RayEngine(address, games_per_process=args.games_per_process, log=log)
    watcher = threading.Thread(target=killer, daemon=True)
    watcher.start()
    summary = run_selfplay(_options(args, out, KILL_GAMES), log=log, engine=engine)
    killed.append(-1)  # stops the watcher if it never fired
    ids, histories = [], set()
    for path in data.shard_paths(out):
        shard = data.load_shard(path)
        for game in np.unique(shard["game"]):
            rows = shard["game"] == game
            ids.append(int(game))
            histories.add(shard["tile"][rows].tobytes())
    return {
        "games": summary.games,
        "lost": list(summary.lost),
        "duplicates": len(ids) - len(set(ids)) + (len(ids) - len(histories)),
        "dense": sorted(ids) == list(range(len(ids))),
        "killed": killed[0] > 0,
    }


def _child(args) -> dict:
    """One configuration in this process; Ray clusters do not mix in one driver process.

    The process and everything it starts (engine processes, Ray nodes) run on
    the first ``cores`` cores it was given, so that every configuration has the
    same ones.
    """
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.cores])
    with tempfile.TemporaryDirectory(prefix="kxb-runs-") as runs:
        out = Path(runs) / "out"
        if args.child == "local":
            engine = BatchedEngine(args.cores, 1, games_per_process=args.games_per_process)
            return _play(args, engine, out, args.games).rates()
        if args.child == "ray-1":
            engine = RayEngine(
                "local", games_per_process=args.games_per_process, local_cores=args.cores
            )
            return _play(args, engine, out, args.games).rates()
        nodes = TwoNodes(args.cores // 2)
        try:
            if args.child == "kill":
                return _kill_run(args, nodes.address, out)
            engine = RayEngine(nodes.address, games_per_process=args.games_per_process)
            return _play(args, engine, out, args.games).rates()
        finally:
            nodes.close()


def _run_child(args, name: str) -> dict:
    command = [sys.executable, __file__, "--child", name, "--cores", str(args.cores)]
    command += ["--games", str(args.games), "--dim", str(args.dim), "--sims", str(args.sims)]
    command += ["--games-per-process", str(args.games_per_process)]
    if args.model:
        command += ["--model", args.model]
    done = subprocess.run(command, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise SystemExit(f"{name} run failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", type=int, default=8, help="cores of every configuration")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--games", type=int, default=144, help="games of each timed run")
    parser.add_argument(
        "--games-per-process",
        type=int,
        default=8,
        help="games each engine process plays at once; a few times fewer than --games / "
        "--cores, so that games end all through a run rather than all at its end",
    )
    parser.add_argument("--dim", type=int, default=11)
    parser.add_argument("--sims", type=int, default=32)
    parser.add_argument("--model", help="checkpoint (default: a fresh default network)")
    children = ("local", "ray-1", "ray-2", "kill")
    parser.add_argument("--child", choices=children, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cores < 2 or args.cores % 2:
        parser.error("--cores must be even and at least 2")
    if args.child:
        print(json.dumps(_child(args)))
        return 0
    names = ("local", "ray-1", "ray-2")
    rates = {(name, kind): [] for name in names for kind in ("steady", "whole", "start")}
    for round_ in range(args.rounds):
        for name in names:
            for kind, value in _run_child(args, name).items():
                rates[name, kind].append(value)
        print(
            f"round {round_ + 1} (positions/s, steady / whole run; start s): "
            + ", ".join(
                f"{n} {rates[n, 'steady'][-1]:.0f} / {rates[n, 'whole'][-1]:.0f}; "
                f"{rates[n, 'start'][-1]:.1f}"
                for n in names
            ),
            flush=True,
        )
    kill = _run_child(args, "kill")
    med = {key: statistics.median(values) for key, values in rates.items()}
    print(f"medians over {args.rounds} rounds, {args.cores} cores, dim {args.dim}, "
          f"{args.sims} sims, {args.games} games a run, "
          f"{args.games_per_process} a process:")  # fmt: skip
    for name in names:
        print(f"  {name:6s} steady {med[name, 'steady']:8.0f}  whole run "
              f"{med[name, 'whole']:8.0f} positions/s, "
              f"start {med[name, 'start']:.1f} s")  # fmt: skip
    for kind in ("whole", "steady"):
        print(f"{kind}: ray-1 / local {med['ray-1', kind] / med['local', kind]:.3f}, "
              f"ray-2 / ray-1 {med['ray-2', kind] / med['ray-1', kind]:.3f}")  # fmt: skip
    ray_ratio = med["ray-1", "steady"] / med["local", "steady"]
    split_ratio = med["ray-2", "steady"] / med["ray-1", "steady"]
    print(f"goals (steady): ray-1 / local {ray_ratio:.3f} (>= {RAY_RATIO_GOAL}), "
          f"ray-2 / ray-1 {split_ratio:.3f} (>= {SPLIT_RATIO_GOAL})")  # fmt: skip
    print(
        f"kill run: {kill['games']} of {KILL_GAMES} games recorded, {kill['duplicates']} "
        f"duplicates, ids dense: {kill['dense']}, engine killed: {kill['killed']}, "
        f"lost: {kill['lost']}"
    )
    ok = (
        ray_ratio >= RAY_RATIO_GOAL
        and split_ratio >= SPLIT_RATIO_GOAL
        and kill["games"] == KILL_GAMES
        and kill["duplicates"] == 0
        and kill["dense"]
        and kill["killed"]
    )
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
