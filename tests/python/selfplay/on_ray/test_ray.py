"""Self-play and matches on a real Ray cluster of two nodes on 127.0.0.1.

The cluster belongs to this module: its own temporary directory and ports,
every service on the loopback interface, stopped by the fixture whatever
happens. Other Ray clusters on the machine are never touched.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest
from korvex import _engine
from korvex.cli import main as cli
from korvex.runtime.cluster import Cluster as Connection
from korvex.runtime.cluster import ClusterError, Slot
from korvex.selfplay import shards as data
from korvex.selfplay.config import GameConfig
from korvex.selfplay.engine import EngineError, NetworkSource
from processes import foreground

CORES_PER_NODE = 2
TINY = ["--dim", "6", "--channels", "4", "--blocks", "0"]


def on_cluster(test):
    """Marks a test of the module's cluster. The cluster is one per test process and uses four
    cores: its tests are one xdist group, run one after another in one process."""
    for mark in (
        pytest.mark.unsanitized,
        pytest.mark.ray,
        pytest.mark.slow,
        pytest.mark.xdist_group("ray"),
    ):
        test = mark(test)
    return test


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def cluster():
    """A head and one more node, two cores each, on 127.0.0.1 (``.address`` is the head's)."""
    temp = tempfile.mkdtemp(prefix="kxr-", dir="/tmp")
    os.mkdir(os.path.join(temp, "ray"))  # where Ray notes the cluster's address
    env = {
        "RAY_TMPDIR": temp,
        # Single-machine mode: every service binds to the loopback interface.
        "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0",
        "AUTOSCALER_METRIC_PORT": str(_free_port()),
        "DASHBOARD_METRIC_PORT": str(_free_port()),
    }
    saved = {name: os.environ.get(name) for name in env}
    os.environ.update(env)
    # The nodes started in this process install Ray's SIGTERM handler, which
    # later tests' forked children would inherit: on SIGTERM they would try
    # to tear down this cluster instead of ending.
    handlers = {sig: signal.getsignal(sig) for sig in (signal.SIGTERM, signal.SIGINT)}
    nodes = None
    try:
        from ray.cluster_utils import Cluster

        head = dict(
            num_cpus=CORES_PER_NODE,
            include_dashboard=False,
            temp_dir=temp,
            dashboard_agent_listen_port=_free_port(),
        )
        nodes = Cluster(initialize_head=True, head_node_args=head)
        nodes.add_node(num_cpus=CORES_PER_NODE, dashboard_agent_listen_port=_free_port())
        nodes.wait_for_nodes()
        assert nodes.address.startswith("127.0.0.1:")
        yield nodes
    finally:
        if nodes is not None:
            nodes.shutdown()
        for sig, handler in handlers.items():
            if handler is not None:
                signal.signal(sig, handler)
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        shutil.rmtree(temp, ignore_errors=True)


class _Run:
    """A ``korvex`` command in a child process, its standard error read as it comes."""

    def __init__(self, args, command="selfplay"):
        self.lines = []
        self.process = subprocess.Popen(
            foreground([sys.executable, "-m", "korvex", command, "--no-progress", *args]),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip("\n"))

    def engine_pids(self) -> list[int]:
        found = (re.search(r"\(pid (\d+)\)$", line) for line in self.lines)
        return [int(m.group(1)) for m in found if m]

    def wait_until(self, condition, timeout=60.0):
        deadline = time.monotonic() + timeout
        while not condition():
            assert self.process.poll() is None, "\n".join(self.lines)
            assert time.monotonic() < deadline, "\n".join(self.lines)
            time.sleep(0.05)

    def finish(self, timeout=90.0):
        code = self.process.wait(timeout=timeout)
        self._reader.join(5)
        return code, self.process.stdout.read()


def _recorded(out) -> int:
    try:
        manifest = data.read_manifest(out)
    except ValueError:  # caught between writes
        return 0
    return manifest["games"] if manifest else 0


def _check_directory(out, games):
    """Every game once, ids 0..games-1, each shard whole and each game as the rules replay it."""
    manifest = data.read_manifest(out)
    dim = manifest["dim"]
    ids = []
    for path in data.shard_paths(out):
        shard = data.load_shard(path)
        for game in np.unique(shard["game"]):
            rows = shard["game"] == game
            players, tiles = shard["player"][rows].tolist(), shard["tile"][rows].tolist()
            history = list(zip(players, tiles, strict=True))
            inputs, legal, _, payoff, finished = _engine.replay(history, dim)
            assert finished
            planes = np.frombuffer(inputs, np.uint8).reshape(len(history), -1)
            assert np.array_equal(np.packbits(planes, axis=1), shard["inputs"][rows])
            assert np.allclose(shard["value"][rows][0], np.roll(payoff, -history[0][0]))
            ids.append(int(game))
    assert sorted(ids) == list(range(games))
    assert manifest["games"] == games
    assert not [p.name for p in out.iterdir() if p.name.endswith(".tmp")]
    return manifest


def _engine_processes(actor: int) -> list[int]:
    """The engine processes an actor started (not helpers such as a resource tracker)."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{actor}/task")
    except FileNotFoundError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{actor}/task/{task}/children") as f:
                children = [int(pid) for pid in f.read().split()]
        except FileNotFoundError:
            continue
        for pid in children:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"spawn_main" in f.read():
                        found.append(pid)
            except FileNotFoundError:
                pass
    return found


def _gone(pids, timeout=10.0) -> list[int]:
    deadline = time.monotonic() + timeout
    while any(os.path.exists(f"/proc/{pid}") for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    return [pid for pid in pids if os.path.exists(f"/proc/{pid}")]


# What each engine's actors report in the manifest, with two cores a node.
_LAYOUTS = {
    "batched": ("processes", [{"processes": 2, "threads": 1}] * 2),
    "pool": ("workers", [{"workers": 2, "max_batch": 2, "server_threads": 2}] * 2),
}


@on_cluster
@pytest.mark.parametrize("engine", ["batched", "pool"])
def test_an_engine_killed_mid_run_is_replaced_and_no_game_is_lost_or_doubled(
    cluster, tmp_path, engine
):
    out = tmp_path / "out"
    games = 24
    run = _Run(
        ["--ray", cluster.address, "--games", str(games), "--sims", "12", "--shard-games", "1"]
        + ["--out", str(out), *TINY]
        + (["--engine", "pool"] if engine == "pool" else [])
    )
    run.wait_until(lambda: len(run.engine_pids()) == 2 and _recorded(out) >= 1)
    victim, other = run.engine_pids()
    os.kill(victim, signal.SIGKILL)
    if engine == "batched":  # one engine process of the other actor dies too
        run.wait_until(lambda: _engine_processes(other))
        os.kill(_engine_processes(other)[0], signal.SIGKILL)
    code, stdout = run.finish()
    assert code == 0, "\n".join(run.lines)
    manifest = _check_directory(out, games)
    (entry,) = manifest["runs"]
    settings = entry["settings"]
    total, layouts = _LAYOUTS[engine]
    assert settings["engine"] == "ray" and settings["actor_engine"] == engine
    assert settings[total] == 2 * CORES_PER_NODE
    assert [{k: v for k, v in e.items() if k != "node"} for e in settings["engines"]] == layouts
    assert entry["games"] == games and not entry["interrupted"]
    lost = [line for line in stdout.splitlines() if line.startswith("lost engine")]
    assert len(lost) == 1 and "on 127.0.0.1: " in lost[0], stdout
    assert [line for line in run.lines if line.startswith("lost engine")] == [
        lost[0] + "; starting a new engine"
    ]
    if engine == "batched":
        (name,) = [line.split(":")[0] for line in run.lines if line.endswith(f"(pid {other})")]
        died = [line for line in run.lines if line.startswith(f"{name}: engine process ")]
        assert len(died) == 1 and "(killed by SIGKILL)" in died[0], run.lines
        assert "workers replaced: 2" in stdout.splitlines(), stdout


@on_cluster
def test_ctrl_c_stops_the_cluster_share_of_the_run_and_leaves_whole_shards(cluster, tmp_path):
    out = tmp_path / "out"
    run = _Run(
        ["--ray", cluster.address, "--games", "400", "--sims", "12", "--shard-games", "2"]
        + ["--out", str(out), *TINY]
    )
    run.wait_until(lambda: len(run.engine_pids()) == 2 and _recorded(out) >= 2)
    actors = run.engine_pids()
    processes = [pid for actor in actors for pid in _engine_processes(actor)]
    assert len(processes) == 2 * CORES_PER_NODE
    run.process.send_signal(signal.SIGINT)
    start = time.monotonic()
    code, stdout = run.finish(timeout=20)
    assert code == 130, "\n".join(run.lines)
    assert time.monotonic() - start < 10
    assert "(interrupted)" in stdout
    manifest = data.read_manifest(out)
    _check_directory(out, manifest["games"])
    assert manifest["runs"][0]["interrupted"]
    # The actors and their engine processes are gone, not left playing on the nodes.
    assert not _gone(actors + processes)


@on_cluster
@pytest.mark.parametrize(
    "engine, settings, lost",
    [
        # Each engine process dies on its first games; the actors live on.
        ("batched", {"processes": 1}, 0),
        # Every game's worker dies, each pool gives up and its actor is lost.
        ("pool", {"workers": 1}, 2),
    ],
)
def test_engines_that_keep_failing_end_the_run_with_their_cause(
    cluster, tmp_path, engine, settings, lost
):
    from korvex.selfplay.on_ray.engine import RayEngine

    messages = []
    ray_engine = RayEngine(
        cluster.address, engine, log=messages.append, max_consecutive_losses=2, **settings
    )
    try:
        checkpoint = str(tmp_path / "network.pt")
        ray_engine.start(NetworkSource(None, {"dim": 6, "channels": 2, "blocks": 0}, checkpoint))
        # A board the engine refuses.
        with pytest.raises(EngineError) as e:
            ray_engine.play(GameConfig(dim=4, sims_per_move=2), 4, lambda record: True)
    finally:
        ray_engine.close()
    assert str(e.value).startswith("giving up after 2 failed games or engines in a row; ")
    assert "dim" in str(e.value)
    assert len(ray_engine.stats().lost) == lost


@on_cluster
@pytest.mark.parametrize("search", ["puct", "gumbel"])
def test_a_seed_plays_the_same_games_on_the_cluster_as_on_one_machine(cluster, tmp_path, search):
    from korvex.network.model import NetSettings, PolicyValueNet, save_checkpoint
    from korvex.selfplay.options import SelfPlayOptions
    from korvex.selfplay.run import run_selfplay

    network = str(tmp_path / "network.pt")
    save_checkpoint(PolicyValueNet(NetSettings(dim=6, channels=4, blocks=0)), network)

    def histories(name, **settings):
        out = tmp_path / name
        options = SelfPlayOptions(
            games=8, out=str(out), model=network, sims=8, progress=False, seed=5,
            search=search, **settings,
        )  # fmt: skip
        assert run_selfplay(options, log=lambda message: None).games == 8
        shards = [data.load_shard(path) for path in data.shard_paths(out)]
        return sorted(
            shard["tile"][shard["game"] == game].tolist()
            for shard in shards
            for game in np.unique(shard["game"])
        )

    local = histories("local", processes=2)
    # Two actors draw their ids from the driver, and their caches answer as the network would.
    assert histories("ray", ray=cluster.address, cache=1000) == local
    distinct = len({tuple(game) for game in local})
    # The Gumbel search plays the best of its halving, which the values decide wherever
    # the simulations reach every considered tile: games of a fresh network may repeat.
    assert distinct == 8 if search == "puct" else distinct > 1


@on_cluster
def test_a_one_game_run_counts_the_evaluations_its_engines_made(cluster, tmp_path):
    # The game ends between two of an engine's reports of its counters; the last
    # count is asked for before the engines stop.
    from korvex.selfplay.options import SelfPlayOptions
    from korvex.selfplay.run import run_selfplay

    options = SelfPlayOptions(
        games=1, out=str(tmp_path / "out"), dim=6, channels=4, blocks=0, sims=4,
        progress=False, ray=cluster.address,
    )  # fmt: skip
    summary = run_selfplay(options, log=lambda message: None)
    assert summary.games == 1
    assert summary.evaluations >= summary.positions
    assert " 0 evaluations/s" not in "\n".join(summary.lines())


@on_cluster
def test_the_games_of_match_workers_on_a_lost_node_are_played_again(cluster, tmp_path):
    from korvex.network.model import NetSettings, PolicyValueNet, save_checkpoint

    network = str(tmp_path / "network.pt")
    save_checkpoint(PolicyValueNet(NetSettings(dim=12, channels=16, blocks=2)), network)
    out = tmp_path / "matches"
    games = 192  # enough that every worker is still playing when the node goes, under load too
    run = _Run(
        ["--model", network, "--vs", "random", "--games", str(games), "--dim", "12"]
        + ["--max-batch", "1", "--ray", cluster.address, "--out", str(out)],
        command="eval",
    )
    records = out / "matches.jsonl"
    run.wait_until(
        lambda: (
            len(run.engine_pids()) == 2 * CORES_PER_NODE
            and records.exists()
            and records.read_text().count("\n") >= 1
        )
    )
    (node,) = cluster.worker_nodes
    cluster.remove_node(node)  # the node and its two match workers are gone
    try:
        code, stdout = run.finish()
    finally:
        cluster.add_node(num_cpus=CORES_PER_NODE, dashboard_agent_listen_port=_free_port())
        cluster.wait_for_nodes()
    assert code == 0, "\n".join(run.lines)
    played = [json.loads(line)["game"] for line in records.read_text().splitlines()]
    assert sorted(played) == list(range(games))
    assert f"over {games} games" in stdout
    died = [line for line in run.lines if line.startswith("match worker") and "died" in line]
    assert len(died) == CORES_PER_NODE, run.lines
    assert all(line.endswith("its games are played again") for line in died)


def test_without_ray_the_option_says_how_to_install_it(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "ray", None)  # import ray fails
    out = tmp_path / "out"
    code = cli.main(["selfplay", "--games", "1", "--out", str(out), "--ray", "--no-progress"])
    assert code == 1
    assert capsys.readouterr().err == (
        "korvex selfplay: --ray needs Ray, which is not installed: pip install 'korvex[ray]'\n"
    )
    assert not out.exists()


@pytest.mark.unsanitized
@pytest.mark.parametrize(
    "address, error",
    [
        ("127.0.0.1:{closed}", "cannot reach Ray at 127.0.0.1:{closed}: Connection refused"),
        ("headnode", "--ray headnode: not a host:port address, 'auto' or nothing"),
        ("127.0.0.1:http", "--ray 127.0.0.1:http: not a host:port address, 'auto' or nothing"),
    ],
)
def test_a_head_that_cannot_be_reached_is_refused_at_once(tmp_path, capsys, address, error):
    closed = _free_port()  # nothing listens there once the probe socket is closed
    address, error = address.format(closed=closed), error.format(closed=closed)
    out = tmp_path / "out"
    start = time.monotonic()
    code = cli.main(["selfplay", "--games", "1", "--out", str(out), "--ray", address])
    assert code == 1 and time.monotonic() - start < 10
    assert capsys.readouterr().err == f"korvex selfplay: {error}\n"
    assert not out.exists()


class _Nodes:
    def __init__(self, nodes):
        self._nodes = nodes

    def nodes(self):
        return self._nodes


def _node(id, cores, alive=True):
    return {"NodeID": id, "NodeManagerAddress": f"10.0.0.{id}", "Alive": alive,
            "Resources": {"CPU": float(cores)}}  # fmt: skip


@pytest.mark.parametrize(
    "per_engine, expected",
    [
        (None, [("1", 8), ("3", 2)]),  # one engine per live node with a CPU
        (4, [("1", 4), ("1", 4), ("3", 2)]),  # core groups; a small node gets one engine
        (3, [("1", 3), ("1", 3), ("3", 2)]),  # cores left over stay free
    ],
)
def test_engines_are_placed_one_per_node_or_per_core_group(per_engine, expected):
    nodes = [_node("1", 8), _node("2", 8, alive=False), _node("3", 2), _node("4", 0)]
    slots = Connection(_Nodes(nodes), "x:1", private=False).slots(per_engine)
    assert [(s.node_id, s.cores) for s in slots] == expected
    assert all(isinstance(s, Slot) for s in slots)


def test_a_cluster_without_cpus_is_refused():
    cluster = Connection(_Nodes([_node("1", 0), _node("2", 4, alive=False)]), "h:6379", False)
    with pytest.raises(ClusterError) as e:
        cluster.slots(None)
    assert str(e.value) == "the Ray cluster at h:6379 has no live node with a CPU to play on"
