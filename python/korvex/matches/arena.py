"""Match games played many at a time, in worker processes.

A worker builds every player of the match once (a network player holds its
own copy of the network, on one torch thread) and keeps up to ``parallel``
games going: each step asks every player for the moves of all the games
where it is to move, in one call, so a network answers them in one forward
pass. The parent hands out tickets (one per game), keeps track of which
worker holds which, and plays the tickets of a worker that died again
elsewhere. A worker that fails on its own (a player that cannot be built or
answers wrongly) ends the match with that cause: playing again would fail
the same way.
"""

from __future__ import annotations

import collections
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from multiprocessing.connection import Connection, wait
from typing import TYPE_CHECKING

import numpy as np

from korvex.matches.network_player import NetworkPlayer, PlayerError, SearchPlayer
from korvex.matches.player_names import parse_player
from korvex.matches.records import match_record
from korvex.runtime import child
from korvex.runtime.errors import error_line

if TYPE_CHECKING:
    from korvex.game import Game


@dataclass(frozen=True)
class Ticket:
    index: int  # the game's place in the match plan
    seats: tuple[str, str, str, str]  # player names in seat order
    opponent: str
    seat: int  # the seat of the player under test
    match: int = 0  # which of the run's matches it belongs to (one opponent may come twice)


def make_player(name: str, temperature: float, threads: int = 1, seed: int | None = None):
    """The player ``name`` stands for (korvex.matches.player_names); PlayerError for a bad one."""
    parsed = parse_player(name)
    # parse_player gives a network its path, and a search or uct player its simulations.
    if parsed.kind == "network":
        assert parsed.path is not None
        return NetworkPlayer(parsed.path, temperature, seed=seed, threads=threads)
    if parsed.kind == "search":
        assert parsed.path is not None and parsed.simulations is not None
        return SearchPlayer(parsed.path, parsed.simulations, threads=threads, name=name)
    from korvex.game.players import BASELINES, UctPlayer

    if parsed.kind == "uct":
        assert parsed.simulations is not None
        return UctPlayer(parsed.simulations, seed=seed)
    return BASELINES[parsed.kind](seed=seed)


class Table:
    """Many games in progress; ``step`` plays one move in each of them.

    With a ``seed``, every game draws from generators of its own, seeded from the
    seed, the game's place in the match plan and the seat's player, so that its
    moves do not depend on which worker plays it nor beside which other games: a
    rule or UCT player is built for each game (``player_for(name, seed)``, cheap),
    and a network at a temperature above 0 draws each game's tile from that game's
    generator. Networks with the search draw nothing.
    """

    def __init__(
        self,
        players: dict,
        dim: int,
        new_game: Callable[[int], Game],
        seed: int | None = None,
        player_for: Callable[[str, int], object] | None = None,
    ) -> None:
        self.players = players
        self.dim = dim
        self._new_game = new_game
        self._games: list[tuple[Ticket, Game]] = []
        self._seed = seed
        self._player_for = player_for
        self._own: dict[int, dict[str, object]] = {}  # ticket index -> name -> its player
        self._rngs: dict[int, dict[str, np.random.Generator]] = {}
        # ticket index -> player name -> seconds of each of its decisions in that game
        # with more than one legal tile: a call's time shared among the games it answered.
        self.seconds: dict[int, dict[str, list[float]]] = {}

    def __len__(self) -> int:
        return len(self._games)

    def add(self, ticket: Ticket) -> None:
        self._games.append((ticket, self._new_game(self.dim)))
        if self._seed is None:
            return
        for k, name in enumerate(dict.fromkeys(ticket.seats)):
            sequence = np.random.SeedSequence([self._seed, ticket.index, k])
            if self._player_for is not None and not parse_player(name, self.dim).is_network:
                seed = int(sequence.generate_state(2, np.uint64)[0])
                self._own.setdefault(ticket.index, {})[name] = self._player_for(name, seed)
            else:
                self._rngs.setdefault(ticket.index, {})[name] = np.random.default_rng(sequence)

    def _choose(self, name: str, tickets: list[Ticket], games: list) -> list[int]:
        if self._seed is None:
            return self.players[name].choose(games)
        own = [self._own.get(t.index, {}).get(name) for t in tickets]
        if all(p is not None for p in own):
            return [p.choose([g])[0] for p, g in zip(own, games, strict=True)]  # type: ignore[attr-defined]
        player = self.players[name]
        rngs = [self._rngs[t.index][name] for t in tickets]
        if getattr(player, "draws_per_game", False):
            return player.choose(games, rngs=rngs)
        return player.choose(games)

    def step(self) -> list[tuple[Ticket, Game]]:
        """Plays a move in every unfinished game; returns the games finished by now."""
        waiting: dict[str, list] = {}
        tickets: dict[str, list[Ticket]] = {}
        for ticket, game in self._games:
            if not game.is_terminal():
                name = ticket.seats[game.current_player]
                waiting.setdefault(name, []).append(game)
                tickets.setdefault(name, []).append(ticket)
        for name, games in waiting.items():
            begun = time.perf_counter()
            tiles = self._choose(name, tickets[name], games)
            each = (time.perf_counter() - begun) / len(games)
            for ticket, game in zip(tickets[name], games, strict=True):
                if len(game.legal_tiles()) > 1:
                    self.seconds.setdefault(ticket.index, {}).setdefault(name, []).append(each)
            if len(tiles) != len(games):
                raise PlayerError(
                    f"player {name} answered {len(tiles)} tiles for {len(games)} games"
                )
            for game, tile in zip(games, tiles, strict=True):
                try:
                    game.apply(tile)
                except (TypeError, ValueError) as e:
                    raise PlayerError(f"player {name} played an illegal tile: {e}") from None
        finished = [(t, g) for t, g in self._games if g.is_terminal()]
        self._games = [(t, g) for t, g in self._games if not g.is_terminal()]
        for ticket, _ in finished:
            self._own.pop(ticket.index, None)
            self._rngs.pop(ticket.index, None)
        return finished


@dataclass(frozen=True)
class WorkerPlan:
    players: tuple[str, ...]  # every player name of the match
    dim: int
    temperature: float
    model: str
    parallel: int  # games a worker plays at once
    threads: int  # torch threads of a worker
    parent: int
    seed: int | None = None  # each game's draws from this and its place in the plan (Table)
    # Where a worker finds the game and the players, as "module:name" (tests put fakes here).
    game: str = "korvex.game:Game"
    player: str = "korvex.matches.arena:make_player"


def _resolve(where: str):
    import importlib

    module, _, name = where.partition(":")
    return getattr(importlib.import_module(module), name)


def record_of(plan: WorkerPlan, ticket: Ticket, game) -> dict:
    return match_record(
        ticket.index,
        plan.dim,
        ticket.seats,
        game.history,
        game.scores(),
        game.payoff(),
        temperature=plan.temperature,
        opponent=ticket.opponent,
        model=plan.model,
    )


def located(name: str, files: dict[str, str], dim: int | None = None) -> str:
    """The player ``name`` with its checkpoint where ``files`` says that file is; a shipped
    network (``bundled``) by the path of the one for a ``dim`` × ``dim`` board."""
    parsed = parse_player(name, dim)
    if parsed.path in files:
        return parsed.located(files[parsed.path])
    return parsed.located(parsed.path) if parsed.bundled and parsed.path else name


def build_table(plan: WorkerPlan, files: dict[str, str] | None = None) -> Table:
    """Every player of the match, built once; ``files`` maps a checkpoint's path to where
    that file is."""
    make = _resolve(plan.player)
    files = files or {}
    players = {
        name: make(located(name, files, plan.dim), plan.temperature, plan.threads)
        for name in plan.players
    }

    def player_for(name: str, seed: int):
        return make(located(name, files, plan.dim), plan.temperature, plan.threads, seed=seed)

    return Table(players, plan.dim, _resolve(plan.game), plan.seed, player_for)


def _worker_main(plan: WorkerPlan, conn) -> None:
    child.setup(plan.parent)
    try:
        table = build_table(plan)
    except BaseException as e:
        conn.send({"fatal": f"a match worker could not start: {error_line(e)}"})
        raise SystemExit(1) from None
    serve(plan, table, conn)


def serve(plan: WorkerPlan, table: Table, conn) -> None:
    """Plays the tickets that arrive on ``conn`` (lists of them) until it sends None."""
    while True:
        try:
            while not len(table) or conn.poll():  # blocks only when it has nothing to play
                tickets = conn.recv()
                if tickets is None:
                    return
                for ticket in tickets:
                    table.add(ticket)
            finished = table.step()
        except (EOFError, OSError):
            return
        except Exception as e:
            conn.send({"fatal": error_line(e)})
            raise SystemExit(1) from None
        for ticket, game in finished:
            conn.send(
                {
                    "ticket": ticket.index,
                    "record": record_of(plan, ticket, game),
                    "seconds": table.seconds.pop(ticket.index, {}),
                }
            )


class MatchPlayError(RuntimeError):
    """The match cannot go on (a player failed, or workers keep dying)."""


class Dealer:
    """The parent's side of a match: the play loop, the tickets still to play, the workers lost.

    Each worker's tickets are a dict of its own (index -> ticket) that the
    dealer fills and empties. A lost worker's tickets go back to the front of
    the queue in their order, so that they are played before new ones; a
    match gives up once as many workers died as the limit allows, twice the
    workers and at least 4, counting every death of the pool's life.
    """

    _log: Callable[[str], None]
    deaths: int = 0
    _on_seconds: Callable[[Ticket, dict[str, list[float]]], None] | None = None

    def play(
        self,
        tickets: Sequence[Ticket],
        on_game: Callable[[Ticket, dict], None],
        on_tick: Callable[[], None] | None = None,
        tick: float = 0.2,
        on_seconds: Callable[[Ticket, dict[str, list[float]]], None] | None = None,
    ) -> None:
        """Plays every ticket once, calling ``on_game`` as each game finishes (and
        ``on_seconds`` with the seconds each player took for each of its decisions there)."""
        self._on_seconds = on_seconds
        self._begin(tickets)
        while self._left:
            self._hand_out()
            self._collect(on_game, tick)
            if on_tick is not None:
                on_tick()

    # What a pool of workers does for ``play``: deal the tickets and start its workers,
    # top them up with tickets, and take in (for at most ``tick`` seconds) what they sent.
    def _begin(self, tickets: Sequence[Ticket]) -> None:
        raise NotImplementedError

    def _hand_out(self) -> None:
        raise NotImplementedError

    def _collect(self, on_game: Callable[[Ticket, dict], None], tick: float) -> None:
        raise NotImplementedError

    def _deal(self, tickets: Sequence[Ticket], workers: int) -> None:
        self._pending = collections.deque(tickets)
        self._left = len(self._pending)
        self._limit = max(4, 2 * workers)

    def _give(self, held: dict[int, Ticket]) -> Ticket:
        ticket = self._pending.popleft()
        held[ticket.index] = ticket
        return ticket

    def _finished(self, held: dict[int, Ticket], message: dict, on_game) -> None:
        ticket = held.pop(message["ticket"])
        self._left -= 1
        on_game(ticket, message["record"])
        if self._on_seconds is not None:
            self._on_seconds(ticket, message.get("seconds", {}))

    def _lost(self, held: dict[int, Ticket], worker: str, cause: str) -> None:
        self.deaths += 1
        if self.deaths >= self._limit:
            raise MatchPlayError(f"giving up after {self.deaths} match workers died; last: {cause}")
        self._log(f"{worker} died ({cause}); its games are played again")
        self._pending.extendleft(reversed(list(held.values())))


@dataclass
class _Worker(child.Child):
    tickets: dict[int, Ticket] = field(default_factory=dict)  # the games it holds, by number


class MatchPool(Dealer):
    """Worker processes playing a match's tickets for the parent."""

    def __init__(self, plan: WorkerPlan, workers: int, log: Callable[[str], None]) -> None:
        if workers < 1:
            raise ValueError("--workers must be at least 1")
        self.plan = plan
        self.size = workers
        self._log = log
        self._children: child.Children[_Worker] = child.Children(
            "korvex-match", single_threaded=True
        )
        self.deaths = 0

    def _start_worker(self) -> None:
        self._children.start(_Worker, _worker_main, (self.plan,))

    def _hand_out(self) -> None:
        """Tops every worker up to ``parallel`` games, the least loaded first."""
        given: dict[int, list[Ticket]] = {}
        while self._pending:
            worker = min(self._children.live.values(), key=lambda w: len(w.tickets))
            if len(worker.tickets) >= self.plan.parallel:
                break
            given.setdefault(worker.id, []).append(self._give(worker.tickets))
        for worker_id, tickets in given.items():
            try:
                self._children.live[worker_id].conn.send(tickets)
            except OSError:
                pass  # its death shows up in the wait below

    def _begin(self, tickets: Sequence[Ticket]) -> None:
        self._deal(tickets, self.size)
        for _ in range(min(self.size, self._left)):
            self._start_worker()

    def _collect(self, on_game: Callable[[Ticket, dict], None], tick: float) -> None:
        objects: list[Connection | int] = [
            o for w in self._children.live.values() for o in (w.conn, w.process.sentinel)
        ]
        ready = set(wait(objects, timeout=tick))
        for worker in list(self._children.live.values()):
            dead = worker.process.sentinel in ready
            messages = []
            if worker.conn in ready:
                try:
                    while worker.conn.poll():
                        messages.append(worker.conn.recv())
                except (EOFError, OSError):
                    dead = True
            # Outside the reading: an error of on_game (the match file's disk is
            # full) is the caller's, not a sign of the worker's death.
            for message in messages:
                if "fatal" in message:
                    worker.fatal = message["fatal"]
                    dead = True
                    break
                self._finished(worker.tickets, message, on_game)
            if dead:
                self._bury(worker)

    def _bury(self, worker: _Worker) -> None:
        cause = self._children.bury(worker)
        if worker.fatal is not None:
            raise MatchPlayError(worker.fatal)
        self._lost(worker.tickets, f"match worker {worker.id}", cause)
        self._start_worker()

    def close(self, timeout: float = 1.0) -> None:
        """Stops every worker at once; no worker outlives this call."""
        self._children.close(timeout)
