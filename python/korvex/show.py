"""Showing a recorded game: the final board in the terminal, as a PNG, or as an animation."""

from __future__ import annotations

import contextlib
import os
import zipfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import _engine
from .data import ARRAYS, atomic_write, read_manifest, shard_paths
from .png import apng_bytes, png_bytes

COLOURS = np.array(
    [
        (245, 245, 245),  # empty
        (215, 48, 39),  # player 0, red
        (44, 110, 200),  # player 1, blue
        (240, 190, 30),  # player 2, yellow
        (60, 160, 70),  # player 3, green
    ],
    dtype=np.uint8,
)
GRID = np.array((190, 190, 190), dtype=np.uint8)
NAMES = ("red", "blue", "yellow", "green")
LETTERS = ".RBYG"
ANSI = ("\x1b[47m", "\x1b[41m", "\x1b[44m", "\x1b[43m", "\x1b[42m")


@dataclass
class RecordedGame:
    game: int
    dim: int
    moves: list[tuple[int, int]]  # (player, tile) in the order played
    payoff: tuple[float, ...]
    scores: tuple[int, ...]
    source: Path

    def owners(self, upto: int | None = None) -> np.ndarray:
        """The board after the first ``upto`` moves: 0 empty, p + 1 for player p."""
        board = np.zeros(self.dim * self.dim, dtype=np.uint8)
        for player, tile in self.moves[:upto]:
            board[tile] = player + 1
        return board.reshape(self.dim, self.dim)


@contextlib.contextmanager
def open_shard(path: Path):
    """The arrays of one shard; ValueError naming the file for anything that is not one."""
    try:
        z = np.load(path, allow_pickle=False)
    except (ValueError, OSError, zipfile.BadZipFile, EOFError) as e:
        if isinstance(e, FileNotFoundError):
            raise ValueError(f"{path}: no such file (listed in the manifest)") from None
        raise ValueError(f"{path}: not a korvex shard") from None
    if not isinstance(z, np.lib.npyio.NpzFile):
        raise ValueError(f"{path}: not a korvex shard")
    with z:
        if not set(ARRAYS) <= set(z.files):
            raise ValueError(f"{path}: not a korvex shard")
        try:
            yield z
        except (ValueError, zipfile.BadZipFile, EOFError) as e:
            raise ValueError(f"{path}: damaged shard ({e})") from None


def _match_game(path: Path, game: int, target) -> RecordedGame:
    from .matches import find_match

    found = find_match(path, game)
    if found is None:
        raise LookupError(f"no game {game} in {target}")
    return RecordedGame(found.game, found.dim, found.moves, found.payoff, found.scores, path)


def find_game(target: str | os.PathLike, game: int) -> RecordedGame:
    """The game with id ``game`` from a run directory, a shard or a match file; checked by
    replaying it. A directory's shards come before its match games (``DIR/matches.jsonl``)."""
    from .matches import match_file

    matches = match_file(target)
    if matches is not None and (matches == Path(target) or read_manifest(target) is None):
        return _match_game(matches, game, target)
    for path in shard_paths(target):
        with open_shard(path) as z:
            ids = z["game"]
            rows = np.flatnonzero(ids == game)
            if rows.size == 0:
                continue
            order = rows[np.argsort(z["move"][rows], kind="stable")]
            player = z["player"][order].astype(int)
            tile = z["tile"][order].astype(int)
            value = z["value"][order[0]]
            tiles = z["policy"].shape[1]
        dim = int(round(tiles**0.5))
        moves = list(zip(player.tolist(), tile.tolist(), strict=True))
        try:
            _, _, scores, payoff, finished = _engine.replay(moves, dim)
        except ValueError as e:
            raise ValueError(f"{path}: game {game} does not replay: {e}") from e
        first = moves[0][0]
        recorded = tuple(float(value[(p - first) % 4]) for p in range(4))
        if not finished or any(abs(a - b) > 1e-6 for a, b in zip(recorded, payoff, strict=True)):
            raise ValueError(
                f"{path}: game {game} is incomplete or its values disagree with its moves"
            )
        return RecordedGame(game, dim, moves, tuple(payoff), tuple(scores), Path(path))
    if matches is not None:
        return _match_game(matches, game, target)
    raise LookupError(f"no game {game} in {target}")


def board_text(owners: np.ndarray, colour: bool) -> str:
    lines = []
    for row in owners:
        if colour:
            lines.append("".join(f"{ANSI[v]}  " for v in row) + "\x1b[0m")
        else:
            lines.append(" ".join(LETTERS[v] for v in row))
    return "\n".join(lines)


def summary_lines(game: RecordedGame) -> list[str]:
    owners = game.owners()
    lines = [
        f"game {game.game} from {game.source}: "
        f"{len(game.moves)} moves on a {game.dim}x{game.dim} board"
    ]
    for p in range(4):
        squares = int((owners == p + 1).sum())
        lines.append(
            f"  player {p} ({NAMES[p]}, {LETTERS[p + 1]}): {squares} squares, "
            f"score {game.scores[p]}, payoff {game.payoff[p]:g}"
        )
    return lines


def render(owners: np.ndarray, cell: int) -> np.ndarray:
    """RGB pixels: ``cell`` pixels a tile, one-pixel grid lines."""
    dim = owners.shape[0]
    size = dim * (cell + 1) + 1
    image = np.empty((size, size, 3), dtype=np.uint8)
    image[:] = GRID
    for r in range(dim):
        for c in range(dim):
            y, x = 1 + r * (cell + 1), 1 + c * (cell + 1)
            image[y : y + cell, x : x + cell] = COLOURS[owners[r, c]]
    return image


def write_png(game: RecordedGame, path: str | os.PathLike, cell: int = 20) -> None:
    data = png_bytes(render(game.owners(), cell))
    atomic_write(Path(path), lambda f: f.write(data))


def write_animation(
    game: RecordedGame, path: str | os.PathLike, cell: int = 20, delay_ms: int = 60
) -> None:
    """An APNG: the empty board, then one frame per move, the final board held for two seconds."""
    first = render(game.owners(0), cell)
    patches = []
    for player, tile in game.moves:
        r, c = divmod(tile, game.dim)
        patch = np.empty((cell, cell, 3), dtype=np.uint8)
        patch[:] = COLOURS[player + 1]
        patches.append((1 + c * (cell + 1), 1 + r * (cell + 1), patch))
    data = apng_bytes(first, patches, delay_ms=delay_ms, hold_ms=2000)
    atomic_write(Path(path), lambda f: f.write(data))
