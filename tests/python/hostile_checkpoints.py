"""Files made to pass for checkpoints: archives whose directory claims what their bytes are not.

``write_hostile(root, good)`` writes them beside ``good``, a checkpoint that
``save_checkpoint`` wrote; ``REASONS`` gives each file's name with the reason
every reader gives for it.
"""

import os
import struct
import zipfile
import zlib

BOMB = 1 << 30  # what the compressed members grow to: far past every bound
_STORED_AS = "is compressed (torch.save stores every member as it is)"
REASONS = {
    "bomb.pt": f"archive/data.pkl {_STORED_AS}",
    "hidden.pt": f"archive/data/999 {_STORED_AS}",
    "claims.pt": "archive/data/999 claims 33,554,432 bytes stored in 16",
    "oversized.pt": "archive/notes holds 5,000 bytes, more than any network korvex makes "
    "(4,096 at most)",
    "unused.pt": "data/999 belongs to no tensor of the network",
    "crowded.pt": "65,535 or more members, more than any network korvex makes",
    "zero.pt": "not a torch.save archive (truncated, or another kind of file)",
    "fifo.pt": "not a regular file",
}


def zip_of(members, count=None) -> bytes:
    """An archive of ``(name, bytes as stored, method, size, crc)`` members, written as is
    (zipfile would compress them itself); ``count`` overrides the end record's count."""
    out, directory = bytearray(), bytearray()
    for name, data, method, size, crc in members:
        raw = name.encode()
        offset = len(out)
        out += struct.pack(
            "<4s5H3L2H", b"PK\x03\x04", 20, 0, method, 0, 0, crc, len(data), size, len(raw), 0
        )
        out += raw + data
        directory += struct.pack(
            "<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, method, 0, 0, crc, len(data), size,
            len(raw), 0, 0, 0, 0, 0, offset,
        )  # fmt: skip
        directory += raw
    count = len(members) if count is None else count
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count, count, len(directory), len(out), 0)
    return bytes(out + directory + end)


def zeros_deflated(size: int) -> tuple[bytes, int]:
    """``size`` zero bytes (a multiple of 16 MiB) deflated, and their checksum, in a
    fraction of the time deflating them takes: each fully flushed segment is the same."""
    chunk = bytes(1 << 24)
    deflate = zlib.compressobj(1, zlib.DEFLATED, -15)
    segment = deflate.compress(chunk) + deflate.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(size // len(chunk)):
        crc = zlib.crc32(chunk, crc)
    return segment * (size // len(chunk)) + deflate.flush(zlib.Z_FINISH), crc


def members_of(path) -> list:
    with zipfile.ZipFile(path) as archive:
        return [
            (i.filename, archive.read(i), zipfile.ZIP_STORED, i.file_size, i.CRC)
            for i in archive.infolist()
        ]


def write_hostile(root, good) -> None:
    members = members_of(good)
    assert {m[0].split("/")[0] for m in members} == {"archive"}  # as save_checkpoint names it
    pickled = "archive/data.pkl"
    bomb, crc = zeros_deflated(BOMB)
    short = b"0" * 16
    long = b"0" * 5000
    files = {
        # A small file whose network data inflates to a gigabyte.
        "bomb.pt": [
            m if m[0] != pickled else (pickled, bomb, zipfile.ZIP_DEFLATED, BOMB, crc)
            for m in members
        ],
        # A good network with a gigabyte hidden beside it.
        "hidden.pt": [*members, ("archive/data/999", bomb, zipfile.ZIP_DEFLATED, BOMB, crc)],
        "claims.pt": [*members, ("archive/data/999", short, zipfile.ZIP_STORED, 1 << 25, 0)],
        "oversized.pt": [
            *members,
            ("archive/notes", long, zipfile.ZIP_STORED, len(long), zlib.crc32(long)),
        ],
        "unused.pt": [
            *members,
            ("archive/data/999", short, zipfile.ZIP_STORED, len(short), zlib.crc32(short)),
        ],
    }
    for name, parts in files.items():
        (root / name).write_bytes(zip_of(parts))
    (root / "crowded.pt").write_bytes(zip_of(members, count=0xFFFF))
    (root / "zero.pt").write_bytes(b"")
    os.mkfifo(root / "fifo.pt")
