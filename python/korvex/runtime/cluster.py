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
import re
import signal
import socket
import sys
from dataclasses import dataclass

from korvex.runtime.cores import usable_cores

INSTALL_HINT = "pip install 'korvex[ray]'"
# Ray binds its services to every interface unless it is told that this is a
# single-machine installation; read when ray is first imported.
_LOOPBACK_ONLY = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"


def add_ray_option(parser, what: str) -> None:
    """The command line's ``--ray [ADDRESS]``; ``what`` the command plays on the cluster."""
    parser.add_argument(
        "--ray",
        nargs="?",
        const=LOCAL,
        metavar="ADDRESS",
        help=f"play {what} on a Ray cluster: its head's host:port, or 'auto' for the one "
        "started on this machine; with no ADDRESS, on a private local cluster",
    )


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

    def place(self, actor_class, slot: Slot, *args):
        """An actor of ``actor_class`` on ``slot``'s node, reserving its cores."""
        from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

        return actor_class.options(
            num_cpus=slot.cores,
            # Soft: the replacement of an actor whose node is gone goes elsewhere.
            scheduling_strategy=NodeAffinitySchedulingStrategy(slot.node_id, soft=True),
        ).remote(*args)

    def answers(self, calls: dict, timeout: float):
        """``(owner, reply, failure)`` of the ``calls`` (ref: owner) done within ``timeout``.

        ``failure`` is one line naming why the call failed (its actor died,
        say), and ``reply`` is None then.
        """
        done, _ = self.ray.wait(list(calls), num_returns=1, timeout=timeout)
        for ref in done:
            try:
                yield calls[ref], self.ray.get(ref), None
            except self.ray.exceptions.RayError as e:
                yield calls[ref], None, failure_cause(e)

    def stop_actors(self, handles: list, grace: float) -> None:
        """Asks every actor to ``stop()`` for up to ``grace`` seconds, then kills them all."""
        stops = [handle.stop.remote() for handle in handles]
        if stops:
            self.ray.wait(stops, num_returns=len(stops), timeout=grace)
        for handle in handles:
            self.ray.kill(handle, no_restart=True)

    def close(self) -> None:
        """Disconnects; a private cluster is stopped with everything on it."""
        try:
            self.ray.shutdown()
        except Exception:  # a cluster that is already gone
            pass


PROBE_SECONDS = 5.0  # how long a named head gets to answer before the run is refused


def _probe(address: str) -> None:
    """Refuses a ``host:port`` that does not answer: Ray itself would retry for minutes."""
    host, sep, port = address.rpartition(":")
    host = host.removeprefix("ray://").strip("[]")
    if not sep or not host or not port.isdigit():
        raise ClusterError(f"--ray {address}: not a host:port address, 'auto' or nothing")
    try:
        socket.create_connection((host, int(port)), timeout=PROBE_SECONDS).close()
    except OSError as e:
        raise ClusterError(f"cannot reach Ray at {address}: {e.strerror or e}") from None


def check_address(address: str):
    """Ray, once it is known to be installed and a named head to answer; ClusterError if not."""
    ray = import_ray(private=address == LOCAL)
    if address not in (LOCAL, "auto"):
        _probe(address)
    return ray


def connect(address: str = LOCAL, cores: int | None = None) -> Cluster:
    """Joins the cluster at ``address`` ("auto": this machine's), or starts a private one."""
    private = address == LOCAL
    ray = check_address(address)
    options: dict[str, object] = dict(
        include_dashboard=False,
        log_to_driver=False,
        logging_level=logging.ERROR,
        configure_logging=True,
    )
    if private:
        if cores is None:  # the cores this process may run on, as the local engines count them
            cores = usable_cores()
        options.update(num_cpus=cores, _node_ip_address="127.0.0.1")
    # ray.init installs a SIGTERM handler that exits at once; the run's own
    # handler (stop cleanly, keep whole shards) stays in charge.
    term = signal.getsignal(signal.SIGTERM)
    try:
        ray.init(address=address, **options)
    except (ConnectionError, ValueError, RuntimeError) as e:
        where = "start a local Ray cluster" if private else f"reach Ray at {address}"
        raise ClusterError(f"cannot {where}: {failure_cause(e)}") from None
    finally:
        if term is not None:
            signal.signal(signal.SIGTERM, term)
    return Cluster(ray, address, private)


def failure_cause(error: BaseException) -> str:
    """One line for a Ray failure, which comes as a page of possible causes."""
    text = str(error)
    for marker in ("Worker exit detail:", "Error message:"):
        if marker in text:
            text = text.split(marker, 1)[1]
            break
    text = re.split(r"\s(?:Some common causes|There are some potential root causes)", text)[0]
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[0][:300] if lines else type(error).__name__


def driver_niceness() -> int:
    return os.getpriority(os.PRIO_PROCESS, 0)


def take_priority(niceness: int) -> str | None:
    """Gives the calling thread, and what it starts from now on, the driver's ``niceness``.

    Ray runs its workers at niceness 15, so that its own services stay
    responsive; on a busy machine that leaves an engine a fraction of the
    cores the local engine gets. Linux keeps a niceness per thread, so only
    the thread that plays (and the processes it starts) changes, not Ray's
    threads. Lowering it needs the privilege to; without it, the note says so.
    """
    try:
        if os.getpriority(os.PRIO_PROCESS, 0) > niceness:
            os.setpriority(os.PRIO_PROCESS, 0, niceness)
    except OSError as e:
        return (
            f"playing at Ray's worker niceness, not {niceness} ({e.strerror}); start the nodes "
            "with RAY_worker_niceness=0 to play at normal priority"
        )
    return None
