"""Which games each player of an engine holds.

An engine that hands games to several players (engine processes, say) asks
the ledger for game ids, reports each game that ends, and reports a player
that died. Every id is handed out once: a game whose record was refused, or
that a dead player did not finish, is played again under a new id. The run is
done once ``games`` records were accepted; when games or players keep failing
with no accepted record in between, the ledger gives up with the last cause.

A ``Feed`` is the other end, inside a player that runs players of its own (an
engine actor on a cluster node and its engine processes): it answers the
engine's loop as a ledger would, but its ids come from the driver's ledger and
what ends goes back there, so the driver alone numbers, counts and gives up.
"""

from __future__ import annotations

import collections
import threading

from korvex.selfplay.engine import EngineError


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

    def returned(self, player, ids, cause: str) -> None:
        """One of a live player's own players died, holding ``ids``: they are played again.

        It counts as a failure even when it held none, so that players that
        keep dying end the run.
        """
        held = self._held.get(player, set())
        lost = held.intersection(ids)
        held -= lost
        self.lost += len(lost)
        self._fail(cause)

    def _fail(self, cause: str) -> None:
        self._consecutive += 1
        if self._consecutive >= self._limit:
            raise EngineError(
                f"giving up after {self._consecutive} failed games or {self._players} in a row; "
                f"last cause: {cause}"
            )


class Feed:
    """The games a driver handed to one engine, played by the engine's own players.

    It answers the questions of the engine's loop as a ``GameLedger`` does,
    but it is never done and never gives up: ids arrive through ``give``, and
    ``take`` hands back what ended, the finished games ``(id, record)`` and,
    for each player that died, the ids it held and the cause, for the
    driver's ledger to count. The engine's loop and the driver's calls run in
    different threads: whatever reads or changes more than one count holds ``news``.
    """

    done = False
    failed = 0  # whether a record is accepted is for the driver to say

    def __init__(self) -> None:
        self.news = threading.Condition()  # notified whenever there is something to take
        self.deaths = 0
        self._waiting: collections.deque[int] = collections.deque()
        self._held: dict[object, list[int]] = {}
        self._finished: list[tuple[int, object]] = []
        self._lost: list[tuple[list[int], str]] = []

    def give(self, ids) -> None:
        with self.news:
            self._waiting.extend(ids)

    @property
    def unassigned(self) -> int:
        return len(self._waiting)

    def held(self, player) -> int:
        with self.news:
            return len(self._held.get(player, ()))

    def assign(self, player, n: int) -> list[int]:
        with self.news:
            ids = [self._waiting.popleft() for _ in range(min(n, len(self._waiting)))]
            self._held.setdefault(player, []).extend(ids)
            return ids

    def holds(self, player, game_id) -> bool:
        with self.news:
            return game_id in self._held.get(player, ())

    def finished(self, player, game_id: int, record) -> None:
        """A held game ended with ``record``; ``game_id`` None: the oldest the player holds."""
        with self.news:
            held = self._held.get(player, [])
            if game_id is None:
                if not held:
                    return  # nothing was asked of it: not a game of the driver's
                game_id = held[0]
            held.remove(game_id)
            self._finished.append((game_id, record))
            self.news.notify_all()

    def died(self, player, cause: str) -> int:
        """A player died: the driver is told, with the ids it held, even when it held none."""
        with self.news:
            held = self._held.pop(player, [])
            self.deaths += 1
            self._lost.append((held, cause))
            self.news.notify_all()
            return len(held)

    def has_news(self) -> bool:
        return bool(self._finished or self._lost)

    def take(self) -> tuple[list[tuple[int, object]], list[tuple[list[int], str]]]:
        with self.news:
            finished, self._finished = self._finished, []
            lost, self._lost = self._lost, []
            return finished, lost
