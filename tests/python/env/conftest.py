"""A real X display for the environments' windows: a private Xvfb (Debian's xvfb)."""

import ctypes
import os
import shutil
import signal
import subprocess

import pytest

PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


@pytest.fixture(scope="session")
def x_server():
    """The display number of an Xvfb that lives as long as the test process.

    Tk keeps its connection to a display until the process ends and ends the
    process when that display goes, so the server outlives every window: the
    kernel stops it when this process ends.
    """
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed (scripts/setup.sh --dev installs it)")
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
        pass_fds=(write,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        preexec_fn=_die_with_parent,
    )
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        server.wait()
        pytest.fail("Xvfb started no display")
    return f":{number}"


@pytest.fixture
def display(x_server, monkeypatch):
    """DISPLAY, pointed at the tests' display for this test only."""
    monkeypatch.setenv("DISPLAY", x_server)
    return x_server
