"""Small images for tests, built byte by byte.

The PNG and the GIF are complete images any decoder shows; the JPEG and WebP bytes carry only the
framing that inline-image validation reads.
"""

import base64
import struct
import zlib

MAX_DECODED_BYTES = 5242880


def _png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_bytes(width=2, height=2, total_size=None):
    """A red RGB PNG; total_size pads it with a private ancillary chunk to exactly that size."""
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    head = b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    tail = _png_chunk(b"IDAT", zlib.compress(rows)) + _png_chunk(b"IEND", b"")
    if total_size is not None:
        padding = total_size - len(head) - len(tail) - 12
        head += _png_chunk(b"pdNg", b"\x00" * padding)
    return head + tail


def gif_bytes():
    return bytes.fromhex("474946383961010001000000002c00000000010001000002024401003b")


def jpeg_bytes():
    return bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")


def webp_bytes():
    body = b"WEBP" + b"VP8L" + struct.pack("<I", 5) + bytes.fromhex("2f00000000") + b"\x00"
    return b"RIFF" + struct.pack("<I", len(body)) + body


def b64(data):
    return base64.b64encode(data).decode("ascii")
