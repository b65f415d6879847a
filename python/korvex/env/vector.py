"""Many korvex games stepped at once: a Gymnasium vector environment over the
native engine.

    import numpy as np
    from korvex.env.vector import KorvexVectorEnv

    envs = KorvexVectorEnv(num_envs=64, dim=20)
    observations, infos = envs.reset(seed=0)
    rng = np.random.default_rng(0)
    for _ in range(1000):
        masks = observations["action_mask"]
        actions = np.argmax(rng.random(masks.shape) * masks, axis=1)  # a random legal tile
        observations, rewards, terminations, truncations, infos = envs.step(actions)

Every game is seen by its player to move, as the network sees it: a game's
observation is the AEC environment's (``korvex.env``, its "dict" form) for
the agent to move, ``{"observation": uint8 (5, dim, dim), "action_mask": int8
(dim * dim,), "pieces": uint8 (4, 21)}``, batched over the games, and its
action is that agent's tile. One ``step`` plays every game natively, with the
interpreter lock released, on up to ``threads`` threads, writing into arrays
allocated once.

``rewards[i]`` is the reward of the seat that moved in game ``i``: 0 until
the game ends, then that seat's match payoff (the best scores share 1).
``infos["seat_rewards"]`` holds every seat's reward, ``(num_envs, 4)`` in seat
order, and ``infos["player"]`` the seat to move (the observation's view; once
a game is over, the last one who moved). A game that ended is started afresh
at its next step, whose action for it is ignored (Gymnasium's "next step"
autoreset): that step gives the fresh game's first position, reward 0 and no
termination. There are no truncations. The games have no chance: ``seed``
seeds the spaces' sampling only.

With ``copy=True`` (the default) each call returns arrays of its own; with
``copy=False`` it returns the environment's own arrays, overwritten by the
next call. ``gymnasium.make_vec(GYMNASIUM_ID, num_envs, dim=...)`` makes one
too.
"""

from __future__ import annotations

import operator
from typing import Any

import gymnasium
import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from korvex import _engine
from korvex.game.pieces import PIECES

MAX_ENVS = _engine.MAX_VECTOR_GAMES
GYMNASIUM_ID = "korvex/SelfPlay-v0"
Observations = dict[str, np.ndarray]


class KorvexVectorEnv(VectorEnv):
    metadata = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}

    def __init__(
        self, num_envs: int, dim: int = 20, *, threads: int = 1, copy: bool = True
    ) -> None:
        if isinstance(num_envs, bool) or not hasattr(num_envs, "__index__"):
            raise TypeError(f"num_envs must be an integer, got {type(num_envs).__name__}")
        num_envs = operator.index(num_envs)
        if not 1 <= num_envs <= MAX_ENVS:
            raise ValueError(f"num_envs must be 1 to {MAX_ENVS}, got {num_envs}")
        _engine.Game(dim)  # refuses a side that is no integer or outside 5 to 32
        self.num_envs = num_envs
        self.dim = dim
        self.copy = copy
        tiles = dim * dim
        self.single_observation_space = spaces.Dict(
            {
                "observation": spaces.Box(0, 1, (5, dim, dim), dtype=np.uint8),
                "action_mask": spaces.Box(0, 1, (tiles,), dtype=np.int8),
                "pieces": spaces.Box(0, 1, (4, PIECES), dtype=np.uint8),
            }
        )
        self.single_action_space = spaces.Discrete(tiles)
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)
        self._observations = np.zeros((num_envs, 5, dim, dim), dtype=np.uint8)
        self._masks = np.zeros((num_envs, tiles), dtype=np.int8)
        self._pieces = np.zeros((num_envs, 4, PIECES), dtype=np.uint8)
        self._rewards = np.zeros(num_envs, dtype=np.float64)
        self._seat_rewards = np.zeros((num_envs, 4), dtype=np.float64)
        self._terminations = np.zeros(num_envs, dtype=bool)
        self._truncations = np.zeros(num_envs, dtype=bool)
        self._players = np.zeros(num_envs, dtype=np.int64)
        self._every = np.ones(num_envs, dtype=bool)
        self._every.flags.writeable = False
        self._games = _engine.VectorGames(
            num_envs,
            dim,
            self._observations,
            self._masks,
            self._pieces,
            self._rewards,
            self._seat_rewards,
            self._terminations,
            self._players,
            threads=threads,
        )
        self._games.reset()

    @property
    def threads(self) -> int:
        return self._games.threads

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[Observations, dict[str, Any]]:
        if options:
            raise ValueError(f"KorvexVectorEnv.reset takes no options, got {sorted(options)}")
        super().reset(seed=seed)
        if seed is not None:
            self.action_space.seed(seed)
            self.observation_space.seed(seed)
        self._games.reset()
        return self._observation(), self._infos()

    def step(self, actions) -> tuple[Observations, np.ndarray, np.ndarray, np.ndarray, dict]:
        tiles = np.asarray(actions)
        if tiles.dtype.kind not in "iu":
            raise TypeError(f"actions must be integers, got {tiles.dtype}")
        if tiles.dtype.kind == "u" and tiles.size and tiles.max() > np.iinfo(np.int64).max:
            raise ValueError("actions must be tiles of the board, got one beyond int64")
        self._games.step(np.asarray(tiles, dtype=np.int64, order="C"))
        return (
            self._observation(),
            self._out(self._rewards),
            self._out(self._terminations),
            self._out(self._truncations),
            self._infos(),
        )

    def _out(self, array: np.ndarray) -> np.ndarray:
        return array.copy() if self.copy else array

    def _observation(self) -> Observations:
        return {
            "observation": self._out(self._observations),
            "action_mask": self._out(self._masks),
            "pieces": self._out(self._pieces),
        }

    def _infos(self) -> dict[str, np.ndarray]:
        return {
            "player": self._out(self._players),
            "_player": self._every,
            "seat_rewards": self._out(self._seat_rewards),
            "_seat_rewards": self._every,
        }


if GYMNASIUM_ID not in gymnasium.registry:
    gymnasium.register(GYMNASIUM_ID, vector_entry_point=f"{__name__}:KorvexVectorEnv")
