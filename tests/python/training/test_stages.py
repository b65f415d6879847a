"""The loop's stages: a loop on a larger side begins on a smaller one, switches by its
own rule, carries its network across and resumes in the right stage."""

import json
import subprocess
import sys

import pytest
import torch
from korvex.network import model as net
from korvex.selfplay import run as selfplay
from korvex.selfplay import shards as data
from korvex.training import loop, stages, train
from loop_fakes import TINY, Fakes, Killed, Records, quick_loop

# Two iterations on 5 x 5, then 7 x 7.
CURRICULUM = {"dim": 7, "curriculum_dim": 5, "curriculum_iterations": 2}


@pytest.fixture(scope="module")
def records():
    return Records()


class Seen:
    """What each iteration's self-play and training were asked to do."""

    def __init__(self, fakes, monkeypatch):
        self.selfplay, self.train = [], []
        real_train = train.run_train

        def run_selfplay(options, log=None):
            self.selfplay.append((options.dim, options.sample_moves, options.model))
            return fakes.selfplay(options, log)

        def run_train(options):
            self.train.append(
                (options.window, [d.rsplit("/", 1)[1] for d in options.directories], options.init)
            )
            return real_train(options)

        monkeypatch.setattr(selfplay, "run_selfplay", run_selfplay)
        monkeypatch.setattr(train, "run_train", run_train)


def state_of(directory):
    return json.loads((directory / "loop.json").read_text())


def weights(path):
    return net.load_checkpoint(path).state_dict()


def same(a, b):
    return a.keys() == b.keys() and all(torch.equal(a[k], b[k]) for k in a)


@pytest.fixture(scope="module")
def uninterrupted(records, tmp_path_factory):
    """Four iterations of the curriculum never interrupted: the directory."""
    directory = tmp_path_factory.mktemp("curriculum") / "loop"
    with pytest.MonkeyPatch.context() as monkeypatch:
        Fakes(records, monkeypatch)
        assert quick_loop(directory, **CURRICULUM).run(loop.Budget(iterations=4))
    return directory


def test_a_loop_on_a_larger_side_begins_on_the_small_one_and_carries_its_network(
    tmp_path, monkeypatch, records
):
    seen = Seen(Fakes(records, monkeypatch), monkeypatch)
    directory = tmp_path / "loop"
    assert quick_loop(directory, **CURRICULUM).run(loop.Budget(iterations=4))
    nets = str(directory / "nets")
    # The small board's defaults, then the large board's; the flags given apply to both.
    assert seen.selfplay == [
        (5, 30, f"{nets}/net-0000.pt"),
        (5, 30, f"{nets}/net-0001.pt"),
        (7, 80, f"{nets}/net-0002-7x7.pt"),
        (7, 80, f"{nets}/net-0003.pt"),
    ]
    # Training reads the stage's own iterations only (a window holds one side), and
    # the second stage begins from the carried network.
    assert seen.train == [
        (50_000, ["iter-0001"], f"{nets}/net-0000.pt"),
        (50_000, ["iter-0001", "iter-0002"], f"{nets}/net-0001.pt"),
        (150_000, ["iter-0003"], f"{nets}/net-0002-7x7.pt"),
        (150_000, ["iter-0003", "iter-0004"], f"{nets}/net-0003.pt"),
    ]
    for i, dim in ((1, 5), (2, 5), (3, 7), (4, 7)):
        assert data.read_manifest(directory / "selfplay" / f"iter-{i:04d}")["dim"] == dim
    # The weights carry across unchanged, on the new side, with fresh steps.
    carried = net.load_training_state(directory / "nets" / "net-0002-7x7.pt")
    assert (carried.step, carried.net.settings.dim) == (0, 7)
    assert same(carried.net.state_dict(), weights(directory / "nets" / "net-0002.pt"))
    assert net.load_training_state(directory / "nets" / "net-0004.pt").step == 6
    state = state_of(directory)
    switch = state["stages"][1]
    assert state["stages"][0] == {"dim": 5, "iteration": 1, "network": "nets/net-0000.pt"}
    assert {k: switch[k] for k in ("dim", "iteration", "network", "from")} == {
        "dim": 7,
        "iteration": 3,
        "network": "nets/net-0002-7x7.pt",
        "from": "nets/net-0002.pt",
    }
    assert "next_stage" not in state
    settings = state["settings"]
    assert (settings["dim"], settings["games"], settings["window"]) == (7, 3, 150_000)
    rows = loop.read_metrics(directory / "metrics.jsonl")
    assert [(r["dim"], r["stage"]) for r in rows] == [(5, 1), (5, 1), (7, 2), (7, 2)]
    # The ratings are of the games on the iteration's side: a player is another there.
    assert [sorted(r["ratings"]) for r in rows[1::2]] == [
        ["nets/net-0001.pt", "nets/net-0002.pt", "random"],
        ["nets/net-0003.pt", "nets/net-0004.pt", "random"],
    ]
    assert (directory / "curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.slow
@pytest.mark.parametrize("where", ["carried", "switched", "first-selfplay"])
def test_a_kill_at_the_switch_resumes_exactly(tmp_path, monkeypatch, records, uninterrupted, where):
    """Killed after the network is carried but before the state says so, after the
    state says so, or in the new stage's first games: the rerun switches once and
    trains the same weights as a loop never killed."""
    fakes = Fakes(records, monkeypatch)
    directory = tmp_path / "loop"
    real_carry, real_save = stages.carry, loop.Loop._save
    if where == "first-selfplay":
        quick_loop(directory, **CURRICULUM).run(loop.Budget(iterations=2))
        fakes.kill["selfplay"] = 1
    else:

        def carry(*args):
            real_carry(*args)
            if where == "carried":
                raise Killed

        def save(self):
            real_save(self)
            if where == "switched" and "from" in self.state["stages"][-1]:
                raise Killed

        monkeypatch.setattr(stages, "carry", carry)
        monkeypatch.setattr(loop.Loop, "_save", save)
    with pytest.raises(Killed):
        quick_loop(directory, **CURRICULUM).run(loop.Budget(iterations=4))
    assert state_of(directory)["iteration"] == 3
    monkeypatch.setattr(stages, "carry", real_carry)
    monkeypatch.setattr(loop.Loop, "_save", real_save)
    assert quick_loop(directory, **CURRICULUM).run(loop.Budget(iterations=4))
    assert [s["dim"] for s in state_of(directory)["stages"]] == [5, 7]
    for name in ("net-0002-7x7.pt", "net-0004.pt"):
        assert same(weights(directory / "nets" / name), weights(uninterrupted / "nets" / name))
    rows = loop.read_metrics(directory / "metrics.jsonl")
    assert [r["iteration"] for r in rows] == [1, 2, 3, 4]


def test_flags_given_later_apply_to_the_stages_still_to_play(tmp_path, monkeypatch, records):
    seen = Seen(Fakes(records, monkeypatch), monkeypatch)
    directory = tmp_path / "loop"
    assert quick_loop(directory, **{**CURRICULUM, "curriculum_iterations": 3}).run(
        loop.Budget(iterations=1)
    )
    assert state_of(directory)["next_stage"]["settings"]["sample_moves"] == 80
    # --dim is the side asked; the first stage's side is the loop's.
    cases = [
        ({"dim": 5}, "this loop's network has dim 7; it cannot change to 5"),
        ({"curriculum_dim": 6}, "this loop's schedule has curriculum_dim 5; it cannot change to 6"),
    ]
    for given, message in cases:
        with pytest.raises(loop.LoopError) as e:
            quick_loop(directory, **{**CURRICULUM, **given}).run(loop.Budget(iterations=2))
        assert str(e.value) == message
    # Given in the first stage: both stages take it; a shorter first stage switches now.
    assert quick_loop(
        directory, **{**CURRICULUM, "curriculum_iterations": 1, "sample_moves": 12}
    ).run(loop.Budget(iterations=2))
    assert [(dim, moves) for dim, moves, _ in seen.selfplay] == [(5, 30), (7, 12)]
    assert state_of(directory)["stages"][1]["iteration"] == 2


@pytest.mark.parametrize(
    "given, first, last",
    [
        # --dim 10 is today's loop exactly: one stage, the loop's defaults.
        ({"dim": 10}, None, {}),
        ({}, None, {}),
        ({"dim": 20}, {"dim": 10}, {"dim": 20, **stages.LARGE}),
        (
            {"dim": 20, "games": 50},
            {"dim": 10, "games": 50},
            {"dim": 20, **stages.LARGE, "games": 50},
        ),
        # Without a first stage the side asked still plays the large board's defaults.
        ({"dim": 20, "curriculum_iterations": 0}, None, {"dim": 20, **stages.LARGE}),
        ({"dim": 12, "curriculum_dim": 12}, None, {"dim": 12}),
    ],
)
def test_the_stages_a_new_loop_plans(given, first, last):
    now, later = stages.planned(given, loop.LoopSettings.merged, None)
    if first is None:
        assert later is None
        assert now == loop.LoopSettings(**{**given, **last})
    else:
        assert now == loop.LoopSettings(**{**given, **first})
        assert later == loop.LoopSettings(**{**given, **last})
    # A loop begun from a checkpoint has had its small board.
    begun, none = stages.planned(given, loop.LoopSettings.merged, "net.pt")
    assert none is None and begun == loop.LoopSettings(**{**given, **last})


def test_a_loop_stored_before_the_stages_goes_on_as_it_was(tmp_path, monkeypatch, records):
    """A loop on a side above 10 x 10, stored without the stage keys, plays on as it
    was: its side, its stored settings, its whole window."""
    seen = Seen(Fakes(records, monkeypatch), monkeypatch)
    directory = tmp_path / "loop"
    old = {"dim": 11, "window": 50_000, "sample_moves": 30, "curriculum_iterations": 0}
    assert quick_loop(directory, **old).run(loop.Budget(iterations=1))
    state = state_of(directory)
    for key in ("curriculum_dim", "curriculum_iterations"):
        del state["settings"][key]
    del state["stages"]
    (directory / "loop.json").write_text(json.dumps(state))
    rows = [json.loads(line) for line in (directory / "metrics.jsonl").read_text().splitlines()]
    for row in rows:
        del row["dim"], row["stage"]
    (directory / "metrics.jsonl").write_text("".join(json.dumps(r) + "\n" for r in rows))
    assert quick_loop(directory, dim=11).run(loop.Budget(iterations=2))
    state = state_of(directory)
    assert "stages" not in state and "next_stage" not in state
    assert state["settings"]["curriculum_iterations"] == 0
    assert seen.train[-1][:2] == (50_000, ["iter-0001", "iter-0002"])
    assert [(dim, moves) for dim, moves, _ in seen.selfplay] == [(11, 30), (11, 30)]
    rows = loop.read_metrics(directory / "metrics.jsonl")
    assert [(r.get("dim"), r.get("stage")) for r in rows] == [(None, None), (11, 1)]
    assert (directory / "curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.slow
def test_the_command_switches_with_real_self_play_and_resumes(tmp_path):
    """Real engines on both sides: the carried network plays the larger board."""
    directory = tmp_path / "loop"
    command = [sys.executable, "-m", "korvex", "loop", str(directory), "--no-progress"]
    quick = {"workers": 1, "eval_sims": 0, "eval_every": 2, "curriculum_iterations": 1}
    for name, value in {**TINY, **CURRICULUM, **quick}.items():
        command += [f"--{name.replace('_', '-')}", str(value)]
    first = subprocess.run([*command, "--iterations", "1"], capture_output=True, text=True)
    assert first.returncode == 0, first.stderr
    assert "1 iteration(s) on 5 x 5, then 7 x 7" in first.stderr
    done = subprocess.run([*command, "--iterations", "2"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "iteration 2: on to 7 x 7 with nets/net-0001-7x7.pt (from nets/net-0001.pt)" in (
        done.stderr
    )
    assert [
        data.read_manifest(directory / "selfplay" / f"iter-{i:04d}")["dim"] for i in (1, 2)
    ] == [
        5,
        7,
    ]
    assert net.load_checkpoint(directory / "nets" / "net-0002.pt").settings.dim == 7
