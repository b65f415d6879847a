"""Training: the window of positions, the losses, checkpoints that resume exactly, bad data."""

import errno
import math
import os
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import numpy as np
import pytest
import torch
from faults import FullDisk
from korvex.network import model as net
from korvex.selfplay import shards as data
from korvex.training import train, window
from processes import foreground, korvex
from recorded import training_record


def write_run(directory, dim, games, shard_games=2, seed=0):
    writer = data.ShardWriter(directory, dim=dim, rep=1, shard_games=shard_games)
    writer.begin_run({}, {})
    for g in range(games):
        writer.add(training_record(dim, 4, seed + g))
    writer.finish(failed=0, interrupted=False)
    return directory


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    base = tmp_path_factory.mktemp("runs")
    return {
        "six": write_run(base / "six", 6, games=6),
        "seven": write_run(base / "seven", 7, games=1),
    }


def shard_rows(directory):
    shards = [data.load_shard(p) for p in data.shard_paths(directory)]
    return {k: np.concatenate([s[k] for s in shards]) for k in shards[0]}


def tiny_net(dim=6, seed=0):
    torch.manual_seed(seed)
    return net.PolicyValueNet(net.NetSettings(dim=dim, channels=8, blocks=1, value_hidden=8))


def options(runs, out, **overrides):
    values = {
        "directories": [str(runs["six"])],
        "out": str(out),
        "steps": 6,
        "batch": 16,
        "checkpoint_every": 2,
        "threads": 1,
        "log": lambda text: None,
        "progress": False,
    }
    return train.TrainOptions(**{**values, **overrides})


def test_window_batches_are_the_shards_positions(runs):
    rows = shard_rows(runs["six"])
    n = len(rows["policy"])
    windows = window.load_window([runs["six"]], positions=n - 5)
    w = windows[6]
    assert list(windows) == [6] and len(w) == n - 5
    idx = np.arange(len(w))
    x, legal, policy, value = w.batch(idx)
    newest = slice(5, None)  # the window is the most recent positions
    np.testing.assert_array_equal(x, data.unpack_inputs(rows)[newest])
    np.testing.assert_array_equal(legal, data.unpack_legal(rows)[newest])
    np.testing.assert_array_equal(policy, rows["policy"][newest])
    np.testing.assert_array_equal(value, rows["value"][newest])

    # Turned positions stay consistent: plane 4 is the legal mask and the
    # policy lies on legal tiles; a turn of 0 changes nothing.
    turns = np.arange(len(w)) % 4
    tx, tlegal, tpolicy, tvalue = w.batch(idx, turns)
    for k in range(4):
        sel = turns == k
        np.testing.assert_array_equal(tx[sel], np.rot90(x[sel], k, axes=(2, 3)))
        np.testing.assert_array_equal(
            tpolicy[sel].reshape(-1, 6, 6), np.rot90(policy[sel].reshape(-1, 6, 6), k, axes=(1, 2))
        )
    np.testing.assert_array_equal(tx[:, 4].reshape(len(w), 36), tlegal)
    assert (tpolicy[~tlegal] == 0).all()
    np.testing.assert_array_equal(tvalue, value)


def test_window_spans_directories_and_leaves_out_forced_positions(runs):
    six, seven = shard_rows(runs["six"]), shard_rows(runs["seven"])
    seven_n = len(seven["policy"])
    windows = window.load_window([runs["six"], runs["seven"]], seven_n + 10, any_dim=True)
    assert {side: len(w) for side, w in windows.items()} == {6: 10, 7: seven_n}

    forced = data.unpack_legal(six).sum(axis=1) == 1
    assert forced.any()
    w = window.load_window([runs["six"]], len(forced), skip_forced=True)[6]
    assert len(w) == int((~forced).sum())
    np.testing.assert_array_equal(w.value, six["value"][~forced])


class FixedNet(torch.nn.Module):
    def __init__(self, policy, value):
        super().__init__()
        self.out = (torch.tensor([policy]), torch.tensor([value]))

    def forward(self, x):
        return self.out


@pytest.mark.parametrize(
    "logits,legal,target,expected",
    [
        # An illegal tile's logit, however large, takes no probability.
        ([0.0, 0.0, 100.0], [1, 1, 0], [1.0, 0.0, 0.0], math.log(2)),
        ([0.0, 0.0, 0.0], [1, 1, 1], [1.0, 0.0, 0.0], math.log(3)),
        ([5.0, -3.0, math.inf], [1, 0, 0], [1.0, 0.0, 0.0], 0.0),  # one legal tile
        (
            [math.log(3), 0.0, 9.0],
            [1, 1, 0],
            [0.75, 0.25, 0.0],
            -(0.75 * math.log(0.75) + 0.25 * math.log(0.25)),
        ),
    ],
)
def test_policy_loss_is_over_the_legal_tiles(logits, legal, target, expected):
    fixed = FixedNet(logits, [0.0] * 4)
    policy_loss, value_loss = train.losses(
        fixed,
        None,
        torch.tensor([legal], dtype=torch.bool),
        torch.tensor([target]),
        torch.tensor([[1.0, 0.0, 0.0, 0.0]]),
    )
    assert policy_loss.item() == pytest.approx(expected, abs=1e-6)
    assert value_loss.item() == pytest.approx(math.log(4))


@pytest.mark.parametrize(
    "logits,target,expected",
    [
        ([0.0, 0.0, 0.0, 0.0], [0.5, 0.5, 0.0, 0.0], math.log(4)),
        ([math.log(2), 0.0, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0], math.log(5 / 2)),
        ([0.0, math.log(2), math.log(2), 0.0], [0.0, 0.5, 0.5, 0.0], math.log(3)),
    ],
)
def test_value_loss_is_cross_entropy_with_the_payoff_shares(logits, target, expected):
    fixed = FixedNet([0.0, 0.0], logits)
    _, value_loss = train.losses(
        fixed,
        None,
        torch.tensor([[True, True]]),
        torch.tensor([[0.5, 0.5]]),
        torch.tensor([target]),
    )
    assert value_loss.item() == pytest.approx(expected, abs=1e-6)


def state_of(path):
    return net.load_training_state(path)


def assert_same_state(a, b):
    assert a.step == b.step
    for (ka, va), (kb, vb) in zip(
        a.net.state_dict().items(), b.net.state_dict().items(), strict=True
    ):
        assert ka == kb
        assert torch.equal(va, vb), ka
    assert a.optimizer["param_groups"] == b.optimizer["param_groups"]
    for sa, sb in zip(a.optimizer["state"].values(), b.optimizer["state"].values(), strict=True):
        for key in sa:
            assert torch.equal(torch.as_tensor(sa[key]), torch.as_tensor(sb[key])), key


@pytest.mark.parametrize("precision", train.PRECISIONS)
def test_resumed_training_takes_the_same_steps(runs, tmp_path, precision):
    start = tmp_path / "start.pt"
    net.save_checkpoint(tiny_net(), start)
    more = {"rotate": True, "precision": precision}
    whole = train.run_train(options(runs, tmp_path / "whole.pt", init=str(start), **more))
    assert (whole.steps, whole.step, whole.interrupted) == (6, 6, False)

    half = tmp_path / "half.pt"
    train.run_train(options(runs, half, init=str(start), steps=4, **more))
    assert state_of(half).step == 4
    assert state_of(half).training["precision"] == precision
    resumed = train.run_train(options(runs, half, init=str(half), steps=2, **more))
    assert (resumed.steps, resumed.step) == (2, 6)
    assert_same_state(state_of(tmp_path / "whole.pt"), state_of(half))
    # The network alone still loads from a training checkpoint, in eval mode.
    assert not net.load_checkpoint(half).training


def test_a_checkpoint_of_the_plain_optimiser_resumes_alike(runs, tmp_path):
    # Checkpoints written before training used the fused step hold the plain
    # optimiser's flags; resumed, they take the same steps as a fused one.
    start = tmp_path / "start.pt"
    net.save_checkpoint(tiny_net(), start)
    fused = tmp_path / "fused.pt"
    train.run_train(options(runs, fused, init=str(start), steps=2))
    payload = torch.load(fused, weights_only=True)
    for group in payload["optimizer"]["param_groups"]:
        group.update(fused=None, foreach=None)
    plain = tmp_path / "plain.pt"
    torch.save(payload, plain)
    for path in (fused, plain):
        train.run_train(options(runs, path, init=str(path), steps=2))
    assert_same_state(state_of(fused), state_of(plain))
    conv = state_of(plain).net.state_dict()["stem.0.weight"]
    assert conv.is_contiguous()  # the file keeps the standard layout


def test_the_average_of_the_weights_is_what_players_load(runs, tmp_path):
    # The weights one step at a time (resumed steps are the steps of one run), then
    # the average that a run with --ema-decay must write beside the same weights.
    decay = 0.6
    start = tmp_path / "start.pt"
    net.save_checkpoint(tiny_net(), start)
    plain = tmp_path / "plain.pt"
    weights = [state_of(start).net.state_dict()]
    for _ in range(4):
        init = plain if plain.exists() else start
        train.run_train(options(runs, plain, init=str(init), steps=1))
        weights.append(state_of(plain).net.state_dict())
    expected = dict(weights[0])
    for s, w in enumerate(weights[1:], start=1):
        keep = min(decay, (1 + s) / (10 + s))
        expected = {
            k: keep * v + (1 - keep) * w[k] if v.is_floating_point() else w[k]
            for k, v in expected.items()
        }

    averaged = tmp_path / "ema.pt"
    train.run_train(options(runs, averaged, init=str(start), steps=2, ema_decay=decay))
    train.run_train(options(runs, averaged, init=str(averaged), steps=2, ema_decay=decay))
    state = state_of(averaged)
    assert state.training["ema_decay"] == decay
    for k, v in state.net.state_dict().items():  # training goes on from the weights
        assert torch.equal(v, weights[-1][k]), k
    played = net.load_checkpoint(averaged).state_dict()
    torch.testing.assert_close(played, expected, rtol=1e-6, atol=1e-7)
    assert not torch.equal(played["stem.0.weight"], weights[-1]["stem.0.weight"])

    # Without the setting the next run writes its weights alone, as before.
    train.run_train(options(runs, averaged, init=str(averaged), steps=1))
    assert state_of(averaged).average is None and "trained" not in torch.load(averaged)


def test_progress_counts_steps_with_the_losses_beside_them(runs, tmp_path, capsys):
    train.run_train(options(runs, tmp_path / "n.pt", progress=True))
    last = capsys.readouterr().err.split("\r")[-1]
    assert "100%" in last and "6/6 [" in last and " steps/s, policy " in last and ", value " in last


def test_a_fresh_network_takes_the_data_side_and_out_is_never_overwritten(runs, tmp_path):
    out = tmp_path / "fresh.pt"
    train.run_train(options(runs, out, steps=1, channels=4, blocks=0))
    state = state_of(out)
    assert (state.step, state.net.settings.dim, state.net.settings.channels) == (1, 6, 4)
    with pytest.raises(train.TrainError) as e:
        train.run_train(options(runs, out, steps=1))
    assert str(e.value) == (
        f"{out} exists: continue from it with --init {out}, or choose another --out"
    )


def test_a_loss_that_is_not_finite_stops_and_keeps_the_last_checkpoint(runs, tmp_path, monkeypatch):
    start = tmp_path / "start.pt"
    net.save_checkpoint(tiny_net(), start)
    out = tmp_path / "out.pt"
    reference = tmp_path / "reference.pt"
    train.run_train(options(runs, reference, init=str(start), steps=4))

    real = train.losses
    calls = []

    def poisoned(*args):
        calls.append(1)
        p, v = real(*args)
        return (p * math.nan, v) if len(calls) == 5 else (p, v)

    monkeypatch.setattr(train, "losses", poisoned)
    with pytest.raises(train.TrainError) as e:
        train.run_train(options(runs, out, init=str(start), steps=6))
    assert str(e.value) == (
        f"step 5: the loss is nan (gradient norm nan); stopped, {out} keeps step 4"
    )
    assert_same_state(state_of(out), state_of(reference))

    calls.clear()
    fresh_out = tmp_path / "never.pt"
    monkeypatch.setattr(train, "losses", lambda *a: (real(*a)[0] * math.inf, real(*a)[1]))
    with pytest.raises(train.TrainError) as e:
        train.run_train(options(runs, fresh_out, init=str(start), steps=6))
    assert str(e.value).endswith(f"stopped, nothing was written to {fresh_out}")
    assert not fresh_out.exists()


def _truncate(path):
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def _garbage(path):
    path.write_bytes(b"\x00not a zip file at all" * 10)


def _damage_member(path):
    raw = bytearray(path.read_bytes())
    middle = len(raw) // 3
    raw[middle : middle + 64] = bytes(64)
    path.write_bytes(bytes(raw))


def _rescale_policy(path):
    arrays = data.load_shard(path)
    arrays["policy"] = arrays["policy"] * 0.5
    data.write_shard(path, arrays)


def _illegal_policy(path):
    arrays = data.load_shard(path)
    legal = data.unpack_legal(arrays)
    i = 3
    tile = int(np.flatnonzero(~legal[i])[0])
    arrays["policy"][i] *= 0.5
    arrays["policy"][i, tile] = 0.5
    data.write_shard(path, arrays)


def _drop_array(path):
    arrays = data.load_shard(path)
    del arrays["value"]
    np.savez(path.with_suffix(".tmp.npz"), **arrays)
    os.replace(path.with_suffix(".tmp.npz"), path)


def _inflate_policy(path):
    """A policy member that unpacks to 64 MiB, a few hundred KiB packed: far more positions
    than the manifest lists (so at scale, a shard of 4 MB that unpacks to 4 GiB)."""
    arrays = data.load_shard(path)
    tiles = arrays["policy"].shape[1]
    rows = (64 << 20) // (4 * tiles)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        for name in data.ARRAYS:
            with zf.open(f"{name}.npy", "w", force_zip64=True) as member:
                if name != "policy":
                    np.lib.format.write_array(member, arrays[name])
                    continue
                header = {"descr": "<f4", "fortran_order": False, "shape": (rows, tiles)}
                np.lib.format.write_array_header_1_0(member, header)
                left = rows * tiles * 4
                while left:
                    member.write(bytes(min(left, 1 << 20)))
                    left -= min(left, 1 << 20)


def _more_rows_than_listed(path):
    arrays = data.load_shard(path)
    data.write_shard(path, {k: np.concatenate([v, v]) for k, v in arrays.items()})


@pytest.mark.parametrize(
    "damage,message",
    [
        (_inflate_policy, "{shard}: policy would unpack to 64.0 MiB for "),
        (_more_rows_than_listed, "{shard}: inputs would unpack to "),
        (_truncate, "{shard}: corrupt or truncated shard (not an .npz archive)"),
        (_garbage, "{shard}: corrupt or truncated shard (not an .npz archive)"),
        (_damage_member, "{shard}: corrupt or truncated shard ("),
        (_drop_array, "{shard}: not a korvex shard (no value array)"),
        (os.unlink, "{shard}: the shard is missing"),
        (_rescale_policy, "{shard}: the policy of position 0 sums to 0.500000, not 1"),
        (_illegal_policy, "{shard}: the policy of position 3 gives visits to an illegal tile"),
    ],
)
def test_bad_data_is_refused_naming_the_file(runs, tmp_path, damage, message):
    copy = tmp_path / "run"
    shutil.copytree(runs["six"], copy)
    shard = copy / "shard-000001.npz"
    damage(shard)
    start = tmp_path / "start.pt"
    net.save_checkpoint(tiny_net(), start)
    out = tmp_path / "out.pt"
    with pytest.raises(train.DataError) as e:
        train.run_train(options({"six": copy}, out, init=str(start)))
    assert str(e.value).startswith(message.format(shard=shard))
    assert not out.exists()


@pytest.mark.parametrize("damage", [_inflate_policy, _more_rows_than_listed])
def test_show_refuses_a_shard_larger_than_its_manifest_says_in_one_line(
    runs, tmp_path, capsys, damage
):
    from korvex.cli import main as cli

    copy = tmp_path / "run"
    shutil.copytree(runs["six"], copy)
    damage(copy / "shard-000001.npz")
    assert cli.main(["show", str(copy), "--list"]) == 1
    out, err = capsys.readouterr()
    listed = data.read_manifest(copy)["shards"][1]["positions"]
    assert err.startswith(f"korvex show: {copy / 'shard-000001.npz'}: ")
    assert err.endswith(f"; its manifest lists {listed} positions\n") and err.count("\n") == 1


def test_a_shard_the_system_will_not_read_is_not_called_corrupt(runs, monkeypatch):
    """A refused read (no permission, a failing disk) says so: the shard may be sound."""

    def refused(path, *args, **kwargs):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), str(path))

    monkeypatch.setattr(np, "load", refused)
    with pytest.raises(train.DataError) as e:
        window.load_window([runs["six"]], positions=10)
    newest = data.shard_paths(runs["six"])[-1]
    assert str(e.value) == f"{newest}: unreadable shard (Permission denied)"


@pytest.mark.slow
def test_an_init_that_is_no_checkpoint_is_one_clear_line(runs, tmp_path):
    bad = tmp_path / "bad.pt"
    bad.write_bytes(b"garbage")
    done = korvex("train", str(runs["six"]), "--out", str(tmp_path / "o.pt"), "--init", str(bad))
    assert done.returncode == 1
    assert done.stderr == (
        f"korvex train: {bad} is not a korvex checkpoint: not a torch.save archive "
        "(truncated, or another kind of file)\n"
    )


@pytest.mark.parametrize(
    "argv,line",
    [
        (["{tmp}/none", "--out", "{tmp}/o.pt"], "{tmp}/none: no such file or directory"),
        (["{tmp}/file/run", "--out", "{tmp}/o.pt"], "{tmp}/file/run: no such file or directory"),
        (
            ["{tmp}/odd", "--out", "{tmp}/o.pt"],
            "{tmp}/odd/manifest.json: unreadable manifest (Is a directory)",
        ),
        (["{six}", "--out", "{tmp}/folder"], "{tmp}/folder: Is a directory"),
        (["{six}", "--out", "{tmp}/none/o.pt"], "{tmp}/none: no such directory"),
        (["{six}", "--out", "{tmp}/file/o.pt"], "{tmp}/file: Not a directory"),
        (["{six}", "--out", "{tmp}/file/sub/o.pt"], "{tmp}/file/sub: no such directory"),
        (
            ["{six}", "--out", "{tmp}/o.pt", "--init", "{tmp}/file/x.pt"],
            "{tmp}/file/x.pt is not a korvex checkpoint: Not a directory",
        ),
    ],
)
def test_paths_that_cannot_be_used_are_one_line_before_any_step(runs, tmp_path, capsys, argv, line):
    """Found before training, whatever the number of steps: nothing is written."""
    from korvex.cli import main as cli

    (tmp_path / "file").write_text("")
    (tmp_path / "folder").mkdir()
    (tmp_path / "odd" / "manifest.json").mkdir(parents=True)
    before = sorted(tmp_path.rglob("*"))
    where = {"tmp": tmp_path, "six": runs["six"]}
    argv = [a.format(**where) for a in argv]
    flags = ["--steps", "1000", "--batch", "16", "--threads", "1", "--no-progress"]
    assert cli.main(["train", *argv, *flags]) == 1
    assert capsys.readouterr() == ("", f"korvex train: {line.format(**where)}\n")
    assert sorted(tmp_path.rglob("*")) == before


def test_another_board_side_is_refused_unless_asked_for(runs, tmp_path):
    start = tmp_path / "start.pt"
    net.save_checkpoint(tiny_net(dim=6), start)
    both = [str(runs["six"]), str(runs["seven"])]
    out = tmp_path / "out.pt"
    with pytest.raises(train.DataError) as e:
        train.run_train(options(runs, out, init=str(start), directories=both))
    assert str(e.value) == (
        f"{runs['seven'] / 'shard-000000.npz'}: positions on a board of side 7, but the network "
        "is for side 6 (--any-dim trains on other sides on purpose)"
    )
    summary = train.run_train(options(runs, out, init=str(start), directories=both, any_dim=True))
    assert summary.steps == 6


@pytest.mark.slow
@pytest.mark.parametrize("sigint_ignored", [False, True])
def test_a_signal_stops_after_a_step_and_writes_the_checkpoint(runs, tmp_path, sigint_ignored):
    """Ctrl-C or SIGTERM; a Ctrl-C that whoever started the run ignores (a background
    job) stays ignored."""
    start = tmp_path / "start.pt"
    net.save_checkpoint(tiny_net(), start)
    out = tmp_path / "out.pt"
    command = [sys.executable, "-m", "korvex", "train", str(runs["six"]), "--out", str(out)]
    command += ["--init", str(start), "--steps", "100000", "--batch", "8", "--threads", "1"]
    command += ["--checkpoint-every", "5", "--no-progress"]

    def ignore_sigint():
        signal.signal(signal.SIGINT, signal.SIG_IGN)

    process = subprocess.Popen(
        command if sigint_ignored else foreground(command),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=ignore_sigint if sigint_ignored else None,
    )
    deadline = time.monotonic() + 60
    while not out.exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    if sigint_ignored:
        with pytest.raises(subprocess.TimeoutExpired):
            process.wait(timeout=1)
        process.send_signal(signal.SIGTERM)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 130, stderr
    step = state_of(out).step
    assert 5 <= step < 100000
    assert f"interrupted: {out} holds step {step}" in stderr
    assert f"written: {out} (step {step})" in stdout


@pytest.fixture(scope="module")
def outcome_runs(tmp_path_factory):
    """Two runs on 6x6: one with the finished games' outcomes, one as older runs wrote."""
    base = tmp_path_factory.mktemp("outcome")
    writer = data.ShardWriter(base / "outcome", dim=6, rep=1, shard_games=2, outcome=True)
    writer.begin_run({}, {})
    for g in range(3):
        writer.add(training_record(6, 4, 20 + g))
    writer.finish(failed=0, interrupted=False)
    return {"outcome": base / "outcome", "plain": write_run(base / "plain", 6, games=2, seed=30)}


def test_the_window_gives_each_position_its_games_outcome_turned_with_it(outcome_runs):
    dirs = [str(outcome_runs["plain"]), str(outcome_runs["outcome"])]
    plain_rows = len(shard_rows(outcome_runs["plain"])["value"])
    rows = shard_rows(outcome_runs["outcome"])
    w = window.load_window(dirs, 10**6, outcome=True)[6]
    assert w.boards.shape == (3, 36)  # one board a game
    idx = np.arange(len(w))
    rotations = np.random.default_rng(0).integers(0, 4, size=len(w))
    x, legal, _, _ = w.batch(idx, rotations)
    known, owner, score = w.outcome(idx, rotations)
    assert known.tolist() == [False] * plain_rows + [True] * len(rows["value"])
    assert (owner[:plain_rows] == data.NOBODY).all()
    np.testing.assert_array_equal(score[plain_rows:], rows["score"])
    unturned = w.outcome(idx)[1][plain_rows:]
    np.testing.assert_array_equal(unturned, rows["owner"])
    # Turned with the planes: every square a seat holds is still its at the end.
    planes = x.reshape(len(w), 5, 36).astype(bool)
    for k in range(4):
        assert not (planes[plain_rows:, k] & (owner[plain_rows:] != k)).any()
    assert (owner[plain_rows:] != unturned).any()  # the turns did turn something
    # Read without outcomes, the same shards give a window as before.
    assert window.load_window(dirs, 10**6)[6].boards is None
    # Shards that all predate the outcomes: every position unknown, none an error.
    plain = window.load_window(dirs[:1], 10**6, outcome=True)[6]
    known, owner, score = plain.outcome(np.arange(len(plain)), rotations[: len(plain)])
    assert not known.any() and (owner == data.NOBODY).all() and owner.shape == (len(plain), 36)


def test_the_score_temperature_softens_the_payoff_where_the_shards_hold_scores(outcome_runs):
    dirs = [str(outcome_runs["plain"]), str(outcome_runs["outcome"])]
    plain_rows = len(shard_rows(outcome_runs["plain"])["value"])
    rows = shard_rows(outcome_runs["outcome"])
    payoff = window.load_window(dirs, 10**6)[6].value
    for temperature in (0.5, 4.0):
        soft = window.load_window(dirs, 10**6, score_temperature=temperature)[6].value
        assert soft.dtype == np.float32
        # A shard without scores keeps its payoff.
        np.testing.assert_array_equal(soft[:plain_rows], payoff[:plain_rows])
        z = rows["score"].astype(np.float64) / temperature
        e = np.exp(z - z.max(axis=1, keepdims=True))
        np.testing.assert_allclose(soft[plain_rows:], e / e.sum(axis=1, keepdims=True), atol=1e-6)
    # Cold, it is the payoff, a shared first place shared.
    cold = window.load_window(dirs, 10**6, score_temperature=1e-3)[6].value
    np.testing.assert_allclose(cold, payoff, atol=1e-6)
    # Far apart scores, or the smallest temperatures, neither overflow nor give NaN.
    far = np.array([[32000, -32000, 0, 0], [-5, -5, -9, -30]], np.int16)
    for temperature in (1e-3, 1e-310):
        np.testing.assert_array_equal(
            window._soft_payoff(far, temperature), [[1, 0, 0, 0], [0.5, 0.5, 0, 0]]
        )


def test_outcome_losses_count_only_the_positions_whose_game_is_known():
    owner_logits = torch.zeros(2, 5, 4)
    owner_logits[:, 1] = 2.0  # every square: seat 1 most likely
    score_out = torch.ones(2, 4)
    known = torch.tensor([1.0, 0.0])
    owner = torch.tensor([[1, 1, 4, 0], [0, 0, 0, 0]])
    score = torch.tensor([[-89, -89, -88, -87], [0, 0, 0, 0]], dtype=torch.int16)
    owner_loss, score_loss = train.outcome_losses(owner_logits, score_out, known, owner, score, 2)
    logz = math.log(4 + math.exp(2.0))
    expected_owner = ((logz - 2.0) * 2 + logz * 2) / 4
    assert owner_loss.item() == pytest.approx(expected_owner)
    # On a 2x2 board a seat's quarter is 1 square: targets 0, 0, 1, 2 against 1.
    assert score_loss.item() == pytest.approx((1 + 1 + 0 + 1) / 4)
    none = train.outcome_losses(None, None, torch.zeros(2), owner, score, 2)
    assert none == (None, None)


def test_training_the_outcome_heads(outcome_runs, tmp_path):
    dirs = [str(outcome_runs["plain"]), str(outcome_runs["outcome"])]
    out = tmp_path / "heads.pt"
    summary = train.run_train(
        options({"six": dirs[0]}, out, directories=dirs, owner_weight=1.0, score_weight=0.5)
    )
    assert set(summary.outcome_losses) == {"owner_loss", "score_loss"}
    state = net.load_training_state(out)
    assert (state.net.settings.owner_head, state.net.settings.score_head) == (1, 1)
    assert {k: state.training[k] for k in ("owner_weight", "score_weight")} == {
        "owner_weight": 1.0,
        "score_weight": 0.5,
    }
    assert state.training["owner_loss"] == pytest.approx(summary.outcome_losses["owner_loss"])
    assert summary.lines()[2].startswith("loss: policy ")
    assert ", owner " in summary.lines()[2] and ", score " in summary.lines()[2]
    # Resumed with one head's weight at 0: that head learns nothing; the other goes on.
    again = train.run_train(
        options(
            {"six": dirs[0]},
            out,
            directories=dirs,
            init=str(out),
            owner_weight=0.0,
            score_weight=0.5,
        )
    )
    assert set(again.outcome_losses) == {"score_loss"}
    # A plain network has no heads to train; a plain run records no outcome settings.
    plain = tmp_path / "plain.pt"
    train.run_train(options({"six": dirs[0]}, plain))
    assert "owner_weight" not in net.load_training_state(plain).training
    with pytest.raises(train.TrainError) as e:
        train.run_train(
            options({"six": dirs[0]}, tmp_path / "x.pt", init=str(plain), owner_weight=0.5)
        )
    assert str(e.value) == (
        f"--owner-weight 0.5: {plain} has no owner head (a network gets its heads when it is made)"
    )
    with pytest.raises(ValueError) as e:
        train.run_train(options({"six": dirs[0]}, tmp_path / "y.pt", score_weight=-1.0))
    assert str(e.value) == "--score-weight must be a finite number at least 0, got -1.0"


@pytest.mark.parametrize(
    "command,written",
    [
        (["train", "{six}", "--out", "{tmp}/o.pt", "--steps", "2", "--batch", "16"], "o.pt"),
        (["loop", "{tmp}/loop", "--iterations", "1", "--dim", "6"], "loop/nets/net-0000.pt"),
    ],
)
def test_a_full_disk_while_a_checkpoint_is_written_is_one_line_naming_it(
    runs, tmp_path, monkeypatch, capsys, command, written
):
    from korvex.cli import main as cli

    FullDisk(monkeypatch, f".{os.path.basename(written)}.*.tmp", room=1000)
    argv = [a.format(six=runs["six"], tmp=tmp_path) for a in command]
    assert cli.main(argv + ["--threads", "1", "--no-progress"]) == 1
    name = argv[0]
    assert capsys.readouterr().err.splitlines()[-1:] == [
        f"korvex {name}: {tmp_path / written}: No space left on device"
    ]
    assert not (tmp_path / written).exists()
    assert not list(tmp_path.rglob("*.tmp"))
