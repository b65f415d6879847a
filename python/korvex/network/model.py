"""The policy-value network and its checkpoints.

The network reads the five boolean planes of a position as seen by the player
to move and answers with one policy logit per tile and four value logits in
relative order (entry 0 is the player to move). The trunk and both heads are
convolutional up to a global average, so one network evaluates boards of any
side: a network trained on small boards still answers on the full board.

A checkpoint is a plain ``torch.save`` file holding a dict with the network's
settings (plain ints) and its state dict (tensors), so that it loads with
``torch.load(..., weights_only=True)`` and never runs code from the file.
A checkpoint written by training also holds the optimiser's state dict and
the number of training steps behind the weights; readers of the network alone
ignore both, and a checkpoint without them is a network at step 0.
"""

from __future__ import annotations

import dataclasses
import io
import os
import signal
from dataclasses import dataclass
from pathlib import Path

from korvex.network import hand
from korvex.network.checkpoint import (
    CHECKPOINT_FORMAT,
    CheckpointError,
    NetSettings,
    file_digest,
    opened_checkpoint,
    refused,
)
from korvex.network.hand import PIECE_INPUTS
from korvex.runtime.files import atomic_write
from korvex.runtime.signals import held

# torch's import runs Python code from its native initialisers, and a KeyboardInterrupt
# raised there (Ctrl-C, or SIGTERM as the commands take it) aborts the process: the
# signals wait until it is done.
with held(signal.SIGINT, signal.SIGTERM):
    import torch
    from torch import nn

__all__ = [
    "CHECKPOINT_FORMAT",
    "CheckpointError",
    "NetSettings",
    "PolicyValueNet",
    "TrainingState",
    "default_network",
    "file_digest",
    "load_checkpoint",
    "load_training_state",
    "save_checkpoint",
]

PLANES = 5
# What a network with ``derived_planes`` computes from the four occupancy planes
# before its stem, in the mover's order: for each seat the squares where it may
# start a piece (empty, touching one of its squares at a corner and none at a side),
# then for each seat the share of the board it covers, as a constant plane.
DERIVED_PLANES = 8
# The planes the pieces in hand enter as, by the form of that input (remaining_pieces).
# Form 2's three planes keep the stem's input at 16 planes with the derived ones,
# which ONNX Runtime convolves in its blocked layout; form 1's eight made it leave it.
PIECE_PLANES = {1: 8, 2: 3}
VALUES = 4
# The owner head's classes for every square: the seats in the mover's order
# (0 the player to move), then nobody.
OWNERS = 5


class _Block(nn.Module):
    def __init__(self, channels: int) -> None:
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        # In place where nothing saved for the backward pass is overwritten
        # (batch norm keeps its input, not its output): fewer buffers a step,
        # and the same arithmetic.
        y = torch.relu_(self.bn1(self.conv1(x)))
        return torch.relu_(self.bn2(self.conv2(y)).add_(x))


class _DerivedPlanes(nn.Module):
    """The planes of DERIVED_PLANES, exact for boolean input, in ops every route runs
    (a fixed depthwise convolution, clamps and products; nothing stored)."""

    kernels: torch.Tensor

    def __init__(self) -> None:
        super().__init__()
        corners = torch.tensor([[1.0, 0, 1], [0, 0, 0], [1, 0, 1]])
        sides = torch.tensor([[0.0, 1, 0], [1, 0, 1], [0, 1, 0]])
        kernels = torch.stack([corners, sides]).repeat(4, 1, 1).unsqueeze(1)  # (8, 1, 3, 3)
        self.register_buffer("kernels", kernels, persistent=False)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        occupied = x[:, :4]
        # Each seat's plane into two: its corner contacts, then its side contacts.
        touching = torch.nn.functional.conv2d(occupied, self.kernels, padding=1, groups=4)
        touching = touching.clamp(0, 1)
        corner, side = touching[:, 0::2], touching[:, 1::2]
        empty = 1 - occupied.sum(dim=1, keepdim=True).clamp(0, 1)
        start = corner * (1 - side) * empty
        covered = occupied.mean(dim=(2, 3), keepdim=True) * torch.ones_like(empty)
        return torch.cat([start, covered], dim=1)


class PolicyValueNet(nn.Module):
    """Residual convolutional trunk with a policy head and a value head.

    ``forward`` takes a float or bool tensor in the layout of ``settings.rep``
    and returns ``(policy, value)``: ``(N, side * side)`` and ``(N, 4)`` logits.
    ``forward_all`` also returns the training-only heads the settings ask for
    (None where absent): the final owner of every square, ``(N, 5, side * side)``
    logits over the seats in the mover's order and nobody, and each seat's
    final score in the mover's order, ``(N, 4)`` (see ``train.score_target``).
    Inference never runs them: exports and players see ``forward`` alone.
    """

    def __init__(self, settings: NetSettings | None = None) -> None:
        super().__init__()
        self.settings = settings or NetSettings()
        c = self.settings.channels
        self.derived = _DerivedPlanes() if self.settings.derived_planes else None
        planes = PLANES + (DERIVED_PLANES if self.derived is not None else 0)
        # The pieces in hand enter as constant planes beside the stem's input, a
        # learned linear map of them: an offset added to the stem's output instead
        # would cost ONNX Runtime two layout changes of the whole activation.
        self.pieces_in = None
        if self.settings.remaining_pieces:
            count = PIECE_PLANES[self.settings.remaining_pieces]
            self.pieces_in = nn.Linear(PIECE_INPUTS, count)
            planes += count
        self.stem = nn.Sequential(
            nn.Conv2d(planes, c, 3, padding=1, bias=False), nn.BatchNorm2d(c), nn.ReLU(inplace=True)
        )
        self.trunk = nn.Sequential(*[_Block(c) for _ in range(self.settings.blocks)])
        self.policy_head = nn.Sequential(
            nn.Conv2d(c, 8, 1, bias=False),
            nn.BatchNorm2d(8),
            nn.ReLU(inplace=True),
            nn.Conv2d(8, 1, 1),
        )
        self.value_conv = nn.Sequential(
            nn.Conv2d(c, 8, 1, bias=False), nn.BatchNorm2d(8), nn.ReLU(inplace=True)
        )
        self.value_fc = nn.Sequential(
            nn.Linear(8, self.settings.value_hidden),
            nn.ReLU(),
            nn.Linear(self.settings.value_hidden, VALUES),
        )
        self.owner_head = None
        if self.settings.owner_head:
            self.owner_head = nn.Sequential(
                nn.Conv2d(c, 8, 1, bias=False),
                nn.BatchNorm2d(8),
                nn.ReLU(inplace=True),
                nn.Conv2d(8, OWNERS, 1),
            )
        self.score_fc = None
        if self.settings.score_head:
            self.score_fc = nn.Sequential(
                nn.Linear(8, self.settings.value_hidden),
                nn.ReLU(),
                nn.Linear(self.settings.value_hidden, VALUES),
            )

    def forward(
        self, x: torch.Tensor, pieces: torch.Tensor | None = None
    ) -> tuple[torch.Tensor, torch.Tensor]:
        policy, value, _, _ = self.forward_all(x, heads=False, pieces=pieces)
        return policy, value

    def forward_all(self, x: torch.Tensor, heads: bool = True, pieces: torch.Tensor | None = None):
        """``(policy, value, owner, score)``; the last two None unless asked and present.

        ``pieces``: for a network with ``remaining_pieces``, ``hand.pieces_in_hand``
        of ``x`` (an export takes it as an input); None: found here from ``x``.
        Ignored by other networks."""
        if x.dim() != 4:
            raise ValueError(
                f"expected a batch of positions (4 dimensions), got shape {tuple(x.shape)}"
            )
        if self.settings.rep == 2:
            x = x.permute(0, 3, 1, 2)
        if x.shape[1] != PLANES or x.shape[2] != x.shape[3]:
            raise ValueError(
                f"expected {PLANES} planes over a square board, got shape {tuple(x.shape)}"
            )
        x = x.float()
        if self.pieces_in is not None and pieces is None:
            board = (x.detach() != 0).to(device="cpu", dtype=torch.uint8).numpy()
            pieces = torch.from_numpy(hand.pieces_in_hand(board)).to(x.device)
        extra = [self.derived(x)] if self.derived is not None else []
        if self.pieces_in is not None and pieces is not None:
            held = self.pieces_in(pieces.float())[:, :, None, None]
            extra.append(held.expand(-1, -1, x.shape[2], x.shape[3]))
        if extra:
            x = torch.cat([x, *extra], dim=1)
        x = self.trunk(self.stem(x))
        policy = self.policy_head(x).flatten(1)
        pooled = self.value_conv(x).mean(dim=(2, 3))
        value = self.value_fc(pooled)
        owner = score = None
        if heads and self.owner_head is not None:
            owner = self.owner_head(x).flatten(2)
        if heads and self.score_fc is not None:
            score = self.score_fc(pooled)
        return policy, value, owner, score


def default_network(dim: int = 20, rep: int = 1, **overrides: int) -> PolicyValueNet:
    """A freshly initialised network of the default size."""
    return PolicyValueNet(NetSettings(dim=dim, rep=rep, **overrides))


def save_checkpoint(
    net: PolicyValueNet,
    path: str | os.PathLike,
    optimizer: dict | None = None,
    step: int | None = None,
    training: dict | None = None,
    average: dict[str, torch.Tensor] | None = None,
) -> None:
    """Writes the checkpoint atomically: a reader sees the old file or the whole new one.

    ``optimizer`` (an optimiser's state dict), ``step`` and ``training`` (plain
    values: the settings the steps were taken with) make it resumable.
    ``average``: a moving average of ``net``'s state dict. It becomes the network
    every reader plays (``state_dict``), and ``net``'s own weights are kept beside
    it (``trained``) for training to go on from.
    """
    path = Path(path)
    weights = _standard(net.state_dict())
    payload = {
        "format": CHECKPOINT_FORMAT,
        "settings": net.settings.to_dict(),
        "state_dict": weights if average is None else _standard(average),
    }
    if average is not None:
        payload["trained"] = weights
    if optimizer is not None:
        payload["optimizer"] = optimizer
    if step is not None:
        payload["step"] = int(step)
    if training is not None:
        payload["training"] = training
    # Serialised in memory first: torch's writer turns a failed write (a full disk) into
    # an error of its own that names neither the file nor the cause.
    buffer = io.BytesIO()
    torch.save(payload, buffer)
    atomic_write(path, lambda f: f.write(buffer.getbuffer()))


def _standard(state_dict: dict[str, torch.Tensor]) -> dict[str, torch.Tensor]:
    # The standard layout, whatever layout the weights were trained in.
    return {k: v.detach().cpu().contiguous() for k, v in state_dict.items()}


def load_checkpoint(path: str | os.PathLike) -> PolicyValueNet:
    """Loads the network a checkpoint plays, without running code from the file
    (``weights_only``): the moving average of the weights where it holds one."""
    state = load_training_state(path)
    if state.average is not None:
        state.net.load_state_dict(state.average)
    return state.net


@dataclass
class TrainingState:
    """A checkpoint as training sees it: the network (in eval mode) and how it got there.

    ``net`` holds the weights training goes on from; ``average``, where the file
    holds one, the moving average of them that players load instead."""

    net: PolicyValueNet
    step: int = 0
    optimizer: dict | None = None
    training: dict = dataclasses.field(default_factory=dict)
    average: dict[str, torch.Tensor] | None = None


def load_training_state(path: str | os.PathLike) -> TrainingState:
    """The network plus the optimiser state and step count, where the file holds them.

    The file is checked (``checkpoint.check_archive``) before torch reads it; every
    refusal is CheckpointError's one line, FileNotFoundError for a missing file."""
    with opened_checkpoint(path) as (file, _):
        try:
            payload = torch.load(file, map_location="cpu", weights_only=True)
        except Exception as e:  # torch's reasons run over lines, and advise unsafe loading
            raise refused(path, f"unreadable by torch ({type(e).__name__})") from e
    average = None
    try:
        net = PolicyValueNet(NetSettings.from_dict(payload["settings"]))
        if "trained" in payload:
            # Both must fit the network: the average is loaded first to check it.
            average = payload["state_dict"]
            net.load_state_dict(average)
            net.load_state_dict(payload["trained"])
        else:
            net.load_state_dict(payload["state_dict"])
    except (KeyError, TypeError, ValueError, RuntimeError, AttributeError) as e:
        first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise refused(path, f"damaged ({first})") from e
    step = payload.get("step", 0)
    optimizer = payload.get("optimizer")
    training = payload.get("training", {})
    if not isinstance(step, int) or isinstance(step, bool) or step < 0:
        raise refused(path, f"damaged (step {step!r})")
    if optimizer is not None and not isinstance(optimizer, dict):
        raise refused(path, "damaged (optimiser state)")
    if not isinstance(training, dict):
        raise refused(path, "damaged (training settings)")
    return TrainingState(net.eval(), step, optimizer, training, average)
