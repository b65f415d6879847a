"""Freed memory kept in the process while training runs, and given back after."""

import random
import resource

import numpy as np
import pytest
from korvex.runtime import heap

pytestmark = [
    pytest.mark.skipif(heap._LIBC is None, reason="the GNU C library only"),
    pytest.mark.unsanitized,  # the sanitizer's allocator takes the C library's place
]


def page_faults() -> int:
    """Pages faulted in by a training-like churn of buffers of a few megabytes."""
    rnd = random.Random(0)

    def churn():
        for _ in range(4):
            live = []
            for i in range(40):
                size = rnd.randint(200_000, 4_000_000)
                buffer = np.empty(size, dtype=np.uint8)
                buffer.fill(1)
                live.append(buffer)
                if i % 3 == 2:
                    del live[rnd.randrange(len(live))]
            del live

    churn()  # the heap grows to the churn's peak once
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    churn()
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before


def test_freed_buffers_are_reused_inside_and_given_back_after_the_outermost_block():
    assert page_faults() > 500  # the library's defaults give the memory back
    with heap.freed_memory_kept():
        assert page_faults() < 50
        with heap.freed_memory_kept():
            pass
        assert page_faults() < 50  # an inner block's end keeps the outer one's settings
    assert page_faults() > 500
    with pytest.raises(KeyError), heap.freed_memory_kept():
        raise KeyError("x")
    assert page_faults() > 500
