"""Match records: ``DIR/matches.jsonl``, one JSON object per finished game.

A record is written as one whole line at once, so that a reader sees every
game finished so far; a writer killed in the middle of a line leaves a
truncated last line, which readers skip and the next writer cuts off. Game ids
stay unique within a file: one writer at a time (the folder's lock), and a new
writer continues after the largest id already there.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import stat
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

from korvex.runtime.folders import open_regular, sync_folder

FORMAT = "korvex-match/1"
FILE = "matches.jsonl"


def _network(player: str):
    """The player parsed when it is a network (PATH or PATH@N), else None."""
    from korvex.matches.player_names import PlayerError, parse_player

    try:
        parsed = parse_player(player)
    except PlayerError:
        return None
    return parsed if parsed.is_network else None


def _file_name(path: str, folder: str | os.PathLike) -> str:
    path = os.path.realpath(path)
    root = os.path.realpath(folder)
    if os.path.commonpath([path, root]) == root:
        return Path(os.path.relpath(path, root)).as_posix()
    return path


def player_name(player: str, folder: str | os.PathLike) -> str:
    """How the match file in ``folder`` names a player, however its path was typed.

    A network (PATH, or PATH@N with the search) goes by its path relative to the
    folder when it lies inside (a loop's ``nets/net-0003.pt``), else by its
    absolute path, so that one network is one player in the file and in its
    ratings; a rule player by its name.
    """
    network = _network(player)
    if network is None or network.bundled or not os.path.isfile(network.path):
        return player
    return network.located(_file_name(network.path, folder))


def recorded_player(name: str, folder: str | os.PathLike) -> str:
    """A player as an older match file in ``folder`` may name it (by the path as it was
    typed, from wherever the command ran), as ``player_name`` names it now.

    An absolute path is named as ``player_name`` does. A relative one is taken as
    typed from the folder itself or from one of its parents (``k3/nets/net-0001.pt``
    for ``k3/matches.jsonl``): the longest tail of it that is a file in the folder.
    Anything else (a rule player, a network no longer there) keeps its name.
    """
    network = _network(name)
    if network is None:
        return name
    folder = Path(folder)
    if os.path.isabs(network.path):
        return player_name(name, folder)
    parts = Path(os.path.normpath(network.path)).parts
    for start in range(len(parts)):
        tail = Path(*parts[start:])
        if ".." not in tail.parts and (folder / tail).is_file():
            return network.located(tail.as_posix())
    return name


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
    with open_regular(path) as f:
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
    """Appends records to ``directory/matches.jsonl``, numbering games after those present.

    The caller holds the folder's lock (``folders.locked``): ids continue
    after those in the file, which only holds while nobody else appends. A
    write that fails (a full disk) leaves the file as it was before the
    record, whole lines only, and raises the OSError naming the file; the id
    it would have taken is not used.
    """

    def __init__(self, directory: str | os.PathLike) -> None:
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.path = self.directory / FILE
        self._fd = -1  # -1 once closed
        flags = os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC
        try:
            created = not self.path.exists()
            self._fd = os.open(self.path, flags, 0o666)
            if not stat.S_ISREG(os.fstat(self._fd).st_mode):
                raise OSError(errno.EINVAL, "not a regular file", str(self.path))
            self._size = self._end_cleanly()
            if created:
                sync_folder(self.directory)
        except OSError as e:
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1
            raise self._about(e) from None
        ids = [r["game"] for r in read_matches(self.path) if isinstance(r.get("game"), int)]
        self.next_game = max(ids, default=-1) + 1

    def _about(self, error: OSError) -> OSError:
        return type(error)(error.errno, error.strerror, str(self.path))

    def _end_cleanly(self) -> int:
        """Cuts a last line that a killed writer left without its newline (readers skip
        it), so that new lines stay whole; returns the file's size after."""
        size = os.fstat(self._fd).st_size
        end = size
        while end > 0:
            start = max(0, end - 4096)
            chunk = os.pread(self._fd, end - start, start)
            newline = chunk.rfind(b"\n")
            if newline >= 0:
                end = start + newline + 1
                break
            end = start
        if end != size:
            os.ftruncate(self._fd, end)
        return end

    def write(self, record: dict) -> int:
        """Writes the record under the next game id and returns that id."""
        record = {**record, "game": self.next_game}
        line = json.dumps(record, separators=(",", ":")).encode() + b"\n"
        try:
            done = 0
            while done < len(line):
                done += os.write(self._fd, line[done:])
        except OSError as e:
            with contextlib.suppress(OSError):  # a line cut short is taken back
                os.ftruncate(self._fd, self._size)
            raise self._about(e) from None
        self._size += len(line)
        self.next_game += 1
        return record["game"]

    def sync(self) -> None:
        """Makes the records written so far durable."""
        try:
            os.fsync(self._fd)
        except OSError as e:
            raise self._about(e) from None

    def close(self) -> None:
        """Syncs and closes the file."""
        if self._fd < 0:
            return
        fd, self._fd = self._fd, -1
        try:
            os.fsync(fd)
        except OSError as e:
            raise self._about(e) from None
        finally:
            os.close(fd)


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
