#!/usr/bin/env python3
"""Draws the application icon (a bridge arch over a rounded tile) into PNG, SVG and .icns files.

Run from the repository root; writes assets/icons/ (the hicolor sizes and the scalable SVG that the Linux
package installs, the window's and the tray's PNGs, the .icns of the .app). Only the standard library is
needed."""
import math, struct, zlib, os

def png(size):
    ss = 4  # supersampling per axis
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    u = (x + (sx + 0.5) / ss) / size
                    v = (y + (sy + 0.5) / ss) / size
                    c = shade(u, v)
                    a = c[3]
                    for i in range(3):
                        acc[i] += c[i] * a
                    acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                px = [int(round(acc[i] / acc[3])) for i in range(3)] + [int(round(a * 255))]
            else:
                px = [0, 0, 0, 0]
            row += bytes(px)
        rows.append(bytes(row))
    raw = b"".join(rows)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

def inside_rounded(u, v, m, r):
    x = min(max(u, m + r), 1 - m - r)
    y = min(max(v, m + r), 1 - m - r)
    return (u - x) ** 2 + (v - y) ** 2 <= r * r and m <= u <= 1 - m and m <= v <= 1 - m

def shade(u, v):
    if not inside_rounded(u, v, 0.04, 0.2):
        return (0, 0, 0, 0.0)
    # Tile: deep teal, lighter towards the top.
    t = v
    bg = (int(14 + 20 * (1 - t)), int(110 + 40 * (1 - t)), int(130 + 30 * (1 - t)), 1.0)
    # Deck of the bridge.
    if 0.62 <= v <= 0.70 and 0.14 <= u <= 0.86:
        return (250, 250, 250, 1.0)
    # The arch: a thick half ellipse resting on the deck.
    dx = (u - 0.5) / 0.30
    dy = (v - 0.66) / 0.36
    d = math.hypot(dx, dy)
    if v <= 0.66 and 0.82 <= d <= 1.0:
        return (250, 250, 250, 1.0)
    # Two piers.
    if 0.70 <= v <= 0.84 and (0.19 <= u <= 0.25 or 0.75 <= u <= 0.81):
        return (250, 250, 250, 1.0)
    # Water line.
    if 0.86 <= v <= 0.89 and 0.12 <= u <= 0.88:
        return (160, 225, 235, 1.0)
    return bg

def svg():
    # The same shapes as shade(), in a 256 unit square.
    k = 256
    def n(x):
        return f"{x * k:g}"
    m, r = 0.04, 0.2
    # The arch: the upper half of an elliptical ring around (0.5, 0.66), outer radii 0.30 x 0.36.
    cx, cy, ax, ay, inner = 0.5, 0.66, 0.30, 0.36, 0.82
    arch = (f"M{n(cx - ax)} {n(cy)}A{n(ax)} {n(ay)} 0 0 1 {n(cx + ax)} {n(cy)}"
            f"H{n(cx + ax * inner)}A{n(ax * inner)} {n(ay * inner)} 0 0 0 {n(cx - ax * inner)} {n(cy)}Z")
    def rect(x0, y0, x1, y1, fill):
        return f'<rect x="{n(x0)}" y="{n(y0)}" width="{n(x1 - x0)}" height="{n(y1 - y0)}" fill="{fill}"/>'
    white = "#fafafa"
    return "\n".join([
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{k}" height="{k}" viewBox="0 0 {k} {k}">',
        '<title>Zelk Bridge Connect</title>',
        '<defs><linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#2296a0"/><stop offset="1" stop-color="#0e6e82"/></linearGradient></defs>',
        f'<rect x="{n(m)}" y="{n(m)}" width="{n(1 - 2 * m)}" height="{n(1 - 2 * m)}" rx="{n(r)}" fill="url(#tile)"/>',
        f'<path d="{arch}" fill="{white}"/>',
        rect(0.14, 0.62, 0.86, 0.70, white),
        rect(0.19, 0.70, 0.25, 0.84, white),
        rect(0.75, 0.70, 0.81, 0.84, white),
        rect(0.12, 0.86, 0.88, 0.89, "#a0e1eb"),
        "</svg>",
        ""])

def icns(entries):
    body = b"".join(t + struct.pack(">I", len(d) + 8) + d for t, d in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body

out = "assets/icons"
os.makedirs(out, exist_ok=True)
p = {size: png(size) for size in (16, 24, 32, 48, 64, 128, 256)}
for size in (16, 24, 32, 48, 64, 128):
    open(f"{out}/icon-{size}.png", "wb").write(p[size])
open(f"{out}/icon-128@2x.png", "wb").write(p[256])
open(f"{out}/icon.svg", "w").write(svg())
open(f"{out}/icon.icns", "wb").write(icns([(b"icp5", p[32]), (b"icp6", p[64]), (b"ic07", p[128]), (b"ic08", p[256])]))
