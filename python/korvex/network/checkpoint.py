"""What a network checkpoint holds, and reading its header without torch.

A checkpoint is a ``torch.save`` file: a zip archive whose ``data.pkl`` holds
``{"format": 1, "settings": {...}, "state_dict": {name: tensor}}`` (and, from
training, more entries: the optimiser's state, the trained weights beside their
average) and whose ``data/<key>`` members hold the tensors' bytes.
``inspect_checkpoint`` checks such a file in the parent in milliseconds (torch
takes seconds to import): the archive and its checksums, the pickle through an
unpickler that builds nothing but plain containers and tensor stubs, the
settings, and that every tensor's bytes are there. Loading the weights stays
with ``net.load_checkpoint``.
"""

from __future__ import annotations

import dataclasses
import hashlib
import io
import os
import pickle
import zipfile
from collections import OrderedDict
from dataclasses import dataclass

from korvex.runtime.folders import open_regular

CHECKPOINT_FORMAT = 1

# Network settings added after the first checkpoints were written; 0 = absent.
OPTIONAL_SETTINGS = ("owner_head", "score_head", "derived_planes", "remaining_pieces")
# What each may be besides 0, where that is more than 1: the forms of the input.
_OPTIONAL_VALUES = {"remaining_pieces": (1, 2)}
# The form of the pieces in hand a new network gets (model.PIECE_PLANES): form 1 is
# read from the checkpoints that have it, never made.
PIECES_FORM = 2

# Bytes per element of the storage types a state dict of ours may use.
_STORAGE_BYTES = {
    "FloatStorage": 4,
    "DoubleStorage": 8,
    "HalfStorage": 2,
    "BFloat16Storage": 2,
    "LongStorage": 8,
    "IntStorage": 4,
    "ShortStorage": 2,
    "CharStorage": 1,
    "ByteStorage": 1,
    "BoolStorage": 1,
}


@dataclass(frozen=True)
class NetSettings:
    """What a network is, apart from its weights."""

    dim: int = 20  # the board side it is meant for (it answers on any side)
    rep: int = 1  # input layout: 1 planes first (N, 5, d, d), 2 planes last (N, d, d, 5)
    channels: int = 32
    blocks: int = 4
    value_hidden: int = 64
    # Heads trained on the finished game besides policy and value (1 = present):
    # the final owner of every square and each seat's final score.
    owner_head: int = 0
    score_head: int = 0
    # 1: the stem also reads planes computed from the five (model.DERIVED_PLANES).
    derived_planes: int = 0
    # Above 0: the stem also reads each seat's pieces in hand (hand.PIECE_INPUTS), as
    # model.PIECE_PLANES[remaining_pieces] planes; the value is the input's form.
    remaining_pieces: int = 0

    def __post_init__(self) -> None:
        for name in ("dim", "rep", "channels", "blocks", "value_hidden", *OPTIONAL_SETTINGS):
            value = getattr(self, name)
            if not isinstance(value, int) or isinstance(value, bool):
                raise ValueError(f"network setting {name} must be an int, got {value!r}")
        if not 5 <= self.dim <= 32:
            raise ValueError(f"network setting dim must be between 5 and 32, got {self.dim}")
        if self.rep not in (1, 2):
            raise ValueError(f"network setting rep must be 1 or 2, got {self.rep}")
        for name in ("channels", "value_hidden"):
            if not 1 <= getattr(self, name) <= 1024:
                raise ValueError(f"network setting {name} must be between 1 and 1024")
        if not 0 <= self.blocks <= 64:
            raise ValueError(f"network setting blocks must be between 0 and 64, got {self.blocks}")
        for name in OPTIONAL_SETTINGS:
            allowed = (0, *_OPTIONAL_VALUES.get(name, (1,)))
            value = getattr(self, name)
            if value not in allowed:
                words = ", ".join(map(str, allowed[:-1])) + f" or {allowed[-1]}"
                raise ValueError(f"network setting {name} must be {words}, got {value}")

    def to_dict(self) -> dict[str, int]:
        """The settings as stored; the later ones only when set, so that a network
        without them is written (and exported, and digested) exactly as before."""
        values = dataclasses.asdict(self)
        for name in OPTIONAL_SETTINGS:
            if values[name] == 0:
                del values[name]
        return values

    @classmethod
    def from_dict(cls, values: dict) -> NetSettings:
        known = {f.name for f in dataclasses.fields(cls)}
        unknown = sorted(set(values) - known)
        if unknown:
            raise ValueError(f"unknown network settings: {', '.join(map(str, unknown))}")
        return cls(**values)


class CheckpointError(ValueError):
    """A checkpoint file that is not a korvex network."""


@dataclass(frozen=True)
class _Storage:
    kind: str
    key: str
    numel: int


@dataclass(frozen=True)
class _Tensor:
    storage: _Storage
    offset: int
    size: tuple


def _rebuild_tensor(storage, offset, size, stride, *rest) -> _Tensor:
    return _Tensor(storage, offset, tuple(size))


class _StubUnpickler(pickle.Unpickler):
    """Builds dicts, lists, numbers and tensor stubs; refuses every other global."""

    def find_class(self, module: str, name: str):
        if (module, name) == ("collections", "OrderedDict"):
            return OrderedDict
        if (module, name) == ("torch._utils", "_rebuild_tensor_v2"):
            return _rebuild_tensor
        if module == "torch" and name in _STORAGE_BYTES:
            return name
        raise pickle.UnpicklingError(f"it refers to {module}.{name}")

    def persistent_load(self, pid):
        if not (isinstance(pid, tuple) and len(pid) == 5 and pid[0] == "storage"):
            raise pickle.UnpicklingError("an unknown kind of stored object")
        _, kind, key, _, numel = pid
        if kind not in _STORAGE_BYTES or not isinstance(numel, int):
            raise pickle.UnpicklingError(f"a storage of type {kind}")
        return _Storage(kind, str(key), numel)


def _refuse(path, reason: str) -> CheckpointError:
    return CheckpointError(f"{path} is not a korvex checkpoint: {reason}")


def inspect_checkpoint(path: str | os.PathLike) -> NetSettings:
    """The network settings of a checkpoint; CheckpointError with the reason otherwise."""
    if os.path.isdir(path):
        raise _refuse(path, "it is a directory")
    try:
        with open_regular(path) as file, zipfile.ZipFile(file) as archive:
            names = archive.namelist()
            pickles = [n for n in names if n.endswith("/data.pkl") and n.count("/") == 1]
            if len(pickles) != 1:
                raise _refuse(path, "no network data in the archive")
            damaged = archive.testzip()
            if damaged is not None:
                raise _refuse(path, f"damaged ({damaged} fails its checksum)")
            prefix = pickles[0][: -len("data.pkl")]
            payload = _StubUnpickler(io.BytesIO(archive.read(pickles[0]))).load()
            sizes = {n[len(prefix) + 5 :]: archive.getinfo(n).file_size for n in names}
    except CheckpointError:
        raise
    except FileNotFoundError:
        raise _refuse(path, "no such file") from None
    except PermissionError:
        raise _refuse(path, "permission denied") from None
    except zipfile.BadZipFile:
        raise _refuse(
            path, "not a torch.save archive (truncated, or another kind of file)"
        ) from None
    except (pickle.UnpicklingError, EOFError, ValueError, TypeError, AttributeError) as e:
        raise _refuse(path, f"unreadable network data ({e})") from None
    except OSError as e:
        raise _refuse(path, e.strerror or str(e)) from None
    if not isinstance(payload, dict) or "format" not in payload:
        raise _refuse(path, "it holds no korvex network")
    if payload["format"] != CHECKPOINT_FORMAT:
        raise _refuse(path, f"format {payload['format']!r}, expected {CHECKPOINT_FORMAT}")
    try:
        settings = NetSettings.from_dict(payload["settings"])
    except (KeyError, TypeError, ValueError) as e:
        raise _refuse(path, f"bad settings ({e})") from None
    weights = payload.get("state_dict")
    if not isinstance(weights, dict) or not weights:
        raise _refuse(path, "no weights")
    for name, tensor in weights.items():
        if not isinstance(tensor, _Tensor):
            raise _refuse(path, f"weight {name} is not a tensor")
        storage = tensor.storage
        needed = storage.numel * _STORAGE_BYTES[storage.kind]
        if sizes.get(storage.key, -1) < needed:
            raise _refuse(path, f"the bytes of weight {name} are missing")
    return settings


def file_digest(path: str | os.PathLike) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()
