"""Progress: a bar on a terminal, plain lines now and then anywhere else."""

import io

from korvex.runtime.progress import Progress


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_lines_when_not_a_terminal():
    """After 10 s, then every fifth of the time so far (10 s to a minute apart); one at the end."""
    out, clock = io.StringIO(), Clock()
    progress = Progress("positions", desc="selfplay", stream=out, clock=clock)
    times = [5, 11, 15, 22, 120, 150, 185, 600, 630, 661]
    for t in times:
        clock.now = 1000.0 + t
        progress.update(10 * t, total=None if t < 100 else 10_000, games=f"{t // 100}/8")
    lines = out.getvalue().splitlines()
    assert lines == [
        "selfplay: 110 positions [00:11, 10.0 positions/s]; games 0/8",
        "selfplay: 220 positions [00:22, 10.0 positions/s]; games 0/8",
        "selfplay: 1200/10000 positions [02:00, ETA 14:40, 10.0 positions/s]; games 1/8",
        "selfplay: 1500/10000 positions [02:30, ETA 14:10, 10.0 positions/s]; games 1/8",
        "selfplay: 1850/10000 positions [03:05, ETA 13:35, 10.0 positions/s]; games 1/8",
        "selfplay: 6000/10000 positions [10:00, ETA 06:40, 10.0 positions/s]; games 6/8",
        "selfplay: 6610/10000 positions [11:01, ETA 05:39, 10.0 positions/s]; games 6/8",
    ]
    progress.message("a worker died")
    progress.close()
    assert out.getvalue().splitlines()[-2:] == [
        "a worker died",
        "selfplay: 6610/10000 positions [11:01, ETA 05:39, 10.0 positions/s]; games 6/8",
    ]


def test_disabled_prints_messages_only():
    out = Terminal()
    progress = Progress("games", total=4, stream=out, enabled=False)
    progress.update(2, random="0.50")
    progress.message("interrupted")
    progress.close()
    assert out.getvalue() == "interrupted\n"


def test_figures_named_like_the_count_are_shown_as_figures():
    """A match's opponents are figures by their names, which may be anything."""
    out, clock = io.StringIO(), Clock()
    progress = Progress("games", total=8, stream=out, clock=clock)
    clock.now += 11
    progress.update(2, figures={"n": "0.50", "total": "0.25"})
    assert progress.figures == {"n": "0.50", "total": "0.25"}
    assert (progress.n, progress.total) == (2, 8)
    assert "n 0.50" in out.getvalue() and "total 0.25" in out.getvalue()


def test_bar_on_a_terminal_shows_count_rate_eta_and_figures():
    out = Terminal()
    progress = Progress("positions", stream=out)
    progress.update(40, games="0/4")
    progress.update(50, total=200, games="1/4")
    progress.message("note")
    progress.close()
    text = out.getvalue()
    last = text.split("\r")[-1].strip()
    assert last.startswith(" 25%|") or last.startswith("25%|")
    assert "50/200 [" in last and "positions/s, games 1/4]" in last
    assert text.startswith("\r0 positions [") and "note\n" in text
