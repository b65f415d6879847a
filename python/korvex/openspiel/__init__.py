"""korvex as an OpenSpiel game (the optional extra ``korvex[openspiel]``).

Importing this module registers the game ``korvex`` with ``pyspiel``:

    import pyspiel
    import korvex.openspiel

    game = pyspiel.load_game("korvex", {"dim": 7})

Four players move in turn, the player to move keeping the turn until its tiles
form a whole piece; nothing is left to chance and every player sees the whole
board. An action is one tile (``row * dim + column``); the legal actions are
the player to move's legal tiles, ascending. The game rewards only at its end:
the match payoff, 1 shared by the best scores. A player's observation tensor
is the network's five planes seen from that player (its squares, the next
three players' squares, its legal tiles while it is to move), float32
``(5, dim, dim)``.
"""

from __future__ import annotations

import numpy as np
import pyspiel
from open_spiel.python.observation import IIGObserverForPublicInfoGame

from korvex.game import Game

__all__ = ["GAME_TYPE", "KorvexGame", "KorvexState"]

PLAYERS = 4
PLANES = 5
DEFAULT_DIM = 20

GAME_TYPE = pyspiel.GameType(
    short_name="korvex",
    long_name="korvex",
    dynamics=pyspiel.GameType.Dynamics.SEQUENTIAL,
    chance_mode=pyspiel.GameType.ChanceMode.DETERMINISTIC,
    information=pyspiel.GameType.Information.PERFECT_INFORMATION,
    utility=pyspiel.GameType.Utility.CONSTANT_SUM,
    reward_model=pyspiel.GameType.RewardModel.TERMINAL,
    max_num_players=PLAYERS,
    min_num_players=PLAYERS,
    provides_information_state_string=True,
    provides_information_state_tensor=False,
    provides_observation_string=True,
    provides_observation_tensor=True,
    parameter_specification={"dim": DEFAULT_DIM},
)


class KorvexGame(pyspiel.Game):
    """korvex on a board of side ``dim`` (5 to 32), the only parameter."""

    def __init__(self, params: dict | None = None) -> None:
        params = {"dim": DEFAULT_DIM, **(params or {})}
        dim = params["dim"]
        Game(dim)  # refuses a side outside 5 to 32 with its one-line ValueError
        info = pyspiel.GameInfo(
            num_distinct_actions=dim * dim,
            max_chance_outcomes=0,
            num_players=PLAYERS,
            min_utility=0.0,
            max_utility=1.0,
            utility_sum=1.0,
            max_game_length=dim * dim,  # a tile is covered once
        )
        super().__init__(GAME_TYPE, info, params)
        self.dim = dim

    def new_initial_state(self) -> KorvexState:
        return KorvexState(self)

    def make_py_observer(self, iig_obs_type=None, params=None):
        if iig_obs_type is None or (iig_obs_type.public_info and not iig_obs_type.perfect_recall):
            return PlanesObserver(self.dim, params)
        return IIGObserverForPublicInfoGame(iig_obs_type, params)


class KorvexState(pyspiel.State):
    def __init__(self, game: KorvexGame) -> None:
        super().__init__(game)
        self.game = Game(game.dim)

    def current_player(self) -> int:
        if self.game.is_terminal():
            return pyspiel.PlayerId.TERMINAL
        return self.game.current_player

    def _legal_actions(self, player: int) -> list[int]:
        return self.game.legal_tiles()

    def _apply_action(self, action: int) -> None:
        self.game.apply(action)

    def _action_to_string(self, player: int, action: int) -> str:
        row, column = divmod(action, self.game.dim)
        return f"player {player} ({row},{column})"

    def is_terminal(self) -> bool:
        return self.game.is_terminal()

    def returns(self) -> list[float]:
        return self.game.payoff() if self.game.is_terminal() else [0.0] * PLAYERS

    def __str__(self) -> str:
        return str(self.game)


class PlanesObserver:
    """The network's planes of a position from one player, as OpenSpiel's observers are."""

    def __init__(self, dim: int, params) -> None:
        if params:
            raise ValueError(f"the korvex observer takes no parameters, got {params}")
        shape = (PLANES, dim, dim)
        self.tensor = np.zeros(PLANES * dim * dim, np.float32)
        self.dict = {"observation": self.tensor.reshape(shape)}
        self._planes = np.empty(shape, np.uint8)  # the native writer's, copied as float32

    def set_from(self, state: KorvexState, player: int) -> None:
        state.game.observe(player, self._planes, None)
        self.dict["observation"][:] = self._planes

    def string_from(self, state: KorvexState, player: int) -> str:
        return str(state.game)


pyspiel.register_game(GAME_TYPE, KorvexGame)
