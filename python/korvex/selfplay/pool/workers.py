"""The worker pool: processes that each play one game at a time for the parent.

A worker is a process that imports ``korvex_self_play`` once, connects to the
inference server(s) and then plays one game per ticket it receives from the
parent, sending back one message per game: the record or payoff, the status,
and, for a failed game, the cause. Tickets keep the number of games exact and
let the parent stop a worker between games; to stop at once (Ctrl-C, the
target reached) the parent terminates the workers, which hold no files.

A worker that dies (killed, or ended by the module's runtime error) is
reported with its cause and replaced by a fresh process with a new id and
fresh connections; its game is played again by somebody else. A game whose
call returned status 1 is counted as failed, reported, and played again. When
games keep failing with no success in between, the run gives up with the
last cause instead of spinning.
"""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from multiprocessing.connection import Connection, wait

from korvex.runtime import child
from korvex.runtime.errors import error_line
from korvex.selfplay.config import MATCH, RANDOM, TRAINING, GameConfig
from korvex.selfplay.engine import EngineError
from korvex.selfplay.pool.transport import LocalTransport, ReplyPipe, WorkerLink


@dataclass(frozen=True)
class WorkerSpec:
    transport: LocalTransport
    servers: tuple[str, ...]  # the model server first, then the baseline server if any
    config: GameConfig
    parent: int
    module: str = "korvex_self_play"


class PoolError(EngineError):
    """The pool cannot go on (a server died, or games keep failing)."""


class _ResultBox:
    """The module's result queue: keeps the one result a game puts."""

    def __init__(self) -> None:
        self.value = None

    def put(self, item) -> None:
        self.value = item


def _describe(error: BaseException | None) -> str:
    return "no cause reported" if error is None else error_line(error)


def _runtime_error_type(module) -> type[BaseException]:
    error = getattr(module, "SelfPlayRuntimeError", None)
    if isinstance(error, type) and issubclass(error, BaseException):
        return error
    return BaseException


def _worker_main(plan: WorkerSpec, worker_id: int, conn) -> None:
    child.setup(plan.parent)
    # The module prints match boards and diagnostics on standard output; the
    # parent reports every cause itself, and the terminal belongs to it.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    try:
        import importlib

        module = importlib.import_module(plan.module)
        link = WorkerLink()
        clients = [
            plan.transport.connect(name, worker_id, plan.config.rep, link) for name in plan.servers
        ]
        pipe = ReplyPipe(link)
    except BaseException as e:
        conn.send({"fatal": f"worker could not start: {_describe(e)}"})
        raise SystemExit(1) from None
    fatal = _runtime_error_type(module)
    config = plan.config
    while True:
        try:
            kind = conn.recv()
        except (EOFError, OSError):
            return
        if kind is None:
            return
        box = _ResultBox()
        link.last_error = None
        link.requests = 0
        status, result, cause = 1, None, None
        start = time.perf_counter()
        try:
            if kind == TRAINING:
                status = module.play_training_game(worker_id, config, box, clients[0], pipe)
                result = box.value
            elif kind == RANDOM:
                status = module.play_test_against_random(worker_id, config, box, clients[0], pipe)
                result = box.value
            elif kind == MATCH:
                result = (
                    worker_id,
                    module.play_test_game(worker_id, config, box, *clients[:2], pipe),
                )
                status = 0
            else:
                cause = f"unknown game kind {kind!r}"
        except Exception as e:  # a failed network move of a match
            cause = _describe(link.last_error or e)
        except fatal as e:
            conn.send({"fatal": _describe(e)})
            raise SystemExit(1) from None
        if status != 0 and cause is None:
            cause = _describe(link.last_error)
        elif status == 0 and result is None:
            status, cause = 1, "the game reported no result"
        conn.send(
            {
                "kind": kind,
                "status": status,
                "result": result if status == 0 else None,
                "cause": cause,
                "evaluations": link.requests,
                "seconds": time.perf_counter() - start,
            }
        )


@dataclass
class _Worker(child.Child):
    kind: str | None = None  # the game it is playing
    dead: bool = False
    retiring: bool = False  # told to exit: nothing is left for it to play


@dataclass
class PoolCounts:
    games: dict[str, int] = field(default_factory=dict)
    failed: int = 0
    deaths: int = 0
    evaluations: int = 0


class WorkerPool:
    """N worker processes playing games for the parent."""

    def __init__(
        self,
        plan: WorkerSpec,
        workers: int,
        watch: list[tuple[str, int]] | None = None,
        log: Callable[[str], None] | None = None,
        max_consecutive_failures: int | None = None,
    ) -> None:
        if workers < 1:
            raise ValueError("a pool needs at least one worker")
        self.plan = plan
        self.size = workers
        self._watch = list(watch or [])  # (name, sentinel) of processes the pool depends on
        self._log = log or (lambda message: print(message, file=sys.stderr))
        self._limit = max_consecutive_failures or max(4, 2 * workers)
        self._children: child.Children[_Worker] = child.Children(
            "korvex-worker", single_threaded=True
        )
        self.counts = PoolCounts()

    def _start_worker(self) -> _Worker:
        return self._children.start(_Worker, _worker_main, (self.plan, self._children.next_id))

    def start(self, limit: int | None = None) -> None:
        """Fills the pool up to its size, or up to ``limit`` workers."""
        target = self.size if limit is None else min(self.size, limit)
        while len([w for w in self._children.live.values() if not w.retiring]) < target:
            self._start_worker()

    def _bury(self, worker: _Worker) -> str:
        """Collects a dead worker and returns its cause of death."""
        worker.dead = True
        return self._children.bury(worker)

    def play(
        self,
        plan: dict[str, int],
        on_result: Callable[[str, object, dict], bool],
        on_tick: Callable[[], None] | None = None,
        tick: float = 0.2,
        more: Callable[[], dict[str, int] | None] | None = None,
    ) -> None:
        """Plays ``plan[kind]`` successful games of each kind, in the plan's order.

        ``on_result(kind, result, message)`` returns whether it accepted the
        game; a refused game is counted as failed and played again. ``more()``,
        when given, is asked for further games whenever the plan is spent: it
        returns games to add (possibly none yet), or None once no more will
        come; until then idle workers wait instead of leaving.
        """
        wanted = {kind: count for kind, count in plan.items() if count > 0}
        consecutive = 0
        last_cause = ""
        self.start(limit=None if more else sum(wanted.values()))
        while True:
            if more is not None and not any(wanted.values()):
                extra = more()
                if extra is None:
                    more = None
                else:
                    for more_kind, count in extra.items():
                        wanted[more_kind] = wanted.get(more_kind, 0) + count
            kind: str | None
            for worker in list(self._children.live.values()):
                if worker.kind is None and not worker.dead and not worker.retiring:
                    kind = next((k for k, n in wanted.items() if n > 0), None)
                    if kind is None and more is not None:
                        continue  # more games may still come
                    try:
                        # An idle worker with nothing left to play leaves, so that the
                        # servers stop waiting for requests it will never send.
                        worker.conn.send(kind)
                    except OSError:
                        continue  # its death shows up below
                    if kind is None:
                        worker.retiring = True
                        continue
                    wanted[kind] -= 1
                    worker.kind = kind
            busy = [w for w in self._children.live.values() if w.kind is not None]
            if not busy and not any(wanted.values()) and more is None:
                return
            objects: list[Connection | int] = []
            for worker in self._children.live.values():
                objects += [worker.conn, worker.process.sentinel]
            objects += [sentinel for _, sentinel in self._watch]
            ready = set(wait(objects, timeout=tick))
            for name, sentinel in self._watch:
                if sentinel in ready:
                    raise PoolError(f"the {name} stopped unexpectedly")
            for worker in list(self._children.live.values()):
                message = None
                if worker.conn in ready:
                    try:
                        message = worker.conn.recv()
                    except (EOFError, OSError):
                        message = None
                        ready.add(worker.process.sentinel)
                if isinstance(message, dict) and "fatal" in message:
                    worker.fatal = message["fatal"]
                    ready.add(worker.process.sentinel)
                elif isinstance(message, dict):
                    played, worker.kind = worker.kind, None
                    assert played is not None, "a worker reports only the game it was given"
                    self.counts.evaluations += message.get("evaluations", 0)
                    if message["status"] == 0 and on_result(played, message["result"], message):
                        consecutive = 0
                        self.counts.games[played] = self.counts.games.get(played, 0) + 1
                    elif message["status"] == 0:
                        consecutive += 1
                        self.counts.failed += 1
                        last_cause = "the game's result was refused"
                        wanted[played] = wanted.get(played, 0) + 1
                    else:
                        consecutive += 1
                        self.counts.failed += 1
                        last_cause = message["cause"]
                        wanted[played] = wanted.get(played, 0) + 1
                        self._log(f"worker {worker.id}: game failed (status 1): {last_cause}")
                if worker.process.sentinel in ready and worker.retiring and worker.kind is None:
                    self._bury(worker)
                elif worker.process.sentinel in ready:
                    kind, worker.kind = worker.kind, None
                    if kind is not None:
                        wanted[kind] = wanted.get(kind, 0) + 1
                    last_cause = self._bury(worker)
                    consecutive += 1
                    self.counts.deaths += 1
                    self._log(f"worker {worker.id} died ({last_cause}); starting a new worker")
                    if consecutive < self._limit:
                        self._start_worker()
            if consecutive >= self._limit:
                # A server that died makes every game fail: name it, not the games.
                dead = set(wait([sentinel for _, sentinel in self._watch], timeout=0))
                for name, sentinel in self._watch:
                    if sentinel in dead:
                        raise PoolError(f"the {name} stopped unexpectedly")
                raise PoolError(
                    f"giving up after {consecutive} failed games or workers in a row; "
                    f"last cause: {last_cause}"
                )
            if on_tick is not None:
                on_tick()

    def close(self, timeout: float = 1.0) -> None:
        """Stops every worker at once; no worker outlives this call."""
        self._children.close(timeout)

    def pids(self) -> list[int]:
        return self._children.pids()
