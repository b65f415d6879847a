"""korvex.openspiel: OpenSpiel's own checks of the registered game, and its MCTS playing it."""

import numpy as np
import pytest

pyspiel = pytest.importorskip("pyspiel", reason="the korvex[openspiel] extra is not installed")
import korvex.openspiel  # noqa: E402,F401  (registers the game)
from korvex.game import Game  # noqa: E402
from open_spiel.python.algorithms import mcts  # noqa: E402

pytestmark = pytest.mark.unsanitized  # OpenSpiel's native code runs the game
UNKNOWN = "Unknown parameter 'side'. Available parameters are: dim"


@pytest.mark.parametrize("dim,games", [(7, 10), (20, 2)])
def test_openspiel_s_random_simulation_test_passes(dim, games):
    game = pyspiel.load_game("korvex", {"dim": dim})
    pyspiel.random_sim_test(game, num_sims=games, serialize=True, verbose=False)
    assert (game.num_players(), game.num_distinct_actions()) == (4, dim * dim)
    kind = game.get_type()
    assert kind.dynamics == pyspiel.GameType.Dynamics.SEQUENTIAL
    assert kind.chance_mode == pyspiel.GameType.ChanceMode.DETERMINISTIC


def test_mcts_plays_a_whole_game_and_the_state_is_the_engine_s():
    game = pyspiel.load_game("korvex(dim=7)")
    rng = np.random.RandomState(0)
    bot = mcts.MCTSBot(game, 2.0, 8, mcts.RandomRolloutEvaluator(1, rng), random_state=rng)
    state = game.new_initial_state()
    while not state.is_terminal():
        player = state.current_player()
        engine = Game.replay(7, state.history())
        assert player == engine.current_player and state.legal_actions() == engine.legal_tiles()
        seen = np.asarray(state.observation_tensor(player)).reshape(5, 7, 7)
        np.testing.assert_array_equal(seen, engine.state(1))
        state.apply_action(bot.step(state))
    engine = Game.replay(7, state.history())
    assert engine.is_terminal() and state.returns() == engine.payoff()
    assert state.current_player() == pyspiel.PlayerId.TERMINAL


@pytest.mark.parametrize(
    "params,kind,message",
    [
        ({"dim": 4}, ValueError, "dim must be between 5 and 32, got 4"),
        (
            {"side": 7},
            pyspiel.SpielError,
            "Unknown parameter 'side'. Available parameters are: dim",
        ),
    ],
)
def test_bad_parameters_and_illegal_tiles_are_refused(params, kind, message):
    with pytest.raises(kind) as e:
        pyspiel.load_game("korvex", params)
    assert str(e.value) == message
    state = pyspiel.load_game("korvex", {"dim": 7}).new_initial_state()
    with pytest.raises(ValueError, match="^Invalid move - Player 0, Tile 48$"):
        state.apply_action(48)
