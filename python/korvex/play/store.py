"""What ``korvex play`` keeps on disk: the game in progress, and each finished game.

The game in progress is ``FOLDER/play.json`` (``FORMAT``), written whole after
every move (``atomic_write``: the old file or the new one, never a part), so
that whatever ends the server (Ctrl-C, a crash, the machine going down) the
last move made is kept, and ``korvex play --resume`` takes the game up. FOLDER
is the ``--run`` folder, else the user's own (``default_folder``). While a
server plays it holds FOLDER's play lock, so a second server cannot overwrite
the first one's game; the folder's own lock stays free for the loop or an
eval writing there meanwhile.

A finished game is appended to the run folder's match file, if there is one,
and only then is the save removed: a game is at every moment in one of the two
files. A game left for a new one is not recorded (the match file holds
finished games only, which ratings and show rely on) and its save goes.
"""

from __future__ import annotations

import contextlib
import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from korvex.runtime.files import read_stored, write_json
from korvex.runtime.folders import locked, remove_temporaries, temporary_pattern

FORMAT = "korvex-play/1"
FILE = "play.json"
LOCK = ".play.lock"

if TYPE_CHECKING:
    from korvex.matches.records import MatchWriter


class StoreError(ValueError):
    """A saved game that cannot be taken up, or a folder that cannot hold one."""


def default_folder() -> Path:
    """The user's own folder for the game in progress: ``$XDG_STATE_HOME/korvex/play``,
    ``~/.local/state/korvex/play`` without it (the state directory, kept across
    restarts, where it belongs by the base-directory convention)."""
    base = os.environ.get("XDG_STATE_HOME") or ""
    root = Path(base) if os.path.isabs(base) else Path.home() / ".local" / "state"
    return root / "korvex" / "play"


@dataclass(frozen=True)
class Saved:
    """A game in progress as saved: enough to build the same players and replay it."""

    dim: int
    seat: int
    players: tuple[str | None, ...]  # by seat, the names the players were built from
    temperature: float
    tiles: tuple[int, ...]

    def person_moves(self) -> int:
        """The tiles the person has laid: what a new game would throw away."""
        from korvex.game import Game

        game, count = Game(self.dim), 0
        for tile in self.tiles:
            count += game.current_player == self.seat
            game.apply(tile)
        return count

    def to_json(self) -> dict:
        return {
            "format": FORMAT,
            "dim": self.dim,
            "seat": self.seat,
            "players": list(self.players),
            "temperature": self.temperature,
            "tiles": list(self.tiles),
        }


def _saved(stored: dict, path: Path) -> Saved | None:
    """The stored object checked field by field (None for a game that is over);
    StoreError naming the file otherwise."""

    def bad(what: str) -> StoreError:
        return StoreError(f"{path}: not a saved korvex game ({what})")

    dim, seat, players = stored.get("dim"), stored.get("seat"), stored.get("players")
    temperature, tiles = stored.get("temperature"), stored.get("tiles")
    if type(dim) is not int or not 5 <= dim <= 32:
        raise bad("dim")
    if type(seat) is not int or not 0 <= seat <= 3:
        raise bad("seat")
    if (
        not isinstance(players, list)
        or len(players) != 4
        or any((p is None) != (k == seat) for k, p in enumerate(players))
        or not all(isinstance(p, str) and p for k, p in enumerate(players) if k != seat)
    ):
        raise bad("players")
    if not isinstance(temperature, (int, float)) or isinstance(temperature, bool):
        raise bad("temperature")
    if not math.isfinite(temperature) or temperature < 0:
        raise bad("temperature")
    if not isinstance(tiles, list) or not all(type(t) is int for t in tiles):
        raise bad("tiles")
    saved = Saved(dim, seat, tuple(players), float(temperature), tuple(tiles))
    try:
        over = _replayed(saved).is_terminal()
    except ValueError as e:
        raise bad(f"its moves do not replay: {e}") from None
    # Over: the server stopped between recording it and removing its save.
    return None if over else saved


def _replayed(saved: Saved):
    from korvex.game import Game

    last = saved.dim * saved.dim
    if any(not 0 <= t < last for t in saved.tiles):
        raise ValueError("a tile off the board")
    return Game.replay(saved.dim, list(saved.tiles))


class GameStore:
    """The folder of one server's game in progress, and the run folder it records in.

    Each method does its file work at once and is called from one writer thread
    at a time (the server's), in the order the game changed."""

    def __init__(self, folder: str | os.PathLike, run_dir: str | os.PathLike | None) -> None:
        self.folder = Path(folder)
        self.run_dir = Path(run_dir) if run_dir is not None else None
        self.path = self.folder / FILE
        self._matches: MatchWriter | None = None  # once a game is recorded

    @contextlib.contextmanager
    def held(self):
        """The folder's play lock for the block (FolderInUse if another server has it);
        temporaries a killed save left behind are removed."""
        if self.run_dir is None:  # the user's own folder, theirs alone
            try:
                self.folder.mkdir(mode=0o700, parents=True, exist_ok=True)
            except FileExistsError:
                raise StoreError(f"{self.folder}: not a directory") from None
        with locked(self.folder, "play", name=LOCK):
            remove_temporaries(self.folder, (temporary_pattern(FILE),))
            try:
                yield self
            finally:
                if self._matches is not None:
                    with contextlib.suppress(OSError):  # each record was synced when written
                        self._matches.close()

    def load(self) -> Saved | None:
        """The saved game, None if there is none; StoreError if it cannot be taken up."""
        try:
            stored = read_stored(self.path, FORMAT, "saved game", error=StoreError)
        except RecursionError:
            raise StoreError(f"{self.path}: unreadable saved game (nested too deeply)") from None
        return None if stored is None else _saved(stored, self.path)

    def save(self, saved: Saved) -> None:
        write_json(self.path, saved.to_json())

    def forget(self) -> None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)

    def record(self, record: dict) -> tuple[str, int]:
        """Appends a finished game to the run folder's match file: (the file, its id)."""
        from korvex.matches.records import MatchWriter

        assert self.run_dir is not None
        # One writer for the server's life: it reads on from where it was (others may
        # append meanwhile) instead of the whole file again for every game.
        if self._matches is None:
            self._matches = MatchWriter(self.run_dir)
        number = self._matches.write(record)
        self._matches.sync()
        return str(self._matches.path), number
