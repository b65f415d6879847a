"""The inference server's evaluation cache, shared by every worker it serves.

A search meets the same position again and again (the same tiles chosen in
another order, a leaf revisited in a later move's tree): about a quarter of a
20x20 game's evaluations at 100 simulations. The cache maps a 128-bit digest
of what the network sees (layout, side and the position's bytes) to the reply
row the network gave it, so a repeat skips the network and gets exactly the
same answer. It holds at most ``entries`` rows and drops the least recently
used one to make room; requests for one position within one batch are
evaluated once.

Cost: one BLAKE2b digest of a request's body (2 kB at side 20, about 2 µs) per
request, and about 1.7 kB per entry at side 20.
"""

from __future__ import annotations

import hashlib
from collections import OrderedDict

import numpy as np

from korvex.selfplay.pool.transport import Request


def request_key(request: Request) -> bytes:
    h = hashlib.blake2b(bytes((request.rep, request.dim)), digest_size=16)
    h.update(request.body)
    return h.digest()


class EvaluationCache:
    """At most ``entries`` reply rows by position; ``hits`` and ``lookups`` count its use."""

    def __init__(self, entries: int) -> None:
        if entries < 1:
            raise ValueError(f"an evaluation cache holds at least 1 entry, got {entries}")
        self.entries = entries
        self._rows: OrderedDict[bytes, np.ndarray] = OrderedDict()
        self.hits = 0
        self.lookups = 0

    def __len__(self) -> int:
        return len(self._rows)

    def get(self, key: bytes) -> np.ndarray | None:
        self.lookups += 1
        row = self._rows.get(key)
        if row is not None:
            self._rows.move_to_end(key)
            self.hits += 1
        return row

    def put(self, key: bytes, row: np.ndarray) -> None:
        """Keeps a copy of ``row`` (a view would keep its whole batch alive)."""
        self._rows[key] = np.array(row, dtype=np.float32, copy=True)
        self._rows.move_to_end(key)
        while len(self._rows) > self.entries:
            self._rows.popitem(last=False)


def split_batch(batch: list[Request], cache: EvaluationCache | None):
    """``(answered, units)``: the requests the cache answers, as ``(request, row)``
    pairs, and the positions left for the network, as ``(key, requests)`` pairs
    (without a cache: key None and one request each).

    A position asked for twice in one batch is one unit, and its second request
    counts as a hit: the network sees it once."""
    if cache is None:
        return [], [(None, [request]) for request in batch]
    answered: list[tuple[Request, np.ndarray]] = []
    pending: dict[bytes, list[Request]] = {}
    for request in batch:
        key = request_key(request)
        if key in pending:
            cache.lookups += 1
            cache.hits += 1
            pending[key].append(request)
            continue
        row = cache.get(key)
        if row is not None:
            answered.append((request, row))
        else:
            pending[key] = [request]
    return answered, list(pending.items())
