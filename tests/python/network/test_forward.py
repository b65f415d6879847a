"""The forward pass: routes agree with PyTorch, the fallback, the export cache."""

import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest
import torch
from korvex.network import export, forward
from korvex.network.forward import RouteUnavailable, make_forward
from korvex.network.model import default_network

pytestmark = pytest.mark.unsanitized  # ONNX Runtime's native code


def trained_looking(dim, rep, seed=0, **overrides):
    """A small network whose batch norms hold statistics a fold must get right."""
    torch.manual_seed(seed)
    net = default_network(dim=dim, rep=rep, channels=8, blocks=2, **overrides)
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.5, 0.5)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.2, 0.2)
    return net.eval()


def positions(n, side, rep, seed=1):
    x = (np.random.default_rng(seed).random((n, 5, side, side)) < 0.3).astype(np.uint8)
    return x if rep == 1 else np.ascontiguousarray(x.transpose(0, 2, 3, 1))


def reference(net, x):
    """The network as trained code runs it: eager, batch norm unfolded."""
    with torch.inference_mode():
        p, v = net(torch.from_numpy(x))
    return p.numpy(), v.numpy()


@pytest.mark.parametrize(
    "rep,derived,pieces", [(1, 0, 0), (2, 0, 0), (1, 1, 0), (2, 1, 0), (1, 1, 2), (2, 0, 1)]
)
def test_routes_answer_as_the_network(rep, derived, pieces, tmp_path):
    net = trained_looking(7, rep, derived_planes=derived, remaining_pieces=pieces)
    routes = {r: make_forward(net, threads=2, route=r, cache_dir=tmp_path) for r in forward.ROUTES}
    assert routes["auto"].route == routes["onnxruntime"].route == "onnxruntime"
    assert routes["torch"].route == "torch"
    for side, n in [(7, 5), (11, 1), (5, 3)]:  # the net's side and others
        x = positions(n, side, rep)
        want = reference(net, x)
        for f in routes.values():
            policy, value = f(x)
            assert policy.dtype == value.dtype == np.float32
            assert policy.shape == (n, side * side) and value.shape == (n, 4)
            np.testing.assert_allclose(policy, want[0], rtol=1e-4, atol=1e-4)
            np.testing.assert_allclose(value, want[1], rtol=1e-4, atol=1e-4)
    assert all(f.note is None for f in routes.values())


def test_fallback_when_onnxruntime_is_missing(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)  # import fails
    net = trained_looking(6, 1)
    f = make_forward(net, route="auto", cache_dir=tmp_path)
    assert f.route == "torch"
    assert f.note.startswith("ONNX Runtime is not used (onnxruntime cannot be imported (")
    assert f.note.endswith("); using PyTorch")
    x = positions(2, 6, 1)
    np.testing.assert_allclose(f(x)[0], reference(net, x)[0], rtol=1e-4, atol=1e-4)
    with pytest.raises(RouteUnavailable, match="^onnxruntime cannot be imported"):
        make_forward(net, route="onnxruntime", cache_dir=tmp_path)
    assert os.listdir(tmp_path) == []


def test_fallback_when_the_export_answers_otherwise(tmp_path, monkeypatch):
    net, other = trained_looking(6, 1, seed=0), trained_looking(6, 1, seed=1)
    wrong = export.export_onnx(forward.fold_batch_norm(other))
    monkeypatch.setattr(export, "export_onnx", lambda folded: wrong)
    f = make_forward(net, cache_dir=tmp_path)
    assert f.route == "torch"
    assert f.note.startswith("ONNX Runtime is not used (its outputs differ from PyTorch's by ")
    assert os.listdir(tmp_path) == []  # nothing wrong is kept


def cached_file(tmp_path):
    (name,) = os.listdir(tmp_path)
    return tmp_path / name


@pytest.mark.parametrize("damage", ["garbage", "empty", "another network", "fifo"])
def test_a_broken_cache_file_is_rebuilt(damage, tmp_path):
    net = trained_looking(6, 2)
    make_forward(net, cache_dir=tmp_path)
    path = cached_file(tmp_path)
    good = path.read_bytes()
    if damage == "fifo":  # opened the plain way, it would block every command using the net
        path.unlink()
        os.mkfifo(path)
    else:
        bad = {
            "garbage": b"\x08\x07 not a graph" * 10,
            "empty": b"",
            "another network": export.export_onnx(
                forward.fold_batch_norm(trained_looking(6, 2, 1))
            ),
        }[damage]
        path.write_bytes(bad)
    f = make_forward(net, cache_dir=tmp_path)
    assert f.route == "onnxruntime" and f.note is None
    assert cached_file(tmp_path) == path and path.read_bytes() == good
    x = positions(3, 6, 2)
    np.testing.assert_allclose(f(x)[1], reference(net, x)[1], rtol=1e-4, atol=1e-4)


def test_temporaries_of_killed_writers_are_removed_and_no_others(tmp_path):
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)  # fmt: skip
    dead, alive = int(gone.stdout), os.getpid()
    key = "ab" * 32
    old = time.time() - 2 * export.ABANDONED_AFTER_SECONDS
    names = {
        "killed": f".{key}.onnx.{dead}.0123abcd.tmp",
        "killed just now": f".{key}.onnx.{dead}.4567abcd.tmp",  # maybe still writing
        "writing": f".{key}.onnx.{alive}.89abcdef.tmp",
        "not ours": f".{key}.onnx.{dead}.tmp",
        "an export": f"{key}.onnx",
    }
    for what, name in names.items():
        (tmp_path / name).write_bytes(b"x")
        if what != "killed just now":
            os.utime(tmp_path / name, (old, old))
    make_forward(trained_looking(6, 1), cache_dir=tmp_path)  # a miss: an export is stored
    left = set(os.listdir(tmp_path))
    assert names["killed"] not in left
    assert {n for w, n in names.items() if w != "killed"} <= left
    assert len(left) == len(names)  # the new export, nothing else


def test_the_key_follows_weights_and_settings():
    a = trained_looking(6, 1)
    assert export.network_key(a) == export.network_key(trained_looking(6, 1))
    assert export.network_key(a) != export.network_key(trained_looking(6, 1, seed=1))
    assert export.network_key(a) != export.network_key(trained_looking(7, 1))


@pytest.mark.parametrize("kind", ["world-writable", "symlink", "a file"])
def test_an_unsafe_cache_directory_is_not_used(kind, tmp_path):
    target = tmp_path / "real"
    target.mkdir(mode=0o700)
    cache = tmp_path / "cache"
    if kind == "world-writable":
        cache.mkdir()
        cache.chmod(0o777)
    elif kind == "symlink":
        cache.symlink_to(target)
    else:
        cache.write_bytes(b"")
    store = export.ExportCache(cache)
    assert not store.usable and store.problem.startswith(
        "the export cache " if kind == "world-writable" else "cannot open the export cache "
    )
    f = make_forward(trained_looking(5, 1), cache_dir=cache)
    assert f.route == "onnxruntime"  # exported for this process alone
    assert os.listdir(target) == []
    if kind != "a file":
        assert os.listdir(cache) == []


def test_a_side_where_the_fast_route_differs_uses_pytorch():
    net = trained_looking(6, 1)
    torch_route = forward.TorchRoute(forward.fold_batch_norm(net))

    class OffAtSeven:
        name = "onnxruntime"

        def __call__(self, x):
            p, v = torch_route(x)
            return (p + 1.0, v) if x.shape[2] == 7 else (p, v)

    f = forward.Forward(net.settings, torch_route, OffAtSeven())
    x6, x7 = positions(2, 6, 1), positions(2, 7, 1)
    np.testing.assert_allclose(f(x6)[0], reference(net, x6)[0], rtol=1e-4, atol=1e-4)
    assert f.note is None
    np.testing.assert_allclose(f(x7)[0], reference(net, x7)[0], rtol=1e-4, atol=1e-4)
    assert f.note.startswith("onnxruntime is not used at side 7 (outputs differ from PyTorch's")
    assert f.route == "onnxruntime"


@pytest.mark.parametrize(
    ("x", "message"),
    [
        (np.zeros((2, 5, 6, 6), np.float32), "expected positions as a NumPy uint8 array"),
        (np.zeros((5, 6, 6), np.uint8), "expected positions as a NumPy uint8 array"),
        (np.zeros((2, 6, 6, 5), np.uint8), r"expected positions of shape \(B, 5, dim, dim\)"),
        (np.zeros((2, 5, 6, 7), np.uint8), r"expected positions of shape \(B, 5, dim, dim\)"),
        ([[0]], "expected positions as a NumPy uint8 array of 4 dimensions, got list"),
    ],
)
def test_bad_positions_are_refused(x, message, tmp_path):
    f = make_forward(trained_looking(6, 1), cache_dir=tmp_path)
    with pytest.raises(ValueError, match="^" + message):
        f(x)


def test_bad_arguments(tmp_path):
    net = trained_looking(6, 1)
    with pytest.raises(ValueError, match="^route must be one of auto, onnxruntime, torch"):
        make_forward(net, route="fast")
    with pytest.raises(ValueError, match="^threads must be a positive int, got 0"):
        make_forward(net, threads=0)


@pytest.mark.slow
@pytest.mark.parametrize(
    "engine, who, key",
    [("pool", "inference server", "server_route"), ("batched", "engine processes", "route")],
)
def test_the_engines_say_when_the_forward_pass_falls_back(tmp_path, monkeypatch, engine, who, key):
    from korvex.selfplay.options import SelfPlayOptions
    from korvex.selfplay.run import run_selfplay

    # The server is a fresh interpreter with this one's path: it finds this first.
    blocker = tmp_path / "path"
    blocker.mkdir()
    (blocker / "onnxruntime.py").write_text('raise ImportError("blocked by the test")\n')
    monkeypatch.syspath_prepend(str(blocker))
    # The batched engine picks the route here too: this process must not find it either.
    monkeypatch.delitem(sys.modules, "onnxruntime", raising=False)
    said = []
    options = SelfPlayOptions(
        games=1, out=str(tmp_path / "out"), workers=1, sims=2, dim=5, channels=8, blocks=1,
        engine=engine, processes=1 if engine == "batched" else None,
    )  # fmt: skip
    run_selfplay(options, log=said.append)
    assert (
        f"{who}: ONNX Runtime is not used (onnxruntime cannot be imported "
        "(blocked by the test)); using PyTorch"
    ) in said
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert manifest["runs"][-1]["settings"][key] == "torch"
