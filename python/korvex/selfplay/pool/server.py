"""The batched inference server.

One server process owns one network. It drains requests from every worker
connected to it into a batch (up to ``max_batch``, or ``timeout`` seconds
after the batch's first request, or as soon as every connected worker is
waiting), converts the whole batch to one array with a single
``numpy.frombuffer`` over the joined byte strings, runs one forward pass by
the fastest route of ``korvex.network.forward`` and answers each worker on its own
stream with a float32 vector. With ``cache`` entries, positions it has
answered before are answered from its evaluation cache (``korvex.selfplay.pool.cache``)
without the network. Torch (and ONNX Runtime) are imported only by
the server, the network module and the forward pass: workers never load them.

The parent controls a server through ``ServerHandle``: start, wait until it is
listening, read its counters (shared memory, written only by the server), stop.
"""

from __future__ import annotations

import multiprocessing as mp
import os
import time
import traceback
from dataclasses import dataclass

import numpy as np

from korvex.runtime import child
from korvex.selfplay.engine import NetworkInfo, NetworkSource
from korvex.selfplay.pool.cache import EvaluationCache, split_batch
from korvex.selfplay.pool.transport import LocalTransport, Request, ServerChannel

# Counters in the shared array: batches that reached the network, requests,
# seconds in forward passes, seconds spent on everything else per batch
# (conversion, cache and replies), requests answered from the evaluation
# cache and requests looked up in it.
BATCHES, REQUESTS, FORWARD_SECONDS, HOST_SECONDS, CACHE_HITS, CACHE_LOOKUPS = range(6)


@dataclass(frozen=True)
class ServerSettings:
    name: str  # the transport address of this server
    model: str | None  # checkpoint to load; None: a fresh default network
    fresh: dict | None = None  # network settings of a fresh network
    save_fresh: str | None = None  # where a fresh network's checkpoint goes
    max_batch: int = 64
    timeout: float = 0.002
    threads: int = 1
    cache: int = 0  # evaluation cache entries (korvex.selfplay.pool.cache), 0 = off


def fold_batch_norm(net):
    """An inference copy with each batch norm folded into the convolution before it."""
    from korvex.network.forward import fold_batch_norm as fold

    return fold(net)


class BatchEvaluator:
    """Turns a batch of requests into reply rows with one forward pass.

    The pass runs by ``korvex.network.forward``'s fastest route that matches PyTorch
    (``route``, ``note``: which one, and why not the faster one)."""

    def __init__(self, net, threads: int | None = None, route: str = "auto") -> None:
        from korvex.network.forward import make_forward

        self.settings = net.settings
        self.forward = make_forward(net, threads=threads, route=route)

    @property
    def route(self) -> str:
        return self.forward.route

    def evaluate(self, requests: list[Request]) -> np.ndarray:
        """Rows ``[0, policy..., value...]`` as float32, one per request (same rep and dim)."""
        rep, dim = requests[0].rep, requests[0].dim
        flat = np.frombuffer(bytearray().join(r.body for r in requests), dtype=np.uint8)
        shape = (len(requests), 5, dim, dim) if rep == 1 else (len(requests), dim, dim, 5)
        x = flat.reshape(shape)
        if rep != self.settings.rep:
            x = x.transpose(0, 2, 3, 1) if rep == 1 else x.transpose(0, 3, 1, 2)
        policy, value = self.forward(x)
        out = np.empty((len(requests), 1 + dim * dim + 4), dtype=np.float32)
        out[:, 0] = 0.0
        out[:, 1 : 1 + dim * dim] = policy
        out[:, 1 + dim * dim :] = value
        return out


def serve(settings: ServerSettings, channel: ServerChannel, counters, control=None) -> None:
    """The server loop; returns when ``control`` is readable or closed."""
    import torch

    net = NetworkSource(settings.model, settings.fresh, settings.save_fresh).load()
    info = NetworkInfo.of(net)
    evaluator = BatchEvaluator(net, threads=max(1, settings.threads))
    cache = EvaluationCache(settings.cache) if settings.cache > 0 else None
    if control is not None:
        control.send(
            {
                "ok": True,
                "settings": info.settings,
                "parameters": info.parameters,
                "threads": torch.get_num_threads(),
                "route": evaluator.route,
                "route_note": evaluator.forward.note,
            }
        )
        channel.watch(control)
    while True:
        batch, stop = channel.gather(settings.max_batch, settings.timeout)
        if stop:
            return
        if not batch:
            continue
        start = time.perf_counter()
        answered, units = split_batch(batch, cache)
        forward, answers = _evaluate_units(evaluator, units)
        # Counted before answering: a reader who has seen an answer sees it counted.
        counters[BATCHES] += 1 if units else 0
        counters[REQUESTS] += len(batch)
        counters[FORWARD_SECONDS] += forward
        if cache is not None:
            counters[CACHE_HITS] = cache.hits
            counters[CACHE_LOOKUPS] = cache.lookups
        for request, row in answered:
            channel.reply(request, row)
        for group, rows, error in answers:
            for i, (key, requests) in enumerate(group):
                if error is None and cache is not None:
                    cache.put(key, rows[i])
                for request in requests:
                    if error is None:
                        channel.reply(request, rows[i])
                    else:
                        channel.fail(request, error)
        counters[HOST_SECONDS] += time.perf_counter() - start - forward


def _evaluate_units(evaluator: BatchEvaluator, units):
    """One forward pass per (rep, dim) over the first request of each unit:
    ``(seconds in forward passes, [(units, rows or None, error or None)])``."""
    groups: dict[tuple[int, int], list] = {}
    for unit in units:
        first = unit[1][0]
        groups.setdefault((first.rep, first.dim), []).append(unit)
    forward = 0.0
    answers: list[tuple[list, np.ndarray | None, str | None]] = []
    for group in groups.values():
        t0 = time.perf_counter()
        try:
            answers.append((group, evaluator.evaluate([u[1][0] for u in group]), None))
        except Exception as e:  # a network that cannot take this input
            answers.append((group, None, f"inference failed: {type(e).__name__}: {e}"))
        forward += time.perf_counter() - t0
    return forward, answers


def _server_main(
    settings: ServerSettings, transport: LocalTransport, counters, control, parent: int
):
    child.setup(parent)
    import torch

    torch.set_num_threads(max(1, settings.threads))
    try:
        torch.set_num_interop_threads(1)
    except RuntimeError:
        pass
    try:
        channel = transport.serve(settings.name)
        serve(settings, channel, counters, control)
    except BaseException as e:
        try:
            control.send(
                {"ok": False, "error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()}
            )
        except OSError:
            pass
        raise SystemExit(1) from None


class ServerHandle:
    """A server process seen from the parent."""

    def __init__(self, settings: ServerSettings, transport: LocalTransport) -> None:
        self.settings = settings
        self.counters = mp.get_context("spawn").RawArray("d", CACHE_LOOKUPS + 1)
        self._control, child_end = mp.get_context("spawn").Pipe()
        self.process = mp.get_context("spawn").Process(
            target=_server_main,
            args=(settings, transport, self.counters, child_end, os.getpid()),
            name=f"korvex-{settings.name}",
            daemon=True,
        )
        with child.spawning():
            self.process.start()
        child_end.close()
        self.info: dict = {}

    @property
    def sentinel(self) -> int:
        return self.process.sentinel

    def wait_ready(self, timeout: float = 120.0) -> dict:
        """The server's settings once it listens; RuntimeError with the cause if it failed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._control.poll(0.1):
                try:
                    info = self._control.recv()
                except EOFError:
                    break
                if not info.get("ok"):
                    raise RuntimeError(
                        f"inference server {self.settings.name} failed: {info['error']}"
                    )
                self.info = info
                return info
            if not self.process.is_alive():
                break
        code = self.process.exitcode
        raise RuntimeError(
            f"inference server {self.settings.name} did not start ({child.describe_exit(code)})"
        )

    def stats(self) -> dict:
        c = list(self.counters)
        return {
            "batches": int(c[BATCHES]),
            "requests": int(c[REQUESTS]),
            "forward_seconds": c[FORWARD_SECONDS],
            "host_seconds": c[HOST_SECONDS],
            "cache_hits": int(c[CACHE_HITS]),
            "cache_lookups": int(c[CACHE_LOOKUPS]),
        }

    def stop(self, timeout: float = 1.0) -> None:
        try:
            self._control.send("stop")
        except OSError:
            pass
        self.process.join(timeout)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(timeout)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self._control.close()
