"""What the process table says about a command under test."""

import sys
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


def foreground(command):
    """``command`` started with Ctrl-C at its default, whatever the test runner ignores."""
    return [sys.executable, "-c", _FOREGROUND, *command]
