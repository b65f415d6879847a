"""The environment's pictures: the board as text, as an RGB array, and in a window."""

from __future__ import annotations

import time
from pathlib import Path

import numpy as np

from korvex.game import Game

RENDER_MODES = ("human", "rgb_array", "ansi")
RENDER_FPS = 10


class Renderer:
    """What an environment's ``render`` gives in ``mode``: the text, the array, or None
    when the picture goes to the window (opened at once) or ``mode`` is None."""

    def __init__(self, mode: str | None) -> None:
        if mode is not None and mode not in RENDER_MODES:
            raise ValueError(f"render_mode must be human, rgb_array, ansi or None, got {mode!r}")
        self.mode = mode
        self._window = Window("korvex") if mode == "human" else None

    def render(self, game: Game, mover: str):
        if self.mode is None:
            return None
        if self.mode == "ansi":
            return text(game, mover)
        rgb = picture(game)
        if self._window is None:
            return rgb
        self._window.show(rgb)
        return None

    def shown(self, game: Game, mover: str) -> None:
        """Draws the game in the window, if there is one: after every move."""
        if self._window is not None:
            self.render(game, mover)

    def close(self) -> None:
        if self._window is not None:
            self._window.close()


def text(game: Game, mover: str) -> str:
    scores = " ".join(str(s) for s in game.scores())
    state = "over" if game.is_terminal() else f"{mover} to move"
    return f"{game}scores {scores}; {state}\n"


def picture(game: Game) -> np.ndarray:
    """``uint8 (height, width, 3)``: the board as the game viewer draws it."""
    from korvex.viewing.pictures import GamePicture
    from korvex.viewing.show import RecordedGame

    recorded = RecordedGame(
        0, game.dim, game.history, tuple(game.payoff()), tuple(game.scores()), Path("korvex env")
    )
    return np.asarray(GamePicture(recorded).frame().convert("RGB"))


class Window:
    """A window on the X display showing the latest picture, at most ``fps`` a second.

    Opened at once, so that an environment without a display fails when it is made
    rather than at its first move.
    """

    def __init__(self, title: str, fps: int = RENDER_FPS) -> None:
        try:
            import tkinter

            root = tkinter.Tk()
        except ImportError as e:
            raise RuntimeError(
                f"render_mode 'human' needs tkinter, which this Python lacks ({e}); "
                "use 'rgb_array' or 'ansi'"
            ) from None
        except tkinter.TclError as e:
            raise RuntimeError(
                f"render_mode 'human' needs a display ({e}); use 'rgb_array' or 'ansi'"
            ) from None
        root.title(title)
        self._root: tkinter.Tk | None = root
        self._label = tkinter.Label(root)
        self._label.pack()
        # Tk shows a PhotoImage only while Python holds it.
        self._image: tkinter.PhotoImage | None = None
        self._period = 1.0 / fps
        self._shown = 0.0

    def show(self, rgb: np.ndarray) -> None:
        """Draws ``rgb``; nothing once the window is closed, by ``close`` or by its user."""
        import tkinter

        if self._root is None:
            return
        height, width = rgb.shape[:2]
        ppm = b"P6 %d %d 255\n" % (width, height) + np.ascontiguousarray(rgb).tobytes()
        wait = self._shown + self._period - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        try:
            image = tkinter.PhotoImage(master=self._root, data=ppm, format="PPM")
            self._label.configure(image=image)
            self._image = image
            self._root.update()
        except tkinter.TclError:  # its user closed it: the game goes on unseen
            self._root = None
        self._shown = time.monotonic()

    def close(self) -> None:
        root, self._root = getattr(self, "_root", None), None  # None: made without one
        if root is not None:
            try:
                root.destroy()
            except Exception:  # the display is gone: so is the window
                pass

    def __del__(self) -> None:
        self.close()
