"""Fake host objects for korvex_self_play, and what a host can tell from a request.

The module only ever calls `put` on queues, `recv` on the pipe and reads the
config's attributes, so plain Python objects stand in for the training
program's queues, pipe and inference servers.
"""

from __future__ import annotations

import random
import types

import numpy
from korvex.settings import module_defaults

SQUARES_IN_SET = 89
SYMBOLS = {0: "🟥", 1: "🟦", 2: "🟨", 3: "🟩", None: "⬜"}


def make_config(**fields):
    """A config object with usable values for every field; `fields` override them."""
    values = {**module_defaults(), "dim": 5, "sims_per_move": 4, "sample_moves": 3}
    values.update(fields)
    return types.SimpleNamespace(**values)


class RecordingQueue:
    """A queue that records every put; raises `fail` (an exception instance) if set."""

    def __init__(self, fail=None, log=None, name="queue"):
        self.items = []
        self.fail = fail
        self.log = log
        self.name = name

    def put(self, item):
        self.items.append(item)
        if self.log is not None:
            self.log.append(("put", self.name))
        if self.fail is not None:
            # A fresh traceback each time: a reused exception would collect them.
            raise self.fail.with_traceback(None)


class ScriptedPipe:
    """recv returns the scripted replies in order; an exception instance in the script
    is raised instead, and a callable is called with no argument for the reply."""

    def __init__(self, *replies, repeat_last=False):
        self.replies = list(replies)
        self.repeat_last = repeat_last
        self.calls = 0

    def recv(self):
        self.calls += 1
        if self.repeat_last and len(self.replies) == 1:
            reply = self.replies[0]
        else:
            reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply.with_traceback(None)
        return reply() if callable(reply) else reply


def decode(state, rep):
    """The five planes of a request's position as sets of tiles, checking the layout
    strictly: nested lists of exactly True/False in the shape `rep` selects."""
    assert type(state) is list
    if rep == 1:
        assert len(state) == 5
        dim = len(state[0])
        cells = lambda c, r, k: state[c][r][k]  # noqa: E731
        for plane in state:
            assert type(plane) is list and len(plane) == dim
            for row in plane:
                assert type(row) is list and len(row) == dim
    else:
        dim = len(state)
        cells = lambda c, r, k: state[r][k][c]  # noqa: E731
        for row in state:
            assert type(row) is list and len(row) == dim
            for square in row:
                assert type(square) is list and len(square) == 5
    planes = [set() for _ in range(5)]
    for c in range(5):
        for r in range(dim):
            for k in range(dim):
                value = cells(c, r, k)
                assert value is True or value is False
                if value:
                    planes[c].add(r * dim + k)
    return dim, planes


class FakeNetwork:
    """An inference server that favours one legal tile of each position, drawn at
    random, and answers on its own pipe (`recv`).

    Requests reach it through queues made by `queue(name)`; each is recorded in
    `requests` as (queue name, request). The reply's policy is 0.0 everywhere
    but 5.0 at the favourite; `values` are the value logits. `wrap` turns the
    (policy, values) lists into the reply object.
    """

    def __init__(self, rep=1, seed=0, values=(0.0, 0.0, 0.0, 0.0), wrap=tuple):
        self.rep = rep
        self.rng = random.Random(seed)
        self.values = list(values)
        self.wrap = wrap
        self.requests = []
        self.favourites = []
        self.log = []

    def queue(self, name="inference"):
        return NetworkQueue(self, name)

    def recv(self):
        self.log.append(("recv", None))
        _, (_, state) = self.requests[-1]
        dim, planes = decode(state, self.rep)
        favourite = self.rng.choice(sorted(planes[4]))
        self.favourites.append(favourite)
        policy = [0.0] * (dim * dim)
        policy[favourite] = 5.0
        return self.wrap([policy, list(self.values)])


class NetworkQueue(RecordingQueue):
    """A queue in front of a FakeNetwork: what is put becomes its next request."""

    def __init__(self, network, name):
        super().__init__(log=network.log, name=name)
        self.network = network

    def put(self, item):
        self.network.requests.append((self.name, item))
        super().put(item)


class Replay:
    """The board as the requests of one match reveal it: the owner of every tile
    whose owner is known, and the seat to move at each request."""

    def __init__(self):
        self.owner = {}

    def seat_to_move(self, planes):
        """The seat whose point of view the planes show, given every owner so far
        is known (as in a match where every move is a network move)."""
        seats = [
            c
            for c in range(4)
            if all(
                planes[k] == {t for t, o in self.owner.items() if o == (c + k) % 4}
                for k in range(4)
            )
        ]
        if not self.owner:
            return 0  # the first position: player 0 moves
        assert len(seats) == 1, seats
        return seats[0]

    def check_position(self, planes):
        occupied = set().union(*planes[:4])
        for a in range(4):
            for b in range(a + 1, 4):
                assert not planes[a] & planes[b]
        assert planes[4], "a position that is not over has legal tiles"
        assert not planes[4] & occupied

    def board_text(self, dim):
        rows = [
            "".join(SYMBOLS[self.owner.get(r * dim + k)] for k in range(dim)) for r in range(dim)
        ]
        return "\n".join(rows) + "\n\n"

    def payoff(self):
        """Payoff from the final board (32-bit shares widened, as the module
        reports them), or None when a player placed all 89 squares: the bonus
        then depends on the size of the last piece."""
        counts = [sum(1 for o in self.owner.values() if o == p) for p in range(4)]
        if max(counts) == SQUARES_IN_SET:
            return None
        scores = [count - SQUARES_IN_SET for count in counts]
        best = max(scores)
        share = float(numpy.float32(1.0) / numpy.float32(scores.count(best)))
        return [share if s == best else 0.0 for s in scores]


class Host:
    """inference_queue and pipe in one: every recv answers the request just put.

    policy(request) gives the policy logits; values are uniform unless random_values.
    fail_at_recv=(n, exc) raises exc from the n-th recv (1-based). Every call is
    logged in `log`; a request for a finished position fails the test.
    """

    def __init__(self, dim, policy=None, random_values=False, fail_at_recv=None, seed=0, rep=1):
        self.dim = dim
        self.rep = rep
        self.log = []
        self.rng = random.Random(seed)
        self.policy = policy or (lambda request: [0.0] * (dim * dim))
        self.random_values = random_values
        self.values = None  # values(request) gives the value logits when set
        self.fail_at_recv = fail_at_recv
        self.requests = 0
        self.recvs = 0
        self.pending = None

    def put(self, *args):
        assert len(args) == 1 and self.pending is None
        _, planes = decode(args[0][1], self.rep)
        assert planes[4], "a finished position is scored without the network"
        self.log.append("put")
        self.requests += 1
        self.pending = args[0]

    def recv(self, *args):
        assert not args and self.pending is not None
        request, self.pending = self.pending, None
        self.log.append("recv")
        self.recvs += 1
        if self.fail_at_recv is not None and self.recvs == self.fail_at_recv[0]:
            raise self.fail_at_recv[1]
        if self.values is not None:
            values = self.values(request)
        elif self.random_values:
            values = [self.rng.gauss(0.0, 1.0) for _ in range(4)]
        else:
            values = [0.0] * 4
        return (self.policy(request), values)


def quick_config(dim=6, sims=4, **overrides):
    """A config for a quick training game: ``sims`` per move, the first ten moves sampled."""
    return make_config(**{"dim": dim, "sims_per_move": sims, "sample_moves": 10, **overrides})
