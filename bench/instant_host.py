"""Training games of the single-game module with a host that answers at once.

The host's methods are all native (a deque's append for the puts, a cycle of
ready replies for recv), so what a benchmark measures of these games is the
module's own cost: the search, the engine and the exchange with Python objects.
"""

import collections
import itertools
import time
from types import SimpleNamespace


def play_training_games(module, config, games, replies):
    """Plays ``games`` whole games of ``module.play_training_game``, the host cycling
    through ``replies`` ((policy, values) pairs); returns (moves, seconds)."""
    inference_queue = SimpleNamespace(put=collections.deque(maxlen=0).append)
    pipe = SimpleNamespace(recv=itertools.cycle(replies).__next__)
    records = []
    results = SimpleNamespace(put=records.append)
    moves = 0
    start = time.perf_counter()
    for _ in range(games):
        status = module.play_training_game(0, config, results, inference_queue, pipe)
        if status != 0:
            raise SystemExit(f"a game returned status {status}")
        moves += len(records.pop()[1][0])
    return moves, time.perf_counter() - start
