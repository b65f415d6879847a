"""Inference servers and a worker pool that start and stop together."""

from __future__ import annotations

import os

from korvex.runtime.cores import usable_cores
from korvex.runtime.files import private_directory, remove_directory
from korvex.selfplay.config import GameConfig
from korvex.selfplay.pool.transport import LocalTransport
from korvex.selfplay.pool.workers import WorkerPool, WorkerSpec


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
