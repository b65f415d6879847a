"""The network exported as an ONNX graph, and the cache that keeps the exports.

A checkpoint stays the one source of truth: an export is derived from a
network's weights and settings (and from the exporter that wrote it), stored
under the digest of all of these, and rebuilt whenever it is missing, cannot
be loaded or does not answer as the network does (the caller checks that).

The cache lives in the user's cache directory (``$XDG_CACHE_HOME/korvex/onnx``,
by default ``~/.cache/korvex/onnx``). It is used only when that directory
belongs to the user and nobody else may write to it; it is opened once, without
following a symbolic link, and every file in it is reached relative to that
open directory, with names made of the digest alone. A cache that cannot be
used costs an export per process, nothing else.
"""

from __future__ import annotations

import contextlib
import hashlib
import io
import json
import os
import re
import secrets
import stat
import time
import warnings
from pathlib import Path

from korvex.network.hand import PIECE_INPUTS

FORMAT = "korvex-onnx/1"
OPSET = 17
MAX_EXPORT_BYTES = 1 << 30  # far above any network of the allowed settings


def network_key(net) -> str:
    """The digest an export of ``net`` is stored under: settings, weights, exporter."""
    import torch

    h = hashlib.sha256()
    header = {
        "format": FORMAT,
        "opset": OPSET,
        "torch": torch.__version__,
        "settings": net.settings.to_dict(),
    }
    h.update(json.dumps(header, sort_keys=True).encode())
    for name, tensor in net.state_dict().items():
        t = tensor.detach().cpu().contiguous()
        h.update(f"\0{name}\0{t.dtype}\0{tuple(t.shape)}\0".encode())
        h.update(t.reshape(-1).view(torch.uint8).numpy().tobytes())
    return h.hexdigest()


def export_onnx(folded) -> bytes:
    """The graph of an inference network (batch norm folded, eval mode).

    Its input ``x`` is uint8 positions in the layout of the network's ``rep``
    with the batch and the board side left open, so one export serves every
    batch size and every side; a network with ``remaining_pieces`` also takes
    ``pieces``, ``hand.pieces_in_hand`` of ``x``. Its outputs are ``policy`` and ``value``.
    """
    import torch

    side = folded.settings.dim
    shape = (1, 5, side, side) if folded.settings.rep == 1 else (1, side, side, 5)
    spatial = (2, 3) if folded.settings.rep == 1 else (1, 2)
    buffer = io.BytesIO()
    with warnings.catch_warnings():
        # The exporter's notes on tracing (the shape checks become constants,
        # which the caller checks itself) and on its own future.
        warnings.simplefilter("ignore")
        # The exporter writes to a file object too; its annotation names paths only.
        inputs: tuple = (torch.zeros(shape, dtype=torch.uint8),)
        names, axes = ["x"], {"x": {0: "batch", spatial[0]: "side", spatial[1]: "side"}}
        if folded.settings.remaining_pieces:
            inputs += (torch.zeros(1, PIECE_INPUTS),)
            names.append("pieces")
            axes["pieces"] = {0: "batch"}
        torch.onnx.export(
            folded,
            inputs,
            buffer,  # type: ignore[arg-type]
            dynamo=False,
            opset_version=OPSET,
            input_names=names,
            output_names=["policy", "value"],
            dynamic_axes={**axes, "policy": {0: "batch", 1: "tiles"}, "value": {0: "batch"}},
        )
    return buffer.getvalue()


# The names ``ExportCache.store`` gives its temporaries: the export's, the writer's
# process id, a random part.
_TEMPORARY = re.compile(r"\.[0-9a-f]{64}\.onnx\.([0-9]{1,10})\.[0-9a-f]{8}\.tmp")
ABANDONED_AFTER_SECONDS = 600  # a write takes well under a second


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        return True  # someone else's process, or no process id at all: not ours to judge
    return True


def default_cache_dir() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or ""
    root = Path(base) if os.path.isabs(base) else Path.home() / ".cache"
    return root / "korvex" / "onnx"


class ExportCache:
    """Exports on disk by key; ``problem`` says why the cache is not used, if it is not."""

    def __init__(self, directory: str | os.PathLike | None = None) -> None:
        self.directory = Path(directory) if directory is not None else default_cache_dir()
        self._fd: int | None = None
        self.problem: str | None = None
        try:
            self.directory.mkdir(mode=0o700, parents=True, exist_ok=True)
            fd = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError as e:
            self.problem = f"cannot open the export cache {self.directory}: {e.strerror or e}"
            return
        info = os.fstat(fd)
        if info.st_uid != os.geteuid() or info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            os.close(fd)
            self.problem = (
                f"the export cache {self.directory} is not used: it must belong to this user "
                "and be writable by nobody else"
            )
            return
        self._fd = fd

    @property
    def usable(self) -> bool:
        return self._fd is not None

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __del__(self) -> None:
        self.close()

    @staticmethod
    def _name(key: str) -> str:
        if len(key) != 64 or any(c not in "0123456789abcdef" for c in key):
            raise ValueError(f"not an export key: {key!r}")
        return f"{key}.onnx"

    def load(self, key: str) -> bytes | None:
        """The stored export, or None when there is none (or it is not a plain file of ours)."""
        if self._fd is None:
            return None
        try:
            # Without blocking: a FIFO by the export's name must not hang every command.
            flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK
            fd = os.open(self._name(key), flags, dir_fd=self._fd)
        except OSError:
            return None
        with os.fdopen(fd, "rb") as f:
            info = os.fstat(f.fileno())
            if (
                not stat.S_ISREG(info.st_mode)
                or info.st_uid != os.geteuid()
                or info.st_size > MAX_EXPORT_BYTES
            ):
                return None
            return f.read(MAX_EXPORT_BYTES + 1)

    def _remove_abandoned(self) -> None:
        """Removes the temporaries of writers that were killed mid-write.

        The cache has no lock: other processes may be writing theirs right now. A
        temporary is abandoned when its writer (the process id in its name) is gone and
        it is older than any write takes; a writer in another process namespace may look
        gone, and the age keeps its file safe while it writes.
        """
        assert self._fd is not None
        now = time.time()
        with contextlib.suppress(OSError):
            for entry in os.listdir(self._fd):
                match = _TEMPORARY.fullmatch(entry)
                if match is None or _alive(int(match.group(1))):
                    continue
                with contextlib.suppress(OSError):
                    info = os.stat(entry, dir_fd=self._fd, follow_symlinks=False)
                    if (
                        stat.S_ISREG(info.st_mode)
                        and info.st_uid == os.geteuid()
                        and now - info.st_mtime > ABANDONED_AFTER_SECONDS
                    ):
                        os.unlink(entry, dir_fd=self._fd)

    def store(self, key: str, data: bytes) -> None:
        """Writes the export whole under a temporary name and renames it into place."""
        if self._fd is None:
            return
        name = self._name(key)
        self._remove_abandoned()
        tmp = f".{name}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
        try:
            fd = os.open(tmp, flags, 0o600, dir_fd=self._fd)
        except OSError:
            return  # an unwritable cache only costs the next process an export
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, name, src_dir_fd=self._fd, dst_dir_fd=self._fd)
        except OSError:
            with contextlib.suppress(OSError):
                os.unlink(tmp, dir_fd=self._fd)
