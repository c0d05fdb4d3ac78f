"""Regenerate the logo and splash images of the workspace template.

Pure standard library, so the images can be rebuilt anywhere:
    python standins/tools/make_images.py
"""

import os
import struct
import zlib

TEMPLATE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "orvane", "cmd", "file")


def png(width, height, pixel):
    """PNG bytes for an RGBA image; pixel(x, y) returns (r, g, b, a)."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows.extend(pixel(x, y))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def logo_pixel(size):
    def pixel(x, y):
        cx = cy = (size - 1) / 2
        inside = (x - cx) ** 2 + (y - cy) ** 2 <= (size * 0.45) ** 2
        if not inside:
            return (0, 0, 0, 0)
        return (40 + 180 * x // size, 90, 200 - 150 * y // size, 255)
    return pixel


def splash_pixel(x, y):
    return (20 + x * 60 // 320, 30 + y * 80 // 180, 90 + x * 120 // 320, 255)


def ico(png_data, size):
    # ICONDIR + one ICONDIRENTRY, the image stored as PNG (Vista and later).
    side = 0 if size >= 256 else size
    return (struct.pack("<HHH", 0, 1, 1)
            + struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png_data), 6 + 16)
            + png_data)


def icns(png_data, kind=b"ic07"):
    element = kind + struct.pack(">I", 8 + len(png_data)) + png_data
    return b"icns" + struct.pack(">I", 8 + len(element)) + element


def main():
    outputs = {
        "logo.png": png(64, 64, logo_pixel(64)),
        "splash.png": png(320, 180, splash_pixel),
        "logo.ico": ico(png(64, 64, logo_pixel(64)), 64),
        "logo.icns": icns(png(128, 128, logo_pixel(128))),
    }
    for name, data in outputs.items():
        with open(os.path.join(TEMPLATE, name), "wb") as fh:
            fh.write(data)


if __name__ == "__main__":
    main()
