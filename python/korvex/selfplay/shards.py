"""Training data on disk: shards of positions and the run manifest.

A shard is an ``.npz`` file (readable with ``numpy.load`` alone) holding, for
N positions of whole games, the arrays documented in docs/formats.md,
"Training data". Positions are not taken from the workers' requests:
each game is rebuilt from its recorded moves by ``korvex._engine.replay``, which also
refuses a record that breaks the rules, so a shard only ever holds positions
that the rules produce.

Every file is written to a temporary name in the same directory and renamed
into place, so an interrupted run leaves whole shards and a manifest that
lists exactly them.
"""

from __future__ import annotations

import contextlib
import os
import zipfile
from dataclasses import dataclass, field
from itertools import chain
from pathlib import Path

import numpy as np

from korvex import _engine
from korvex.runtime.files import atomic_write, read_stored, utc_now, write_json
from korvex.runtime.folders import open_regular
from korvex.runtime.signals import signals_held
from korvex.settings import module_names

MANIFEST = "manifest.json"
FORMAT = "korvex-selfplay/1"
SHARD_PATTERN = "shard-{:06d}.npz"
ARRAYS = ("inputs", "legal", "policy", "value", "player", "tile", "game", "move")
# What the finished game says about each position, written only when asked
# for (readers that do not know them read the arrays above alone): "owner",
# uint8 (N, dim*dim), who covers each square at the end, in the mover's order
# like "value" (0 the player to move, 1 the next, ...) and NOBODY for an
# empty square; "score", int16 (N, 4), the four final scores in that order.
OUTCOME_ARRAYS = ("owner", "score")
NOBODY = 4
# Written only by runs with the playout cap: 1 for a position searched in full
# (a training position), 0 for one searched fast (played, kept so that the game
# replays whole, and left out of training). A shard without it trains on all.
TARGET = "target"
# Written only by runs that record search values: float32 (N, 4), the mean of
# the seats' values that each move's simulations backed up, in the mover's
# order like "value" and summing to 1 like it. A shard without it trains on
# the payoff alone.
SEARCH_VALUE = "search_value"
# How far from 1 a row of shares (a policy, a value) may sum.
SUM_TOLERANCE = 1e-3


class RecordError(ValueError):
    """A training record that cannot become training data."""


@dataclass
class GameData:
    """One game as arrays, plus what the run summary needs."""

    arrays: dict[str, np.ndarray]
    payoff: tuple[float, ...]
    scores: tuple[int, ...]

    @property
    def positions(self) -> int:
        return len(self.arrays["player"])


def game_arrays(record, dim: int, game_id: int, outcome: bool = False) -> GameData:
    """Turns one training record ``(history, search_policies, payoff)``, or with the
    playout cap ``(history, search_policies, payoff, targets)``, or with search values
    ``(history, search_policies, payoff, targets or None, values)``, into shard rows
    (with ``outcome``, also the OUTCOME_ARRAYS)."""
    try:
        history, policies, payoff, *rest = record
        history = [(int(p), int(t)) for p, t in history]
        policies = list(policies)
        payoff = tuple(float(v) for v in payoff)
        if len(rest) > 2:
            raise ValueError(f"{3 + len(rest)} parts")
        targets = values = None
        if rest and rest[0] is not None:
            if not isinstance(rest[0], (bytes, bytearray)):
                raise TypeError(f"targets must be bytes, got {type(rest[0]).__name__}")
            targets = np.frombuffer(rest[0], dtype=np.uint8)
        if len(rest) == 2:
            if not isinstance(rest[1], (bytes, bytearray)) or len(rest[1]) % 16:
                raise TypeError("search values must be bytes of four float32 a move")
            values = np.frombuffer(rest[1], dtype=np.float32).reshape(-1, 4)
    except (TypeError, ValueError) as e:
        raise RecordError(
            f"game {game_id}: not a (history, search_policies, payoff) record: {e}"
        ) from e
    n = len(history)
    if n == 0 or len(policies) != n or len(payoff) != 4:
        raise RecordError(
            f"game {game_id}: {n} moves, {len(policies)} search policies and {len(payoff)} payoffs"
        )
    if targets is not None and (len(targets) != n or np.any(targets > 1)):
        raise RecordError(f"game {game_id}: {n} moves but targets {bytes(targets)[:40]!r}")
    if values is not None:
        problem = _values_problem(values, n)
        if problem is not None:
            raise RecordError(f"game {game_id}: {problem}")
    try:
        inputs, legal, scores, replayed_payoff, finished = _engine.replay(history, dim)
    except (TypeError, ValueError) as e:
        raise RecordError(f"game {game_id}: {e}") from e
    if not finished:
        raise RecordError(f"game {game_id}: the recorded moves do not finish the game")
    if any(abs(a - b) > 1e-6 for a, b in zip(payoff, replayed_payoff, strict=True)):
        raise RecordError(f"game {game_id}: payoff {payoff} but the moves give {replayed_payoff}")
    tiles = dim * dim
    inputs_array = np.frombuffer(inputs, dtype=np.uint8).reshape(n, 5 * tiles)
    legal_array = np.frombuffer(legal, dtype=np.uint8).reshape(n, tiles)

    counts = np.fromiter((len(p) for p in policies), dtype=np.int64, count=n)
    try:
        pairs = np.array(list(chain.from_iterable(policies)), dtype=np.float64).reshape(-1, 2)
    except (TypeError, ValueError) as e:
        raise RecordError(f"game {game_id}: search policies are not (tile, fraction) pairs") from e
    rows = np.repeat(np.arange(n), counts)
    policy_tiles = pairs[:, 0]
    fractions = pairs[:, 1]
    if not np.all(
        (policy_tiles >= 0) & (policy_tiles < tiles) & (policy_tiles == np.floor(policy_tiles))
    ):
        raise RecordError(f"game {game_id}: a search policy names a tile off the board")
    policy_tiles = policy_tiles.astype(np.int64)
    if not np.all(np.isfinite(fractions) & (fractions >= 0)):
        raise RecordError(
            f"game {game_id}: a search policy holds a fraction that is not a number >= 0"
        )
    if not np.all(legal_array[rows, policy_tiles]):
        bad = int(rows[np.argmin(legal_array[rows, policy_tiles])])
        raise RecordError(f"game {game_id}: the search policy of move {bad} names an illegal tile")
    policy = np.zeros((n, tiles), dtype=np.float32)
    policy[rows, policy_tiles] = fractions
    sums = policy.sum(axis=1, dtype=np.float64)
    if not np.all(np.abs(sums - 1.0) < 1e-3):
        bad = int(np.argmax(np.abs(sums - 1.0)))
        raise RecordError(
            f"game {game_id}: the search policy of move {bad} sums to {sums[bad]:.6f}"
        )

    player = np.array([p for p, _ in history], dtype=np.uint8)
    tile = np.array([t for _, t in history], dtype=np.uint16)
    absolute = np.asarray(payoff, dtype=np.float32)
    value = absolute[(player[:, None].astype(np.int64) + np.arange(4)) % 4]
    arrays = {
        "inputs": np.packbits(inputs_array, axis=1),
        "legal": np.packbits(legal_array, axis=1),
        "policy": policy,
        "value": value,
        "player": player,
        "tile": tile,
        "game": np.full(n, game_id, dtype=np.uint32),
        "move": np.arange(n, dtype=np.uint16),
    }
    if outcome:
        arrays |= outcome_arrays(history, dim, player, scores)
    if targets is not None:
        arrays[TARGET] = targets.copy()
    if values is not None:
        arrays[SEARCH_VALUE] = values.copy()
    return GameData(arrays, payoff, tuple(scores))


def _values_problem(values: np.ndarray, n: int) -> str | None:
    """Why ``values`` are not search values of n positions, or None."""
    if values.shape != (n, 4):
        return f"{n} moves but search values of shape {values.shape}"
    bad = ~np.isfinite(values).all(axis=1) | (values < 0).any(axis=1)
    bad |= np.abs(values.sum(axis=1, dtype=np.float64) - 1.0) > SUM_TOLERANCE
    if bad.any():
        return f"the search value of move {int(np.argmax(bad))} is not shares summing to 1"
    return None


def outcome_arrays(history, dim: int, player: np.ndarray, scores) -> dict[str, np.ndarray]:
    """The OUTCOME_ARRAYS of a finished game's positions, from its (checked) moves."""
    board = np.frombuffer(
        _engine.Game.replay(dim, [t for _, t in history])._board(), dtype=np.uint8
    )
    seat = (np.arange(4)[None, :] + player[:, None].astype(np.int64)) % 4  # (n, 4) absolute
    # Absolute owner -> the mover's order: (owner - player) mod 4; 255 (empty) -> NOBODY.
    relative = (board[None, :].astype(np.int64) - player[:, None]) % 4
    owner = np.where(board[None, :] == 255, NOBODY, relative).astype(np.uint8)
    return {"owner": owner, "score": np.asarray(scores, dtype=np.int16)[seat]}


def write_shard(path: str | os.PathLike, arrays: dict[str, np.ndarray]) -> None:
    """An ``.npz`` written atomically; fast deflate, since most of a policy is zeros.

    Holds ARRAYS and those of OUTCOME_ARRAYS, TARGET and SEARCH_VALUE that ``arrays`` has."""
    optional = (*OUTCOME_ARRAYS, TARGET, SEARCH_VALUE)
    names = ARRAYS + tuple(name for name in optional if name in arrays)

    def write(f) -> None:
        with zipfile.ZipFile(f, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
            for name in names:
                with zf.open(f"{name}.npy", "w", force_zip64=True) as member:
                    np.lib.format.write_array(
                        member, np.ascontiguousarray(arrays[name]), allow_pickle=False
                    )

    atomic_write(Path(path), write)


class ShardError(ValueError):
    """A shard whose arrays are not what its manifest (or its own other arrays) say."""


# The most bytes one position takes in any array of a shard: a float32 policy over
# the largest board (32 x 32).
MAX_ROW_BYTES = 32 * 32 * 4


def listed_positions(path: str | os.PathLike) -> int | None:
    """The positions that the manifest next to a shard gives it; None if none lists it."""
    path = Path(path)
    try:
        manifest = read_manifest(path.parent)
    except ValueError:
        return None
    for shard in (manifest or {}).get("shards", []):
        if isinstance(shard, dict) and shard.get("file") == path.name:
            positions = shard.get("positions")
            return positions if isinstance(positions, int) else None
    return None


def check_sizes(archive: zipfile.ZipFile, path, positions: int | None) -> None:
    """Refuses a shard whose arrays are not the size they should be, before any is read.

    Each member's header gives its array's shape: every array must hold one row
    per position, the manifest's count when it lists the shard (else one count
    for all), rows of at most MAX_ROW_BYTES, and the member must be exactly its
    header and those bytes. So a shard of 4 MB whose member would unpack to
    4 GiB is refused without allocating it.
    """
    rows = positions
    for info in archive.infolist():
        if not info.filename.endswith(".npy"):
            continue
        name = info.filename[: -len(".npy")]
        try:
            with archive.open(info) as member:
                version = np.lib.format.read_magic(member)
                read_header = (
                    np.lib.format.read_array_header_1_0
                    if version == (1, 0)
                    else np.lib.format.read_array_header_2_0
                )
                shape, _, dtype = read_header(member)
                header = member.tell()
        except ValueError as e:  # damage to the archive itself is the caller's to name
            raise ShardError(f"{path}: the header of {name} is unreadable ({e})") from None
        if not shape:
            raise ShardError(f"{path}: {name} is not an array of positions")
        row = int(np.prod(shape[1:], dtype=np.int64)) * dtype.itemsize
        nbytes = shape[0] * row
        if rows is None:
            rows = shape[0]
        if shape[0] != rows or row > MAX_ROW_BYTES:
            listed = "its manifest lists" if positions is not None else "its other arrays hold"
            raise ShardError(
                f"{path}: {name} would unpack to {_size(nbytes)} for {shape[0]} positions; "
                f"{listed} {rows} positions"
            )
        if info.file_size != header + nbytes:
            raise ShardError(
                f"{path}: {name} is {_size(info.file_size)} unpacked, but its array "
                f"takes {_size(header + nbytes)}"
            )


def _size(n: int) -> str:
    if n < 1024:
        return f"{n} bytes"
    size = float(n)
    for unit in ("KiB", "MiB", "GiB"):
        size /= 1024
        if size < 1024 or unit == "GiB":
            break
    return f"{size:.1f} {unit}"


@contextlib.contextmanager
def open_shard_file(path: str | os.PathLike):
    """The ``np.load`` view of a shard, once ``check_sizes`` has passed it.

    OSError for a file that is missing or not a regular one, ShardError for
    arrays of the wrong size, and numpy's and zipfile's errors for a damaged
    archive, as ``np.load`` raises them.
    """
    with open_regular(path) as file:
        with zipfile.ZipFile(file) as archive:
            check_sizes(archive, path, listed_positions(path))
        file.seek(0)
        with np.load(file, allow_pickle=False) as z:
            yield z


def load_shard(path: str | os.PathLike) -> dict[str, np.ndarray]:
    with open_shard_file(path) as z:
        return {name: z[name] for name in z.files}


def unpack_inputs(arrays: dict[str, np.ndarray]) -> np.ndarray:
    """The ``inputs`` of a shard as booleans of shape (N, 5, dim, dim)."""
    tiles = arrays["policy"].shape[1]
    dim = int(round(tiles**0.5))
    n = len(arrays["inputs"])
    return (
        np.unpackbits(arrays["inputs"], axis=1, count=5 * tiles)
        .reshape(n, 5, dim, dim)
        .astype(bool)
    )


def unpack_legal(arrays: dict[str, np.ndarray]) -> np.ndarray:
    """The ``legal`` masks of a shard as booleans of shape (N, dim * dim)."""
    tiles = arrays["policy"].shape[1]
    return np.unpackbits(arrays["legal"], axis=1, count=tiles).astype(bool)


def read_manifest(directory: str | os.PathLike) -> dict | None:
    return read_stored(Path(directory) / MANIFEST, FORMAT, "manifest", "self-play manifest")


# The self-play module's names for settings that the command line and the
# manifest name otherwise; older manifests stored the module's names.
MODULE_SETTING_NAMES = module_names()


def run_settings(run: dict) -> dict:
    """A manifest run's settings under their command-line names, whichever names it used."""
    settings = dict(run.get("settings") or {})
    for old, new in MODULE_SETTING_NAMES.items():
        if old in settings:
            settings.setdefault(new, settings.pop(old))
    return settings


def shard_paths(target: str | os.PathLike) -> list[Path]:
    """The shards of a run directory (as its manifest lists them), or one shard file."""
    target = Path(target)
    if target.is_dir():
        manifest = read_manifest(target)
        if manifest is None:
            raise ValueError(f"{target}: no {MANIFEST} here; not a korvex self-play directory")
        return [target / shard["file"] for shard in manifest["shards"]]
    if not target.exists():
        raise FileNotFoundError(f"{target}: no such file or directory")
    return [target]


@dataclass
class RunTotals:
    games: int = 0
    positions: int = 0
    failed: int = 0
    bad_records: int = 0
    wins: list[float] = field(default_factory=lambda: [0.0] * 4)
    score_sums: list[int] = field(default_factory=lambda: [0] * 4)


class ShardWriter:
    """Collects finished games and writes them as whole shards, updating the manifest."""

    def __init__(
        self,
        directory: str | os.PathLike,
        dim: int,
        rep: int,
        shard_games: int,
        outcome: bool = False,
    ) -> None:
        if shard_games < 1:
            raise ValueError("a shard holds at least one game")
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        manifest = read_manifest(self.directory)
        if manifest is None:
            manifest = {
                "format": FORMAT,
                "dim": dim,
                "games": 0,
                "positions": 0,
                "shards": [],
                "runs": [],
            }
        elif manifest.get("dim") != dim:
            raise ValueError(
                f"{self.directory} holds games on a board of side {manifest.get('dim')}, not {dim}"
            )
        self.manifest = manifest
        self.dim = dim
        self.rep = rep
        self.shard_games = shard_games
        self.outcome = outcome  # write the OUTCOME_ARRAYS too
        self.next_game = 1 + max((s["last_game"] for s in manifest["shards"]), default=-1)
        self.next_shard = len(manifest["shards"])
        self._pending: list[GameData] = []
        self.totals = RunTotals()
        self.run: dict | None = None

    def begin_run(self, settings: dict, network: dict) -> None:
        self.run = {
            "started": utc_now(),
            "finished": None,
            "interrupted": False,
            "settings": settings,
            "network": network,
            "games": 0,
            "positions": 0,
            "failed_games": 0,
            "shards": [],
        }
        self.manifest["runs"].append(self.run)
        self._save_manifest()

    def add(self, record) -> GameData:
        """Adds one record; raises RecordError (nothing added) for one that cannot be used."""
        data = game_arrays(record, self.dim, self.next_game, self.outcome)
        self.next_game += 1
        self._pending.append(data)
        totals = self.totals
        totals.games += 1
        totals.positions += data.positions
        for seat in range(4):
            totals.wins[seat] += data.payoff[seat]
            totals.score_sums[seat] += data.scores[seat]
        if len(self._pending) >= self.shard_games:
            self.flush()
        return data

    def flush(self) -> None:
        with signals_held():
            self._flush()

    def _flush(self) -> None:
        if not self._pending:
            return
        games = self._pending
        names = ARRAYS + (OUTCOME_ARRAYS if self.outcome else ())
        arrays = {name: np.concatenate([g.arrays[name] for g in games]) for name in names}
        if any(TARGET in g.arrays for g in games):
            arrays[TARGET] = np.concatenate(
                [g.arrays.get(TARGET, np.ones(g.positions, np.uint8)) for g in games]
            )
        if any(SEARCH_VALUE in g.arrays for g in games):  # a game without: its payoff
            arrays[SEARCH_VALUE] = np.concatenate(
                [g.arrays.get(SEARCH_VALUE, g.arrays["value"]) for g in games]
            )
        name = SHARD_PATTERN.format(self.next_shard)
        write_shard(self.directory / name, arrays)
        self._pending = []
        self.next_shard += 1
        shard = {
            "file": name,
            "games": len(games),
            "positions": int(len(arrays["player"])),
            "first_game": int(games[0].arrays["game"][0]),
            "last_game": int(games[-1].arrays["game"][0]),
        }
        self.manifest["shards"].append(shard)
        self.manifest["games"] += shard["games"]
        self.manifest["positions"] += shard["positions"]
        if self.run is not None:
            self.run["shards"].append(name)
            self.run["games"] += shard["games"]
            self.run["positions"] += shard["positions"]
        self._save_manifest()

    def finish(self, failed: int, interrupted: bool) -> None:
        self.flush()
        if self.run is not None:
            self.run["finished"] = utc_now()
            self.run["failed_games"] = failed
            self.run["interrupted"] = interrupted
        self._save_manifest()

    def _save_manifest(self) -> None:
        write_json(self.directory / MANIFEST, self.manifest)
