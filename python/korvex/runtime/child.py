"""What every child process of korvex (worker or server) does first.

Children are started with the ``spawn`` method: the parent may hold torch's
thread pools, which do not survive ``fork``. Ctrl-C is the parent's business:
a child ignores SIGINT (the terminal sends it to the whole process group), and
the parent stops its children itself. SIGINT stays blocked while a child
starts, so a Ctrl-C during start-up cannot kill a half-started child with a
traceback. A child also asks the kernel to kill it when the parent dies, so
that no child outlives a parent that was killed outright.

``Children`` is a parent's set of such children, each a ``Child``: its
process and the parent's end of the pipe they talk over.
"""

from __future__ import annotations

import contextlib
import ctypes
import multiprocessing as mp
import os
import signal
import time
from collections.abc import Callable
from dataclasses import dataclass
from multiprocessing.connection import Connection
from typing import Generic, TypeVar

from korvex.runtime.signals import held

_THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
_PR_SET_PDEATHSIG = 1


@contextlib.contextmanager
def spawning(single_threaded: bool = False):
    """Around ``Process.start()``: SIGINT blocked, numeric libraries optionally single-threaded."""
    saved = {name: os.environ.get(name) for name in _THREAD_VARIABLES}
    # The environment is restored before a Ctrl-C held meanwhile is delivered.
    with held(signal.SIGINT):
        if single_threaded:
            for name in _THREAD_VARIABLES:
                os.environ[name] = "1"
        try:
            yield
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


def setup(parent: int) -> None:
    """Signal handling and parent-death watch for a freshly started child."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    with contextlib.suppress(OSError, AttributeError):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:  # the parent died before the watch was set
        os._exit(1)


def describe_exit(code: int | None) -> str:
    if code is None:
        return "still running"
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit code {code}"


def stop(processes, timeout: float = 1.0) -> None:
    """Terminates the processes at once and kills any still alive after ``timeout``.

    No process outlives this call: each is joined.
    """
    for process in processes:
        if process.is_alive():
            process.terminate()
    deadline = time.monotonic() + timeout
    for process in processes:
        process.join(max(0.0, deadline - time.monotonic()))
        if process.is_alive():
            os.kill(process.pid, signal.SIGKILL)
            process.join()


@dataclass
class Child:
    """A child process of a supervisor and the parent's end of its pipe."""

    id: int
    process: mp.process.BaseProcess
    conn: Connection
    fatal: str | None = None  # the failure the child reported before it ended

    def bury(self) -> str:
        """Collects the child once it has ended or is ending; returns why it ended."""
        self.process.join(1.0)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()
        return self.fatal or describe_exit(self.process.exitcode)


C = TypeVar("C", bound=Child)


class Children(Generic[C]):
    """A supervisor's live children by id, each started with ``spawn`` and its own pipe.

    name: the children's process name, before the id. single_threaded: the
    numeric libraries of each child run on one thread.
    """

    def __init__(self, name: str, single_threaded: bool = False) -> None:
        self._context = mp.get_context("spawn")
        self._name = name
        self._single_threaded = single_threaded
        self.live: dict[int, C] = {}
        self.next_id = 0  # the id the next child started gets

    def start(
        self, make: Callable[[int, mp.process.BaseProcess, Connection], C], target, args: tuple
    ) -> C:
        """Starts the next child, running ``target(*args, its end of the pipe)``;
        ``make(id, process, the parent's end)`` is what the parent keeps of it."""
        number = self.next_id
        self.next_id += 1
        parent_end, child_end = self._context.Pipe()
        process = self._context.Process(
            target=target, args=(*args, child_end), name=f"{self._name}-{number}", daemon=True
        )
        # Registered before a Ctrl-C held over the start is delivered, so close() stops it.
        with spawning(self._single_threaded):
            process.start()
            made = self.live[number] = make(number, process, parent_end)
        child_end.close()
        return made

    def bury(self, child: C) -> str:
        """Collects a child that has ended (or is ending) and returns why it ended."""
        del self.live[child.id]
        return child.bury()

    def pids(self) -> list[int]:
        return [c.process.pid for c in self.live.values() if c.process.pid is not None]

    def close(self, timeout: float = 1.0) -> None:
        """Stops every child at once; none outlives this call."""
        stop([c.process for c in self.live.values()], timeout)
        for c in self.live.values():
            c.conn.close()
        self.live.clear()
