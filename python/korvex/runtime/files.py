"""Files written whole or not at all, and private folders.

A file is written to a temporary name in its own directory and renamed into
place, with Ctrl-C and SIGTERM held off meanwhile, so an interrupted command
leaves the old file or the new one, never a part of either.
"""

from __future__ import annotations

import contextlib
import datetime as _dt
import errno
import json
import os
import shutil
import stat
import tempfile
from pathlib import Path

from korvex.runtime.errors import not_a_directory, reason
from korvex.runtime.folders import read_regular, sync_folder
from korvex.runtime.signals import signals_held


def current_umask() -> int:
    """The process's umask, read without changing it where the system allows."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _file_mode(path: Path) -> int:
    """The mode a rewritten file gets: the old file's, or what the umask allows a new one."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        return 0o666 & ~current_umask()


def atomic_write(path: Path, write) -> None:
    """Writes through ``write(file)`` to a temporary name, then renames it into place.

    The file ends with the mode a plain ``open(path, "w")`` would give it: an
    existing file's mode is kept, a new file follows the umask. Once this
    returns, the new file is on disk under its name: its bytes and the folder's
    entry are synced.
    """
    path = Path(path)
    check_writable(path)
    with signals_held():
        try:
            fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
        except OSError as e:
            raise _about(e, path) from None
        try:
            os.fchmod(fd, _file_mode(path))
            with os.fdopen(fd, "wb") as f:
                write(f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
            sync_folder(path.parent)
        except BaseException as e:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)
            if isinstance(e, OSError) and e.filename in (None, tmp):
                raise _about(e, path) from None
            raise


def check_writable(path: str | os.PathLike) -> None:
    """Raises the OSError that writing ``path`` would meet for want of its folder, or for
    a directory in its place, so that a command can refuse it before any work."""
    path = Path(path)
    if path.is_dir():
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
    if not path.parent.is_dir():
        if path.parent.exists():
            raise not_a_directory(path.parent)
        raise FileNotFoundError(errno.ENOENT, "no such directory", str(path.parent))


def _about(error: OSError, path: Path) -> OSError:
    """``error`` naming the file being written, not the temporary name it is written to."""
    if error.errno is None:
        return error
    return type(error)(error.errno, error.strerror, str(path))


def write_json(path: str | os.PathLike, value) -> None:
    atomic_write(Path(path), lambda f: f.write((json.dumps(value, indent=2) + "\n").encode()))


class NestedTooDeeply(ValueError):
    """JSON nested deeper than the parser goes."""


def parse_json(data: bytes | str):
    """``json.loads``, refusing a document nested too deeply to parse as a ValueError,
    as it does any other bad JSON: callers catch one type for every bad file."""
    try:
        return json.loads(data)
    except RecursionError:
        raise NestedTooDeeply("nested too deeply") from None


def read_stored(
    path: Path, format: str, name: str, kind: str | None = None, error: type = ValueError
) -> dict | None:
    """The JSON object a korvex command stored at ``path`` in ``format``; None if no file.

    ``error`` names the file: "unreadable NAME" when it cannot be read or parsed,
    "not a korvex KIND" (KIND defaults to NAME) when it holds something else.
    """
    if not path.exists():
        return None
    try:
        stored = parse_json(read_regular(path))
    except (OSError, ValueError) as e:
        raise error(f"{path}: unreadable {name} ({reason(e)})") from e
    if not isinstance(stored, dict) or stored.get("format") != format:
        raise error(f"{path}: not a korvex {kind or name}")
    return stored


def utc_now() -> str:
    """The time stored files are stamped with: UTC, to the second, ISO 8601."""
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds")


def private_directory() -> str:
    """A fresh directory only this user can enter, for the servers' sockets."""
    return tempfile.mkdtemp(prefix="korvex-")


def remove_directory(path: str) -> None:
    shutil.rmtree(path, ignore_errors=True)
