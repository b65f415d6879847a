"""Player names: the names that say who plays a seat, wherever one is named.

    random, greedy, mobility, greedy-mobility
                               the native rule players
    uct:N                      plain UCT with random rollouts, N simulations a move
    PATH                       a checkpoint's raw policy, at the match's temperature
    PATH@N                     a checkpoint choosing with the tree search, N simulations a move
    bundled, bundled@N         the network korvex ships for the board's side
                               (korvex.networks), as PATH and PATH@N

N is a whole number from 1 to 100,000 written in digits (``MAX_SIMULATIONS``,
set from what a simulation costs; a larger one is refused with its estimate). A name is read by
its form alone: ``uct:`` starts a UCT player and a name ending in ``@`` and
digits is a search player, so a checkpoint file whose own name ends that way
cannot be named (``net@3.pt`` can), and neither can a checkpoint file called
``bundled``. The name as given is the player's name in match records.
"""

from __future__ import annotations

from dataclasses import dataclass

from korvex.settings.ranges import MAX_SIMULATIONS

__all__ = [
    "BUNDLED",
    "MAX_SIMULATIONS",
    "SEARCH_MEMORY_BUDGET",
    "RULES",
    "PlayerError",
    "PlayerName",
    "is_bundled",
    "move_cost",
    "parse_player",
    "searches_at_once",
]

RULES = ("random", "greedy", "mobility", "greedy-mobility")
BUNDLED = "bundled"
# What a simulation costs on 20 x 20, one search at a time on one core with a fresh tree
# a move (bench/search_cost.py): uct:N about 1.0 ms and 250 bytes; PATH@N, with a network
# of the loop's default shape, about 1.1 ms and 3.9 to 5.8 KB (its tree keeps the priors
# of every position it expands; the larger taken). Both grow with the board's area.
COST_SIDE = 20
SECONDS_PER_SIMULATION = {"uct": 1.0e-3, "search": 1.1e-3}
BYTES_PER_SIMULATION = {"uct": 250, "search": 6_000}
# The trees one process holds at once: PATH@N searches all of its games together, and
# searches fewer of them at a time (one at least) rather than hold more.
SEARCH_MEMORY_BUDGET = 1 << 30
# MAX_SIMULATIONS, the largest N, is 100,000: PATH@100000 holds about 600 MB on 20 x 20,
# so one tree fits the budget there, and a move of either takes about 2 minutes, longer
# than anyone waits for one.
FORMS = "random, greedy, mobility, greedy-mobility, uct:N, bundled, a checkpoint PATH or PATH@N"


class PlayerError(ValueError):
    """A player that cannot be built or that cannot answer."""


@dataclass(frozen=True)
class PlayerName:
    name: str  # as given
    kind: str  # one of RULES, "uct", "network" (PATH) or "search" (PATH@N)
    simulations: int | None = None  # uct and search
    path: str | None = None  # network and search
    bundled: bool = False  # the path is the shipped network of the board's side

    @property
    def is_network(self) -> bool:
        return self.path is not None

    def deterministic(self, temperature: float) -> bool:
        """Whether the player always answers a position the same way: a network's raw
        policy at temperature 0, and a network's search at any temperature."""
        return self.kind == "search" or (self.kind == "network" and temperature == 0)

    def located(self, path: str) -> str:
        """This name with its checkpoint at ``path`` (the same file elsewhere)."""
        return path if self.kind == "network" else f"{path}@{self.simulations}"


def move_cost(kind: str, simulations: int, dim: int = COST_SIDE) -> tuple[float, int]:
    """(seconds, bytes) that one move of a ``kind`` player (``uct`` or ``search``) at
    ``simulations`` takes on a ``dim`` board, as measured (``SECONDS_PER_SIMULATION``)."""
    area = (dim / COST_SIDE) ** 2
    seconds = simulations * SECONDS_PER_SIMULATION[kind] * area
    return seconds, int(simulations * BYTES_PER_SIMULATION[kind] * area)


def searches_at_once(simulations: int, dim: int) -> int:
    """How many PATH@N searches one process runs together within SEARCH_MEMORY_BUDGET."""
    return max(1, SEARCH_MEMORY_BUDGET // move_cost("search", simulations, dim)[1])


def _duration(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:.0f} s"
    return f"{seconds / 60:.0f} min" if seconds < 7200 else f"{seconds / 3600:.0f} h"


def _size(size: int) -> str:
    return f"{size / 2**20:.0f} MiB" if size < 2**30 else f"{size / 2**30:.1f} GiB"


def _simulations(name: str, text: str, form: str) -> int:
    if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= MAX_SIMULATIONS:
        cost = ""
        if text.isascii() and text.isdigit() and MAX_SIMULATIONS < int(text) <= 10**9:
            seconds, size = move_cost("uct" if form == "uct:N" else "search", int(text))
            cost = f": {text} would take about {_duration(seconds)} and {_size(size)} a move on "
            cost += f"{COST_SIDE} x {COST_SIDE}"
        raise PlayerError(
            f"{name}: {form} needs N, the simulations a move, a whole number "
            f"from 1 to {MAX_SIMULATIONS}{cost}"
        )
    return int(text)


def is_bundled(name: str) -> bool:
    """Whether ``name`` names a shipped network (``bundled`` or ``bundled@...``)."""
    return isinstance(name, str) and (name == BUNDLED or name.startswith(BUNDLED + "@"))


def parse_player(name: str, dim: int | None = None) -> PlayerName:
    """What ``name`` stands for; PlayerError with one line for a malformed one.

    ``bundled`` and ``bundled@N`` stand for the network shipped for a ``dim`` ×
    ``dim`` board (20 when no side is given), refused with one line on a side
    without one. Checkpoint files are not looked at here.
    """
    if not isinstance(name, str) or not name.strip():
        raise PlayerError(f"a player must be named: {FORMS}")
    if name in RULES:
        return PlayerName(name, name)
    if name == "uct" or name.startswith("uct:"):
        return PlayerName(name, "uct", _simulations(name, name[4:], "uct:N"))
    if is_bundled(name):
        from korvex.networks import bundled_network

        n = None if name == BUNDLED else _simulations(name, name[len(BUNDLED) + 1 :], "bundled@N")
        shipped = bundled_network(dim)
        if shipped is None:
            from korvex.networks import bundled_sides

            sides = ", ".join(f"{d} x {d}" for d in bundled_sides()) or "none"
            raise PlayerError(
                f"{name}: korvex ships no network for a {dim or 20} x {dim or 20} board "
                f"(it has: {sides})"
            )
        if n is None:
            return PlayerName(name, "network", path=shipped, bundled=True)
        return PlayerName(name, "search", n, shipped, bundled=True)
    path, at, tail = name.rpartition("@")
    if at and tail.isascii() and tail.isdigit():
        if not path:
            raise PlayerError(f"{name}: PATH@N needs the checkpoint's PATH before the @")
        return PlayerName(name, "search", _simulations(name, tail, "PATH@N"), path)
    return PlayerName(name, "network", path=name)
