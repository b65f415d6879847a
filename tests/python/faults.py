"""Faults of the system for the tests: a disk that fills up."""

from __future__ import annotations

import errno
import fnmatch
import os


def _name(fd: int) -> str:
    try:
        return os.path.basename(os.readlink(f"/proc/self/fd/{fd}"))
    except OSError:
        return ""


class FullDisk:
    """Writes to files named like ``pattern`` find ``room`` bytes free, then ENOSPC.

    Both ways the code writes are covered: ``os.write`` on a descriptor, and the
    file objects ``os.fdopen`` makes. ``free()`` gives the space back.
    """

    def __init__(self, monkeypatch, pattern: str, room: int = 0) -> None:
        self.pattern = pattern
        self.room = room
        self.full = True
        self.refused = 0
        write, fdopen = os.write, os.fdopen
        disk = self

        def limited_write(fd, data):
            if not disk._watched(fd):
                return write(fd, data)
            return write(fd, disk._take(data))

        class LimitedFile:
            def __init__(self, file) -> None:
                self._file = file

            def write(self, data):
                # A buffered file writes what fits and raises for the rest.
                part = disk._take(data)
                self._file.write(part)
                if len(part) < len(data):
                    disk._take(data[len(part) :])
                return len(data)

            def __getattr__(self, name):
                return getattr(self._file, name)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self._file.close()

        def limited_fdopen(fd, mode="r", *args, **kwargs):
            file = fdopen(fd, mode, *args, **kwargs)
            writes = any(c in mode for c in "wa+")
            return LimitedFile(file) if writes and disk._watched(fd) else file

        monkeypatch.setattr(os, "write", limited_write)
        monkeypatch.setattr(os, "fdopen", limited_fdopen)

    def _watched(self, fd: int) -> bool:
        return self.full and fnmatch.fnmatch(_name(fd), self.pattern)

    def _take(self, data) -> bytes:
        data = bytes(data)
        if len(data) <= self.room:
            self.room -= len(data)
            return data
        if self.room:  # a short write: the part that fits
            part, self.room = data[: self.room], 0
            return part
        self.refused += 1
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def free(self) -> None:
        self.full = False
