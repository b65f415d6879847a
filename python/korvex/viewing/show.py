"""Finding a recorded game and showing it in the terminal; pictures live in ``pictures``."""

from __future__ import annotations

import contextlib
import os
import zipfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from korvex import _engine
from korvex.matches.levels import LEVELS, PERSON
from korvex.selfplay.shards import ARRAYS, ShardError, open_shard_file, read_manifest, shard_paths
from korvex.viewing.pictures import NAMES, write_animation, write_png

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
    seats: list[str] | None = None  # the players' names, for a match game

    def owners(self, upto: int | None = None) -> np.ndarray:
        """The board after the first ``upto`` moves: 0 empty, p + 1 for player p."""
        board = np.zeros(self.dim * self.dim, dtype=np.uint8)
        for player, tile in self.moves[:upto]:
            board[tile] = player + 1
        return board.reshape(self.dim, self.dim)


@contextlib.contextmanager
def open_shard(path: Path):
    """The arrays of one shard; ValueError naming the file for anything that is not one."""
    with contextlib.ExitStack() as stack:
        try:
            z = stack.enter_context(open_shard_file(path))
        except ShardError:
            raise
        except (ValueError, OSError, zipfile.BadZipFile, EOFError) as e:
            if isinstance(e, FileNotFoundError):
                raise ValueError(f"{path}: no such file (listed in the manifest)") from None
            if isinstance(e, OSError) and e.strerror:  # a folder or a FIFO in its place
                raise ValueError(f"{path}: {e.strerror}") from None
            raise ValueError(f"{path}: not a korvex shard") from None
        if not set(ARRAYS) <= set(z.files):
            raise ValueError(f"{path}: not a korvex shard")
        try:
            yield z
        except (ValueError, zipfile.BadZipFile, EOFError) as e:
            raise ValueError(f"{path}: damaged shard ({e})") from None


def _match_game(path: Path, game: int, target) -> RecordedGame:
    from korvex.matches.records import find_match

    found = find_match(path, game)
    if found is None:
        raise LookupError(f"no game {game} in {target}")
    return RecordedGame(
        found.game, found.dim, found.moves, found.payoff, found.scores, path, found.seats
    )


def _checked_game(path: Path, game: int, dim: int, player, tile, value) -> RecordedGame:
    """A game from its rows (in move order), checked by replaying it."""
    moves = list(zip(player.tolist(), tile.tolist(), strict=True))
    try:
        _, _, scores, payoff, finished = _engine.replay(moves, dim)
    except ValueError as e:
        raise ValueError(f"{path}: game {game} does not replay: {e}") from e
    first = moves[0][0]
    recorded = tuple(float(value[(p - first) % 4]) for p in range(4))
    if not finished or any(abs(a - b) > 1e-6 for a, b in zip(recorded, payoff, strict=True)):
        raise ValueError(f"{path}: game {game} is incomplete or its values disagree with its moves")
    return RecordedGame(game, dim, moves, tuple(payoff), tuple(scores), Path(path))


def _shard_games(path: Path, wanted: int | None = None):
    """The games of one shard (only game ``wanted`` if given), in id order."""
    with open_shard(path) as z:
        ids = z["game"]
        rows = np.flatnonzero(ids == wanted) if wanted is not None else np.arange(len(ids))
        order = rows[np.lexsort((z["move"][rows], ids[rows]))]
        ids = ids[order]
        player = z["player"][order].astype(int)
        tile = z["tile"][order].astype(int)
        value = z["value"][order]
        dim = int(round(z["policy"].shape[1] ** 0.5))
    if not len(ids):
        return
    starts = np.flatnonzero(np.r_[True, ids[1:] != ids[:-1]])
    ends = [*starts[1:], len(ids)]
    for start, end in zip(starts, ends, strict=True):
        game = int(ids[start])
        yield _checked_game(path, game, dim, player[start:end], tile[start:end], value[start])


def find_game(target: str | os.PathLike, game: int) -> RecordedGame:
    """The game with id ``game`` from a run directory, a shard or a match file; checked by
    replaying it. A directory's shards come before its match games (``DIR/matches.jsonl``)."""
    from korvex.matches.records import match_file

    matches = match_file(target)
    if matches is not None and (matches == Path(target) or read_manifest(target) is None):
        return _match_game(matches, game, target)
    if Path(target).is_dir() and read_manifest(target) is None:
        folders = selfplay_folders(target)
        if folders:
            raise LookupError(
                f"{target} holds the self-play games of {len(folders)} iteration(s), each "
                f"numbered from 0: name one, e.g. {folders[-1]}"
            )
    for path in shard_paths(target):
        for found in _shard_games(path, game):
            return found
    if matches is not None:
        return _match_game(matches, game, target)
    raise LookupError(f"no game {game} in {target}")


def list_games(target: str | os.PathLike) -> list[tuple[str, list[RecordedGame]]]:
    """Every game of a run directory, a shard or a match file, as (source, games) sections.

    Self-play games are checked by replaying them; match games are listed as
    recorded (``find_game`` replays one when it is shown).
    """
    from korvex.matches.records import match_file, read_matches

    matches = match_file(target)
    sections = []
    folders = selfplay_folders(target) if Path(target).is_dir() else []
    if folders and read_manifest(target) is None:
        for folder in folders:
            games = [game for path in shard_paths(folder) for game in _shard_games(path)]
            sections.append((f"self-play games ({folder})", games))
    elif matches is None or (matches != Path(target) and read_manifest(target) is not None):
        games = [game for path in shard_paths(target) for game in _shard_games(path)]
        sections.append(("self-play games", games))
    if matches is not None:
        games = [_listed_match(matches, record) for record in read_matches(matches)]
        sections.append((f"match games ({matches})", games))
    return sections


def selfplay_folders(target: str | os.PathLike) -> list[Path]:
    """The self-play directories of a loop folder (``selfplay/iter-*``), or of its
    ``selfplay`` folder itself, in iteration order; none for any other folder."""
    target = Path(target)
    parent = target / "selfplay" if (target / "selfplay").is_dir() else target
    return sorted(
        folder
        for folder in parent.glob("iter-*")
        if folder.is_dir() and read_manifest(folder) is not None
    )


def _listed_match(path: Path, record: dict) -> RecordedGame:
    try:
        moves = [(int(p), int(t)) for p, t in record["history"]]
        return RecordedGame(
            int(record["game"]),
            int(record["dim"]),
            moves,
            tuple(float(v) for v in record["payoff"]),
            tuple(int(v) for v in record["scores"]),
            path,
            [str(name) for name in record["seats"]] if "seats" in record else None,
        )
    except (KeyError, TypeError, ValueError) as e:
        game = record.get("game")
        raise ValueError(f"{path}: game {game} is not a whole match record ({e})") from None


def winners(game: RecordedGame) -> list[int]:
    best = max(game.payoff)
    return [p for p in range(4) if game.payoff[p] == best]


def list_lines(games: list[RecordedGame]) -> list[str]:
    """A table: each game's id, moves, scores by seat and winner (a shared win names all),
    and for match games the players by seat."""
    named = any(game.seats for game in games)
    head = f"{'game':>6} {'moves':>5}  {'scores (red blue yellow green)':<30}  winner"
    lines = [head + ("  players (red, blue, yellow, green)" if named else "")]
    for game in games:
        scores = " ".join(f"{s:>5}" for s in game.scores)
        won = winners(game)
        winner = ", ".join(NAMES[p] for p in won) + (" (shared)" if len(won) > 1 else "")
        line = f"{game.game:>6} {len(game.moves):>5}  {scores:<30}  {winner}"
        if named:
            line = f"{line:<{len(head)}}  " + ", ".join(game.seats or ["?"] * 4)
        lines.append(line)
    return lines


def game_positions(game: RecordedGame) -> dict[str, np.ndarray]:
    """The shard rows of ``game`` in move order: ``policy``, ``value``, ``inputs`` (unpacked)."""
    with open_shard(game.source) as z:
        rows = np.flatnonzero(z["game"] == game.game)
        rows = rows[np.argsort(z["move"][rows], kind="stable")]
        arrays = {name: z[name][rows] for name in ("policy", "value", "inputs")}
    tiles = game.dim * game.dim
    arrays["inputs"] = np.unpackbits(arrays["inputs"], axis=1, count=5 * tiles).reshape(
        len(rows), 5, game.dim, game.dim
    )
    return arrays


def board_text(owners: np.ndarray, colour: bool) -> str:
    lines = []
    for row in owners:
        if colour:
            lines.append("".join(f"{ANSI[v]}  " for v in row) + "\x1b[0m")
        else:
            lines.append(" ".join(LETTERS[v] for v in row))
    return "\n".join(lines)


def seat_names(seats: list[str]) -> list[str]:
    """How a summary names the players of a game's seats: a person's seat as the person's
    (a game played in ``korvex play``), a level's player with its level."""
    levels = {known.player: known for known in LEVELS}
    named = []
    for name in seats:
        if name == PERSON:
            named.append("the person (korvex play)")
        elif name in levels:
            named.append(f"{name} (level {name}: {levels[name].label})")
        else:
            named.append(name)
    return named


def summary_lines(game: RecordedGame) -> list[str]:
    owners = game.owners()
    lines = [
        f"game {game.game} from {game.source}: "
        f"{len(game.moves)} moves on a {game.dim}x{game.dim} board"
    ]
    seats = seat_names(game.seats) if game.seats else None
    if game.seats and PERSON in game.seats:
        person = game.seats.index(PERSON)
        others = sorted({n for n in game.seats if n != PERSON})
        lines[0] += (
            f", played by the person as {NAMES[person]} (seat {person}) against "
            + ", ".join(others)
        )
    for p in range(4):
        squares = int((owners == p + 1).sum())
        name = f" {seats[p]}," if seats else ""
        lines.append(
            f"  player {p} ({NAMES[p]}, {LETTERS[p + 1]}):{name} {squares} squares, "
            f"score {game.scores[p]}, payoff {game.payoff[p]:g}"
        )
    return lines


__all__ = [
    "RecordedGame",
    "board_text",
    "find_game",
    "game_positions",
    "list_games",
    "list_lines",
    "open_shard",
    "summary_lines",
    "write_animation",
    "write_png",
]
