"""The loop's stages: a loop asked for a large board learns on a small one first.

The full board was reached fastest by a network trained on 10 x 10 first and
carried to 20 x 20 (docs/experiments.md): every layer of the network is
convolutional or pooled over the board, so its weights fit any side. A new
loop asked for a side above ``curriculum_dim`` therefore plays its first
``curriculum_iterations`` iterations on that side with the loop's defaults,
then carries the network promoted last to the asked side and goes on there
with the large board's defaults (``LARGE``). The switch counts iterations, not
time or strength: an iteration is the same games and training steps on any
machine, so the small board teaches as much on fifteen cores as on two, and a
count is exact across a resume, where a plateau of twenty-game win rates is
mostly noise.

The keys of ``loop.json``:

- ``stages``: the stages begun, oldest first: the side, the first iteration,
  the network it began with, and for a switch the network carried across
  (``from``), the loop's clock and the time;
- ``next_stage``: while a switch is to come, its side and the settings it
  will play (the large board's defaults, and every flag given so far: a flag
  applies to every stage still to play).

A loop stored before the stages has neither key and goes on as one stage.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import asdict, replace
from pathlib import Path
from typing import Any

from korvex.runtime.files import utc_now

# What a stage on a side above the first stage's plays unless told otherwise: the
# settings that carried a 10 x 10 network furthest on 20 x 20 (2026-12-19: 0.93
# against three random players, 0.60-0.65 against three greedy, 0.63-0.82 against
# three mobility, in two seeds).
LARGE = {
    "games": 96,
    "train_steps": 400,
    "window": 150_000,
    "eval_games": 8,
    "sample_moves": 80,
    "eval_sims": 0,
}

NETWORK_0 = "nets/net-0000.pt"  # a loop's first network

# LoopSettings.merged: (the stored settings or None, the flags given, the defaults of
# the stage) -> the settings it plays.
Merge = Callable[[dict | None, dict, dict], Any]


def planned(given: dict, merge: Merge, init: str | None) -> tuple[Any, Any]:
    """A new loop's settings: its first stage's, and the next stage's or None. A loop
    begun from a checkpoint (``init``) has had its small board: it begins on the side
    asked."""
    asked = merge(None, given, {})
    large = asked.dim > asked.curriculum_dim
    last = merge(None, given, LARGE if large else {})
    if not large or asked.curriculum_iterations == 0 or init is not None:
        return last, None
    return merge(None, given | {"dim": asked.curriculum_dim}, {}), last


def resumed(stored: dict, given: dict, merge: Merge) -> tuple[Any, Any]:
    """A stored loop's settings and its next stage's (or None), the flags given applied
    to both; ``--dim`` is the side asked, the last stage's."""
    pending = stored.get("next_stage")
    if pending is None:
        return merge(stored["settings"], given, {}), None
    later = merge(pending["settings"], given, {})
    now = merge(stored["settings"], {k: v for k, v in given.items() if k != "dim"}, {})
    return now, later


def new_state(settings, later) -> dict:
    """The stage keys of a new loop's state."""
    state: dict = {"stages": [{"dim": settings.dim, "iteration": 1, "network": NETWORK_0}]}
    if later is not None:
        state["next_stage"] = pending(later)
    return state


def pending(later) -> dict:
    """The state's record of the stage to come."""
    return {"dim": later.dim, "settings": asdict(later)}


def due(state: dict, settings, begun: bool) -> bool:
    """Whether the next stage begins now: the first stage's iterations are played and
    the iteration in progress is not ``begun`` (an iteration plays on one side)."""
    return (
        "next_stage" in state
        and state["phase"] == "selfplay"
        and not begun
        and state["iteration"] > settings.curriculum_iterations
    )


def carried_name(network: str, dim: int) -> str:
    """The name of ``network`` carried to side ``dim``: nets/net-0060.pt on 20 x 20 is
    nets/net-0060-20x20.pt."""
    return f"{network.removesuffix('.pt')}-{dim}x{dim}.pt"


def network_on(start, dim: int, heads: dict[str, int]):
    """The network ``start`` (a loaded checkpoint) on side ``dim``: its trunk and heads,
    and a fresh head where ``heads`` asks for one it lacks."""
    from korvex.network.model import PolicyValueNet

    settings = start.settings
    net = PolicyValueNet(
        replace(settings, dim=dim, **{k: max(v, getattr(settings, k)) for k, v in heads.items()})
    )
    net.load_state_dict(start.state_dict(), strict=False)
    return net


def carry(source: Path, out: Path, dim: int, heads: dict[str, int]) -> None:
    """Writes ``source``'s network on side ``dim`` to ``out``, at step 0 with no
    optimiser state, as a loop begun with ``--init`` starts (what the switch was
    measured with). A file that a switch cut short already wrote is kept: it is
    whole (written atomically) and a fresh head in it was drawn once."""
    from korvex.network.model import load_checkpoint, save_checkpoint

    if out.exists():
        return
    save_checkpoint(network_on(load_checkpoint(source), dim, heads).eval(), out, step=0)


def switched(state: dict, carried: str) -> dict:
    """The state as the next stage begins, network ``carried`` playing and trained on."""
    later = state["next_stage"]
    history = state.get("stages") or [{"dim": state["settings"]["dim"], "iteration": 1}]
    stage = {
        "dim": later["dim"],
        "iteration": state["iteration"],
        "network": carried,
        "from": state["current"],
        "seconds": round(state["seconds"], 1),
        "time": utc_now(),
    }
    kept = {k: v for k, v in state.items() if k != "next_stage"}
    return kept | {
        "settings": later["settings"],
        "stages": [*history, stage],
        "current": carried,
        "latest": carried,
    }


def stage_of(state: dict) -> int:
    """The stage in progress, from 1."""
    return len(state.get("stages", ())) or 1


def window_directories(selfplay: Path, state: dict) -> list[str]:
    """The self-play directories training reads: the stage in progress's, since a
    window holds one side."""
    first = state.get("stages", [{}])[-1].get("iteration", 1)
    found = sorted(selfplay.glob("iter-*"))
    return [str(p) for p in found if first == 1 or _number(p.name) >= first]


def _number(name: str) -> int:
    digits = name.removeprefix("iter-")
    return int(digits) if digits.isdigit() else 0
