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
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .data import shard_paths

REQUIRED = {
    "inputs": np.uint8,
    "legal": np.uint8,
    "policy": np.float32,
    "value": np.float32,
}
SUM_TOLERANCE = 1e-3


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
    value: np.ndarray  # float32 (N, 4), payoff shares, entry 0 the player to move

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
        policy = np.zeros((b, tiles), dtype=np.float32)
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


def _read(path: Path) -> dict[str, np.ndarray]:
    if not path.is_file():
        raise DataError(f"{path}: the shard is missing")
    try:
        if not zipfile.is_zipfile(path):  # else numpy would take it for a pickle
            raise DataError(f"{path}: corrupt or truncated shard (not an .npz archive)")
        with np.load(path, allow_pickle=False) as z:
            missing = sorted(set(REQUIRED) - set(z.files))
            if missing:
                raise DataError(f"{path}: not a korvex shard (no {', '.join(missing)} array)")
            return {name: z[name] for name in REQUIRED}
    except FileNotFoundError:
        raise DataError(f"{path}: the shard is missing") from None
    except DataError:
        raise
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
    expected = {
        "inputs": (n, -(-5 * tiles // 8)),
        "legal": (n, -(-tiles // 8)),
        "value": (n, 4),
    }
    for name, shape in expected.items():
        a = arrays[name]
        if a.shape != shape or a.dtype != REQUIRED[name]:
            raise DataError(
                f"{path}: {name} is {a.dtype} {a.shape}, expected {np.dtype(REQUIRED[name])} "
                f"{shape} for {n} positions on a board of side {dim}"
            )
    if policy.dtype != np.float32:
        raise DataError(f"{path}: policy is {policy.dtype}, expected float32")
    for name in ("policy", "value"):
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
    legal = np.unpackbits(arrays["legal"], axis=1, count=tiles).astype(bool)
    stray = ((policy > 0) & ~legal).any(axis=1)
    if stray.any():
        i = int(np.argmax(stray))
        raise DataError(f"{path}: the policy of position {i} gives visits to an illegal tile")
    return dim


def _compact(dim: int, arrays: dict[str, np.ndarray], skip_forced: bool) -> dict:
    """One shard's rows with the policy made sparse (and forced positions left out)."""
    if skip_forced:
        counts = np.unpackbits(arrays["legal"], axis=1, count=dim * dim).sum(axis=1)
        arrays = {k: v[counts > 1] for k, v in arrays.items()}
    policy = arrays["policy"]
    rows, tiles = np.nonzero(policy)
    return {
        "inputs": arrays["inputs"],
        "legal": arrays["legal"],
        "value": arrays["value"],
        "counts": np.bincount(rows, minlength=len(policy)),
        "tiles": tiles.astype(np.uint16),
        "shares": policy[rows, tiles],
    }


def load_window(
    directories: list[str | os.PathLike],
    positions: int,
    dim: int | None = None,
    any_dim: bool = False,
    skip_forced: bool = False,
) -> dict[int, Window]:
    """The last ``positions`` positions of the directories' shards, by board side.

    Shards are taken newest first: the directories' last first, and within a
    directory in the reverse of its manifest's order. ``dim`` is the board
    side the network is meant for; a shard of another side is an error unless
    ``any_dim``. ``skip_forced`` leaves out positions with one legal tile
    after the window is cut, so the window may hold fewer positions.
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
        arrays = _read(path)
        side = _check(path, arrays)
        if dim is not None and side != dim and not any_dim:
            raise DataError(
                f"{path}: positions on a board of side {side}, but the network is for side "
                f"{dim} (--any-dim trains on other sides on purpose)"
            )
        keep = min(len(arrays["policy"]), positions - have)
        arrays = {k: v[len(v) - keep :] for k, v in arrays.items()}
        have += keep
        parts.append((side, _compact(side, arrays, skip_forced)))
    windows = {}
    for side in sorted({s for s, _ in parts}):
        mine = [p for s, p in reversed(parts) if s == side]
        window = _join(side, mine)
        if len(window):
            windows[side] = window
    if not windows:
        raise DataError(f"no positions to train on in {', '.join(map(str, directories))}")
    return windows


def _join(dim: int, parts: list[dict]) -> Window:
    counts = np.concatenate([p["counts"] for p in parts])
    offsets = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    return Window(
        dim=dim,
        inputs=np.concatenate([p["inputs"] for p in parts]),
        legal=np.concatenate([p["legal"] for p in parts]),
        offsets=offsets,
        tiles=np.concatenate([p["tiles"] for p in parts]),
        shares=np.concatenate([p["shares"] for p in parts]).astype(np.float32),
        value=np.concatenate([p["value"] for p in parts]),
    )
