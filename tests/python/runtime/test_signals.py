"""Signals held over a block reach the process even when another thread takes them."""

import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from korvex.matches import evaluate
from korvex.matches import records as matches
from korvex.runtime import child
from korvex.runtime.signals import interruptible, signals_held, uninterrupted
from processes import foreground


class Stop(Exception):
    pass


def _raise_stop(signum, frame):
    raise Stop(signum)


@contextlib.contextmanager
def bystander():
    """A thread that does not block any signal, as torch's thread pools in the parent."""
    done = threading.Event()
    thread = threading.Thread(target=done.wait)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()


@contextlib.contextmanager
def handler(sig, action):
    old = signal.signal(sig, action)
    try:
        yield
    finally:
        signal.signal(sig, old)


def send_to_process(sig):
    """Sends ``sig`` to the whole process and waits until some thread has taken it."""
    os.kill(os.getpid(), sig)
    deadline = time.monotonic() + 10
    while sig in signal.sigpending() and time.monotonic() < deadline:
        time.sleep(0.01)
    for _ in range(20):  # the main thread runs the handler between these steps
        time.sleep(0.005)


HOLDERS = {
    "signals_held": signals_held,
    "spawning": child.spawning,
}


@pytest.mark.parametrize(
    ("holder", "sig", "action", "expected"),
    [
        ("signals_held", signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
        ("signals_held", signal.SIGTERM, _raise_stop, Stop),
        ("spawning", signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
    ],
)
def test_a_signal_taken_by_another_thread_waits_for_the_end_of_the_block(
    holder, sig, action, expected
):
    finished = []
    with bystander(), handler(sig, action):
        with pytest.raises(expected), HOLDERS[holder]():
            send_to_process(sig)
            finished.append(True)
        assert finished == [True]
        assert signal.getsignal(sig) is action
        assert sig not in signal.pthread_sigmask(signal.SIG_BLOCK, set())


@pytest.mark.parametrize("holder", HOLDERS)
def test_an_ignored_signal_held_over_a_block_stays_ignored(holder):
    with bystander(), handler(signal.SIGINT, signal.SIG_IGN):
        with HOLDERS[holder]():
            send_to_process(signal.SIGINT)
        send_to_process(signal.SIGINT)
        assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN


def test_sigterm_ends_an_interruptible_block_as_ctrl_c_does_and_not_its_cleanup():
    with handler(signal.SIGTERM, signal.SIG_DFL), handler(signal.SIGINT, _raise_stop):
        with pytest.raises(KeyboardInterrupt), interruptible():
            signal.raise_signal(signal.SIGTERM)
        with uninterrupted():
            signal.raise_signal(signal.SIGTERM)  # ignored: the default would end the run
            signal.raise_signal(signal.SIGINT)
        assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


def test_where_no_handler_can_be_set_the_signals_are_left_as_they_are():
    """Off the main thread (a caller's own thread running a command) no handler can be set,
    and an ignored SIGTERM stays ignored, as whoever started the process asked."""
    raised = []

    def off_the_main_thread():
        try:
            with interruptible(), uninterrupted():
                pass
        except BaseException as e:
            raised.append(e)

    thread = threading.Thread(target=off_the_main_thread)
    thread.start()
    thread.join()
    assert raised == []
    with handler(signal.SIGTERM, signal.SIG_IGN), interruptible():
        assert signal.getsignal(signal.SIGTERM) is signal.SIG_IGN
        send_to_process(signal.SIGTERM)


def test_spawning_restores_the_thread_settings_before_a_held_ctrl_c_arrives(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "7")
    monkeypatch.delenv("MKL_NUM_THREADS", raising=False)
    seen = []

    def note_the_settings(signum, frame):
        seen.append((os.environ.get("OMP_NUM_THREADS"), os.environ.get("MKL_NUM_THREADS")))
        raise Stop(signum)

    # The Ctrl-C goes to the whole process, as a terminal's does: any thread of the test
    # runner may take it, and its handler runs on the main thread a moment after.
    with handler(signal.SIGINT, note_the_settings), pytest.raises(Stop):
        with child.spawning(single_threaded=True):
            assert os.environ["MKL_NUM_THREADS"] == "1"
            os.kill(os.getpid(), signal.SIGINT)  # pending until the block ends
        delivered()
    assert seen == [("7", None)]


def delivered(timeout=10.0):
    """Waits for a signal's handler to run (and raise) on the main thread."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.001)
    raise AssertionError("the signal was never delivered")


def test_a_command_under_test_gets_ctrl_c_even_when_the_test_runner_ignores_it():
    code = "import signal as s; print(s.getsignal(s.SIGINT) is s.default_int_handler)"
    probe = [sys.executable, "-c", code]
    with handler(signal.SIGINT, signal.SIG_IGN):  # as after `pytest &` in a script
        ignored = subprocess.run(probe, capture_output=True, text=True, check=True)
        started = subprocess.run(foreground(probe), capture_output=True, text=True, check=True)
    assert (ignored.stdout, started.stdout) == ("False\n", "True\n")


def test_an_eval_interrupted_as_a_game_is_recorded_reports_the_games_in_its_file(
    tmp_path, monkeypatch
):
    write = matches.MatchWriter.write

    def interrupted_write(self, record):  # the Ctrl-C lands between counting and writing
        signal.raise_signal(signal.SIGINT)
        return write(self, record)

    monkeypatch.setattr(matches.MatchWriter, "write", interrupted_write)
    options = evaluate.EvalOptions(
        "random", ["greedy"], games=4, dim=5, out=str(tmp_path), workers=1, progress=False
    )
    with handler(signal.SIGINT, signal.default_int_handler):
        report = evaluate.run_eval(options, log=lambda line: None)
    recorded = list(matches.read_matches(tmp_path / matches.FILE))
    assert report.interrupted
    assert report.games == len(recorded) == 1
