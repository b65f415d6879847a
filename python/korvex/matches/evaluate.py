"""Fair matches: a player under test against each of its opponents in turn.

In a match against opponent B the player under test takes each seat equally
often and B fills the other three; game i seats it in seat i mod 4, so when
the number of games is not a multiple of 4 the first seats play one game
more. Network seats draw their tile from softmax(logits / T), so games are
independent samples and the win rate's 95% interval is the Wilson score
interval over them. A k-way shared win counts 1/k; the interval stays
conservative for shares (a payoff in [0, 1] with mean p has variance at most
p(1 - p)). With four equal players the expected rate is 0.25.

When every seat is deterministic (networks at T = 0, and networks with the
search, PATH@N, at any temperature) a match is one fixed game per seat
arrangement: each distinct arrangement is played once and no interval is
given, since copies of one game are no sample. Players are named (their names
as korvex.matches.player_names reads them); the rule players and uct:N draw at random.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import statistics
from dataclasses import dataclass, field
from importlib import import_module
from typing import TYPE_CHECKING

from korvex.matches.arena import MatchPlayError, MatchPool, Ticket, WorkerPlan
from korvex.matches.network_player import PlayerError, network_settings
from korvex.matches.player_names import is_bundled, parse_player
from korvex.runtime.cores import usable_cores

if TYPE_CHECKING:
    from korvex.matches.arena_on_ray import RayMatchPool
    from korvex.network.checkpoint import NetSettings

Z95 = 1.959963984540054
SEATS = 4


def wilson_interval(mean: float, n: int, z: float = Z95) -> tuple[float, float]:
    if n <= 0:
        return 0.0, 1.0
    denominator = 1 + z * z / n
    centre = (mean + z * z / (2 * n)) / denominator
    half = z * math.sqrt(max(0.0, mean * (1 - mean)) / n + z * z / (4 * n * n)) / denominator
    # Rounding can put a bound a hair past the estimate (at 0 or 1): the interval always
    # holds the estimate.
    return max(0.0, min(mean, centre - half)), min(1.0, max(mean, centre + half))


def outcome(scores, seat: int) -> tuple[str, float, int]:
    """(``win``, ``shared`` or ``loss``, the seat's payoff, its margin over the best other)."""
    mine = scores[seat]
    margin = mine - max(s for i, s in enumerate(scores) if i != seat)
    if margin > 0:
        return "win", 1.0, margin
    if margin < 0:
        return "loss", 0.0, margin
    return "shared", 1.0 / sum(1 for s in scores if s == mine), 0


def decision_seconds(times: list[float]) -> dict:
    """The median and the mean of a player's seconds a decision, and their count."""
    if not times:
        return {"median": None, "mean": None, "decisions": 0}
    return {
        "median": statistics.median(times),
        "mean": statistics.fmean(times),
        "decisions": len(times),
    }


@dataclass
class OpponentResult:
    opponent: str
    deterministic: bool = False
    planned: int = 0
    games: int = 0
    wins: int = 0
    shared: int = 0
    losses: int = 0
    points: float = 0.0  # the sum of the payoffs
    margins: int = 0  # the sum of the margins
    seat_games: list[int] = field(default_factory=lambda: [0] * SEATS)
    histories: set = field(default_factory=set)
    # player name -> seconds of each of its decisions (positions with one legal tile left out)
    seconds: dict[str, list[float]] = field(default_factory=dict)

    def add_seconds(self, seconds: dict[str, list[float]]) -> None:
        for name, times in seconds.items():
            self.seconds.setdefault(name, []).extend(times)

    def add(self, seat: int, scores, history) -> None:
        kind, payoff, margin = outcome(scores, seat)
        self.games += 1
        self.wins += kind == "win"
        self.shared += kind == "shared"
        self.losses += kind == "loss"
        self.points += payoff
        self.margins += margin
        self.seat_games[seat] += 1
        self.histories.add(tuple(tile for _, tile in history))

    @property
    def win_rate(self) -> float | None:
        return self.points / self.games if self.games else None

    @property
    def ci95(self) -> tuple[float, float] | None:
        if not self.games or self.deterministic:
            return None
        return wilson_interval(self.points / self.games, self.games)

    @property
    def mean_margin(self) -> float | None:
        return self.margins / self.games if self.games else None

    def to_dict(self) -> dict:
        ci = self.ci95
        return {
            "opponent": self.opponent,
            "games": self.games,
            "wins": self.wins,
            "shared": self.shared,
            "losses": self.losses,
            "win_rate": self.win_rate,
            "ci95": list(ci) if ci is not None else None,
            "distinct_games": len(self.histories),
            "mean_margin": self.mean_margin,
            "seconds_per_decision": {
                name: decision_seconds(times) for name, times in self.seconds.items()
            },
        }

    def line(self) -> str:
        if not self.games:
            return f"vs {self.opponent}: no game finished"
        counts = f"{self.wins} won, {self.shared} shared, {self.losses} lost"
        tail = f"mean margin {self.mean_margin:+.2f}, {len(self.histories)} distinct games"
        if self.deterministic:
            return (
                f"vs {self.opponent}: deterministic match, {self.games} seat arrangement(s) "
                f"played once each: {counts}; win rate {self.win_rate:.3f} (no interval "
                f"over copies of one game); {tail}"
            )
        low, high = self.ci95 or (math.nan, math.nan)  # not deterministic: an interval
        return (
            f"vs {self.opponent}: win rate {self.win_rate:.3f} (95% CI {low:.3f}-{high:.3f}) "
            f"over {self.games} games: {counts}; {tail}"
        )


@dataclass
class EvalReport:
    model: str
    dim: int
    temperature: float
    results: list[OpponentResult]
    interrupted: bool = False

    @property
    def games(self) -> int:
        return sum(r.games for r in self.results)

    def to_dict(self) -> dict:
        return {
            "model": self.model,
            "dim": self.dim,
            "results": [r.to_dict() for r in self.results],
        }

    def to_json(self) -> str:
        return json.dumps(self.to_dict())

    def lines(self) -> list[str]:
        head = f"{self.model} on a {self.dim}x{self.dim} board, temperature {self.temperature:g}"
        if self.interrupted:
            head += " (interrupted: results over the games finished)"
        if self.interrupted and not self.games:
            return [head, "interrupted before any game finished"]
        return [head] + [r.line() for r in self.results]


@dataclass
class EvalOptions:
    model: str
    opponents: list[str]
    games: int
    temperature: float = 1.0
    dim: int | None = None
    out: str | None = None
    workers: int = field(default_factory=usable_cores)
    parallel: int = 32  # games each worker plays at once: its network's largest batch
    threads: int = 1  # torch threads per worker
    progress: bool | None = None
    ray: str | None = None  # a Ray cluster to play on: its address, "auto" or "local"
    seed: int | None = None  # the same seed plays the same games (arena.Table)
    writer: str | None = None  # the mark of the games' lines in the match file


def deterministic(name: str, temperature: float, dim: int | None = None) -> bool:
    """Whether a player always answers a position the same way on a ``dim`` board."""
    return parse_player(name, dim).deterministic(temperature)


def seat_plan(model: str, opponent: str, games: int, fixed: bool) -> list[tuple[int, tuple]]:
    """(seat under test, seats) per game; a fixed match keeps distinct seatings only."""
    plan: list[tuple[int, tuple]] = []
    for i in range(games):
        seat = i % SEATS
        seats = tuple(model if s == seat else opponent for s in range(SEATS))
        if fixed and any(seats == other for _, other in plan):
            break  # the rotation repeats from here on
        plan.append((seat, seats))
    return plan


def check_options(options: EvalOptions) -> dict:
    """Checks every setting and player before anything starts; returns the networks' settings."""
    if options.games < 1:
        raise ValueError("--games must be at least 1")
    if not options.opponents:
        raise ValueError("no opponent: name at least one with --vs")
    t = options.temperature
    if not (isinstance(t, int | float) and math.isfinite(t) and t >= 0):
        raise ValueError(f"--temperature must be a finite number of at least 0, got {t}")
    for name, value in (("--workers", options.workers), ("--max-batch", options.parallel)):
        if value < 1:
            raise ValueError(f"{name} must be at least 1")
    if options.threads < 1:
        raise ValueError("--threads must be at least 1")
    if options.seed is not None and not 0 <= options.seed < 2**63:
        raise ValueError(f"--seed must be between 0 and 2**63 - 1, got {options.seed}")
    if options.dim is not None and not 5 <= options.dim <= 32:
        raise ValueError(f"the board side must be between 5 and 32, got {options.dim}")
    if options.ray is not None:
        from korvex.runtime.cluster import check_address

        check_address(options.ray)  # reported before any game
    if options.out is not None and os.path.exists(options.out) and not os.path.isdir(options.out):
        raise ValueError(f"--out {options.out}: not a directory")
    networks: dict[str, NetSettings] = {}
    names = [options.model, *options.opponents]
    # The shipped networks (bundled) go by the board's side: the one asked for, else
    # that of the first other network named.
    side = options.dim
    for name in names:
        if side is not None:
            break
        parsed = parse_player(name) if not is_bundled(name) else None
        if parsed is not None and parsed.path is not None:
            side = networks.setdefault(parsed.path, network_settings(parsed.path)).dim
    for name in names:
        parsed = parse_player(name, side)
        if parsed.path is None:  # not a network
            try:
                import_module("korvex.game.players")
            except ImportError as e:
                raise PlayerError(f"{name}: the built-in players are not available ({e})") from None
        elif parsed.path not in networks:
            networks[parsed.path] = network_settings(parsed.path)
    return networks


def plan_matches(
    options: EvalOptions, dim: int | None = None
) -> tuple[list[Ticket], list[OpponentResult]]:
    """One ticket per game to play and one (empty) result per opponent, in order."""
    tickets: list[Ticket] = []
    results: list[OpponentResult] = []
    for opponent in options.opponents:
        fixed = deterministic(options.model, options.temperature, dim) and deterministic(
            opponent, options.temperature, dim
        )
        plan = seat_plan(options.model, opponent, options.games, fixed)
        results.append(OpponentResult(opponent, deterministic=fixed, planned=len(plan)))
        for seat, seats in plan:
            tickets.append(Ticket(len(tickets), seats, opponent, seat, len(results) - 1))
    return tickets, results


def plan_notes(results: list[OpponentResult], games: int) -> list[str]:
    """What a user should know about the plan before the games start."""
    notes = [
        f"vs {r.opponent}: every seat plays deterministically at temperature 0: "
        f"{r.planned} distinct seat arrangement(s), each played once"
        for r in results
        if r.deterministic
    ]
    if games % SEATS and not all(r.deterministic for r in results):
        extra = ", ".join(map(str, range(games % SEATS)))
        notes.append(
            f"{games} games do not divide over {SEATS} seats: seat(s) {extra} play one game "
            "more than the others"
        )
    return notes


def run_eval(options: EvalOptions, log=None) -> EvalReport:
    """Plays the matches; Ctrl-C (or SIGTERM) ends them with the games finished so far.

    Bad settings and players raise ValueError (PlayerError for a player) before
    any process starts; a match that cannot go on raises MatchPlayError.
    """
    from korvex.runtime.folders import locked

    networks = check_options(options)
    model = parse_player(options.model, options.dim)
    first = None if model.bundled else networks.get(model.path)
    first = first or next((s for s in networks.values()), None)
    dim = options.dim or (first.dim if first else 20)
    folder = locked(options.out, "eval") if options.out is not None else contextlib.nullcontext()
    with folder:
        return _play(options, dim, log)


def _play(options: EvalOptions, dim: int, log) -> EvalReport:
    from korvex.matches.records import MatchWriter, player_name
    from korvex.runtime.progress import Progress
    from korvex.runtime.signals import interruptible, signals_held, uninterrupted

    tickets, results = plan_matches(options, dim)
    progress = Progress("games", total=len(tickets), desc="eval", enabled=options.progress)
    say = log or progress.message
    for line in plan_notes(results, options.games):
        say(line)
    report = EvalReport(options.model, dim, float(options.temperature), results)
    plan = WorkerPlan(
        players=tuple(dict.fromkeys([options.model, *options.opponents])),
        dim=dim,
        temperature=float(options.temperature),
        model=options.model,
        parallel=options.parallel,
        threads=options.threads,
        parent=os.getpid(),
        seed=options.seed,
    )
    writer = None
    pool: MatchPool | RayMatchPool | None = None
    names: dict[str, str] = {}
    try:
        with interruptible():
            if options.out is not None:
                writer = MatchWriter(options.out, options.writer)
                names = {name: player_name(name, options.out) for name in plan.players}
            if options.ray is not None:
                from korvex.matches.arena_on_ray import RayMatchPool

                pool = RayMatchPool(plan, options.ray, log=say)
            else:
                pool = MatchPool(plan, min(options.workers, len(tickets)), log=say)

            def on_game(ticket: Ticket, record: dict) -> None:
                # Written and counted together: a Ctrl-C in between would report
                # a game that the match file lacks.
                with signals_held():
                    if writer is not None:
                        writer.write(_named(record, names))
                    results[ticket.match].add(ticket.seat, record["scores"], record["history"])

            def on_tick() -> None:
                rates = {r.opponent: f"{r.win_rate:.2f}" for r in results if r.games}
                progress.update(report.games, figures=rates)

            def on_seconds(ticket: Ticket, seconds: dict[str, list[float]]) -> None:
                results[ticket.match].add_seconds(seconds)

            pool.play(tickets, on_game, on_tick=on_tick, on_seconds=on_seconds)
    except KeyboardInterrupt:
        report.interrupted = True
    finally:
        with uninterrupted():
            progress.close()
            if pool is not None:
                pool.close()
            if writer is not None:
                writer.close()
    return report


def _named(record: dict, names: dict[str, str]) -> dict:
    """The record with its players as the match file names them (``matches.player_name``)."""
    return {
        **record,
        "seats": [names.get(s, s) for s in record["seats"]],
        "opponent": names.get(record["opponent"], record["opponent"]),
        "model": names.get(record["model"], record["model"]),
    }


__all__ = [
    "EvalOptions",
    "EvalReport",
    "MatchPlayError",
    "OpponentResult",
    "PlayerError",
    "run_eval",
    "wilson_interval",
]
