"""Fuzzed network replies: wrong lengths, nested or empty sequences, str and
bytes, NaN and infinities, huge magnitudes, objects whose __getitem__,
__len__, __iter__ or __float__ raise, sequences that change while being read,
buffers of the wrong format, dimension or stride, and None.

Each example builds a fresh reply from one recipe for every recv. What the
first fuzzed reply converts to is worked out in Python by the reading rules
(item access, exact lists re-read while their elements convert, tuples, the
float32/float64 buffer path, then any sequence), and the call's outcome must
follow from it; whatever the later positions of the game make of the same
reply must be one of the documented outcomes."""

from __future__ import annotations

import array
import contextlib
import ctypes
import io
import math
import operator
import warnings
from decimal import Decimal
from fractions import Fraction

import korvex_self_play
import numpy
import pytest
from fuzz_profile import FUZZ_GAMES, Halt, Results, RuntimeErr, make_config
from hypothesis import event, given
from hypothesis import strategies as st

LATER_FAILURES = (
    "index out of bounds: the len is ",
    "the network answered ",
    "assertion failed: visit_dist.len() > 0",
    "tree search cannot select a child: ",
)


ERROR_MAKERS = {
    "ValueError": lambda: ValueError("bad element"),
    "TypeError": lambda: TypeError("odd element"),
    "IndexError": lambda: IndexError("no such item"),
    "MemoryError": lambda: MemoryError("out of room"),
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": lambda: SystemExit(5),
    "Halt": lambda: Halt("halt"),
}
ERRORS = st.sampled_from(sorted(ERROR_MAKERS))

FLOATS = st.one_of(
    st.floats(-10.0, 10.0),
    st.floats(-10.0, 10.0),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, math.nan, math.inf, -math.inf, 1e300, -1e300, 3.5e38, 5e-324]),
)
ODD_ELEMENTS = st.one_of(
    st.integers(-5, 5),
    st.sampled_from(
        [
            10**400,
            True,
            numpy.float32(1.5),
            numpy.float64("nan"),
            numpy.int64(3),
            numpy.zeros(1),
            Decimal("1.5"),
            Decimal("sNaN"),
            Fraction(1, 3),
            "1.0",
            b"1",
            None,
            [1.0],
            1j,
        ]
    ),
    st.tuples(st.just("raise"), ERRORS),
    st.tuples(st.just("float returns"), st.sampled_from([1, "1.0", None])),
    st.tuples(
        st.just("mutate"),
        st.sampled_from(["clear", "extend", "shrink", "poison", "insert", "drop"]),
    ),
)
ITEM_KINDS = [
    "list",
    "tuple",
    "list subclass",
    "sequence",
    "sequence len raises",
    "sequence len lies long",
    "sequence len lies short",
    "sequence getitem raises",
    "sequence iter raises",
    "array d",
    "array f",
    "array i",
    "numpy float32",
    "numpy float64",
    "numpy float16",
    "numpy int64",
    "numpy complex64",
    "numpy big-endian float64",
    "numpy object",
    "numpy 2-d",
    "numpy column",
    "numpy strided",
    "numpy reversed",
    "numpy 0-d",
    "memoryview float64",
    "memoryview 2-d",
    "memoryview released",
    "ctypes float",
    "ctypes double",
    "nested list",
    "bytes",
    "bytearray",
    "str",
    "range",
    "dict",
    "iterator",
    "set",
    "None",
    "int",
    "float",
]
REPLY_KINDS = [
    "tuple",
    "tuple",
    "list",
    "tuple with extra items",
    "dict",
    "getitem object",
    "getitem raises at 0",
    "getitem raises at 1",
    "one item",
    "empty",
    "None",
    "str",
    "int",
    "numpy object",
    "list changed by its items",
]


@st.composite
def item_recipes(draw):
    kind = draw(st.sampled_from(ITEM_KINDS))
    length = draw(
        st.one_of(
            st.sampled_from(["exact", "exact", "exact", "short", "long", "empty", "one"]),
            st.integers(0, 40),
        )
    )
    pattern = tuple(draw(st.lists(FLOATS, min_size=1, max_size=6)))
    odd = draw(st.none() | st.tuples(st.integers(0, 30), ODD_ELEMENTS))
    error = draw(ERRORS)
    return (kind, length, pattern, odd, error)


@st.composite
def reply_recipes(draw):
    return (draw(st.sampled_from(REPLY_KINDS)), draw(item_recipes()), draw(item_recipes()))


class Real:
    """An element with only __float__: it raises, returns a non-float, or
    changes the list it is in (once) and returns 0.25."""

    def __init__(self, action, lst=None, error=None):
        self.action = action
        self.lst = lst
        self.error = error
        self.done = False

    def __float__(self):
        action, lst = self.action, self.lst
        if action == "raise":
            raise self.error
        if isinstance(action, tuple):
            return action[1]
        if self.done:
            return 0.25
        self.done = True
        if action == "clear":
            lst.clear()
        elif action == "extend":
            lst.extend([0.5] * 10)
        elif action == "shrink":
            del lst[len(lst) // 2 :]
        elif action == "poison":
            lst[:] = ["x"] * len(lst)
        elif action == "insert":
            lst.insert(0, None)
        elif action == "drop":
            lst.remove(self)
        return 0.25


class Seq:
    """A sequence by __len__ and __getitem__, with optional faults."""

    def __init__(self, values, fault=None, error=None):
        self.values = values
        self.fault = fault
        self.error = error

    def __len__(self):
        if self.fault == "len raises":
            raise self.error
        if self.fault == "len lies long":
            return len(self.values) + 3
        if self.fault == "len lies short":
            return max(0, len(self.values) - 3)
        return len(self.values)

    def __getitem__(self, i):
        if self.fault == "getitem raises" and i == len(self.values) // 2:
            raise self.error
        return self.values[i]

    def __iter__(self):
        if self.fault == "iter raises":
            raise self.error
        return iter(self.values)


class ListSubclass(list):
    pass


class GetItem:
    def __init__(self, items, raise_at=None, error=None):
        self.items = items
        self.raise_at = raise_at
        self.error = error

    def __getitem__(self, key):
        if key == self.raise_at:
            raise self.error
        return self.items[key]


def length_of(length, needed):
    return {"exact": needed, "short": needed - 1, "long": needed + 3, "empty": 0, "one": 1}.get(
        length, length
    )


def build_item(recipe, needed, errors):
    """A fresh item from its recipe; `errors` maps error names to the one
    instance of each that this example raises, so identity can be checked."""
    kind, length, pattern, odd, error_name = recipe
    n = length_of(length, needed)
    values = [pattern[i % len(pattern)] for i in range(n)]
    error = errors[error_name]
    elements = list(values)
    if odd is not None and odd[0] < n:
        k, element = odd
        if isinstance(element, tuple):
            if element[0] == "raise":
                element = Real("raise", error=errors[element[1]])
            elif element[0] == "float returns":
                element = Real(element)
            else:
                element = Real(element[1])
        elements[k] = element

    def attach(lst):
        for element in lst:
            if isinstance(element, Real) and not isinstance(element.action, tuple):
                element.lst = lst
        return lst

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind == "list":
            return attach(elements)
        if kind == "tuple":
            return tuple(elements)
        if kind == "list subclass":
            return attach(ListSubclass(elements))
        if kind.startswith("sequence"):
            fault = kind[len("sequence ") :] or None
            return Seq(elements, fault, error)
        if kind == "nested list":
            return [elements]
        finite = [v if math.isfinite(v) else 0.0 for v in values]
        if kind == "array d":
            return array.array("d", values)
        if kind == "array f":
            return array.array("f", [max(-3e38, min(3e38, v)) for v in finite])
        if kind == "array i":
            return array.array("i", [int(v) for v in finite])
        if kind.startswith("numpy"):
            dtype = {
                "numpy float32": numpy.float32,
                "numpy float64": numpy.float64,
                "numpy float16": numpy.float16,
                "numpy int64": numpy.int64,
                "numpy complex64": numpy.complex64,
                "numpy big-endian float64": ">f8",
                "numpy object": object,
            }.get(kind, numpy.float64)
            source = finite if kind == "numpy int64" else values
            a = numpy.array(source, dtype=dtype)
            if kind == "numpy 2-d":
                return a.reshape(1, n) if n else a.reshape(0, 0)
            if kind == "numpy column":
                return a.reshape(n, 1)
            if kind == "numpy strided":
                return numpy.repeat(a, 2)[::2]
            if kind == "numpy reversed":
                return a[::-1]
            if kind == "numpy 0-d":
                return numpy.array(values[0] if values else 0.0)
            return a
        if kind == "memoryview float64":
            return memoryview(array.array("d", values))
        if kind == "memoryview 2-d":
            return memoryview(array.array("d", values)).cast("B").cast("d", [1, n]) if n else b""
        if kind == "memoryview released":
            view = memoryview(array.array("d", values))
            view.release()
            return view
        if kind == "ctypes float":
            return (ctypes.c_float * n)(*[max(-3e38, min(3e38, v)) for v in finite])
        if kind == "ctypes double":
            return (ctypes.c_double * n)(*values)
        if kind == "bytes":
            return bytes(n)
        if kind == "bytearray":
            return bytearray(n)
        if kind == "str":
            return "0" * n
        if kind == "range":
            return range(n)
        if kind == "dict":
            return dict(enumerate(values))
        if kind == "iterator":
            return iter(values)
        if kind == "set":
            return set(values)
        if kind == "None":
            return None
        if kind == "int":
            return n
        return 0.5


def build_reply(recipe, dim, errors):
    kind, policy_recipe, values_recipe = recipe
    policy = build_item(policy_recipe, dim * dim, errors)
    values = build_item(values_recipe, 4, errors)
    error = errors[policy_recipe[4]]
    if kind == "tuple":
        return (policy, values)
    if kind == "list":
        return [policy, values]
    if kind == "tuple with extra items":
        return (policy, values, None, "junk")
    if kind == "dict":
        return {0: policy, 1: values}
    if kind == "getitem object":
        return GetItem([policy, values])
    if kind == "getitem raises at 0":
        return GetItem([policy, values], 0, error)
    if kind == "getitem raises at 1":
        return GetItem([policy, values], 1, error)
    if kind == "one item":
        return (policy,)
    if kind == "empty":
        return ()
    if kind == "None":
        return None
    if kind == "str":
        return "pv"
    if kind == "int":
        return 7
    if kind == "numpy object":
        reply = numpy.empty(2, dtype=object)
        reply[0], reply[1] = policy, values
        return reply
    # The policy's elements, as they convert, replace the value logits.
    reply = [None, values]

    class Swap:
        def __float__(self):
            reply[1] = [0.0, 0.0]
            return 0.0

    reply[0] = [Swap()] + (list(policy) if isinstance(policy, list) else [0.0] * (dim * dim - 1))
    return reply


# ---- the reading rules, in Python


def narrow(x):
    with numpy.errstate(over="ignore"):
        return float(numpy.float32(x))


def as_double(x):
    if isinstance(x, float):
        return float.__float__(x)
    kind = type(x)
    if hasattr(kind, "__float__"):
        result = x.__float__()
        if not isinstance(result, float):
            raise TypeError("__float__ returned non-float")
        return float.__float__(result)
    if hasattr(kind, "__index__"):
        return float(operator.index(x))
    raise TypeError("must be real number")


FLOAT_FORMATS = {"f": 4, "d": 8}


def buffer_floats(item):
    try:
        view = memoryview(item)
    except Exception:
        return None
    with view:
        fmt = view.format
        if fmt[:1] in ("@", "=", "<"):
            fmt = fmt[1:]
        if view.ndim != 1 or FLOAT_FORMATS.get(fmt) != view.itemsize:
            return None
        if view.strides[0] != view.itemsize:
            return None
        dtype = numpy.float32 if fmt == "f" else numpy.float64
        return [narrow(x) for x in numpy.frombuffer(view.tobytes(), dtype=dtype)]


def read_floats(item):
    if type(item) is list:
        out, i = [], 0
        while i < len(item):
            out.append(narrow(as_double(item[i])))
            i += 1
        return out
    if type(item) is tuple:
        return [narrow(as_double(x)) for x in item]
    if isinstance(item, str):
        raise TypeError("a str cannot be read as a sequence of floats")
    floats = buffer_floats(item)
    if floats is not None:
        return floats
    if isinstance(item, dict) or not hasattr(type(item), "__getitem__"):
        raise TypeError("cannot be converted to a sequence")
    n = len(item)
    return [narrow(as_double(item[i])) for i in range(n)]


def reply_item(reply, i):
    return reply[i]


def first_reading(recipe, dim, errors):
    """("ok", policy, values), ("fails", exception) or ("propagates", exception)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            reply = build_reply(recipe, dim, errors)
            policy = read_floats(reply_item(reply, 0))
            values = read_floats(reply_item(reply, 1))
        return ("ok", policy, values)
    except Exception as error:
        return ("fails", error)
    except BaseException as error:  # noqa: B036 - passes unchanged
        return ("propagates", error)
    finally:
        for error in errors.values():
            error.__traceback__ = None
            error.__context__ = None


def has_positive_prior(policy, legal):
    """Whether the masked softmax gives some legal tile a prior above 0."""
    gathered = [policy[t] for t in legal]
    return not any(math.isnan(x) for x in gathered) and math.isfinite(max(gathered))


def legal_tiles(request, rep):
    """The board side and the legal tiles of a request's position (plane 4)."""
    _, state = request
    dim = len(state[0])
    if rep == 1:
        return dim, [r * dim + k for r in range(dim) for k in range(dim) if state[4][r][k]]
    return dim, [r * dim + k for r in range(dim) for k in range(dim) if state[r][k][4]]


class Network:
    """Inference queue and pipe: uniform logits for the first `switch_at`
    evaluations, then a fresh reply from the recipe for each."""

    def __init__(self, recipe, dim, switch_at, errors):
        self.recipe = recipe
        self.dim = dim
        self.switch_at = switch_at
        self.errors = errors
        self.requests = []
        self.recvs = 0
        self.fuzzed_request = None

    def put(self, request):
        self.requests.append(request)

    def recv(self):
        self.recvs += 1
        if self.recvs <= self.switch_at:
            return ([0.0] * (self.dim * self.dim), [0.0] * 4)
        if self.fuzzed_request is None:
            self.fuzzed_request = self.requests[-1]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return build_reply(self.recipe, self.dim, self.errors)


ENTRIES = ["play_training_game", "play_test_against_random", "play_test_game"]


def run(entry, network, rep):
    config = make_config(sims_per_move=2, sample_moves=4, rep=rep)
    results = Results()
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                if entry == "play_test_game":
                    outcome = korvex_self_play.play_test_game(
                        3, config, results, network, network, network
                    )
                else:
                    outcome = getattr(korvex_self_play, entry)(3, config, results, network, network)
            except BaseException as error:  # noqa: B036 - classified by the caller
                outcome = error
    return outcome, results, out.getvalue()


def check_failed_move(entry, outcome, results, out, text):
    """A failed network move of a match, or a failed root of a training game."""
    if entry == "play_training_game":
        assert outcome == 1 and type(outcome) is int
        assert results.items == [] and out == ""
        return
    assert out.startswith('Error running MCTS: "') and out.endswith('"\n')
    assert out.count("\n") == 1 and text in out
    if entry == "play_test_game":
        assert type(outcome) is Exception and outcome.args == ('"Error running MCTS"',)
    else:
        assert outcome == 1 and type(outcome) is int and results.items == []


NOT_FINITE = "the network answered a value logit that is not finite: "


def check_later(entry, outcome, results, out, non_finite):
    """Any documented outcome of a game that went on with the fuzzed replies;
    non_finite: whether the fuzzed value logits hold a NaN or an infinity."""
    if isinstance(outcome, RuntimeErr):
        (message,) = outcome.args
        if message.startswith("Error evaluating leaf node: "):
            assert non_finite and message.startswith("Error evaluating leaf node: " + NOT_FINITE)
            return "failed leaf later"
        assert message.startswith(LATER_FAILURES), message
        return "runtime error later"
    if entry == "play_training_game" and outcome == 1:
        assert non_finite and results.items == [] and out == ""
        return "failed root later"
    if out.startswith("Error running MCTS: "):
        check_failed_move(entry, outcome, results, out, "No legal tile received a positive prior")
        return "failed move later"
    if entry == "play_test_game":
        assert type(outcome) is float and 0.0 <= outcome <= 1.0
        return "played"
    assert type(outcome) is int and outcome == 0, outcome
    ((worker, data),) = results.items
    assert worker == 3
    if entry == "play_training_game":
        history, policies, payoff = data
        assert len(history) == len(policies) > 0 and len(payoff) == 4
    return "played"


@pytest.mark.parametrize("entry", ENTRIES)
@FUZZ_GAMES
@given(recipe=reply_recipes(), rep=st.sampled_from([1, 2]), switch_at=st.integers(0, 40))
def test_any_reply(entry, recipe, rep, switch_at):
    if switch_at > 0 and entry != "play_training_game":
        switch_at = 0  # every evaluation of a match is a network move of its own
    dim = 20 if entry == "play_test_game" else 5
    errors = {name: make() for name, make in ERROR_MAKERS.items()}
    expected = first_reading(recipe, dim, errors)
    network = Network(recipe, dim, switch_at, errors)
    outcome, results, out = run(entry, network, rep)

    if network.fuzzed_request is None:
        # The game ended before the fuzzed replies began.
        assert entry == "play_training_game" and outcome == 0
        event("replies: game over before the switch")
        return
    if expected[0] == "propagates":
        assert outcome is expected[1]
        assert results.items == []
        event(f"replies: {type(outcome).__name__} propagated")
        return
    if expected[0] == "fails":
        error = expected[1]
        event(f"replies: unreadable ({type(error).__name__})")
        if isinstance(outcome, RuntimeErr):
            # A leaf of a training game's search.
            assert entry == "play_training_game" and switch_at > 0
            (message,) = outcome.args
            assert message.startswith("Error evaluating leaf node: ")
            assert type(error).__name__ in message
            assert results.items == []
            return
        if entry == "play_training_game" and switch_at > 0:
            assert outcome == 1 and results.items == []
            return
        check_failed_move(entry, outcome, results, out, type(error).__name__)
        return

    _, policy, values = expected
    dim_seen, legal = legal_tiles(network.fuzzed_request, rep)
    assert dim_seen == dim
    if switch_at == 0:
        if len(policy) <= max(legal):
            assert type(outcome) is RuntimeErr
            (message,) = outcome.args
            assert message.startswith(
                f"index out of bounds: the len is {len(policy)} but the index is "
            )
            assert int(message.rsplit(" ", 1)[1]) in legal
            event("replies: policy too short")
            return
        if len(policy) != dim * dim:
            assert type(outcome) is RuntimeErr
            assert outcome.args == (
                f"the network answered {len(policy)} policy logits, expected one per tile of "
                f"the board of side {dim}, {dim * dim}",
            )
            event("replies: policy of another length")
            return
        if not all(math.isfinite(v) for v in values):
            check_failed_move(entry, outcome, results, out, NOT_FINITE)
            event("replies: values not finite")
            return
        if not has_positive_prior(policy, legal):
            event("replies: no positive prior")
            if entry == "play_training_game":
                assert type(outcome) is RuntimeErr
                assert outcome.args == ("assertion failed: visit_dist.len() > 0",)
            else:
                check_failed_move(
                    entry, outcome, results, out, "No legal tile received a positive prior"
                )
            return
    non_finite = not all(math.isfinite(v) for v in values)
    event(f"replies: read, then {check_later(entry, outcome, results, out, non_finite)}")
