#!/usr/bin/python3
"""Writes the PDF files of the index pass tests.

usage: make_pdfs.py PDF_WRITER_DIR OUT_DIR
"""
import os
import sys

sys.path.insert(0, sys.argv[1])
from pdf_writer import Document, draw, flate, text_ops  # noqa: E402

LINES = ["The quarterly report shows that revenue grew by twelve percent while costs fell,",
         "and the team shipped three releases on time with fewer open issues than before."]


def gray(width, height, value):
    return bytes([value]) * (width * height)


def write(name, doc):
    with open(os.path.join(sys.argv[2], name), "wb") as f:
        f.write(doc.build())


scan = Document()
scan.page(draw("Scan", 612, 792), xobjects={"Scan": scan.image(200, 200, flate(gray(200, 200, 128)))})
write("scan.pdf", scan)

blank = Document()
blank.page(b"")
write("blank.pdf", blank)

figure = Document()
photo = figure.image(1000, 800, flate(gray(1000, 800, 10)))
figure.page(text_ops(LINES) + draw("Photo", 612, 396), xobjects={"Photo": photo})
write("text_figure.pdf", figure)

# Headings in a larger type over the text under them, one sentence wrapped.
headings = Document()
headings.page(b"BT /F1 18 Tf 72 720 Td (Pricing) Tj ET\n"
              b"BT /F1 11 Tf 15 TL 72 696 Td (The team plan costs ten euros a month for each) Tj T* "
              b"(member, billed once a year.) Tj ET\n"
              b"BT /F1 18 Tf 72 650 Td (Support) Tj ET\n"
              b"BT /F1 11 Tf 72 626 Td (Write to the help desk at any time.) Tj ET\n")
write("headings.pdf", headings)
