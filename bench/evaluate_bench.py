"""One network evaluation of korvex_self_play with an instant in-process host.

Plays whole `play_test_game` matches on the 20 x 20 board, where every move is
one evaluation, against a host whose queue and pipe are C callables (the
queue keeps the last request, the pipe returns a ready reply), and reports
the median time per evaluation: encoding the position into Python lists, the
put, the recv, the reply's conversion, the softmax and the node expansion,
plus the engine's own work for one move (legal tiles, encoding, apply).

Variants: planes first (rep 1) or last (rep 2); the reply as Python lists or
as NumPy float32 arrays; and a host whose put and recv are Python methods.

    python3 bench/evaluate_bench.py [--games N]

For the split between the parts, profile a run of one variant:

    perf record -F 20000 -g --call-graph dwarf -o /tmp/eval.data -- \
        python3 bench/evaluate_bench.py --only list-rep1 --games 200
    perf report -i /tmp/eval.data --children --sort symbol --stdio
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import io
import itertools
import statistics
import time
import types

import korvex_self_play
import numpy
from common import make_config

DIM = 20
EMPTY = "⬜"


def reply(kind: str, seed: int = 7):
    rng = numpy.random.default_rng(seed)
    policy = rng.normal(size=DIM * DIM)
    values = rng.normal(size=4)
    if kind == "array":
        return (policy.astype(numpy.float32), values.astype(numpy.float32))
    return (policy.tolist(), values.tolist())


def instant_host(kind: str):
    last = collections.deque(maxlen=1)
    queue = types.SimpleNamespace(put=last.append)
    pipe = types.SimpleNamespace(recv=itertools.repeat(reply(kind)).__next__)
    return queue, pipe


class PythonQueue:
    def __init__(self):
        self.last = None

    def put(self, item):
        self.last = item


class PythonPipe:
    def __init__(self, kind):
        self.reply = reply(kind)

    def recv(self):
        return self.reply


def per_evaluation(rep: int, kind: str, python_host: bool, games: int) -> list[float]:
    """Seconds per evaluation, one figure per game. A game's evaluations are its
    moves, counted from the printed final board."""
    if python_host:
        queue, pipe = PythonQueue(), PythonPipe(kind)
    else:
        queue, pipe = instant_host(kind)
    cfg = make_config(0, DIM, rep=rep, sample_moves=0)
    figures = []
    for _ in range(games):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            start = time.perf_counter()
            korvex_self_play.play_test_game(0, cfg, None, queue, queue, pipe)
            elapsed = time.perf_counter() - start
        board = out.getvalue().split("\n", 1)[1]
        moves = sum(1 for symbol in board if symbol not in (EMPTY, "\n"))
        figures.append(elapsed / moves)
    return figures


VARIANTS = {
    "list-rep1": (1, "list", False),
    "list-rep2": (2, "list", False),
    "array-rep1": (1, "array", False),
    "array-rep2": (2, "array", False),
    "list-rep1-python-host": (1, "list", True),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=40)
    parser.add_argument("--only", choices=sorted(VARIANTS))
    args = parser.parse_args()
    names = [args.only] if args.only else list(VARIANTS)
    per_evaluation(1, "list", False, 3)  # warm up
    print(f"{'variant':<24} {'median us/eval':>15} {'p10':>8} {'p90':>8}")
    for name in names:
        figures = sorted(f * 1e6 for f in per_evaluation(*VARIANTS[name], args.games))
        p10 = figures[len(figures) // 10]
        p90 = figures[(len(figures) * 9) // 10]
        print(f"{name:<24} {statistics.median(figures):>15.2f} {p10:>8.2f} {p90:>8.2f}")


if __name__ == "__main__":
    main()
