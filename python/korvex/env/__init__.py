"""korvex as a PettingZoo AEC environment (the optional extra ``korvex[env]``).

    from korvex.env import KorvexEnv
    env = KorvexEnv(dim=20)
    env.reset(seed=0)
    for agent in env.agent_iter():
        observation, reward, termination, truncation, info = env.last()
        action = None if termination else env.action_space(agent).sample(
            observation["action_mask"]
        )
        env.step(action)

The four seats are the agents ``player_0`` to ``player_3``; turns are
sequential, and a player keeps the turn until its tiles form a complete piece,
so the same agent may act several steps in a row. An action is one tile
(``row * dim + column``, ``Discrete(dim * dim)``). An agent's observation is
``{"observation", "action_mask"}``: the network's five planes seen from that
agent (``uint8`` ``(5, dim, dim)``: its own squares, the next three players'
squares, and the legal tiles when it is to move) and the legal tiles as a
mask (all zero when it is not to move). Every reward is 0 until the game
ends; then each agent gets its match payoff (the best scores share 1). The
game itself has no chance: ``seed`` seeds the spaces' sampling only.
"""

from __future__ import annotations

import numpy as np
from gymnasium import spaces
from pettingzoo import AECEnv  # type: ignore[import-untyped]

from korvex.game import Game

AGENTS = tuple(f"player_{p}" for p in range(4))
RENDER_MODES = ("rgb_array", "ansi")


class KorvexEnv(AECEnv):
    metadata = {
        "name": "korvex_v0",
        "render_modes": list(RENDER_MODES),
        "is_parallelizable": False,
    }

    def __init__(self, dim: int = 20, render_mode: str | None = None) -> None:
        super().__init__()
        if render_mode is not None and render_mode not in RENDER_MODES:
            raise ValueError(f"render_mode must be rgb_array, ansi or None, got {render_mode!r}")
        self.game = Game(dim)  # refuses a side outside 5 to 32
        self.dim = dim
        self.render_mode = render_mode
        self.possible_agents = list(AGENTS)
        tiles = dim * dim
        self.action_spaces = {a: spaces.Discrete(tiles) for a in AGENTS}
        self.observation_spaces = {
            a: spaces.Dict(
                {
                    "observation": spaces.Box(0, 1, (5, dim, dim), dtype=np.uint8),
                    "action_mask": spaces.Box(0, 1, (tiles,), dtype=np.int8),
                }
            )
            for a in AGENTS
        }
        self.reset()

    def observation_space(self, agent: str) -> spaces.Space:
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Space:
        return self.action_spaces[agent]

    def reset(self, seed: int | None = None, options: dict | None = None) -> None:
        if seed is not None:
            for k, agent in enumerate(AGENTS):
                self.action_spaces[agent].seed(seed + k)
                self.observation_spaces[agent].seed(seed + k)
        self.game = Game(self.dim)
        self.agents = list(AGENTS)
        self.rewards = dict.fromkeys(self.agents, 0.0)
        self._cumulative_rewards = dict.fromkeys(self.agents, 0.0)
        self.terminations = dict.fromkeys(self.agents, False)
        self.truncations = dict.fromkeys(self.agents, False)
        self.infos: dict[str, dict] = {a: {} for a in self.agents}
        self.agent_selection = AGENTS[self.game.current_player]

    def observe(self, agent: str) -> dict:
        player = AGENTS.index(agent)
        board = self.game.board()
        planes = np.zeros((5, self.dim, self.dim), dtype=np.uint8)
        for c in range(4):
            planes[c] = board == (player + c) % 4
        mask = np.zeros(self.dim * self.dim, dtype=np.int8)
        if not self.game.is_terminal() and self.game.current_player == player:
            mask[self.game.legal_tiles()] = 1
            planes[4] = mask.reshape(self.dim, self.dim)
        return {"observation": planes, "action_mask": mask}

    def step(self, action) -> None:
        agent = self.agent_selection
        if self.terminations[agent] or self.truncations[agent]:
            self._was_dead_step(action)
            return
        if action is None or isinstance(action, bool) or not hasattr(action, "__index__"):
            raise TypeError(f"{agent}: an action is a tile number, got {action!r}")
        self._cumulative_rewards[agent] = 0.0
        self._clear_rewards()
        try:
            self.game.apply(int(action))
        except ValueError as e:
            raise ValueError(f"{agent}: {e}") from None
        if self.game.is_terminal():
            for p, share in enumerate(self.game.payoff()):
                self.rewards[AGENTS[p]] = float(share)
            self.terminations = dict.fromkeys(self.agents, True)
        else:
            self.agent_selection = AGENTS[self.game.current_player]
        self._accumulate_rewards()

    def render(self):
        if self.render_mode is None:
            return None
        if self.render_mode == "ansi":
            scores = " ".join(str(s) for s in self.game.scores())
            mover = "over" if self.game.is_terminal() else f"{self.agent_selection} to move"
            return f"{self.game}scores {scores}; {mover}\n"
        return self._picture()

    def _picture(self) -> np.ndarray:
        from pathlib import Path

        from korvex.viewing.pictures import GamePicture
        from korvex.viewing.show import RecordedGame

        recorded = RecordedGame(
            0,
            self.dim,
            self.game.history,
            tuple(self.game.payoff()),
            tuple(self.game.scores()),
            Path("korvex env"),
        )
        return np.asarray(GamePicture(recorded).frame().convert("RGB"))

    def close(self) -> None:
        pass


def env(dim: int = 20, render_mode: str | None = None) -> KorvexEnv:
    """The environment, as PettingZoo's own environments are made."""
    return KorvexEnv(dim=dim, render_mode=render_mode)
