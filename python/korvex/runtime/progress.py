"""Progress of a long command on standard error.

On a terminal it is a tqdm bar fitted to the terminal's width (count, rate,
ETA and a few named figures beside them). Anywhere else (a pipe, a log file,
nohup) a bar's carriage returns would be noise, so it is one plain line now
and then: every 10 seconds in the first minute, then less often, at most every
minute, and a last line when it closes.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Mapping

from tqdm import tqdm

# With a total: the share, a bar, the count, the times and the rate with its
# unit (tqdm's own format turns a slow rate into seconds per item, which reads
# badly with a unit of several letters). The command's name is left out of the
# bar, so that an 80-column terminal holds the figures too.
_BAR_FORMAT = (
    "{percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} "
    "[{elapsed}<{remaining}, {rate_noinv_fmt}{postfix}]"
)
_OPEN_FORMAT = "{n_fmt}{unit} [{elapsed}, {rate_noinv_fmt}{postfix}]"  # no total yet


def _log_interval(elapsed: float) -> float:
    return min(60.0, max(10.0, elapsed / 5))


class Progress:
    """``update(n, total=..., **figures)`` with ``n`` counted in ``unit``.

    ``total`` may be unknown (None) at first and set or refined by any update;
    ``figures`` are shown beside the count (``games="3/32"``). ``enabled``
    None draws the bar on a terminal and logs lines elsewhere; False prints
    nothing but messages. ``message`` prints a line without breaking the bar.
    """

    def __init__(
        self,
        unit: str,
        total: int | None = None,
        desc: str | None = None,
        stream=None,
        enabled: bool | None = None,
        clock=time.monotonic,
    ) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.unit = unit
        self.desc = desc
        self.total = total
        self.enabled = enabled is not False
        isatty = getattr(self.stream, "isatty", None)
        self.bar_mode = enabled is True or (enabled is None and bool(isatty and isatty()))
        self._clock = clock
        self.start = clock()
        self._next_log = self.start + _log_interval(0.0)
        self.n = 0
        self.figures: dict[str, object] = {}
        self._bar = None
        if self.enabled and self.bar_mode:
            self._bar = tqdm(
                total=total,
                unit=" " + unit,
                file=self.stream,
                dynamic_ncols=True,
                bar_format=_BAR_FORMAT if total else _OPEN_FORMAT,
                mininterval=0.2,
                smoothing=0.1,
                leave=True,
            )

    def update(
        self,
        n: int,
        total: int | None = None,
        figures: Mapping[str, object] | None = None,
        **more: object,
    ) -> None:
        """The count so far; ``figures`` (or ``more``) shown beside it, by name. Names
        that are not the caller's own (the opponents of a match) go in ``figures``."""
        self.n = n
        if total is not None:
            self.total = total
        self.figures.update(figures or {})
        self.figures.update(more)
        if not self.enabled:
            return
        if self._bar is not None:
            if total is not None and self._bar.total != total:
                self._bar.total = total
                self._bar.bar_format = _BAR_FORMAT
            self._bar.set_postfix_str(self._figures_text(), refresh=False)
            self._bar.update(n - self._bar.n)
            return
        now = self._clock()
        if now >= self._next_log:
            self._log(now)
            self._next_log = now + _log_interval(now - self.start)

    def line(self, now: float | None = None) -> str:
        """The plain log line: count, total, elapsed, ETA, rate and the figures."""
        now = self._clock() if now is None else now
        elapsed = max(now - self.start, 1e-9)
        rate = self.n / elapsed
        parts = [f"{self.n}/{self.total}" if self.total else str(self.n)]
        parts[0] += f" {self.unit}"
        spent = tqdm.format_interval(elapsed)
        if self.total and rate > 0 and self.n < self.total:
            spent += f", ETA {tqdm.format_interval((self.total - self.n) / rate)}"
        parts.append(f"[{spent}, {rate:.1f} {self.unit}/s]")
        head = f"{self.desc}: " if self.desc else ""
        figures = self._figures_text()
        return head + " ".join(parts) + (f"; {figures}" if figures else "")

    def _figures_text(self) -> str:
        return ", ".join(f"{key} {value}" for key, value in self.figures.items())

    def _log(self, now: float) -> None:
        print(self.line(now), file=self.stream, flush=True)

    def message(self, text: str) -> None:
        if self._bar is not None:
            self._bar.write(text, file=self.stream)
        else:
            print(text, file=self.stream, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.set_postfix_str(self._figures_text(), refresh=False)
            self._bar.close()
            self._bar = None
        elif self.enabled and self.n:
            self._log(self._clock())
            self.enabled = False
