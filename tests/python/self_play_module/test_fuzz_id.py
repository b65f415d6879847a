"""Fuzzed `id` arguments: every entry function converts any value a caller can
pass into a signed 32-bit id or refuses it with the documented error, before
it touches the config or any host object."""

from __future__ import annotations

import contextlib
import io
import operator
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy
import pytest
from fuzz_profile import ENTRIES, FUZZ, VALID, Halt, Index
from hypothesis import event, given
from hypothesis import strategies as st

INT32 = (-(2**31), 2**31 - 1)
LONG = (-(2**63), 2**63 - 1)


EXCEPTIONS = st.sampled_from(
    [
        ValueError("index refused"),
        TypeError("not an index today"),
        OverflowError("too big to say"),
        ZeroDivisionError("divided"),
        KeyboardInterrupt(),
        SystemExit(2),
        Halt("halt"),
    ]
)
BOUNDARIES = st.sampled_from(
    [
        0,
        *INT32,
        INT32[0] - 1,
        INT32[1] + 1,
        *LONG,
        LONG[0] - 1,
        LONG[1] + 1,
        2**64,
        -(2**64),
        10**40,
    ]
)
INTS = st.one_of(st.integers(), st.integers(INT32[0] - 2, INT32[1] + 2), BOUNDARIES)
IDS = st.one_of(
    INTS,
    st.booleans(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.builds(Index, st.one_of(INTS, st.booleans(), EXCEPTIONS)),
    st.builds(Index, st.sampled_from([1.0, "7", None, b"7", Decimal(3), Index(3)])),
    st.builds(numpy.int64, st.integers(*LONG)),
    st.builds(numpy.uint64, st.integers(0, 2**64 - 1)),
    st.builds(numpy.int8, st.integers(-128, 127)),
    st.builds(numpy.float64, st.floats()),
    st.sampled_from(["7", b"7", None, 3j, [7], (7,), Decimal("7"), Fraction(7, 1), object()]),
)


def expected_outcome(value):
    """("id", n) for an accepted id, else ("raises", type, message, cause type,
    cause message) as the conversion's rules give it, or ("propagates", exc)."""
    try:
        with warnings.catch_warnings():
            # An int subclass from __index__ is accepted with a deprecation warning.
            warnings.simplefilter("ignore", DeprecationWarning)
            n = operator.index(value)
    except TypeError as error:
        return ("raises", TypeError, f"argument 'id': {error}", TypeError, str(error))
    except BaseException as error:  # noqa: B036 - every other failure passes unchanged
        return ("propagates", error)
    if INT32[0] <= n <= INT32[1]:
        return ("id", int(n))
    if not LONG[0] <= n <= LONG[1]:
        return ("raises", OverflowError, "Python int too large to convert to C long", None, None)
    if n > 0:
        return ("raises", OverflowError, "signed integer is greater than maximum", None, None)
    return ("raises", OverflowError, "signed integer is less than minimum", None, None)


class Watched:
    """A config, queue and pipe in one that records every access; its pipe fails
    the first network move, so that each call is one request long."""

    def __init__(self):
        self.reads = []
        self.requests = []

    def __getattr__(self, name):
        self.reads.append(name)
        if name in VALID:
            return VALID[name]
        raise AttributeError(name)

    def put(self, item):
        self.requests.append(item)

    def recv(self):
        raise ValueError("no network here")


@pytest.mark.parametrize("entry", sorted(ENTRIES))
@FUZZ
@given(value=IDS)
def test_any_id(entry, value):
    expected = expected_outcome(value)
    event(f"id: {expected[0]}")
    host = Watched()
    call = ENTRIES[entry]
    out = io.StringIO()
    with contextlib.redirect_stdout(out), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        if expected[0] == "id":
            if entry == "play_test_game":
                with pytest.raises(Exception) as caught:
                    call(value, host, host, host, host)
                assert type(caught.value) is Exception
                assert caught.value.args == ('"Error running MCTS"',)
            else:
                status = call(value, host, host, host, host)
                assert type(status) is int and status == 1
            ((sent_id, _),) = host.requests
            assert type(sent_id) is int and sent_id == expected[1]
            assert host.reads[:8] == list(VALID)
            return
        if expected[0] == "propagates":
            with pytest.raises(BaseException) as caught:
                call(value, host, host, host, host)
            assert caught.value is expected[1]
        else:
            _, kind, message, cause_kind, cause_message = expected
            with pytest.raises(BaseException) as caught:
                call(value, host, host, host, host)
            assert type(caught.value) is kind
            assert str(caught.value) == message
            if cause_kind is not None:
                assert type(caught.value.__cause__) is cause_kind
                assert str(caught.value.__cause__) == cause_message
    # A refused id is refused before the config or a host object is touched.
    assert host.reads == [] and host.requests == []
    assert out.getvalue() == ""
