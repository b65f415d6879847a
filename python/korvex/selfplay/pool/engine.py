"""The worker-pool engine: one inference server process, one worker process per game.

Each worker calls ``korvex_self_play.play_training_game`` in a loop and sends
every evaluation to the server, which batches the requests of all workers
into one forward pass (see ``korvex.selfplay.pool.workers`` and ``korvex.selfplay.pool.server``).
"""

from __future__ import annotations

from collections.abc import Callable

from korvex.selfplay.config import TRAINING
from korvex.selfplay.engine import (
    EngineError,
    EngineStats,
    NetworkInfo,
    NetworkSource,
    check_counts,
)
from korvex.selfplay.pool.session import Session, default_threads

POOL = "pool"  # the one player of a fed pool: its workers replay their own failures


def _record_of(result):
    """The record of a worker's ``(id, record)`` result; None (refused later) if malformed."""
    if isinstance(result, tuple) and len(result) == 2:
        return result[1]
    return None


class PoolEngine:
    name = "pool"

    def __init__(
        self,
        workers: int,
        max_batch: int | None = None,
        batch_timeout: float = 0.002,
        threads: int | None = None,
        log: Callable[[str], None] | None = None,
        module: str = "korvex_self_play",
        cache: int = 0,
    ) -> None:
        check_counts(("--workers", workers))
        check_counts(("--cache", cache), least=0)
        self.cache = cache
        self.workers = workers
        self.max_batch = max_batch or workers
        self.batch_timeout = batch_timeout
        self.threads = threads
        self._log = log
        self._module = module
        self._session: Session | None = None
        self._info: dict = {}
        self._last = EngineStats()

    def _started(self) -> Session:
        if self._session is None:
            raise EngineError("the pool engine plays only once started")
        return self._session

    def start(self, network: NetworkSource) -> NetworkInfo:
        from korvex.selfplay.pool.server import ServerSettings

        session = self._session = Session()
        self._info = session.start_server(
            ServerSettings(
                name="model",
                model=network.model,
                fresh=network.fresh,
                save_fresh=network.save_fresh,
                max_batch=self.max_batch,
                timeout=self.batch_timeout,
                threads=self.threads or default_threads(),
                cache=self.cache,
            )
        )
        if self._info.get("route_note") and self._log is not None:
            self._log(f"inference server: {self._info['route_note']}")
        return NetworkInfo(self._info["settings"], self._info["parameters"])

    def run_settings(self) -> dict:
        return {
            "workers": self.workers,
            "max_batch": self.max_batch,
            "batch_timeout": self.batch_timeout,
            "server_threads": self._info["threads"],
            "server_route": self._info.get("route"),
            "cache": self.cache,
        }

    def play(self, config, games: int, on_record, on_tick=None) -> None:
        pool = self._started().start_pool(config, self.workers, log=self._log, module=self._module)
        pool.play(
            {TRAINING: games},
            lambda kind, result, message: on_record(_record_of(result)),
            on_tick=on_tick,
        )

    def serve(self, config, feed, on_tick, tick: float = 0.01) -> None:
        """Plays the games ``feed`` is given until ``on_tick`` raises; for an engine actor.

        A pool's game does not depend on its id: each record ends the oldest
        game the pool holds.
        """

        def take(kind, result, message) -> bool:
            feed.finished(POOL, None, _record_of(result))
            return True

        def more() -> dict[str, int]:
            return {TRAINING: len(feed.assign(POOL, feed.unassigned))}

        pool = self._started().start_pool(config, self.workers, log=self._log, module=self._module)
        pool.play({}, take, on_tick=on_tick, tick=tick, more=more)

    def stats(self) -> EngineStats:
        session = self._session
        if session is None:
            return self._last
        server = session.server_stats()
        counts = session.pool.counts if session.pool else None
        self._last = EngineStats(
            evaluations=int(server["requests"]) - int(server["cache_hits"]),
            batches=int(server["batches"]),
            cache_hits=int(server["cache_hits"]),
            cache_lookups=int(server["cache_lookups"]),
            failed=counts.failed if counts else 0,
            replaced=counts.deaths if counts else 0,
        )
        return self._last

    def close(self) -> None:
        if self._session is not None:
            self.stats()
            session, self._session = self._session, None
            session.close()
