"""How a failure reads on one line for a user: a system error's path and reason, no errno."""

from __future__ import annotations

import errno
import os


def reason(error: BaseException) -> str:
    """What went wrong, without where: a system error's reason, else the error's text."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


def describe_error(error: BaseException) -> str:
    """``PATH: reason`` for a system error about a path, else what went wrong."""
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        return f"{error.filename}: {error.strerror}"
    return reason(error)


def not_a_directory(path: str | os.PathLike) -> NotADirectoryError:
    """The error for a path that exists, wanted as a directory, but is something else."""
    return NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(path))


def error_line(error: BaseException) -> str:
    """``Type: text``, or the type alone for an error without text: a cause that a child
    process reports to its parent in one line."""
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__
