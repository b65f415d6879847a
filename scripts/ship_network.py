"""Writes the network a checkpoint plays (its moving average where it holds one)
as a checkpoint of the network alone, without the optimiser's state: the form
korvex ships in python/korvex/networks/.

    .venv/bin/python scripts/ship_network.py runs/big/nets/net-0040.pt \
        python/korvex/networks/dim20.pt
"""

import sys

from korvex.network.model import load_checkpoint, save_checkpoint

if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: scripts/ship_network.py CHECKPOINT OUT")
    save_checkpoint(load_checkpoint(sys.argv[1]), sys.argv[2])
