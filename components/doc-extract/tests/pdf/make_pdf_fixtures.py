#!/usr/bin/python3
"""Writes the PDF test files into the folder given as the only argument.

Files from our own writer for the exact cases, `qpdf --encrypt` for the
encrypted ones, `img2pdf` for scans as a real producer writes them, and a
LibreOffice export for a real text PDF. Beside each img2pdf input, the
source pixels as netpbm (`*.expected`).
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tools_tmp import end_tool, start_tool, tools_tmp  # noqa: E402
from pdf_writer import (Document, Pdf, a85, draw, flate, flate_repeated, lzw, lzw_run, png_file,  # noqa: E402
                        text_ops)

BUDGET = 52_428_800
IMAGE_CAP = 160_000_000
GIB = 1 << 30

WORDS = ("the quarterly report shows revenue grew by twelve percent while costs fell and the team "
         "shipped three releases on time with fewer open issues than before").split()


def sentence(seed, n=12):
    return " ".join(WORDS[(seed * 7 + k * 3) % len(WORDS)] for k in range(n))


def text_page_ops(page, lines=6):
    return text_ops(["Page %d line %d %s" % (page, k + 1, sentence(page * 10 + k)) for k in range(lines)])


def padded(ops, size, fill=b" "):
    assert len(ops) <= size
    return ops + fill * (size - len(ops))


def write(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def text_document(pages):
    doc = Document()
    for p in range(1, pages + 1):
        doc.page(encoded=flate(text_page_ops(p)), filters="/FlateDecode")
    return doc.build()


def filters_document():
    """Four text pages, one per content encoding."""
    doc = Document()
    doc.page(encoded=flate(text_page_ops(1)), filters="/FlateDecode")
    doc.page(encoded=lzw(text_page_ops(2), early=0), filters="/LZWDecode", parms="<< /EarlyChange 0 >>")
    doc.page(encoded=lzw(text_page_ops(3), early=1), filters="/LZWDecode")
    doc.page(encoded=flate(a85(text_page_ops(4))), filters="[/FlateDecode /ASCII85Decode]")
    return doc.build()


def single_stream(encoded, filters, parms=None):
    doc = Document()
    doc.page(encoded=encoded, filters=filters, parms=parms)
    return doc.build()


def budget_documents(out):
    ops = text_page_ops(1)
    write(out, "budget_exact.pdf", single_stream(flate(padded(ops, BUDGET)), "/FlateDecode"))
    write(out, "budget_over.pdf", single_stream(flate(padded(ops, BUDGET + 1)), "/FlateDecode"))
    # Two streams sharing the budget: the text and an unused filler.
    doc = Document()
    doc.page(encoded=flate(ops), filters="/FlateDecode")
    doc.pdf.add_stream("/Filter /FlateDecode", flate(b"\0" * (BUDGET - len(ops) + 1)))
    write(out, "budget_over_shared.pdf", doc.build())
    for early in (0, 1):
        parms = "<< /EarlyChange 0 >>" if early == 0 else None
        write(out, "lzw_exact_e%d.pdf" % early, single_stream(lzw_run(32, BUDGET, early), "/LZWDecode", parms))
        write(out, "lzw_over_e%d.pdf" % early, single_stream(lzw_run(32, BUDGET + 1, early), "/LZWDecode", parms))
    # 13,107,200 groups of four zero bytes give exactly the budget.
    write(out, "a85_exact.pdf", single_stream(b"z" * (BUDGET // 4), "/ASCII85Decode"))
    # A tiny text file with one image that inflates past its cap.
    doc = Document()
    img = doc.image(20000, 8001, flate_repeated(b"\0" * 1_000_000, 161))
    doc.page(encoded=flate(ops), filters="/FlateDecode", xobjects={"Im1": img})
    write(out, "image_bomb.pdf", doc.build())
    # A 100,000,000-byte image beside text streams that fill the budget.
    doc = Document()
    img = doc.image(10000, 10000, flate_repeated(b"\0" * 1_000_000, 100))
    doc.page(encoded=flate(padded(ops + draw("Im1", 612, 396), BUDGET)), filters="/FlateDecode",
             xobjects={"Im1": img})
    write(out, "image_within_cap.pdf", doc.build())


def gray(width, height, value):
    return bytes([value]) * (width * height)


def figures_document():
    """Figures with the size, area, repeat and matrix rules; the MediaBox on
    the page tree only."""
    doc = Document(media_box_on_tree=True)
    photo = doc.image(1000, 800, flate(gray(1000, 800, 10)))
    logo = doc.image(50, 50, flate(gray(50, 50, 20)))
    small = doc.image(400, 300, flate(gray(400, 300, 30)))
    narrow = doc.image(63, 500, flate(gray(63, 500, 40)))
    second = doc.image(640, 480, flate(gray(640, 480, 50)))
    hidden = doc.image(800, 600, flate(gray(800, 600, 60)))
    restored = doc.image(700, 700, flate(gray(700, 700, 70)))
    scaled = doc.image(900, 900, flate(gray(900, 900, 80)))
    inner = doc.form(draw("Im", 153, 198), xobjects={"Im": scaled}, matrix=[2, 0, 0, 2, 0, 0])
    xo = {"Photo": photo, "Logo": logo, "Small": small, "Narrow": narrow, "Second": second, "Hidden": hidden,
          "Restored": restored, "Form": inner}
    # Page 1: the photo over half the page; a logo and a narrow image drawn
    # large; a picture on a tenth of the page; one drawn after its matrix was
    # restored; one that reaches a quarter of the page only through its
    # form's matrix.
    doc.page(text_page_ops(1) + draw("Photo", 612, 396) + draw("Logo", 612, 792) + draw("Narrow", 612, 792) +
             draw("Small", 153, 316.8) + b"q 612 0 0 792 0 0 cm Q /Restored Do\n" + b"/Form Do\n", xobjects=xo)
    # Page 2: the photo again, and a new figure.
    doc.page(text_page_ops(2) + draw("Photo", 612, 396) + draw("Second", 612, 792), xobjects=xo)
    # Page 3 has no text: its picture is never a figure, also not later.
    doc.page(draw("Hidden", 612, 792), xobjects=xo)
    doc.page(text_page_ops(4) + draw("Hidden", 612, 792), xobjects=xo)
    return doc.build()


def nested_forms_document():
    """Page 1 draws an image inside the fourth nested form, page 2 inside the fifth."""
    doc = Document()
    out = {}
    for page, depth in ((1, 4), (2, 5)):
        img = doc.image(500, 500, flate(gray(500, 500, page)))
        inner = doc.form(draw("Im", 612, 792), xobjects={"Im": img})
        for _ in range(depth - 1):
            inner = doc.form(b"/Fm Do\n", xobjects={"Fm": inner})
        doc.page(text_page_ops(page) + b"/Fm Do\n", xobjects={"Fm": inner})
        out[page] = img
    return doc.build()


def many_figures_document(count):
    doc = Document()
    xo = {"Im%d" % k: doc.image(64, 64, flate(gray(64, 64, k))) for k in range(count)}
    content = text_page_ops(1) + b"".join(draw("Im%d" % k, 612, 792) for k in range(count))
    doc.page(content, xobjects=xo)
    return doc.build()


def scans_document(pages, text_pages):
    doc = Document()
    img = doc.image(100, 140, flate(gray(100, 140, 200)))
    for p in range(1, pages + 1):
        if p in text_pages:
            doc.page(text_page_ops(p))
        else:
            doc.page(draw("Scan", 612, 792), xobjects={"Scan": img})
    return doc.build()


def mixed_scans_document():
    """Three scanned pages, then two text pages with one figure each."""
    doc = Document()
    doc.page(b"")  # blank: no text and no image
    tall = doc.image(1000, 1400, flate(gray(1000, 1400, 1)))
    wide = doc.image(1400, 1000, flate(gray(1400, 1000, 2)))
    doc.page(draw("Im1", 612, 792) + draw("Im2", 612, 792), xobjects={"Im1": tall, "Im2": wide})
    huge = doc.image(9000, 9000, flate_repeated(b"\0" * 9000, 9000))
    doc.page(draw("Im1", 612, 792), xobjects={"Im1": huge})
    for p, value in ((4, 111), (5, 222)):
        fig = doc.image(300, 200, flate(gray(300, 200, value)))
        doc.page(text_page_ops(p) + draw("Fig", 612, 792), xobjects={"Fig": fig})
    return doc.build()


def damaged_middle_documents(out):
    """Three text pages; the second one's content stream is not zlib data, or
    its entry in the page tree is no page at all."""
    doc = Document()
    for p in (1, 2, 3):
        if p == 2:
            doc.page(encoded=b"this is not zlib data" * 20, filters="/FlateDecode")
        else:
            doc.page(text_page_ops(p))
    write(out, "damaged_middle.pdf", doc.build())
    doc = Document()
    for p in (1, 2, 3):
        doc.page(text_page_ops(p))
    doc.kids[1] = doc.pdf.add("42")
    write(out, "damaged_tree.pdf", doc.build())


def image_only_document():
    doc = Document()
    img = doc.image(200, 200, flate(gray(200, 200, 128)))
    doc.page(draw("Im", 612, 792), xobjects={"Im": img})
    return doc.build()


def hostile_documents(out):
    ops = text_page_ops(1)
    write(out, "bomb_flate.pdf", single_stream(flate_repeated(b"\0" * (1 << 20), 1024), "/FlateDecode"))
    write(out, "bomb_lzw.pdf", single_stream(lzw_run(0, GIB, 1), "/LZWDecode"))
    write(out, "bomb_a85.pdf", single_stream(flate_repeated(b"z" * (1 << 20), 256), "[/FlateDecode /ASCII85Decode]"))
    write(out, "bomb_a85_raw.pdf", single_stream(b"z" * 13_200_000, "/ASCII85Decode"))
    # An object stream holding the catalog and page tree, padded past the budget.
    doc = Document()
    doc.page(ops)
    doc.pdf.put(doc.pages_num, "<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % doc.kids[0])
    root = doc.pdf.add("<< /Type /Catalog /Pages %d 0 R >>" % doc.pages_num)
    write(out, "bomb_objstm.pdf",
          doc.pdf.build_with_object_stream(root, [doc.pages_num, root], objstm_extra=b" " * (BUDGET + 10)))
    # The same layout within the budget.
    doc = Document()
    doc.page(ops)
    doc.pdf.put(doc.pages_num, "<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % doc.kids[0])
    root = doc.pdf.add("<< /Type /Catalog /Pages %d 0 R >>" % doc.pages_num)
    write(out, "objstm.pdf", doc.pdf.build_with_object_stream(root, [doc.pages_num, root]))
    # A page tree whose Kids hold the tree itself.
    doc = Document()
    doc.page(ops)
    doc.kids.append(doc.pages_num)
    write(out, "loop_tree.pdf", doc.build())
    # A page whose Parent is itself, without a MediaBox of its own.
    doc = Document()
    doc.page(ops)
    num = doc.kids[0]
    img = doc.image(400, 400, flate(gray(400, 400, 9)))
    doc.pdf.objects[num] = (b"<< /Type /Page /Parent %d 0 R /Resources << /Font << /F1 %d 0 R >> /XObject << /Im %d 0 R >> >> "
                            b"/Contents %d 0 R >>" % (num, doc.font, img, num - 1))
    doc.pdf.objects[num - 1] = Pdf.stream_body("", ops + draw("Im", 612, 792))
    write(out, "loop_parent.pdf", doc.build())
    # A form that draws itself.
    doc = Document()
    form = doc.pdf.reserve()
    img = doc.image(400, 400, flate(gray(400, 400, 9)))
    doc.pdf.put(form, Pdf.stream_body(
        "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /Fm %d 0 R /Im %d 0 R >> >>" % (
            form, img), b"/Fm Do /Im Do\n"))
    doc.page(ops + b"/Fm Do\n", xobjects={"Fm": form})
    write(out, "self_form.pdf", doc.build())
    # Cross-reference offsets that point nowhere.
    data = text_document(2)
    xref = data.rfind(b"\nxref\n") + 1
    lines = data[xref:].split(b"\n")
    lines = [b"%010d 00000 n " % (7 + 13 * i) if l.endswith(b" 00000 n ") else l for i, l in enumerate(lines)]
    write(out, "broken_xref.pdf", data[:xref] + b"\n".join(lines))
    # A page whose content includes an object the table does not list, and a
    # table entry that points nowhere: the reader rebuilds the table and
    # finds the object, which inflates to 1 GiB.
    doc = Document()
    page = doc.page(ops)
    doc.pdf.objects[page] = doc.pdf.objects[page].replace(b"/Contents %d 0 R" % (page - 1),
                                                          b"/Contents [%d 0 R 99 0 R]" % (page - 1))
    data = doc.build()
    bomb = b"99 0 obj\n" + Pdf.stream_body("/Filter /FlateDecode", flate_repeated(b"\0" * (1 << 20), 1024)) + b"\nendobj\n"
    at = data.rfind(b"\nxref\n") + 1
    start = data.rfind(b"startxref\n")
    tail = data[at:start] + b"startxref\n%d\n%%%%EOF\n" % (at + len(bomb))
    lines = tail.split(b"\n")
    lines[2 + page] = b"0000000001 00000 n "
    write(out, "hidden_bomb.pdf", data[:at] + bomb + b"\n".join(lines))
    # Tables that declare millions of objects in a file of a few kilobytes:
    # a section count whose entries are not there, and an object numbered
    # seven million that a rebuild of the table meets (the table points
    # nowhere, so it is rebuilt).
    data = text_document(2)
    xref = data.rfind(b"\nxref\n") + 1
    header = data.index(b"\n", xref + 5)
    write(out, "huge_xref_count.pdf", data[:xref] + b"xref\n0 7000000" + data[header:])
    at = data.rfind(b"\nxref\n") + 1
    far = b"7000000 0 obj\nnull\nendobj\n"
    lines = (data[:at] + far + data[at:]).split(b"\n")
    lines = [b"%010d 00000 n " % (7 + 13 * i) if l.endswith(b" 00000 n ") else l for i, l in enumerate(lines)]
    write(out, "huge_object_number.pdf", b"\n".join(lines))
    # Width x Height past 64 bits, as a scan and as a figure.
    doc = Document()
    img = doc.image(4611686018427387904, 4611686018427387904, flate(b"\0" * 64))
    doc.page(draw("Im", 612, 792), xobjects={"Im": img})
    doc.page(ops + draw("Im2", 612, 792), xobjects={"Im2": doc.image(4611686018427387904, 3, flate(b"\0" * 64))})
    write(out, "overflow_size.pdf", doc.build())


def predictor_documents(out):
    """PNG files with each row filter in turn, through img2pdf, with their pixels."""
    tmp = tempfile.mkdtemp()
    cases = []
    w, h = 37, 11
    rows = [bytes((x * 7 + y * 13) & 0xFF for x in range(w)) for y in range(h)]
    cases.append(("gray8", png_file(w, h, 8, 0, rows), b"P5\n%d %d\n255\n" % (w, h) + b"".join(rows)))
    rgb = [bytes((x * 5 + y * 3 + c * 80) & 0xFF for x in range(w) for c in range(3)) for y in range(h)]
    cases.append(("rgb8", png_file(w, h, 8, 2, rgb), b"P6\n%d %d\n255\n" % (w, h) + b"".join(rgb)))
    bits = [[(x * y + x) % 3 == 0 for x in range(w)] for y in range(h)]
    packed = [bytes(sum(1 << (7 - i) for i in range(8) if x + i < w and r[x + i]) for x in range(0, w, 8)) for r in bits]
    cases.append(("gray1", png_file(w, h, 1, 0, packed),
                  b"P5\n%d %d\n255\n" % (w, h) + b"".join(bytes(255 if v else 0 for v in r) for r in bits)))
    palette = bytes(c for k in range(16) for c in (k * 16, 255 - k * 16, (k * 40) & 0xFF))
    idx = [[(x + 2 * y) % 16 for x in range(w)] for y in range(h)]
    packed4 = [bytes((r[x] << 4) | (r[x + 1] if x + 1 < w else 0) for x in range(0, w, 2)) for r in idx]
    cases.append(("palette4", png_file(w, h, 4, 3, packed4, palette),
                  b"P6\n%d %d\n255\n" % (w, h) + b"".join(palette[v * 3:v * 3 + 3] for r in idx for v in r)))
    for name, png, expected in cases:
        src = os.path.join(tmp, name + ".png")
        with open(src, "wb") as f:
            f.write(png)
        subprocess.run(["img2pdf", "-o", os.path.join(out, "img2pdf_%s.pdf" % name), src], check=True)
        write(out, "img2pdf_%s.expected" % name, expected)


def encrypted_documents(out):
    plain = os.path.join(out, "scan_mixed.pdf")
    text = os.path.join(out, "text3.pdf")
    env = dict(os.environ, QPDF_EXECUTABLE="qpdf")
    subprocess.run(["qpdf", "--encrypt", "", "owner-secret", "256", "--", text,
                    os.path.join(out, "text3_empty_password.pdf")], check=True, env=env)
    subprocess.run(["qpdf", "--encrypt", "", "owner-secret", "256", "--", plain,
                    os.path.join(out, "scan_empty_password.pdf")], check=True, env=env)
    subprocess.run(["qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--", text,
                    os.path.join(out, "text3_user_password.pdf")], check=True, env=env)


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 255])
    return bytes(out)


def renderer_locked_documents(out):
    """Files the object reader opens with the empty password and the page
    text renderer opens locked: RC4 under a crypt filter with no /Length,
    which the reader keys with 16 bytes and the renderer with 5, the empty
    password's /U made for 16. One as it is, one linearized, and one damaged
    linearized, its /L off by 7 so neither reader takes it as linearized."""
    import hashlib
    import struct
    pad = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")
    owner, perms, file_id = bytes(range(32)), -4, b"brisvander-id-01"
    key = hashlib.md5(pad + owner + struct.pack("<i", perms) + file_id).digest()
    for _ in range(50):
        key = hashlib.md5(key).digest()
    user = rc4(key, hashlib.md5(pad + file_id).digest())
    for i in range(1, 20):
        user = rc4(bytes(b ^ i for b in key), user)
    user += bytes(16)
    content = rc4(hashlib.md5(key + struct.pack("<I", 6)[:3] + b"\0\0").digest(),
                  b"BT /F1 12 Tf 72 720 Td (Hello from a locked file) Tj ET")
    encrypt = (b"<< /Filter /Standard /V 4 /R 4 /O <%s> /U <%s> /P %d /CF << /StdCF << /CFM /V2 >> >> "
               b"/StmF /StdCF /StrF /StdCF >>" % (owner.hex().encode(), user.hex().encode(), perms))

    def document(first):
        objects = [first, b"<< /Type /Catalog /Pages 3 0 R >>", b"<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                   b"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
                   b"/Contents 6 0 R >>",
                   b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                   b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream", encrypt]
        pdf = b"%PDF-1.6\n"
        offsets = []
        for k, obj in enumerate(objects):
            offsets.append(len(pdf))
            pdf += b"%d 0 obj\n" % (k + 1) + obj + b"\nendobj\n"
        table = len(pdf)
        pdf += b"xref\n0 8\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
        return pdf + (b"trailer\n<< /Size 8 /Root 2 0 R /Encrypt 7 0 R /ID [<%s><%s>] >>\nstartxref\n%d\n%%%%EOF\n"
                      % (file_id.hex().encode(), file_id.hex().encode(), table))

    def linearized(length):
        return document(b"<< /Linearized 1 /L %010d /H [0 0] /O 4 /E 0 /N 1 /T 0 >>" % length)

    size = len(linearized(0))
    write(out, "locked_in_renderer.pdf", document(b"<< >>"))
    write(out, "locked_in_renderer_linearized.pdf", linearized(size))
    write(out, "locked_in_renderer_damaged_linearized.pdf", linearized(size + 7))


def office_document(out):
    profile = tempfile.mkdtemp(dir=out)
    try:
        src = os.path.join(profile, "office_text.txt")
        with open(src, "w") as f:
            for k in range(30):
                f.write("Paragraph %d says that %s.\n\n" % (k + 1, sentence(k, 14)))
        run = start_tool(["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--convert-to", "pdf",
                          "--outdir", out, src], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            run.wait(timeout=300)
        finally:
            # One that timed out ends with the office it started.
            end_tool(run)
        if run.returncode != 0:
            raise subprocess.CalledProcessError(run.returncode, run.args)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def scanned_img2pdf(out):
    tmp = tempfile.mkdtemp()
    w, h = 120, 160
    rows = [bytes(((x // 10 + y // 10) % 2) * 255 for x in range(w)) for y in range(h)]
    srcs = []
    for k in range(2):
        src = os.path.join(tmp, "scan%d.png" % k)
        with open(src, "wb") as f:
            f.write(png_file(w, h, 8, 0, rows))
        srcs.append(src)
    subprocess.run(["img2pdf", "-o", os.path.join(out, "img2pdf_scan.pdf")] + srcs, check=True)


def main():
    out = sys.argv[1]
    with tools_tmp(out):
        write_all(out)


def write_all(out):
    write(out, "text3.pdf", text_document(3))
    write(out, "text25.pdf", text_document(25))
    write(out, "text100.pdf", text_document(100))
    write(out, "filters.pdf", filters_document())
    write(out, "image_only.pdf", image_only_document())
    damaged_middle_documents(out)
    write(out, "figures.pdf", figures_document())
    write(out, "nested_forms.pdf", nested_forms_document())
    write(out, "many_figures.pdf", many_figures_document(52))
    write(out, "scans62.pdf", scans_document(62, {10, 20}))
    write(out, "scans50.pdf", scans_document(50, set()))
    write(out, "scan_mixed.pdf", mixed_scans_document())
    budget_documents(out)
    hostile_documents(out)
    predictor_documents(out)
    encrypted_documents(out)
    renderer_locked_documents(out)
    scanned_img2pdf(out)
    if len(sys.argv) < 3 or sys.argv[2] != "--no-office":
        office_document(out)


if __name__ == "__main__":
    main()
