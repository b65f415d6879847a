"""What a network checkpoint holds, and reading its header without torch.

A checkpoint is a ``torch.save`` file: a zip archive whose ``data.pkl`` holds
``{"format": 1, "settings": {...}, "state_dict": {name: tensor}}`` (and, from
training, more entries: the optimiser's state, the trained weights beside their
average) and whose ``data/<key>`` members hold the tensors' bytes.
``inspect_checkpoint`` checks such a file in the parent in milliseconds (torch
takes seconds to import), and ``check_archive`` checks it before torch reads
it: first the archive's directory alone, before a byte is decompressed (its
members stored as ``torch.save`` stores them, uncompressed, within the file,
and each within the bounds below), then the checksums, the pickle through an
unpickler that builds nothing but plain containers and tensor stubs, the
settings, and that every tensor's bytes are there and every member is one of
them. Loading the weights stays with ``net.load_checkpoint``. Every refusal is
one line, ``PATH is not a korvex checkpoint: REASON``.
"""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import io
import os
import pickle
import struct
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

# Bounds that every network korvex makes keeps with room to spare. The largest that
# NetSettings allows (1,024 channels, 64 blocks, every head and input) saved by
# training, with the optimiser's state and the weights' average beside them, is an
# archive of 2,848 members whose network data pickles to 263 KiB; its largest tensor
# is a 1,024 x 1,024 x 3 x 3 convolution, 36 MiB.
MAX_MEMBERS = 20_000
MAX_PICKLE = 16 << 20  # bytes of the network data (data.pkl)
MAX_TENSOR = 64 << 20  # bytes of one tensor's member (data/KEY)
MAX_OTHER = 4096  # bytes of each of the archive's own small members (version, byteorder)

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
    """Builds dicts, lists, numbers and tensor stubs; refuses every other global.
    ``storages``: every storage the pickle refers to, by key."""

    def __init__(self, file) -> None:
        super().__init__(file)
        self.storages: dict[str, _Storage] = {}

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
        if kind not in _STORAGE_BYTES or not isinstance(numel, int) or numel < 0:
            raise pickle.UnpicklingError(f"a storage of type {kind}")
        storage = self.storages.setdefault(str(key), _Storage(kind, str(key), numel))
        if storage != _Storage(kind, str(key), numel):
            raise pickle.UnpicklingError(f"storage {key} is described twice, differently")
        return storage


def refused(path, reason: str) -> CheckpointError:
    """The one-line error of every command for a file that is no usable checkpoint."""
    return CheckpointError(f"{path} is not a korvex checkpoint: {reason}")


def inspect_checkpoint(path: str | os.PathLike) -> NetSettings:
    """The network settings of a checkpoint; CheckpointError with the reason otherwise."""
    try:
        with opened_checkpoint(path) as (_, settings):
            return settings
    except FileNotFoundError:
        raise refused(path, "no such file") from None


@contextlib.contextmanager
def opened_checkpoint(path: str | os.PathLike):
    """``(file, settings)``: the checkpoint open at its start once ``check_archive`` has
    passed it, for torch to read the very file that was checked. CheckpointError for
    anything but a missing file (FileNotFoundError)."""
    if os.path.isdir(path):
        raise refused(path, "it is a directory")
    try:
        file = open_regular(path)
    except FileNotFoundError:
        raise
    except PermissionError:
        raise refused(path, "permission denied") from None
    except OSError as e:
        raise refused(path, e.strerror or str(e)) from None
    with file:
        settings = check_archive(file, path)
        file.seek(0)
        yield file, settings


def check_archive(file, path: str | os.PathLike) -> NetSettings:
    """The network settings of the checkpoint open as ``file`` (a regular file, read
    from its start; left anywhere); CheckpointError naming ``path`` otherwise.

    The archive's directory is checked before anything in it is read, so that a
    small file claiming huge contents is refused in a fraction of a second and in
    little memory, before torch would decompress them.
    """
    try:
        size = os.fstat(file.fileno()).st_size
        _check_member_count(file, size, path)
        file.seek(0)
        with zipfile.ZipFile(file) as archive:
            pickled = _check_members(archive.infolist(), size, path)
            damaged = archive.testzip()
            if damaged is not None:
                raise refused(path, f"damaged ({damaged} fails its checksum)")
            unpickler = _StubUnpickler(io.BytesIO(archive.read(pickled)))
            payload = unpickler.load()
            prefix = pickled[: -len("data.pkl")] + "data/"
            sizes = {
                info.filename[len(prefix) :]: info.file_size
                for info in archive.infolist()
                if info.filename.startswith(prefix)
            }
    except CheckpointError:
        raise
    except (zipfile.BadZipFile, zipfile.LargeZipFile, struct.error):
        raise refused(
            path, "not a torch.save archive (truncated, or another kind of file)"
        ) from None
    except (pickle.UnpicklingError, EOFError, ValueError, TypeError, AttributeError) as e:
        raise refused(path, f"unreadable network data ({e})") from None
    except OSError as e:
        raise refused(path, e.strerror or str(e)) from None
    _check_storages(unpickler.storages, sizes, path)
    return _settings_of(payload, path)


def _check_member_count(file, size: int, path) -> None:
    """Refuses an archive whose end record lists more than MAX_MEMBERS members, before
    zipfile reads them all (BadZipFile for a file without an end record)."""
    tail = min(size, 22 + 0xFFFF)  # the end record and its longest comment
    file.seek(size - tail)
    end = file.read(tail)
    at = end.rfind(b"PK\x05\x06")
    if at < 0 or len(end) - at < 22:
        raise zipfile.BadZipFile("no end record")
    (members,) = struct.unpack_from("<H", end, at + 10)
    if members > MAX_MEMBERS:  # 0xFFFF: that many or more, counted in a zip64 record
        raise refused(path, f"{members:,} or more members, more than any network korvex makes")


def _check_members(infos: list[zipfile.ZipInfo], size: int, path) -> str:
    """The network data's member, once each member is checked as the directory lists it."""
    pickles = [i.filename for i in infos if i.filename.endswith("/data.pkl")]
    pickles = [name for name in pickles if name.count("/") == 1]
    if len(pickles) != 1:
        raise refused(path, "no network data in the archive")
    tensors = pickles[0][: -len("data.pkl")] + "data/"
    total = 0
    for info in infos:
        name = info.filename
        if info.compress_type != zipfile.ZIP_STORED:
            raise refused(path, f"{name} is compressed (torch.save stores every member as it is)")
        if info.compress_size != info.file_size:
            raise refused(
                path, f"{name} claims {info.file_size:,} bytes stored in {info.compress_size:,}"
            )
        bound = (
            MAX_PICKLE
            if name == pickles[0]
            else MAX_TENSOR
            if name.startswith(tensors)
            else MAX_OTHER
        )
        if info.file_size > bound:
            raise refused(
                path,
                f"{name} holds {info.file_size:,} bytes, more than any network korvex makes "
                f"({bound:,} at most)",
            )
        total += info.file_size
    if total > size:
        raise refused(path, f"its members claim {total:,} bytes, more than the file's {size:,}")
    return pickles[0]


def _check_storages(storages: dict[str, _Storage], sizes: dict[str, int], path) -> None:
    """Every storage the pickle refers to has its bytes, and every tensor member is one."""
    for key, storage in storages.items():
        if sizes.get(key, -1) < storage.numel * _STORAGE_BYTES[storage.kind]:
            raise refused(path, f"the bytes of storage {key} are missing")
    unused = sorted(set(sizes) - set(storages))
    if unused:
        raise refused(path, f"data/{unused[0]} belongs to no tensor of the network")


def _settings_of(payload, path) -> NetSettings:
    if not isinstance(payload, dict) or "format" not in payload:
        raise refused(path, "it holds no korvex network")
    if payload["format"] != CHECKPOINT_FORMAT:
        raise refused(path, f"format {payload['format']!r}, expected {CHECKPOINT_FORMAT}")
    try:
        settings = NetSettings.from_dict(payload["settings"])
    except (KeyError, TypeError, ValueError) as e:
        raise refused(path, f"bad settings ({e})") from None
    weights = payload.get("state_dict")
    if not isinstance(weights, dict) or not weights:
        raise refused(path, "no weights")
    for name, tensor in weights.items():
        if not isinstance(tensor, _Tensor):
            raise refused(path, f"weight {name} is not a tensor")
    return settings


def file_digest(path: str | os.PathLike) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()
