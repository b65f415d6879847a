"""One progress line on standard error, drawn only when it is a terminal."""

from __future__ import annotations

import sys
import time


def _clock(seconds: float) -> str:
    seconds = int(seconds)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class Progress:
    """``update`` redraws at most every ``interval`` seconds; ``message`` prints above the bar."""

    def __init__(self, total: int, stream=None, enabled: bool | None = None, interval: float = 0.2):
        self.stream = stream if stream is not None else sys.stderr
        if enabled is None:
            isatty = getattr(self.stream, "isatty", None)
            enabled = bool(isatty and isatty())
        self.enabled = enabled
        self.total = max(1, total)
        self.interval = interval
        self.start = time.monotonic()
        self._last = 0.0
        self._line = ""

    def _draw(self, line: str) -> None:
        pad = max(0, len(self._line) - len(line))
        self.stream.write("\r" + line + " " * pad)
        self.stream.flush()
        self._line = line

    def update(self, done: int, text: str = "", force: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if not force and now - self._last < self.interval:
            return
        self._last = now
        width = 20
        filled = min(width, int(width * done / self.total))
        bar = "#" * filled + "." * (width - filled)
        line = f"[{bar}] {done}/{self.total} {text}  {_clock(now - self.start)}"
        self._draw(line)

    def message(self, text: str) -> None:
        if self.enabled and self._line:
            self.stream.write("\r" + " " * len(self._line) + "\r")
            self._line = ""
        print(text, file=self.stream, flush=True)

    def close(self) -> None:
        if self.enabled and self._line:
            self.stream.write("\n")
            self.stream.flush()
            self._line = ""
