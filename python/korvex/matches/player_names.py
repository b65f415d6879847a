"""Player names: the names that say who plays a seat, wherever one is named.

    random, greedy, mobility, greedy-mobility
                               the native rule players
    uct:N                      plain UCT with random rollouts, N simulations a move
    PATH                       a checkpoint's raw policy, at the match's temperature
    PATH@N                     a checkpoint choosing with the tree search, N simulations a move
    bundled, bundled@N         the network korvex ships for the board's side
                               (korvex.networks), as PATH and PATH@N

N is a whole number from 1 to 1,000,000 written in digits. A name is read by
its form alone: ``uct:`` starts a UCT player and a name ending in ``@`` and
digits is a search player, so a checkpoint file whose own name ends that way
cannot be named (``net@3.pt`` can), and neither can a checkpoint file called
``bundled``. The name as given is the player's name in match records.
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = [
    "BUNDLED",
    "MAX_SIMULATIONS",
    "RULES",
    "PlayerError",
    "PlayerName",
    "is_bundled",
    "parse_player",
]

RULES = ("random", "greedy", "mobility", "greedy-mobility")
BUNDLED = "bundled"
MAX_SIMULATIONS = 1_000_000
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


def _simulations(name: str, text: str, form: str) -> int:
    if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= MAX_SIMULATIONS:
        raise PlayerError(
            f"{name}: {form} needs N, the simulations a move, a whole number "
            f"from 1 to {MAX_SIMULATIONS}"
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
