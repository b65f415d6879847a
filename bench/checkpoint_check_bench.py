"""How fast, and in how little memory, crafted checkpoints are refused.

Writes a good checkpoint of the default network and the crafted files of the
test suite (``tests/python/hostile_checkpoints.py``: a 5 MB file whose network
data inflates to 1 GiB, a good network with 1 GiB hidden beside it, a member
claiming more than it holds, an archive of 65,535 members, an empty file, a
FIFO), loads each with ``load_checkpoint`` five times, and prints the median
time of each and the growth of the process's peak memory over loading the
good one.

    taskset -c 6 python3 bench/checkpoint_check_bench.py
"""

from __future__ import annotations

import resource
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(1, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from hostile_checkpoints import write_hostile  # noqa: E402

FILES = ("good.pt", "bomb.pt", "hidden.pt", "claims.pt", "crowded.pt", "zero.pt", "fifo.pt")


def main() -> None:
    root = Path(tempfile.mkdtemp(prefix="korvex-bench-"))
    try:
        measure(root)
    finally:
        shutil.rmtree(root)


def measure(root: Path) -> None:
    from korvex.network import model as net

    good = root / "good.pt"
    net.save_checkpoint(net.default_network(dim=20), good)
    write_hostile(root, good)
    net.load_checkpoint(good)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for name in FILES:
        seconds = []
        for _ in range(5):
            start = time.perf_counter()
            try:
                net.load_checkpoint(root / name)
            except net.CheckpointError:
                pass
            seconds.append(time.perf_counter() - start)
        size = (root / name).stat().st_size if name != "fifo.pt" else 0
        print(f"{name:12} {size:>9,} bytes: {1000 * statistics.median(seconds):8.2f} ms")
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(f"peak memory over loading good.pt: +{grown:,} KiB")


if __name__ == "__main__":
    main()
