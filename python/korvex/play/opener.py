"""Opening the page in the user's browser without its token on any command line.

A browser is started with its address as an argument, and every local user
reads every process's arguments (``ps``), while the port is open to every
local user. So the tokened address goes into a file that only the user can
read, in a folder that only the user can enter (under ``$XDG_RUNTIME_DIR``,
which is the user's own, else the system's temporary folder), and the browser
is given that file's path, which tells nothing; the file sends it on to the
address. The file goes once the page has been served, and in any case when
the server stops. (A one-time address would be on the command line too, for
anyone to use before the browser does; a file the browser reads is what only
the user can follow.)
"""

from __future__ import annotations

import html
import os
import shutil
import stat
import tempfile
import threading
from pathlib import Path


def _runtime_dir() -> str | None:
    """``$XDG_RUNTIME_DIR`` if it is a folder of the user's that nobody else can enter."""
    base = os.environ.get("XDG_RUNTIME_DIR") or ""
    if not os.path.isabs(base):
        return None
    try:
        info = os.stat(base)
    except OSError:
        return None
    private = stat.S_ISDIR(info.st_mode) and not info.st_mode & (stat.S_IRWXG | stat.S_IRWXO)
    return base if private and info.st_uid == os.geteuid() else None


class Opener:
    """A private file that leads the browser to ``address``; ``open`` starts the browser."""

    def __init__(self, address: str) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="korvex-play-", dir=_runtime_dir()))
        self.path = self.folder / "open.html"
        shown = html.escape(address, quote=True)
        text = (
            '<!DOCTYPE html>\n<meta charset="utf-8">\n<title>korvex play</title>\n'
            f'<meta http-equiv="refresh" content="0; url={shown}">\n'
            f'<p><a href="{shown}">korvex play</a></p>\n'
        )
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        with os.fdopen(os.open(self.path, flags, 0o600), "w", encoding="utf-8") as f:
            f.write(text)

    def open(self) -> None:
        import webbrowser

        # A browser can take a while to start: the server answers meanwhile.
        threading.Thread(target=webbrowser.open, args=(self.path.as_uri(),), daemon=True).start()

    def remove(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)
