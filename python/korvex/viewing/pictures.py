"""Pictures of a recorded game with Pillow: the final board, and the game as an animated PNG.

A picture has a title (where the game comes from, its id and the board side),
the board with the last move marked, and a legend with each player's colour,
score and payoff. Small boards are drawn with larger tiles, so that a picture
is never smaller than ``MIN_BOARD`` pixels across its board.
"""

from __future__ import annotations

import io
import math
import os
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

from korvex.game.pieces import walk
from korvex.runtime.files import atomic_write

COLOURS = (
    (245, 245, 245),  # empty
    (215, 48, 39),  # player 0, red
    (44, 110, 200),  # player 1, blue
    (240, 190, 30),  # player 2, yellow
    (60, 160, 70),  # player 3, green
)
NAMES = ("red", "blue", "yellow", "green")
GRID = (190, 190, 190)
BACKGROUND = (255, 255, 255)
INK = (30, 30, 30)
MARK = (20, 20, 20)
OUTLINE = (40, 40, 40)  # the edge around each laid piece
MIN_BOARD = 400  # pixels across the board when the tile size is chosen automatically
MARGIN = 12
FONT_SIZE = 15
LINE = 20  # pixels per line of text


def tile_size(dim: int, cell: int | None) -> int:
    """``cell`` if given; otherwise the smallest size that makes the board MIN_BOARD across."""
    return cell if cell is not None else max(8, math.ceil((MIN_BOARD - 1) / dim) - 1)


class GamePicture:
    """Draws the positions of one game; ``frame(k)`` is the board after its first k moves."""

    def __init__(self, game, cell: int | None = None) -> None:
        self.game = game
        self.cell = tile_size(game.dim, cell)
        self.font = ImageFont.load_default(size=FONT_SIZE)
        self.board_px = game.dim * (self.cell + 1) + 1
        self.piece_of_move = walk(game.dim, [t for _, t in game.moves]).piece_of_move()
        self.legend = [
            f"player {p} ({NAMES[p]}): score {game.scores[p]}, payoff {game.payoff[p]:.3g}"
            for p in range(4)
        ]
        text_px = max(self._width(t) for t in [self.title(), *self.legend]) + 2 * LINE
        self.width = max(self.board_px, text_px) + 2 * MARGIN
        self.board_top = MARGIN + 2 * LINE
        self.height = self.board_top + self.board_px + MARGIN + 4 * LINE + MARGIN

    def _width(self, text: str) -> int:
        return int(math.ceil(self.font.getlength(text)))

    def title(self) -> str:
        source = self.game.source
        where = source.parent if source.suffix else source
        return f"{where}: game {self.game.game}, {self.game.dim}x{self.game.dim} board"

    def frame(self, moves: int | None = None) -> Image.Image:
        game = self.game
        moves = len(game.moves) if moves is None else moves
        image = Image.new("RGB", (self.width, self.height), BACKGROUND)
        draw = ImageDraw.Draw(image)
        draw.text((MARGIN, MARGIN), self.title(), fill=INK, font=self.font)
        draw.text(
            (MARGIN, MARGIN + LINE), f"move {moves} of {len(game.moves)}", fill=INK, font=self.font
        )
        left = (self.width - self.board_px) // 2
        top = self.board_top
        step = self.cell + 1
        draw.rectangle((left, top, left + self.board_px - 1, top + self.board_px - 1), fill=GRID)
        owners = game.owners(moves)
        for r in range(game.dim):
            for c in range(game.dim):
                x, y = left + 1 + c * step, top + 1 + r * step
                draw.rectangle(
                    (x, y, x + self.cell - 1, y + self.cell - 1), fill=COLOURS[owners[r, c]]
                )
        self._outline(draw, left, top, moves)
        if moves:
            r, c = divmod(game.moves[moves - 1][1], game.dim)
            x, y = left + 1 + c * step, top + 1 + r * step
            inset = max(1, self.cell // 4)
            draw.ellipse(
                (x + inset, y + inset, x + self.cell - 1 - inset, y + self.cell - 1 - inset),
                outline=MARK,
                width=max(1, self.cell // 8),
            )
        y = top + self.board_px + MARGIN
        for p, text in enumerate(self.legend):
            swatch = LINE - 6
            draw.rectangle(
                (MARGIN, y + 3, MARGIN + swatch, y + 3 + swatch), fill=COLOURS[p + 1], outline=INK
            )
            draw.text((MARGIN + LINE + 4, y + 2), text, fill=INK, font=self.font)
            y += LINE
        return image

    def _outline(self, draw: ImageDraw.ImageDraw, left: int, top: int, moves: int) -> None:
        """A dark edge along every side where a laid piece meets another piece, an empty
        square or the board's rim, drawn over the grid line there."""
        dim, step = self.game.dim, self.cell + 1
        piece = [-1] * (dim * dim)
        for i in range(moves):
            piece[self.game.moves[i][1]] = self.piece_of_move[i]
        width = max(2, self.cell // 10)
        for t, number in enumerate(piece):
            if number < 0:
                continue
            r, c = divmod(t, dim)
            x, y = left + c * step, top + r * step  # the grid line before the square
            for dr, dc, box in (
                (-1, 0, (x, y, x + step, y + width - 1)),
                (1, 0, (x, y + step - width + 1, x + step, y + step)),
                (0, -1, (x, y, x + width - 1, y + step)),
                (0, 1, (x + step - width + 1, y, x + step, y + step)),
            ):
                rr, cc = r + dr, c + dc
                if not (0 <= rr < dim and 0 <= cc < dim) or piece[rr * dim + cc] != number:
                    draw.rectangle(box, fill=OUTLINE)

    def tile_centre(self, tile: int) -> tuple[int, int]:
        """Pixel coordinates (x, y) of a tile's centre; for tests and image maps."""
        r, c = divmod(tile, self.game.dim)
        left = (self.width - self.board_px) // 2
        step = self.cell + 1
        return left + 1 + c * step + self.cell // 2, self.board_top + 1 + r * step + self.cell // 2


def _save(image_bytes: bytes, path: str | os.PathLike) -> None:
    atomic_write(Path(path), lambda f: f.write(image_bytes))


def write_png(game, path: str | os.PathLike, cell: int | None = None) -> None:
    buffer = io.BytesIO()
    GamePicture(game, cell).frame().save(buffer, format="PNG", optimize=True)
    _save(buffer.getvalue(), path)


def write_animation(
    game, path: str | os.PathLike, cell: int | None = None, delay_ms: int = 60
) -> None:
    """An APNG: the empty board, then one frame per move, the last held for two seconds.

    The final board is the file's default image, which viewers without
    animation show; it is not one of the animation's frames.
    """
    picture = GamePicture(game, cell)
    frames = [picture.frame(k) for k in range(len(game.moves) + 1)]
    durations = [delay_ms] * (len(frames) - 1) + [2000]
    buffer = io.BytesIO()
    picture.frame().save(
        buffer,
        format="PNG",
        save_all=True,
        append_images=frames,
        default_image=True,
        duration=durations,
        loop=0,
        disposal=0,  # keep: each frame is drawn over the last
        blend=0,  # source: a frame's region replaces what was there
    )
    _save(buffer.getvalue(), path)
