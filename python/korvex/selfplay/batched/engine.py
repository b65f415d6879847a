"""The batched engine: engine processes that each play many games at once.

Each engine process loads its own copy of the network and runs one
``korvex.selfplay.batched.driver.SelfPlay``: its native threads play every game it holds up to
the next leaf, the process evaluates all those leaves in one forward pass,
answers, and so on. The parent hands out the game ids (``GameLedger``),
collects the finished records and hands out new ids in their place, so a
process keeps ``games_per_process`` games going until the run has enough.

On a cluster node the same loop runs inside an engine actor (``serve``): the
ids come from the driver's ledger through a ``Feed`` and what ends goes back.

Ctrl-C and the end of the run stop the processes at once; they hold no files.
A process that dies is named in the log and replaced by a fresh one; the
games it had not finished are played again under new ids (they are lost, not
counted as failed games). A process that fails (a network that cannot answer
its positions, say) reports the cause and exits, and is treated the same way.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass, field
from multiprocessing.connection import Connection, wait

from korvex.runtime import child
from korvex.runtime.cores import usable_cores
from korvex.runtime.errors import error_line
from korvex.selfplay.engine import (
    EngineError,
    EngineStats,
    NetworkInfo,
    NetworkSource,
    SearchConfig,
    check_counts,
)
from korvex.selfplay.ledger import Feed, GameLedger
from korvex.settings import SETTINGS, check_options, choices, option
from korvex.settings import ranges as argtypes

DEFAULT_GAMES_PER_PROCESS = 64
# What the parent sums of each process's native counters; forwards: passes of the network.
COUNTERS = ("leaves", "cache_hits", "network_rows", "simulations", "moves", "forwards")
REPORT_SECONDS = 0.2  # how often a busy process reports its counters without a record
SERVE_TICK = 0.01  # how often a fed engine looks for new ids (and whether it must stop)


# Threads per process when only the cores are known: one process per core keeps
# every core busy, since while one process runs its network the others search.
DEFAULT_THREADS = 1


def layout(processes: int | None, threads: int | None, available: int | None = None):
    """``(processes, threads)`` with processes x threads = the cores, from what is given."""
    available = available or usable_cores()
    if processes and threads:
        return processes, threads
    if threads:
        return max(1, available // threads), threads
    if processes:
        return processes, max(1, available // processes)
    threads = min(DEFAULT_THREADS, available)
    return max(1, available // threads), threads


SEARCHES = choices("search")  # the root searches of korvex.selfplay.batched.driver.SelfPlay


@dataclass(frozen=True)
class GumbelSettings:
    """The Gumbel root search's settings (korvex.selfplay.batched.driver.SelfPlay's keywords)."""

    gumbel_actions: int = option("gumbel_actions")
    c_visit: float = option("c_visit")
    c_scale: float = option("c_scale")


@dataclass(frozen=True)
class SearchLevers:
    """The search levers (the batched driver SelfPlay's keywords), each off by default."""

    playout_cap: float = option("playout_cap")
    fast_sims: int = option("fast_sims")
    forced_playouts: float = option("forced_playouts")
    fpu_reduction: float | None = option("fpu_reduction")
    # Above 0, the records carry each move's search value (a training target,
    # which changes no game).
    search_value: float = option("search_value")

    def changed(self) -> dict:
        """The levers set away from their defaults."""
        return {k: v for k, v in asdict(self).items() if v != SETTINGS[k].default}


def check_search(
    search: str,
    gumbel: GumbelSettings,
    levers: SearchLevers = SearchLevers(),
    sims: int | None = None,
) -> None:
    """Refuses a root search the engine cannot play, naming the flag (``sims``: the
    simulations a move, to check ``fast_sims`` against when known)."""
    SETTINGS["search"].check(search)
    check_options(gumbel)
    check_options(levers)
    if levers.forced_playouts and search != "puct":
        raise ValueError("--forced-playouts applies to --search puct only")
    if sims is not None and levers.fast_sims > sims:
        raise ValueError(f"--fast-sims must be at most --sims ({sims}), got {levers.fast_sims}")


def search_settings(
    search: str, gumbel: GumbelSettings, levers: SearchLevers = SearchLevers()
) -> dict:
    """The root search in a manifest's run settings (the Gumbel ones only when it is
    used, the levers only when set)."""
    return {"search": search} | (asdict(gumbel) if search == "gumbel" else {}) | levers.changed()


@dataclass(frozen=True)
class ProcessPlan:
    network: str  # checkpoint path
    config: SearchConfig  # the eight search settings
    threads: int  # native threads, and torch threads for the forward pass
    cache: int
    seed: int | None
    parent: int
    factory: str = "korvex.selfplay.batched.driver:SelfPlay"  # module:attribute of the run class
    search: str = "puct"  # the root search, one of SEARCHES
    gumbel: GumbelSettings = GumbelSettings()
    levers: SearchLevers = SearchLevers()
    value_prior: float = 0.0  # the squares prior's weight in every value (0: the network's)


# The value prior: who is ahead by the squares each seat covers so far, a guess
# that needs no learning (a seat's score is its squares at the end). Logits of
# PRIOR_SHARPNESS per square: five squares ahead make a seat e^2.5 ~ 12 times
# as likely to win as the seat behind.
PRIOR_SHARPNESS = 0.5


def value_with_prior(value_logits, positions, rep: int, weight: float):
    """The network's value logits mixed with the squares prior: log((1 - weight)
    softmax(value) + weight softmax(PRIOR_SHARPNESS * squares)), both in the
    mover's order (planes 0 to 3 of the positions are the seats from the mover)."""
    import numpy as np

    axes = (2, 3) if rep == 1 else (1, 2)
    planes = positions[:, :4] if rep == 1 else positions[..., :4]
    squares = planes.sum(axis=axes, dtype=np.float64)
    prior = np.exp(PRIOR_SHARPNESS * (squares - squares.max(axis=1, keepdims=True)))
    prior /= prior.sum(axis=1, keepdims=True)
    value = np.asarray(value_logits, dtype=np.float64)
    net = np.exp(value - value.max(axis=1, keepdims=True))
    net /= net.sum(axis=1, keepdims=True)
    return np.log((1.0 - weight) * net + weight * prior).astype(np.float32)


def _import(factory: str):
    import importlib

    module, _, attribute = factory.partition(":")
    return getattr(importlib.import_module(module), attribute)


def network_forward(net, threads: int | None, rep: int) -> tuple[Callable, str]:
    """The network as a function of a batch of positions in layout ``rep``, and its route."""
    from korvex.network.forward import make_forward

    forward = make_forward(net, threads=threads)
    if rep == net.settings.rep:
        return forward, forward.route
    axes = (0, 2, 3, 1) if rep == 1 else (0, 3, 1, 2)
    return (lambda positions: forward(positions.transpose(axes))), forward.route


def _process_main(plan: ProcessPlan, index: int, conn) -> None:
    child.setup(plan.parent)
    try:
        import torch

        from korvex.network.model import load_checkpoint

        try:
            torch.set_num_interop_threads(1)
        except RuntimeError:
            pass
        forward, _ = network_forward(load_checkpoint(plan.network), plan.threads, plan.config.rep)
        make_run = _import(plan.factory)
    except BaseException as e:
        _report_fatal(conn, f"engine process could not start: {error_line(e)}")
    try:
        _serve(plan, conn, forward, make_run)
    except (EOFError, OSError):
        return  # the parent is gone
    except BaseException as e:
        _report_fatal(conn, error_line(e))


def _report_fatal(conn, cause: str) -> None:
    try:
        conn.send({"fatal": cause})
    except OSError:
        pass
    raise SystemExit(1) from None


def _serve(plan: ProcessPlan, conn, forward, make_run) -> None:
    """Plays the games the parent sends (lists of ids) until it sends None."""
    run = None
    last_report = time.monotonic()
    forwards = 0
    while True:
        while run is None or run.done() or conn.poll():
            ids = conn.recv()  # blocks while there is nothing to play
            if ids is None:
                return
            if run is None:
                # One seed for all: a game's record depends on the seed and its id alone.
                run = make_run(
                    plan.config,
                    games=ids,
                    threads=plan.threads,
                    cache=plan.cache,
                    seed=plan.seed,
                    search=plan.search,
                    **asdict(plan.gumbel),
                    **plan.levers.changed(),
                )
            else:
                run.start(ids)
        positions = run.positions()
        if len(positions):
            policy, value = forward(positions)
            if plan.value_prior > 0:
                value = value_with_prior(value, positions, plan.config.rep, plan.value_prior)
            run.answer(policy, value)
            forwards += 1
        records = run.finished()
        now = time.monotonic()
        if records or now - last_report >= REPORT_SECONDS:
            conn.send({"records": records, "stats": {**run.stats(), "forwards": forwards}})
            last_report = now


@dataclass
class _Process(child.Child):
    stats: dict = field(default_factory=dict)  # the native run's counters, as last reported


class BatchedEngine:
    name = "batched"

    def __init__(
        self,
        processes: int,
        threads: int,
        games_per_process: int = DEFAULT_GAMES_PER_PROCESS,
        cache: int = 0,
        seed: int | None = None,
        log: Callable[[str], None] | None = None,
        factory: str = ProcessPlan.factory,
        max_consecutive_failures: int | None = None,
        search: str = "puct",
        gumbel: GumbelSettings | None = None,
        levers: SearchLevers | None = None,
        value_prior: float = 0.0,
    ) -> None:
        check_counts(
            ("--processes", processes),
            ("--threads", threads),
            ("--games-per-process", games_per_process),
        )
        check_counts(("--cache", cache), least=0)
        if seed is not None and (problem := argtypes.COUNT.error(seed)) is not None:
            raise ValueError(f"--seed {problem}")
        SETTINGS["value_prior"].check(value_prior)
        self.value_prior = value_prior
        self.gumbel = gumbel or GumbelSettings()
        self.levers = levers or SearchLevers()
        check_search(search, self.gumbel, self.levers)
        self.search = search
        self.processes = processes
        self.threads = threads
        self.games_per_process = games_per_process
        self.cache = cache
        self.seed = seed
        self._log = log or (lambda message: None)
        self._factory = factory
        self._limit = max_consecutive_failures or max(4, 2 * processes)
        self._network: str | None = None
        self._route: str | None = None
        self._plan: ProcessPlan | None = None
        self._children: child.Children[_Process] = child.Children("korvex-engine")
        self._retired: dict[str, int] = {}  # the counters of processes that are gone
        self._ledger: GameLedger | Feed | None = None

    def start(self, network: NetworkSource) -> NetworkInfo:
        """Loads (or creates and saves) the network here, so every process loads one file."""
        from korvex.network.forward import make_forward

        try:
            _import(self._factory)
        except (ImportError, AttributeError) as e:
            raise EngineError(f"the batched engine is not available here ({error_line(e)})") from e
        net = network.load()
        self._network = network.path()
        # Picks the route once here (and caches its export), so the processes do not all
        # export the network at once; they take the same route.
        forward = make_forward(net)
        self._route = forward.route
        if forward.note:
            self._log(f"engine processes: {forward.note}")
        return NetworkInfo.of(net)

    def run_settings(self) -> dict:
        return {
            "processes": self.processes,
            "threads": self.threads,
            "games_per_process": self.games_per_process,
            "cache": self.cache,
            "seed": self.seed,
            "route": self._route,
            **search_settings(self.search, self.gumbel, self.levers),
            **({"value_prior": self.value_prior} if self.value_prior else {}),
        }

    def pids(self) -> list[int]:
        return self._children.pids()

    def _spawn(self) -> None:
        self._children.start(_Process, _process_main, (self._plan, self._children.next_id))

    def play(self, config, games: int, on_record, on_tick=None, tick: float = 0.2) -> None:
        ledger = self._ledger = GameLedger(games, self._limit, players="engine processes")

        def take(number, game_id, record):
            ledger.finished(number, game_id, on_record(record))

        self._loop(config, ledger, take, min(self.processes, games), on_tick, tick)

    def serve(self, config, feed: Feed, on_tick, tick: float = SERVE_TICK) -> None:
        """Plays the games ``feed`` is given until ``on_tick`` raises; for an engine actor.

        Ids come from the driver, so a game's record depends on the seed and
        the driver's id, wherever it is played.
        """
        self._ledger = feed
        self._loop(config, feed, feed.finished, self.processes, on_tick, tick)

    def _loop(self, config, ledger, take, processes: int, on_tick, tick: float) -> None:
        if self._network is None:
            raise EngineError("the engine plays only once started")
        self._plan = ProcessPlan(
            self._network,
            config,
            self.threads,
            self.cache,
            self.seed,
            os.getpid(),
            self._factory,
            self.search,
            self.gumbel,
            self.levers,
            self.value_prior,
        )
        while len(self._children.live) < processes:
            self._spawn()
        while not ledger.done:
            self._hand_out(ledger)
            objects: list[Connection | int] = [
                o for p in self._children.live.values() for o in (p.conn, p.process.sentinel)
            ]
            ready = set(wait(objects, timeout=tick))
            for proc in list(self._children.live.values()):
                dead = proc.process.sentinel in ready
                if proc.conn in ready:
                    dead = not self._receive(proc, ledger, take) or dead
                if dead:
                    self._replace(proc, ledger)
            if on_tick is not None:
                on_tick()

    def _hand_out(self, ledger) -> None:
        """Tops every process up to its games, one game at a time to the emptiest."""
        grants: dict[int, list[int]] = {}
        while ledger.unassigned:
            proc = min(self._children.live.values(), key=lambda p: ledger.held(p.id), default=None)
            if proc is None or ledger.held(proc.id) >= self.games_per_process:
                break
            grants.setdefault(proc.id, []).extend(ledger.assign(proc.id, 1))
        for number, ids in grants.items():
            try:
                self._children.live[number].conn.send(ids)
            except OSError:
                pass  # its death shows up at its sentinel

    def _receive(self, proc: _Process, ledger, take) -> bool:
        """Takes every message a process has sent; False once it is gone."""
        while True:
            try:
                if not proc.conn.poll():
                    return True
                message = proc.conn.recv()
            except (EOFError, OSError):
                return False
            if "fatal" in message:
                proc.fatal = message["fatal"]
                return False
            proc.stats = message["stats"]
            for game_id, record in message["records"]:
                if not ledger.holds(proc.id, game_id):
                    self._log(f"engine process {proc.id} sent game {game_id}, not one of its own")
                    continue
                take(proc.id, game_id, record)
                if ledger.done:
                    return True

    def _replace(self, proc: _Process, ledger) -> None:
        cause = self._children.bury(proc)
        self._retire(proc)
        held = ledger.held(proc.id)
        try:
            ledger.died(proc.id, cause)
        except EngineError:
            self._log(f"engine process {proc.id} died ({cause})")
            raise
        self._log(
            f"engine process {proc.id} died ({cause}); its {held} unfinished games are "
            "played again by a new process"
        )
        self._spawn()

    def _retire(self, proc: _Process) -> None:
        for key in COUNTERS:
            self._retired[key] = self._retired.get(key, 0) + proc.stats.get(key, 0)
        proc.stats = {}

    def counters(self) -> dict[str, int]:
        """The native runs' counters summed over every process, live or gone, as last reported."""
        live = [p.stats for p in self._children.live.values()]
        return {k: self._retired.get(k, 0) + sum(s.get(k, 0) for s in live) for k in COUNTERS}

    def stats(self) -> EngineStats:
        counters = self.counters()
        ledger = self._ledger
        return EngineStats(
            evaluations=counters["network_rows"],
            batches=counters["forwards"],
            cache_hits=counters["cache_hits"],
            cache_lookups=counters["leaves"] if self.cache else 0,
            failed=ledger.failed if ledger else 0,
            replaced=ledger.deaths if ledger else 0,
        )

    def close(self, timeout: float = 1.0) -> None:
        """Stops every process at once; none outlives this call."""
        for proc in self._children.live.values():
            self._retire(proc)
        self._children.close(timeout)
