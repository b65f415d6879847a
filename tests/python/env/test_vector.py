"""korvex.env.vector: N games stepped at once give what N single AEC games
give for the same actions (observations, masks, rewards, episode ends, the
next-step autoreset), and everything the native stepping cannot take is
refused before a game moves."""

from __future__ import annotations

import multiprocessing
import re
import threading

import gymnasium
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode, VectorEnv
from korvex import _engine
from korvex.env import AGENTS, KorvexEnv
from korvex.env.vector import GYMNASIUM_ID, MAX_ENVS, KorvexVectorEnv


def random_actions(rng: np.random.Generator, masks: np.ndarray) -> np.ndarray:
    """A uniformly random legal tile of every game (tile 0 where none is legal)."""
    return np.argmax(rng.random(masks.shape) * masks, axis=1)


class SingleGames:
    """N AEC environments driven as the vector environment drives its games."""

    def __init__(self, n: int, dim: int) -> None:
        self.envs = [KorvexEnv(dim) for _ in range(n)]
        self.ended = [False] * n

    def view(self, i: int) -> tuple[dict[str, np.ndarray], int]:
        env = self.envs[i]
        seen = env.observe(env.agent_selection)
        return seen, AGENTS.index(env.agent_selection)

    def step(self, i: int, action: int) -> tuple[float, list[float], bool]:
        env = self.envs[i]
        if self.ended[i]:
            env.reset()
            self.ended[i] = False
            return 0.0, [0.0] * 4, False
        mover = env.agent_selection
        env.step(action)
        self.ended[i] = all(env.terminations.values())
        return env.rewards[mover], [env.rewards[a] for a in AGENTS], self.ended[i]


def assert_same_views(singles, observations, infos):
    for i in range(len(singles.envs)):
        seen, player = singles.view(i)
        assert set(seen) == set(observations)
        for key, value in seen.items():
            np.testing.assert_array_equal(observations[key][i], value)
        assert infos["player"][i] == player


@pytest.mark.parametrize("n,dim,threads", [(1, 5, 1), (7, 7, 3), (6, 20, 4)])
def test_the_games_match_single_games_through_their_ends_and_autoresets(n, dim, threads):
    envs = KorvexVectorEnv(n, dim, threads=threads)
    singles = SingleGames(n, dim)
    observations, infos = envs.reset(seed=0)
    assert_same_views(singles, observations, infos)
    rng = np.random.default_rng(n)
    ends = resets = 0
    previous_ends = np.zeros(n, dtype=bool)
    # Long enough for every game to end and start again at least once.
    while resets < 2 * n:
        actions = random_actions(rng, observations["action_mask"])
        actions[previous_ends] = 10**6  # ignored: those games start afresh
        observations, rewards, terminations, truncations, infos = envs.step(actions)
        for i in range(n):
            reward, seat_rewards, ended = singles.step(i, int(actions[i]))
            assert rewards[i] == reward
            assert infos["seat_rewards"][i].tolist() == seat_rewards
            assert terminations[i] == ended
            ends += int(ended)
            resets += int(previous_ends[i])
        assert_same_views(singles, observations, infos)
        assert not truncations.any()
        previous_ends = terminations
    assert ends >= resets >= 2 * n


def test_the_returned_arrays_are_the_callers_unless_copy_is_off():
    envs = KorvexVectorEnv(2, 7)
    first, _ = envs.reset()
    kept = first["observation"].copy()
    envs.step(random_actions(np.random.default_rng(0), first["action_mask"]))
    np.testing.assert_array_equal(first["observation"], kept)
    shared = KorvexVectorEnv(2, 7, copy=False)
    seen, _ = shared.reset()
    after, *_ = shared.step(random_actions(np.random.default_rng(0), seen["action_mask"]))
    assert after["observation"] is seen["observation"]


def test_it_is_a_gymnasium_vector_env_with_next_step_autoreset():
    envs = gymnasium.make_vec(GYMNASIUM_ID, num_envs=3, dim=7)
    assert isinstance(envs, KorvexVectorEnv) and (envs.num_envs, envs.dim) == (3, 7)
    assert isinstance(envs, VectorEnv)
    assert envs.metadata["autoreset_mode"] == AutoresetMode.NEXT_STEP
    observations, infos = envs.reset(seed=5)
    assert observations in envs.observation_space
    assert envs.single_action_space.n == 49
    assert envs.action_space.shape == (3,)
    a, b = envs.action_space.sample(), (envs.reset(seed=5), envs.action_space.sample())[1]
    np.testing.assert_array_equal(a, b)  # the seed seeds the sampling
    assert infos["_player"].all() and infos["_seat_rewards"].all()


MESSAGES = [
    ((0,), ValueError, f"num_envs must be 1 to {MAX_ENVS}, got 0"),
    ((MAX_ENVS + 1,), ValueError, f"num_envs must be 1 to {MAX_ENVS}, got {MAX_ENVS + 1}"),
    ((10**30,), ValueError, f"num_envs must be 1 to {MAX_ENVS}, got {10**30}"),
    ((2.0,), TypeError, "num_envs must be an integer, got float"),
    ((True,), TypeError, "num_envs must be an integer, got bool"),
    ((np.int64(0),), ValueError, f"num_envs must be 1 to {MAX_ENVS}, got 0"),
    ((2, 4), ValueError, "dim must be between 5 and 32, got 4"),
    ((2, "7"), TypeError, "dim must be an integer, got str"),
]


@pytest.mark.parametrize("args,error,message", MESSAGES)
def test_a_vector_it_cannot_make_is_refused(args, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        KorvexVectorEnv(*args)


@pytest.mark.parametrize(
    "threads,error,message",
    [
        (0, ValueError, "threads must be 1 to 256, got 0"),
        (257, ValueError, "threads must be 1 to 256, got 257"),
        (1.5, TypeError, "threads must be an integer, got float"),
    ],
)
def test_a_thread_count_it_cannot_use_is_refused(threads, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        KorvexVectorEnv(2, 7, threads=threads)


@pytest.mark.parametrize(
    "actions,error,message",
    [
        ([0, 1], ValueError, "game 0: Invalid move - Player 0, Tile 0"),  # taken
        ([1, 49], ValueError, "game 1: Invalid move - Player 0, Tile 49"),
        ([1, -1], ValueError, "game 1: Invalid move - Player 0, Tile -1"),
        ([1, 2**62], ValueError, f"game 1: Invalid move - Player 0, Tile {2**62}"),
        (np.array([1, 2**64 - 1], np.uint64), ValueError,
         "actions must be tiles of the board, got one beyond int64"),
        ([0, 0, 0], ValueError, "actions must have shape (2,), got (3,)"),
        ([[0, 0]], ValueError, "actions must have shape (2,), got (1, 2)"),
        (0, ValueError, "actions must have shape (2,), got ()"),
        ([0.0, 0.0], TypeError, "actions must be integers, got float64"),
        ([True, False], TypeError, "actions must be integers, got bool"),
        (["0", "0"], TypeError, "actions must be integers, got <U1"),
    ],
)  # fmt: skip
def test_actions_that_are_not_legal_tiles_are_refused_and_no_game_moves(actions, error, message):
    envs = KorvexVectorEnv(2, 7)
    envs.reset()
    envs.step([0, 0])  # both games: player 0's corner; tile 1 is then legal
    before = envs._observations.copy(), envs._players.copy()
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        envs.step(actions)
    np.testing.assert_array_equal(envs._observations, before[0])
    np.testing.assert_array_equal(envs._players, before[1])


def outputs(n=2, dim=7, **change):
    arrays = {
        "observations": np.zeros((n, 5, dim, dim), np.uint8),
        "masks": np.zeros((n, dim * dim), np.int8),
        "pieces": np.zeros((n, 4, 21), np.uint8),
        "rewards": np.zeros(n),
        "seat_rewards": np.zeros((n, 4)),
        "terminations": np.zeros(n, bool),
        "players": np.zeros(n, np.int64),
    }
    return {**arrays, **change}


def read_only(array):
    array.flags.writeable = False
    return array


BLOCK = np.zeros(2 * 5 * 49 + 2 * 49, np.uint8)


@pytest.mark.parametrize(
    "change,error,message",
    [
        ({"observations": np.zeros((3, 5, 7, 7), np.uint8)}, ValueError,
         "observations must have shape (2, 5, 7, 7), got (3, 5, 7, 7)"),
        ({"masks": np.zeros((2, 49), np.uint8)}, TypeError, "masks must hold int8 values"),
        ({"pieces": np.zeros((2, 21), np.uint8)}, ValueError,
         "pieces must have shape (2, 4, 21), got (2, 21)"),
        ({"rewards": np.zeros(2, np.float32)}, TypeError, "rewards must hold float64 values"),
        ({"seat_rewards": np.zeros((4, 2)).T}, ValueError, "seat_rewards must be C-contiguous"),
        ({"terminations": read_only(np.zeros(2, bool))}, ValueError,
         "terminations must be writable"),
        ({"players": np.zeros(2, np.int32)}, TypeError, "players must hold int64 values"),
        ({"players": [0, 0]}, TypeError, "players must be a NumPy array of int64, got list"),
        ({"observations": BLOCK[:490].reshape(2, 5, 7, 7),
          "masks": BLOCK[400:498].view(np.int8).reshape(2, 49)}, ValueError,
         "observations and masks share memory"),
    ],
)  # fmt: skip
def test_outputs_the_native_games_cannot_write_are_refused(change, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        _engine.VectorGames(2, 7, **outputs(**change))


def test_a_second_thread_cannot_step_the_games_while_they_step():
    arrays = outputs(n=1024, dim=20)
    games = _engine.VectorGames(1024, 20, **arrays)
    games.reset()
    failures: list[str] = []

    def keep_stepping():
        for _ in range(40):
            try:
                games.step(np.argmax(arrays["masks"], axis=1))
            except RuntimeError as e:
                failures.append(str(e))
            except ValueError:
                pass  # the other thread moved the games between the pick and the step

    other = threading.Thread(target=keep_stepping)
    other.start()
    keep_stepping()
    other.join()
    assert set(failures) <= {"VectorGames is in use by another thread"}


def step_in_child(envs: KorvexVectorEnv, masks: np.ndarray, results) -> None:
    observations, *_ = envs.step(random_actions(np.random.default_rng(1), masks))
    results.put(observations["observation"].shape)


def test_a_forked_child_steps_its_copy_of_the_games_on_threads_of_its_own():
    envs = KorvexVectorEnv(8, 7, threads=3)
    observations, _ = envs.reset()
    observations, *_ = envs.step(
        random_actions(np.random.default_rng(0), observations["action_mask"])
    )
    fork = multiprocessing.get_context("fork")
    results = fork.Queue()
    child = fork.Process(target=step_in_child, args=(envs, observations["action_mask"], results))
    child.start()
    child.join(timeout=60)
    if child.is_alive():
        child.kill()
        child.join()
        pytest.fail("the forked child hung stepping its games")
    assert child.exitcode == 0 and results.get(timeout=5) == (8, 5, 7, 7)
    envs.step(random_actions(np.random.default_rng(2), observations["action_mask"]))
