"""Self-play on a Ray cluster.

The driver places engine actors on the cluster's nodes, one per node or one
per core group. Each actor runs a local engine on its cores: the batched
engine by default (its engine processes x threads = the actor's cores), or
the worker pool and its inference server. Each actor loads its own copy of
the network, shipped once through the object store. Actors only play: the
driver's ``GameLedger`` hands each actor game ids, the actor's ``Feed``
passes them to its engine and hands back what ended, and the driver alone
numbers the games and writes shards and the manifest, so a run's directory
does not depend on where its games were played. The ids are the driver's, so
a batched game's record depends on the seed and its id as on one machine.

The one ledger keeps the count exact and makes faults harmless, whatever
runs inside the actors. A record counts once the driver has it; each record
reaches the driver in exactly one exchange reply, and the driver takes it
only for an id the actor still holds, so none is written twice. An actor
that dies (its process killed, its node lost) or whose engine gives up takes
only unfinished games with it: its ids go back to the ledger and a
replacement starts in its place. The games of an engine process that died
inside an actor go back the same way, while the actor replaces the process.
When actors or their processes keep dying with no game recorded in between,
the run gives up with the last cause.
"""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from korvex.runtime.cluster import Cluster, Slot, driver_niceness, take_priority
from korvex.runtime.files import private_directory, remove_directory
from korvex.selfplay.batched.engine import (
    GumbelSettings,
    SearchLevers,
    check_search,
    search_settings,
)
from korvex.selfplay.config import GameConfig
from korvex.selfplay.engine import (
    EngineError,
    EngineStats,
    NetworkInfo,
    NetworkSource,
    check_counts,
)
from korvex.selfplay.ledger import Feed, GameLedger

ENGINES = ("batched", "pool")  # what an actor may run
# How long an exchange waits for news before it answers anyway, so that the
# driver sees counters move and notices Ctrl-C between calls.
EXCHANGE_WAIT = 0.5
STOP_GRACE = 3.0  # seconds actors get to stop their engines before they are killed
START_TIMEOUT = 180.0  # longest wait for an engine to start before it counts as lost
COUNT_SECONDS = 0.1  # how often an actor takes a copy of its engine's counters
# What an engine reports, as EngineStats names them.
_COUNTERS = ("evaluations", "batches", "cache_hits", "cache_lookups", "failed", "replaced")


@dataclass(frozen=True)
class EnginePlan:
    """What one engine actor runs: a local engine and its arguments."""

    engine: str  # one of ENGINES
    settings: dict  # the local engine's own arguments
    capacity: int  # games the actor holds at once: what its players play, and some to spare
    players: int  # its players that die alone (engine processes; a pool replaces its workers)
    niceness: int = 0  # the driver's, which the engine plays at if it may

    def describe(self) -> str:
        s = self.settings
        if self.engine == "batched":
            return f"{_count(s['processes'], 'engine process')} x {_count(s['threads'], 'thread')}"
        return _count(s["workers"], "worker")

    def local_engine(self, log: Callable[[str], None]):
        if self.engine == "batched":
            from korvex.selfplay.batched.engine import BatchedEngine

            return BatchedEngine(**self.settings, log=log)
        from korvex.selfplay.pool.engine import PoolEngine

        return PoolEngine(**self.settings, log=log)


def _count(n: int, thing: str) -> str:
    return f"{n} {thing}" if n == 1 else f"{n} {thing}{'es' if thing.endswith('s') else 's'}"


class _Stopped(Exception):
    pass


class EngineActor:
    """A local engine inside a Ray actor; the driver talks to it through ``exchange``.

    The engine starts (loads the network, picks its forward route) as soon as
    the actor exists, and plays once the first exchange brings the game
    settings. It runs in one thread of our own that lives as long as the
    engine: the children's parent-death signal follows the thread that
    started them, and Ray's task threads come and go. Only that thread
    touches the engine; ``exchange`` sees the feed and a copy of its counters.
    """

    def __init__(self, network: bytes, plan: EnginePlan) -> None:
        self._feed = Feed()
        self._news = self._feed.news
        self._stopping = False
        self._finished = False
        self._log: list[str] = []
        self._error: str | None = None
        self._info: dict | None = None  # once the engine started; sent in one reply
        self._config: GameConfig | None = None
        self._counters: dict = {}
        self._counted = 0.0
        self._count_now = False  # asked for by ``counters``
        self._thread = threading.Thread(
            target=self._run, args=(network, plan), name="korvex-engine", daemon=True
        )
        self._thread.start()

    def _run(self, network: bytes, plan: EnginePlan) -> None:
        directory = private_directory()
        note = take_priority(plan.niceness)
        if note is not None:
            self._note(note)
        engine = None
        try:
            path = os.path.join(directory, "network.pt")
            with open(path, "wb") as f:
                f.write(network)
            engine = plan.local_engine(self._note)
            engine.start(NetworkSource(path))
            with self._news:
                self._info = {"pid": os.getpid(), "layout": plan.describe()}
                self._news.notify_all()
                self._news.wait_for(lambda: self._config is not None or self._stopping)
                config = self._config
            self._tick(engine)
            engine.serve(config, self._feed, lambda: self._tick(engine))
        except _Stopped:
            pass
        except BaseException as e:  # the engine gave up, or could not start
            with self._news:
                self._error = f"{type(e).__name__}: {e}"
        finally:
            try:
                if engine is not None:
                    engine.close()
            finally:
                remove_directory(directory)
                with self._news:
                    self._finished = True
                    self._news.notify_all()

    def _note(self, message: str) -> None:
        with self._news:
            self._log.append(message)
            self._news.notify_all()

    def _tick(self, engine) -> None:
        if self._stopping:
            raise _Stopped
        now = time.monotonic()
        if self._count_now or now - self._counted >= COUNT_SECONDS:
            self._counted = now
            stats = engine.stats()
            counters = {name: getattr(stats, name) for name in _COUNTERS}
            with self._news:
                self._counters = counters
                self._count_now = False
                self._news.notify_all()

    def counters(self, wait: float = 1.0) -> dict:
        """The engine's counters as of now, taken by the engine's own thread (at its next
        tick); for the driver's last count, which a short run ends before the next copy."""
        with self._news:
            self._count_now = True
            self._news.wait_for(lambda: not self._count_now or self._finished, timeout=wait)
            return dict(self._counters)

    def exchange(self, config: GameConfig, ids: list[int], wait: float = EXCHANGE_WAIT) -> dict:
        """Takes the games ``ids`` to play; returns what happened since the last exchange."""
        feed = self._feed
        feed.give(ids)
        with self._news:
            if self._config is None:
                self._config = config
                self._news.notify_all()
            self._news.wait_for(
                lambda: feed.has_news() or self._log or self._info or self._finished,
                timeout=wait,
            )
            results, lost = feed.take()
            log, self._log = self._log, []
            info, self._info = self._info, None
            return {
                "info": info,
                "results": results,
                "lost": lost,
                "log": log,
                "counters": dict(self._counters),
                "error": (self._error or "the engine stopped") if self._finished else None,
            }

    def stop(self, timeout: float = STOP_GRACE) -> None:
        """Stops the engine at once; games in flight are dropped."""
        with self._news:
            self._stopping = True
            self._news.notify_all()
        self._thread.join(timeout)


@dataclass
class _Engine:
    id: int
    slot: Slot
    plan: EnginePlan
    handle: Any  # a Ray actor handle: its methods are remote calls
    started: float
    call: object = None  # the one pending exchange
    ready: bool = False
    given: list[int] = field(default_factory=list)  # ids assigned to it and not yet sent
    counts: dict = field(default_factory=dict)  # its counters as last reported


class RayEngine:
    """Engine actors across a Ray cluster, driven by one ``play`` loop in the driver."""

    name = "ray"

    def __init__(
        self,
        address: str = "local",
        engine: str = "batched",
        workers: int | None = None,  # pool: workers per actor (default: its node's cores)
        processes: int | None = None,  # batched: engine processes per actor
        threads: int | None = None,  # batched: per process; pool: the server's
        games_per_process: int | None = None,
        max_batch: int | None = None,
        batch_timeout: float = 0.002,
        cache: int = 0,
        seed: int | None = None,
        search: str = "puct",  # batched: the root search
        gumbel: GumbelSettings | None = None,
        levers: SearchLevers | None = None,  # batched: the search levers
        log: Callable[[str], None] | None = None,
        max_consecutive_losses: int | None = None,
        local_cores: int | None = None,  # a private cluster's cores (default: the machine's)
    ) -> None:
        from korvex.runtime.cluster import check_address

        if engine not in ENGINES:
            raise ValueError(f"--engine must be pool or batched, got {engine!r}")
        check_counts(
            ("--workers", workers),
            ("--processes", processes),
            ("--threads", threads),
            ("--games-per-process", games_per_process),
        )
        check_counts(("--cache", cache), least=0)
        gumbel = gumbel or GumbelSettings()
        levers = levers or SearchLevers()
        check_search(search, gumbel, levers)
        if search != "puct" and engine == "pool":
            raise ValueError(f"--search {search} applies to --engine batched only")
        if levers.changed() and engine == "pool":
            flag = "--" + next(iter(levers.changed())).replace("_", "-")
            raise ValueError(f"{flag} applies to --engine batched only")
        check_address(address)  # reported before anything is written
        self.address = address
        self.engine = engine
        self.workers = workers
        self.processes = processes
        self.threads = threads
        self.games_per_process = games_per_process
        self.max_batch = max_batch
        self.batch_timeout = batch_timeout
        self.cache = cache
        self.seed = seed
        self.search = search
        self.gumbel = gumbel
        self.levers = levers
        self._log = log or print
        self._limit = max_consecutive_losses
        self._local_cores = local_cores
        self.cluster: Cluster | None = None
        self.slots: list[Slot] = []
        self._network = None  # the checkpoint's bytes in the object store
        self._ledger: GameLedger | None = None
        self._engines: dict[int, _Engine] = {}
        self._next_id = 0
        self._retired: list[dict] = []  # last counters of engines that are gone
        self._losses: list[str] = []

    def _cores_per_engine(self) -> int | None:
        """An actor's core group; None: all the cores of its node."""
        if self.engine == "pool":
            return self.workers
        if self.processes and self.threads:
            return self.processes * self.threads
        return None

    def _plan(self, slot: Slot) -> EnginePlan:
        if self.engine == "batched":
            from korvex.selfplay.batched.engine import DEFAULT_GAMES_PER_PROCESS, layout

            processes, threads = layout(self.processes, self.threads, slot.cores)
            per = self.games_per_process or DEFAULT_GAMES_PER_PROCESS
            settings = dict(
                processes=processes,
                threads=threads,
                games_per_process=per,
                cache=self.cache,
                seed=self.seed,
                search=self.search,
                gumbel=self.gumbel,
                levers=self.levers,
            )
            # One game to spare per process, so that a process that finished a game
            # gets the next one without waiting for the driver.
            return EnginePlan(
                "batched", settings, processes * (per + 1), processes, driver_niceness()
            )
        from korvex.selfplay.pool.session import default_threads

        workers = self.workers or slot.cores
        settings = dict(
            workers=workers,
            max_batch=self.max_batch or workers,
            batch_timeout=self.batch_timeout,
            threads=self.threads or default_threads(slot.cores),
            cache=self.cache,
        )
        return EnginePlan("pool", settings, workers + 1, 1, driver_niceness())

    def start(self, network: NetworkSource) -> NetworkInfo:
        from korvex.runtime.cluster import connect

        net = network.load()
        with open(network.path(), "rb") as f:
            checkpoint = f.read()
        self.cluster = connect(self.address, cores=self._local_cores)
        self.slots = self.cluster.slots(self._cores_per_engine())
        self._network = self.cluster.ray.put(checkpoint)  # one copy for every actor
        self._actor = self.cluster.ray.remote(max_concurrency=3)(EngineActor)
        # The actors start while the driver gets ready: they play once play() begins.
        for slot in self.slots:
            self._start_engine(slot)
        return NetworkInfo.of(net)

    def run_settings(self) -> dict:
        plans = [(slot, self._plan(slot)) for slot in self.slots]
        if self.engine == "batched":
            keys = {"processes": "processes", "threads": "threads"}
            totals = {
                "processes": sum(plan.settings["processes"] for _, plan in plans),
                "games_per_process": plans[0][1].settings["games_per_process"],
                "seed": self.seed,
                **search_settings(self.search, self.gumbel, self.levers),
            }
        else:
            keys = {"workers": "workers", "max_batch": "max_batch", "server_threads": "threads"}
            totals = {
                "workers": sum(plan.settings["workers"] for _, plan in plans),
                "batch_timeout": self.batch_timeout,
            }
        return {
            "actor_engine": self.engine,
            **totals,
            "cache": self.cache,
            "ray": self._joined().describe(),
            "engines": [
                {"node": slot.address, **{k: plan.settings[v] for k, v in keys.items()}}
                for slot, plan in plans
            ],
        }

    def _start_engine(self, slot: Slot) -> None:
        plan = self._plan(slot)
        handle = self._joined().place(self._actor, slot, self._network, plan)
        engine = _Engine(self._next_id, slot, plan, handle, time.monotonic())
        self._next_id += 1
        self._engines[engine.id] = engine

    def play(self, config, games: int, on_record, on_tick=None, tick: float = 0.2) -> None:
        players = sum(self._plan(slot).players for slot in self.slots)
        limit = self._limit or max(4, 2 * players)
        ledger = self._ledger = GameLedger(games, limit, players="engines")
        idle_since = time.monotonic()
        while not ledger.done:
            self._hand_out(ledger)
            for engine in self._engines.values():
                if engine.call is None:
                    engine.call = engine.handle.exchange.remote(config, engine.given)
                    engine.given = []
            calls = {e.call: e for e in self._engines.values()}
            for engine, reply, failure in self._joined().answers(calls, tick):
                engine.call = None
                self._receive(engine, reply if failure is None else {"error": failure}, on_record)
                if ledger.done:
                    break
            self._check_start(idle_since)
            if any(e.ready for e in self._engines.values()):
                idle_since = time.monotonic()
            if on_tick is not None:
                on_tick()

    def _hand_out(self, ledger: GameLedger) -> None:
        """Tops every engine up to its capacity, one game at a time to the least full."""
        while ledger.unassigned:
            engine = min(
                self._engines.values(),
                key=lambda e: ledger.held(e.id) / e.plan.capacity,
                default=None,
            )
            if engine is None or ledger.held(engine.id) >= engine.plan.capacity:
                return
            engine.given += ledger.assign(engine.id, 1)

    def _joined(self) -> Cluster:
        if self.cluster is None:
            raise EngineError("the Ray engine is not started")
        return self.cluster

    def _playing(self) -> GameLedger:
        if self._ledger is None:
            raise EngineError("the Ray engine is not playing")
        return self._ledger

    def _receive(self, engine: _Engine, reply: dict, on_record) -> None:
        ledger = self._playing()
        info = reply.get("info")
        if info is not None:
            engine.ready = True
            self._log(
                f"engine {engine.id}: {info['layout']} on {engine.slot.address} (pid {info['pid']})"
            )
        for line in reply.get("log", ()):
            self._log(f"engine {engine.id}: {line}")
        engine.counts = reply.get("counters", engine.counts)
        for game_id, record in reply.get("results", ()):
            if ledger.done:
                return
            if not ledger.holds(engine.id, game_id):
                self._log(f"engine {engine.id} sent game {game_id}, not one of its own")
                continue
            ledger.finished(engine.id, game_id, on_record(record))
        for ids, cause in reply.get("lost", ()):
            ledger.returned(engine.id, ids, f"engine {engine.id}: {cause}")
        if reply.get("error") is not None:
            self._lose(engine, reply["error"])

    def _lose(self, engine: _Engine, cause: str) -> None:
        """Retires a dead engine; its games go back to the ledger and a new one starts."""
        del self._engines[engine.id]
        self._retired.append(engine.counts)
        self._joined().ray.kill(engine.handle, no_restart=True)
        text = f"engine {engine.id} on {engine.slot.address}: {cause}"
        self._losses.append(text)
        try:
            self._playing().died(engine.id, cause)
        except EngineError:
            self._log(f"lost {text}")
            raise
        self._log(f"lost {text}; starting a new engine")
        self._start_engine(engine.slot)

    def _check_start(self, idle_since: float) -> None:
        """Engines that do not play in time are lost; the run stops when none plays."""
        now = time.monotonic()
        if now - idle_since > START_TIMEOUT:
            raise EngineError(
                f"no engine could start on {self._joined().describe()} in {START_TIMEOUT:.0f} s"
            )
        for engine in list(self._engines.values()):
            if not engine.ready and now - engine.started > START_TIMEOUT:
                self._lose(engine, f"the engine did not start in {START_TIMEOUT:.0f} s")

    def stats(self) -> EngineStats:
        every = self._retired + [e.counts for e in self._engines.values()]
        total = {name: sum(c.get(name, 0) for c in every) for name in _COUNTERS}
        if self._ledger is not None:
            total["failed"] += self._ledger.failed
            total["replaced"] += self._ledger.deaths
        return EngineStats(**total, lost=tuple(self._losses))

    @staticmethod
    def _last_counts(cluster: Cluster, engines: list[_Engine]) -> None:
        """Each engine's counters as they end: a one-game run ends between two reports."""
        calls = {e.handle.counters.remote(): e for e in engines if e.ready}
        deadline = time.monotonic() + STOP_GRACE
        while calls and time.monotonic() < deadline:
            for engine, reply, failure in cluster.answers(calls, deadline - time.monotonic()):
                calls = {ref: e for ref, e in calls.items() if e is not engine}
                if failure is None and isinstance(reply, dict):
                    engine.counts = reply

    def close(self) -> None:
        """Stops every engine: politely for a few seconds, then by force; then disconnects."""
        if self.cluster is None:
            return
        engines = list(self._engines.values())
        self._last_counts(self.cluster, engines)
        for engine in engines:
            self._retired.append(engine.counts)
        self._engines.clear()
        try:
            self.cluster.stop_actors([e.handle for e in engines], STOP_GRACE + 1.0)
        finally:
            cluster, self.cluster = self.cluster, None
            cluster.close()
