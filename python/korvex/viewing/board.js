// The board and the pieces as the game page and `korvex play` draw them.
//
// create(container, dim) lays out dim x dim cells; draw(board, view) paints a
// position: each square in its owner's colour, a heavier edge wherever two
// squares of different pieces (or a piece and an empty square) meet, the last
// move ringed, and a heat map of shares with their percentages over the empty
// squares. trays() draws each seat's remaining pieces. Every cell keeps
// data-tile, data-owner and data-share, which tests read.
"use strict";
const KorvexBoard = (() => {
  function create(container, dim) {
    container.style.gridTemplateColumns = "repeat(" + dim + ", 1fr)";
    container.innerHTML = "";
    const cells = [];
    for (let t = 0; t < dim * dim; t++) {
      const cell = document.createElement("div");
      cell.className = "cell";
      cell.dataset.tile = t;
      cell.dataset.owner = -1;
      cell.title = "row " + Math.floor(t / dim) + ", column " + (t % dim);
      const heat = document.createElement("div");
      heat.className = "heat";
      cell.appendChild(heat);
      const pct = document.createElement("span");
      pct.className = "pct";
      cell.appendChild(pct);
      container.appendChild(cell);
      cells.push(cell);
    }
    return {dim, cells};
  }

  // The owner and piece number of every tile after the first `upto` moves.
  function position(dim, moves, pieceOfMove, upto) {
    const owners = new Array(dim * dim).fill(-1);
    const groups = new Array(dim * dim).fill(-1);
    for (let i = 0; i < upto; i++) {
      owners[moves[i][1]] = moves[i][0];
      groups[moves[i][1]] = pieceOfMove ? pieceOfMove[i] : -1;
    }
    return {owners, groups};
  }

  // view: owners, groups (piece number per tile, -1 empty), colours (empty first),
  // last (tile or -1), heat (share per tile, or null).
  function draw(board, view) {
    const dim = board.dim;
    const heat = view.heat;
    const top = heat ? Math.max(0, ...heat) : 0;
    board.cells.forEach((cell, t) => {
      const owner = view.owners[t], group = view.groups[t];
      const r = Math.floor(t / dim), c = t % dim;
      const differs = (rr, cc) => rr < 0 || cc < 0 || rr >= dim || cc >= dim ||
        view.groups[rr * dim + cc] !== group;
      cell.dataset.owner = owner;
      cell.style.background = view.colours[owner + 1];
      const edged = owner >= 0 && group >= 0;
      cell.classList.toggle("et", edged && differs(r - 1, c));
      cell.classList.toggle("eb", edged && differs(r + 1, c));
      cell.classList.toggle("el", edged && differs(r, c - 1));
      cell.classList.toggle("er", edged && differs(r, c + 1));
      cell.classList.toggle("last", t === view.last);
      // A square laid since the shares were taken shows its owner, not the heat.
      const share = heat && owner < 0 ? heat[t] : 0;
      cell.dataset.share = share;
      cell.firstChild.style.opacity = top > 0 ? (0.75 * share / top).toFixed(3) : 0;
      cell.lastChild.textContent = share >= 0.05 ? Math.round(100 * share) + "%" : "";
    });
  }

  const SVG = "http://www.w3.org/2000/svg";

  // One piece as a small picture: squares of `size` pixels in `colour`.
  function piece(squares, colour, size) {
    const rows = 1 + Math.max(...squares.map(s => s[0]));
    const cols = 1 + Math.max(...squares.map(s => s[1]));
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("width", cols * size + 1);
    svg.setAttribute("height", rows * size + 1);
    svg.classList.add("piece");
    for (const [r, c] of squares) {
      const rect = document.createElementNS(SVG, "rect");
      rect.setAttribute("x", c * size + 0.5);
      rect.setAttribute("y", r * size + 0.5);
      rect.setAttribute("width", size);
      rect.setAttribute("height", size);
      rect.setAttribute("fill", colour);
      rect.setAttribute("stroke", "#1e1e1e");
      rect.setAttribute("stroke-width", "0.6");
      svg.appendChild(rect);
    }
    return svg;
  }

  // t: shapes (squares by piece id), left (each seat's piece ids), colours, names, out
  // (bools, or null), live (ids the piece being laid can still become, or null) and
  // liveSeat (whose pieces `live` is about); seats (which to draw, all four if absent);
  // indexed (data-piece is a piece's index in its seat's remaining pieces, not its id).
  function trays(container, t) {
    container.innerHTML = "";
    for (const p of t.seats || [0, 1, 2, 3]) {
      const row = document.createElement("div");
      row.className = "tray";
      row.dataset.seat = p;
      const label = document.createElement("div");
      label.className = "tray-name";
      const out = t.out && t.out[p];
      label.textContent = t.names[p] + " (" + t.left[p].length + " left)" + (out ? ", out" : "");
      row.classList.toggle("out", Boolean(out));
      row.appendChild(label);
      const pieces = document.createElement("div");
      pieces.className = "tray-pieces";
      t.left[p].forEach((id, index) => {
        const svg = piece(t.shapes[id], t.colours[p + 1], 7);
        svg.dataset.piece = t.indexed ? index : id;
        svg.dataset.id = id;
        if (t.live && p === t.liveSeat) svg.classList.toggle("dead", !t.live.includes(id));
        pieces.appendChild(svg);
      });
      row.appendChild(pieces);
      container.appendChild(row);
    }
  }

  return {create, position, draw, piece, trays};
})();
