#!/usr/bin/python3
"""Draws the console's icons (browser icons, help icons, logo) as PNG files.

The pictures are simple shapes described by distance functions and rendered with 4x4
supersampling, so the script needs nothing beyond Python's standard library:

    /usr/bin/python3 web/static/draw_icons.py web/static/icons
"""
import math
import os
import struct
import sys
import zlib

SS = 4  # samples per pixel along each axis


def png(width, height, rgba_rows):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


# Shapes: each returns a signed distance (negative inside) for a point in unit space
# (0..1 on both axes).
def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0), max(dy, 0))
    return outside + min(max(dx, dy), 0) - r


def circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def segment(x, y, ax, ay, bx, by, w):
    px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - vx * t, py - vy * t) - w


def arc(x, y, cx, cy, r, w, a0, a1):
    """A ring of radius r and half-width w between the angles a0..a1 (radians, y down)."""
    a = math.atan2(y - cy, x - cx)
    if a0 <= a <= a1 or a0 <= a + 2 * math.pi <= a1:
        return abs(math.hypot(x - cx, y - cy) - r) - w
    ends = [(cx + r * math.cos(t), cy + r * math.sin(t)) for t in (a0, a1)]
    return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - w


BLUE = (0x1F, 0x5F, 0xA8)
LIGHT = (0xF4, 0xF7, 0xFB)
ACCENT = (0xF2, 0xA9, 0x00)
GREY = (0x5A, 0x66, 0x72)


def envelope(x, y, x0, y0, x1, y1, stroke):
    """Outline of an envelope with its flap: a list of (distance, colour) layers."""
    body = rounded_rect(x, y, x0, y0, x1, y1, stroke)
    inner = rounded_rect(x, y, x0 + stroke * 2, y0 + stroke * 2, x1 - stroke * 2,
                         y1 - stroke * 2, stroke / 2)
    mx = (x0 + x1) / 2
    my = y0 + (y1 - y0) * 0.55
    flap = min(segment(x, y, x0 + stroke * 2, y0 + stroke * 2, mx, my, stroke),
               segment(x, y, x1 - stroke * 2, y0 + stroke * 2, mx, my, stroke))
    return [(body, LIGHT), (max(-inner, body), BLUE), (flap, BLUE)]


def browser_icon(x, y):
    layers = [(rounded_rect(x, y, 0.02, 0.02, 0.98, 0.98, 0.18), BLUE)]
    layers += [(d, LIGHT if c == LIGHT else BLUE) for d, c in
               envelope(x, y, 0.17, 0.27, 0.83, 0.73, 0.035)]
    layers.append((circle(x, y, 0.78, 0.28, 0.11), ACCENT))
    return layers


def logo(x, y):
    layers = [(circle(x, y, 0.5, 0.5, 0.48), BLUE),
              (circle(x, y, 0.5, 0.5, 0.43), LIGHT),
              (circle(x, y, 0.5, 0.5, 0.40), BLUE)]
    layers += envelope(x, y, 0.24, 0.32, 0.76, 0.68, 0.025)
    layers.append((circle(x, y, 0.72, 0.33, 0.075), ACCENT))
    return layers


def help_icon(x, y):
    return [(circle(x, y, 0.5, 0.5, 0.47), GREY),
            (circle(x, y, 0.5, 0.5, 0.40), LIGHT),
            (arc(x, y, 0.5, 0.40, 0.13, 0.055, -math.pi, math.pi * 0.5), GREY),
            (segment(x, y, 0.5, 0.53, 0.5, 0.61, 0.055), GREY),
            (circle(x, y, 0.5, 0.75, 0.065), GREY)]


def render(size, picture):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied colour and coverage
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) / size
                    y = (py + (sy + 0.5) / SS) / size
                    colour, alpha = (0, 0, 0), 0.0
                    for d, c in picture(x, y):
                        if d <= 0:
                            colour, alpha = c, 1.0
                    for i in range(3):
                        acc[i] += colour[i] * alpha
                    acc[3] += alpha
            n = SS * SS
            a = acc[3] / n
            if a == 0:
                row += [0, 0, 0, 0]
            else:
                row += [round(acc[i] / acc[3]) for i in range(3)] + [round(a * 255)]
        rows.append(row)
    return png(size, size, rows)


ICONS = [
    ("favicon-32x32.png", 32, browser_icon),
    ("favicon-180x180.png", 180, browser_icon),
    ("favicon-192x192.png", 192, browser_icon),
    ("favicon-270x270.png", 270, browser_icon),
    ("icons8-help-30.png", 30, help_icon),
    ("icons8-help-40.png", 40, help_icon),
    ("icons8-help-80.png", 80, help_icon),
    ("logo-200x200.png", 200, logo),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "icons"
    os.makedirs(out, exist_ok=True)
    for name, size, picture in ICONS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(render(size, picture))


if __name__ == "__main__":
    main()
