"""korvex: the Python host of the korvex_self_play engine.

The package is light to import: torch is loaded only by the inference server
and the network module (``korvex.network.model``), never by the workers.
"""

__version__ = "0.1.0"
