"""How many cores this process may use: every default that counts cores counts these."""

from __future__ import annotations

import os


def usable_cores() -> int:
    """The cores this process may run on (what ``taskset`` or a cpuset gives it), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # no affinity on this platform: the machine's
        return os.cpu_count() or 1
