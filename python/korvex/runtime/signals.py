"""Holding signals off for the length of a block, and SIGTERM taken as Ctrl-C.

``signals_held`` keeps a file and the manifest that lists it in agreement;
``interruptible`` lets a command end cleanly on SIGTERM as on Ctrl-C,
``uninterrupted`` keeps its clean-up from being cut short by either, and
``stop_requests`` turns either into a request that a loop of steps reads
between two steps.

Blocking a signal with ``pthread_sigmask`` holds it off for the calling thread
only. A signal sent to the process (``kill``, or the terminal's Ctrl-C to the
whole group) goes to any thread that does not block it, and the parent has
many: torch's and the numeric libraries' thread pools, progress threads. The
interpreter's handler then runs on the main thread at once, in the middle of
the block. So the main thread also swaps the handlers for ones that only
note the signal, and raises each noted signal again once the block is done,
under the handler that was in place before.
"""

from __future__ import annotations

import contextlib
import signal
import threading


@contextlib.contextmanager
def held(*signals: signal.Signals):
    """``signals`` wait until the block is done; one that arrived meanwhile is then delivered.

    The calling thread's mask blocks them too, so a process started inside
    the block starts with them blocked.
    """
    noted: list[int] = []
    saved = {}
    if threading.current_thread() is threading.main_thread():
        for sig in signals:
            if signal.getsignal(sig) is not None:  # None: set outside Python, left alone
                saved[sig] = signal.signal(sig, lambda signum, frame: noted.append(signum))
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, set(signals))
    try:
        yield
    finally:
        # A signal sent to the process meanwhile and still pending would go, once
        # the mask is restored, to whichever thread the kernel woke for it, and that
        # thread's handler may run only after the handlers below are restored: late,
        # outside the block. Taken here while still blocked, it is noted for sure.
        while saved:
            taken = signal.sigtimedwait(list(saved), 0)
            if taken is None:
                break
            noted.append(taken.si_signo)
        # A signal still pending for this thread is taken by the noting handler while
        # the mask is restored, so all of them go the same way.
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        for sig, handler in saved.items():
            signal.signal(sig, handler)
        for signum in dict.fromkeys(noted):
            signal.raise_signal(signum)


@contextlib.contextmanager
def signals_held():
    """Ctrl-C and SIGTERM wait until the block is done, so a file and the manifest agree.

    A signal that arrives meanwhile is delivered (as KeyboardInterrupt) when
    the block ends.
    """
    with held(signal.SIGINT, signal.SIGTERM):
        yield


def _terminate(signum, frame):
    raise KeyboardInterrupt


def _handles(sig: signal.Signals) -> bool:
    """Whether this thread may put a handler of its own on ``sig``: on the main thread only
    (no other may set one), and not where ``sig`` is ignored (whoever started the process
    asked for that) or handled outside Python (a handler that could not be put back)."""
    if threading.current_thread() is not threading.main_thread():
        return False
    return signal.getsignal(sig) not in (signal.SIG_IGN, None)


@contextlib.contextmanager
def interruptible():
    """SIGTERM ends the block as Ctrl-C does, as a KeyboardInterrupt, in every phase that
    does not hold it off or catch it itself; cleanup after either is not interrupted again."""
    own = _handles(signal.SIGTERM)
    old = signal.signal(signal.SIGTERM, _terminate) if own else None
    try:
        yield
    finally:
        if own:
            signal.signal(signal.SIGTERM, old)


@contextlib.contextmanager
def uninterrupted():
    """Holds Ctrl-C and SIGTERM off while shutting down, so no file is left half-written."""
    signals = [sig for sig in (signal.SIGINT, signal.SIGTERM) if _handles(sig)]
    old = {sig: signal.signal(sig, signal.SIG_IGN) for sig in signals}
    try:
        yield
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)


class StopRequest:
    """Whether Ctrl-C or SIGTERM asked a loop of steps to stop (``stop_requests``)."""

    requested: bool = False


@contextlib.contextmanager
def stop_requests():
    """Ctrl-C and SIGTERM, for the block, only note a request to stop, which the block reads
    between its steps; where this thread may not handle one (``_handles``), it acts as
    before."""
    request = StopRequest()

    def note(signum, frame):
        request.requested = True

    signals = [sig for sig in (signal.SIGINT, signal.SIGTERM) if _handles(sig)]
    old = {sig: signal.signal(sig, note) for sig in signals}
    try:
        yield request
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)
