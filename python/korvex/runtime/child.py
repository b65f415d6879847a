"""What every child process of korvex (worker or server) does first.

Children are started with the ``spawn`` method: the parent may hold torch's
thread pools, which do not survive ``fork``. Ctrl-C is the parent's business:
a child ignores SIGINT (the terminal sends it to the whole process group), and
the parent stops its children itself. SIGINT stays blocked while a child
starts, so a Ctrl-C during start-up cannot kill a half-started child with a
traceback. A child also asks the kernel to kill it when the parent dies, so
that no child outlives a parent that was killed outright.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import signal
import time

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
