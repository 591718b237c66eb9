#!/usr/bin/env python3
"""Draws the window's pictures: five toolbar pictures and fifteen app pictures,
48 x 48 RGBA PNG files written beside this script.

Only the standard library is used. Every shape is an inside-test over pixel
coordinates; each pixel is sampled on a 5 x 5 grid, so edges are smooth while
straight lines that fall on pixel borders stay sharp. Run it again after
changing a picture:  python3 shell/resources/make_pictures.py
"""

import math
import os
import struct
import zlib

SIZE = 48
SAMPLES = 5  # per axis and pixel


# ------------------------------------------------------------------ canvas

class Canvas:
    def __init__(self, size=SIZE):
        self.size = size
        # Premultiplied RGBA in 0..1.
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def fill(self, shape, paint, opacity=1.0):
        """Composites `paint` (an RGBA tuple or a function of x, y giving one)
        over every part of the canvas inside `shape`."""
        inside, (x0, y0, x1, y1) = shape
        step = 1.0 / SAMPLES
        offsets = [(i + 0.5) * step for i in range(SAMPLES)]
        total = SAMPLES * SAMPLES
        for py in range(max(0, int(math.floor(y0))), min(self.size, int(math.ceil(y1)) + 1)):
            for px in range(max(0, int(math.floor(x0))), min(self.size, int(math.ceil(x1)) + 1)):
                hits = 0
                for oy in offsets:
                    for ox in offsets:
                        if inside(px + ox, py + oy):
                            hits += 1
                if hits == 0:
                    continue
                colour = paint(px + 0.5, py + 0.5) if callable(paint) else paint
                alpha = colour[3] * opacity * hits / total
                pixel = self.pixels[py * self.size + px]
                for c in range(3):
                    pixel[c] = colour[c] * alpha + pixel[c] * (1.0 - alpha)
                pixel[3] = alpha + pixel[3] * (1.0 - alpha)

    def write_png(self, path):
        rows = bytearray()
        for y in range(self.size):
            rows.append(0)  # filter: none
            for x in range(self.size):
                r, g, b, a = self.pixels[y * self.size + x]
                if a > 0:
                    r, g, b = r / a, g / a, b / a
                for value in (r, g, b, a):
                    rows.append(max(0, min(255, int(round(value * 255)))))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
            out.write(chunk(b"IHDR", header))
            out.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
            out.write(chunk(b"IEND", b""))


# ------------------------------------------------------------------ colours

def rgb(hex_text, alpha=1.0):
    value = int(hex_text.lstrip("#"), 16)
    return ((value >> 16) / 255.0, ((value >> 8) & 255) / 255.0, (value & 255) / 255.0, alpha)


def vertical(top, bottom, y0, y1):
    """A gradient from `top` at y0 to `bottom` at y1."""
    a, b = rgb(top), rgb(bottom)

    def paint(_x, y):
        t = min(1.0, max(0.0, (y - y0) / (y1 - y0)))
        return tuple(a[i] + (b[i] - a[i]) * t for i in range(4))

    return paint


WHITE = rgb("#ffffff")
SHADOW = rgb("#000000", 0.22)


# ------------------------------------------------------------------ shapes
# A shape is (inside(x, y) -> bool, bounding box (x0, y0, x1, y1)).

def circle(cx, cy, r):
    return (lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, (cx - r, cy - r, cx + r, cy + r))


def ellipse(cx, cy, rx, ry, angle=0.0):
    cos_a, sin_a = math.cos(math.radians(angle)), math.sin(math.radians(angle))

    def inside(x, y):
        dx, dy = x - cx, y - cy
        u, v = dx * cos_a + dy * sin_a, -dx * sin_a + dy * cos_a
        return (u / rx) ** 2 + (v / ry) ** 2 <= 1.0

    r = max(rx, ry)
    return (inside, (cx - r, cy - r, cx + r, cy + r))


def ring(cx, cy, r_outer, r_inner):
    return (lambda x, y: r_inner * r_inner <= (x - cx) ** 2 + (y - cy) ** 2 <= r_outer * r_outer,
            (cx - r_outer, cy - r_outer, cx + r_outer, cy + r_outer))


def rect(x0, y0, x1, y1):
    return (lambda x, y: x0 <= x <= x1 and y0 <= y <= y1, (x0, y0, x1, y1))


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return (inside, (x0, y0, x1, y1))


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result

    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return (inside, (min(xs), min(ys), max(xs), max(ys)))


def segment(x0, y0, x1, y1, width):
    """A line with round ends."""
    half = width / 2.0
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half * half

    return (inside, (min(x0, x1) - half, min(y0, y1) - half, max(x0, x1) + half, max(y0, y1) + half))


def arc(cx, cy, r, width, start, end):
    """A thick arc from `start` to `end` degrees, counter-clockwise on screen
    (0 is to the right, 90 is up), with square ends."""
    inner, outer = r - width / 2.0, r + width / 2.0

    def inside(x, y):
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if not inner * inner <= d2 <= outer * outer:
            return False
        angle = math.degrees(math.atan2(cy - y, x - cx)) % 360.0
        return (angle - start) % 360.0 <= (end - start) % 360.0

    return (inside, (cx - outer, cy - outer, cx + outer, cy + outer))


def union(*shapes):
    boxes = [s[1] for s in shapes]
    return (lambda x, y: any(s[0](x, y) for s in shapes),
            (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes)))


def minus(shape, *holes):
    return (lambda x, y: shape[0](x, y) and not any(h[0](x, y) for h in holes), shape[1])


def moved(shape, dx, dy):
    inside, (x0, y0, x1, y1) = shape
    return (lambda x, y: inside(x - dx, y - dy), (x0 + dx, y0 + dy, x1 + dx, y1 + dy))


def point_on(cx, cy, r, degrees):
    return (cx + r * math.cos(math.radians(degrees)), cy - r * math.sin(math.radians(degrees)))


def with_shadow(canvas, shape, paint, offset=1.2):
    canvas.fill(moved(shape, 0, offset), SHADOW)
    canvas.fill(shape, paint)


# ------------------------------------------------------------------ toolbar

def toolbar_start():
    c = Canvas()
    with_shadow(c, circle(24, 24, 20), vertical("#6fdc7c", "#22903a", 4, 44))
    c.fill(ring(24, 24, 20, 18.8), rgb("#1b7a30", 0.6))
    c.fill(polygon([(19, 13.5), (19, 34.5), (35, 24)]), WHITE)
    return c


def toolbar_stop():
    c = Canvas()
    with_shadow(c, circle(24, 24, 20), vertical("#f57a6e", "#c22f25", 4, 44))
    c.fill(ring(24, 24, 20, 18.8), rgb("#9e231b", 0.6))
    c.fill(rounded(16, 16, 32, 32, 2.5), WHITE)
    return c


def toolbar_refresh():
    c = Canvas()
    with_shadow(c, circle(24, 24, 20), vertical("#6cb8f7", "#2367c2", 4, 44))
    c.fill(ring(24, 24, 20, 18.8), rgb("#1a55a3", 0.6))
    # The arrow runs counter-clockwise from the upper right round to the right.
    c.fill(arc(24, 24, 10.5, 4, 0, 290), WHITE)
    tip = point_on(24, 24, 10.5, 0)
    c.fill(polygon([(tip[0] - 6, tip[1] - 1), (tip[0] + 6, tip[1] - 1), (tip[0], tip[1] + 6.5)]), WHITE)
    return c


def toolbar_open():
    c = Canvas()
    frame = rounded(5, 8, 39, 40, 3.5)
    with_shadow(c, frame, rgb("#44566a"))
    c.fill(rounded(7, 15, 37, 38, 1.5), vertical("#ffffff", "#e4ecf5", 15, 38))
    c.fill(circle(10, 11.5, 1.4), rgb("#f26b5b"))
    c.fill(circle(14.5, 11.5, 1.4), rgb("#f5c242"))
    c.fill(circle(19, 11.5, 1.4), rgb("#5ccb6a"))
    for y in (20, 25, 30):
        c.fill(rect(11, y, 25, y + 1.6), rgb("#9aaabb"))
    # An arrow leaving the page towards the upper right: a white outline
    # first so that it stands clear of the frame.
    c.fill(segment(25, 33, 38, 20, 7.5), WHITE)
    c.fill(polygon([(30, 12), (45.5, 12), (45.5, 27.5)]), WHITE)
    c.fill(polygon([(32, 13.5), (44, 13.5), (44, 25.5)]), rgb("#f08a1c"))
    c.fill(segment(26.5, 31.5, 38, 20, 4), rgb("#f08a1c"))
    return c


def toolbar_clear():
    c = Canvas()
    body = polygon([(11, 14), (37, 14), (34.5, 43), (13.5, 43)])
    with_shadow(c, body, vertical("#8fa3b8", "#536a82", 14, 43))
    for x in (18, 24, 30):
        c.fill(segment(x, 19, x - (x - 24) * 0.12, 38.5, 2.2), rgb("#3d4f63", 0.8))
    c.fill(rounded(7, 8.5, 41, 13.5, 2), rgb("#44566a"))
    c.fill(minus(rounded(18.5, 4.5, 29.5, 10, 2.5), rect(21.5, 6.5, 26.5, 10)), rgb("#44566a"))
    return c


# ------------------------------------------------------------------ apps

def tile(colour_top, colour_bottom):
    c = Canvas()
    with_shadow(c, rounded(4, 4, 44, 44, 9), vertical(colour_top, colour_bottom, 4, 44))
    c.fill(rounded(5, 5, 43, 24, 8), rgb("#ffffff", 0.10))
    return c


def app_star(c):
    points = []
    for i in range(10):
        r = 15 if i % 2 == 0 else 6.3
        points.append(point_on(24, 25.5, r, 90 + 36 * i))
    c.fill(polygon(points), WHITE)


def app_heart(c):
    c.fill(union(circle(18.5, 20, 7), circle(29.5, 20, 7),
                 polygon([(11.7, 22), (36.3, 22), (24, 36)])), WHITE)


def app_bolt(c):
    c.fill(polygon([(27, 8), (14, 27), (22.5, 27), (19, 40), (34, 20), (25.5, 20), (30, 8)]), WHITE)


def app_house(c):
    roof = polygon([(24, 9.5), (39, 23), (9, 23)])
    walls = rect(13, 22, 35, 38)
    door = rounded(21, 28, 27, 38.5, 1.5)
    c.fill(minus(union(roof, walls), door), WHITE)
    c.fill(rect(30.5, 10, 34, 18), WHITE)


def app_mail(c, colour):
    c.fill(rounded(9, 14, 39, 35, 2.5), WHITE)
    c.fill(segment(11, 16.5, 24, 26.5, 2.2), colour)
    c.fill(segment(37, 16.5, 24, 26.5, 2.2), colour)


def app_bars(c):
    for x, top in ((11, 25), (19.5, 15), (28, 20)):
        c.fill(rounded(x, top, x + 6.5, 36, 1.2), WHITE)
    c.fill(rect(9, 36.5, 39, 38.5), WHITE)


def app_pie(c):
    c.fill(minus(circle(23, 25.5, 13), polygon([(23, 25.5), (23, 8), (44, 8), (44, 25.5)])), WHITE)
    c.fill(moved(minus(circle(23, 25.5, 13), polygon([(23, 25.5), (23, 8), (8, 8), (8, 44), (44, 44), (44, 25.5)])), 2.5, -2.5), WHITE)


def app_gear(c):
    teeth = []
    for i in range(8):
        a = 22.5 * 2 * i
        p1 = point_on(24, 24, 15, a - 11)
        p2 = point_on(24, 24, 15, a + 11)
        p3 = point_on(24, 24, 9, a + 20)
        p4 = point_on(24, 24, 9, a - 20)
        teeth.append(polygon([p1, p2, p3, p4]))
    c.fill(minus(union(circle(24, 24, 11.5), *teeth), circle(24, 24, 5)), WHITE)


def app_cloud(c):
    c.fill(union(circle(17, 27, 7), circle(26, 21, 9.5), circle(33, 28, 6),
                 rounded(12, 26, 37, 34, 4)), WHITE)


def app_document(c, colour):
    c.fill(polygon([(13, 8), (28, 8), (36, 16), (36, 40), (13, 40)]), WHITE)
    c.fill(polygon([(28, 8), (28, 16), (36, 16)]), rgb("#ffffff", 0.6))
    c.fill(polygon([(27.5, 8), (27.5, 16.5), (36, 16.5), (36, 17.5), (26.5, 17.5), (26.5, 8)]), colour)
    for y in (22, 27, 32):
        c.fill(rect(17, y, 32, y + 2), colour)


def app_person(c):
    c.fill(circle(24, 17, 7), WHITE)
    c.fill(minus(ellipse(24, 40, 14, 13), rect(0, 38, 48, 48)), WHITE)


def app_calendar(c, colour):
    c.fill(rounded(9, 11, 39, 39, 3), WHITE)
    c.fill(rect(11, 18, 37, 37), colour)
    c.fill(rect(12, 19, 36, 36), WHITE)
    for row in range(3):
        for col in range(4):
            x, y = 14 + col * 5.8, 21.5 + row * 5
            c.fill(rect(x, y, x + 3.4, y + 3), colour)
    c.fill(rounded(15, 7, 18, 14, 1.5), WHITE)
    c.fill(rounded(30, 7, 33, 14, 1.5), WHITE)


def app_note(c):
    c.fill(ellipse(17.5, 34, 6, 4.5, 25), WHITE)
    c.fill(rect(21.5, 11, 24.5, 34), WHITE)
    c.fill(polygon([(24.5, 11), (34, 16.5), (34, 23), (24.5, 17.5)]), WHITE)


def app_search(c):
    c.fill(ring(21, 21, 10.5, 6.5), WHITE)
    c.fill(segment(28.5, 28.5, 37, 37, 5.5), WHITE)


def app_lock(c, colour):
    c.fill(arc(24, 21, 7.5, 3.5, 0, 180), WHITE)
    c.fill(rect(14.75, 21, 18.25, 24), WHITE)
    c.fill(rect(29.75, 21, 33.25, 24), WHITE)
    c.fill(rounded(12, 23, 36, 40, 3), WHITE)
    c.fill(union(circle(24, 29.5, 2.8), polygon([(22.8, 30), (25.2, 30), (26, 36), (22, 36)])), colour)


def app_chat(c):
    c.fill(union(rounded(8, 10, 40, 32, 6), polygon([(14, 30), (23, 30), (13, 39)])), WHITE)


def app_pictures():
    designs = [
        ("#ffb84d", "#f08c00", app_star),
        ("#ff7a8a", "#e0354d", app_heart),
        ("#ffd54a", "#e6a100", app_bolt),
        ("#6ad08a", "#2e9e55", app_house),
        ("#67b7ff", "#2f7fe0", lambda c: app_mail(c, rgb("#3f8ae6"))),
        ("#b58cff", "#7a4fe0", app_bars),
        ("#4fd6d0", "#16a19b", app_pie),
        ("#9aa7b5", "#5d6b7a", app_gear),
        ("#7fd3ff", "#2ea3e6", app_cloud),
        ("#ff9c66", "#e8622a", lambda c: app_document(c, rgb("#ee7038"))),
        ("#f07bd0", "#c23b9e", app_person),
        ("#ff6b6b", "#d93838", lambda c: app_calendar(c, rgb("#de4040"))),
        ("#8fd45a", "#55a02a", app_note),
        ("#5a8cff", "#3454d1", app_search),
        ("#c9a27a", "#8e6a45", lambda c: app_lock(c, rgb("#9a7550"))),
    ]
    for top, bottom, draw in designs:
        canvas = tile(top, bottom)
        draw(canvas)
        yield canvas


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    toolbar = [("start", toolbar_start), ("stop", toolbar_stop), ("refresh", toolbar_refresh),
               ("open", toolbar_open), ("clear", toolbar_clear)]
    for name, draw in toolbar:
        draw().write_png(os.path.join(folder, "toolbar_%s.png" % name))
    for index, canvas in enumerate(app_pictures()):
        canvas.write_png(os.path.join(folder, "app_%02d.png" % index))


if __name__ == "__main__":
    main()
