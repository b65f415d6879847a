"""Reaching a Ray cluster and finding room on it.

Ray is optional: nothing here imports it before ``connect`` is called, and a
missing Ray is one clear error naming the extra to install.

``connect("local")`` starts a private single-node cluster for this process
and stops it again in ``Cluster.close``; ``connect("auto")`` joins the
cluster started on this machine with ``ray start``; any other address is a
running cluster's head (``host:port``). A private cluster listens on the
loopback interface only: the driver is its one user.
"""

from __future__ import annotations

import logging
import os
import signal
import sys
from dataclasses import dataclass

INSTALL_HINT = "pip install 'korvex[ray]'"
# Ray binds its services to every interface unless it is told that this is a
# single-machine installation; read when ray is first imported.
_LOOPBACK_ONLY = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"


class ClusterError(RuntimeError):
    """Ray is missing, or the cluster cannot be reached or used."""


LOCAL = "local"


def import_ray(private: bool = False):
    """The ray module; ``private``: it will start a private cluster, on loopback only."""
    if private and "ray" not in sys.modules:
        os.environ.setdefault(_LOOPBACK_ONLY, "0")
    try:
        import ray
    except ImportError:
        raise ClusterError(f"--ray needs Ray, which is not installed: {INSTALL_HINT}") from None
    return ray


@dataclass(frozen=True)
class Slot:
    """Room for one engine: a node and the cores it reserves there."""

    node_id: str
    address: str
    cores: int


class Cluster:
    """A connection to a Ray cluster, as this process's driver."""

    def __init__(self, ray, address: str | None, private: bool) -> None:
        self.ray = ray
        self.address = address
        self.private = private

    def describe(self) -> str:
        if self.private:
            return "a private local Ray cluster"
        return f"the Ray cluster at {self.address}"

    def slots(self, cores_per_engine: int | None) -> list[Slot]:
        """One slot per live node, or per ``cores_per_engine`` cores of each.

        A node with fewer cores than asked for still gets one engine, which
        reserves the cores the node has.
        """
        slots = []
        for node in self.ray.nodes():
            cores = int(node.get("Resources", {}).get("CPU", 0))
            if not node.get("Alive") or cores < 1:
                continue
            per = min(cores_per_engine or cores, cores)
            for _ in range(max(1, cores // per)):
                slots.append(Slot(node["NodeID"], node.get("NodeManagerAddress", "?"), per))
        if not slots:
            raise ClusterError(f"{self.describe()} has no live node with a CPU to play on")
        return slots

    def close(self) -> None:
        """Disconnects; a private cluster is stopped with everything on it."""
        try:
            self.ray.shutdown()
        except Exception:  # a cluster that is already gone
            pass


def connect(address: str = LOCAL, cores: int | None = None) -> Cluster:
    """Joins the cluster at ``address`` ("auto": this machine's), or starts a private one."""
    private = address == LOCAL
    ray = import_ray(private)
    options = dict(
        include_dashboard=False,
        log_to_driver=False,
        logging_level=logging.ERROR,
        configure_logging=True,
    )
    if private:
        options.update(num_cpus=cores, _node_ip_address="127.0.0.1")
    # ray.init installs a SIGTERM handler that exits at once; the run's own
    # handler (stop cleanly, keep whole shards) stays in charge.
    term = signal.getsignal(signal.SIGTERM)
    try:
        ray.init(address=address, **options)
    except (ConnectionError, ValueError, RuntimeError) as e:
        where = "start a local Ray cluster" if private else f"reach Ray at {address}"
        raise ClusterError(f"cannot {where}: {_first_line(e)}") from None
    finally:
        if term is not None:
            signal.signal(signal.SIGTERM, term)
    return Cluster(ray, address, private)


def _first_line(error: BaseException) -> str:
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    return lines[0] if lines else type(error).__name__
