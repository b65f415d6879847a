"""Checkpoints: a round trip in both layouts, the optional heads, and foreign or crafted files
refused without running or inflating them."""

import subprocess
import sys

import numpy as np
import pytest
import torch
from hostile_checkpoints import REASONS, write_hostile
from korvex.network import model as net
from korvex.network.checkpoint import inspect_checkpoint


@pytest.mark.parametrize("rep", [1, 2])
def test_checkpoint_round_trip_and_layouts(tmp_path, rep):
    torch.manual_seed(0)
    model = net.PolicyValueNet(net.NetSettings(dim=7, rep=rep, channels=8, blocks=1)).eval()
    for m in model.modules():  # non-trivial batch-norm statistics
        if isinstance(m, torch.nn.BatchNorm2d):
            m.running_mean.uniform_(-1, 1)
            m.running_var.uniform_(0.5, 2)
    path = tmp_path / "n.pt"
    net.save_checkpoint(model, path)
    loaded = net.load_checkpoint(path)
    assert loaded.settings == model.settings and not loaded.training
    x = torch.rand(3, 5, 9, 9) < 0.3  # any board side, planes first
    xin = x if rep == 1 else x.permute(0, 2, 3, 1)
    with torch.inference_mode():
        p, v = model(xin)
        q, w = loaded(xin)
    assert p.shape == (3, 81) and v.shape == (3, 4)
    torch.testing.assert_close((p, v), (q, w))
    from korvex.selfplay.pool.server import fold_batch_norm

    with torch.inference_mode():
        torch.testing.assert_close(fold_batch_norm(model)(xin), (p, v), atol=1e-5, rtol=1e-5)


class Payload:
    def __reduce__(self):
        return (print, ("this must never run",))


@pytest.mark.parametrize(
    "content,reason",
    [
        (b"not a checkpoint", "not a torch.save archive (truncated, or another kind of file)"),
        (
            {"format": 1, "settings": {"dim": 7, "oops": 1}, "state_dict": {}},
            "bad settings (unknown network settings: oops)",
        ),
        ({"format": 2}, "format 2, expected 1"),
        ({"format": 1, "settings": {"dim": 7}, "state_dict": {}, "trained": "w"}, "no weights"),
        (Payload(), "unreadable network data (it refers to __builtin__.print)"),
    ],
)
def test_load_checkpoint_refuses_foreign_files_without_running_them(
    tmp_path, capsys, content, reason
):
    path = tmp_path / "bad.pt"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        torch.save(content, path)
    for read in (net.load_checkpoint, inspect_checkpoint):
        with pytest.raises(net.CheckpointError) as e:
            read(path)
        assert str(e.value) == f"{path} is not a korvex checkpoint: {reason}"
    assert "must never run" not in capsys.readouterr().out


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    root = tmp_path_factory.mktemp("hostile")
    good = root / "good.pt"
    net.save_checkpoint(net.PolicyValueNet(net.NetSettings(dim=7, channels=4, blocks=1)), good)
    write_hostile(root, good)
    return root


@pytest.mark.parametrize("name", sorted(REASONS))
def test_an_archive_claiming_what_it_is_not_is_refused_from_its_directory(hostile, name):
    for read in (net.load_checkpoint, inspect_checkpoint):
        with pytest.raises(net.CheckpointError) as e:
            read(hostile / name)
        assert str(e.value) == f"{hostile / name} is not a korvex checkpoint: {REASONS[name]}"


MEASURED = """
import resource, sys
from korvex.network import model as net
net.load_checkpoint(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for path in sys.argv[2:]:
    try:
        net.load_checkpoint(path)
    except net.CheckpointError:
        pass
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


def test_a_bomb_is_refused_without_inflating_it(hostile):
    """A gigabyte in a few megabytes, as the network data or beside a good network: the
    process's peak memory does not grow past loading a good checkpoint."""
    files = [hostile / name for name in ("good.pt", "bomb.pt", "hidden.pt")]
    assert all(path.stat().st_size < 8 << 20 for path in files)
    done = subprocess.run(
        [sys.executable, "-c", MEASURED, *map(str, files)], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 32 << 10  # KiB


def test_a_network_without_outcome_heads_is_stored_as_before(tmp_path):
    plain = net.PolicyValueNet(net.NetSettings(dim=7, channels=8, blocks=1))
    assert set(plain.settings.to_dict()) == {"dim", "rep", "channels", "blocks", "value_hidden"}
    assert not any(k.startswith(("owner", "score")) for k in plain.state_dict())
    settings = net.NetSettings(dim=7, channels=8, blocks=1, owner_head=1, score_head=1)
    headed = net.PolicyValueNet(settings)
    path = tmp_path / "heads.pt"
    net.save_checkpoint(headed, path)
    loaded = net.load_checkpoint(path)
    assert loaded.settings == settings
    x = torch.zeros(3, 5, 7, 7)
    policy, value, owner, score = loaded.forward_all(x)
    assert (policy.shape, value.shape, owner.shape, score.shape) == (
        (3, 49),
        (3, 4),
        (3, 5, 49),
        (3, 4),
    )
    # Inference sees the policy and value alone, the same as with the heads asked for.
    for a, b in zip(loaded(x), (policy, value), strict=True):
        torch.testing.assert_close(a, b)
    from korvex.network.forward import make_forward

    forward = make_forward(loaded, threads=1)
    fast = forward(np.zeros((3, 5, 7, 7), dtype=np.uint8))
    np.testing.assert_allclose(fast[0], policy.detach().numpy(), atol=1e-4)
    with pytest.raises(ValueError) as e:
        net.NetSettings(owner_head=2)
    assert str(e.value) == "network setting owner_head must be 0 or 1, got 2"
    with pytest.raises(ValueError) as e:
        net.NetSettings(remaining_pieces=3)
    assert str(e.value) == "network setting remaining_pieces must be 0, 1 or 2, got 3"
