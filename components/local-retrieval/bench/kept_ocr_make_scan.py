#!/usr/bin/python3
"""Writes a scanned PDF as a scanner's software does: one gray PNG page image
per page, put into a PDF by img2pdf.

usage: kept_ocr_make_scan.py OUT_PDF PAGES WIDTH HEIGHT
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def png(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def page_rows(width, height, page):
    """White paper with lines of dark word-like runs and a little noise."""
    white = bytes([246]) * width
    text_rows = []
    for k in range(7):
        row = bytearray(white)
        x = width // 10 + (page * 37 + k * 11) % 50
        while x < width - width // 10:
            word = 20 + (x * 7 + k * 13 + page) % 90
            row[x:x + word] = bytes([30 + (x + k) % 40]) * min(word, width - x)
            x += word + 18
        text_rows.append(bytes(row))
    rows = []
    line = height // 60
    for y in range(height):
        band = (y // line) % 3
        rows.append(text_rows[(y + page) % 7] if band == 0 and y > height // 12 else white)
    return rows


def main():
    out, pages, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    with tempfile.TemporaryDirectory() as tmp:
        names = []
        for p in range(pages):
            name = os.path.join(tmp, "page%03d.png" % p)
            with open(name, "wb") as f:
                f.write(png(width, height, page_rows(width, height, p)))
            names.append(name)
        subprocess.run(["img2pdf", "-o", out] + names, check=True)


if __name__ == "__main__":
    main()
