"""Fuzzed config objects: missing attributes, properties that raise, every
field with wrong types, negative, huge, NaN and infinite values, and `dim` of
every size from 0 upwards. Extraction must read the fields once each, in
order, stopping at the first that fails, and fail exactly as its rules say;
a config that reads must then play, or fail with a runtime error that names
the value at fault."""

from __future__ import annotations

import contextlib
import io
import math
import operator
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy
import pytest
from fuzz_profile import (
    ENTRIES,
    FIELDS,
    FUZZ_GAMES,
    INT_FIELDS,
    Halt,
    Index,
    Results,
    RuntimeErr,
)
from hypothesis import event, given
from hypothesis import strategies as st
from korvex import _engine

PREFIX = "the configuration could not be read: "
# Evaluations a call may make before the host stops answering: bounds the
# calls that a big board or a huge sims_per_move would make long.
BUDGET = 400


class Real:
    """Only __float__, returning `value` or raising it."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"Real({self.value!r})"


ERRORS = st.sampled_from(
    [
        ValueError("no value today"),
        TypeError("wrong kind"),
        ArithmeticError("bad sum"),
        KeyError("dim"),
        RecursionError("deep"),
        KeyboardInterrupt(),
        SystemExit(4),
        Halt("stop here"),
    ]
)
ODD = st.sampled_from(["5", b"5", "", None, [5], (5,), {"dim": 5}, 5j, object()])

VALID = {
    "dim": st.integers(5, 7),
    "rep": st.sampled_from([1, 2]),
    "sims_per_move": st.integers(0, 3),
    "sample_moves": st.one_of(st.integers(0, 6), st.just(2**32 - 1)),
    "c_base": st.floats(1.0, 1e5),
    "c_init": st.floats(0.0, 5.0),
    "dirichlet_alpha": st.floats(0.01, 10.0),
    "exploration_fraction": st.floats(0.0, 1.0),
}
WILD_INT = st.one_of(
    st.integers(),
    st.integers(-3, 40),
    st.sampled_from([2**32 - 1, 2**32, 2**64 - 1, 2**64, -(2**63)]),
    st.booleans(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.builds(Index, st.one_of(st.integers(), st.integers(0, 40), ERRORS, st.just(5.0))),
    st.builds(numpy.int64, st.integers(-(2**63), 2**63 - 1)),
    st.builds(numpy.uint32, st.integers(0, 2**32 - 1)),
    st.builds(numpy.float32, st.floats(width=32)),
    st.sampled_from([Decimal(5), Fraction(5, 1)]),
    ODD,
)
WILD_FLOAT = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 1e-45, -1.0, 3.4028235e38, 3.5e38, 1e308, -math.inf, math.nan]),
    st.integers(),
    st.sampled_from([2**1024, -(2**1024)]),
    st.booleans(),
    st.builds(Real, st.one_of(st.floats(), ERRORS, st.sampled_from([1, "1.0", None]))),
    st.builds(Index, st.one_of(st.integers(), ERRORS)),
    st.builds(numpy.float32, st.floats(width=32)),
    st.builds(numpy.float64, st.floats()),
    st.sampled_from([Decimal("1.5"), Decimal("nan"), Decimal("-inf"), Decimal("sNaN")]),
    st.sampled_from([Fraction(1, 3), Fraction(10**400, 3)]),
    ODD,
)


@st.composite
def field_specs(draw):
    """For each field: ("value", v), ("missing",) or ("raises", error); most
    fields valid, so that the later ones and the game behind them are reached."""
    wild = draw(st.sets(st.sampled_from(FIELDS), max_size=3))
    plans = {}
    for field in FIELDS:
        if field not in wild:
            plans[field] = ("value", draw(VALID[field]))
            continue
        kind = draw(st.sampled_from(["value", "value", "value", "missing", "raises"]))
        if kind == "missing":
            plans[field] = ("missing",)
        elif kind == "raises":
            plans[field] = ("raises", draw(ERRORS))
        else:
            plans[field] = ("value", draw(WILD_INT if field in INT_FIELDS else WILD_FLOAT))
    return plans


def make_config(plans, reads):
    """An object whose fields are properties that log each read in `reads`."""

    def prop(field, plan):
        def get(self):
            reads.append(field)
            if plan[0] == "raises":
                raise plan[1]
            return plan[1]

        return property(get)

    namespace = {f: prop(f, s) for f, s in plans.items() if s[0] != "missing"}
    return type("FuzzedConfig", (), namespace)()


def read_unsigned(value):
    n = value if isinstance(value, int) else operator.index(value)
    if n < 0:
        raise OverflowError("negative")
    if n >= 2**32:
        raise OverflowError("out of range")
    return int(n)


def read_double(value):
    if isinstance(value, float):
        return value
    kind = type(value)
    if hasattr(kind, "__float__"):
        result = value.__float__()
        if not isinstance(result, float):
            raise TypeError("__float__ returned non-float")
        return result
    if hasattr(kind, "__index__"):
        return float(operator.index(value))
    raise TypeError("must be real number")


def narrow(x):
    with numpy.errstate(over="ignore"):
        return float(numpy.float32(x))


def extraction(plans):
    """What extracting these fields gives: ("ok", values), ("propagates", error),
    or ("fails", field, message part) for the runtime error."""
    values = {}
    for field in FIELDS:
        plan = plans[field]
        if plan[0] == "missing":
            return (
                "fails",
                field,
                f"AttributeError: 'FuzzedConfig' object has no attribute '{field}'",
            )
        if plan[0] == "raises":
            if not isinstance(plan[1], Exception):
                return ("propagates", plan[1])
            return ("fails", field, f"{type(plan[1]).__name__}: {plan[1]}")
        try:
            if field in INT_FIELDS:
                values[field] = read_unsigned(plan[1])
            else:
                values[field] = narrow(read_double(plan[1]))
        except Exception as cause:
            return (
                "fails",
                field,
                f"{type(cause).__name__}",
                f"TypeError: failed to extract field Config.{field}",
            )
        except BaseException as error:  # noqa: B036 - passes unchanged
            return ("propagates", error)
    return ("ok", values)


class Budgeted:
    """Inference queue and pipe: uniform logits for the board of each request,
    until BUDGET evaluations have been answered."""

    def __init__(self):
        self.pending = None
        self.evaluations = 0
        self.replies = {}

    def put(self, request):
        assert self.pending is None
        self.pending = request

    def recv(self):
        (_, state), self.pending = self.pending, None
        self.evaluations += 1
        if self.evaluations > BUDGET:
            raise ValueError("out of budget")
        dim = len(state[0])  # planes first or planes last, the first row is dim long
        if dim not in self.replies:
            self.replies[dim] = ([0.0] * (dim * dim), [0.0] * 4)
        return self.replies[dim]


def check_played(entry, result, results, values, host):
    """A call whose config was read: its result, or its runtime error's message."""
    if isinstance(result, RuntimeErr):
        (message,) = result.args
        dim, rep = values["dim"], values["rep"]
        if entry != "play_test_game" and not 5 <= dim <= 32:
            assert message == f"dim must be between 5 and 32 (is {dim})"
            return "dim refused"
        if rep not in (1, 2):
            assert message == "Invalid representation type"
            return "rep refused"
        alpha = values["dirichlet_alpha"]
        if entry == "play_training_game" and not (alpha > 0 and math.isfinite(alpha)):
            assert message.startswith("invalid dirichlet_alpha ")
            return "alpha refused"
        assert entry == "play_training_game", message
        if host.evaluations > BUDGET:
            assert "ValueError: out of budget" in message
            return "stopped at a leaf"
        assert message.startswith("tree search cannot select a child: "), message
        return "no child selectable"
    if entry == "play_test_game":
        assert type(result) is float and 0.0 <= result <= 1.0
        assert results.items == []
        return "match played"
    assert type(result) is int
    if result == 1:
        assert host.evaluations > BUDGET and results.items == []
        return "stopped at a root"
    assert result == 0
    ((worker, data),) = results.items
    assert worker == 11
    if entry == "play_test_against_random":
        assert type(data) is float and 0.0 <= data <= 1.0
        return "match played"
    history, policies, payoff = data
    assert len(history) == len(policies) > 0
    finished = _engine.replay(history, values["dim"])[4]
    assert finished
    assert len(payoff) == 4 and math.isclose(sum(payoff), 1.0, rel_tol=1e-6)
    return "game played"


@pytest.mark.parametrize("entry", sorted(ENTRIES))
@FUZZ_GAMES
@given(plans=field_specs())
def test_any_config(entry, plans):
    reads = []
    config = make_config(plans, reads)
    expected = extraction(plans)
    host = Budgeted()
    results = Results()
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                result = ENTRIES[entry](11, config, results, host, host)
            except RuntimeErr as error:
                result = error
            except BaseException as error:  # noqa: B036 - checked below
                result = error
    if expected[0] == "propagates":
        event("config: host exception propagated")
        assert result is expected[1]
        assert host.evaluations == 0 and results.items == []
        return
    if expected[0] == "fails":
        event("config: extraction failed")
        field = expected[1]
        assert type(result) is RuntimeErr, result
        (message,) = result.args
        assert message.startswith(PREFIX)
        for part in expected[2:]:
            assert part in message
        assert message in err.getvalue()
        # A missing field has no property to log its read.
        stop = FIELDS.index(field) + (plans[field][0] != "missing")
        assert reads == list(FIELDS[:stop])
        assert host.evaluations == 0 and results.items == [] and host.pending is None
        return
    assert reads == list(FIELDS)
    outcome = check_played(entry, result, results, expected[1], host)
    event(f"config: {outcome}")
