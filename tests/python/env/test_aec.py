"""korvex.env's AEC environment: PettingZoo's own checks, and games through it."""

import warnings

import numpy as np
import pytest
from korvex.env import AGENTS, KorvexEnv, env, raw_env
from korvex.env.rewards import final_rewards, places
from korvex.env.views import turnings
from korvex.game import Game
from pettingzoo.test import api_test, render_test, seed_test

# PettingZoo's api_test warns on any dict observation of an environment that is not one
# of its own games (it keeps a list of their names): the dict form draws exactly these.
NAME_LISTED = (
    "Observation is not a NumPy array",
    "Observation space for each agent probably should be",
)


@pytest.mark.unsanitized  # render_test draws in a window: Tk's and X's native code
@pytest.mark.parametrize("dim", [7, 20])
def test_pettingzoo_tests_pass_without_a_warning(dim, display):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        api_test(raw_env(dim, observation="planes"), num_cycles=1000)
        seed_test(lambda: raw_env(dim, observation="planes", turned=True), num_cycles=200)
        render_test(lambda render_mode=None: env(dim, render_mode))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for text in NAME_LISTED:
            warnings.filterwarnings("ignore", text)
        for options in ({}, {"turned": True, "rewards": "zero_sum"}):
            api_test(env(dim, **options), num_cycles=1000)
        seed_test(lambda: env(dim), num_cycles=200)


def _planes_from_board(game, player):
    board = game.board()
    planes = np.zeros((5, game.dim, game.dim), dtype=np.uint8)
    for k in range(4):
        planes[k] = board == (player + k) % 4
    if game.current_player == player and not game.is_terminal():
        planes[4].flat[game.legal_tiles()] = 1
    return planes


@pytest.mark.parametrize(
    "dim,seed,options",
    [
        (7, 0, {}),
        (20, 1, {}),
        (7, 2, {"turned": True, "rewards": "zero_sum"}),
        (20, 3, {"turned": True}),
    ],
)
def test_a_random_game_through_the_env_is_the_engine_s_game(dim, seed, options):
    environment = raw_env(dim, render_mode="ansi", **options)
    environment.reset(seed=seed)
    turns = turnings(dim) if options.get("turned") else np.tile(np.arange(dim * dim), (4, 1))
    rng = np.random.default_rng(seed)
    tiles, rewards, final = [], dict.fromkeys(AGENTS, 0.0), {}
    for agent in environment.agent_iter():
        observation, reward, termination, truncation, info = environment.last()
        rewards[agent] += reward
        if termination or truncation:
            final[agent] = info
            environment.step(None)
            continue
        game, player = environment.game, AGENTS.index(agent)
        assert player == game.current_player and info == {}
        # Every seat sees the board from its own seat (turned to its corner when asked).
        for seat, name in enumerate(AGENTS):
            seen = environment.observe(name)
            want = _planes_from_board(game, seat).reshape(5, -1)[:, turns[seat]]
            np.testing.assert_array_equal(seen["observation"].reshape(5, -1), want)
            np.testing.assert_array_equal(seen["action_mask"], want[4])
            for k in range(4):
                held = np.flatnonzero(seen["pieces"][k]).tolist()
                assert held == game.pieces((seat + k) % 4)
        view = int(rng.choice(np.flatnonzero(observation["action_mask"])))
        tiles.append(int(turns[player, view]))
        environment.step(view)
    replayed = Game.replay(dim, tiles)
    assert replayed.is_terminal() and environment.agents == []
    want = final_rewards(replayed.payoff(), options.get("rewards", "payoff"))
    assert [rewards[a] for a in AGENTS] == want
    scores = replayed.scores()
    assert [final[a] for a in AGENTS] == [
        {"score": s, "place": p} for s, p in zip(scores, places(scores), strict=True)
    ]
    text = environment.render()
    assert text.endswith("scores " + " ".join(map(str, scores)) + "; over\n")


def test_a_turned_view_puts_each_seat_s_corner_top_left():
    environment = raw_env(7, turned=True)
    for player in range(4):
        mask = environment.observe(f"player_{player}")["action_mask"].reshape(7, 7)
        if player == 0:
            assert mask[0, 0] == 1
        environment.step(int(np.flatnonzero(mask)[0]))
        while environment.game.current_player == player:
            view = environment.observe(f"player_{player}")
            environment.step(int(np.flatnonzero(view["action_mask"])[0]))
        assert environment.observe(f"player_{player}")["observation"][0, 0, 0] == 1


@pytest.mark.parametrize(
    "payoff,zero_sum",
    [
        ([1, 0, 0, 0], [1, -1 / 3, -1 / 3, -1 / 3]),
        ([0, 0.5, 0.5, 0], [-0.5, 0.5, 0.5, -0.5]),
        ([1 / 3, 1 / 3, 0, 1 / 3], [1 / 3, 1 / 3, -1, 1 / 3]),
        ([0.25] * 4, [0, 0, 0, 0]),
    ],
)
def test_zero_sum_rewards_share_plus_one_among_the_best_and_minus_one_among_the_rest(
    payoff, zero_sum
):
    assert final_rewards(payoff, "zero_sum") == pytest.approx(zero_sum)
    assert final_rewards(payoff, "payoff") == payoff
    assert places([-3, 0, 0, -10]) == [3, 1, 1, 4]


def test_the_wrapped_env_ends_the_game_on_an_illegal_tile_and_the_raw_one_refuses_it(caplog):
    wrapped = env(7, observation="planes")
    wrapped.reset()
    assert wrapped.infos["player_0"]["action_mask"][0] == 1
    wrapped.step(24)
    assert "Illegal move made" in caplog.text
    assert wrapped.rewards == {"player_0": -1.0, "player_1": 0, "player_2": 0, "player_3": 0}
    assert all(wrapped.terminations.values()) and wrapped.unwrapped.game.history == []
    with pytest.raises(AssertionError):
        env(7).step(49)  # outside the action space
    bare = raw_env(7)
    for action, kind, message in [
        (24, ValueError, "player_0: Invalid move - Player 0, Tile 24"),
        (49, ValueError, "player_0: Invalid move - Player 0, Tile 49"),
        (-1, ValueError, "player_0: Invalid move - Player 0, Tile -1"),
        ("3", TypeError, "player_0: an action is a tile number, got '3'"),
        (None, TypeError, "player_0: an action is a tile number, got None"),
    ]:
        with pytest.raises(kind) as e:
            bare.step(action)
        assert str(e.value) == message
    assert bare.game.history == []
    bare.step(np.int64(0))
    assert bare.game.history == [(0, 0)]


def test_the_planes_form_gives_each_agent_its_mask_in_its_info():
    environment = raw_env(7, observation="planes")
    assert environment.observe("player_0").shape == (5, 7, 7)
    while environment.game.current_player == 0:
        mask = environment.infos["player_0"]["action_mask"]
        np.testing.assert_array_equal(mask, environment.observe("player_0")[4].ravel())
        assert not environment.infos["player_1"]["action_mask"].any()
        environment.step(int(np.flatnonzero(mask)[0]))
    assert not environment.infos["player_0"]["action_mask"].any()
    assert np.flatnonzero(environment.infos["player_1"]["action_mask"]).tolist() == (
        environment.game.legal_tiles()
    )


@pytest.mark.unsanitized  # Tk's and X's native code
def test_the_window_shows_the_board_and_needs_a_display(display, monkeypatch):
    shown = KorvexEnv(7, render_mode="human")
    assert shown.render() is None
    shown.step(0)
    shown.renderer._window._root.destroy()  # as its user closing it does
    shown.step(7)
    assert shown.render() is None and shown.game.history == [(0, 0), (0, 7)]
    shown.close()
    shown.close()
    monkeypatch.delenv("DISPLAY")
    with pytest.raises(RuntimeError) as e:
        KorvexEnv(7, render_mode="human")
    assert str(e.value) == (
        "render_mode 'human' needs a display (no display name and no $DISPLAY environment "
        "variable); use 'rgb_array' or 'ansi'"
    )


@pytest.mark.parametrize(
    "options,kind,message",
    [
        (
            {"render_mode": "video"},
            ValueError,
            "render_mode must be human, rgb_array, ansi or None, got 'video'",
        ),
        ({"rewards": "win"}, ValueError, "rewards must be payoff or zero_sum, got 'win'"),
        ({"observation": "flat"}, ValueError, "observation must be dict or planes, got 'flat'"),
        ({"turned": "yes"}, TypeError, "turned must be True or False, got 'yes'"),
        ({"dim": 4}, ValueError, "dim must be between 5 and 32, got 4"),
    ],
)
def test_bad_options_are_refused(options, kind, message):
    with pytest.raises(kind) as e:
        raw_env(**options)
    assert str(e.value) == message
    picture = raw_env(7, render_mode="rgb_array").render()
    assert picture.dtype == np.uint8 and picture.ndim == 3 and picture.shape[2] == 3
