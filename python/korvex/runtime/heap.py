"""Keeping freed memory in the process while training steps run.

Every training step allocates and frees the same few dozen activation
buffers of a few megabytes. With the C library's default settings a buffer
of that size is mapped from the system and unmapped when freed, or the heap
top is given back, so the next step faults every page in again: thousands of
page faults a step, a fifth of its time on a small network. Inside
``freed_memory_kept()`` such buffers come from the heap and freed memory stays
there for the next step; on leaving, the heap goes back to trimming itself and
what it holds beyond that is returned to the system.

Only the GNU C library has these settings; elsewhere this does nothing.
"""

from __future__ import annotations

import contextlib
import ctypes
import threading
from collections.abc import Iterator

_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
# The largest threshold the library accepts on 64-bit systems: buffers up to
# this size come from the heap. Larger ones stay mapped (and are rare here).
MMAP_THRESHOLD = 32 * 1024 * 1024
KEPT = 2**31 - 1  # the largest trim threshold (an int): the heap top is kept
DEFAULT_TRIM_THRESHOLD = 128 * 1024  # the library's own

_lock = threading.Lock()
_depth = 0


def _libc():
    try:
        libc = ctypes.CDLL(None)
        mallopt, trim = libc.mallopt, libc.malloc_trim
    except (OSError, AttributeError):
        return None
    mallopt.argtypes, mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
    trim.argtypes, trim.restype = [ctypes.c_size_t], ctypes.c_int
    return mallopt, trim


_LIBC = _libc()


@contextlib.contextmanager
def freed_memory_kept() -> Iterator[None]:
    """Freed memory stays in the process until the outermost such block ends."""
    global _depth
    if _LIBC is None:
        yield
        return
    mallopt, trim = _LIBC
    with _lock:
        if _depth == 0:
            mallopt(_M_MMAP_THRESHOLD, MMAP_THRESHOLD)
            mallopt(_M_TRIM_THRESHOLD, KEPT)
        _depth += 1
    try:
        yield
    finally:
        with _lock:
            _depth -= 1
            if _depth == 0:
                mallopt(_M_TRIM_THRESHOLD, DEFAULT_TRIM_THRESHOLD)
                trim(0)
