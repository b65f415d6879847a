"""korvex.env.single_agent: Gymnasium's own checks, and games against korvex players."""

import warnings

import gymnasium
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from korvex.env import single_agent
from korvex.env.single_agent import GYMNASIUM_ID
from korvex.game import Game
from korvex.matches.player_names import FORMS, PlayerError
from korvex.network import model as net
from korvex.networks import bundled_sides


@pytest.fixture
def checkpoint(tmp_path):
    path = tmp_path / "net.pt"
    network = net.PolicyValueNet(net.NetSettings(dim=7, channels=4, blocks=0)).eval()
    net.save_checkpoint(network, path)
    return str(path)


@pytest.mark.unsanitized  # check_env makes it in every render mode: a Tk window too
@pytest.mark.parametrize(
    "dim,seat,opponents,options",
    [
        (7, 0, "greedy", {}),
        (7, 2, ["random", "uct:5", "mobility"], {"turned": True, "rewards": "zero_sum"}),
        (20, 3, "random", {}),
    ],
)
def test_gymnasium_check_env_passes_without_a_warning(dim, seat, opponents, options, display):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        check_env(single_agent(dim, seat, opponents, render_mode="rgb_array", **options))


@pytest.mark.unsanitized  # the network players' forward pass runs in ONNX Runtime
@pytest.mark.parametrize("seat", [0, 1, 3])
def test_a_game_against_korvex_players_is_the_engine_s_game(seat, checkpoint):
    opponents = ["greedy", f"{checkpoint}@4", checkpoint]
    environment = single_agent(7, seat, opponents, render_mode="ansi")
    observation, info = environment.reset(seed=seat)
    rng = np.random.default_rng(seat)
    done, reward, steps = False, 0.0, 0
    while not done:
        game = environment.game
        assert game.current_player == seat and not game.is_terminal()
        np.testing.assert_array_equal(observation["observation"], game.state(1))
        np.testing.assert_array_equal(info["action_mask"], observation["action_mask"])
        assert np.flatnonzero(info["action_mask"]).tolist() == game.legal_tiles()
        tile = int(rng.choice(np.flatnonzero(info["action_mask"])))
        observation, reward, done, truncated, info = environment.step(tile)
        assert not truncated and (done or reward == 0.0)
        steps += 1
    game = environment.game
    assert game.is_terminal() and not observation["action_mask"].any()
    assert reward == game.payoff()[seat] and info["score"] == game.scores()[seat]
    assert sum(s > info["score"] for s in game.scores()) + 1 == info["place"]
    assert sum(1 for p, _ in game.history if p == seat) == steps
    assert Game.replay(7, [t for _, t in game.history]).scores() == game.scores()
    # The seeded players play the same game again.
    history = game.history
    environment.reset(seed=seat)
    for player, tile in history:
        if player == seat:
            environment.step(tile)
    assert environment.game.history == history
    assert environment.render().endswith("; over\n")


def test_an_illegal_tile_ends_the_game_with_minus_one():
    environment = single_agent(7, 1, "greedy", turned=True)
    observation, info = environment.reset(seed=0)
    assert observation["action_mask"].reshape(7, 7)[0, 0] == 1  # its corner, turned
    observation, reward, done, truncated, info = environment.step(48)
    assert (reward, done, truncated, info["illegal_action"]) == (-1.0, True, False, True)
    assert not info["action_mask"].any() and not observation["action_mask"].any()
    with pytest.raises(RuntimeError, match="^the game is over: reset the environment first$"):
        environment.step(0)
    for action, kind, message in [
        (49, ValueError, "an action is a tile from 0 to 48, got 49"),
        ("1", TypeError, "an action is a tile number, got '1'"),
    ]:
        environment.reset()
        with pytest.raises(kind) as e:
            environment.step(action)
        assert str(e.value) == message


@pytest.mark.parametrize(
    "seat,opponents,kind,message",
    [
        (4, "greedy", ValueError, "seat must be 0, 1, 2 or 3, got 4"),
        (
            0,
            ["greedy", "random"],
            ValueError,
            "opponents must name 3 players (or one for all), got 2",
        ),
        (
            0,
            "uct:0",
            PlayerError,
            "uct:0: uct:N needs N, the simulations a move, a whole number from 1 to 100000",
        ),
        (0, "missing.pt@2", PlayerError, f"missing.pt: no such checkpoint (players are {FORMS})"),
    ],
)
def test_bad_seats_and_opponents_are_refused(seat, opponents, kind, message):
    with pytest.raises(kind) as e:
        single_agent(7, seat, opponents)
    assert str(e.value) == message


@pytest.mark.unsanitized  # the network players' forward pass runs in ONNX Runtime
def test_bundled_names_the_network_shipped_for_the_board_s_side():
    sides = bundled_sides()
    unshipped = next(d for d in range(5, 33) if d not in sides)
    with pytest.raises(PlayerError) as e:
        single_agent(unshipped, 0, ["greedy", "uct:50", "bundled@16"])
    shipped = ", ".join(f"{d} x {d}" for d in sides) or "none"
    assert str(e.value) == (
        f"bundled@16: korvex ships no network for a {unshipped} x {unshipped} board "
        f"(it has: {shipped})"
    )
    if not sides:
        pytest.skip("korvex ships no network yet")
    environment = single_agent(sides[0], 1, ["greedy", "uct:50", "bundled@16"])
    environment.reset(seed=0)
    player = environment._players["bundled@16"]
    assert (player.dim, player.simulations) == (sides[0], 16)
    check_env(environment, skip_render_check=True)


def test_gymnasium_make_builds_it_too():
    made = gymnasium.make(GYMNASIUM_ID, dim=7, seat=2, opponents="random")
    observation, info = made.reset(seed=3)
    assert made.unwrapped.game.current_player == 2 and observation["action_mask"].any()
