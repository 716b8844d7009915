#!/usr/bin/env python3
"""Draws the windowed program's icons and About banner.

    draw_pictures.py OUTDIR

writes program.ico (16 to 128 pixels), active.ico, ready.ico, idle.ico (16 and 32) and
about.bmp (302 x 77, 24 bits). Plain Python, no imaging library: every shape is tested
per sub-sample and the sub-samples are averaged, which gives smooth edges at any size.
"""
import math
import os
import struct
import sys

# Colours as (r, g, b).
FRAME = (0x3a, 0x40, 0x4c)
SCREEN_WHITE = (0xff, 0xff, 0xff)
SCREEN_BLUE = (0x1e, 0x78, 0xe6)
PHONE = (0x26, 0x2a, 0x31)
PHONE_SCREEN = (0xd8, 0xe6, 0xf2)
CABLE = (0x55, 0x5b, 0x66)
CROSS = (0xe0, 0x1b, 0x1b)
CROSS_EDGE = (0x80, 0x00, 0x00)
NAME = (0x1f, 0x4e, 0x8c)
MAKER = (0x60, 0x66, 0x70)
BANNER_LINE = (0x1e, 0x78, 0xe6)


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return (x0, y0, x1, y1), inside


def capsule(ax, ay, bx, by, w):
    h = w / 2.0
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy or 1e-12

    def inside(x, y):
        t = ((x - ax) * dx + (y - ay) * dy) / ll
        t = min(max(t, 0.0), 1.0)
        px, py = ax + t * dx - x, ay + t * dy - y
        return px * px + py * py <= h * h
    return (min(ax, bx) - h, min(ay, by) - h, max(ax, bx) + h, max(ay, by) + h), inside


def polyline(points, w):
    return [capsule(a[0], a[1], b[0], b[1], w) for a, b in zip(points, points[1:])]


def arc(cx, cy, rx, ry, a0, a1, w, steps=24):
    # Angles counter-clockwise in a y-up space (the font's).
    pts = []
    for i in range(steps + 1):
        a = math.radians(a0 + (a1 - a0) * i / steps)
        pts.append((cx + rx * math.cos(a), cy + ry * math.sin(a)))
    return polyline(pts, w)


def picture(screen, crossed):
    """The phone joined by a cable to a monitor, in a unit square (y grows downwards)."""
    shapes = []
    add = lambda colour, s: shapes.append((colour, s))
    for seg in polyline([(0.17, 0.90), (0.17, 0.965), (0.64, 0.965), (0.64, 0.86)], 0.05):
        add(CABLE, seg)
    add(FRAME, rounded_rect(0.31, 0.06, 0.98, 0.68, 0.06))
    add(screen, rounded_rect(0.36, 0.11, 0.93, 0.60, 0.015))
    add(FRAME, rounded_rect(0.58, 0.66, 0.70, 0.80, 0.0))
    add(FRAME, rounded_rect(0.47, 0.78, 0.81, 0.86, 0.03))
    add(PHONE, rounded_rect(0.03, 0.34, 0.31, 0.92, 0.05))
    add(PHONE_SCREEN, rounded_rect(0.065, 0.40, 0.275, 0.81, 0.01))
    add(PHONE_SCREEN, rounded_rect(0.14, 0.845, 0.20, 0.885, 0.02))
    if crossed:
        for w, colour in ((0.20, CROSS_EDGE), (0.14, CROSS)):
            add(colour, capsule(0.12, 0.12, 0.88, 0.88, w))
            add(colour, capsule(0.88, 0.12, 0.12, 0.88, w))
    return shapes


def render(shapes, width, height, scale, ox=0.0, oy=0.0, background=None, sub=4):
    """RGBA rows (top first) of the shapes scaled by `scale` pixels per unit at (ox, oy)."""
    pixels = [[(0, 0, 0, 0) if background is None else background + (255,)
               for _ in range(width)] for _ in range(height)]
    for colour, (box, inside) in shapes:
        x0 = max(0, int(math.floor(ox + box[0] * scale)))
        y0 = max(0, int(math.floor(oy + box[1] * scale)))
        x1 = min(width, int(math.ceil(ox + box[2] * scale)) + 1)
        y1 = min(height, int(math.ceil(oy + box[3] * scale)) + 1)
        for py in range(y0, y1):
            row = pixels[py]
            for px in range(x0, x1):
                hits = 0
                for sy in range(sub):
                    y = (py + (sy + 0.5) / sub - oy) / scale
                    for sx in range(sub):
                        if inside((px + (sx + 0.5) / sub - ox) / scale, y):
                            hits += 1
                if hits:
                    a = hits / (sub * sub)
                    r, g, b, da = row[px]
                    # "Over" with straight alpha.
                    da = da / 255.0
                    oa = a + da * (1 - a)
                    mix = lambda c, d: (c * a + d * da * (1 - a)) / oa
                    row[px] = (round(mix(colour[0], r)), round(mix(colour[1], g)),
                               round(mix(colour[2], b)), round(oa * 255))
    return pixels


def ico(images):
    """An icon file from (size, RGBA rows) pairs, each stored as a 32-bit DIB."""
    header = struct.pack('<HHH', 0, 1, len(images))
    entries, blobs = b'', b''
    offset = 6 + 16 * len(images)
    for size, rows in images:
        xor = b''.join(bytes(v for p in row for v in (p[2], p[1], p[0], p[3]))
                       for row in reversed(rows))
        stride = ((size + 31) // 32) * 4
        mask = b''
        for row in reversed(rows):
            bits = bytearray(stride)
            for x, p in enumerate(row):
                if p[3] == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bytes(bits)
        dib = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0,
                          len(xor) + len(mask), 0, 0, 0, 0) + xor + mask
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32,
                               len(dib), offset)
        blobs += dib
        offset += len(dib)
    return header + entries + blobs


def bmp24(rows):
    height, width = len(rows), len(rows[0])
    stride = (width * 3 + 3) & ~3
    data = b''
    for row in reversed(rows):
        line = bytes(v for p in row for v in (p[2], p[1], p[0]))
        data += line + bytes(stride - len(line))
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return struct.pack('<2sIHHI', b'BM', 14 + len(info) + len(data), 0, 0, 14 + len(info)) + info + data


# A small geometric stroke font: glyph -> (advance, strokes), strokes in units where the
# baseline is y = 0, the x-height 0.55 and the cap height 0.75 (y grows upwards).
def glyph(ch, w):
    if ch == 'T':
        return 0.62, [polyline([(0, 0.75), (0.62, 0.75)], w), polyline([(0.31, 0.75), (0.31, 0)], w)]
    if ch == 'M':
        return 0.78, [polyline([(0, 0), (0, 0.75), (0.39, 0.18), (0.78, 0.75), (0.78, 0)], w)]
    if ch == 'o':
        return 0.56, [arc(0.28, 0.275, 0.26, 0.275, 0, 360, w, 40)]
    if ch == 'v':
        return 0.52, [polyline([(0, 0.55), (0.26, 0), (0.52, 0.55)], w)]
    if ch == 'r':
        return 0.36, [polyline([(0.02, 0.55), (0.02, 0)], w),
                      arc(0.30, 0.22, 0.28, 0.33, 180, 90, w)]
    if ch == 'a':
        return 0.55, [arc(0.265, 0.275, 0.25, 0.275, 0, 360, w, 40),
                      polyline([(0.515, 0.55), (0.515, 0)], w)]
    if ch == 'l':
        return 0.06, [polyline([(0.03, 0.80), (0.03, 0)], w)]
    if ch == 'e':
        return 0.55, [polyline([(0.03, 0.28), (0.52, 0.28)], w),
                      arc(0.275, 0.275, 0.25, 0.275, 0, 318, w, 36)]
    raise ValueError(ch)


def text(word, x, baseline, size, weight, spacing, colour):
    """Shapes of a word in pixels: size is pixels per font unit."""
    shapes = []
    for ch in word:
        advance, strokes = glyph(ch, weight)
        for stroke in strokes:
            for box, inside in stroke:
                def flipped(px, py, inside=inside, x=x):
                    return inside((px - x) / size, (baseline - py) / size)
                b = (x + box[0] * size, baseline - box[3] * size,
                     x + box[2] * size, baseline - box[1] * size)
                shapes.append((colour, (b, flipped)))
        x += (advance + weight + spacing) * size
    return shapes


def banner():
    width, height = 302, 77
    shapes = [(colour, ((b[0] * 62 + 10, b[1] * 62 + 7, b[2] * 62 + 10, b[3] * 62 + 7),
                        (lambda px, py, f=f: f((px - 10) / 62.0, (py - 7) / 62.0))))
              for colour, (b, f) in picture(SCREEN_WHITE, False)]
    shapes += text('Morvale', 92, 21, 13.0, 0.12, 0.10, MAKER)
    shapes += text('Tovra', 90, 63, 48.0, 0.13, 0.06, NAME)
    shapes.append((BANNER_LINE, rounded_rect(90, 70, 292, 71.5, 0)))
    return render(shapes, width, height, 1.0, background=(255, 255, 255))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    icons = {
        'program.ico': (SCREEN_WHITE, False, (16, 32, 48, 64, 128)),
        'active.ico': (SCREEN_BLUE, False, (16, 32)),
        'ready.ico': (SCREEN_WHITE, False, (16, 32)),
        'idle.ico': (SCREEN_WHITE, True, (16, 32)),
    }
    for name, (screen, crossed, sizes) in icons.items():
        shapes = picture(screen, crossed)
        images = [(s, render(shapes, s, s, float(s), sub=4 if s <= 64 else 3)) for s in sizes]
        with open(os.path.join(out, name), 'wb') as f:
            f.write(ico(images))
    with open(os.path.join(out, 'about.bmp'), 'wb') as f:
        f.write(bmp24(banner()))


if __name__ == '__main__':
    main()
