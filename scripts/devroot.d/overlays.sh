#!/bin/bash
# Overlay pictures under "/vendor": the date/time (and Wi-Fi level) background
# "datetime-bg_<quality>.png" and the logo "logo-ovl_<quality>.png" for each
# streaming quality. ROOT is the device root. Existing files are kept.
set -euo pipefail
: "${ROOT:?ROOT must name the device root}"
mkdir -p "$ROOT/vendor"
exec /usr/bin/python3 - "$ROOT/vendor" <<'PY'
import math, os, struct, sys, zlib

vendor = sys.argv[1]

def write_png(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a); 8-bit RGBA, no interlace."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)

def background(width, height):
    # A dark, half-transparent box with rounded corners: white text stays
    # readable over any scene.
    r = height // 4
    def pixel(x, y):
        cx = min(max(x, r), width - 1 - r)
        cy = min(max(y, r), height - 1 - r)
        inside = (x - cx) ** 2 + (y - cy) ** 2 <= r * r
        return (24, 24, 24, 160) if inside else (0, 0, 0, 0)
    return pixel

def logo(width, height):
    # A white ring with a dot, left-aligned, on transparency.
    radius = height * 0.42
    cx, cy = height / 2, height / 2
    def pixel(x, y):
        d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
        if abs(d - radius * 0.8) <= radius * 0.16 or d <= radius * 0.25:
            return (255, 255, 255, 220)
        bar = height * 1.1 <= x < width - height * 0.1 and abs(y + 0.5 - cy) <= height * 0.12
        return (255, 255, 255, 200) if bar else (0, 0, 0, 0)
    return pixel

sizes = {
    # quality: (date box, logo)
    "sd": ((200, 30), (64, 32)),
    "hd": ((224, 32), (96, 48)),
    "fhd": ((320, 48), (128, 64)),
}
for quality, (box, mark) in sizes.items():
    path = os.path.join(vendor, "datetime-bg_%s.png" % quality)
    if not os.path.exists(path):
        write_png(path, box[0], box[1], background(*box))
    path = os.path.join(vendor, "logo-ovl_%s.png" % quality)
    if not os.path.exists(path):
        write_png(path, mark[0], mark[1], logo(*mark))
PY
