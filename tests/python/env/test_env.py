"""korvex.env: PettingZoo's own checks of the AEC environment, and a game through it."""

import numpy as np
import pytest
from korvex.env import AGENTS, KorvexEnv
from korvex.game import Game
from pettingzoo.test import api_test, seed_test


# PettingZoo's advice for environments without an action mask; the mask needs a Dict.
@pytest.mark.filterwarnings("ignore:Observation space for each agent probably should be")
@pytest.mark.filterwarnings("ignore:Observation is not a NumPy array")
@pytest.mark.parametrize("dim", [7, 20])
def test_pettingzoo_api_and_seed_tests_pass(dim):
    api_test(KorvexEnv(dim), num_cycles=1000)
    seed_test(lambda: KorvexEnv(dim), num_cycles=200)


@pytest.mark.parametrize("dim,seed", [(7, 0), (20, 1)])
def test_a_random_game_through_the_env_scores_as_the_engine_replays_it(dim, seed):
    env = KorvexEnv(dim, render_mode="ansi")
    env.reset(seed=seed)
    rng = np.random.default_rng(seed)
    tiles, rewards = [], dict.fromkeys(AGENTS, 0.0)
    for agent in env.agent_iter():
        observation, reward, termination, truncation, _ = env.last()
        rewards[agent] += reward
        if termination or truncation:
            env.step(None)
            continue
        game = env.game
        assert agent == AGENTS[game.current_player]
        # The mover sees the network's planes; the mask is its legal tiles.
        np.testing.assert_array_equal(observation["observation"], game.state(1))
        assert np.flatnonzero(observation["action_mask"]).tolist() == game.legal_tiles()
        other = env.observe(AGENTS[(game.current_player + 1) % 4])
        assert not other["action_mask"].any() and not other["observation"][4].any()
        np.testing.assert_array_equal(
            other["observation"][3], observation["observation"][0]
        )  # the mover is the last of the next player's three opponents
        tile = int(rng.choice(np.flatnonzero(observation["action_mask"])))
        tiles.append(tile)
        env.step(tile)
    replayed = Game.replay(dim, tiles)
    assert replayed.is_terminal() and env.agents == []
    assert [rewards[a] for a in AGENTS] == replayed.payoff()
    assert env.render().endswith("scores " + " ".join(map(str, replayed.scores())) + "; over\n")


def test_rendering_draws_the_board_and_bad_actions_are_refused():
    env = KorvexEnv(7, render_mode="rgb_array")
    picture = env.render()
    assert picture.dtype == np.uint8 and picture.ndim == 3 and picture.shape[2] == 3
    for action, kind, message in [
        (24, ValueError, "player_0: Invalid move - Player 0, Tile 24"),
        (49, ValueError, "player_0: Invalid move - Player 0, Tile 49"),
        ("3", TypeError, "player_0: an action is a tile number, got '3'"),
        (None, TypeError, "player_0: an action is a tile number, got None"),
    ]:
        with pytest.raises(kind) as e:
            env.step(action)
        assert str(e.value) == message
    assert env.game.history == []
    env.step(np.int64(0))
    assert env.game.history == [(0, 0)]
    with pytest.raises(ValueError, match="render_mode must be rgb_array, ansi or None"):
        KorvexEnv(7, render_mode="human")
    with pytest.raises(ValueError, match="dim must be between 5 and 32, got 4"):
        KorvexEnv(4)
