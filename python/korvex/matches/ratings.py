"""Ratings of players fitted to recorded four-player games (Plackett-Luce, openskill).

Each game of ``matches.jsonl`` is one four-way result: the players ranked by
their scores, equal scores tied. Games are taken in file order. A player who
holds several seats of one game (three ``random`` players, say) is one
player: each seat is rated as a copy of it, and it takes the mean of its
copies' updated ratings, so a game against three copies of one player counts
about as much as a game against one.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path

from korvex.matches.records import recorded_player
from korvex.runtime.errors import reason
from korvex.runtime.files import NestedTooDeeply, parse_json
from korvex.runtime.folders import read_regular

MATCH_FORMAT = "korvex-match/1"


class MatchesError(ValueError):
    """A match record that cannot be read."""


@dataclass
class Game:
    seats: list[str]
    scores: list[float]


def read_matches(path: str | os.PathLike, dim: int | None = None) -> list[Game]:
    """The games of a ``matches.jsonl``; a truncated last line is skipped, other bad lines fail.

    Networks are named as ``matches.player_name`` names them. ``dim``: only the games
    on that board side (a player is another player on another board), and those
    whose record does not say.
    """
    path = Path(path)
    try:
        lines = read_regular(path).decode().split("\n")
    except FileNotFoundError:
        raise MatchesError(f"{path}: no such file") from None
    except (OSError, UnicodeDecodeError) as e:
        raise MatchesError(f"{path}: unreadable ({reason(e)})") from e
    games = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            record = parse_json(line)
        except ValueError as e:
            if number == len(lines):  # a write cut short: no newline after it
                continue
            what = "JSON nested too deeply" if isinstance(e, NestedTooDeeply) else "not a JSON line"
            raise MatchesError(f"{path}:{number}: {what}") from None
        game = _game(path, number, record)
        if dim is None or record.get("dim", dim) == dim:
            games.append(game)
    # One player per network, however the commands that wrote the file typed its path.
    names = {name: recorded_player(name, path.parent) for g in games for name in g.seats}
    for game in games:
        game.seats = [names[name] for name in game.seats]
    return games


def _game(path: Path, number: int, record) -> Game:
    where = f"{path}:{number}"
    if not isinstance(record, dict) or record.get("format") != MATCH_FORMAT:
        raise MatchesError(f"{where}: not a {MATCH_FORMAT} record")
    seats, scores = record.get("seats"), record.get("scores")
    if not (
        isinstance(seats, list) and len(seats) == 4 and all(isinstance(s, str) and s for s in seats)
    ):
        raise MatchesError(f"{where}: seats must be four player names")
    if not (isinstance(scores, list) and len(scores) == 4 and all(map(_finite, scores))):
        raise MatchesError(f"{where}: scores must be four finite numbers")
    return Game(seats, [float(s) for s in scores])


def _finite(score) -> bool:
    if not isinstance(score, int | float) or isinstance(score, bool):
        return False
    try:
        return math.isfinite(score)
    except OverflowError:  # an int too large for a float
        return False


def fit_ratings(games: list[Game], model=None) -> dict:
    """A rating (``mu``, ``sigma``) for every player of the games."""
    from openskill.models import PlackettLuce

    model = model or PlackettLuce()
    ratings: dict = {}
    for game in games:
        for name in game.seats:
            if name not in ratings:
                ratings[name] = model.rating(name=name)
        teams = [[ratings[name]] for name in game.seats]
        updated = model.rate(teams, scores=game.scores)
        copies: dict[str, list] = {}
        for name, (rating,) in zip(game.seats, updated, strict=True):
            copies.setdefault(name, []).append(rating)
        for name, mine in copies.items():
            mu = sum(r.mu for r in mine) / len(mine)
            sigma = sum(r.sigma for r in mine) / len(mine)
            ratings[name] = model.rating(mu=mu, sigma=sigma, name=name)
    return ratings


def table(ratings: dict, games: list[Game]) -> list[str]:
    """Players by conservative rating (mu - 3 sigma), best first."""
    counts: dict[str, int] = {}
    for game in games:
        for name in set(game.seats):
            counts[name] = counts.get(name, 0) + 1
    rows = sorted(ratings.items(), key=lambda item: -item[1].ordinal())
    width = max([len("player")] + [len(name) for name in ratings])
    lines = [f"{'player':<{width}}  {'mu':>7}  {'sigma':>6}  {'mu-3sigma':>9}  {'games':>6}"]
    for name, r in rows:
        lines.append(
            f"{name:<{width}}  {r.mu:7.2f}  {r.sigma:6.2f}  {r.ordinal():9.2f}  {counts[name]:6d}"
        )
    return lines


def draw_ratings(ratings: dict, path: str | os.PathLike) -> None:
    """Each player's mu with a bar of plus and minus two sigma, best at the top."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    rows = sorted(ratings.items(), key=lambda item: item[1].mu)
    fig, ax = plt.subplots(figsize=(7, 1.2 + 0.35 * len(rows)))
    try:
        y = range(len(rows))
        mus = [r.mu for _, r in rows]
        ax.errorbar(mus, y, xerr=[2 * r.sigma for _, r in rows], fmt="o", capsize=3)
        ax.set_yticks(list(y), [_short(name) for name, _ in rows])
        ax.set_xlabel("rating (mu, bars: 2 sigma)")
        ax.grid(axis="x", alpha=0.3)
        fig.tight_layout()
        _save(fig, Path(path))
    finally:
        plt.close(fig)


def _short(name: str) -> str:
    """A checkpoint's file name without its directory (PATH@N keeps its @N)."""
    path, at, sims = name.rpartition("@")
    if at and sims.isdigit() and path.endswith(".pt"):
        return f"{os.path.basename(path)}@{sims}"
    return os.path.basename(name) if name.endswith(".pt") else name


def _save(fig, path: Path) -> None:
    from korvex.runtime.files import atomic_write

    atomic_write(path, lambda f: fig.savefig(f, format="png", dpi=100))
