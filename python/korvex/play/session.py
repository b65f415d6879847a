"""One person against three players: the game in progress, its moves and what the page sees.

A ``Session`` is changed on one thread only (the server's event loop). A
player thinks on a copy of the game elsewhere; its answer comes back with the
``Turn`` it was asked for and counts only while that turn is still the one in
progress, so a new game or a taken-back tile never takes a stale answer.
Every refusal is a ``Refused`` (an HTTP status and one line for the person),
raised before anything changes.
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from dataclasses import dataclass

from korvex.game import Game
from korvex.game.pieces import walk
from korvex.matches.levels import PERSON
from korvex.play.placing import PlacementError, check_tiles, lay, placements
from korvex.play.store import Saved
from korvex.viewing.pictures import NAMES


class Refused(ValueError):
    """A request the session will not carry out; nothing changed."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


@dataclass(frozen=True)
class Turn:
    """Which question a thinking player answers: game ``number`` at ``moves`` moves."""

    number: int
    moves: int
    seat: int


def last_move_of(dim: int, history, seat: int) -> int | None:
    """The number of moves before ``seat``'s last piece began (complete or not), or None if
    it has laid none."""
    story = walk(dim, [t for _, t in history])
    for laid in reversed(story.pieces):
        if laid.player == seat:
            return laid.moves[0]
    return None


def places(scores) -> list[int]:
    """1 for the best score; equal scores share a place, the next place is skipped."""
    return [1 + sum(other > s for other in scores) for s in scores]


class Session:
    """A game between the person at ``seat`` and ``players`` (None at the person's seat)."""

    def __init__(
        self,
        dim: int,
        seat: int,
        players: list,
        temperature: float = 0.0,
        tiles: Sequence[int] = (),
    ) -> None:
        if not 0 <= seat <= 3 or players[seat] is not None:
            raise ValueError(f"the person's seat must be 0 to 3, got {seat}")
        self.dim = dim
        self.seat = seat
        self.players = players
        self.names = [PERSON if p is None else str(p.name) for p in players]
        self.temperature = temperature
        self.number = 0
        self.version = 0
        self._placed: tuple[int, list] | None = None
        self._start(tiles)

    def _start(self, tiles: Sequence[int] = ()) -> None:
        """A game from the start, or from ``tiles`` (a saved game taken up; not over)."""
        self.game = Game.replay(self.dim, list(tiles)) if tiles else Game(self.dim)
        self.estimates: dict[int, dict] = {}
        self.thinking: tuple[Turn, float] | None = None
        self.failure: str | None = None
        self.result: dict | None = None
        self._changed()

    def _changed(self) -> None:
        self.version += 1

    # -- what the person asks ---------------------------------------------------

    def _person_to_move(self) -> None:
        if self.game.is_terminal():
            raise Refused(409, "the game is over: start a new game")
        if self.failure is not None:
            raise Refused(409, f"the game cannot go on: {self.failure}")
        mover = self.game.current_player
        if mover != self.seat:
            raise Refused(409, f"it is {NAMES[mover]}'s turn, not yours")

    def move(self, tile) -> None:
        """Lays one tile of the person's piece."""
        if isinstance(tile, bool) or not isinstance(tile, int):
            raise Refused(400, f"tile must be an integer, got {type(tile).__name__}")
        last = self.dim * self.dim - 1
        if not 0 <= tile <= last:
            raise Refused(
                400,
                f"tile {tile} is off the board: tiles are 0 to {last} on a "
                f"{self.dim}x{self.dim} board",
            )
        self._person_to_move()
        row, column = divmod(tile, self.dim)
        if tile not in self.game.legal_tiles():
            raise Refused(409, f"tile {tile} (row {row}, column {column}) is not legal now")
        self.game.apply(tile)
        self._after_move()

    def place(self, tiles) -> None:
        """Lays a whole piece of the person's: all of ``tiles`` or, if any is refused, none."""
        try:
            check_tiles(self.dim, tiles)
            self._person_to_move()
            self.game = lay(self.game, tiles)
        except PlacementError as e:
            raise Refused(e.status, str(e)) from None
        self._after_move()

    def take_back(self) -> None:
        """Takes back the last tile of the person's unfinished piece; with none, the person's
        whole last move and every move after it, back to the person's turn. A player thinking
        meanwhile is not waited for: its answer no longer counts."""
        if self.game.is_terminal():
            raise Refused(409, "the game is over: start a new game")
        if self.failure is not None:
            raise Refused(409, f"the game cannot go on: {self.failure}")
        tiles = [t for _, t in self.game.history]
        back: int | None = len(tiles) - 1
        if self.game.current_player != self.seat or not self.game.turn_tiles:
            back = last_move_of(self.dim, self.game.history, self.seat)
        if back is None:
            raise Refused(409, "you have laid no piece yet: there is nothing to take back")
        self.game = Game.replay(self.dim, tiles[:back])
        self.thinking = None
        self._changed()

    def seat_players(self, players: list) -> None:
        """Other players for the three other seats (None at the person's), from the next
        game on; their names as ``players`` tells them."""
        if len(players) != 4 or players[self.seat] is not None:
            raise ValueError("players must hold four seats, None at the person's")
        self.players = players
        self.names = [PERSON if p is None else str(p.name) for p in players]

    def saved(self) -> Saved:
        """The game as ``korvex play --resume`` takes it up: the players by the names they
        were built from (a player's name is one that builds it again)."""
        names = tuple(None if k == self.seat else n for k, n in enumerate(self.names))
        tiles = tuple(t for _, t in self.game.history)
        return Saved(self.dim, self.seat, names, float(self.temperature), tiles)

    def person_moves(self) -> int:
        """The tiles the person has laid in this game."""
        return sum(p == self.seat for p, _ in self.game.history)

    def new_game(self) -> None:
        """Leaves the game in progress (unrecorded unless over) and starts another."""
        self.number += 1
        self._start()

    # -- the other players --------------------------------------------------------

    def machine_turn(self) -> Turn | None:
        """The turn a player should think about now, if any (none while one thinks)."""
        if self.thinking or self.failure or self.game.is_terminal():
            return None
        mover = self.game.current_player
        if mover == self.seat:
            return None
        return Turn(self.number, len(self.game.history), mover)

    def begin_thinking(self, turn: Turn):
        """Marks ``turn`` as being thought about; returns the player and a copy to think on."""
        self.thinking = (turn, time.monotonic())
        self._changed()
        return self.players[turn.seat], self.game.copy()

    def asks(self, turn: Turn) -> bool:
        """Whether an answer for ``turn`` is still wanted."""
        return (
            self.thinking is not None
            and self.thinking[0] == turn
            and turn.number == self.number
            and turn.moves == len(self.game.history)
        )

    def answered(self, turn: Turn, tile: int, estimates: dict | None) -> bool:
        """A player's tile for ``turn``; False (and no change) if that turn is gone."""
        if not self.asks(turn):
            return False
        self.thinking = None
        name = self.names[turn.seat]
        if isinstance(tile, bool) or not isinstance(tile, int) or not self.game_has(tile):
            self.failure = f"{NAMES[turn.seat]} ({name}) played an illegal tile: {tile!r}"
            self._changed()
            return True
        # A piece's first tile is where a player chooses among all it could lay; the tiles
        # after it are often forced. What it thought then is what the page shows.
        if estimates is not None and not self.game.turn_tiles:
            self.estimates[turn.seat] = {**estimates, "move": turn.moves, "tile": tile}
        self.game.apply(tile)
        self._after_move()
        return True

    def game_has(self, tile: int) -> bool:
        return tile in self.game.legal_tiles()

    def failed(self, turn: Turn, error: BaseException) -> None:
        """A player that could not answer ``turn``: the game cannot go on."""
        if not self.asks(turn):
            return
        self.thinking = None
        text = str(error) or type(error).__name__
        self.failure = f"{NAMES[turn.seat]} ({self.names[turn.seat]}) failed: {text}"
        self._changed()

    def _after_move(self) -> None:
        if self.game.is_terminal():
            self._finish()
        self._changed()

    def _finish(self) -> None:
        scores = self.game.scores()
        self.result = {
            "scores": scores,
            "places": places(scores),
            "payoff": self.game.payoff(),
            "recording": False,
            "recorded": None,
            "record_error": None,
        }

    def record(self) -> dict:
        """The match record of the finished game (its id is the match file's to give)."""
        from korvex.matches.records import match_record

        others = list(dict.fromkeys(n for k, n in enumerate(self.names) if k != self.seat))
        return match_record(
            0,
            self.dim,
            self.names,
            self.game.history,
            self.game.scores(),
            self.game.payoff(),
            temperature=self.temperature,
            opponent=", ".join(others),
            model=PERSON,
        )

    def recording(self) -> None:
        """The finished game is being written to the match file."""
        assert self.result is not None
        self.result["recording"] = True
        self._changed()

    def recorded(self, number: int, where: dict | None, error: str | None) -> None:
        """How writing game ``number``'s record ended: ``{"file", "game"}`` or an error
        line. Nothing changes if another game has begun since."""
        if number != self.number or self.result is None:
            return
        self.result.update(recording=False, recorded=where, record_error=error)
        self._changed()

    # -- what the page sees ---------------------------------------------------------

    def _placements(self) -> list:
        """The person's placements as the page previews them: [piece, tiles, ends_turn]. Kept
        for the version: every request of a long poll asks for the state."""
        if self._placed is None or self._placed[0] != self.version:
            found = [[p.piece, list(p.tiles), p.ends_turn] for p in placements(self.game)]
            self._placed = (self.version, found)
        return self._placed[1]

    def state(self) -> dict:
        game = self.game
        history = game.history
        story = walk(self.dim, [t for _, t in history])
        over = game.is_terminal()
        mover = None if over else game.current_player
        person = mover == self.seat and self.failure is None
        thinking = None
        if self.thinking is not None:
            turn, since = self.thinking
            thinking = {"seat": turn.seat, "seconds": round(time.monotonic() - since, 3)}
        return {
            "number": self.number,
            "version": self.version,
            "dim": self.dim,
            "seat": self.seat,
            "names": self.names,
            "moves": [[p, t] for p, t in history],
            "piece_of_move": story.piece_of_move(),
            "pieces_left": [game.pieces(p) for p in range(4)],
            "out": list(game.finished),
            "scores": game.scores(),
            "to_move": mover,
            "your_turn": person,
            "legal": game.legal_tiles() if person else [],
            "turn_tiles": game.turn_tiles if mover is not None else [],
            "live": game.live_pieces() if mover is not None else [],
            "placements": self._placements() if person else [],
            "thinking": thinking,
            "estimates": {
                str(seat): {
                    "kind": e.get("kind", "network"),
                    "move": e["move"],
                    "tile": e["tile"],
                    "policy": sorted(
                        ([int(t), round(float(s), 5)] for t, s in e.get("policy", {}).items()),
                        key=lambda x: x[0],
                    ),
                    "value": e.get("value"),
                }
                for seat, e in self.estimates.items()
            },
            "failure": self.failure,
            "over": over,
            "result": self.result,
        }
