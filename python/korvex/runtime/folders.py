"""Folders that one korvex command writes at a time, and what a killed writer leaves in them.

Every command that writes into a folder (self-play's shards and manifest,
eval's match file, the loop's whole directory) holds the folder's lock while
it writes: ``flock`` on ``DIR/.lock``. The kernel drops the lock when its
process ends, however it ends, so a lock is never stale and a second writer is
refused at once, with one line naming the first. Within one process a folder
is locked once: a writer nested in another (the loop's evaluation, writing
into the loop's own folder) goes on under the outer lock.

While the lock is held nobody else of ours writes there, so the temporaries
that an earlier writer killed mid-write left behind (the names ``atomic_write``
gives them) can be removed.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import fnmatch
import os
import stat
from pathlib import Path

from korvex.runtime.errors import not_a_directory

LOCK = ".lock"

# (device, inode, lock file) of each lock this process holds -> nesting depth.
_held: dict[tuple[int, int, str], int] = {}


class FolderInUse(RuntimeError):
    """Another process writes into the folder; the message names it."""


def temporary_pattern(name: str) -> str:
    """The names ``atomic_write`` gives its temporaries for files named like ``name``
    (a glob pattern itself)."""
    return f".{name}.*.tmp"


def _holder(fd: int) -> str:
    """Who holds the lock, as its holder wrote it: ``korvex loop (pid 12)``."""
    with contextlib.suppress(OSError, ValueError):
        command, pid = os.pread(fd, 200, 0).decode().split()
        return f"korvex {command} (pid {int(pid)})"
    return "korvex run"


def open_lock(path: Path) -> int:
    """A lock file opened for ``flock``: made if missing, never through a link or a FIFO."""
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(path, flags, 0o666)
    except OSError as e:
        raise type(e)(e.errno, e.strerror, str(path)) from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(errno.EINVAL, "not a regular file", str(path))
    return fd


@contextlib.contextmanager
def locked(
    directory: str | os.PathLike,
    command: str,
    temporaries: tuple[str, ...] = (),
    name: str = LOCK,
):
    """Holds ``directory``'s lock (made with its parents if missing) for the block; a
    folder it made is removed again if nothing but the lock was written there.

    FolderInUse if another process holds it. ``temporaries``: glob patterns,
    relative to the folder, of temporaries of ours to remove once it is ours.
    ``name``: the lock file, for a lock of one file's writers rather than the
    folder's (``korvex play``'s saved game beside a loop's folder lock).
    """
    directory = Path(directory)
    created = not directory.exists()
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except FileExistsError:  # a file by the folder's name
        raise not_a_directory(directory) from None
    info = directory.stat()
    key = (info.st_dev, info.st_ino, name)
    if key in _held:
        _held[key] += 1
        try:
            yield
        finally:
            _held[key] -= 1
        return
    fd = open_lock(directory / name)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise FolderInUse(f"{directory} is in use by another {_holder(fd)}") from None
        with contextlib.suppress(OSError):  # only a courtesy to the one refused
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{command} {os.getpid()}\n".encode(), 0)
        remove_temporaries(directory, temporaries)
        _held[key] = 1
        try:
            yield
        finally:
            del _held[key]
            if created:
                _remove_if_unused(directory, name)
    finally:
        os.close(fd)  # drops the lock


@contextlib.contextmanager
def lent(directory: str | os.PathLike, name: str = LOCK):
    """For a child process whose parent holds ``directory``'s lock for as long as the
    child lives (the child dies with it): ``locked`` on that folder in the block is the
    parent's lock, as it would be in the parent."""
    info = Path(directory).stat()
    key = (info.st_dev, info.st_ino, name)
    _held[key] = _held.get(key, 0) + 1
    try:
        yield
    finally:
        _held[key] -= 1
        if not _held[key]:
            del _held[key]


def _remove_if_unused(directory: Path, name: str) -> None:
    """A folder made for a writer that wrote nothing goes again (before its lock is dropped)."""
    with contextlib.suppress(OSError):
        if os.listdir(directory) == [name]:
            os.unlink(directory / name)
            os.rmdir(directory)


def remove_temporaries(directory: Path, patterns: tuple[str, ...]) -> list[Path]:
    """Removes the regular files matching ``patterns`` (relative to ``directory``)."""
    removed = []
    for pattern in patterns:
        folder, _, name = pattern.rpartition("/")
        where = directory / folder if folder else directory
        try:
            names = os.listdir(where)
        except (FileNotFoundError, NotADirectoryError):
            continue
        for found in fnmatch.filter(names, name):
            path = where / found
            with contextlib.suppress(FileNotFoundError):
                if stat.S_ISREG(os.lstat(path).st_mode):
                    os.unlink(path)
                    removed.append(path)
    return removed


def sync_folder(directory: str | os.PathLike) -> None:
    """Makes the folder's entries (a rename into it, a new file) durable."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in (errno.EINVAL, errno.ENOTSUP):  # a filesystem that cannot
            raise
    finally:
        os.close(fd)


def open_regular(path: str | os.PathLike):
    """``path`` opened for reading in binary, if it is a regular file.

    Checked on the open descriptor, and opened without blocking: a FIFO or a
    device in the file's place would block an ``open`` (or a read) forever.
    Raises the OSError naming the path for anything else.
    """
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, "not a regular file", str(path))
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_regular(path: str | os.PathLike) -> bytes:
    """The bytes of a regular file (``open_regular``)."""
    with open_regular(path) as f:
        return f.read()
