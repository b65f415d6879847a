"""The network's forward pass on the CPU: the one place that picks how it runs.

``make_forward(net)`` gives a callable from a batch of positions (NumPy uint8
in the layout of the network's ``rep``) to ``(policy, value)`` float32 logits.
Two routes compute it:

* ``onnxruntime``: the network exported once as an ONNX graph with the batch
  and the board side left open (cached on disk, see ``korvex.network.export``) and run
  by ONNX Runtime with full graph optimisation, sequential execution and
  ``threads`` intra-op threads. About twice as fast as PyTorch eager on two
  threads at the batch sizes the inference server sees (``bench/inference_bench.py``).
* ``torch``: PyTorch eager on a copy with each batch norm folded into its
  convolution, under ``torch.inference_mode``.

``route="auto"`` takes ONNX Runtime when it is installed, exports and loads,
and answers a check batch as PyTorch does (within ``TOLERANCE``) at the side
it is used with; each board side is checked once, on its first batch.
Otherwise it falls back to PyTorch and says why in ``Forward.note``.
"""

from __future__ import annotations

import copy

import numpy as np

from korvex.network.hand import pieces_in_hand
from korvex.network.model import PLANES, VALUES

ROUTES = ("auto", "onnxruntime", "torch")
TOLERANCE = 1e-4  # absolute, and relative to the logit's size
CHECK_POSITIONS = 4


class RouteUnavailable(RuntimeError):
    """The route asked for cannot serve this network."""


def fold_batch_norm(net):
    """An inference copy with each batch norm folded into the convolution before it."""
    import torch
    from torch import nn
    from torch.nn.utils.fusion import fuse_conv_bn_eval

    from korvex.network.model import _Block

    net = copy.deepcopy(net).eval()
    with torch.no_grad():
        for module in net.modules():
            if isinstance(module, nn.Sequential):
                for i in range(len(module) - 1):
                    if isinstance(module[i], nn.Conv2d) and isinstance(
                        module[i + 1], nn.BatchNorm2d
                    ):
                        module[i] = fuse_conv_bn_eval(module[i], module[i + 1])
                        module[i + 1] = nn.Identity()
            elif isinstance(module, _Block):
                module.conv1 = fuse_conv_bn_eval(module.conv1, module.bn1)
                module.bn1 = nn.Identity()
                module.conv2 = fuse_conv_bn_eval(module.conv2, module.bn2)
                module.bn2 = nn.Identity()
    return net


def board_side(x: np.ndarray, rep: int) -> int:
    """The side of a batch of positions in layout ``rep``; ValueError for anything else."""
    if not isinstance(x, np.ndarray) or x.dtype != np.uint8 or x.ndim != 4:
        raise ValueError(
            "expected positions as a NumPy uint8 array of 4 dimensions, got "
            + (f"{x.dtype} of shape {x.shape}" if isinstance(x, np.ndarray) else type(x).__name__)
        )
    planes, side, other = (x.shape[1], x.shape[2], x.shape[3])
    if rep == 2:
        side, other, planes = x.shape[1], x.shape[2], x.shape[3]
    if planes != PLANES or side != other or side < 1:
        layout = "(B, 5, dim, dim)" if rep == 1 else "(B, dim, dim, 5)"
        raise ValueError(f"expected positions of shape {layout}, got {x.shape}")
    return side


def check_batch(rep: int, side: int) -> np.ndarray:
    """Fixed positions that exercise every input: a few random boards, one empty."""
    rng = np.random.default_rng(side)
    x = (rng.random((CHECK_POSITIONS, PLANES, side, side)) < 0.3).astype(np.uint8)
    x[0] = 0
    return x if rep == 1 else np.ascontiguousarray(x.transpose(0, 2, 3, 1))


def mismatch(got, want) -> float:
    """The largest difference of two outputs in units of the tolerance (above 1: no match)."""
    worst = 0.0
    for a, b in zip(got, want, strict=True):
        if a.shape != b.shape or not np.isfinite(a).all():
            return float("inf")
        worst = max(worst, float(np.max(np.abs(a - b) / (TOLERANCE * (1.0 + np.abs(b))))))
    return worst


def _pieces(settings, x: np.ndarray) -> np.ndarray | None:
    """The pieces in hand a network with ``remaining_pieces`` reads beside ``x``."""
    return pieces_in_hand(x, settings.rep) if settings.remaining_pieces else None


class TorchRoute:
    name = "torch"

    def __init__(self, folded) -> None:
        import torch

        self._torch = torch
        self.net = folded

    def __call__(self, x: np.ndarray):
        torch = self._torch
        pieces = _pieces(self.net.settings, x)
        with torch.inference_mode():
            policy, value = self.net(
                torch.from_numpy(x), None if pieces is None else torch.from_numpy(pieces)
            )
        return policy.numpy(), value.numpy()


class OnnxRoute:
    name = "onnxruntime"

    def __init__(self, graph: bytes, threads: int, settings) -> None:
        import onnxruntime as ort

        self.settings = settings  # the network's: its layout, and whether it reads pieces

        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        options.log_severity_level = 3  # errors only; a refused graph raises anyway
        self.session = ort.InferenceSession(graph, options, providers=["CPUExecutionProvider"])

    def __call__(self, x: np.ndarray):
        pieces = _pieces(self.settings, x)
        feed = {"x": x} if pieces is None else {"x": x, "pieces": pieces}
        policy, value = self.session.run(None, feed)
        return policy, value


class Forward:
    """``f(x) -> (policy (B, dim * dim), value (B, 4))``, float32, for uint8 positions ``x``.

    ``route`` is the route taken ("onnxruntime" or "torch"); ``note`` says why
    the faster route was not taken (or not at some side), else None.
    """

    def __init__(self, settings, reference: TorchRoute, fast=None, note: str | None = None):
        self.settings = settings
        self._reference = reference
        self._fast = fast
        self._checked: dict[int, bool] = {}  # board side -> the fast route matches there
        self.note = note

    @property
    def route(self) -> str:
        return (self._fast or self._reference).name

    def check(self, side: int) -> bool:
        """Whether the fast route answers as PyTorch does at this side (checked once)."""
        if self._fast is None:
            return False
        if side not in self._checked:
            x = check_batch(self.settings.rep, side)
            try:
                error = mismatch(self._fast(x), self._reference(x))
            except Exception as e:  # a graph that cannot take this side
                error, cause = float("inf"), f"{type(e).__name__}: {e}"
            else:
                cause = f"outputs differ from PyTorch's by {error:.3g} x {TOLERANCE:g}"
            self._checked[side] = error <= 1.0
            if error > 1.0:
                text = f"{self._fast.name} is not used at side {side} ({cause}); using PyTorch"
                self.note = text if self.note is None else f"{self.note}; {text}"
        return self._checked[side]

    def __call__(self, x: np.ndarray):
        side = board_side(x, self.settings.rep)
        x = np.ascontiguousarray(x)
        route = self._fast if self._fast is not None and self.check(side) else self._reference
        policy, value = route(x)
        return (
            np.asarray(policy, dtype=np.float32).reshape(len(x), side * side),
            np.asarray(value, dtype=np.float32).reshape(len(x), VALUES),
        )


def _onnx(net, folded, threads: int, cache_dir, reference: TorchRoute) -> OnnxRoute:
    """An ONNX Runtime session for net that matches PyTorch at net's side.

    A cached export that does not load, or loads and answers otherwise, is
    replaced by a fresh one; a fresh one that still differs is refused."""
    try:
        import onnxruntime  # noqa: F401
    except ImportError as e:
        if isinstance(e.__cause__, KeyboardInterrupt):
            # A Ctrl-C (or SIGTERM) during the import, which the module's initialiser
            # turned into an ImportError: it is still the user's.
            raise KeyboardInterrupt from None
        raise RouteUnavailable(f"onnxruntime cannot be imported ({e})") from None
    from korvex.network.export import ExportCache, export_onnx, network_key

    cache = ExportCache(cache_dir)
    try:
        key = network_key(net)
        x = check_batch(net.settings.rep, net.settings.dim)
        want = reference(x)
        cached = cache.load(key)
        for graph in (cached, None) if cached is not None else (None,):
            fresh = graph is None
            if graph is None:
                try:
                    graph = export_onnx(folded)
                except Exception as e:
                    raise RouteUnavailable(f"the export failed ({type(e).__name__}: {e})") from e
            try:
                route = OnnxRoute(graph, threads, net.settings)
                error = mismatch(route(x), want)
            except Exception as e:
                if fresh:
                    raise RouteUnavailable(f"{type(e).__name__}: {e}") from e
                continue  # a damaged cache file: rebuilt
            if error <= 1.0:
                if fresh:
                    cache.store(key, graph)
                return route
            if fresh:
                raise RouteUnavailable(
                    f"its outputs differ from PyTorch's by {error:.3g} x {TOLERANCE:g}"
                )
    finally:
        cache.close()
    raise AssertionError("unreachable")


def make_forward(net, threads: int | None = None, route: str = "auto", cache_dir=None) -> Forward:
    """The forward pass of ``net`` (a ``PolicyValueNet``) by ``route``.

    ``threads``: the intra-op threads of the pass (for PyTorch this sets the
    process's thread count); None keeps PyTorch's current count. ``route``
    "auto" falls back to PyTorch when ONNX Runtime cannot serve (``note``
    says why); "onnxruntime" raises ``RouteUnavailable`` instead. ``cache_dir``
    replaces the user's cache directory for exports.
    """
    import torch

    if route not in ROUTES:
        raise ValueError(f"route must be one of {', '.join(ROUTES)}, got {route!r}")
    if threads is not None:
        if not isinstance(threads, int) or threads < 1:
            raise ValueError(f"threads must be a positive int, got {threads!r}")
        torch.set_num_threads(threads)
    folded = fold_batch_norm(net)
    reference = TorchRoute(folded)
    if route == "torch":
        return Forward(net.settings, reference)
    try:
        fast = _onnx(net, folded, threads or torch.get_num_threads(), cache_dir, reference)
    except RouteUnavailable as e:
        if route == "onnxruntime":
            raise
        return Forward(
            net.settings, reference, note=f"ONNX Runtime is not used ({e}); using PyTorch"
        )
    forward = Forward(net.settings, reference, fast)
    forward._checked[net.settings.dim] = True  # checked while loading
    return forward
