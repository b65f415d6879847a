"""The training window: the most recent positions of some shard directories, in memory.

The window is read once. Inputs and legal masks stay bit-packed as the shards
hold them (5·dim²/8 and dim²/8 bytes a position) and are unpacked a batch at a
time; a search policy is non-zero only on legal tiles, so it is kept sparse
(tile and share of each non-zero entry) and made dense per batch. Every shard
is checked as it is read; a shard that cannot be used stops the load with an
error naming it, before any training step.
"""

from __future__ import annotations

import os
import zipfile
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from korvex.selfplay.shards import (
    NOBODY,
    SEARCH_VALUE,
    SUM_TOLERANCE,
    TARGET,
    ShardError,
    open_shard_file,
    shard_paths,
)

REQUIRED = {
    "inputs": np.uint8,
    "legal": np.uint8,
    "policy": np.float32,
    "value": np.float32,
}
# Read besides REQUIRED when training heads on the finished game; a shard
# without "owner" and "score" trains those heads nothing.
OUTCOME = {"owner": np.uint8, "score": np.int16, "player": np.uint8, "game": np.uint32}


class DataError(ValueError):
    """Training data that cannot be used; the message names the file."""


@dataclass
class Window:
    """The positions of one board side, oldest first."""

    dim: int
    inputs: np.ndarray  # uint8 (N, ceil(5·dim²/8)), packed planes-first planes
    legal: np.ndarray  # uint8 (N, ceil(dim²/8)), packed legal tiles
    offsets: np.ndarray  # int64 (N + 1): position i's policy entries are [offsets[i], offsets[i+1])
    tiles: np.ndarray  # uint16, the tiles of the non-zero policy entries
    shares: np.ndarray  # float32, their shares of the visits
    # float32 (N, 4), entry 0 the player to move: the payoff's shares, mixed with
    # the search values when read with load_window(search_value=W)
    value: np.ndarray
    # The finished games, when read (load_window(outcome=True)): each game's
    # final owner of every square once (absolute seats, NOBODY for empty),
    # each position's game there (-1: its shard holds no outcome), its
    # player to move, and the final scores in the mover's order.
    boards: np.ndarray | None = None  # uint8 (G, d²)
    board_of: np.ndarray | None = None  # int32 (N)
    player: np.ndarray | None = None  # uint8 (N)
    score: np.ndarray | None = None  # int16 (N, 4)

    def __len__(self) -> int:
        return len(self.value)

    def batch(self, idx: np.ndarray, rotations: np.ndarray | None = None):
        """Dense arrays for positions ``idx``: planes (B,5,d,d) uint8, legal (B,d²) bool,
        policy (B,d²) float32 and value (B,4) float32, each position turned
        ``rotations[i]`` quarter turns when given."""
        d, b = self.dim, len(idx)
        tiles = d * d
        x = np.unpackbits(self.inputs[idx], axis=1, count=5 * tiles).reshape(b, 5, d, d)
        legal = np.unpackbits(self.legal[idx], axis=1, count=tiles).astype(bool)
        starts = self.offsets[idx]
        counts = self.offsets[idx + 1] - starts
        rows = np.repeat(np.arange(b), counts)
        entries = np.repeat(starts - np.cumsum(counts) + counts, counts) + np.arange(counts.sum())
        policy: np.ndarray = np.zeros((b, tiles), dtype=np.float32)
        policy[rows, self.tiles[entries]] = self.shares[entries]
        if rotations is not None:
            legal = legal.reshape(b, d, d)
            policy = policy.reshape(b, d, d)
            for k in (1, 2, 3):
                sel = np.flatnonzero(rotations == k)
                if len(sel):
                    x[sel] = np.rot90(x[sel], k, axes=(2, 3))
                    legal[sel] = np.rot90(legal[sel], k, axes=(1, 2))
                    policy[sel] = np.rot90(policy[sel], k, axes=(1, 2))
            legal = legal.reshape(b, tiles)
            policy = policy.reshape(b, tiles)
        return x, legal, policy, self.value[idx]

    def outcome(self, idx: np.ndarray, rotations: np.ndarray | None = None):
        """What the finished games say about positions ``idx``, turned like ``batch``:
        known (B,) bool, owner (B, d²) int64 in the mover's order (NOBODY for
        empty; unknown rows all NOBODY) and score (B, 4) int16 in the mover's order."""
        d, b = self.dim, len(idx)
        boards, board_of, players, score = self.boards, self.board_of, self.player, self.score
        if boards is None or board_of is None or players is None or score is None:
            raise ValueError("this window was read without the games' outcomes")
        which = board_of[idx]
        known = which >= 0
        if len(boards):
            absolute = boards[np.where(known, which, 0)].astype(np.int64)
        else:  # no shard of the window holds outcomes: there is no board to index
            absolute = np.full((b, d * d), NOBODY, dtype=np.int64)
        player = players[idx].astype(np.int64)[:, None]
        owner = np.where(absolute == NOBODY, NOBODY, (absolute - player) % 4)
        owner[~known] = NOBODY
        if rotations is not None:
            owner = owner.reshape(b, d, d)
            for k in (1, 2, 3):
                sel = np.flatnonzero(rotations == k)
                if len(sel):
                    owner[sel] = np.rot90(owner[sel], k, axes=(1, 2))
            owner = owner.reshape(b, d * d)
        return known, owner, score[idx]


def _read(path: Path, outcome: bool = False, search_value: bool = False) -> dict[str, np.ndarray]:
    if not path.is_file():
        raise DataError(f"{path}: the shard is missing")
    try:
        if not zipfile.is_zipfile(path):  # else numpy would take it for a pickle
            raise DataError(f"{path}: corrupt or truncated shard (not an .npz archive)")
        with open_shard_file(path) as z:
            missing = sorted(set(REQUIRED) - set(z.files))
            if missing:
                raise DataError(f"{path}: not a korvex shard (no {', '.join(missing)} array)")
            names = list(REQUIRED)
            if outcome and {"owner", "score"} <= set(z.files):
                names += OUTCOME
            if TARGET in z.files:
                names.append(TARGET)
            if search_value and SEARCH_VALUE in z.files:
                names.append(SEARCH_VALUE)
            return {name: z[name] for name in names}
    except FileNotFoundError:
        raise DataError(f"{path}: the shard is missing") from None
    except DataError:
        raise
    except ShardError as e:
        raise DataError(str(e)) from None
    except OSError as e:
        if e.strerror:  # the system refused the read; the file may be sound
            raise DataError(f"{path}: unreadable shard ({e.strerror})") from e
        raise DataError(f"{path}: corrupt or truncated shard ({type(e).__name__}: {e})") from e
    except (ValueError, EOFError, KeyError, zipfile.BadZipFile, zlib.error) as e:
        raise DataError(f"{path}: corrupt or truncated shard ({type(e).__name__}: {e})") from e


def _check(path: Path, arrays: dict[str, np.ndarray]) -> int:
    """The shard's board side, after checking its arrays against each other."""
    policy = arrays["policy"]
    if policy.ndim != 2 or policy.shape[1] < 25:
        raise DataError(f"{path}: policy array of shape {policy.shape}")
    n, tiles = policy.shape
    dim = int(round(tiles**0.5))
    if dim * dim != tiles:
        raise DataError(f"{path}: {tiles} policy entries a position is not a square board")
    expected: dict[str, tuple[int, ...]] = {
        "inputs": (n, -(-5 * tiles // 8)),
        "legal": (n, -(-tiles // 8)),
        "value": (n, 4),
    }
    if "owner" in arrays:
        expected |= {"owner": (n, tiles), "score": (n, 4), "player": (n,), "game": (n,)}
    for name, shape in expected.items():
        a, dtype = arrays[name], np.dtype(REQUIRED.get(name) or OUTCOME[name])
        if a.shape != shape or a.dtype != dtype:
            raise DataError(
                f"{path}: {name} is {a.dtype} {a.shape}, expected {dtype} "
                f"{shape} for {n} positions on a board of side {dim}"
            )
    if policy.dtype != np.float32:
        raise DataError(f"{path}: policy is {policy.dtype}, expected float32")
    if SEARCH_VALUE in arrays:
        a = arrays[SEARCH_VALUE]
        if a.shape != (n, 4) or a.dtype != np.float32:
            raise DataError(
                f"{path}: {SEARCH_VALUE} is {a.dtype} {a.shape}, expected float32 ({n}, 4)"
            )
    for name in ("policy", "value", SEARCH_VALUE):
        if name not in arrays:
            continue
        a = arrays[name]
        bad = ~np.isfinite(a).all(axis=1) | (a < 0).any(axis=1)
        if bad.any():
            raise DataError(
                f"{path}: the {name} of position {int(np.argmax(bad))} holds a value "
                "that is not a number >= 0"
            )
        sums = a.sum(axis=1, dtype=np.float64)
        off = np.abs(sums - 1.0) > SUM_TOLERANCE
        if off.any():
            i = int(np.argmax(off))
            raise DataError(f"{path}: the {name} of position {i} sums to {sums[i]:.6f}, not 1")
    target = arrays.get(TARGET)
    if target is not None and (target.shape != (n,) or target.dtype != np.uint8):
        raise DataError(f"{path}: {TARGET} is {target.dtype} {target.shape}, expected uint8 ({n},)")
    legal = np.unpackbits(arrays["legal"], axis=1, count=tiles).astype(bool)
    stray = ((policy > 0) & ~legal).any(axis=1)
    if stray.any():
        i = int(np.argmax(stray))
        raise DataError(f"{path}: the policy of position {i} gives visits to an illegal tile")
    if "owner" in arrays:
        if (arrays["owner"] > NOBODY).any() or (arrays["player"] > 3).any():
            raise DataError(f"{path}: an owner or player array holds a seat above {NOBODY}")
    return dim


def _compact(
    dim: int, arrays: dict[str, np.ndarray], skip_forced: bool, outcome: bool = False
) -> dict:
    """One shard's rows with the policy made sparse (and forced positions left out)."""
    if skip_forced:
        counts = np.unpackbits(arrays["legal"], axis=1, count=dim * dim).sum(axis=1)
        arrays = {k: v[counts > 1] for k, v in arrays.items()}
    policy = arrays["policy"]
    rows, tiles = np.nonzero(policy)
    part = {
        "inputs": arrays["inputs"],
        "legal": arrays["legal"],
        "value": arrays["value"],
        "counts": np.bincount(rows, minlength=len(policy)),
        "tiles": tiles.astype(np.uint16),
        "shares": policy[rows, tiles],
    }
    if outcome:
        part |= _outcome_part(arrays)
    return part


def _outcome_part(arrays: dict[str, np.ndarray]) -> dict:
    """A shard's outcomes with one board per game (its positions' rows share it)."""
    n = len(arrays["value"])
    if "owner" not in arrays:
        return {
            "boards": np.zeros((0, arrays["policy"].shape[1]), dtype=np.uint8),
            "board_of": np.full(n, -1, dtype=np.int32),
            "player": np.zeros(n, dtype=np.uint8),
            "score": np.zeros((n, 4), dtype=np.int16),
        }
    owner, player, game = arrays["owner"], arrays["player"], arrays["game"]
    starts = np.flatnonzero(np.r_[True, game[1:] != game[:-1]]) if n else np.zeros(0, np.int64)
    first = owner[starts].astype(np.int64)
    mover = player[starts].astype(np.int64)[:, None]
    boards = np.where(first == NOBODY, NOBODY, (first + mover) % 4).astype(np.uint8)
    lengths = np.diff(np.r_[starts, n])
    return {
        "boards": boards,
        "board_of": np.repeat(np.arange(len(starts), dtype=np.int32), lengths),
        "player": player,
        "score": arrays["score"],
    }


def load_window(
    directories: Sequence[str | os.PathLike],
    positions: int,
    dim: int | None = None,
    any_dim: bool = False,
    skip_forced: bool = False,
    outcome: bool = False,
    search_value: float = 0.0,
    score_temperature: float = 0.0,
) -> dict[int, Window]:
    """The last ``positions`` positions of the directories' shards, by board side.

    Shards are taken newest first: the directories' last first, and within a
    directory in the reverse of its manifest's order. ``dim`` is the board
    side the network is meant for; a shard of another side is an error unless
    ``any_dim``. Positions a shard marks as no training target (its
    ``target`` array, written with the playout cap) are left out before the
    window is cut, so the window counts training positions; ``skip_forced``
    leaves out positions with one legal tile after it is cut, so the window
    may hold fewer positions.
    ``outcome`` reads the finished games' owners and scores too, where the
    shards hold them (``Window.outcome``). ``search_value`` W above 0 makes each
    position's value target (1 - W) x the payoff + W x its search value, where
    its shard holds search values; elsewhere the target stays the payoff.
    ``score_temperature`` T above 0 puts a softmax of the final scores at T in
    the payoff's place (its limit at 0), where the shard holds the scores.
    """
    if positions < 1:
        raise ValueError("the window holds at least one position")
    paths: list[Path] = []
    for directory in directories:
        try:
            paths += shard_paths(directory)
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise DataError(str(e) if str(directory) in str(e) else f"{directory}: {e}") from e
    parts: list[tuple[int, dict]] = []
    have = 0
    for path in reversed(paths):
        if have >= positions:
            break
        arrays = _read(path, outcome or score_temperature > 0, search_value > 0)
        side = _check(path, arrays)
        if dim is not None and side != dim and not any_dim:
            raise DataError(
                f"{path}: positions on a board of side {side}, but the network is for side "
                f"{dim} (--any-dim trains on other sides on purpose)"
            )
        if score_temperature > 0 and "score" in arrays:
            arrays["value"] = _soft_payoff(arrays["score"], score_temperature)
        if SEARCH_VALUE in arrays:
            searched = arrays.pop(SEARCH_VALUE)
            mixed = (1 - search_value) * arrays["value"] + search_value * searched
            arrays["value"] = mixed.astype(np.float32)
        if TARGET in arrays:  # the positions searched fast are played, never trained on
            kept = arrays.pop(TARGET) != 0
            arrays = {k: v[kept] for k, v in arrays.items()}
        keep = min(len(arrays["policy"]), positions - have)
        arrays = {k: v[len(v) - keep :] for k, v in arrays.items()}
        have += keep
        parts.append((side, _compact(side, arrays, skip_forced, outcome)))
    windows = {}
    for side in sorted({s for s, _ in parts}):
        mine = [p for s, p in reversed(parts) if s == side]
        window = _join(side, mine)
        if len(window):
            windows[side] = window
    if not windows:
        raise DataError(f"no positions to train on in {', '.join(map(str, directories))}")
    return windows


def _soft_payoff(score: np.ndarray, temperature: float) -> np.ndarray:
    """Each row's softmax of its scores at ``temperature``: equal scores get equal
    shares, as they share a first place in the payoff."""
    # Shifted before the division, so the largest is 0 at any temperature above 0 and
    # the others at worst -inf, whose share is 0.
    below = score.astype(np.float64) - score.max(axis=1, keepdims=True)
    with np.errstate(over="ignore"):
        e = np.exp(below / temperature)
    return (e / e.sum(axis=1, keepdims=True)).astype(np.float32)


def _join(dim: int, parts: list[dict]) -> Window:
    counts = np.concatenate([p["counts"] for p in parts])
    offsets = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    outcome = {}
    if parts and "boards" in parts[0]:
        first = np.cumsum([0] + [len(p["boards"]) for p in parts[:-1]])
        outcome = {
            "boards": np.concatenate([p["boards"] for p in parts]),
            "board_of": np.concatenate(
                [
                    np.where(p["board_of"] >= 0, p["board_of"] + f, -1)
                    for p, f in zip(parts, first, strict=True)
                ]
            ).astype(np.int32),
            "player": np.concatenate([p["player"] for p in parts]),
            "score": np.concatenate([p["score"] for p in parts]),
        }
    return Window(
        dim=dim,
        inputs=np.concatenate([p["inputs"] for p in parts]),
        legal=np.concatenate([p["legal"] for p in parts]),
        offsets=offsets,
        tiles=np.concatenate([p["tiles"] for p in parts]),
        shares=np.concatenate([p["shares"] for p in parts]).astype(np.float32),
        value=np.concatenate([p["value"] for p in parts]),
        **outcome,
    )
