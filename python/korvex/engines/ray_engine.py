"""Self-play on a Ray cluster.

The driver places engine actors on the cluster's nodes, one per node or one
per ``workers`` cores. Each actor is a local engine, the inference server and
worker pool of a single machine, loaded with its own copy of the network,
which is shipped once through the object store. Actors only play: the driver
hands out games as tickets and takes the finished records back, and it alone
numbers the games and writes shards and the manifest, so a run's directory
does not depend on where its games were played.

Tickets keep the count exact and make faults harmless. An actor holds at most
its workers plus one tickets; a record counts once the driver has it, and each
record reaches the driver in exactly one exchange reply, so none is written
twice. An actor that dies (its process killed, its node lost) or whose pool
gives up takes only unfinished games with it: its tickets go back to the pile
and a replacement is started in its place. When engines keep dying with no
game recorded in between, the run gives up with the last cause.
"""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field

from ..cluster import Cluster, Slot, driver_niceness, take_priority
from ..selfplay import TRAINING, GameConfig, Session, private_directory, remove_directory
from . import EngineError, EngineStats, NetworkInfo, NetworkSource
from .pool import _record_of

# How long an exchange waits for news before it answers anyway, so that the
# driver sees counters move and notices Ctrl-C between calls.
EXCHANGE_WAIT = 0.5
POOL_TICK = 0.01  # how often an actor's pool looks for new tickets and for stop
STOP_GRACE = 3.0  # seconds actors get to stop their pools before they are killed
START_TIMEOUT = 180.0  # longest wait for a first engine when none is running
# What an engine reports, as EngineStats names them.
_COUNTERS = ("evaluations", "batches", "cache_hits", "cache_lookups", "failed", "replaced")


@dataclass(frozen=True)
class EnginePlan:
    """What one engine actor needs besides the network."""

    config: GameConfig
    workers: int
    max_batch: int
    batch_timeout: float
    threads: int
    cache: int = 0
    niceness: int = 0  # the driver's, which the engine plays at if it may


class _Stopped(Exception):
    pass


class EngineActor:
    """A local engine inside a Ray actor; the driver talks to it through ``exchange``.

    Everything the pool starts is started from one thread of our own that
    lives as long as the pool: the children's parent-death signal follows the
    thread that started them, and Ray's task threads come and go.
    """

    def __init__(self, network: bytes, plan: EnginePlan) -> None:
        self._cond = threading.Condition()
        self._tickets = 0
        self._stopping = False
        self._finished = False
        self._results: list = []
        self._log: list[str] = []
        self._error: str | None = None
        self._info: dict | None = None
        self._session: Session | None = None
        self._thread = threading.Thread(
            target=self._run, args=(network, plan), name="korvex-engine", daemon=True
        )
        self._thread.start()

    def _run(self, network: bytes, plan: EnginePlan) -> None:
        from ..inference import ServerSettings

        directory = private_directory()
        note = take_priority(plan.niceness)
        if note is not None:
            self._note(note)
        try:
            path = os.path.join(directory, "network.pt")
            with open(path, "wb") as f:
                f.write(network)
            self._session = session = Session()
            info = session.start_server(
                ServerSettings(
                    name="model",
                    model=path,
                    max_batch=plan.max_batch,
                    timeout=plan.batch_timeout,
                    threads=plan.threads,
                    cache=plan.cache,
                )
            )
            pool = session.start_pool(plan.config, plan.workers, log=self._note)
            with self._cond:
                self._info = {
                    "pid": os.getpid(),
                    "workers": plan.workers,
                    "threads": info["threads"],
                    "settings": info["settings"],
                    "parameters": info["parameters"],
                }
                self._cond.notify_all()
            pool.play({}, self._take, on_tick=self._check, tick=POOL_TICK, more=self._more)
        except _Stopped:
            pass
        except BaseException as e:  # the pool gave up, or the engine could not start
            with self._cond:
                self._error = f"{type(e).__name__}: {e}"
        finally:
            try:
                if self._session is not None:
                    self._session.close()
            finally:
                remove_directory(directory)
                with self._cond:
                    self._finished = True
                    self._cond.notify_all()

    def _note(self, message: str) -> None:
        with self._cond:
            self._log.append(message)
            self._cond.notify_all()

    def _take(self, kind, result, message) -> bool:
        with self._cond:
            self._results.append(result)
            self._cond.notify_all()
        return True

    def _more(self) -> dict[str, int]:
        with self._cond:
            tickets, self._tickets = self._tickets, 0
        return {TRAINING: tickets}

    def _check(self) -> None:
        if self._stopping:
            raise _Stopped

    def ready(self, timeout: float = START_TIMEOUT) -> dict:
        """The engine's settings once it plays; RuntimeError with the cause if it cannot."""
        with self._cond:
            self._cond.wait_for(lambda: self._info or self._finished, timeout=timeout)
            if self._info is None:
                raise RuntimeError(self._error or "the engine did not start in time")
            return self._info

    def exchange(self, tickets: int, wait: float = EXCHANGE_WAIT) -> dict:
        """Takes ``tickets`` more games; returns what finished since the last exchange."""
        with self._cond:
            self._tickets += tickets
            self._cond.wait_for(lambda: self._results or self._log or self._finished, timeout=wait)
            results, self._results = self._results, []
            log, self._log = self._log, []
            reply = {"results": results, "log": log, "error": None}
            if self._finished:
                reply["error"] = self._error or "the engine stopped"
        session = self._session
        pool = session.pool if session is not None else None
        if pool is not None:
            stats = session.server_stats()
            reply.update(
                evaluations=int(stats["requests"]) - int(stats["cache_hits"]),
                batches=int(stats["batches"]),
                cache_hits=int(stats["cache_hits"]),
                cache_lookups=int(stats["cache_lookups"]),
                failed=pool.counts.failed,
                replaced=pool.counts.deaths,
            )
        return reply

    def stop(self, timeout: float = STOP_GRACE) -> None:
        """Stops the pool and its server at once; games in flight are dropped."""
        self._stopping = True
        self._thread.join(timeout)


@dataclass
class _Engine:
    id: int
    slot: Slot
    plan: EnginePlan
    handle: object
    call: object = None  # the one pending call: ready() first, then exchange()
    ready: bool = False
    owed: int = 0  # tickets given and not yet returned as records
    counts: dict = field(default_factory=dict)  # its counters as last reported


class RayEngine:
    """Engine actors across a Ray cluster, driven by one ``play`` loop in the driver."""

    name = "ray"

    def __init__(
        self,
        address: str = "local",
        workers: int | None = None,
        max_batch: int | None = None,
        batch_timeout: float = 0.002,
        threads: int | None = None,
        cache: int = 0,
        log: Callable[[str], None] | None = None,
        max_consecutive_losses: int | None = None,
        local_cores: int | None = None,  # a private cluster's cores (default: the machine's)
    ) -> None:
        from ..cluster import check_address

        if workers is not None and workers < 1:
            raise ValueError("--workers must be at least 1")
        if cache < 0:
            raise ValueError("--cache must be at least 0")
        check_address(address)  # reported before anything is written
        self.address = address
        self.workers = workers  # per engine; None: all the cores of its node
        self.max_batch = max_batch
        self.batch_timeout = batch_timeout
        self.threads = threads
        self.cache = cache
        self._log = log or print
        self._limit = max_consecutive_losses
        self._local_cores = local_cores
        self.cluster: Cluster | None = None
        self.slots: list[Slot] = []
        self._network = None  # the checkpoint's bytes in the object store
        self._engines: dict[int, _Engine] = {}
        self._next_id = 0
        self._retired: list[dict] = []  # last counters of lost engines
        self._refused = 0
        self._losses: list[str] = []

    def _plan(self, slot: Slot, config: GameConfig | None) -> EnginePlan:
        from ..selfplay import default_threads

        workers = self.workers or slot.cores
        return EnginePlan(
            config=config,
            workers=workers,
            max_batch=self.max_batch or workers,
            batch_timeout=self.batch_timeout,
            threads=self.threads or default_threads(slot.cores),
            cache=self.cache,
            niceness=driver_niceness(),
        )

    def start(self, network: NetworkSource) -> NetworkInfo:
        from ..cluster import connect
        from ..net import NetSettings, PolicyValueNet, load_checkpoint, save_checkpoint

        if network.model is None:
            net = PolicyValueNet(NetSettings.from_dict(network.fresh or {})).eval()
            save_checkpoint(net, network.save_fresh)
            path = network.save_fresh
        else:
            path = network.model
            net = load_checkpoint(path)
        with open(path, "rb") as f:
            checkpoint = f.read()
        self.cluster = connect(self.address, cores=self._local_cores)
        self.slots = self.cluster.slots(self.workers)
        self._network = self.cluster.ray.put(checkpoint)  # one copy for every actor
        self._actor = self.cluster.ray.remote(max_concurrency=3)(EngineActor)
        return NetworkInfo(net.settings.to_dict(), sum(p.numel() for p in net.parameters()))

    def run_settings(self) -> dict:
        plans = [(slot, self._plan(slot, None)) for slot in self.slots]
        return {
            "workers": sum(plan.workers for _, plan in plans),
            "batch_timeout": self.batch_timeout,
            "cache": self.cache,
            "ray": self.cluster.describe(),
            "engines": [
                {
                    "node": slot.address,
                    "workers": plan.workers,
                    "max_batch": plan.max_batch,
                    "server_threads": plan.threads,
                }
                for slot, plan in plans
            ],
        }

    def _start_engine(self, slot: Slot, config: GameConfig) -> None:
        plan = self._plan(slot, config)
        handle = self.cluster.place(self._actor, slot, self._network, plan)
        engine = _Engine(self._next_id, slot, plan, handle)
        self._next_id += 1
        engine.call = handle.ready.remote()
        self._engines[engine.id] = engine

    def _lose(self, engine: _Engine, cause: str) -> None:
        del self._engines[engine.id]
        self._retired.append(engine.counts)
        self.cluster.ray.kill(engine.handle, no_restart=True)
        text = f"engine {engine.id} on {engine.slot.address}: {cause}"
        self._losses.append(text)
        self._log(f"lost {text}; starting a new engine")

    def play(self, config, games: int, on_record, on_tick=None, tick: float = 0.2) -> None:
        limit = self._limit or max(4, 2 * len(self.slots))
        for slot in self.slots:
            self._start_engine(slot, config)
        remaining = games  # tickets nobody holds
        accepted = consecutive = 0
        last_cause = ""
        idle_since = time.monotonic()
        while accepted < games:
            for engine in self._engines.values():
                if engine.call is None:
                    give = min(remaining, max(0, engine.plan.workers + 1 - engine.owed))
                    remaining -= give
                    engine.owed += give
                    engine.call = engine.handle.exchange.remote(give)
            calls = {e.call: e for e in self._engines.values()}
            for engine, reply, failure in self.cluster.answers(calls, tick):
                engine.call = None
                if failure is not None:
                    reply = {"error": failure}
                if not engine.ready and reply.get("error") is None:
                    engine.ready = True
                    self._log(
                        f"engine {engine.id}: {reply['workers']} workers on "
                        f"{engine.slot.address} (pid {reply['pid']})"
                    )
                    continue
                for line in reply.get("log", ()):
                    self._log(f"engine {engine.id}: {line}")
                for result in reply.get("results", ()):
                    engine.owed -= 1
                    if on_record(_record_of(result)):
                        accepted += 1
                        consecutive = 0
                    else:
                        self._refused += 1
                        remaining += 1
                if "failed" in reply:
                    engine.counts = {k: reply[k] for k in _COUNTERS}
                if reply.get("error") is not None:
                    remaining += engine.owed
                    last_cause = reply["error"]
                    consecutive += 1
                    self._lose(engine, last_cause)
                    if consecutive >= limit:
                        raise EngineError(
                            f"giving up after {consecutive} engines lost in a row; "
                            f"last cause: {last_cause}"
                        )
                    self._start_engine(engine.slot, config)
            if any(e.ready for e in self._engines.values()):
                idle_since = time.monotonic()
            elif time.monotonic() - idle_since > START_TIMEOUT:
                raise EngineError(
                    f"no engine could start on {self.cluster.describe()} in "
                    f"{START_TIMEOUT:.0f} s" + (f"; last cause: {last_cause}" if last_cause else "")
                )
            if on_tick is not None:
                on_tick()

    def stats(self) -> EngineStats:
        every = self._retired + [e.counts for e in self._engines.values()]
        total = {name: sum(c.get(name, 0) for c in every) for name in _COUNTERS}
        total["failed"] += self._refused
        total["replaced"] += len(self._losses)
        return EngineStats(**total, lost=tuple(self._losses))

    def close(self) -> None:
        """Stops every engine: politely for a few seconds, then by force; then disconnects."""
        if self.cluster is None:
            return
        engines = list(self._engines.values())
        for engine in engines:
            self._retired.append(engine.counts)
        self._engines.clear()
        try:
            self.cluster.stop_actors([e.handle for e in engines], STOP_GRACE + 1.0)
        finally:
            cluster, self.cluster = self.cluster, None
            cluster.close()
