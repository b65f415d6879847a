"""The settings table: the one source of each setting's flag, range, help and default."""

import argparse
import dataclasses

import pytest
from korvex import settings
from korvex.cli import main as cli
from korvex.selfplay.batched.engine import GumbelSettings
from korvex.selfplay.config import GameConfig
from korvex.selfplay.options import SelfPlayOptions
from korvex.settings import LOOP_SETTINGS, SETTINGS, Choices, Range, Switch
from korvex.training.loop import LoopSettings
from korvex.training.train import TrainOptions


def subcommand(name):
    parser = cli.build_parser()
    commands = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return commands.choices[name]


# Each command's options, whose defaults its help names.
DEFAULTS = {
    "selfplay": SelfPlayOptions(games=1, out="x"),
    "train": TrainOptions(directories=[], out="x"),
    "loop": LoopSettings(),
}
# The settings each command's flags may carry: the loop has a table of its own too.
TABLES = {"selfplay": SETTINGS, "train": SETTINGS, "loop": SETTINGS | LOOP_SETTINGS}


@pytest.mark.parametrize("command", DEFAULTS)
def test_every_flag_of_a_setting_takes_its_type_help_and_default_from_the_table(command):
    defaults, table = DEFAULTS[command], TABLES[command]
    flags = [a for a in subcommand(command)._actions if a.dest in table]
    assert flags
    for action in flags:
        setting = table[action.dest]
        assert action.option_strings[0] == setting.flag
        assert setting.help in action.help
        if isinstance(setting.allowed, Range):
            assert action.type == setting.allowed.parse
            assert setting.allowed.describe() in action.help
        elif isinstance(setting.allowed, Choices):
            assert tuple(action.choices) == setting.allowed.values
        else:
            assert isinstance(action, argparse.BooleanOptionalAction)
        default = getattr(defaults, action.dest, None)
        if default is None:  # decided later: the network's side, for one
            continue
        # The loop stores None for a flag not given (its stored setting is kept).
        assert action.default in (None, default)
        assert f"(default: {setting.shown_default(default)})" in action.help


def test_options_play_the_table_defaults_and_the_loop_its_own_where_it_says_so():
    for options in (DEFAULTS["selfplay"], DEFAULTS["train"], GumbelSettings()):
        for name in settings.options_of(options):
            if name not in ("dim", "rep"):  # None: the network's
                assert getattr(options, name) == SETTINGS[name].default, name
    loop = LoopSettings()
    differ = {
        name: getattr(loop, name)
        for name, setting in settings.settings_of(loop).items()
        if getattr(loop, name) != setting.default
    }
    assert differ == {
        "dim": 10,
        "sims": 32,
        "cache": 200_000,
        "shard_games": 8,
        "window": 50_000,
        "lr": 1e-2,
        "weight_decay": 1e-2,
        "value_weight": 0.25,
        "rotate": True,
        "owner_weight": 0.5,
        "score_weight": 0.5,
        "fpu_reduction": 0.1,
        "score_temperature": 2.0,
    }


def other_value(setting):
    """A value of ``setting`` that is allowed and is not its default."""
    allowed, default = setting.allowed, setting.default
    if isinstance(allowed, Switch):
        return not default
    if isinstance(allowed, Choices):
        return next(v for v in allowed.values if v != default)
    if not default:
        return 1 if allowed.integer else 0.5
    value = default + 1 if allowed.integer else default / 2
    return value if allowed.high is None or value <= allowed.high else default - 1


def test_every_setting_the_loop_stores_is_declared_in_a_table_and_its_flag_is_the_tables():
    carried = settings.settings_of(LoopSettings)
    assert carried.keys() == {f.name for f in dataclasses.fields(LoopSettings)}
    flags = {a.dest: a for a in subcommand("loop")._actions}
    assert carried.keys() - flags.keys() == {"shard_games"}  # the Python API's only
    for name in carried.keys() & flags.keys():
        assert flags[name].option_strings[0] == carried[name].flag
        assert flags[name].default is None  # not given: the stored setting is kept
    # The loop's own are not the other commands' flags of the same names.
    assert not LOOP_SETTINGS.keys() & SETTINGS.keys()


def test_a_loop_passes_every_setting_it_shares_with_self_play_and_training_on():
    carried = settings.settings_of(LoopSettings)
    values = {name: other_value(setting) for name, setting in carried.items()}
    # Forced playouts are PUCT's; a gate waits for its match, never beside the loop.
    loop = LoopSettings(**values | {"search": "puct", "eval_cores": 0})
    loop.check()
    passed = loop.selfplay_options(1, "out", "net.pt")
    for name in settings.options_of(SelfPlayOptions).keys() & carried.keys():
        assert getattr(passed, name) == getattr(loop, name), name
    # In an iteration after the search value's share has risen to the whole of it.
    trained = loop.train_options([], "out", "init", 1, iteration=loop.search_value_iterations + 1)
    for name in settings.options_of(TrainOptions).keys() & carried.keys():
        assert getattr(trained, name) == getattr(loop, name), name


def test_the_config_object_has_the_module_fields_of_the_table_in_their_order():
    assert [f.name for f in dataclasses.fields(GameConfig)] == [
        s.module for s in settings.MODULE_CONFIG
    ]
    assert GameConfig().to_dict() == settings.module_defaults()
    # The manifest names them as the command line does.
    assert set(GameConfig().manifest_settings()) == {s.name for s in settings.MODULE_CONFIG}


@pytest.mark.parametrize(
    ("name", "value", "message"),
    [
        ("sims", 0, "--sims must be a whole number at least 1, got 0"),
        (
            "noise_fraction",
            1.5,
            "--noise-fraction must be a finite number between 0 and 1, got 1.5",
        ),
        ("search", "mcts", "--search must be one of puct, gumbel, got 'mcts'"),
        ("rotate", 1, "--rotate must be true or false, got 1"),
        ("c_scale", 0.0, "--c-scale must be a finite number above 0, got 0.0"),
    ],
)
def test_a_value_outside_the_table_range_is_refused_naming_the_flag(name, value, message):
    with pytest.raises(ValueError) as e:
        SETTINGS[name].check(value)
    assert str(e.value) == message
