"""korvex as a PettingZoo AEC environment: ``raw_env`` the bare one, ``env`` inside
PettingZoo's standard wrappers as its classic games come."""

from __future__ import annotations

from gymnasium import spaces
from pettingzoo import AECEnv  # type: ignore[import-untyped]
from pettingzoo.utils import wrappers  # type: ignore[import-untyped]

from korvex.env import rendering
from korvex.env.rewards import check_scheme, final_infos, final_rewards
from korvex.env.views import Views
from korvex.game import Game

AGENTS = tuple(f"player_{p}" for p in range(4))
ILLEGAL_REWARD = -1.0


class KorvexEnv(AECEnv):
    metadata = {
        "name": "korvex_v0",
        "render_modes": list(rendering.RENDER_MODES),
        "render_fps": rendering.RENDER_FPS,
        "is_parallelizable": False,
    }

    def __init__(
        self,
        dim: int = 20,
        render_mode: str | None = None,
        rewards: str = "payoff",
        turned: bool = False,
        observation: str = "dict",
    ) -> None:
        super().__init__()
        self.game = Game(dim)  # refuses a side outside 5 to 32
        self.reward_scheme = check_scheme(rewards)
        self.views = Views(dim, observation, turned)
        self.dim = dim
        self.possible_agents = list(AGENTS)
        self.action_spaces = {a: spaces.Discrete(dim * dim) for a in AGENTS}
        self.observation_spaces = {a: self.views.space() for a in AGENTS}
        self.renderer = rendering.Renderer(render_mode)  # last: it may open a window
        self.render_mode = render_mode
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
        if self.views.form == "planes":
            self.infos = {a: {"action_mask": self.views.no_tiles()} for a in self.agents}
        else:
            self.infos = {a: {} for a in self.agents}
        self.agent_selection = AGENTS[self.game.current_player]
        self._select(self.agent_selection)
        self.renderer.shown(self.game, self.agent_selection)

    def observe(self, agent: str):
        return self.views.observe(self.game, AGENTS.index(agent))

    def step(self, action) -> None:
        agent = self.agent_selection
        if self.terminations[agent] or self.truncations[agent]:
            self._was_dead_step(action)
            return
        if action is None or isinstance(action, bool) or not hasattr(action, "__index__"):
            raise TypeError(f"{agent}: an action is a tile number, got {action!r}")
        player = AGENTS.index(agent)
        tile = int(action)
        self._cumulative_rewards[agent] = 0.0
        self._clear_rewards()
        try:
            if not 0 <= tile < self.dim * self.dim:
                raise ValueError(f"Invalid move - Player {player}, Tile {tile}")
            self.game.apply(self.views.board_tile(player, tile))
        except ValueError as e:
            raise ValueError(f"{agent}: {e}") from None
        if self.game.is_terminal():
            self._finish()
        else:
            self._select(AGENTS[self.game.current_player])
        self._accumulate_rewards()
        self.renderer.shown(self.game, self.agent_selection)

    def _select(self, agent: str) -> None:
        """Gives ``agent`` the move; the planes form keeps every agent's mask in its info,
        all zero but the mover's."""
        if self.views.form == "planes":
            previous = self.agent_selection
            if previous != agent and previous in self.infos:
                self.infos[previous]["action_mask"] = self.views.no_tiles()
            self.infos[agent]["action_mask"] = self.views.mask(self.game, AGENTS.index(agent))
        self.agent_selection = agent

    def _finish(self) -> None:
        shares = final_rewards(self.game.payoff(), self.reward_scheme)
        infos = final_infos(self.game.scores())
        for p, agent in enumerate(AGENTS):
            self.rewards[agent] = shares[p]
            if self.views.form == "planes":
                infos[p]["action_mask"] = self.views.no_tiles()
            self.infos[agent] = infos[p]
        self.terminations = dict.fromkeys(self.agents, True)

    def render(self):
        return self.renderer.render(self.game, self.agent_selection)

    def close(self) -> None:
        self.renderer.close()


def raw_env(dim: int = 20, render_mode: str | None = None, **options) -> KorvexEnv:
    """The bare environment: an illegal action raises ValueError, and the game goes on."""
    return KorvexEnv(dim, render_mode, **options)


def env(dim: int = 20, render_mode: str | None = None, **options):
    """The environment in PettingZoo's standard wrappers: an illegal action ends the game
    with -1 for the agent that played it and 0 for the others; an action outside the
    action space, or a step out of turn, is refused."""
    wrapped = raw_env(dim, render_mode, **options)
    wrapped = wrappers.TerminateIllegalWrapper(wrapped, illegal_reward=ILLEGAL_REWARD)
    wrapped = wrappers.AssertOutOfBoundsWrapper(wrapped)
    return wrappers.OrderEnforcingWrapper(wrapped)
