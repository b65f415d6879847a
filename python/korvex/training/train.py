"""Training the policy-value network on the most recent positions of self-play runs.

Targets: the policy head's logits, softmaxed over the legal tiles only, are
pulled towards the search policy (cross-entropy); the four value logits,
softmaxed, towards the game's payoff shares with the player to move first
(cross-entropy). AdamW supplies the weight decay. Batch norm runs in training
mode here and is folded into the convolutions for inference, as the servers do.

Step ``s`` draws its batch from a generator seeded with ``(seed, s)``, and a
checkpoint holds the weights, the optimiser state and ``s``: a run resumed
from a checkpoint takes exactly the steps an uninterrupted run would have
taken, on the same window. Ctrl-C or SIGTERM stops after the current step and
writes a checkpoint; a kill loses the steps since the last one.
"""

from __future__ import annotations

import math
import os
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from korvex.network.checkpoint import inspect_checkpoint
from korvex.runtime.cores import usable_cores
from korvex.runtime.files import check_writable
from korvex.runtime.heap import freed_memory_kept
from korvex.runtime.signals import stop_requests
from korvex.settings import check_options, choices, option
from korvex.settings.ranges import POSITIVE
from korvex.training.window import DataError, Window, load_window

# torch takes seconds to import: it is imported where training needs it, so
# that building the command line (which reads TrainOptions' defaults) does not.
if TYPE_CHECKING:
    import torch

    from korvex.network.model import PolicyValueNet, TrainingState

__all__ = [
    "PRECISIONS",
    "DataError",
    "Interrupted",
    "TrainError",
    "TrainOptions",
    "TrainSummary",
    "losses",
    "run_train",
]

# The arithmetic of the network's forward and backward passes. With bfloat16
# the convolutions and linear layers compute in bfloat16 (through torch's
# autocast), while the weights, the optimiser's state, batch norm and the
# losses stay float32; about 1.5x faster on processors with bfloat16
# instructions, far slower on others.
PRECISIONS = choices("precision")


class TrainError(RuntimeError):
    """Training cannot go on; the message says why and what is kept."""


class Interrupted(KeyboardInterrupt):
    """Ctrl-C or SIGTERM before training began; the message says what is kept."""


@dataclass
class TrainOptions:
    directories: list[str]
    out: str
    init: str | None = None
    steps: int = 1000
    window: int = option("window")
    batch: int = option("batch")
    lr: float = option("lr")
    weight_decay: float = option("weight_decay")
    value_weight: float = option("value_weight")
    # Above 0: the checkpoint's players get an average of the weights, updated after
    # every step (see _Average); its own weights stay for --init to go on from.
    ema_decay: float = option("ema_decay")
    # Heads trained on the finished game (0 = off): the final owner of every
    # square and the seats' final scores. A fresh network gets the heads whose
    # weight is above 0; a network without such a head is refused.
    owner_weight: float = option("owner_weight")
    score_weight: float = option("score_weight")
    # Above 0: the value target is a softmax of the final scores, where the shards
    # hold them, instead of the payoff.
    score_temperature: float = option("score_temperature")
    checkpoint_every: int = 500
    seed: int | None = None  # None: the checkpoint's seed, or 0
    # Above 0: the value target mixes in this share of each position's search
    # value, where the shards hold one.
    search_value: float = option("search_value")
    rotate: bool = option("rotate")
    skip_forced: bool = option("skip_forced")
    any_dim: bool = False
    threads: int | None = None
    precision: str = option("precision")  # the network's arithmetic (see PRECISIONS)
    # A fresh network (no --init): its settings; dim defaults to the data's side.
    dim: int | None = None
    channels: int | None = None
    blocks: int | None = None
    log: Callable[[str], None] | None = None
    progress: bool | None = None


@dataclass
class TrainSummary:
    steps: int  # taken in this run
    step: int  # the step count of the checkpoint written last
    positions: int  # window size
    seconds: float
    load_seconds: float
    interrupted: bool
    out: str
    trained: int = 0  # positions through the network in this run
    policy_loss: float = math.nan  # means over this run's steps
    value_loss: float = math.nan
    outcome_losses: dict[str, float] = field(default_factory=dict)  # owner_loss, score_loss
    history: list[tuple[int, float, float]] = field(default_factory=list)  # (step, policy, value)

    @property
    def positions_per_second(self) -> float:
        return self.trained / self.seconds if self.seconds > 0 else 0.0

    def lines(self) -> list[str]:
        return [
            f"window: {self.positions} positions (read in {self.load_seconds:.1f} s)",
            f"steps: {self.steps}" + (" (interrupted)" if self.interrupted else ""),
            f"loss: policy {self.policy_loss:.4f}, value {self.value_loss:.4f}"
            + "".join(
                f", {name.removesuffix('_loss')} {loss:.4f}"
                for name, loss in self.outcome_losses.items()
            ),
            f"throughput: {self.positions_per_second:.0f} positions/s "
            f"({self.trained} in {self.seconds:.1f} s)",
            f"written: {self.out} (step {self.step})",
        ]


def losses(
    net: PolicyValueNet,
    x: torch.Tensor,
    legal: torch.Tensor,
    policy: torch.Tensor,
    value: torch.Tensor,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Mean policy and value cross-entropies of a batch.

    Illegal tiles get no probability (their logits are masked out before the
    softmax) and carry no target mass, so they contribute nothing.
    """
    policy_logits, value_logits = net(x)
    return _policy_value_losses(policy_logits, value_logits, legal, policy, value)


def _policy_value_losses(policy_logits, value_logits, legal, policy, value):
    import torch

    policy_logits, value_logits = policy_logits.float(), value_logits.float()
    logp = torch.log_softmax(policy_logits.masked_fill(~legal, -math.inf), dim=1)
    policy_loss = -(policy * logp.masked_fill(~legal, 0.0)).sum(dim=1).mean()
    value_loss = -(value * torch.log_softmax(value_logits, dim=1)).sum(dim=1).mean()
    return policy_loss, value_loss


# Squares a seat covers in a full game: the pieces' squares. A score is the
# covered squares (bonuses included) minus this.
SET_SQUARES = 89


def score_target(score, dim: int):
    """The score head's target: a seat's final squares (score + 89, bonuses
    included) as a share of a quarter of the board, about 1 for a seat that
    covered its quarter."""
    return (score + SET_SQUARES) / (dim * dim / 4)


def outcome_losses(owner_logits, score_out, known, owner, score, dim: int):
    """Mean owner cross-entropy (over squares) and score squared error (over seats)
    of the positions whose games are ``known``; None for a head not given."""
    import torch

    rows = known.sum().clamp(min=1)
    owner_loss = score_loss = None
    if owner_logits is not None:
        per_square = torch.nn.functional.cross_entropy(
            owner_logits.float(), owner, reduction="none"
        )
        owner_loss = (per_square.mean(dim=1) * known).sum() / rows
    if score_out is not None:
        error = (score_out.float() - score_target(score.float(), dim)) ** 2
        score_loss = (error.mean(dim=1) * known).sum() / rows
    return owner_loss, score_loss


def _all_losses(net, x, legal, policy, value, outcome, options: TrainOptions):
    """``losses`` plus the outcome heads' losses (those with a weight above 0), by name."""
    known, owner, score, dim = outcome
    policy_logits, value_logits, owner_logits, score_out = net.forward_all(x)
    policy_loss, value_loss = _policy_value_losses(
        policy_logits, value_logits, legal, policy, value
    )
    owner_loss, score_loss = outcome_losses(
        owner_logits if options.owner_weight > 0 else None,
        score_out if options.score_weight > 0 else None,
        known.float(),
        owner,
        score,
        dim,
    )
    extra = {
        name: part
        for name, part in (("owner_loss", owner_loss), ("score_loss", score_loss))
        if part is not None
    }
    return policy_loss, value_loss, extra


def _threads(options: TrainOptions) -> int:
    return options.threads or usable_cores()


def _start(options: TrainOptions) -> TrainingState | None:
    """The checkpoint to start from, or None for a fresh network."""
    from korvex.network.model import load_training_state

    # An --out that cannot be written would otherwise be found at the first checkpoint,
    # after that many steps' work.
    check_writable(options.out)
    if options.init is not None:
        inspect_checkpoint(options.init)  # one clear line for a file that is no checkpoint
        return load_training_state(options.init)
    if Path(options.out).exists():
        raise TrainError(
            f"{options.out} exists: continue from it with --init {options.out}, "
            "or choose another --out"
        )
    return None


def heads_for(owner_weight: float, score_weight: float) -> dict[str, int]:
    """The heads a network made for these loss weights gets: those weighed above 0."""
    return {"owner_head": int(owner_weight > 0), "score_head": int(score_weight > 0)}


def _fresh(options: TrainOptions, dim: int) -> TrainingState:
    from korvex.network.model import NetSettings, PolicyValueNet, TrainingState

    shape = (("channels", options.channels), ("blocks", options.blocks))
    overrides = {k: v for k, v in shape if v is not None}
    heads = heads_for(options.owner_weight, options.score_weight)
    return TrainingState(PolicyValueNet(NetSettings(dim=dim, **overrides, **heads)))


def _check_heads(options: TrainOptions, state: TrainingState) -> None:
    """Refuses a weight for a head the network was made without."""
    for name, head in (("owner_weight", "owner_head"), ("score_weight", "score_head")):
        if getattr(options, name) > 0 and not getattr(state.net.settings, head):
            raise TrainError(
                f"--{name.replace('_', '-')} {getattr(options, name):g}: {options.init} has no "
                f"{head.replace('_', ' ')} (a network gets its heads when it is made)"
            )


def _same_file(a: str | None, b: str) -> bool:
    return a is not None and os.path.abspath(a) == os.path.abspath(b)


def _optimizer(net: PolicyValueNet, options: TrainOptions, saved: dict | None):
    import torch

    # The fused step is one kernel over all parameters instead of a dozen small ops each.
    optimizer = torch.optim.AdamW(
        net.parameters(), lr=options.lr, weight_decay=options.weight_decay, fused=True
    )
    if saved is not None:
        try:
            optimizer.load_state_dict(saved)
        except (ValueError, KeyError, TypeError, RuntimeError) as e:
            raise TrainError(
                f"{options.init}: optimiser state does not fit the network ({e})"
            ) from e
        for group in optimizer.param_groups:
            group["lr"] = options.lr
            group["weight_decay"] = options.weight_decay
            # A checkpoint of an unfused optimiser resumes on the fused step.
            group["fused"], group["foreach"] = True, None
        _follow_layout(optimizer)
    return optimizer


def _follow_layout(optimizer) -> None:
    """Gives each parameter's moments the parameter's memory layout.

    Checkpoints hold them in the standard layout; the fused step walks a
    parameter and its moments as flat memory, so they must agree.
    """
    import torch

    for group in optimizer.param_groups:
        for p in group["params"]:
            state = optimizer.state.get(p, {})
            for key, value in state.items():
                if torch.is_tensor(value) and value.shape == p.shape:
                    state[key] = torch.empty_like(p).copy_(value)


def _standard_layout(state_dict: dict) -> dict:
    """An optimiser state dict with its tensors in the standard layout, for the checkpoint."""
    import torch

    state = {
        i: {k: v.contiguous() if torch.is_tensor(v) else v for k, v in s.items()}
        for i, s in state_dict["state"].items()
    }
    return {**state_dict, "state": state}


class _Average:
    """A moving average of a network's state dict, a step at a time.

    After step ``s`` every floating tensor moves towards the network's by
    ``1 - min(decay, (1 + s) / (10 + s))``: the short memory of the first steps
    keeps a fresh network's random start from lingering in the average. Batch
    norm's statistics are averaged like the weights; its step counter is copied.
    """

    def __init__(self, net: PolicyValueNet, decay: float, saved: dict | None) -> None:
        import torch

        self.decay = decay
        state = net.state_dict()
        start = saved if saved is not None else state
        # In each tensor's layout in the network, so that the update walks both alike.
        self.tensors = {k: torch.empty_like(v).copy_(start[k]) for k, v in state.items()}
        floating = [k for k, v in state.items() if v.is_floating_point()]
        self._mine = [self.tensors[k] for k in floating]
        self._theirs = [state[k] for k in floating]
        self._counters = [(self.tensors[k], v) for k, v in state.items() if k not in floating]

    def update(self, step: int) -> None:
        import torch

        with torch.no_grad():
            weight = 1.0 - min(self.decay, (1 + step) / (10 + step))
            torch._foreach_lerp_(self._mine, self._theirs, weight)
            for mine, theirs in self._counters:
                mine.copy_(theirs)


def _check_options(options: TrainOptions) -> None:
    for name in ("steps", "checkpoint_every"):
        problem = POSITIVE.error(getattr(options, name))
        if problem is not None:
            raise ValueError(f"--{name.replace('_', '-')} {problem}")
    check_options(options)


def _batch(windows: dict[int, Window], sizes, rng, options: TrainOptions, rep: int):
    """One batch, from one board side (chosen in proportion to the sides' positions)."""
    import torch

    sides = list(windows)
    side = sides[0] if len(sides) == 1 else sides[rng.choice(len(sides), p=sizes)]
    window = windows[side]
    idx = np.sort(rng.integers(0, len(window), size=options.batch))
    rotations = rng.integers(0, 4, size=options.batch) if options.rotate else None
    x, legal, policy, value = window.batch(idx, rotations)
    outcome = None
    if window.boards is not None:
        known, owner, score = window.outcome(idx, rotations)
        outcome = (
            torch.from_numpy(known),
            torch.from_numpy(owner),
            torch.from_numpy(score),
            window.dim,
        )
    # Planes last in memory whatever the net's layout: the convolutions run
    # fastest channels-last (rep 1 gets a planes-first view of those bytes).
    x = torch.from_numpy(np.ascontiguousarray(x.transpose(0, 2, 3, 1)))
    if rep == 1:
        x = x.permute(0, 3, 1, 2)
    return (
        x,
        torch.from_numpy(legal),
        torch.from_numpy(policy),
        torch.from_numpy(np.ascontiguousarray(value)),
    ), outcome


def run_train(options: TrainOptions) -> TrainSummary:
    """Trains ``options.steps`` steps; raises DataError, TrainError or CheckpointError."""
    import torch

    from korvex.network.model import save_checkpoint
    from korvex.runtime.progress import Progress

    _check_options(options)
    say = options.log or print
    try:
        state = _start(options)
        if state is not None:
            _check_heads(options, state)
        use_outcome = options.owner_weight > 0 or options.score_weight > 0
        started = time.monotonic()
        windows = load_window(
            options.directories,
            options.window,
            dim=state.net.settings.dim if state else options.dim,
            any_dim=options.any_dim,
            skip_forced=options.skip_forced,
            outcome=use_outcome,
            search_value=options.search_value,
            score_temperature=options.score_temperature,
        )
    except KeyboardInterrupt:
        raise Interrupted(
            f"interrupted while reading the data, before the first step; "
            f"{options.out} was not written"
        ) from None
    load_seconds = time.monotonic() - started
    total = sum(len(w) for w in windows.values())
    sizes = np.array([len(w) / total for w in windows.values()])
    state = state or _fresh(options, options.dim or next(iter(windows)))
    # torch's annotations of Module.to leave memory_format out; it takes it.
    net = state.net.to(memory_format=torch.channels_last)  # type: ignore[call-overload]
    step = state.step
    seed = options.seed if options.seed is not None else int(state.training.get("seed", 0))
    optimizer = _optimizer(net, options, state.optimizer)
    average = _Average(net, options.ema_decay, state.average) if options.ema_decay else None
    settings = {
        "seed": seed,
        "batch": options.batch,
        "lr": options.lr,
        "weight_decay": options.weight_decay,
        "value_weight": options.value_weight,
        **({"search_value": options.search_value} if options.search_value else {}),
        **({"score_temperature": options.score_temperature} if options.score_temperature else {}),
        **({"ema_decay": options.ema_decay} if average is not None else {}),
        "rotate": options.rotate,
        "skip_forced": options.skip_forced,
        "precision": options.precision,
        **{
            name: getattr(options, name)
            for name in ("owner_weight", "score_weight")
            if getattr(options, name) > 0
        },
    }
    torch.set_num_threads(_threads(options))
    net.train()
    summary = TrainSummary(0, step, total, 0.0, load_seconds, False, options.out)
    saved_step = step if _same_file(options.init, options.out) else None
    sums = [0.0, 0.0]
    outcome_sums: dict[str, float] = {}
    progress = Progress("steps", total=options.steps, desc="train", enabled=options.progress)

    def checkpoint() -> None:
        nonlocal saved_step
        means = {}
        if summary.steps:  # of this run's steps so far
            means = {"policy_loss": sums[0] / summary.steps, "value_loss": sums[1] / summary.steps}
            means |= {k: v / summary.steps for k, v in outcome_sums.items()}
        optimizer_state = _standard_layout(optimizer.state_dict())
        save_checkpoint(
            net,
            options.out,
            optimizer_state,
            step,
            {**settings, **means},
            average.tensors if average is not None else None,
        )
        saved_step = step

    bf16 = options.precision == "bfloat16"
    clock = time.monotonic()
    try:
        with stop_requests() as stop, freed_memory_kept():
            for _ in range(options.steps):
                rng = np.random.default_rng([seed, step])
                (x, legal, policy, value), outcome = _batch(
                    windows, sizes, rng, options, net.settings.rep
                )
                extra = {}
                with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
                    if outcome is None:
                        policy_loss, value_loss = losses(net, x, legal, policy, value)
                    else:
                        policy_loss, value_loss, extra = _all_losses(
                            net, x, legal, policy, value, outcome, options
                        )
                loss = policy_loss + options.value_weight * value_loss
                for name, part in extra.items():
                    loss = loss + getattr(options, name.replace("_loss", "_weight")) * part
                optimizer.zero_grad(set_to_none=True)
                loss.backward()
                norm = torch.nn.utils.get_total_norm(
                    [p.grad for p in net.parameters() if p.grad is not None]
                )
                if not (math.isfinite(loss.item()) and math.isfinite(norm.item())):
                    kept = (
                        f"{options.out} keeps step {saved_step}"
                        if saved_step is not None
                        else f"nothing was written to {options.out}"
                    )
                    raise TrainError(
                        f"step {step + 1}: the loss is {loss.item()} (gradient norm "
                        f"{norm.item()}); stopped, {kept}"
                    )
                optimizer.step()
                step += 1
                if average is not None:
                    average.update(step)
                summary.steps += 1
                summary.trained += len(x)
                p, v = policy_loss.item(), value_loss.item()
                sums[0] += p
                sums[1] += v
                summary.history.append((step, p, v))
                for name, part in extra.items():
                    outcome_sums[name] = outcome_sums.get(name, 0.0) + part.item()
                progress.update(summary.steps, policy=f"{p:.3f}", value=f"{v:.3f}")
                if stop.requested:
                    summary.interrupted = True
                    break
                if summary.steps % options.checkpoint_every == 0:
                    checkpoint()
            if saved_step != step or not Path(options.out).exists():
                checkpoint()
    finally:
        progress.close()
        summary.seconds = time.monotonic() - clock
        summary.step = saved_step if saved_step is not None else step
        if summary.steps:
            summary.policy_loss = sums[0] / summary.steps
            summary.value_loss = sums[1] / summary.steps
            summary.outcome_losses = {k: v / summary.steps for k, v in outcome_sums.items()}
    net.eval()
    if summary.interrupted:
        say(f"interrupted: {options.out} holds step {step}")
    return summary
