"""Commands under test as real processes: their sessions, and Ctrl-C as a terminal sends it."""

import contextlib
import os
import signal
import subprocess
import sys
import time
from pathlib import Path


def session_processes(sid):
    """The live (not zombie) processes of session ``sid``."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                found.append(int(entry.name))
    return found


# An ignored signal stays ignored across exec, and Python keeps it so: a test
# runner started in the background by a shell without job control (`cmd &` in
# a script) ignores SIGINT, and so would every command it starts. A terminal's
# foreground job has Ctrl-C at its default, so the command is run as that.
_FOREGROUND = (
    "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
    "os.execv(sys.argv[1], sys.argv[1:])"
)


def korvex(*args, timeout=240):
    """``python -m korvex ARGS`` run to its end, its output captured as text."""
    return subprocess.run(
        [sys.executable, "-m", "korvex", *args], capture_output=True, text=True, timeout=timeout
    )


def foreground(command):
    """``command`` started with Ctrl-C at its default, whatever the test runner ignores."""
    return [sys.executable, "-c", _FOREGROUND, *command]


def interrupt(command, started, processes, settle=0.0):
    """Runs ``command`` as a foreground job in a session of its own until ``started()`` (at
    most two minutes), checks it has ``processes`` live processes at least, and sends Ctrl-C
    to the whole group as a terminal does. Returns (stdout, stderr) once it has ended with
    exit code 130 and no traceback, and no process of its session is left, waiting up to
    ``settle`` seconds for one that leaves a moment after the command.
    """
    process = subprocess.Popen(
        foreground(command),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )  # fmt: skip
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not started():
            time.sleep(0.05)
        assert len(session_processes(process.pid)) >= processes
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 130, stderr
    assert "Traceback" not in stderr
    deadline = time.monotonic() + settle
    while session_processes(process.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert session_processes(process.pid) == []
    return stdout, stderr


def interrupt_selfplay(command, out, processes):
    """``interrupt`` for a self-play command writing to ``out``, once two games are in its
    shards. Returns the manifest once every file left in ``out`` is whole: the network, the
    manifest and exactly the shards it lists (and the folder's lock), with the run marked
    interrupted.
    """
    from korvex.selfplay import shards as data

    def started():
        manifest = data.read_manifest(out) if (out / data.MANIFEST).exists() else None
        return manifest is not None and manifest["games"] >= 2

    stdout, _ = interrupt(command, started, processes)
    assert stdout.splitlines()[0].endswith(" (interrupted)")
    manifest = data.read_manifest(out)
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [".lock", "manifest.json", "network.pt"] + [s["file"] for s in manifest["shards"]]
    )
    assert manifest["runs"][0]["interrupted"] is True
    return manifest


HOLD = (
    "import sys; from korvex.runtime import folders\n"
    "with folders.locked(sys.argv[1], sys.argv[2]):\n"
    "    print('held', flush=True); sys.stdin.read()\n"
)


@contextlib.contextmanager
def held_by_another_process(directory, command):
    """``directory``'s lock, held by a process of its own as ``korvex COMMAND`` would."""
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLD, str(directory), command],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        assert holder.stdout.readline() == "held\n"
        yield holder.pid
    finally:
        holder.stdin.close()
        holder.wait(10)
