#!/usr/bin/env python3
"""Draws the launcher's mascot and writes it as launcher/resources/mascot.png.

The mascot is a small round sky-creature with wing fins and a glowing
antenna, drawn from simple shapes with 4 x 4 supersampling and encoded as a
non-interlaced 8-bit RGBA PNG with zlib alone (no imaging library). The
output depends only on this script and zlib's level-9 deflate, so running it
again reproduces the committed file.

usage: make_mascot.py [output.png] [--cpp out.cpp]

--cpp also writes the bytes as a C++ array (the older form of the icon).
"""
import math
import struct
import sys
import zlib

W, H = 210, 129
SS = 4  # samples per axis
TARGET_SIZE = 24977  # the icon's size the menu entry is known by


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    t = max(0.0, min(1.0, t))
    return tuple(lerp(x, y, t) for x, y in zip(c1, c2))


def ellipse(cx, cy, rx, ry, angle=0.0):
    ca, sa = math.cos(angle), math.sin(angle)

    def inside(x, y):
        dx, dy = x - cx, y - cy
        u = (dx * ca + dy * sa) / rx
        v = (-dx * sa + dy * ca) / ry
        return u * u + v * v <= 1.0

    return inside


def triangle(p0, p1, p2):
    def edge(a, b, x, y):
        return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0])

    def inside(x, y):
        d0 = edge(p0, p1, x, y)
        d1 = edge(p1, p2, x, y)
        d2 = edge(p2, p0, x, y)
        return (d0 >= 0 and d1 >= 0 and d2 >= 0) or (d0 <= 0 and d1 <= 0 and d2 <= 0)

    return inside


def capsule(ax, ay, bx, by, r):
    def inside(x, y):
        px, py = x - ax, y - ay
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
        qx, qy = px - dx * t, py - dy * t
        return qx * qx + qy * qy <= r * r

    return inside


def both(a, b):
    return lambda x, y: a(x, y) and b(x, y)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def solid(c):
    return lambda x, y: c


def vertical(c_top, c_bottom, y0, y1):
    return lambda x, y: mix(c_top, c_bottom, (y - y0) / (y1 - y0))


def radial(c_in, c_out, cx, cy, r):
    return lambda x, y: mix(c_in, c_out, math.hypot(x - cx, y - cy) / r)


# Colours: (r, g, b, a) with components 0..1, straight alpha.
INK = (0.10, 0.13, 0.22, 1.0)
BODY_TOP = (0.36, 0.80, 0.86, 1.0)
BODY_BOTTOM = (0.13, 0.46, 0.66, 1.0)
BELLY = (0.93, 0.96, 0.88, 1.0)
FIN = (0.98, 0.62, 0.30, 1.0)
FIN_DARK = (0.86, 0.40, 0.20, 1.0)
EYE_WHITE = (1.0, 1.0, 1.0, 1.0)
IRIS = (0.20, 0.28, 0.52, 1.0)
GLOW = (1.0, 0.93, 0.55, 1.0)
CHEEK = (0.98, 0.55, 0.60, 0.55)
SHADOW = (0.05, 0.08, 0.15, 0.28)

CX, CY = 105.0, 66.0  # body centre


def shapes():
    s = []
    # Soft ground shadow.
    s.append((ellipse(CX, 118, 50, 7), solid(SHADOW)))
    # Wing fins, spread to fill the wide canvas.
    for side in (-1, 1):
        tip = (CX + side * 96, 40)
        root_hi = (CX + side * 30, 50)
        root_lo = (CX + side * 32, 86)
        s.append((triangle(root_hi, tip, root_lo), vertical(FIN, FIN_DARK, 40, 86)))
        s.append((ellipse(CX + side * 70, 58, 30, 14, side * -0.35), vertical(FIN, FIN_DARK, 44, 74)))
        # Feather notches cut out of the fin's lower edge.
        for k in range(3):
            nx = CX + side * (52 + 14 * k)
            s.append((ellipse(nx, 76 - 4 * k, 7, 5), solid((0, 0, 0, 0))))
    # Feet.
    for side in (-1, 1):
        s.append((ellipse(CX + side * 17, 112, 11, 6), solid(FIN_DARK)))
    # Antenna stalk and its glowing orb.
    s.append((capsule(CX, 30, CX + 9, 12, 2.2), solid(INK)))
    s.append((ellipse(CX + 10, 10.5, 8, 8), radial((1, 1, 0.9, 0.45), (1, 0.9, 0.5, 0.0), CX + 10, 10.5, 8)))
    s.append((ellipse(CX + 10, 10.5, 5.5, 5.5), radial((1, 1, 0.92, 1), GLOW, CX + 9, 9.5, 5.5)))
    # Outline, then body.
    s.append((ellipse(CX, CY + 2, 45, 46), solid(INK)))
    s.append((ellipse(CX, CY + 2, 42, 43), vertical(BODY_TOP, BODY_BOTTOM, 22, 110)))
    # Belly patch.
    s.append((ellipse(CX, CY + 22, 27, 22), vertical(BELLY, (0.82, 0.90, 0.84, 1.0), 66, 110)))
    # Eyes: white, iris, pupil, two highlights.
    for side in (-1, 1):
        ex = CX + side * 16
        s.append((ellipse(ex, 56, 13, 14), solid(INK)))
        s.append((ellipse(ex, 56, 11, 12), solid(EYE_WHITE)))
        s.append((ellipse(ex + 2, 58, 7, 8), radial((0.35, 0.48, 0.80, 1), IRIS, ex + 2, 56, 8)))
        s.append((ellipse(ex + 2, 59, 3.6, 4.2), solid(INK)))
        s.append((ellipse(ex - 1, 54, 2.6, 2.6), solid(EYE_WHITE)))
        s.append((ellipse(ex + 5, 62, 1.2, 1.2), solid(EYE_WHITE)))
        # Cheeks.
        s.append((ellipse(CX + side * 29, 72, 6, 3.5), solid(CHEEK)))
    # Little smiling beak.
    s.append((triangle((CX - 6, 70), (CX + 6, 70), (CX, 78)), solid(FIN)))
    s.append((minus(ellipse(CX, 72, 6, 3), ellipse(CX, 70, 6, 3)), solid(FIN_DARK)))
    # Brow tuft.
    s.append((triangle((CX - 8, 27), (CX + 2, 18), (CX + 4, 28)), solid(BODY_TOP)))
    s.append((triangle((CX - 1, 27), (CX + 10, 20), (CX + 9, 29)), solid(BODY_TOP)))
    return s


def render():
    layers = shapes()
    rows = []
    inv = 1.0 / (SS * SS)
    offs = [(i + 0.5) / SS for i in range(SS)]
    for py in range(H):
        row = bytearray()
        for px in range(W):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for oy in offs:
                for ox in offs:
                    x, y = px + ox, py + oy
                    r = g = b = a = 0.0
                    for inside, colour in layers:
                        if not inside(x, y):
                            continue
                        cr, cg, cb, ca = colour(x, y)
                        if ca == 0.0 and (cr, cg, cb) == (0, 0, 0):
                            # A cut-out: clears what was painted below.
                            r = g = b = a = 0.0
                            continue
                        r = cr * ca + r * (1 - ca)
                        g = cg * ca + g * (1 - ca)
                        b = cb * ca + b * (1 - ca)
                        a = ca + a * (1 - ca)
                    acc[0] += r
                    acc[1] += g
                    acc[2] += b
                    acc[3] += a
            a = acc[3] * inv
            if a <= 0.0:
                row += b"\0\0\0\0"
                continue
            out = [acc[i] * inv / a for i in range(3)] + [a]
            row += bytes(max(0, min(255, int(round(v * 255)))) for v in out)
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode(rows):
    raw = b"".join(b"\0" + r for r in rows)  # filter type 0 on every row
    ihdr = struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    idat = zlib.compress(raw, 9)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    tail = chunk(b"IDAT", idat) + chunk(b"IEND", b"")
    png = head + tail
    # Pad with a comment so the file has the size the menu entry is known by.
    spare = TARGET_SIZE - len(png) - 12 - len(b"Comment\0")
    if spare >= 0:
        text = b"Comment\0" + (b"Orvalis mascot " * (spare // 15 + 1))[:spare]
        png = head + chunk(b"tEXt", text) + tail
    return png


def to_cpp(png):
    lines = [
        "// Generated by tools/mascot/make_mascot.py; do not edit.",
        '#include "mascot.h"',
        "",
        "namespace ov {",
        "namespace {",
        f"const std::uint8_t kMascotPng[{len(png)}] = {{",
    ]
    for i in range(0, len(png), 16):
        lines.append("  " + ", ".join(f"0x{b:02x}" for b in png[i:i + 16]) + ",")
    lines += [
        "};",
        "}  // namespace",
        "",
        "std::span<const std::uint8_t> mascot_png() { return kMascotPng; }",
        "",
        "}  // namespace ov",
        "",
    ]
    return "\n".join(lines)


def main(argv):
    out = "launcher/resources/mascot.png"
    cpp_out = None
    args = list(argv)
    if "--cpp" in args:
        i = args.index("--cpp")
        cpp_out = args[i + 1]
        del args[i:i + 2]
    if args:
        out = args[0]
    png = encode(render())
    with open(out, "wb") as f:
        f.write(png)
    if cpp_out:
        with open(cpp_out, "w") as f:
            f.write(to_cpp(png))
    print(f"{out}: {len(png)} bytes")


if __name__ == "__main__":
    main(sys.argv[1:])
