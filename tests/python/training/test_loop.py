"""The training loop end to end with real self-play processes on a small board, and its resume."""

import json
import signal
import subprocess
import sys
import time
from dataclasses import asdict
from pathlib import Path

import numpy as np
import pytest
import torch
from korvex.cli import main as korvex_cli
from korvex.game.players import RandomPlayer
from korvex.matches import records as matches
from korvex.network import model as net
from korvex.play.session import Session
from korvex.play.store import GameStore
from korvex.runtime.folders import FolderInUse
from korvex.selfplay import run as selfplay
from korvex.selfplay import shards as data
from korvex.selfplay.engine_choice import make_engine
from korvex.training import loop, loop_eval, train
from loop_fakes import TINY, Fakes, Killed, Records, quick_loop
from processes import foreground, held_by_another_process


def loop_argv(directory, *extra):
    argv = ["loop", str(directory), "--no-progress"]
    for name, value in TINY.items():
        argv += [f"--{name.replace('_', '-')}", str(value)]
    return argv + list(extra)


def cli(directory, *extra):
    return [sys.executable, "-m", "korvex", *loop_argv(directory, *extra)]


def metrics(directory):
    return loop.read_metrics(directory / "metrics.jsonl")


def check_loop(directory, iterations):
    """Every iteration's games, steps and metrics are there exactly once."""
    state = json.loads((directory / "loop.json").read_text())
    assert (state["iteration"], state["phase"]) == (iterations + 1, "selfplay")
    assert [row["iteration"] for row in metrics(directory)] == list(range(1, iterations + 1))
    for i in range(1, iterations + 1):
        manifest = data.read_manifest(directory / "selfplay" / f"iter-{i:04d}")
        assert manifest["games"] == TINY["games"]
        games = [g for s in manifest["shards"] for g in range(s["first_game"], s["last_game"] + 1)]
        assert games == list(range(TINY["games"]))
        step = net.load_training_state(directory / "nets" / f"net-{i:04d}.pt").step
        assert step == i * TINY["train_steps"]
    assert state["current"] == f"nets/net-{iterations:04d}.pt"
    matches = directory / "matches.jsonl"
    if matches.exists():
        lines = matches.read_text().splitlines()
        per_iteration = len(lines) / iterations
        assert per_iteration == int(per_iteration) and per_iteration > 0
    assert (directory / "curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.slow
def test_two_iterations_from_the_command_line(tmp_path):
    directory = tmp_path / "loop"
    done = subprocess.run(cli(directory, "--iterations", "2"), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"korvex loop: {directory}: done\n"
    check_loop(directory, 2)
    # Without a progress bar the log still tells each iteration's win rates.
    rates = [line for line in done.stderr.splitlines() if "win rates" in line]
    assert [line.split(":")[0] for line in rates] == ["iteration 1", "iteration 2"]
    assert all("vs random" in line and "vs previous" in line for line in rates)
    again = subprocess.run(cli(directory, "--iterations", "1"), capture_output=True, text=True)
    assert again.stdout == (
        f"korvex loop: {directory}: it has 2 iteration(s) already and --iterations 1 counts "
        "them all, so none was run; done\n"
    )
    check_loop(directory, 2)
    rows = metrics(directory)
    assert [r["network"] for r in rows] == ["nets/net-0001.pt", "nets/net-0002.pt"]
    assert all(r["promoted"] and "random" in r["eval"] for r in rows)
    # The network with the search against plain search at as many simulations.
    assert all(r["eval"]["uct"]["games"] == 2 and r["eval"]["uct"]["sims"] == 3 for r in rows)
    seats = [json.loads(line)["seats"] for line in (directory / "matches.jsonl").open()]
    names = {name for game in seats for name in game}
    assert "uct:3" in names and "nets/net-0002.pt@3" in names  # relative to the loop
    assert [r["total_games"] for r in rows] == [3, 6]
    changed = subprocess.run(
        cli(directory, "--iterations", "3", "--dim", "7"), capture_output=True, text=True
    )
    assert changed.returncode == 1
    assert changed.stderr == "korvex loop: this loop's network has dim 6; it cannot change to 7\n"


def stop_when(command, ready, signal_number):
    """Runs the loop ``command`` until ``ready()`` (two minutes at most), sends it the
    signal and returns its stdout once it has ended with 130; skips the test when the loop
    finished first."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None and not ready():
        time.sleep(0.02)
    process.send_signal(signal_number)
    stdout, stderr = process.communicate(timeout=120)
    if process.returncode == 0:
        pytest.skip("the loop finished before it could be stopped")
    assert process.returncode == 130, stderr
    return stdout


@pytest.mark.slow
def test_ctrl_c_stops_the_loop_and_a_rerun_goes_on(tmp_path):
    directory = tmp_path / "loop"
    state = directory / "loop.json"
    stdout = stop_when(
        foreground(cli(directory, "--iterations", "2")),
        lambda: state.exists() and json.loads(state.read_text())["phase"] == "train",
        signal.SIGINT,
    )
    assert stdout == f"korvex loop: {directory}: interrupted; run again to go on\n"
    done = subprocess.run(cli(directory, "--iterations", "2"), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    check_loop(directory, 2)


@pytest.fixture(scope="module")
def records():
    return Records()


@pytest.fixture(scope="module")
def unkilled(records, tmp_path_factory):
    """The last network of two iterations never interrupted."""
    directory = tmp_path_factory.mktemp("unkilled") / "loop"
    with pytest.MonkeyPatch.context() as monkeypatch:
        Fakes(records, monkeypatch)
        assert quick_loop(directory).run(loop.Budget(iterations=2))
    return net.load_checkpoint(directory / "nets" / "net-0002.pt").state_dict()


@pytest.mark.slow
@pytest.mark.parametrize(
    "where",
    [
        "selfplay-mid",
        "train",
        "train-mid",
        "eval",
        "eval-mid",
        "promote",
        "metrics",
        "selfplay",
    ],
)
def test_a_kill_anywhere_loses_and_duplicates_nothing(
    tmp_path, monkeypatch, records, unkilled, where
):
    """Killed in a phase, or after a phase's work but before the state says it is
    done: the rerun redoes only what is missing."""
    fakes = Fakes(records, monkeypatch)
    directory = tmp_path / "loop"
    killed = []
    real_advance, real_save = loop.Loop._advance, loop.Loop._save
    real_metrics, real_losses = loop.Loop._write_metrics, train.losses

    def advance(self, next_phase, **changes):
        if next_phase == where and not killed:
            killed.append(where)
            raise Killed
        real_advance(self, next_phase, **changes)

    def write_metrics(self, i, promoted, seconds):
        real_metrics(self, i, promoted, seconds)
        if where == "metrics" and not killed:
            killed.append(where)
            with open(self.dir / loop.METRICS, "a") as f:
                f.write('{"iteration": 2, "tru')  # an append cut short
            raise Killed

    def losses(*args):
        if where == "train-mid" and not killed and len(losses.calls) == 1:
            killed.append(where)
            raise Killed
        losses.calls.append(1)
        return real_losses(*args)

    losses.calls = []

    def save(self):
        if not killed:
            real_save(self)

    if where in ("selfplay-mid", "eval-mid"):
        fakes.kill[where[: -len("-mid")]] = 2 if where == "selfplay-mid" else 1
    monkeypatch.setattr(loop.Loop, "_advance", advance)
    monkeypatch.setattr(loop.Loop, "_save", save)
    monkeypatch.setattr(loop.Loop, "_write_metrics", write_metrics)
    monkeypatch.setattr(train, "losses", losses)
    with pytest.raises(Killed):
        quick_loop(directory).run(loop.Budget(iterations=1))
    killed.append("rerun")
    monkeypatch.setattr(loop.Loop, "_save", real_save)
    assert quick_loop(directory).run(loop.Budget(iterations=2))
    check_loop(directory, 2)
    matches = (directory / "matches.jsonl").read_text().splitlines()
    assert len(matches) == 2 * TINY["eval_games"]
    # Training is exact across the kill: the same weights as a loop never killed.
    a = net.load_checkpoint(directory / "nets" / "net-0002.pt").state_dict()
    assert all(torch.equal(a[k], unkilled[k]) for k in a)


def play_a_game(folder):
    """A person's whole game recorded on ``folder`` as ``korvex play --run`` records it;
    the id it told."""
    session = Session(6, 0, [None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)])
    while not session.game.is_terminal():
        turn = session.machine_turn()
        if turn is None:
            session.move(session.game.legal_tiles()[0])
        else:
            player, game = session.begin_thinking(turn)
            session.answered(turn, player.choose([game])[0], None)
    _, number = GameStore(Path(folder) / "play", folder).record(session.record())
    return number


def check_people_and_evaluations(directory, people, evaluations):
    """The person's games are there under the ids they were told, the evaluations' games
    once each, and no id twice."""
    records = list(matches.read_matches(directory / matches.FILE))
    ids = [r["game"] for r in records]
    assert len(ids) == len(set(ids))
    assert [r["game"] for r in records if r["model"] == "person"] == people
    assert [r["model"] for r in records if r["model"] != "person"] == evaluations


def strip_marks(directory):
    """The folder as a loop stored it before evaluations marked their games."""
    state = json.loads((directory / loop.STATE).read_text())
    del state["matches_writer"]
    (directory / loop.STATE).write_text(json.dumps(state))
    path = directory / matches.FILE
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    path.write_text("".join(json.dumps({**r, "writer": None}) + "\n" for r in lines))


@pytest.mark.parametrize("marked", [True, False])
def test_a_persons_games_recorded_beside_an_evaluation_outlive_its_resume(
    tmp_path, monkeypatch, records, marked
):
    """A person plays with ``korvex play --run`` on the folder while the loop evaluates:
    the ids stay unique, and the resume of the killed evaluation takes back its own games
    only (a loop stored before the games were marked: those of its candidate)."""
    fakes = Fakes(records, monkeypatch)
    directory = tmp_path / "loop"
    people = []
    fakes.between_games = lambda folder: people.append(play_a_game(folder))
    fakes.kill["eval"] = 1  # a person's game, an evaluation game, a person's game, the kill
    with pytest.raises(Killed):
        quick_loop(directory).run(loop.Budget(iterations=1))
    assert people == [0, 2]
    if not marked:
        strip_marks(directory)
    fakes.between_games = lambda folder: None
    assert quick_loop(directory).run(loop.Budget(iterations=2))
    per_iteration = TINY["eval_games"]
    check_people_and_evaluations(
        directory,
        people,
        ["nets/net-0001.pt"] * per_iteration + ["nets/net-0002.pt"] * per_iteration,
    )


@pytest.mark.slow
def test_games_recorded_while_a_loop_was_stopped_in_its_evaluation_stay(tmp_path):
    """The reproduction end to end: a real loop stopped by SIGTERM in its evaluation, two
    games recorded on its folder, the loop run again to its end."""
    directory = tmp_path / "loop"
    command = cli(directory, "--iterations", "1", "--eval-games", "40")
    state, played = directory / loop.STATE, directory / matches.FILE
    stop_when(
        command,
        lambda: played.exists() and json.loads(state.read_text())["phase"] == "eval",
        signal.SIGTERM,
    )
    people = [play_a_game(directory), play_a_game(directory)]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    records = list(matches.read_matches(played))
    ids = [r["game"] for r in records]
    assert len(ids) == len(set(ids))
    assert [r["game"] for r in records if r["model"] == "person"] == people
    (row,) = metrics(directory)
    assert len(records) == len(people) + sum(match["games"] for match in row["eval"].values())


def test_a_gate_keeps_the_previous_network_for_self_play(tmp_path, monkeypatch, records):
    fakes = Fakes(records, monkeypatch)
    fakes.rates = [0.4, 0.6]
    directory = tmp_path / "loop"
    assert quick_loop(directory, gate=0.5).run(loop.Budget(iterations=3))
    assert [r["promoted"] for r in metrics(directory)] == [False, True, True]
    assert fakes.played == ["net-0000.pt", "net-0000.pt", "net-0002.pt"]
    # Training goes on from the network trained last, promoted or not.
    assert net.load_training_state(directory / "nets" / "net-0002.pt").step == 6


@pytest.mark.parametrize(
    "gate, played",
    [
        # Every other iteration and the last one play the matches, the rest nothing.
        (None, {2: "all", 3: "all"}),
        # A gate still needs the previous network's match in every iteration.
        (0.0, {1: "previous", 2: "all", 3: "all"}),
    ],
)
def test_evaluation_every_k_th_iteration_and_the_last(tmp_path, monkeypatch, records, gate, played):
    fakes = Fakes(records, monkeypatch)
    calls = {}
    real_evaluate = fakes.evaluate

    def evaluate(candidate, previous, out, games, fixed=True, **kwargs):
        calls[int(candidate[-7:-3])] = "all" if fixed else "previous"
        return real_evaluate(candidate, previous, out, games, **kwargs)

    monkeypatch.setattr(loop_eval, "evaluate", evaluate)
    directory = tmp_path / "loop"
    assert quick_loop(directory, eval_every=2, gate=gate).run(loop.Budget(iterations=3))
    assert calls == played
    rows = metrics(directory)
    assert [bool(r["eval"]) for r in rows] == [gate is not None, True, True]
    assert all(r["promoted"] for r in rows)
    stored = json.loads((directory / "loop.json").read_text())["settings"]
    assert stored["eval_every"] == 2


@pytest.mark.parametrize(
    "i, budget, seconds, evaluates",
    [
        (3, loop.Budget(iterations=10), 0, False),
        (4, loop.Budget(iterations=10), 0, True),  # every 4th
        (10, loop.Budget(iterations=10), 0, True),  # the last
        # An hour with 60 s left after an iteration of 150 s so far: no other one begins.
        (3, loop.Budget(hours=1), 3540, True),
        (3, loop.Budget(hours=1), 3500, False),  # 100 s left: one more begins
        (3, loop.Budget(hours=1), 3200, False),
    ],
)
def test_which_iterations_play_the_whole_evaluation(tmp_path, i, budget, seconds, evaluates):
    the_loop = quick_loop(tmp_path / "loop")
    the_loop.settings = loop.LoopSettings(eval_every=4)
    the_loop._budget = budget
    the_loop.state = {"seconds": float(seconds), "iteration_started": seconds - 150.0}
    assert the_loop._evaluates(i) is evaluates


def test_a_loop_begins_from_a_network_trained_on_another_board(tmp_path, monkeypatch, records):
    Fakes(records, monkeypatch)
    small = tmp_path / "small"
    assert quick_loop(small, channels=3, blocks=1).run(loop.Budget(iterations=1))
    trained = small / "nets" / "net-0001.pt"
    big = tmp_path / "big"
    # The shape comes from the checkpoint; a head the first network lacks starts fresh.
    begun = loop.Loop(
        big, {"dim": 8, "owner_weight": 0.5}, log=lambda text: None, init=str(trained)
    )
    assert begun.run(loop.Budget(iterations=0))
    first = net.load_training_state(big / "nets" / "net-0000.pt")
    assert (first.step, first.net.settings.dim, first.net.settings.owner_head) == (0, 8, 1)
    weights, before = first.net.state_dict(), net.load_checkpoint(trained).state_dict()
    assert all(torch.equal(weights[k], before[k]) for k in before)
    state = json.loads((big / "loop.json").read_text())
    assert (state["init"], state["settings"]["channels"], state["settings"]["blocks"]) == (
        str(trained),
        3,
        1,
    )
    with torch.no_grad():  # it answers on the new side
        policy, _ = first.net(torch.zeros(1, 5, 8, 8))
    assert policy.shape == (1, 64)

    cases = [
        (big, {}, f"--init applies to a new loop only; {big} has begun"),
        (
            tmp_path / "c",
            {"channels": 4},
            f"--init {trained} has channels 3; it cannot change to 4",
        ),
    ]
    for directory, settings, message in cases:
        with pytest.raises(loop.LoopError) as e:
            loop.Loop(directory, settings, log=lambda text: None, init=str(trained)).run(
                loop.Budget(iterations=0)
            )
        assert str(e.value) == message
    assert not (tmp_path / "c" / "loop.json").exists()


def test_the_networks_inputs_are_fixed_with_the_loops_network(tmp_path, monkeypatch, records):
    Fakes(records, monkeypatch)
    derived = tmp_path / "derived"
    assert quick_loop(derived, derived_planes=True, remaining_pieces=True).run(
        loop.Budget(iterations=1)
    )
    for name in ("net-0000.pt", "net-0001.pt"):
        settings = net.load_checkpoint(derived / "nets" / name).settings
        assert (settings.derived_planes, settings.remaining_pieces) == (1, 2)
    # A loop stored before the setting existed has none; neither loop may change.
    plain = tmp_path / "plain"
    assert quick_loop(plain, derived_planes=False).run(loop.Budget(iterations=1))
    state = json.loads((plain / "loop.json").read_text())
    del state["settings"]["derived_planes"]
    (plain / "loop.json").write_text(json.dumps(state))
    # Begun from a network, a loop has that network's planes.
    begun = tmp_path / "begun"
    init = str(derived / "nets" / "net-0001.pt")
    assert loop.Loop(begun, {"dim": 7}, log=lambda text: None, init=init).run(
        loop.Budget(iterations=0)
    )
    settings = net.load_checkpoint(begun / "nets" / "net-0000.pt").settings
    assert (settings.derived_planes, settings.remaining_pieces) == (1, 2)
    cases = [
        (derived, {"derived_planes": False}, None,
         "this loop's network has derived_planes True; it cannot change to False"),
        (plain, {"derived_planes": True}, None,
         "this loop's network has derived_planes False; it cannot change to True"),
        (tmp_path / "c", {"derived_planes": False}, init,
         f"--init {init} has derived planes; it cannot lose them"),
        (tmp_path / "d", {"remaining_pieces": False}, init,
         f"--init {init} has piece inputs; it cannot lose them"),
        (plain, {"remaining_pieces": True}, None,
         "this loop's network has remaining_pieces False; it cannot change to True"),
    ]  # fmt: skip
    for directory, settings, start, message in cases:
        with pytest.raises(loop.LoopError) as e:
            loop.Loop(directory, {**TINY, **settings}, log=lambda text: None, init=start).run(
                loop.Budget(iterations=2)
            )
        assert str(e.value) == message
    assert quick_loop(plain).run(loop.Budget(iterations=2))  # resumed as it was
    assert (
        "derived_planes"
        not in net.load_checkpoint(plain / "nets" / "net-0002.pt").settings.to_dict()
    )


def test_a_loop_keeps_its_network_and_one_process_at_a_time(tmp_path, monkeypatch, records):
    Fakes(records, monkeypatch)
    directory = tmp_path / "loop"
    assert quick_loop(directory).run(loop.Budget(iterations=1))
    with pytest.raises(loop.LoopError) as e:
        quick_loop(directory, blocks=2).run(loop.Budget(iterations=2))
    assert str(e.value) == "this loop's network has blocks 0; it cannot change to 2"
    with held_by_another_process(directory, "loop") as pid, pytest.raises(FolderInUse) as e:
        quick_loop(directory).run(loop.Budget(iterations=2))
    assert str(e.value) == f"{directory} is in use by another korvex loop (pid {pid})"


@pytest.mark.slow
def test_search_and_training_settings_are_stored_and_kept_on_resume(tmp_path, monkeypatch, records):
    Fakes(records, monkeypatch)
    seen = []
    fake_selfplay, real_train = selfplay.run_selfplay, train.run_train

    def run_selfplay(options, log=None):
        seen.append(
            (
                "selfplay",
                options.sample_moves,
                options.c_init,
                options.cache,
                options.search,
                options.gumbel_actions,
                options.c_scale,
            )
        )
        return fake_selfplay(options, log)

    def run_train(options):
        seen.append(("train", options.skip_forced, options.precision))
        return real_train(options)

    monkeypatch.setattr(selfplay, "run_selfplay", run_selfplay)
    monkeypatch.setattr(train, "run_train", run_train)
    directory = tmp_path / "loop"
    given = {
        "sample_moves": 5,
        "c_init": 2.5,
        "cache": 1000,
        "skip_forced": True,
        "precision": "bfloat16",
        "search": "gumbel",
        "gumbel_actions": 8,
        "c_scale": 0.25,
    }
    assert quick_loop(directory, **given).run(loop.Budget(iterations=1))
    stored = json.loads((directory / "loop.json").read_text())["settings"]
    assert {k: stored[k] for k in given} == given
    # A resumed loop goes on with the stored settings, not the defaults.
    assert quick_loop(directory).run(loop.Budget(iterations=2))
    assert seen == [("selfplay", 5, 2.5, 1000, "gumbel", 8, 0.25), ("train", True, "bfloat16")] * 2
    # A loop state written before these settings existed resumes with their defaults.
    state = json.loads((directory / "loop.json").read_text())
    for name in given:
        del state["settings"][name]
    (directory / "loop.json").write_text(json.dumps(state))
    assert quick_loop(directory).run(loop.Budget(iterations=3))
    defaults = loop.LoopSettings()
    assert seen[-2:] == [
        (
            "selfplay",
            defaults.sample_moves,
            defaults.c_init,
            defaults.cache,
            "puct",
            defaults.gumbel_actions,
            defaults.c_scale,
        ),
        ("train", defaults.skip_forced, defaults.precision),
    ]


def test_search_levers_are_stored_kept_on_resume_and_reach_the_engine_and_training(
    tmp_path, monkeypatch, records
):
    from korvex.selfplay.batched.engine import SearchLevers

    Fakes(records, monkeypatch)
    engines, mixed = [], []
    fake_selfplay, real_train = selfplay.run_selfplay, train.run_train

    def run_selfplay(options, log=None):
        engines.append(make_engine(options, print).levers)
        return fake_selfplay(options, log)

    def run_train(options):
        mixed.append((options.search_value, options.score_temperature))
        return real_train(options)

    monkeypatch.setattr(selfplay, "run_selfplay", run_selfplay)
    monkeypatch.setattr(train, "run_train", run_train)
    directory = tmp_path / "loop"
    given = {
        "playout_cap": 0.25,
        "fast_sims": 1,
        "forced_playouts": 2.0,
        "fpu_reduction": 0.1,
        "search_value": 0.5,
        "search_value_iterations": 1,
        "score_temperature": 3.0,
    }
    assert quick_loop(directory, **given).run(loop.Budget(iterations=1))
    stored = json.loads((directory / "loop.json").read_text())["settings"]
    assert {k: stored[k] for k in given} == given
    assert quick_loop(directory).run(loop.Budget(iterations=2))
    # Self-play records the search values from the first iteration; training mixes
    # them in as their share rises.
    assert engines == [SearchLevers(0.25, 1, 2.0, 0.1, 0.5)] * 2
    assert mixed == [(0.0, 3.0), (0.5, 3.0)]
    # A loop state from before the levers resumes with them off.
    state = json.loads((directory / "loop.json").read_text())
    for name in given:
        del state["settings"][name]
    (directory / "loop.json").write_text(json.dumps(state))
    assert quick_loop(directory).run(loop.Budget(iterations=3))
    assert engines[-1] == SearchLevers()
    assert json.loads((directory / "loop.json").read_text())["settings"]["fpu_reduction"] is None


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"playout_cap": 1.5}, "--playout-cap must be a finite number above 0 and at most 1, "
         "got 1.5"),
        ({"fast_sims": 3}, "--fast-sims must be at most --sims (2), got 3"),
        ({"search": "gumbel", "forced_playouts": 2.0}, "--forced-playouts applies to --search "
         "puct only"),
        ({"fpu_reduction": float("nan")}, "--fpu-reduction must be a finite number at least 0, "
         "got nan"),
    ],
)  # fmt: skip
def test_unusable_levers_are_refused_before_the_loop_starts(tmp_path, settings, message):
    with pytest.raises(loop.LoopError) as e:
        quick_loop(tmp_path / "loop", **settings).run(loop.Budget(iterations=1))
    assert str(e.value) == message
    assert not (tmp_path / "loop" / "loop.json").exists()


def test_outcome_heads_are_made_with_the_loop_and_their_weights_kept(
    tmp_path, monkeypatch, records
):
    Fakes(records, monkeypatch)
    seen = []
    fake_selfplay, real_train = selfplay.run_selfplay, train.run_train

    def run_selfplay(options, log=None):
        seen.append(("selfplay", options.outcome))
        return fake_selfplay(options, log)

    def run_train(options):
        seen.append(("train", options.owner_weight, options.score_weight))
        return real_train(options)

    monkeypatch.setattr(selfplay, "run_selfplay", run_selfplay)
    monkeypatch.setattr(train, "run_train", run_train)
    directory = tmp_path / "loop"
    assert quick_loop(directory, owner_weight=0.5, score_weight=0.25).run(loop.Budget(iterations=1))
    settings = net.load_checkpoint(directory / "nets" / "net-0000.pt").settings
    assert (settings.owner_head, settings.score_head) == (1, 1)
    stored = json.loads((directory / "loop.json").read_text())["settings"]
    assert (stored["owner_weight"], stored["score_weight"]) == (0.5, 0.25)
    # Resumed without the weights given: the stored ones.
    assert quick_loop(directory, owner_weight=None, score_weight=None).run(
        loop.Budget(iterations=2)
    )
    assert seen == [("selfplay", True), ("train", 0.5, 0.25)] * 2
    row = metrics(directory)[-1]["train"]
    assert row["owner_loss"] > 0 and row["score_loss"] > 0
    with np.load(directory / "selfplay" / "iter-0002" / "shard-000000.npz") as z:
        assert {"owner", "score"} <= set(z.files)

    # A loop begun without the heads keeps plain shards and refuses a weight later.
    plain = tmp_path / "plain"
    seen.clear()
    assert quick_loop(plain).run(loop.Budget(iterations=1))
    assert seen == [("selfplay", False), ("train", 0.0, 0.0)]
    stored = json.loads((plain / "loop.json").read_text())["settings"]
    assert (stored["owner_weight"], stored["score_weight"]) == (0.0, 0.0)
    with np.load(plain / "selfplay" / "iter-0001" / "shard-000000.npz") as z:
        assert tuple(z.files) == tuple(data.ARRAYS)
    with pytest.raises(loop.LoopError) as e:
        quick_loop(plain, score_weight=1.0).run(loop.Budget(iterations=2))
    assert str(e.value) == (
        "--score-weight 1: this loop's network has no score head (fixed when the loop began)"
    )
    with pytest.raises(loop.LoopError) as e:
        quick_loop(tmp_path / "bad", owner_weight=float("inf")).run(loop.Budget(iterations=1))
    assert str(e.value) == "--owner-weight must be a finite number at least 0, got inf"


def test_the_later_defaults_are_ones_that_older_loops_lack():
    later = ("owner_weight", "score_weight", "fpu_reduction", "eval_every", "derived_planes")
    fresh = loop.LoopSettings.merged(None, {})
    assert tuple(getattr(fresh, name) for name in later) == (0.5, 0.5, 0.1, 4, True)
    older = asdict(loop.LoopSettings())
    for name in later:
        del older[name]
    resumed = loop.LoopSettings.merged(older, {})
    assert tuple(getattr(resumed, name) for name in later) == (0.0, 0.0, None, 1, False)


def played_search(fakes, monkeypatch):
    """The root search and c_scale of every self-play the loop runs."""
    played = []

    def run_selfplay(options, log=None):
        played.append((options.search, options.c_scale))
        return fakes.selfplay(options, log)

    monkeypatch.setattr(selfplay, "run_selfplay", run_selfplay)
    return played


def test_a_gumbel_loop_stores_and_plays_the_c_scale_its_help_promises(
    tmp_path, monkeypatch, records
):
    played = played_search(Fakes(records, monkeypatch), monkeypatch)
    directory = tmp_path / "loop"
    command = cli(directory, "--search", "gumbel", "--iterations", "1")
    assert korvex_cli.main(command[3:]) == 0
    stored = json.loads((directory / "loop.json").read_text())["settings"]
    assert (stored["search"], stored["c_scale"]) == ("gumbel", 0.1)
    assert played == [("gumbel", 0.1)]


@pytest.mark.parametrize(
    ("stored", "given", "c_scale"),
    [
        # Stored before c_scale was a setting: the Gumbel search then played 1.
        ({"search": "gumbel", "c_scale": None, "c_visit": None}, {}, 1.0),
        ({"search": "gumbel", "c_scale": 0.5}, {}, 0.5),
        ({"search": "gumbel", "c_scale": 0.5}, {"c_scale": 0.2}, 0.2),
        # A PUCT loop's Gumbel settings were never played: taking the search up starts
        # from its defaults, not from what the loop happened to store.
        ({"search": "puct", "c_scale": 1.0}, {"search": "gumbel"}, 0.1),
        ({"search": None, "c_scale": None}, {"search": "gumbel"}, 0.1),
    ],
)
def test_a_resumed_loop_plays_the_search_settings_it_had(
    tmp_path, monkeypatch, records, stored, given, c_scale
):
    played = played_search(Fakes(records, monkeypatch), monkeypatch)
    directory = tmp_path / "loop"
    assert quick_loop(directory).run(loop.Budget(iterations=1))
    state = json.loads((directory / "loop.json").read_text())
    for name, value in stored.items():
        if value is None:
            del state["settings"][name]
        else:
            state["settings"][name] = value
    (directory / "loop.json").write_text(json.dumps(state))
    assert quick_loop(directory, **given).run(loop.Budget(iterations=2))
    assert played[1] == ("gumbel", c_scale)
    stored_now = json.loads((directory / "loop.json").read_text())["settings"]
    assert (stored_now["search"], stored_now["c_scale"]) == ("gumbel", c_scale)


def test_the_value_prior_fades_over_its_iterations_and_is_kept_on_resume(
    tmp_path, monkeypatch, records
):
    Fakes(records, monkeypatch)
    priors = []
    fake_selfplay = selfplay.run_selfplay

    def run_selfplay(options, log=None):
        priors.append(options.value_prior)
        return fake_selfplay(options, log)

    monkeypatch.setattr(selfplay, "run_selfplay", run_selfplay)
    directory = tmp_path / "loop"
    given = {"value_prior": 0.5, "value_prior_iterations": 2}
    assert quick_loop(directory, **given).run(loop.Budget(iterations=2))
    stored = json.loads((directory / "loop.json").read_text())["settings"]
    assert {k: stored[k] for k in given} == given
    assert quick_loop(directory).run(loop.Budget(iterations=3))
    assert priors == [0.5, 0.25, 0.0]


@pytest.mark.parametrize(
    "budget, iterations, seconds, spent",
    [
        (loop.Budget(), 5, 1e6, 0.0),  # no budget: the rate stays
        (loop.Budget(iterations=4), 1, 0, 0.25),
        (loop.Budget(iterations=4), 6, 0, 1.0),  # resumed past its budget
        (loop.Budget(hours=0.5), 1, 900, 0.5),
        (loop.Budget(hours=1, iterations=4), 1, 2700, 0.75),  # the nearer end
    ],
)
def test_the_share_of_the_budget_spent(budget, iterations, seconds, spent):
    assert budget.spent(iterations, seconds) == pytest.approx(spent)


def test_a_training_ratio_trains_in_proportion_to_the_positions_played(
    tmp_path, monkeypatch, records
):
    Fakes(records, monkeypatch)
    directory = tmp_path / "loop"
    assert quick_loop(directory, train_ratio=2.5).run(loop.Budget(iterations=2))
    played = [
        data.read_manifest(directory / "selfplay" / f"iter-{i:04d}")["positions"] for i in (1, 2)
    ]
    # 2.5 positions trained per position played, in batches of 16.
    steps = [-(-5 * n // (2 * TINY["batch"])) for n in played]
    assert [r["step"] for r in metrics(directory)] == [steps[0], steps[0] + steps[1]]
    assert net.load_training_state(directory / "nets" / "net-0002.pt").step == sum(steps)
    assert json.loads((directory / "loop.json").read_text())["settings"]["train_ratio"] == 2.5


@pytest.mark.slow
def test_the_learning_rate_falls_over_the_budget_and_is_recorded(tmp_path, monkeypatch, records):
    Fakes(records, monkeypatch)
    rates = []
    real_train = train.run_train

    def run_train(options):
        rates.append(options.lr)
        return real_train(options)

    monkeypatch.setattr(train, "run_train", run_train)
    directory = tmp_path / "loop"
    assert quick_loop(directory, lr=0.01, lr_final=0.1).run(loop.Budget(iterations=2))
    # Nothing spent as the first iteration trains, half of it as the second does.
    assert rates == pytest.approx([0.01, 0.0055])
    assert [row["lr"] for row in metrics(directory)] == pytest.approx(rates)
    assert json.loads((directory / "loop.json").read_text())["settings"]["lr_final"] == 0.1
    # A resumed loop follows its new budget from where the loop stands.
    assert quick_loop(directory).run(loop.Budget(iterations=4))
    three_quarters = 0.01 * (0.1 + 0.9 * 0.5 * (1 + np.cos(0.75 * np.pi)))
    assert rates[2:] == pytest.approx([0.0055, three_quarters])
    constant = tmp_path / "constant"
    rates.clear()
    assert quick_loop(constant, lr=0.01).run(loop.Budget(iterations=2))
    assert rates == [0.01, 0.01]


@pytest.mark.parametrize(
    ("flag", "value", "message"),
    [
        ("owner-weight", "-1", "must be a finite number at least 0, got -1.0"),
        ("value-prior", "2", "must be a finite number between 0 and 1, got 2.0"),
        ("sample-moves", "-1", "must be a whole number at least 0, got -1"),
        ("sample-moves", "2.5", "must be a whole number, got '2.5'"),
        ("c-init", "-0.5", "must be a finite number at least 0, got -0.5"),
        ("c-init", "nan", "must be a finite number at least 0, got nan"),
        ("cache", "-3", "must be a whole number at least 0, got -3"),
        ("precision", "float16", "invalid choice: 'float16' (choose from 'float32', 'bfloat16')"),
        ("search", "mcts", "invalid choice: 'mcts' (choose from 'puct', 'gumbel')"),
        ("gumbel-actions", "0", "must be a whole number at least 1, got 0"),
        # The loop's own settings.
        ("games", "0", "must be a whole number at least 1, got 0"),
        ("workers", "-1", "must be a whole number at least 0, got -1"),
        ("eval-temperature", "-1", "must be a finite number at least 0, got -1.0"),
        ("eval-sims", "100001", "must be a whole number between 0 and 100000, got 100001"),
        ("gate", "1.5", "must be a finite number between 0 and 1, got 1.5"),
    ],
)
def test_out_of_range_search_settings_are_refused(tmp_path, capsys, flag, value, message):
    directory = tmp_path / "loop"
    with pytest.raises(SystemExit) as e:
        korvex_cli.main(loop_argv(directory, f"--{flag}", value))
    assert (e.value.code, capsys.readouterr().err) == (
        2,
        f"korvex loop: argument --{flag}: {message} (see korvex loop --help)\n",
    )
    assert not directory.exists()


@pytest.mark.parametrize(
    ("name", "value", "message"),
    [
        ("sample_moves", -1, "--sample-moves must be a whole number at least 0, got -1"),
        ("sample_moves", 2.5, "--sample-moves must be a whole number at least 0, got 2.5"),
        ("c_init", float("nan"), "--c-init must be a finite number at least 0, got nan"),
        ("cache", -3, "--cache must be a whole number at least 0, got -3"),
        ("sims", 0, "--sims must be a whole number at least 1, got 0"),
        ("precision", "float16", "--precision must be one of float32, bfloat16, got 'float16'"),
        ("search", "mcts", "--search must be one of puct, gumbel, got 'mcts'"),
        ("gumbel_actions", 0, "--gumbel-actions must be a whole number at least 1, got 0"),
        ("c_visit", -1.0, "--c-visit must be a finite number at least 0, got -1.0"),
        ("value_prior", 1.5, "--value-prior must be a finite number between 0 and 1, got 1.5"),
        (
            "value_prior_iterations",
            0,
            "--value-prior-iterations must be a whole number at least 1, got 0",
        ),
        ("channels", 0, "--channels must be a whole number at least 1, got 0"),
        ("threads", -1, "--threads must be a whole number at least 0, got -1"),
        ("eval_every", 0, "--eval-every must be a whole number at least 1, got 0"),
        (
            "eval_temperature",
            -0.5,
            "--eval-temperature must be a finite number at least 0, got -0.5",
        ),
        ("gate", 2.0, "--gate must be a finite number between 0 and 1, got 2.0"),
        ("c_scale", 0.5, "--c-scale applies to --search gumbel only"),
    ],
)
def test_the_loop_refuses_unusable_search_settings_before_writing_anything(
    tmp_path, name, value, message
):
    directory = tmp_path / "loop"
    with pytest.raises(loop.LoopError) as e:
        quick_loop(directory, **{name: value}).run(loop.Budget(iterations=1))
    assert str(e.value) == message
    assert not directory.exists()  # made for the loop, and removed again: nothing in it


@pytest.mark.parametrize(
    "where,line",
    [
        ("file", "{tmp}/file: Not a directory"),
        ("file/loop", "{tmp}/file/loop: Not a directory"),
        ("odd", "{tmp}/odd/loop.json: unreadable loop state (Is a directory)"),
    ],
)
def test_a_loop_directory_that_cannot_be_used_is_one_line(tmp_path, capsys, where, line):
    from korvex.cli import main as cli

    (tmp_path / "file").write_text("")
    (tmp_path / "odd" / "loop.json").mkdir(parents=True)
    before = sorted(tmp_path.rglob("*"))
    assert cli.main(["loop", str(tmp_path / where), "--iterations", "1", "--no-progress"]) == 1
    assert capsys.readouterr() == ("", f"korvex loop: {line.format(tmp=tmp_path)}\n")
    # Only the lock a loop takes on a directory it can open.
    assert sorted(set(tmp_path.rglob("*")) - set(before)) == (
        [tmp_path / "odd" / ".lock"] if where == "odd" else []
    )
