#!/usr/bin/env python3
"""Draws the program's icon (the shapes of packaging/corvane.svg: a rounded square holding a screen with a
play mark on a stand) into a Windows icon file with 16, 32, 48 and 256 pixel images, each a PNG.

    make_icon.py OUT.ico
"""
import struct
import sys
import zlib

# (kind, geometry, colour) on the 128-unit canvas of corvane.svg, painted in order.
SHAPES = [
    ("rect", (8, 8, 112, 112, 24), (0x1F, 0x5F, 0x8B)),
    ("rect", (26, 34, 76, 50, 6), (0xFF, 0xFF, 0xFF)),
    ("rect", (32, 40, 64, 38, 3), (0x2F, 0x8F, 0xD0)),
    ("rect", (54, 84, 20, 10, 0), (0xFF, 0xFF, 0xFF)),
    ("rect", (42, 94, 44, 6, 3), (0xFF, 0xFF, 0xFF)),
    ("tri", ((58, 50), (76, 59), (58, 68)), (0xFF, 0xFF, 0xFF)),
]


def inside(kind, g, x, y):
    if kind == "rect":
        rx, ry, w, h, r = g
        if not (rx <= x <= rx + w and ry <= y <= ry + h):
            return False
        # Distance into the corner circles, for the rounded corners.
        cx = min(max(x, rx + r), rx + w - r)
        cy = min(max(y, ry + r), ry + h - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    (ax, ay), (bx, by), (qx, qy) = g
    def side(px, py, ux, uy, vx, vy):
        return (vx - ux) * (py - uy) - (vy - uy) * (px - ux)
    s1, s2, s3 = side(x, y, ax, ay, bx, by), side(x, y, bx, by, qx, qy), side(x, y, qx, qy, ax, ay)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def render(size, samples=4):
    rows = []
    step = 128.0 / size
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * step
                    y = (py + (sy + 0.5) / samples) * step
                    colour = None
                    for kind, g, c in SHAPES:
                        if inside(kind, g, x, y):
                            colour = c
                    if colour:
                        acc[0] += colour[0]; acc[1] += colour[1]; acc[2] += colour[2]; acc[3] += 1
            n = samples * samples
            a = acc[3] / n
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a * 255)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    sizes = [16, 32, 48, 256]
    images = [render(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
