"""The sanitized Python run's leak check, loaded as a pytest plugin (``-p leak_check``).

pytest-xdist starts its workers with the same plugins, so every process of
the run checks its own heap, once its tests are done and before the
interpreter finalises, when everything the interpreter holds is still
reachable and an unreachable block is a leak. A leak is reported to the
sanitizer's log files, which scripts/sanitize-python.sh reads.
"""

import atexit
import ctypes
import gc
import threading

_lsan = ctypes.CDLL(None)

# torch and ONNX Runtime leak a few objects while they import (torch a frame
# object its binding set-up keeps, ONNX Runtime two objects its module set-up
# makes; a bare import shows each), and the stacks of those blocks are too
# short for a suppression to name the library. So they are imported here,
# before any test module, with leak tracking off for these imports only:
# every block allocated afterwards, ours included, is checked.
_lsan.__lsan_disable()
try:
    import torch  # noqa: F401

    try:
        import onnxruntime  # noqa: F401
    except ImportError:
        pass
finally:
    _lsan.__lsan_enable()


def _check_leaks() -> None:
    # The check stops every thread of the process while it scans their
    # stacks; tqdm's monitor thread, the one foreign Python thread a test run
    # may leave behind, is stopped first.
    for thread in threading.enumerate():
        if type(thread).__name__ == "TMonitor":
            thread.exit()
    gc.collect()
    _lsan.__lsan_do_recoverable_leak_check()


# At exit rather than in a hook at the session's end: the interpreter keeps
# the frames of running Python functions in memory of its own mapping, which
# the check does not scan, so an object that only a running function's local
# variable holds would pass for a leak. Exit handlers run once every test
# function has returned and before the interpreter finalises anything.
atexit.register(_check_leaks)
