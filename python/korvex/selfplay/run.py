"""The worker pool and the self-play run.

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

import multiprocessing as mp
import os
import sys
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass, field
from multiprocessing.connection import Connection, wait
from pathlib import Path

from korvex import settings
from korvex.runtime import child
from korvex.runtime.cores import usable_cores
from korvex.runtime.files import private_directory, remove_directory
from korvex.runtime.folders import temporary_pattern
from korvex.runtime.signals import interruptible, uninterrupted
from korvex.selfplay.engine import Engine, EngineError, EngineStats, NetworkInfo, NetworkSource
from korvex.selfplay.pool.transport import LocalTransport, ReplyPipe, WorkerLink
from korvex.settings import option

TRAINING, RANDOM, MATCH = "training", "random", "match"

# What a kill in the middle of an atomic write leaves in a self-play directory.
SELFPLAY_TEMPORARIES = tuple(
    temporary_pattern(name) for name in ("manifest.json", "shard-*.npz", "network*.pt")
)


_MODULE_DEFAULTS = settings.module_defaults()


@dataclass
class GameConfig:
    """The config object the module reads its eight settings from: the fields of
    ``settings.MODULE_CONFIG``, in its order, with its defaults."""

    dim: int = _MODULE_DEFAULTS["dim"]
    rep: int = _MODULE_DEFAULTS["rep"]
    sims_per_move: int = _MODULE_DEFAULTS["sims_per_move"]
    sample_moves: int = _MODULE_DEFAULTS["sample_moves"]
    c_base: float = _MODULE_DEFAULTS["c_base"]
    c_init: float = _MODULE_DEFAULTS["c_init"]
    dirichlet_alpha: float = _MODULE_DEFAULTS["dirichlet_alpha"]
    exploration_fraction: float = _MODULE_DEFAULTS["exploration_fraction"]

    def to_dict(self) -> dict:
        return asdict(self)

    def manifest_settings(self) -> dict:
        """The settings under their command-line names, as the manifest stores them."""
        names = settings.module_names()
        return {names.get(k, k): v for k, v in self.to_dict().items()}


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
    if error is None:
        return "no cause reported"
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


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
class _Worker:
    id: int
    process: mp.process.BaseProcess
    conn: Connection
    kind: str | None = None  # the game it is playing
    fatal: str | None = None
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
        self._context = mp.get_context("spawn")
        self._workers: dict[int, _Worker] = {}
        self._next_id = 0
        self.counts = PoolCounts()

    def _start_worker(self) -> _Worker:
        worker_id = self._next_id
        self._next_id += 1
        parent_end, child_end = self._context.Pipe()
        process = self._context.Process(
            target=_worker_main,
            args=(self.plan, worker_id, child_end),
            name=f"korvex-worker-{worker_id}",
            daemon=True,
        )
        # Registered before a Ctrl-C held over the start is delivered, so close() stops it.
        with child.spawning(single_threaded=True):
            process.start()
            worker = _Worker(worker_id, process, parent_end)
            self._workers[worker_id] = worker
        child_end.close()
        return worker

    def start(self, limit: int | None = None) -> None:
        """Fills the pool up to its size, or up to ``limit`` workers."""
        target = self.size if limit is None else min(self.size, limit)
        while len([w for w in self._workers.values() if not w.retiring]) < target:
            self._start_worker()

    def _bury(self, worker: _Worker) -> str:
        """Collects a dead worker and returns its cause of death."""
        worker.dead = True
        worker.process.join(1.0)
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join(1.0)
        worker.conn.close()
        del self._workers[worker.id]
        return worker.fatal or child.describe_exit(worker.process.exitcode)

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
            for worker in list(self._workers.values()):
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
            busy = [w for w in self._workers.values() if w.kind is not None]
            if not busy and not any(wanted.values()) and more is None:
                return
            objects: list[Connection | int] = []
            for worker in self._workers.values():
                objects += [worker.conn, worker.process.sentinel]
            objects += [sentinel for _, sentinel in self._watch]
            ready = set(wait(objects, timeout=tick))
            for name, sentinel in self._watch:
                if sentinel in ready:
                    raise PoolError(f"the {name} stopped unexpectedly")
            for worker in list(self._workers.values()):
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
        child.stop([worker.process for worker in self._workers.values()], timeout)
        for worker in self._workers.values():
            worker.conn.close()
        self._workers.clear()

    def pids(self) -> list[int]:
        return [w.process.pid for w in self._workers.values() if w.process.pid is not None]


class Session:
    """Inference servers and a worker pool that start and stop together.

    ``close`` stops the workers first (they depend on the servers), then the
    servers, then removes the sockets' directory; it is safe to call at any
    point of start-up.
    """

    def __init__(self) -> None:
        self.directory = private_directory()
        self.transport = LocalTransport(self.directory)
        self.servers: dict = {}
        self.pool: WorkerPool | None = None

    def start_server(self, settings) -> dict:
        from korvex.selfplay.pool.server import ServerHandle

        handle = ServerHandle(settings, self.transport)
        self.servers[settings.name] = handle
        return handle.wait_ready()

    def start_pool(
        self, config: GameConfig, workers: int, log=None, module: str = "korvex_self_play"
    ) -> WorkerPool:
        plan = WorkerSpec(self.transport, tuple(self.servers), config, os.getpid(), module)
        watch = [(f"inference server '{name}'", h.sentinel) for name, h in self.servers.items()]
        self.pool = WorkerPool(plan, workers, watch=watch, log=log)
        return self.pool

    def server_stats(self) -> dict:
        total = {
            "batches": 0,
            "requests": 0,
            "forward_seconds": 0.0,
            "host_seconds": 0.0,
            "cache_hits": 0,
            "cache_lookups": 0,
        }
        for handle in self.servers.values():
            for key, value in handle.stats().items():
                total[key] += value
        return total

    def close(self) -> None:
        try:
            if self.pool is not None:
                self.pool.close()
        finally:
            for handle in self.servers.values():
                handle.stop()
            remove_directory(self.directory)

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


@dataclass
class SelfPlayOptions:
    games: int
    out: str
    workers: int = field(default_factory=usable_cores)
    model: str | None = None
    dim: int | None = option("dim", None)  # None: the network's
    rep: int | None = option("rep", None)  # None: the network's
    sims: int = option("sims")
    sample_moves: int = option("sample_moves")
    c_base: float = option("c_base")
    c_init: float = option("c_init")
    dirichlet_alpha: float = option("dirichlet_alpha")
    noise_fraction: float = option("noise_fraction")
    max_batch: int | None = None
    batch_timeout: float = 0.002
    threads: int | None = None
    shard_games: int = option("shard_games")
    channels: int | None = None
    blocks: int | None = None
    progress: bool | None = None
    engine: str | None = None  # "batched" or "pool" (on every node with --ray); None: batched
    processes: int | None = None  # batched: engine processes (default: the cores / threads)
    games_per_process: int | None = None  # batched: games each process plays at once
    cache: int = option("cache")  # evaluation cache entries, 0 = off
    ray: str | None = None  # a Ray cluster to play on: its address, "auto" or "local"
    ray_workers: int | None = None  # pool: workers per Ray engine (default: its node's cores)
    seed: int | None = None  # batched: a game's record depends on the seed and its id alone
    search: str = option("search")  # batched: the root search, puct or gumbel
    gumbel_actions: int = option("gumbel_actions")  # batched, gumbel: tiles at each root
    c_visit: float = option("c_visit")  # gumbel: sigma(q) = (c_visit + most visits)
    c_scale: float = option("c_scale")  # ... * c_scale * q
    outcome: bool = False  # the shards also hold each position's final owners and scores
    value_prior: float = option("value_prior")  # batched: the squares prior's weight, 0 = off
    # batched: the search levers (korvex.selfplay.batched.driver), each off at its default
    playout_cap: float = option("playout_cap")  # share of moves searched in full
    fast_sims: int = option("fast_sims")  # the other moves' simulations; 0: sims / 6
    forced_playouts: float = option("forced_playouts")  # k; 0: none
    fpu_reduction: float | None = option("fpu_reduction")  # None: unvisited Q 0


@dataclass
class SelfPlaySummary:
    games: int
    positions: int
    failed: int
    deaths: int
    wins: list[float]
    mean_scores: list[float]
    seconds: float
    play_seconds: float  # from the first worker's start: what the rates are over
    evaluations: int
    batches: int
    interrupted: bool
    directory: str
    shards: int
    cache_hits: int = 0  # evaluations answered from the evaluation cache
    cache_lookups: int = 0  # 0: no cache
    lost: tuple[str, ...] = ()  # what failed beyond single workers (engines lost), with causes

    def lines(self) -> list[str]:
        mean_batch = self.evaluations / self.batches if self.batches else 0.0
        wins = " ".join(f"{w:g}" for w in self.wins)
        scores = " ".join(f"{s:.1f}" for s in self.mean_scores)
        return [
            f"games: {self.games}" + (" (interrupted)" if self.interrupted else ""),
            f"positions: {self.positions}",
            f"wins per seat (ties shared): {wins}",
            f"mean score per seat: {scores}",
            f"time: {self.seconds:.1f} s "
            f"({self.evaluations / max(self.play_seconds, 1e-9):.0f} evaluations/s, "
            f"mean batch {mean_batch:.1f})",
            *self._cache_lines(),
            f"failed games: {self.failed}",
            f"workers replaced: {self.deaths}",
            *(f"lost {what}" for what in self.lost),
            f"written: {self.shards} shard(s) in {self.directory}",
        ]

    def _cache_lines(self) -> list[str]:
        if not self.cache_lookups:
            return []
        rate = self.cache_hits / self.cache_lookups
        return [
            f"evaluation cache: {rate:.1%} hits ({self.cache_hits} of {self.cache_lookups}; "
            f"{self.evaluations} network rows)"
        ]


def default_threads(cores: int | None = None) -> int:
    """Forward-pass threads for a lone inference server on ``cores`` cores (default: ours).

    The workers wait while the server computes, so it may use the cores they
    leave idle: on two cores, two threads play 1.4-1.5x the evaluations of one.
    But its batches are no larger than the number of workers, so more threads
    soon stop paying while they take cores the workers need (and OpenMP
    threads spin while they wait for each other: when they outnumber the idle
    cores a forward pass can slow down a hundredfold). On 16 cores, 8 threads
    played 0.7x the evaluations of 4. Half the cores, at most 4 (all of them
    on two cores or fewer).
    """
    if cores is None:
        cores = usable_cores()
    return cores if cores <= 2 else min(4, cores // 2)


def _fresh_network_path(directory: Path) -> Path:
    path = directory / "network.pt"
    n = 1
    while path.exists():
        n += 1
        path = directory / f"network-{n}.pt"
    return path


def make_engine(options: SelfPlayOptions, log) -> Engine:
    """The engine the options ask for (nothing is started yet)."""
    if options.seed is not None and options.engine == "pool":
        # The module's games draw from generators the operating system seeds.
        raise ValueError("--seed applies to --engine batched only")
    if options.search != "puct" and options.engine == "pool":
        raise ValueError(f"--search {options.search} applies to --engine batched only")
    levers = _levers(options)
    if levers.changed() and options.engine == "pool":
        flag = "--" + next(iter(levers.changed())).replace("_", "-")
        raise ValueError(f"{flag} applies to --engine batched only")
    from korvex.selfplay.batched.engine import check_search

    check_search(options.search, _gumbel(options), levers, options.sims)
    if options.value_prior and (options.ray is not None or options.engine == "pool"):
        raise ValueError("--value-prior applies to --engine batched without --ray only")
    if options.ray is not None:
        from korvex.selfplay.on_ray.engine import RayEngine

        return RayEngine(
            options.ray,
            engine=options.engine or "batched",
            workers=options.ray_workers,
            processes=options.processes,
            threads=options.threads,
            games_per_process=options.games_per_process,
            max_batch=options.max_batch,
            batch_timeout=options.batch_timeout,
            cache=options.cache,
            seed=options.seed,
            search=options.search,
            gumbel=_gumbel(options),
            levers=levers,
            log=log,
        )
    if options.engine in (None, "batched"):
        from korvex.selfplay.batched.engine import DEFAULT_GAMES_PER_PROCESS, BatchedEngine, layout

        processes, threads = layout(options.processes, options.threads)
        return BatchedEngine(
            processes,
            threads,
            games_per_process=options.games_per_process or DEFAULT_GAMES_PER_PROCESS,
            cache=options.cache,
            seed=options.seed,
            search=options.search,
            gumbel=_gumbel(options),
            levers=levers,
            value_prior=options.value_prior,
            log=log,
        )
    if options.engine != "pool":
        raise ValueError(f"--engine must be pool or batched, got {options.engine!r}")
    from korvex.selfplay.pool.engine import PoolEngine

    return PoolEngine(
        options.workers,
        max_batch=options.max_batch,
        batch_timeout=options.batch_timeout,
        threads=options.threads,
        cache=options.cache,
        log=log,
    )


def _gumbel(options: SelfPlayOptions):
    from korvex.selfplay.batched.engine import GumbelSettings

    return GumbelSettings(**settings.shared(options, GumbelSettings))


def _levers(options: SelfPlayOptions):
    from korvex.selfplay.batched.engine import SearchLevers

    return SearchLevers(
        options.playout_cap, options.fast_sims, options.forced_playouts, options.fpu_reduction
    )


def _network_source(options: SelfPlayOptions, directory: Path) -> NetworkSource:
    if options.model is not None:
        return NetworkSource(options.model)
    from korvex.network.checkpoint import NetSettings

    overrides = {
        k: v
        for k, v in (("channels", options.channels), ("blocks", options.blocks))
        if v is not None
    }
    fresh = NetSettings(dim=options.dim or 20, rep=options.rep or 1, **overrides).to_dict()
    return NetworkSource(None, fresh, str(_fresh_network_path(directory)))


def _game_config(options: SelfPlayOptions, net: dict) -> GameConfig:
    values = {s.module: getattr(options, s.name) for s in settings.MODULE_CONFIG}
    return GameConfig(
        **values | {"dim": options.dim or net["dim"], "rep": options.rep or net["rep"]}
    )


def _network_entry(source: NetworkSource, info: NetworkInfo, directory: Path) -> dict:
    """The manifest's account of the network: a fresh one by its path inside the directory."""
    from korvex.network.checkpoint import file_digest

    path = source.path()
    return {
        "path": os.path.relpath(path, directory) if source.model is None else os.path.abspath(path),
        "sha256": file_digest(path),
        "fresh": source.model is None,
        "settings": info.settings,
        "parameters": info.parameters,
    }


def check_options(options: SelfPlayOptions):
    """Refuses unusable options with ValueError naming the flag, before anything starts.

    Returns the network settings of ``options.model`` (None for a fresh network).
    """
    from korvex.network.checkpoint import inspect_checkpoint
    from korvex.settings import ranges as argtypes

    for flag, value in (("--games", options.games), ("--workers", options.workers)):
        problem = argtypes.POSITIVE.error(value)
        if problem is not None:
            raise ValueError(f"{flag} {problem}")
    settings.check_options(options)
    out = Path(options.out)
    if out.exists() and not out.is_dir():
        raise ValueError(f"--out {out}: exists and is not a directory")
    if options.model is None:
        return None
    if options.channels is not None or options.blocks is not None:
        given = " and ".join(
            flag
            for flag, value in (("--channels", options.channels), ("--blocks", options.blocks))
            if value is not None
        )
        verb = "are" if " and " in given else "is"
        raise ValueError(
            f"{given} {verb} for a fresh network only; --model {options.model} has its own shape"
        )
    return inspect_checkpoint(options.model)


class _PlayedCounter:
    """Positions played so far, counting the games still in play.

    A finished game's positions are exact; those of games in play are
    estimated from the network's evaluations, a search's simulations plus
    its root per position. The count never goes back.
    """

    def __init__(self, games: int, sims: int) -> None:
        self.games = games
        self.per_position = sims + 1
        self.done_games = 0
        self.done_positions = 0
        self._shown = 0

    def finished(self, positions: int) -> None:
        self.done_games += 1
        self.done_positions += positions

    def positions(self, evaluations: int) -> int:
        played = max(self.done_positions, evaluations // self.per_position)
        self._shown = max(self._shown, played)
        return self._shown

    def total(self) -> int | None:
        """The positions of all games at the mean length so far; None before the first."""
        if not self.done_games:
            return None
        return max(self._shown, round(self.games * self.done_positions / self.done_games))


def run_selfplay(
    options: SelfPlayOptions, log=None, engine: Engine | None = None
) -> SelfPlaySummary:
    """One self-play run; Ctrl-C ends it cleanly with whatever whole games are done.

    ``engine`` plays the games (default: the one the options ask for); this
    function owns everything else: the network's source, the shards and the
    manifest, the progress line and the summary.
    """
    net_settings = check_options(options)
    from korvex.runtime.folders import locked
    from korvex.runtime.progress import Progress
    from korvex.selfplay.shards import RecordError, ShardWriter

    directory = Path(options.out)
    with locked(directory, "selfplay", SELFPLAY_TEMPORARIES):
        progress = Progress("positions", desc="selfplay", enabled=options.progress)
        say = log or progress.message
        if net_settings is not None and options.dim and options.dim != net_settings.dim:
            say(
                f"note: {options.model} is a network for a {net_settings.dim}x{net_settings.dim} "
                f"board; playing on {options.dim}x{options.dim}"
            )
        if engine is None:
            engine = make_engine(options, say)
        started = time.monotonic()
        clock = [started]  # when play began
        writer = None
        stats = EngineStats()
        interrupted = False
        try:
            with interruptible():
                network = _network_source(options, directory)
                if network.fresh is not None:
                    # The directory exists (and holds games of this board, if any)
                    # before the fresh network is saved into it.
                    writer = ShardWriter(
                        directory,
                        network.fresh["dim"],
                        network.fresh["rep"],
                        options.shard_games,
                        options.outcome,
                    )
                    say(
                        "no --model given: playing with a freshly initialised default network, "
                        f"saved as {network.save_fresh}"
                    )
                info = engine.start(network)
                config = _game_config(options, info.settings)
                if writer is None:
                    writer = ShardWriter(
                        directory, config.dim, config.rep, options.shard_games, options.outcome
                    )
                writer.begin_run(
                    settings={
                        **config.manifest_settings(),
                        "engine": engine.name,
                        **engine.run_settings(),
                        "shard_games": options.shard_games,
                        **({"outcome": True} if options.outcome else {}),
                    },
                    network=_network_entry(network, info, directory),
                )

                played = _PlayedCounter(options.games, options.sims)

                def on_record(record) -> bool:
                    try:
                        data = writer.add(record)
                    except (RecordError, TypeError, IndexError) as e:
                        say(f"dropped a game: {e}")
                        return False
                    played.finished(data.positions)
                    return True

                def on_tick() -> None:
                    stats = engine.stats()
                    elapsed = max(time.monotonic() - clock[0], 1e-9)
                    progress.update(
                        played.positions(stats.evaluations),
                        total=played.total(),
                        games=f"{writer.totals.games}/{options.games}",
                        evals=f"{stats.evaluations / elapsed:.0f}/s",
                    )

                clock[0] = time.monotonic()
                engine.play(config, options.games, on_record, on_tick=on_tick)
                on_tick()
                positions = writer.totals.positions
                progress.update(positions, total=positions)  # exact, no game in play
        except KeyboardInterrupt:
            interrupted = True
        finally:
            with uninterrupted():
                progress.close()
                try:
                    engine.close()
                finally:
                    stats = engine.stats()
                    if writer is not None:
                        writer.finish(failed=stats.failed, interrupted=interrupted)
        return _summary(writer, stats, directory, started, clock[0], interrupted)


def _summary(writer, stats: EngineStats, directory: Path, started, play_started, interrupted):
    now = time.monotonic()
    if writer is None:  # interrupted before anything was set up
        return SelfPlaySummary(
            0, 0, 0, 0, [0.0] * 4, [0.0] * 4, now - started, 0.0, 0, 0, True, str(directory), 0
        )
    totals = writer.totals
    return SelfPlaySummary(
        games=totals.games,
        positions=totals.positions,
        failed=stats.failed,
        deaths=stats.replaced,
        wins=totals.wins,
        mean_scores=[s / totals.games if totals.games else 0.0 for s in totals.score_sums],
        seconds=now - started,
        play_seconds=now - play_started,
        evaluations=stats.evaluations,
        batches=stats.batches,
        interrupted=interrupted,
        directory=str(directory),
        shards=len(writer.run["shards"]) if writer.run else 0,
        cache_hits=stats.cache_hits,
        cache_lookups=stats.cache_lookups,
        lost=stats.lost,
    )
