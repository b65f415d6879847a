"""Match records: ``DIR/matches.jsonl``, one JSON object per finished game.

A record is written as one whole line and flushed at once, so that a reader
sees every game finished so far; a writer killed in the middle of a line
leaves a truncated last line, which readers skip. Game ids stay unique within
a file: a new writer continues after the largest id already there.
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

FORMAT = "korvex-match/1"
FILE = "matches.jsonl"


def match_record(
    game: int,
    dim: int,
    seats,
    history,
    scores,
    payoff,
    temperature: float,
    opponent: str,
    model: str,
) -> dict:
    """The record of a finished game, in the file's key order."""
    return {
        "format": FORMAT,
        "game": int(game),
        "dim": int(dim),
        "seats": [str(s) for s in seats],
        "history": [[int(p), int(t)] for p, t in history],
        "scores": [int(s) for s in scores],
        "payoff": [float(p) for p in payoff],
        "temperature": float(temperature),
        "opponent": str(opponent),
        "model": str(model),
    }


def read_matches(path: str | os.PathLike) -> Iterator[dict]:
    """The records of a match file in order; a truncated or foreign line is skipped."""
    with open(path, "rb") as f:
        for line in f:
            if not line.endswith(b"\n"):
                return  # a line still being written, or cut short by a crash
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and record.get("format") == FORMAT:
                yield record


class MatchWriter:
    """Appends records to ``directory/matches.jsonl``, numbering games after those present."""

    def __init__(self, directory: str | os.PathLike) -> None:
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.path = self.directory / FILE
        self.next_game = 0
        if self.path.exists():
            ids = [r["game"] for r in read_matches(self.path) if isinstance(r.get("game"), int)]
            self.next_game = max(ids, default=-1) + 1
            self._end_cleanly()
        self._file = open(self.path, "ab")  # noqa: SIM115 - kept open for the whole match

    def _end_cleanly(self) -> None:
        """A truncated last line from an earlier crash is ended, so new lines stay whole."""
        with open(self.path, "rb+") as f:
            f.seek(0, os.SEEK_END)
            if f.tell() == 0:
                return
            f.seek(-1, os.SEEK_END)
            if f.read(1) != b"\n":
                f.write(b"\n")

    def write(self, record: dict) -> int:
        """Writes the record under the next game id and returns that id."""
        record = {**record, "game": self.next_game}
        self._file.write(json.dumps(record, separators=(",", ":")).encode() + b"\n")
        self._file.flush()
        self.next_game += 1
        return record["game"]

    def close(self) -> None:
        self._file.close()


@dataclass
class MatchGame:
    """A recorded match game, checked by replaying its moves."""

    game: int
    dim: int
    seats: list[str]
    moves: list[tuple[int, int]]
    scores: tuple[int, ...]
    payoff: tuple[float, ...]
    source: Path


def match_file(target: str | os.PathLike) -> Path | None:
    """The match file a ``show`` target names: the file itself, or the one in a directory."""
    target = Path(target)
    if target.is_dir():
        path = target / FILE
        return path if path.is_file() else None
    return target if target.name.endswith(".jsonl") and target.is_file() else None


def find_match(path: str | os.PathLike, game: int) -> MatchGame | None:
    """Game ``game`` of a match file, replayed by the engine; None if it is not there."""
    from korvex.game import Game

    for record in read_matches(path):
        if record.get("game") != game:
            continue
        try:
            dim = int(record["dim"])
            moves = [(int(p), int(t)) for p, t in record["history"]]
            scores = tuple(int(s) for s in record["scores"])
            seats = [str(s) for s in record["seats"]]
        except (KeyError, TypeError, ValueError) as e:
            raise ValueError(f"{path}: game {game} is not a whole match record ({e})") from None
        try:
            replayed = Game.replay(dim, [t for _, t in moves])
        except (TypeError, ValueError) as e:
            raise ValueError(f"{path}: game {game} does not replay: {e}") from None
        players = [p for p, _ in replayed.history]
        if (
            players != [p for p, _ in moves]
            or not replayed.is_terminal()
            or tuple(replayed.scores()) != scores
        ):
            raise ValueError(f"{path}: game {game} is incomplete or its scores disagree")
        payoff = tuple(float(p) for p in replayed.payoff())
        return MatchGame(game, dim, seats, moves, scores, payoff, Path(path))
    return None
