"""How workers reach the inference servers.

The native module needs two host objects per evaluation: a queue it calls
``put((id, state))`` on, and a pipe it calls ``recv()`` on for the answer to
the request it just put. Everything else is ours, and it sits behind one small
interface so that another engine (for example one that spans machines) can be
plugged in by providing the same four things:

* ``Transport.serve(name)`` gives an inference server its ``ServerChannel``:
  ``gather`` drains pending requests into a batch, ``reply`` and ``fail``
  answer one of them.
* ``Transport.connect(name, worker_id, link)`` gives a worker an
  ``InferenceClient`` (the ``put`` side) for server ``name``.
* ``ReplyPipe`` is the one ``recv`` side of a worker: it reads the answer from
  whichever server the last request went to, so a model server and a baseline
  server answer a test game on the same pipe.

``LocalTransport`` is the single-machine engine: each server listens on a Unix
socket in a private directory and every worker process opens its own stream
to it. A worker's stream is its own pipe in both directions: nothing is shared
between workers (no lock that a killed worker could leave taken), a replaced
worker gets fresh streams (it can never read a stale reply meant for its
predecessor), and a worker's death shows up at the server as end of stream.

Wire format (all little-endian where it matters):

* request: two header bytes ``rep`` and ``dim``, then the ``5 * dim * dim``
  booleans of the position as bytes 0/1 in the order of the nested lists
  (planes first for rep 1, planes last for rep 2). The worker flattens the
  nested lists itself so that the single server process, the serial part of
  the system, only joins byte strings.
* reply: a float32 vector ``[status, policy (dim * dim), value (4)]``; a
  status other than 0 means the rest is a UTF-8 error text instead.
"""

from __future__ import annotations

import os
import selectors
import socket
import time
from dataclasses import dataclass, field
from itertools import chain
from multiprocessing.connection import Connection
from pathlib import Path
from typing import cast

import numpy as np

VALUES = 4
_OK = b"\0\0\0\0"
_ERROR = b"\1\0\0\0"


class InferenceError(Exception):
    """An inference server could not answer a request."""


def encode_state(rep: int, state) -> bytes:
    """The request for one position: header plus its booleans as bytes.

    ``state`` is the three-level nested list the module sends. Any shape
    error shows as ``TypeError`` or ``ValueError`` from ``put``, which the
    module treats as a failed evaluation.
    """
    body = b"".join(map(bytes, chain.from_iterable(state)))
    cells = len(body) // 5
    dim = int(round(cells**0.5))
    if len(body) != 5 * dim * dim or not 1 <= dim <= 255:
        raise ValueError(f"a position must hold 5 * dim * dim booleans, got {len(body)}")
    return bytes((rep, dim)) + body


def decode_reply(buf: bytes):
    """(policy, value) float32 views of one reply; raises InferenceError for an error reply."""
    if buf[:4] == _OK:
        values = np.frombuffer(buf, dtype=np.float32, offset=4)
        return values[:-VALUES], values[-VALUES:]
    if buf[:4] == _ERROR:
        raise InferenceError(buf[4:].decode("utf-8", "replace"))
    raise InferenceError(f"malformed reply of {len(buf)} bytes")


@dataclass
class WorkerLink:
    """What a worker's clients and its reply pipe share: where the last request went."""

    pending: Connection | None = None
    requests: int = 0
    last_error: BaseException | None = None


class InferenceClient:
    """The ``put`` side for one server. One request may be outstanding at a time."""

    def __init__(self, conn: Connection, rep: int, link: WorkerLink) -> None:
        self._conn = conn
        self._rep = rep
        self._link = link

    def put(self, request) -> None:
        try:
            _worker_id, state = request
            if self._link.pending is not None:
                raise InferenceError("a request is already outstanding on this worker")
            payload = encode_state(self._rep, state)
            self._conn.send_bytes(payload)
        except BaseException as e:
            self._link.last_error = e
            raise
        self._link.pending = self._conn
        self._link.requests += 1

    def close(self) -> None:
        self._conn.close()


class ReplyPipe:
    """The ``recv`` side of a worker, for every server it talks to."""

    def __init__(self, link: WorkerLink) -> None:
        self._link = link

    def recv(self):
        conn, self._link.pending = self._link.pending, None
        try:
            if conn is None:
                raise InferenceError("recv without an outstanding request")
            return decode_reply(conn.recv_bytes())
        except EOFError as e:
            error = InferenceError("the inference server closed the connection")
            self._link.last_error = error
            raise error from e
        except BaseException as e:
            self._link.last_error = e
            raise


@dataclass
class Request:
    """One pending evaluation at a server."""

    conn: Connection
    worker: int
    rep: int
    dim: int
    body: bytes
    received: float = field(default_factory=time.perf_counter)


class ServerChannel:
    """The server's end: accepts workers, drains requests, answers them."""

    def __init__(self, sock: socket.socket) -> None:
        self._listener = sock
        self._selector = selectors.DefaultSelector()
        self._selector.register(sock, selectors.EVENT_READ, None)
        self._workers: dict[Connection, int] = {}
        self._waiting: set[Connection] = set()

    @property
    def connected(self) -> int:
        return len(self._workers)

    def watch(self, conn) -> None:
        """Makes ``gather`` return early when ``conn`` (e.g. a control pipe) is readable."""
        self._selector.register(conn, selectors.EVENT_READ, "watch")

    def _accept(self) -> None:
        try:
            sock, _ = self._listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        sock.setblocking(True)
        conn = Connection(sock.detach())
        try:
            worker = int.from_bytes(conn.recv_bytes(8), "little", signed=True)
        except (EOFError, OSError):
            conn.close()
            return
        self._workers[conn] = worker
        self._selector.register(conn, selectors.EVENT_READ, "worker")

    def _drop(self, conn: Connection) -> None:
        if conn in self._workers:
            self._selector.unregister(conn)
            del self._workers[conn]
        self._waiting.discard(conn)
        conn.close()

    def _read(self, conn: Connection, batch: list[Request]) -> None:
        try:
            buf = conn.recv_bytes()
        except (EOFError, OSError):
            self._drop(conn)
            return
        rep, dim = (buf[0], buf[1]) if len(buf) >= 2 else (0, 0)
        request = Request(conn, self._workers[conn], rep, dim, buf[2:])
        self._waiting.add(conn)
        if rep not in (1, 2) or not 5 <= dim <= 32 or len(request.body) != 5 * dim * dim:
            self.fail(request, f"malformed request of {len(buf)} bytes")
            return
        batch.append(request)

    def gather(
        self, max_batch: int, timeout: float, idle: float = 0.5
    ) -> tuple[list[Request], bool]:
        """Waits for requests and returns ``(batch, watched_ready)``.

        The batch closes when it holds ``max_batch`` requests, when every
        connected worker is waiting for an answer (none can send more), or
        ``timeout`` seconds after its first request. With nothing pending it
        returns an empty batch after ``idle`` seconds, or at once when a
        watched connection becomes readable.
        """
        batch: list[Request] = []
        deadline = None
        while True:
            if deadline is None:
                wait = idle
            else:
                wait = max(0.0, deadline - time.perf_counter())
            watched = False
            for key, _ in self._selector.select(wait):
                if key.data is None:
                    self._accept()
                elif key.data == "watch":
                    watched = True
                elif len(batch) < max_batch:
                    self._read(cast(Connection, key.fileobj), batch)  # as registered
            if batch and deadline is None:
                deadline = batch[0].received + timeout
            if watched or len(batch) >= max_batch:
                return batch, watched
            if deadline is not None and (
                len(self._waiting) >= len(self._workers) or time.perf_counter() >= deadline
            ):
                return batch, False
            if not batch and wait == idle:
                return batch, False

    def reply(self, request: Request, row) -> None:
        """Sends one answer: ``row`` is the float32 vector ``[0, policy, value]``."""
        self._send(request, row)

    def fail(self, request: Request, message: str) -> None:
        self._send(request, _ERROR + message.encode("utf-8", "replace"))

    def _send(self, request: Request, data) -> None:
        self._waiting.discard(request.conn)
        try:
            request.conn.send_bytes(data)
        except OSError:
            self._drop(request.conn)

    def close(self) -> None:
        for conn in list(self._workers):
            self._drop(conn)
        self._selector.close()
        self._listener.close()


@dataclass(frozen=True)
class LocalTransport:
    """Unix sockets in ``directory`` (which should be private to the user)."""

    directory: str

    def _path(self, name: str) -> str:
        return os.path.join(self.directory, f"{name}.sock")

    def serve(self, name: str) -> ServerChannel:
        path = self._path(name)
        Path(path).unlink(missing_ok=True)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.bind(path)
            sock.listen(1024)
            sock.setblocking(False)
        except BaseException:
            sock.close()
            raise
        return ServerChannel(sock)

    def connect(self, name: str, worker_id: int, rep: int, link: WorkerLink) -> InferenceClient:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(self._path(name))
        except BaseException:
            sock.close()
            raise
        conn = Connection(sock.detach())
        conn.send_bytes(int(worker_id).to_bytes(8, "little", signed=True))
        return InferenceClient(conn, rep, link)
