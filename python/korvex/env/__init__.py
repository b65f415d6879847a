"""korvex for reinforcement learning (the optional extra ``korvex[env]``).

``env()`` and ``raw_env()`` (``korvex.env.aec``) are the PettingZoo AEC
environment of the four seats, ``single_agent()`` (``korvex.env.single_agent``)
a Gymnasium environment of one seat against korvex players, ``KorvexVectorEnv``
(``korvex.env.vector``) many games stepped natively at once as a Gymnasium
vector environment (``gymnasium.make_vec("korvex/SelfPlay-v0")``). docs/rl.md says
what they observe, what they reward and how they are played.
"""

from korvex.env.aec import AGENTS, KorvexEnv, env, raw_env
from korvex.env.single_agent import SingleAgentEnv, single_agent
from korvex.env.vector import KorvexVectorEnv

__all__ = [
    "AGENTS",
    "KorvexEnv",
    "KorvexVectorEnv",
    "SingleAgentEnv",
    "env",
    "raw_env",
    "single_agent",
]
