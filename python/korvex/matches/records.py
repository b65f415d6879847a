"""Match records: ``DIR/matches.jsonl``, one JSON object per finished game.

A record is written as one whole line at once, so that a reader sees every
game finished so far; a writer killed in the middle of a line leaves a
truncated last line, which readers skip and the next writer cuts off.

Several commands may append to one file at once (a loop's evaluation and
``korvex play --run`` on the loop's folder), so game ids are given out by the
file itself: each append holds the file's own lock (``DIR/.matches.lock``,
held for that one append, never for a whole run as the folder's lock is),
reads the lines appended since it last looked, and writes its record under
the id after the largest in the file. A writer may mark its lines
(``"writer"``) so that they can be taken back later (``retract``) without
touching anyone else's: what a loop does with an evaluation it did not finish.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import os
import re
import stat
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

from korvex.runtime.files import atomic_write, parse_json
from korvex.runtime.folders import open_lock, open_regular, sync_folder

FORMAT = "korvex-match/1"
FILE = "matches.jsonl"
LOCK = ".matches.lock"
# How long an append waits for another's. Every holder keeps the lock for one
# append, or (rarely) for a rewrite or a rescan of the file: far less than this.
LOCK_WAIT = 30.0

# The start of every line written since the first version: the id is read from it
# without parsing the rest, so that a writer reads a long file in a fraction of its
# parse time. Any other line is parsed.
_LEADING_ID = re.compile(rb'\{"format":"korvex-match/1","game":(\d{1,18})[,}]')
_CHUNK = 1 << 20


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
            record = _parsed(line)
            if record is not None:
                yield record


def _parsed(line: bytes) -> dict | None:
    """The match record a line holds, None for anything else (bad JSON, too deeply nested,
    not UTF-8, another format)."""
    try:
        record = parse_json(line)
    except ValueError:
        return None
    return record if isinstance(record, dict) and record.get("format") == FORMAT else None


def _line_id(line: bytes) -> int | None:
    """The game id a line holds: -1 for a record without a usable one (none, or one past
    what ids reach), None for a line that holds no record."""
    leading = _LEADING_ID.match(line)
    if leading:
        return int(leading[1])
    record = _parsed(line)
    if record is None:
        return None
    game = record.get("game")
    usable = isinstance(game, int) and not isinstance(game, bool) and 0 <= game < 1 << 63
    return game if usable else -1


@dataclass
class _Seen:
    """What a writer has read of the file: its whole lines up to ``size``."""

    file: tuple[int, int] = (-1, -1)  # (device, inode)
    size: int = 0
    lines: int = 0
    top: int = -1  # the largest id; -1 for none
    unreadable: list[int] = field(default_factory=list)  # line numbers, from 1


class MatchWriter:
    """Appends records to ``directory/matches.jsonl``, each under the next free game id.

    Safe beside other writers of the same file, in this process or others: every
    ``write`` takes the file's lock (``LOCK``) for the moment it appends. The
    lines are marked with ``writer`` when one is given. A write that fails (a
    full disk, the lock held by another for ``LOCK_WAIT`` seconds) leaves the
    file as it was before the record, whole lines only, and raises the OSError
    naming the file; the id it would have taken is not used.
    ``unreadable``: the numbers of the lines that hold no record (readers skip
    them; ``korvex ratings`` refuses them), as last read.
    """

    def __init__(self, directory: str | os.PathLike, writer: str | None = None) -> None:
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.path = self.directory / FILE
        self.writer = writer
        self._fd = -1  # -1 while the file is not open: not made yet, or closed
        self._closed = False
        self._made = False
        self._seen = _Seen()
        try:
            os.close(open_lock(self.directory / LOCK))  # a folder it cannot write fails now
            if self.path.exists():
                self._open()
                self._read_on()  # the most of it before any lock: appends hold it briefly
        except OSError as e:
            self._close_quietly()
            raise self._about(e) from None

    @property
    def unreadable(self) -> list[int]:
        return list(self._seen.unreadable)

    def _about(self, error: OSError) -> OSError:
        return type(error)(error.errno, error.strerror, str(self.path))

    def _close_quietly(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def _open(self) -> None:
        flags = os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC
        self._close_quietly()
        created = not self.path.exists()
        self._fd = os.open(self.path, flags, 0o666)
        info = os.fstat(self._fd)
        if not stat.S_ISREG(info.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", str(self.path))
        self._seen = _Seen(file=(info.st_dev, info.st_ino))
        self._made = created  # its folder entry is synced with its first line

    def _read_on(self) -> None:
        """Reads the lines appended since last time (all of them if the file shrank)."""
        seen = self._seen
        if os.fstat(self._fd).st_size < seen.size:
            seen = self._seen = _Seen(file=seen.file)
        for line in _lines_from(self._fd, seen.size):
            seen.size += len(line)
            seen.lines += 1
            game = _line_id(line)
            if game is None:
                seen.unreadable.append(seen.lines)
            else:
                seen.top = max(seen.top, game)

    def _follow(self) -> None:
        """Under the lock: the file now at the path (a rewrite renames a new one into
        place), read up to its end, without a line that a killed writer left unfinished."""
        try:
            info = os.stat(self.path)
            same = self._fd >= 0 and (info.st_dev, info.st_ino) == self._seen.file
        except FileNotFoundError:
            same = False
        if not same:
            self._open()  # made here, under the lock, by the first record
        self._read_on()
        if os.fstat(self._fd).st_size > self._seen.size:
            os.ftruncate(self._fd, self._seen.size)

    def write(self, record: dict) -> int:
        """Writes the record under the next game id and returns that id."""
        if self._closed:
            raise ValueError(f"{self.path}: the writer is closed")
        try:
            with _file_lock(self.directory):
                self._follow()
                game = self._seen.top + 1
                marked = {**record, "game": game}
                if self.writer is not None:
                    marked["writer"] = self.writer
                self._append(json.dumps(marked, separators=(",", ":")).encode() + b"\n")
                self._seen.top = game
            if self._made:
                sync_folder(self.directory)
                self._made = False
        except OSError as e:
            raise self._about(e) from None
        return game

    def _append(self, line: bytes) -> None:
        try:
            done = 0
            while done < len(line):
                done += os.write(self._fd, line[done:])
        except OSError:
            with contextlib.suppress(OSError):  # a line cut short is taken back
                os.ftruncate(self._fd, self._seen.size)
            raise
        self._seen.size += len(line)
        self._seen.lines += 1

    def sync(self) -> None:
        """Makes the records written so far durable."""
        if self._fd < 0:
            return
        try:
            os.fsync(self._fd)
        except OSError as e:
            raise self._about(e) from None

    def close(self) -> None:
        """Syncs and closes the file."""
        self._closed = True
        if self._fd < 0:
            return
        fd, self._fd = self._fd, -1
        try:
            os.fsync(fd)
        except OSError as e:
            raise self._about(e) from None
        finally:
            os.close(fd)


def _lines_from(fd: int, start: int) -> Iterator[bytes]:
    """The whole lines of ``fd`` from byte ``start`` (a line's start) on, each with its
    newline; what follows the last newline is not a line yet."""
    end = os.fstat(fd).st_size
    carry = b""
    at = start
    while at < end:
        chunk = os.pread(fd, min(_CHUNK, end - at), at)
        if not chunk:
            return
        at += len(chunk)
        *lines, carry = (carry + chunk).split(b"\n")
        for line in lines:
            yield line + b"\n"


@contextlib.contextmanager
def _file_lock(directory: Path):
    """Holds the match file's lock; OSError (EAGAIN) when it stays held ``LOCK_WAIT`` s."""
    fd = open_lock(directory / LOCK)
    try:
        deadline = time.monotonic() + LOCK_WAIT
        pause = 0.001
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise OSError(
                        errno.EAGAIN,
                        f"another writer has held it for over {LOCK_WAIT:g} s",
                        str(directory / FILE),
                    ) from None
                time.sleep(pause)
                pause = min(pause * 2, 0.05)
        yield
    finally:
        os.close(fd)


def retract(directory: str | os.PathLike, after: int, mine: Callable[[dict], bool]) -> int:
    """Takes back the lines of ``directory/matches.jsonl`` from byte ``after`` on (from the
    start of the line it falls in) whose records ``mine`` claims, and returns how many.

    Every other line stays, in its order, whoever wrote it. The file is rewritten
    under its lock and renamed into place, so that a kill leaves either the old
    file or the new one, and a writer appending meanwhile waits and then appends
    to the new one.
    """
    directory = Path(directory)
    path = directory / FILE
    if not path.exists():
        return 0
    with _file_lock(directory), open_regular(path) as f:
        fd = f.fileno()
        start = _line_start(fd, min(after, os.fstat(fd).st_size))
        kept, taken = [], 0
        for line in _lines_from(fd, start):
            record = _parsed(line)
            if record is not None and mine(record):
                taken += 1
            else:
                kept.append(line)
        if taken:
            # What follows the last newline is a line a killed writer left: it goes too.
            atomic_write(path, lambda out: _copy(fd, start, out, kept))
    return taken


def _line_start(fd: int, offset: int) -> int:
    """The start of the line that byte ``offset`` falls in."""
    at = offset
    while at > 0:
        begin = max(0, at - 4096)
        newline = os.pread(fd, at - begin, begin).rfind(b"\n")
        if newline >= 0:
            return begin + newline + 1
        at = begin
    return 0


def _copy(fd: int, size: int, out, tail: list[bytes]) -> None:
    """The first ``size`` bytes of ``fd``, then the lines of ``tail``, into ``out``."""
    at = 0
    while at < size:
        chunk = os.pread(fd, min(_CHUNK, size - at), at)
        if not chunk:
            raise OSError(errno.EIO, "the file shrank while it was copied")
        out.write(chunk)
        at += len(chunk)
    out.writelines(tail)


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
