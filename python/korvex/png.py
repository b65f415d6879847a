"""PNG and animated PNG (APNG) files from RGB arrays, with zlib and struct only."""

from __future__ import annotations

import struct
import zlib

import numpy as np

_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _header(width: int, height: int) -> bytes:
    return _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))


def _image_data(pixels: np.ndarray) -> bytes:
    """Scanlines with filter type 0, deflated."""
    height, width, _ = pixels.shape
    raw = np.zeros((height, 1 + 3 * width), dtype=np.uint8)
    raw[:, 1:] = pixels.reshape(height, 3 * width)
    return zlib.compress(raw.tobytes(), 9)


def _check(pixels: np.ndarray) -> np.ndarray:
    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    if pixels.ndim != 3 or pixels.shape[2] != 3 or pixels.shape[0] < 1 or pixels.shape[1] < 1:
        raise ValueError(f"expected an RGB image of shape (height, width, 3), got {pixels.shape}")
    return pixels


def png_bytes(pixels: np.ndarray) -> bytes:
    pixels = _check(pixels)
    height, width, _ = pixels.shape
    return (
        _SIGNATURE
        + _header(width, height)
        + _chunk(b"IDAT", _image_data(pixels))
        + _chunk(b"IEND", b"")
    )


def apng_bytes(
    first: np.ndarray, patches: list[tuple[int, int, np.ndarray]], delay_ms: int, hold_ms: int
) -> bytes:
    """An animation: ``first`` in full, then each ``(x, y, patch)`` drawn over the previous frame.

    Viewers without APNG support show ``first``. The last frame is held for
    ``hold_ms`` before the animation loops.
    """
    first = _check(first)
    height, width, _ = first.shape
    frames = 1 + len(patches)
    parts = [_SIGNATURE, _header(width, height), _chunk(b"acTL", struct.pack(">II", frames, 0))]
    sequence = 0

    def control(w: int, h: int, x: int, y: int, delay: int) -> bytes:
        nonlocal sequence
        # dispose: none (keep the frame), blend: source (replace the region).
        data = struct.pack(">IIIIIHHBB", sequence, w, h, x, y, delay, 1000, 0, 0)
        sequence += 1
        return _chunk(b"fcTL", data)

    parts.append(control(width, height, 0, 0, delay_ms if patches else hold_ms))
    parts.append(_chunk(b"IDAT", _image_data(first)))
    for i, (x, y, patch) in enumerate(patches):
        patch = _check(patch)
        h, w, _ = patch.shape
        if x < 0 or y < 0 or x + w > width or y + h > height:
            raise ValueError("an animation patch lies outside the image")
        parts.append(control(w, h, x, y, hold_ms if i == len(patches) - 1 else delay_ms))
        parts.append(_chunk(b"fdAT", struct.pack(">I", sequence) + _image_data(patch)))
        sequence += 1
    parts.append(_chunk(b"IEND", b""))
    return b"".join(parts)
