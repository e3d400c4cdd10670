"""Small seed inputs for the document extraction harnesses (fuzz/doc_*.cpp),
written under OUT/<harness>/ by fuzz/run before the harnesses start.

Usage: make_doc_seeds.py OUT
"""
import io
import os
import struct
import sys
import zipfile
import zlib


def pdf(pages, extra_objects=()):
    """A PDF whose pages draw the given content streams (bytes each); extra
    objects (bytes, numbered after the pages) may be named by the resources."""
    objects = []
    kids = []
    first_page = 3
    count = len(pages)
    for k, (content, resources) in enumerate(pages):
        page_no = first_page + 2 * k
        kids.append(f"{page_no} 0 R")
        objects.append((page_no, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources "
                        + resources + b" /Contents " + str(page_no + 1).encode() + b" 0 R >>"))
        data = zlib.compress(content)
        objects.append((page_no + 1, b"<< /Length " + str(len(data)).encode() + b" /Filter /FlateDecode >>\nstream\n"
                        + data + b"\nendstream"))
    next_no = first_page + 2 * count
    for k, body in enumerate(extra_objects):
        objects.append((next_no + k, body))
    objects.insert(0, (2, b"<< /Type /Pages /Kids [" + " ".join(kids).encode() + b"] /Count "
                       + str(count).encode() + b" >>"))
    objects.insert(0, (1, b"<< /Type /Catalog /Pages 2 0 R >>"))
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = {}
    for no, body in objects:
        offsets[no] = out.tell()
        out.write(f"{no} 0 obj\n".encode() + body + b"\nendobj\n")
    xref = out.tell()
    size = max(offsets) + 1
    out.write(f"xref\n0 {size}\n0000000000 65535 f \n".encode())
    for no in range(1, size):
        out.write(f"{offsets.get(no, 0):010d} 00000 n \n".encode())
    out.write(f"trailer\n<< /Size {size} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode())
    return out.getvalue()


FONT = b"<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>"


def text_pdf():
    return pdf([(b"BT /F1 12 Tf 20 150 Td (Hello page one) Tj ET", FONT),
                (b"BT /F1 12 Tf 20 150 Td (Second page) Tj ET", FONT)])


def huge_table_pdfs():
    """Small files declaring tables of millions of objects as the page text
    renderer's lexer reads them: a /Size with a letter in hex, a section after
    a negative entry, and a header with vertical tabs met by a table rebuild."""
    base = text_pdf()
    named = base.replace(b"/Size ", b"/Si#7Ae 16000000 /Sizx ")
    table = base.rindex(b"\nxref\n") + 1
    first = base.index(b" 00000 n \n", table) - 10
    negative = (base[:first] + b"-0000000001" + base[first + 10:]).replace(b"trailer", b"9 7000000\ntrailer")
    tabs = base[:table] + b"7000000\v0\vobj\nnull\nendobj\n" + base[table:base.rindex(b"startxref")] + \
        b"startxref\n9\n%%EOF\n"
    return [named, negative, tabs]


def plain_pdf(objects, root):
    """A PDF of the given objects (bytes each, numbered from 1) whose trailer names `root`."""
    out = io.BytesIO()
    out.write(b"%PDF-1.7\n")
    offsets = []
    for no, body in enumerate(objects, 1):
        offsets.append(out.tell())
        out.write(f"{no} 0 obj\n".encode() + body + b"\nendobj\n")
    xref = out.tell()
    out.write(f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode())
    for at in offsets:
        out.write(f"{at:010d} 00000 n \n".encode())
    out.write(f"trailer\n<< /Size {len(objects) + 1} /Root {root} 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode())
    return out.getvalue()


def linearized_pdf(declared_pages):
    """Three pages behind a linearization dictionary declaring millions of
    them, its /L the file's length: the renderer sizes its hint tables by it."""
    def with_length(length):
        objects = [b"<< /Linearized 1 /L " + length + b" /H [0 0] /O 4 /E 0 /N " + str(declared_pages).encode()
                   + b" /T 0 >>", b"<< /Type /Catalog /Pages 3 0 R >>",
                   b"<< /Type /Pages /Kids [4 0 R 5 0 R 6 0 R] /Count 3 >>"]
        for k in range(3):
            objects.append(b"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 7 0 R"
                           b" >> >> /Contents " + str(8 + k).encode() + b" 0 R >>")
        objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
        for k in range(3):
            content = b"BT /F1 12 Tf 72 720 Td (Page " + str(k + 1).encode() + b" of three) Tj ET"
            objects.append(b"<< /Length " + str(len(content)).encode() + b" >>\nstream\n" + content + b"\nendstream")
        return plain_pdf(objects, 2)
    size = len(with_length(b"0000000000"))
    return with_length(f"{size:010d}".encode())


def sampled_function_pdf(samples):
    """Text in a Separation colour whose sampled tint function declares far
    more samples than its four bytes: the renderer holds a double for each."""
    content = b"BT /F1 12 Tf 72 720 Td /CS1 cs 1 scn (Tinted text) Tj ET"
    return plain_pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> /ColorSpace"
        b" << /CS1 [/Separation /Spot /DeviceGray 6 0 R] >> >> /Contents 5 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Length " + str(len(content)).encode() + b" >>\nstream\n" + content + b"\nendstream",
        b"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [" + str(samples).encode()
        + b"] /BitsPerSample 8 /Length 4 >>\nstream\nabcd\nendstream"], 1)


def declared_count_pdfs():
    return [linearized_pdf(5_000_000), linearized_pdf(20_000_000), sampled_function_pdf(50_000_000)]


def scan_pdf():
    """One page that is only an 8 x 8 gray image."""
    pixels = bytes((x * 32) ^ (y * 32) for y in range(8) for x in range(8))
    data = zlib.compress(pixels)
    image = (b"<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
             b"/BitsPerComponent 8 /Filter /FlateDecode /Length " + str(len(data)).encode() + b" >>\nstream\n"
             + data + b"\nendstream")
    return pdf([(b"q 200 0 0 200 0 0 cm /Im1 Do Q", b"<< /XObject << /Im1 5 0 R >> >>")], [image])


def package(parts):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    return out.getvalue()


CT = '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def docx():
    body = (f'<w:document {W}><w:body>'
            '<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Title</w:t></w:r></w:p>'
            '<w:p><w:r><w:t>Some text, caf\u00e9.</w:t></w:r></w:p>'
            '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc></w:tr>'
            '<w:tr><w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>'
            '</w:body></w:document>')
    return package({"[Content_Types].xml": CT, "word/document.xml": body})


def xlsx():
    main = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    rel = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
    return package({
        "[Content_Types].xml": CT,
        "xl/workbook.xml": f'<workbook {main} {rel}><sheets><sheet name="One" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                                      '<Relationship Id="rId1" Target="worksheets/sheet1.xml" '
                                      'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet"/>'
                                      '</Relationships>',
        "xl/sharedStrings.xml": f'<sst {main}><si><t>name</t></si><si><t>value</t></si><si><t>x</t></si></sst>',
        "xl/worksheets/sheet1.xml": f'<worksheet {main}><sheetData>'
                                    '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
                                    '<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>3.5</v></c></row>'
                                    '<row r="3"><c r="A3" t="inlineStr"><is><t>y</t></is></c><c r="C3" t="b"><v>1</v></c></row>'
                                    '</sheetData></worksheet>',
    })


def pptx():
    a = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
    p = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
    slide = lambda words: (f'<p:sld {a} {p}><p:cSld><p:spTree><p:sp><p:txBody>'
                           f'<a:p><a:r><a:t>{words}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>')
    return package({"[Content_Types].xml": CT, "ppt/slides/slide1.xml": slide("First slide"),
                    "ppt/slides/slide2.xml": slide("Second slide")})


def png(width, height, gray):
    raw = b"".join(b"\x00" + bytes(gray[y * width:(y + 1) * width]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def grid_pgm(side):
    pixels = bytearray(255 for _ in range(side * side))
    for k in range(0, side, side // 4):
        for i in range(side):
            pixels[k * side + i] = 0
            pixels[i * side + k] = 0
    return b"P5 %d %d 255\n" % (side, side) + bytes(pixels)


def seeds():
    gray = [(x * 16) % 256 for x in range(16 * 12)]
    return {
        "doc_html": [b"<html><head><title>T</title><style>p{}</style></head><body><h1>Head</h1>"
                     b"<p>One &amp; two &eacute; &#x263A;</p><ul><li>a</li><li>b</li></ul>"
                     b"<table><tr><th>k</th><th>v</th></tr><tr><td>1</td><td>2</td></tr></table></body></html>",
                     b"<p>plain<br>lines<script>x()</script></p>"],
        "doc_rtf": [b"{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\\pard Hello \\b bold\\b0 \\'e9 \\u8364? end\\par"
                    b"\\trowd\\cellx1000\\cellx2000 a\\cell b\\cell\\row}",
                    b"{\\rtf1{\\*\\generator x;}\\uc1 text\\line more}"],
        "doc_csv": [b"name,age,city\nAnn,31,\"Paris, France\"\nBo,,\"say \"\"hi\"\"\"\n",
                    b"\xef\xbb\xbfa,b\n1,2,3\n\n4\n"],
        "doc_docx": [docx()],
        "doc_xlsx": [xlsx()],
        "doc_pptx": [pptx()],
        "doc_tables": [b"before\n\x04\x03name\x01age\x01\x02\x04Ann\x0131\x01\x02\nafter",
                       b"#k\tv\n1\t2\n3"],
        "doc_pdf_text": [text_pdf()] + huge_table_pdfs() + declared_count_pdfs(),
        "doc_pdf_filters": [b"\x00\x10" + zlib.compress(b"abc" * 50),
                            b"\x01\x02" + zlib.compress(b"raw", wbits=-15),
                            b"\x03\x01" + b"87cURD]i,\"Ebo80~>",
                            b"\x06\x04" + bytes([0x80, 0x0b, 0x60, 0x50, 0x22, 0x0c, 0x0c, 0x85, 0x01])],
        "doc_pdf_scan": [b"\x00" + scan_pdf(), b"\x01" + text_pdf()],
        "doc_page_image": [b"\x00" + png(16, 12, gray), b"\x03" + grid_pgm(64),
                           b"\x00P4\t5\t1\t5", b"\x04P2 3 2 255 0 128 255 255 128 0\n"],
        "doc_extract_entry": [b"html\n<p>hi</p>", b"csv\na,b\n1,2\n", b"RTF\n{\\rtf1 x}", b"txt\nplain text",
                              b"pdf\n" + text_pdf(), b"docx\n" + docx(), b"xyz\nnothing"]
                             + [b"pdf\n" + p for p in declared_count_pdfs()],
    }


def main():
    out = sys.argv[1]
    for name, items in seeds().items():
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        for k, data in enumerate(items):
            with open(os.path.join(folder, f"seed-{k}"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
