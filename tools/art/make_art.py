#!/usr/bin/python3
"""Draws the launcher's default art and writes launcher/resources/default_art.jpg.

An original landscape of the game's world: a dew-morning sky over layered
mossy hills, a far range of blue mountains, two floating islands with
waterfalls, a lake catching the light and dew glints in the grass. Drawn
from shapes with a fixed random seed at 3x and scaled down, then written as a
640 x 322 baseline JPEG with three components. Pillow (Debian's python3-pil)
is the only dependency, so running it again reproduces the committed file.

usage: make_art.py [output.jpg]
"""
import math
import random
import sys

from PIL import Image, ImageDraw, ImageFilter

W, H = 640, 322
SS = 3
SW, SH = W * SS, H * SS


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def sky(img):
    top, middle, horizon = (92, 142, 206), (170, 204, 232), (252, 222, 186)
    px = img.load()
    sun_x, sun_y = SW * 0.68, SH * 0.40
    for y in range(SH):
        t = y / (SH * 0.62)
        base = mix(top, middle, t * 1.6) if t < 0.625 else mix(middle, horizon, (t - 0.625) / 0.375)
        for x in range(0, SW):
            d = math.hypot(x - sun_x, (y - sun_y) * 1.3) / SW
            glow = max(0.0, 1.0 - d * 2.6) ** 2
            px[x, y] = mix(base, (255, 240, 206), glow * 0.85)


def ridge(rng, y_base, amplitude, roughness, seed_phase):
    points = []
    octaves = [(1.0, 1.0), (0.5, 2.3), (0.25, 5.1), (0.12 * roughness, 11.7)]
    phases = [rng.uniform(0, math.tau) + seed_phase for _ in octaves]
    for i in range(0, SW + SS * 4, SS * 4):
        u = i / SW
        v = sum(a * math.sin(u * f * math.tau + p) for (a, f), p in zip(octaves, phases))
        points.append((i, y_base - v * amplitude))
    return points


def fill_ridge(draw, points, colour):
    draw.polygon(points + [(SW + SS * 8, SH), (0, SH)], fill=colour)


def clouds(draw, rng):
    for _ in range(7):
        cx, cy = rng.uniform(0, SW), rng.uniform(SH * 0.06, SH * 0.30)
        for _ in range(9):
            rx, ry = rng.uniform(30, 80) * SS, rng.uniform(8, 18) * SS
            ox, oy = rng.uniform(-60, 60) * SS, rng.uniform(-6, 6) * SS
            draw.ellipse([cx + ox - rx, cy + oy - ry, cx + ox + rx, cy + oy + ry], fill=(250, 246, 240, 70))


def floating_island(draw, cx, cy, w, rng):
    h = w * 0.55
    rock = [(cx - w / 2, cy)]
    for i in range(1, 12):
        t = i / 12
        rock.append((cx - w / 2 + w * t, cy + math.sin(t * math.pi) * h * rng.uniform(0.7, 1.0)))
    rock.append((cx + w / 2, cy))
    draw.polygon(rock, fill=(104, 96, 118))
    draw.ellipse([cx - w / 2 - 4 * SS, cy - 9 * SS, cx + w / 2 + 4 * SS, cy + 7 * SS], fill=(96, 164, 98))
    for _ in range(5):
        tx = cx + rng.uniform(-w * 0.35, w * 0.35)
        r = rng.uniform(7, 12) * SS
        draw.rectangle([tx - SS, cy - r, tx + SS, cy], fill=(86, 70, 62))
        draw.ellipse([tx - r * 0.7, cy - r * 1.9, tx + r * 0.7, cy - r * 0.6], fill=(70, 138, 86))
    fx = cx + w * 0.18
    draw.rectangle([fx - 2 * SS, cy + 2 * SS, fx + 2 * SS, SH * 0.60], fill=(214, 236, 246, 150))


def dew(draw, rng, y_from, count):
    for _ in range(count):
        x, y = rng.uniform(0, SW), rng.uniform(y_from, SH)
        r = rng.uniform(0.6, 1.8) * SS * (0.5 + (y - y_from) / (SH - y_from))
        draw.ellipse([x - r, y - r, x + r, y + r], fill=(236, 252, 240, 170))


def render():
    rng = random.Random(20261215)
    img = Image.new("RGB", (SW, SH))
    sky(img)
    layer = Image.new("RGBA", (SW, SH), (0, 0, 0, 0))
    draw = ImageDraw.Draw(layer)
    clouds(draw, rng)
    img.paste(layer.filter(ImageFilter.GaussianBlur(6 * SS)), (0, 0), layer.filter(ImageFilter.GaussianBlur(6 * SS)))

    draw = ImageDraw.Draw(img, "RGBA")
    sun = (SW * 0.68, SH * 0.40, 26 * SS)
    draw.ellipse([sun[0] - sun[2], sun[1] - sun[2], sun[0] + sun[2], sun[1] + sun[2]], fill=(255, 247, 222))

    fill_ridge(draw, ridge(rng, SH * 0.50, 34 * SS, 1.4, 0.0), (128, 150, 190))
    fill_ridge(draw, ridge(rng, SH * 0.57, 22 * SS, 1.0, 1.0), (110, 146, 168))
    floating_island(draw, SW * 0.22, SH * 0.24, 86 * SS, rng)
    floating_island(draw, SW * 0.86, SH * 0.16, 54 * SS, rng)

    lake_top = SH * 0.66
    draw.rectangle([0, lake_top, SW, SH * 0.78], fill=(150, 190, 214))
    for i in range(40):
        y = lake_top + rng.uniform(0, SH * 0.12)
        x = SW * 0.68 + rng.uniform(-90, 90) * SS
        draw.rectangle([x - rng.uniform(6, 26) * SS, y, x + rng.uniform(6, 26) * SS, y + SS], fill=(255, 240, 210, 120))

    fill_ridge(draw, ridge(rng, SH * 0.74, 16 * SS, 0.8, 2.0), (92, 148, 96))
    fill_ridge(draw, ridge(rng, SH * 0.84, 20 * SS, 0.6, 3.0), (70, 126, 78))
    for _ in range(26):
        x = rng.uniform(0, SW)
        y = SH * 0.80 + rng.uniform(-10, 30) * SS
        r = rng.uniform(10, 22) * SS
        draw.rectangle([x - 1.5 * SS, y - r * 0.4, x + 1.5 * SS, y + r * 0.6], fill=(74, 58, 52))
        draw.polygon([(x, y - r * 2.0), (x - r * 0.7, y), (x + r * 0.7, y)], fill=(46, 98, 70))
    fill_ridge(draw, ridge(rng, SH * 0.95, 12 * SS, 0.5, 4.0), (58, 108, 66))
    dew(draw, rng, SH * 0.78, 260)

    return img.resize((W, H), Image.LANCZOS)


def main(argv):
    out = argv[0] if argv else "launcher/resources/default_art.jpg"
    render().save(out, "JPEG", quality=92, optimize=False, progressive=False, subsampling="4:2:0")
    with open(out, "rb") as f:
        size = len(f.read())
    print(f"{out}: {size} bytes")


if __name__ == "__main__":
    main(sys.argv[1:])
