"""Checkpoints: a round trip in both layouts, the optional heads, and foreign files refused
without running them."""

import numpy as np
import pytest
import torch
from korvex.network import model as net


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
    "content,message",
    [
        (b"not a checkpoint", "not a loadable korvex checkpoint"),
        (
            {"format": 1, "settings": {"dim": 7, "oops": 1}, "state_dict": {}},
            "damaged korvex checkpoint",
        ),
        ({"format": 2}, "not a korvex checkpoint (format 1 expected)"),
        (
            {"format": 1, "settings": {"dim": 7}, "state_dict": {}, "trained": "weights"},
            "damaged korvex checkpoint",
        ),
        (Payload(), "not a loadable korvex checkpoint"),
    ],
)
def test_load_checkpoint_refuses_foreign_files_without_running_them(
    tmp_path, capsys, content, message
):
    path = tmp_path / "bad.pt"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        torch.save(content, path)
    with pytest.raises(net.CheckpointError) as e:
        net.load_checkpoint(path)
    assert message in str(e.value)
    assert "must never run" not in capsys.readouterr().out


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
