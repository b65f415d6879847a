"""The players of the three other seats of a person's game, built from their names."""

from __future__ import annotations


def build_players(names: list[str], seat: int, temperature: float, dim: int | None = None) -> list:
    """Four seats: None at the person's, the players named elsewhere (one per distinct name).
    ``bundled`` and ``bundled@N`` are the network shipped for a ``dim`` x ``dim`` board (20
    without one), named so; a player with a board side of its own must play on ``dim``'s, if
    given."""
    from korvex.matches.arena import located, make_player
    from korvex.matches.player_names import is_bundled

    built = {}
    for name in names:
        if name in built:
            continue
        player = make_player(located(name, {}, dim), temperature, threads=1)
        if is_bundled(name):
            player.name = name
        side = getattr(player, "dim", None)
        if dim is not None and side is not None and side != dim:
            raise ValueError(f"{name} plays on a {side}x{side} board, not {dim}x{dim}")
        built[name] = player
    others = iter(built[name] for name in names)
    return [None if k == seat else next(others) for k in range(4)]
