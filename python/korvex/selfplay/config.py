"""The settings a self-play game reads, and the kinds of game a worker plays."""

from __future__ import annotations

from dataclasses import asdict, dataclass

from korvex import settings

TRAINING, RANDOM, MATCH = "training", "random", "match"


_MODULE_DEFAULTS = settings.module_defaults()


@dataclass
class GameConfig:
    """The config object the module reads its eight settings from: the fields of
    ``settings.MODULE_CONFIG``, in its order, with its defaults."""

    dim: int = _MODULE_DEFAULTS["dim"]
    rep: int = _MODULE_DEFAULTS["rep"]
    sims_per_move: int = _MODULE_DEFAULTS["sims_per_move"]
    sample_moves: int = _MODULE_DEFAULTS["sample_moves"]
    c_base: float = _MODULE_DEFAULTS["c_base"]
    c_init: float = _MODULE_DEFAULTS["c_init"]
    dirichlet_alpha: float = _MODULE_DEFAULTS["dirichlet_alpha"]
    exploration_fraction: float = _MODULE_DEFAULTS["exploration_fraction"]

    def to_dict(self) -> dict:
        return asdict(self)

    def manifest_settings(self) -> dict:
        """The settings under their command-line names, as the manifest stores them."""
        names = settings.module_names()
        return {names.get(k, k): v for k, v in self.to_dict().items()}
