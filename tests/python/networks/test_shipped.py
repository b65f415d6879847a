"""The networks korvex ships: found by `bundled` at their sides, small, with their
provenance, and playing whole legal games through the real command."""

import json
from pathlib import Path

import pytest
from korvex.game import Game
from korvex.matches import records as matches
from korvex.matches.player_names import parse_player
from korvex.network.checkpoint import inspect_checkpoint
from korvex.networks import HERE, bundled_network, bundled_sides
from processes import korvex

SHIPPED = (10, 20)
MAX_BYTES = 4 * 2**20


def test_the_shipped_sides_and_their_files():
    assert tuple(bundled_sides()) == SHIPPED
    for side in SHIPPED:
        path = Path(bundled_network(side))
        assert path.parent == HERE and path.stat().st_size <= MAX_BYTES
        assert inspect_checkpoint(path).dim == side
        provenance = (HERE / f"dim{side}.md").read_text()
        assert "korvex loop" in provenance and "commit `" in provenance
        assert parse_player("bundled@8", side).path == str(path)
    assert bundled_network(None) == bundled_network(20)  # the real board where none is named


@pytest.mark.unsanitized  # the network players' forward pass runs in ONNX Runtime
@pytest.mark.parametrize("side", SHIPPED)
def test_a_match_against_the_shipped_network_ends_legally(side, tmp_path):
    done = korvex(
        "eval", "--model", "bundled", "--vs", "bundled@4", "--vs", "greedy", "--games", "2",
        "--dim", str(side), "--workers", "1", "--json", "--out", str(tmp_path), timeout=300,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert [r["games"] for r in json.loads(done.stdout)["results"]] == [2, 2]
    for record in matches.read_matches(tmp_path / matches.FILE):
        assert record["dim"] == side and "bundled" in record["seats"]
        game = Game.replay(side, [tile for _, tile in record["history"]])
        assert game.is_terminal() and list(game.scores()) == record["scores"]
