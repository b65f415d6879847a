"""Match games on a Ray cluster: each match worker is a Ray actor.

An actor runs the match worker's own loop (``arena.serve``) in a thread of
its own, over a pipe inside the actor, with every network of the match
shipped once through the object store and written to a private file there:
checkpoint paths are the driver's, not the nodes'. Players keep their names,
so the records are the ones a local match writes. One actor takes
``--threads`` cores; a node holds as many as fit.

The driver hands out tickets and keeps track of which actor holds which; the
tickets of an actor that died are played again by the others and its
replacement. A worker that fails on its own (a player that cannot be built
or answers wrongly) ends the match with that cause, as it does locally.
"""

from __future__ import annotations

import multiprocessing as mp
import os
import threading
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from korvex.matches.arena import Dealer, MatchPlayError, Ticket, WorkerPlan, build_table, serve
from korvex.matches.player_names import parse_player
from korvex.runtime.cluster import Slot, driver_niceness, take_priority
from korvex.runtime.files import private_directory, remove_directory
from korvex.selfplay.on_ray.engine import STOP_GRACE

EXCHANGE_WAIT = 0.5


class MatchActor:
    """One match worker inside a Ray actor."""

    def __init__(self, plan: WorkerPlan, networks: dict, niceness: int = 0) -> None:
        import ray

        self._directory = private_directory()
        files = {}
        for i, (name, ref) in enumerate(networks.items()):
            files[name] = os.path.join(self._directory, f"network-{i}.pt")
            with open(files[name], "wb") as f:
                f.write(ray.get(ref))
        self._conn, theirs = mp.Pipe()
        self._lock = threading.Lock()
        self._thread = threading.Thread(
            target=self._run,
            args=(plan, files, theirs, niceness),
            name="korvex-match",
            daemon=True,
        )
        self._thread.start()

    def _run(self, plan: WorkerPlan, files: dict, conn, niceness: int) -> None:
        take_priority(niceness)  # at Ray's niceness, if it may not: the games are the same
        try:
            table = build_table(plan, files)
        except BaseException as e:
            conn.send({"fatal": f"a match worker could not start: {type(e).__name__}: {e}"})
            return
        try:
            serve(plan, table, conn)
        except SystemExit:  # it reported its cause first
            pass
        finally:
            remove_directory(self._directory)

    def ready(self) -> int:
        return os.getpid()

    def exchange(self, tickets: list, wait: float = EXCHANGE_WAIT) -> list:
        """Sends ``tickets`` to the worker; returns its messages since the last exchange."""
        with self._lock:
            if tickets:
                self._conn.send(tickets)
            messages = []
            if self._conn.poll(wait):
                while self._conn.poll():
                    messages.append(self._conn.recv())
            return messages

    def stop(self) -> None:
        with self._lock:
            try:
                self._conn.send(None)
            except OSError:
                pass
        self._thread.join(STOP_GRACE)


@dataclass
class _Actor:
    id: int
    slot: Slot
    handle: Any  # a Ray actor handle: its methods are remote calls
    call: object = None
    ready: bool = False
    tickets: dict[int, Ticket] = field(default_factory=dict)


class RayMatchPool(Dealer):
    """Match workers as Ray actors; the same ``play`` and ``close`` as ``arena.MatchPool``."""

    def __init__(self, plan: WorkerPlan, address: str, log: Callable[[str], None]) -> None:
        from korvex.runtime.cluster import connect

        self.plan = plan
        self._log = log
        self.cluster = connect(address)
        ray = self.cluster.ray
        self.slots = self.cluster.slots(plan.threads)
        self._networks: dict[str, Any] = {}  # path: the checkpoint in Ray's object store
        for name in plan.players:
            path = parse_player(name, plan.dim).path
            if path is not None and path not in self._networks:
                with open(path, "rb") as f:
                    self._networks[path] = ray.put(f.read())
        self._class = ray.remote(max_concurrency=2)(MatchActor)
        self._actors: dict[int, _Actor] = {}
        self._next_id = 0
        self.deaths = 0

    def _start(self, slot) -> None:
        handle = self.cluster.place(self._class, slot, self.plan, self._networks, driver_niceness())
        actor = _Actor(self._next_id, slot, handle, call=handle.ready.remote())
        self._actors[actor.id] = actor
        self._next_id += 1

    def _begin(self, tickets: Sequence[Ticket]) -> None:
        self._deal(tickets, len(self.slots))
        for slot in self.slots[: max(1, self._left)]:
            self._start(slot)

    def _hand_out(self) -> None:
        """Each ready actor with no call under way gets tickets up to ``parallel`` games."""
        for actor in self._actors.values():
            if actor.ready and actor.call is None:
                given = []
                while self._pending and len(actor.tickets) < self.plan.parallel:
                    given.append(self._give(actor.tickets))
                actor.call = actor.handle.exchange.remote(given)

    def _collect(self, on_game: Callable[[Ticket, dict], None], tick: float) -> None:
        calls = {a.call: a for a in self._actors.values() if a.call is not None}
        for actor, reply, failure in self.cluster.answers(calls, tick):
            actor.call = None
            if failure is not None:
                self._lose(actor, failure)
                continue
            if not actor.ready:
                actor.ready = True
                self._log(f"match worker {actor.id} on {actor.slot.address} (pid {reply})")
                continue
            for message in reply:
                if "fatal" in message:
                    raise MatchPlayError(message["fatal"])
                self._finished(actor.tickets, message, on_game)

    def _lose(self, actor: _Actor, cause: str) -> None:
        del self._actors[actor.id]
        self.cluster.ray.kill(actor.handle, no_restart=True)
        self._lost(actor.tickets, f"match worker {actor.id} on {actor.slot.address}", cause)
        self._start(actor.slot)

    def close(self) -> None:
        """Stops every match worker: politely for a few seconds, then by force."""
        actors = list(self._actors.values())
        self._actors.clear()
        try:
            self.cluster.stop_actors([a.handle for a in actors], STOP_GRACE + 1.0)
        finally:
            self.cluster.close()
