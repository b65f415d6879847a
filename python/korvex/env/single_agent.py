"""One seat of korvex as a Gymnasium environment, korvex players in the other three.

The opponents are player names as anywhere else (``korvex.matches.player_names``:
``random``, ``greedy``, ``uct:N``, a checkpoint ``PATH`` or ``PATH@N``, the shipped
networks), in seat order over the three other seats. They play natively between
the agent's moves, so every observation is the agent's seat to move, or the end.
The observation is the seat's view as the AEC environment's dict form gives it
(``korvex.env.views``); the legal tiles are also ``info["action_mask"]``. A tile
that is not legal ends the game with -1 for the agent, as the AEC environment's
wrappers do, and ``info["illegal_action"]``.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence

import gymnasium
import numpy as np
from gymnasium import spaces

from korvex.env import rendering
from korvex.env.aec import ILLEGAL_REWARD
from korvex.env.rewards import check_scheme, final_infos, final_rewards
from korvex.env.views import Views
from korvex.game import Game
from korvex.matches.arena import located, make_player
from korvex.matches.player_names import RULES, PlayerError, parse_player

# The id under which gymnasium.make builds the environment.
GYMNASIUM_ID = "korvex/SingleAgent-v0"
# The players whose choices a seed fixes (the networks' are fixed by their weights).
RANDOM_KINDS = (*RULES, "uct")
# Raw network players play their most likely legal tile, so a game repeats with its seed.
TEMPERATURE = 0.0


class SingleAgentEnv(gymnasium.Env):
    metadata = {"render_modes": list(rendering.RENDER_MODES), "render_fps": rendering.RENDER_FPS}

    def __init__(
        self,
        dim: int = 20,
        seat: int = 0,
        opponents: Sequence[str] | str = "greedy",
        render_mode: str | None = None,
        rewards: str = "payoff",
        turned: bool = False,
    ) -> None:
        self.game = Game(dim)  # refuses a side outside 5 to 32
        if isinstance(seat, bool) or not isinstance(seat, int) or not 0 <= seat < 4:
            raise ValueError(f"seat must be 0, 1, 2 or 3, got {seat!r}")
        names = [opponents] * 3 if isinstance(opponents, str) else list(opponents)
        if len(names) != 3:
            raise ValueError(f"opponents must name 3 players (or one for all), got {len(names)}")
        # A malformed name fails before any checkpoint is read.
        kinds = {name: parse_player(name, dim).kind for name in names}
        self.reward_scheme = check_scheme(rewards)
        self.views = Views(dim, "dict", turned)
        self.dim = dim
        self.seat = seat
        self.opponents = dict(zip([p for p in range(4) if p != seat], names, strict=True))
        self.observation_space = self.views.space()
        self.action_space = spaces.Discrete(dim * dim)
        self._random = sorted(name for name, kind in kinds.items() if kind in RANDOM_KINDS)
        self._players = {name: self._make(name) for name in kinds}
        self.renderer = rendering.Renderer(render_mode)  # last: it may open a window
        self.render_mode = render_mode
        self._over = False

    def reset(self, *, seed: int | None = None, options: dict | None = None):
        super().reset(seed=seed)
        if seed is not None:
            self._seed_players(seed)
        self.game = Game(self.dim)
        self._over = False
        self._play_opponents()
        self._over = self.game.is_terminal()
        self._show()
        return self._observation(), self._info()

    def step(self, action):
        if self._over:
            raise RuntimeError("the game is over: reset the environment first")
        if isinstance(action, bool) or not hasattr(action, "__index__"):
            raise TypeError(f"an action is a tile number, got {action!r}")
        tile = int(action)
        if not 0 <= tile < self.dim * self.dim:
            raise ValueError(f"an action is a tile from 0 to {self.dim * self.dim - 1}, got {tile}")
        board_tile = self.views.board_tile(self.seat, tile)
        reward = 0.0
        if board_tile not in self.game.legal_tiles():
            self._over = True
            reward = ILLEGAL_REWARD
        else:
            self.game.apply(board_tile)
            self._play_opponents()
            if self.game.is_terminal():
                self._over = True
                reward = final_rewards(self.game.payoff(), self.reward_scheme)[self.seat]
        info = self._info()
        if reward == ILLEGAL_REWARD and not self.game.is_terminal():
            info["illegal_action"] = True
        self._show()
        return self._observation(), reward, self._over, False, info

    def _make(self, name: str, seed: int | None = None):
        # bundled names the network shipped for this board's side.
        return make_player(located(name, {}, self.dim), TEMPERATURE, seed=seed)

    def _seed_players(self, seed: int) -> None:
        """Rebuilds the players that draw at random, each from ``seed``."""
        for k, name in enumerate(self._random):
            self._players[name] = self._make(name, seed * 4 + k)

    def _play_opponents(self) -> None:
        game = self.game
        while not game.is_terminal() and game.current_player != self.seat:
            name = self.opponents[game.current_player]
            [tile] = self._players[name].choose([game])
            try:
                game.apply(tile)
            except (TypeError, ValueError) as e:
                raise PlayerError(f"player {name} played an illegal tile: {e}") from None

    def _mask(self) -> np.ndarray:
        """The agent's legal tiles: none once its game has ended, by an illegal tile too."""
        return self.views.no_tiles() if self._over else self.views.mask(self.game, self.seat)

    def _observation(self) -> dict:
        observation = self.views.observe(self.game, self.seat)
        observation["action_mask"] = self._mask()
        return observation

    def _info(self) -> dict:
        info: dict = {"action_mask": self._mask()}
        if self.game.is_terminal():
            info.update(final_infos(self.game.scores())[self.seat])
        return info

    def _show(self) -> None:
        self.renderer.shown(self.game, self._mover())

    def _mover(self) -> str:
        return f"player_{self.game.current_player}"

    def render(self):
        return self.renderer.render(self.game, self._mover())

    def close(self) -> None:
        self.renderer.close()


def single_agent(
    dim: int = 20, seat: int = 0, opponents: Sequence[str] | str = "greedy", **options
) -> SingleAgentEnv:
    """Seat ``seat`` of a game on side ``dim`` against ``opponents`` (three player names in
    seat order over the other seats, or one for all three), as a Gymnasium environment.

    The environment itself, as ``gymnasium.make(GYMNASIUM_ID, ...).unwrapped`` is, with its
    registration entry (``EnvSpec``) holding these arguments, so that making that entry builds
    it again.
    """
    made = SingleAgentEnv(dim, seat, opponents, **options)
    kwargs = {"dim": dim, "seat": seat, "opponents": opponents, **options}
    made.spec = dataclasses.replace(gymnasium.spec(GYMNASIUM_ID), kwargs=kwargs)
    return made


if GYMNASIUM_ID not in gymnasium.registry:
    gymnasium.register(GYMNASIUM_ID, entry_point=f"{__name__}:SingleAgentEnv")
