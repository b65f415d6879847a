"""The settings that more than one part of korvex reads, each declared once here.

A setting's one name is the attribute of the options that carry it
(``SelfPlayOptions``, ``TrainOptions``, the loop's ``LoopSettings``), its key
in a loop's ``loop.json`` and in a manifest's run settings, and, with dashes,
its command-line flag. ``module`` names the field of the config object that the
self-play module reads it from, where that name differs.

The command line takes each flag's type, range, help and default from here;
an options class declares its fields with ``option``, which takes the default
from here unless the class plays another one, written beside the field (the
loop's smaller board, for one). Whatever carries a setting checks it with
``check``, so a value is refused with the same words whichever way it came in.

The loop's own settings (``LOOP``) are a table of their own: ``korvex loop``'s
``--games`` or ``--workers`` mean something else than the same flags of other
commands, so their names are the loop's only (``LOOP_SETTINGS``).
"""

from __future__ import annotations

import argparse
import dataclasses
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from korvex.settings.ranges import COUNT, DIM, EVAL_SIMS, POSITIVE, TEMPERATURE, Range


@dataclass(frozen=True)
class Choices:
    """One of a few words."""

    values: tuple[str, ...]

    def describe(self) -> str:
        return "one of " + ", ".join(self.values)

    def error(self, value: object) -> str | None:
        return None if value in self.values else f"must be {self.describe()}, got {value!r}"


@dataclass(frozen=True)
class Switch:
    """On or off."""

    def describe(self) -> str:
        return "on or off"

    def error(self, value: object) -> str | None:
        return None if isinstance(value, bool) else f"must be true or false, got {value!r}"


Allowed = Range | Choices | Switch


def _shown(value: object) -> str:
    if isinstance(value, bool):
        return "on" if value else "off"
    if isinstance(value, float):
        return f"{value:g}"
    return str(value)


@dataclass(frozen=True)
class Setting:
    name: str
    default: Any
    allowed: Allowed
    help: str  # what it does, as the command line says it; the default follows it
    module: str | None = None  # the config object's field, where the module reads it
    metavar: str | None = None
    # Used only while another setting has this value (the Gumbel search's own settings).
    only: tuple[str, str] | None = None
    shown: str | None = None  # how the help names the default, where the value says too little

    @property
    def flag(self) -> str:
        return "--" + self.name.replace("_", "-")

    def problem(self, value: object) -> str | None:
        """Why ``value`` is refused, naming the flag, or None."""
        error = self.allowed.error(value)
        return None if error is None else f"{self.flag} {error}"

    def shown_default(self, value: object) -> str:
        """``value`` as the help names a default."""
        return self.shown if self.shown is not None and value == self.default else _shown(value)

    def check(self, value: object) -> None:
        """Raises ValueError naming the flag for a value outside the allowed ones."""
        problem = self.problem(value)
        if problem is not None:
            raise ValueError(problem)

    def add(
        self,
        parser: argparse.ArgumentParser | argparse._ArgumentGroup,
        *,
        default: Any = None,
        shown: object = dataclasses.MISSING,
        prefix: str = "",
        note: str = "",
    ) -> None:
        """This setting's flag; ``default`` is what argparse stores when it is not given,
        ``shown`` the default the help names (the table's unless given), ``prefix`` and
        ``note`` what the command says before and after the table's help."""
        shown = self.default if shown is dataclasses.MISSING else shown
        help = f"{prefix}{self.help}{note}"
        if isinstance(self.allowed, Range):
            help += f", {self.allowed.describe()}"
        help += f" (default: {self.shown_default(shown)})"
        settings: dict[str, Any] = {"default": default, "help": help}
        if isinstance(self.allowed, Switch):
            settings["action"] = argparse.BooleanOptionalAction
        elif isinstance(self.allowed, Choices):
            settings["choices"] = self.allowed.values
        else:
            settings["type"] = self.allowed.parse
            settings["metavar"] = self.metavar
        parser.add_argument(self.flag, **settings)


_GUMBEL = ("search", "gumbel")
_SIGMA = "the Q-values weigh (c_visit + the most visits of a child) x c_scale, Q rescaled to [0, 1]"

# Ranges of the search settings, as the tree search can use them: the exploration
# factor sqrt(N) * (ln((c_base + N + 1) / c_base) + c_init) is a number that grows
# with N only for c_base > 0 and c_init >= 0; the root noise needs a finite
# concentration above 0 and a weight that keeps the priors a distribution. The Gumbel
# search's sigma(q) = (c_visit + the most visits) * c_scale * q must grow with q and
# with the visits. With c_scale 1 the rescaled Q-values moved a logit by 50 and more:
# the targets were all but one-hot and the openings all alike; hence 0.1.
TABLE = (
    # The config object's fields, in the order the module reads them.
    Setting("dim", 20, DIM, "board side", module="dim"),
    Setting("rep", 1, Range(1, 2, integer=True), "input layout: 1 planes first, 2 planes last",
            module="rep"),
    Setting("sims", 100, POSITIVE, "search simulations per move", module="sims_per_move"),
    Setting("sample_moves", 30, COUNT, "moves before this one are drawn in proportion to their "
            "visits", module="sample_moves", metavar="K"),
    Setting("c_base", 19652.0, Range(0, low_open=True), "exploration schedule base",
            module="c_base"),
    Setting("c_init", 1.25, Range(0), "exploration schedule term", module="c_init"),
    Setting("dirichlet_alpha", 0.3, Range(0, low_open=True), "root noise concentration",
            module="dirichlet_alpha"),
    Setting("noise_fraction", 0.25, Range(0, 1), "root noise weight",
            module="exploration_fraction"),
    # Self-play's engine.
    Setting(
        "search",
        "puct",
        Choices(("puct", "gumbel")),
        "the root search of every move. puct: root noise, the move drawn from the visits "
        "(--sample-moves), visit shares as the policy target; gumbel: --gumbel-actions tiles "
        "sampled by Gumbel noise on the priors, the simulations shared among them by "
        "sequential halving, the best one played and a policy target from the completed "
        "Q-values, an improvement on the prior even at few simulations",
    ),
    Setting("gumbel_actions", 16, POSITIVE, "with --search gumbel: the tiles sampled at each "
            "root", metavar="M", only=_GUMBEL),
    Setting("c_visit", 50.0, Range(0), f"with --search gumbel: {_SIGMA}", metavar="X",
            only=_GUMBEL),
    Setting("c_scale", 0.1, Range(0, low_open=True), f"with --search gumbel: {_SIGMA}",
            metavar="X", only=_GUMBEL),
    # The search levers of the batched engine, each off at its default.
    Setting("playout_cap", 1.0, Range(0, 1, low_open=True), "playout-cap randomisation: a "
            "move is searched with all the simulations and kept as a training position with "
            "probability P, else with --fast-sims and played but not trained on", metavar="P",
            shown="1, every move"),
    Setting("fast_sims", 0, COUNT, "with --playout-cap: the simulations of the other moves",
            metavar="N", shown="a sixth of --sims, at least 1"),
    Setting("forced_playouts", 0.0, Range(0), "puct: every root child tried gets at least "
            "sqrt(K x prior x the root's visits) simulations, pruned from the policy target "
            "afterwards; 2 is usual", metavar="K", shown="0, none"),
    Setting("fpu_reduction", None, Range(0), "first-play urgency: an unvisited child is "
            "valued at its parent's network value less R x sqrt(the priors of the children "
            "visited)", metavar="R", shown="off, valued 0, the lowest share"),
    Setting("search_value", 0.0, Range(0, 1), "the value target is the game's payoff mixed "
            "with this share of the search's value of the position (the mean of what its "
            "simulations backed up); above 0, batched self-play records those values in the "
            "shards", metavar="W", shown="0, the payoff alone"),
    Setting("cache", 0, COUNT, "evaluation cache entries, 0 = off", metavar="N"),
    Setting("value_prior", 0.0, Range(0, 1), "batched engine on this machine: every value the "
            "network gives is mixed with a guess from the squares each seat covers so far "
            "(softmax of 0.5 a square), with this weight", metavar="W", shown="0, off"),
    Setting("shard_games", 32, POSITIVE, "games per shard"),
    # Training.
    Setting("window", 500_000, POSITIVE, "train on the most recent POSITIONS",
            metavar="POSITIONS"),
    Setting("batch", 256, POSITIVE, "training batch"),
    Setting("lr", 1e-3, Range(0, low_open=True), "learning rate"),
    Setting("weight_decay", 1e-4, Range(0), "AdamW weight decay"),
    Setting("value_weight", 1.0, Range(0), "weight of the value loss"),
    Setting("ema_decay", 0.0, Range(0, 0.999_999), "the network written, which players "
            "load, is a moving average of the weights over the steps, each step keeping "
            "this share of it (training goes on from the weights themselves)",
            metavar="D", shown="0, off"),
    # Heads trained on the finished game: a fresh network gets those weighed above 0.
    Setting("owner_weight", 0.0, Range(0), "weight of the loss of a head that learns who "
            "covers each square at the game's end; above 0 gives a fresh network the head",
            metavar="W", shown="0, off"),
    Setting("score_weight", 0.0, Range(0), "weight of the loss of a head that learns each "
            "seat's final score; above 0 gives a fresh network the head", metavar="W",
            shown="0, off"),
    Setting("score_temperature", 0.0, Range(0), "the value target is a softmax of the "
            "seats' final scores at temperature T squares instead of the payoff (its limit "
            "at 0, ties shared), so a near win counts for something; where the shards hold "
            "the scores", metavar="T", shown="0, the payoff"),
    Setting("rotate", False, Switch(), "train on positions turned by random quarter turns "
            "(a symmetry of the rules)"),
    Setting("skip_forced", False, Switch(), "train without positions that had one legal tile"),
    Setting(
        "precision",
        "float32",
        Choices(("float32", "bfloat16")),
        "the network's arithmetic in training: bfloat16 computes the convolutions in "
        "bfloat16 and keeps the weights and losses float32, faster on processors with "
        "bfloat16 instructions",
    ),
)  # fmt: skip

SETTINGS = {s.name: s for s in TABLE}

# What each iteration of the loop does besides self-play and training; names, flags
# and loop.json keys of ``korvex loop`` only. 0 workers or threads: the usable cores.
LOOP = (
    Setting("channels", 32, POSITIVE, "trunk channels"),
    Setting("blocks", 2, COUNT, "residual blocks"),
    Setting("derived_planes", True, Switch(), "a new loop's network also reads planes it "
            "computes from the board: for each seat the squares where it may start a piece "
            "and the share of the board it covers"),
    Setting("remaining_pieces", False, Switch(), "a new loop's network also reads each "
            "seat's pieces in hand, found from the groups of squares on the board"),
    Setting("curriculum_dim", 10, DIM, "a new loop on a larger --dim begins on this side "
            "for --curriculum-iterations iterations, then goes on on --dim with its network",
            metavar="SIDE"),
    Setting("curriculum_iterations", 60, COUNT, "a new loop on a side above --curriculum-dim "
            "plays its first N iterations on that side with the small board's defaults, then "
            "carries its network to --dim and goes on with the large board's; 0: on --dim "
            "from the first", metavar="N"),
    Setting("games", 128, POSITIVE, "self-play games an iteration"),
    Setting("workers", 0, COUNT, "evaluation worker processes",
            shown="0, one per usable core"),
    Setting("threads", 0, COUNT, "training threads", shown="0, the usable cores"),
    Setting("train_steps", 200, POSITIVE, "training steps an iteration"),
    Setting("train_ratio", 0.0, Range(0), "positions trained per position played: an "
            "iteration trains R x its new positions / --batch steps (at least 1) instead of "
            "--train-steps, however long its games were", metavar="R",
            shown="0, --train-steps"),
    Setting("lr_final", 1.0, Range(0, 1), "the learning rate falls along a half cosine "
            "over the loop's budget (--hours, --iterations) to FRACTION of --lr at its end; "
            "1 keeps it constant", metavar="FRACTION"),
    Setting("value_prior_iterations", 20, POSITIVE, "iterations the value prior takes to "
            "fade out", metavar="N"),
    Setting("search_value_iterations", 0, COUNT, "the share of the search's value in the "
            "value target rises in a straight line from 0 in the first iteration to "
            "--search-value at iteration N + 1, as the network's guesses get better; 0: the "
            "whole share from the first", metavar="N"),
    Setting("eval_games", 20, POSITIVE, "evaluation games against each opponent"),
    Setting("eval_temperature", 0.0, TEMPERATURE, "evaluation: the network samples its "
            "policy at T; 0 plays its best tile", metavar="T"),
    Setting("eval_sims", 64, EVAL_SIMS, "evaluation: one more match, the network choosing "
            "with the tree search at N simulations a move (NET@N) against three uct:N; "
            "0: none", metavar="N"),
    Setting("eval_every", 4, POSITIVE, "evaluation: play the matches in every K-th "
            "iteration and the last one; the iterations between play only the previous "
            "network, when --gate needs it", metavar="K"),
    Setting("eval_cores", 0, COUNT, "evaluation: the matches are played by a process of "
            "their own on the last N usable cores, beside the next iteration's self-play and "
            "training on the others, so they do not stall them; 0: in turn, after training",
            metavar="N", shown="0, in turn"),
    Setting("gate", None, Range(0, 1), "promote only a network whose win rate against the "
            "previous one reaches RATE", metavar="RATE", shown="always promote"),
)  # fmt: skip

LOOP_SETTINGS = {s.name: s for s in LOOP}
MODULE_CONFIG = tuple(s for s in TABLE if s.module is not None)
# The config's fields that are whole numbers; the others are reals.
MODULE_INTEGERS = tuple(
    s.module
    for s in MODULE_CONFIG
    if s.module is not None and isinstance(s.allowed, Range) and s.allowed.integer
)
MODULE_REALS = tuple(
    s.module for s in MODULE_CONFIG if s.module is not None and s.module not in MODULE_INTEGERS
)
GUMBEL = tuple(s.name for s in TABLE if s.only == _GUMBEL)
LEVERS = ("playout_cap", "fast_sims", "forced_playouts", "fpu_reduction", "search_value")

_SETTING = "korvex.setting"  # the metadata key of an option's field


def choices(name: str) -> tuple[str, ...]:
    """The words setting ``name`` may be."""
    allowed = SETTINGS[name].allowed
    if not isinstance(allowed, Choices):
        raise TypeError(f"{name} is not a choice of words")
    return allowed.values


def option(
    name: str,
    default: Any = dataclasses.MISSING,
    before: Any = dataclasses.MISSING,
    table: dict[str, Setting] = SETTINGS,
):
    """A dataclass field carrying setting ``name`` of ``table``, with the table's default
    unless ``default`` is given. ``before``: what a stored state that lacks the field
    played (for settings that came later, when that differs from today's default)."""
    setting = table[name]
    metadata: dict[str, Any] = {_SETTING: setting}
    if before is not dataclasses.MISSING:
        metadata["before"] = before
    value = setting.default if default is dataclasses.MISSING else default
    return dataclasses.field(default=value, metadata=metadata)


def options_of(cls_or_instance: Any) -> dict[str, dataclasses.Field]:
    """The fields of an options class that carry settings, by name."""
    return {f.name: f for f in dataclasses.fields(cls_or_instance) if _SETTING in f.metadata}


def settings_of(cls_or_instance: Any) -> dict[str, Setting]:
    """The settings an options class carries, by name (the loop's own among them)."""
    return {name: f.metadata[_SETTING] for name, f in options_of(cls_or_instance).items()}


def shared(source: Any, target: type) -> dict[str, Any]:
    """``source``'s values of the settings that ``target`` (an options class) carries too."""
    names = options_of(target).keys() & options_of(source).keys()
    return {name: getattr(source, name) for name in names}


def check_options(options: Any, names: Iterable[str] | None = None) -> None:
    """Refuses (ValueError naming the flag) the first setting of ``options`` out of range."""
    carried = settings_of(options)
    for name in carried if names is None else names:
        value = getattr(options, name)
        if value is not None:  # None: decided later (the network's side, for one)
            carried[name].check(value)


def applies(setting: Setting, values: dict[str, Any]) -> bool:
    """Whether ``setting`` is used with these other settings (a missing one: its default)."""
    if setting.only is None:
        return True
    other, wanted = setting.only
    return values.get(other, SETTINGS[other].default) == wanted


def module_names() -> dict[str, str]:
    """The config object's field names that differ from the settings', mapped to the settings'."""
    return {s.module: s.name for s in MODULE_CONFIG if s.module not in (None, s.name)}


def module_defaults() -> dict[str, Any]:
    """A config object's fields and their defaults, in the order the module reads them."""
    return {s.module: s.default for s in MODULE_CONFIG if s.module is not None}
