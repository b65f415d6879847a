"""Which games each player of an engine holds.

An engine that hands games to several players (engine processes, say) asks
the ledger for game ids, reports each game that ends, and reports a player
that died. Every id is handed out once: a game whose record was refused, or
that a dead player did not finish, is played again under a new id. The run is
done once ``games`` records were accepted; when games or players keep failing
with no accepted record in between, the ledger gives up with the last cause.
"""

from __future__ import annotations

from . import EngineError


class GameLedger:
    def __init__(self, games: int, limit: int, players: str = "players") -> None:
        if games < 0 or limit < 1:
            raise ValueError("a ledger needs games >= 0 and a failure limit >= 1")
        self.games = games
        self.accepted = 0
        self.failed = 0  # records refused
        self.lost = 0  # games that a dead player did not finish
        self.deaths = 0
        self._players = players
        self._limit = limit
        self._next = 0
        self._held: dict[object, set[int]] = {}
        self._consecutive = 0

    @property
    def done(self) -> bool:
        return self.accepted >= self.games

    @property
    def unassigned(self) -> int:
        """Games wanted that nobody plays yet."""
        return max(0, self.games - self.accepted - sum(map(len, self._held.values())))

    def held(self, player) -> int:
        return len(self._held.get(player, ()))

    def assign(self, player, n: int) -> list[int]:
        """Up to ``n`` new ids for ``player``, fewer when fewer games are wanted."""
        n = max(0, min(n, self.unassigned))
        ids = list(range(self._next, self._next + n))
        self._next += n
        self._held.setdefault(player, set()).update(ids)
        return ids

    def holds(self, player, game_id) -> bool:
        return game_id in self._held.get(player, ())

    def finished(self, player, game_id: int, accepted: bool) -> None:
        """A held game ended; a refused one counts as failed and is played again."""
        self._held[player].remove(game_id)
        if accepted:
            self.accepted += 1
            self._consecutive = 0
        else:
            self.failed += 1
            self._fail("the game's record was refused")

    def died(self, player, cause: str) -> int:
        """A player died; its games go back to be played again. Returns how many it held."""
        held = self._held.pop(player, set())
        self.deaths += 1
        self.lost += len(held)
        self._fail(cause)
        return len(held)

    def _fail(self, cause: str) -> None:
        self._consecutive += 1
        if self._consecutive >= self._limit:
            raise EngineError(
                f"giving up after {self._consecutive} failed games or {self._players} in a row; "
                f"last cause: {cause}"
            )
