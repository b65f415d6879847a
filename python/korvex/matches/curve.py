"""The loop's learning curve: win rates with their intervals, and the training losses."""

from __future__ import annotations

import os
from pathlib import Path

# The match against the previous network is a handful of games (at temperature
# 0 both networks are deterministic): it decides promotion, it is no curve.
OPPONENTS = (("random", "vs 3 random"), ("greedy", "vs 3 greedy"))
# The network with the search against plain search at as many simulations.
SEARCH = "uct"


def _mark_stages(rows: list[dict], hours: list[float], axes) -> None:
    """A dashed line where the loop moved to another board, and each stage's side."""
    sides = [row.get("dim") for row in rows]
    if len(set(sides) - {None}) < 2:
        return
    for k, side in enumerate(sides):
        if side is None or (k and side == sides[k - 1]):
            continue
        begins = hours[k - 1] if k else hours[0]
        if k:
            for ax in axes:
                ax.axvline(begins, color="grey", linestyle="--", linewidth=1)
        axes[0].annotate(
            f"{side} × {side}",
            (begins, 0.0),
            xytext=(3, 3),
            textcoords="offset points",
            fontsize="small",
            color="grey",
        )


def draw_curve(rows: list[dict], path: str | os.PathLike) -> None:
    """One point per iteration, over the loop's hours."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    from korvex.runtime.files import atomic_write

    fig, (rates, losses) = plt.subplots(2, 1, figsize=(8, 7), sharex=True)
    try:
        hours = [row["seconds"] / 3600 for row in rows]
        searched = [row["eval"][SEARCH] for row in rows if SEARCH in row.get("eval", {})]
        sims = searched[-1]["sims"] if searched else 0
        for key, label in (*OPPONENTS, (SEARCH, f"@{sims} vs 3 uct:{sims}")):
            points = [
                (h, row["eval"][key])
                for h, row in zip(hours, rows, strict=True)
                if key in row.get("eval", {})
            ]
            if not points:
                continue
            x = [h for h, _ in points]
            y = [r["win_rate"] for _, r in points]
            below = [r["win_rate"] - r["low"] for _, r in points]
            above = [r["high"] - r["win_rate"] for _, r in points]
            rates.errorbar(x, y, yerr=[below, above], marker="o", capsize=3, label=label)
        rates.axhline(0.25, color="grey", linestyle=":", label="equal players (0.25)")
        rates.set_ylim(0, 1)
        rates.set_ylabel("win rate (95% interval)")
        rates.legend(loc="upper left", fontsize="small")
        rates.grid(alpha=0.3)
        for key, label in (("policy_loss", "policy loss"), ("value_loss", "value loss")):
            points = [
                (h, row["train"][key])
                for h, row in zip(hours, rows, strict=True)
                if key in row.get("train", {})
            ]
            if points:
                losses.plot(*zip(*points, strict=True), marker=".", label=label)
                losses.legend(loc="upper right", fontsize="small")
        _mark_stages(rows, hours, (rates, losses))
        losses.set_xlabel("hours")
        losses.set_ylabel("cross-entropy")
        losses.grid(alpha=0.3)
        fig.tight_layout()
        atomic_write(Path(path), lambda f: fig.savefig(f, format="png", dpi=100))
    finally:
        plt.close(fig)
