#!/usr/bin/python3
"""Writes the files of the text-recognition queue tests.

usage: make_ocr_files.py PDF_WRITER_DIR OUT_DIR
"""
import os
import subprocess
import sys

sys.path.insert(0, sys.argv[1])
from pdf_writer import Document, draw, flate, png_file, text_ops  # noqa: E402

OUT = sys.argv[2]
LINES = ["The quarterly report shows that revenue grew by twelve percent while costs fell,",
         "and the team shipped three releases on time with fewer open issues than before."]


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def scan_page(doc, value):
    image = doc.image(200, 200, flate(bytes([value]) * (200 * 200)))
    doc.page(draw("Scan", 612, 792), xobjects={"Scan": image})


scan = Document()
scan_page(scan, 128)
write("scan.pdf", scan.build())

# Text on pages 1 and 3 around a scanned page 2.
mixed = Document()
mixed.page(text_ops(LINES))
scan_page(mixed, 90)
mixed.page(text_ops(list(reversed(LINES))))
write("mixed.pdf", mixed.build())

text = Document()
text.page(text_ops(LINES))
write("text.pdf", text.build())
subprocess.run(["qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--", os.path.join(OUT, "text.pdf"),
                os.path.join(OUT, "locked.pdf")], check=True)

rows = [bytes(((x // 8 + y // 8) % 2) * 255 for x in range(64)) for y in range(48)]
write("photo.png", png_file(64, 48, 8, 0, rows))
