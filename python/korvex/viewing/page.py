"""A recorded game as one self-contained HTML page, to step through move by move.

Everything the page needs is inside it (styles, script and the game as JSON),
so it opens from a file with no network. For each position it draws the
search policy (each tile's share of the root's visits) as a heat map over the
board, and beside it the value estimates for the four seats: the recorded
value target (the game's final payoff) and, given a network, the network's own
value head (softmax of its value logits) and, as a second heat map, its policy
over the legal tiles. Match games carry no search policy; their page shows the
board and the payoffs only.
"""

from __future__ import annotations

import html
import os
import re
from pathlib import Path

import numpy as np

from korvex.game.pieces import walk
from korvex.runtime.files import atomic_write
from korvex.viewing.drawing import common_data, script, script_json, style


def network_estimates(model: str, inputs: np.ndarray, movers: list[int]) -> dict:
    """The network's value (by seat) and policy (over the legal tiles) for each position."""
    import torch

    from korvex.network.model import load_checkpoint

    net = load_checkpoint(model)
    x = torch.from_numpy(np.ascontiguousarray(inputs, dtype=np.uint8)).bool()
    if net.settings.rep == 2:
        x = x.permute(0, 2, 3, 1)
    with torch.inference_mode():
        policy, value = net(x)
    legal = torch.from_numpy(inputs[:, 4].reshape(len(inputs), -1).astype(bool))
    prior = torch.softmax(policy.masked_fill(~legal, -torch.inf), dim=1).numpy()
    relative = torch.softmax(value, dim=1).numpy()
    seats = np.arange(4)
    by_seat = np.stack([relative[k][(seats - m) % 4] for k, m in enumerate(movers)])
    return {"value": by_seat, "policy": prior}


def _sparse(row: np.ndarray) -> list[list[float]]:
    tiles = np.flatnonzero(row > 0)
    return [[int(t), round(float(row[t]), 5)] for t in tiles]


def page_data(game, positions: dict | None, network: dict | None, model: str | None) -> dict:
    """What the page shows, as plain JSON values; value entries are by seat, not relative."""
    movers = [p for p, _ in game.moves]
    story = walk(game.dim, [t for _, t in game.moves])
    data = {
        "title": f"{game.source}: game {game.game}, {game.dim}x{game.dim} board",
        "dim": game.dim,
        "moves": [[p, t] for p, t in game.moves],
        "scores": list(game.scores),
        "payoff": [float(v) for v in game.payoff],
        **common_data(),
        "seats": list(game.seats) if getattr(game, "seats", None) else None,
        "piece_of_move": story.piece_of_move(),
        # The move that completed each piece, with its player and piece id.
        "pieces_done": [
            [laid.moves[-1], laid.player, laid.piece] for laid in story.pieces if laid.piece >= 0
        ],
        "scores_at": story.scores,
        "out_at": story.out,
        "model": model,
        "policy": None,
        "value": None,
        "net_value": None,
        "net_policy": None,
    }
    if positions is not None:
        seats = np.arange(4)
        value = positions["value"]
        data["policy"] = [_sparse(row) for row in positions["policy"]]
        data["value"] = [
            [round(float(v), 5) for v in value[k][(seats - m) % 4]] for k, m in enumerate(movers)
        ]
    if network is not None:
        data["net_value"] = [[round(float(v), 4) for v in row] for row in network["value"]]
        data["net_policy"] = [_sparse(np.round(row, 5)) for row in network["policy"]]
    return data


def page(data: dict) -> str:
    fields = {
        "TITLE": html.escape(data["title"]),
        "STYLE": style(),
        "SCRIPT": script(),
        "DATA": script_json(data),
    }
    # One pass, so that a field's text (a folder named "@DATA@") is never a placeholder.
    return re.sub("@(TITLE|STYLE|SCRIPT|DATA)@", lambda m: fields[m.group(1)], _TEMPLATE)


def write_page(
    game, path: str | os.PathLike, positions: dict | None = None, model: str | None = None
) -> None:
    network = None
    if model is not None and positions is not None:
        network = network_estimates(model, positions["inputs"], [p for p, _ in game.moves])
    text = page(page_data(game, positions, network, model))
    atomic_write(Path(path), lambda f: f.write(text.encode()))


_TEMPLATE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>@TITLE@</title>
<style>
@STYLE@
body { font: 15px/1.4 sans-serif; margin: 16px; color: #1e1e1e; }
h1 { font-size: 17px; margin: 0 0 10px; }
#main { display: flex; gap: 24px; align-items: flex-start; flex-wrap: wrap; }
.cell.next::before { content: ""; position: absolute; inset: 0; border: 3px solid #141414;
  z-index: 2; }
#controls { margin: 10px 0; }
button { font-size: 15px; min-width: 44px; }
table { border-collapse: collapse; }
td, th { padding: 2px 8px; text-align: left; }
.bar { display: inline-block; height: 10px; background: #555; vertical-align: middle; }
#top li { font-family: monospace; }
.muted { color: #777; }
</style>
</head>
<body>
<h1 id="title">@TITLE@</h1>
<div id="controls">
  <button id="first" title="first position (Home)">|&#x25C0;</button>
  <button id="prev" title="back one move (left arrow)">&#x25C0;</button>
  <button id="next" title="forward one move (right arrow)">&#x25B6;</button>
  <button id="last" title="final position (End)">&#x25B6;|</button>
  <span id="move"></span>
  <label id="heat-choice"> heat map:
    <select id="heat"><option value="search">search policy</option>
    <option value="network">network policy</option><option value="none">none</option></select>
  </label>
</div>
<div id="main">
  <div id="board" class="board"></div>
  <div id="side">
    <p id="to-move"></p>
    <table id="values"><thead><tr><th>seat</th><th class="seat-name">player</th><th>score</th>
      <th>value target</th><th class="net">network value</th></tr></thead><tbody></tbody></table>
    <p id="policy-title">search policy, highest shares:</p>
    <ol id="top"></ol>
    <div id="trays"></div>
  </div>
</div>
<script type="application/json" id="game-data">@DATA@</script>
<script>
@SCRIPT@
</script>
<script>
"use strict";
const game = JSON.parse(document.getElementById("game-data").textContent);
const dim = game.dim, total = game.moves.length;
const board = KorvexBoard.create(document.getElementById("board"), dim);
const cells = board.cells;
const heatSelect = document.getElementById("heat");
if (!game.net_policy) heatSelect.querySelector('option[value="network"]').remove();
if (!game.policy) heatSelect.querySelector('option[value="search"]').remove();
if (!game.net_value) document.querySelectorAll(".net").forEach(e => e.remove());
if (!game.seats) document.querySelectorAll(".seat-name").forEach(e => e.remove());
const body = document.querySelector("#values tbody");
for (let p = 0; p < 4; p++) {
  const row = document.createElement("tr");
  row.dataset.seat = p;
  row.innerHTML = '<td><span class="swatch" style="background:' + game.colours[p + 1] +
    '"></span> ' + game.names[p] + '</td>' + (game.seats ? '<td class="seat-name"></td>' : "") +
    '<td class="score"></td><td class="target"></td>' +
    (game.net_value ? '<td class="network"></td>' : "");
  if (game.seats) row.querySelector(".seat-name").textContent = game.seats[p];
  body.appendChild(row);
}
const fmt = v => v.toFixed(3);
const bar = v => '<span class="bar" style="width:' + Math.round(60 * v) + 'px"></span> ' + fmt(v);
let position = 0;

function piecesLeft(k) {
  const left = [0, 1, 2, 3].map(() => new Set(game.shapes.map((_, id) => id)));
  for (const [move, player, piece] of game.pieces_done) if (move < k) left[player].delete(piece);
  return left.map(s => [...s].sort((a, b) => a - b));
}

function show(k) {
  position = Math.max(0, Math.min(total, k));
  const source = heatSelect.value;
  const shares = source === "network" ? game.net_policy : source === "search" ? game.policy : null;
  const current = shares && position < total ? shares[position] : [];
  const heat = new Array(dim * dim).fill(0);
  for (const [t, s] of current) heat[t] = s;
  const view = KorvexBoard.position(dim, game.moves, game.piece_of_move, position);
  KorvexBoard.draw(board, {...view, colours: game.colours, heat,
    last: position > 0 ? game.moves[position - 1][1] : -1});
  cells.forEach((cell, t) => {
    cell.classList.toggle("next", position < total && t === game.moves[position][1]);
  });
  document.getElementById("move").textContent = "position " + position + " of " + total;
  const mover = position < total ? game.moves[position][0] : null;
  document.getElementById("to-move").textContent = mover === null ?
    "game over: payoff " + game.payoff.map(fmt).join(" ") :
    game.names[mover] + " to move, plays row " + Math.floor(game.moves[position][1] / dim) +
    ", column " + (game.moves[position][1] % dim);
  const out = game.out_at.map(at => at !== null && at <= position);
  body.querySelectorAll("tr").forEach(row => {
    const p = Number(row.dataset.seat);
    const score = game.scores_at[position][p];
    row.querySelector(".score").textContent = score + (out[p] ? " (out)" : "");
    const target = game.value && position < total ? game.value[position][p] : game.payoff[p];
    row.querySelector(".target").innerHTML = bar(target);
    const net = row.querySelector(".network");
    if (net) net.innerHTML = position < total ? bar(game.net_value[position][p]) :
      '<span class="muted">-</span>';
  });
  KorvexBoard.trays(document.getElementById("trays"), {
    shapes: game.shapes, left: piecesLeft(position), colours: game.colours,
    names: [0, 1, 2, 3].map(p => game.names[p] + (game.seats ? " (" + game.seats[p] + ")" : "")),
    out, live: null,
  });
  const list = document.getElementById("top");
  list.innerHTML = "";
  document.getElementById("policy-title").textContent = source === "none" || !shares ?
    "" : (source === "network" ? "network" : "search") + " policy, highest shares:";
  [...current].sort((a, b) => b[1] - a[1]).slice(0, 5).forEach(([t, s]) => {
    const item = document.createElement("li");
    item.dataset.tile = t;
    item.textContent = "row " + Math.floor(t / dim) + ", column " + (t % dim) + ": " +
      (100 * s).toFixed(1) + "%";
    list.appendChild(item);
  });
}

document.getElementById("first").onclick = () => show(0);
document.getElementById("prev").onclick = () => show(position - 1);
document.getElementById("next").onclick = () => show(position + 1);
document.getElementById("last").onclick = () => show(total);
heatSelect.onchange = () => show(position);
document.addEventListener("keydown", e => {
  const to = {ArrowLeft: position - 1, ArrowRight: position + 1, Home: 0, End: total}[e.key];
  if (to !== undefined && e.target.tagName !== "SELECT") { e.preventDefault(); show(to); }
});
show(0);
</script>
</body>
</html>
"""
