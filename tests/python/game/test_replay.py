"""korvex._engine.replay against the module's own requests, and its refusals."""

import korvex_self_play
import numpy as np
import pytest
from korvex import _engine
from korvex.selfplay.config import GameConfig


class Recorder:
    """Result queue, inference queue and pipe in one: uniform network answers."""

    def __init__(self, dim):
        self.dim = dim
        self.requests = []
        self.result = None

    def put(self, item):
        if isinstance(item[1], list):
            self.requests.append(item[1])
        else:
            self.result = item

    def recv(self):
        return np.zeros(self.dim * self.dim, np.float32), np.zeros(4, np.float32)


def play(dim, rep, sims=1):
    """One training game; with one simulation a move, the requests are exactly the positions."""
    recorder = Recorder(dim)
    config = GameConfig(dim=dim, rep=rep, sims_per_move=sims, sample_moves=1000)
    assert korvex_self_play.play_training_game(0, config, recorder, recorder, recorder) == 0
    return recorder


@pytest.mark.parametrize("dim,rep", [(7, 1), (9, 2), (20, 1)])
def test_replay_rebuilds_every_position_the_module_sent(dim, rep):
    game = play(dim, rep)
    history, _, payoff = game.result[1]
    inputs, legal, scores, replayed_payoff, finished = _engine.replay(history, dim)
    n = len(history)
    planes = np.frombuffer(inputs, np.uint8).reshape(n, 5, dim, dim)
    sent = np.array(game.requests, dtype=np.uint8)
    if rep == 2:
        sent = sent.transpose(0, 3, 1, 2)
    assert sent.shape == planes.shape
    np.testing.assert_array_equal(sent, planes)
    np.testing.assert_array_equal(np.frombuffer(legal, np.uint8).reshape(n, dim, dim), planes[:, 4])
    assert finished is True
    assert list(replayed_payoff) == pytest.approx(payoff)
    winners = [p for p in range(4) if scores[p] == max(scores)]
    assert [replayed_payoff[p] > 0 for p in range(4)] == [p in winners for p in range(4)]


def test_replay_of_a_partial_history_is_not_finished():
    history = play(7, 1).result[1][0]
    inputs, legal, _, _, finished = _engine.replay(history[:5], 7)
    assert finished is False
    assert len(inputs) == 5 * 5 * 49 and len(legal) == 5 * 49
    assert _engine.replay([], 7)[:2] == (b"", b"")


def _finished_history():
    return play(7, 1).result[1][0]


@pytest.mark.parametrize(
    "edit,message",
    [
        (lambda h: [(1, h[0][1])] + h[1:], "move 0 (player 1, tile {t0}): player 0 is to move"),
        (
            lambda h: [(0, 48)] + h[1:],
            "move 0 (player 0, tile 48): not a legal tile (Invalid move - Player 0, Tile 48)",
        ),
        (lambda h: [(0, 49)] + h[1:], "move 0 (player 0, tile 49): the tile is off the 7x7 board"),
        (lambda h: [(0, -1)] + h[1:], "move 0 (player 0, tile -1): the tile is off the 7x7 board"),
        (
            lambda h: [(0, 2**70)] + h[1:],
            f"move 0 (player 0, tile {2**70}): the tile is off the 7x7 board",
        ),
        (
            lambda h: h[:1] + h[:1] + h[1:],
            "move 1 (player 0, tile {t0}): not a legal tile (Invalid move - Player 0, Tile {t0})",
        ),
        (lambda h: h + [(0, 0)], "move {n} (player 0, tile 0): the game is already over"),
    ],
)
def test_replay_refuses_an_illegal_history_naming_the_move(edit, message):
    history = _finished_history()
    t0 = history[0][1]
    with pytest.raises(ValueError) as e:
        _engine.replay(edit(list(history)), 7)
    assert str(e.value) == message.format(t0=t0, n=len(history))


@pytest.mark.parametrize(
    "history,dim,kind,message",
    [
        ([(0, 0)], 4, ValueError, "dim must be between 5 and 32, got 4"),
        ([(0, 0)], 33, ValueError, "dim must be between 5 and 32, got 33"),
        ([(0, 0)], 7.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (5, 7, TypeError, "history must be a sequence of (player, tile) pairs, got int"),
        ([(0, 0, 0)], 7, TypeError, "move 0: expected a (player, tile) pair, got tuple"),
        ([7], 7, TypeError, "move 0: expected a (player, tile) pair, got int"),
        ([("0", 0)], 7, TypeError, "move 0: player and tile must be integers, got (str, int)"),
        ([(0, 1.0)], 7, TypeError, "move 0: player and tile must be integers, got (int, float)"),
    ],
)
def test_replay_refuses_malformed_input(history, dim, kind, message):
    with pytest.raises(kind) as e:
        _engine.replay(history, dim)
    assert type(e.value) is kind
    assert str(e.value) == message


def test_replay_reads_its_own_copy_when_reading_changes_the_history():
    history = []

    class Clears:
        def __index__(self):
            history.clear()
            return 0

    history += [(Clears(), 0), (1, 5)]
    with pytest.raises(ValueError) as e:
        _engine.replay(history, 7)
    assert str(e.value) == "move 1 (player 1, tile 5): player 0 is to move"

    entry = [0, 0]

    class Empties:
        def __index__(self):
            entry.clear()
            return 0

    entry[0] = Empties()
    assert _engine.replay([entry], 7)[4] is False
