#!/usr/bin/python3
"""A small PDF writer for the extraction tests.

Every object is spelled out here, so a test knows exactly which streams,
filters, sizes, images and forms its file holds. `make_pdf_fixtures.py`
builds the named test files with it.
"""
import base64
import struct
import zlib


def flate(data, level=6):
    c = zlib.compressobj(level)
    out = [c.compress(data[k:k + (1 << 24)]) for k in range(0, len(data), 1 << 24)]
    out.append(c.flush())
    return b"".join(out)


def flate_repeated(chunk, times, level=9):
    """zlib data of `chunk` repeated, without holding the whole input."""
    c = zlib.compressobj(level)
    out = [c.compress(chunk) for _ in range(times)]
    out.append(c.flush())
    return b"".join(out)


def pack_lzw(codes, early):
    """Packs LZW codes most significant bit first, widening the code as a
    PDF decoder does: one code early when `early` is 1."""
    out = bytearray()
    acc = 0
    nbits = 0
    width = 9
    next_code = 258
    first = True
    for code in codes:
        acc = (acc << width) | code
        nbits += width
        while nbits >= 8:
            nbits -= 8
            out.append((acc >> nbits) & 0xFF)
        acc &= (1 << nbits) - 1
        if code == 256:
            width, next_code, first = 9, 258, True
            continue
        if first:
            first = False
        elif next_code < 4096:
            next_code += 1
        if next_code + early >= (1 << width) and width < 12:
            width += 1
    if nbits:
        out.append((acc << (8 - nbits)) & 0xFF)
    return bytes(out)


def lzw(data, early=1):
    table = {bytes([k]): k for k in range(256)}
    next_code = 258
    codes = [256]
    w = b""
    for k in range(len(data)):
        c = data[k:k + 1]
        if w + c in table:
            w += c
            continue
        codes.append(table[w])
        table[w + c] = next_code
        next_code += 1
        w = c
        if next_code >= 4000:
            codes.append(256)
            table = {bytes([j]): j for j in range(256)}
            next_code = 258
    if w:
        codes.append(table[w])
    codes.append(257)
    return pack_lzw(codes, early)


def lzw_run(byte, length, early=1):
    """LZW codes for `length` copies of one byte, built from the code
    sequence directly (a run of 1, 2, 3 ... bytes per code)."""
    codes = [256]
    left = length
    while left > 0:
        codes.append(byte)
        left -= 1
        code = 258
        while left > 0 and code < 3900:
            n = code - 256  # code 258 stands for 2 bytes, 259 for 3, ...
            if n > left:
                break
            codes.append(code)
            left -= n
            code += 1
        codes.append(256)
    codes.append(257)
    return pack_lzw(codes, early)


def a85(data):
    return base64.a85encode(data) + b"~>"


def png_filter_rows(raw_rows, bpp, types):
    """PNG row filtering (types 0-4) of the given rows, one type per row in turn."""
    out = bytearray()
    prev = bytes(len(raw_rows[0]))
    for r, row in enumerate(raw_rows):
        t = types[r % len(types)]
        out.append(t)
        for i, x in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if t == 0:
                p = 0
            elif t == 1:
                p = a
            elif t == 2:
                p = b
            elif t == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            out.append((x - p) & 0xFF)
        prev = row
    return bytes(out)


def png_file(width, height, bit_depth, color_type, raw_rows, palette=None):
    """A PNG whose rows use the filter types 0 to 4 in turn."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    channels = 3 if color_type == 2 else 1
    bpp = max(1, channels * bit_depth // 8)
    data = png_filter_rows(raw_rows, bpp, [0, 1, 2, 3, 4])
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", palette)
    return out + chunk(b"IDAT", zlib.compress(data)) + chunk(b"IEND", b"")


def pdf_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def text_ops(lines, x=72, y=720, size=12):
    body = "BT /F1 %d Tf %d TL %d %d Td\n" % (size, size + 4, x, y)
    body += "".join("%s Tj T*\n" % pdf_string(line) for line in lines)
    return (body + "ET\n").encode()


class Pdf:
    def __init__(self):
        self.objects = {}
        self.count = 0

    def reserve(self):
        self.count += 1
        return self.count

    def put(self, num, body):
        self.objects[num] = body.encode("latin-1") if isinstance(body, str) else body
        return num

    def add(self, body):
        return self.put(self.reserve(), body)

    @staticmethod
    def stream_body(dict_text, data):
        return b"<< " + dict_text.encode("latin-1") + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"

    def add_stream(self, dict_text, data):
        return self.add(self.stream_body(dict_text, data))

    def build(self, root, trailer_extra="", xref=True):
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = {}
        for num in sorted(self.objects):
            offsets[num] = len(out)
            out += b"%d 0 obj\n" % num + self.objects[num] + b"\nendobj\n"
        start = len(out)
        size = self.count + 1
        if xref:
            out += b"xref\n0 %d\n0000000000 65535 f \n" % size
            for num in range(1, size):
                if num in offsets:
                    out += b"%010d 00000 n \n" % offsets[num]
                else:
                    out += b"0000000000 65535 f \n"
        out += b"trailer\n<< /Size %d /Root %d 0 R %s >>\nstartxref\n%d\n%%%%EOF\n" % (
            size, root, trailer_extra.encode(), start)
        return bytes(out)

    def build_with_object_stream(self, root, packed, objstm_extra=b""):
        """Puts the objects numbered in `packed` (not streams) into one object
        stream, followed by `objstm_extra`, with a cross-reference stream."""
        header = []
        body = bytearray()
        for num in packed:
            header.append("%d %d" % (num, len(body)))
            body += self.objects[num] + b"\n"
        first = " ".join(header).encode() + b"\n"
        data = flate(first + bytes(body) + objstm_extra)
        objstm = self.reserve()
        self.put(objstm, self.stream_body("/Type /ObjStm /N %d /First %d /Filter /FlateDecode" % (len(packed), len(first)),
                                          data))
        xref_num = self.reserve()
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        entries = {}
        for num in sorted(self.objects):
            if num in packed:
                continue
            entries[num] = (1, len(out), 0)
            out += b"%d 0 obj\n" % num + self.objects[num] + b"\nendobj\n"
        for idx, num in enumerate(packed):
            entries[num] = (2, objstm, idx)
        start = len(out)
        entries[xref_num] = (1, start, 0)
        size = xref_num + 1
        rows = bytearray(b"\x00\x00\x00\x00\x00\xff\xff")
        for num in range(1, size):
            kind, f1, f2 = entries.get(num, (0, 0, 0))
            rows += struct.pack(">BIH", kind, f1, f2)
        xref = self.stream_body("/Type /XRef /Size %d /W [1 4 2] /Root %d 0 R" % (size, root), bytes(rows))
        out += b"%d 0 obj\n" % xref_num + xref + b"\nendobj\nstartxref\n%d\n%%%%EOF\n" % start
        return bytes(out)


class Document:
    """Pages with text and pictures on one `Pages` node, Helvetica as /F1."""

    def __init__(self, media_box=(0, 0, 612, 792), media_box_on_tree=False):
        self.pdf = Pdf()
        self.pages_num = self.pdf.reserve()
        self.font = self.pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
        self.kids = []
        self.media_box = "[%s]" % " ".join(str(v) for v in media_box)
        self.media_box_on_tree = media_box_on_tree

    def image(self, width, height, data, color_space="/DeviceGray", bpc=8, filters="/FlateDecode", extra=""):
        dict_text = "/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s /BitsPerComponent %d %s" % (
            width, height, color_space, bpc, extra)
        if filters:
            dict_text += " /Filter " + filters
        return self.pdf.add_stream(dict_text, data)

    def form(self, content, xobjects=None, matrix=None):
        dict_text = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]"
        if matrix:
            dict_text += " /Matrix [%s]" % " ".join(str(v) for v in matrix)
        if xobjects:
            dict_text += " /Resources << /XObject << %s >> >>" % xobjects_text(xobjects)
        return self.pdf.add_stream(dict_text, content)

    def page(self, content=b"", xobjects=None, filters=None, parms=None, encoded=None, extra=""):
        """A page; `encoded` is the content already encoded for `filters`."""
        data = encoded if encoded is not None else content
        dict_text = ""
        if filters:
            dict_text += "/Filter " + filters
        if parms:
            dict_text += " /DecodeParms " + parms
        contents = self.pdf.add_stream(dict_text, data)
        resources = "/Font << /F1 %d 0 R >>" % self.font
        if xobjects:
            resources += " /XObject << %s >>" % xobjects_text(xobjects)
        box = "" if self.media_box_on_tree else "/MediaBox " + self.media_box
        num = self.pdf.add("<< /Type /Page /Parent %d 0 R %s /Resources << %s >> /Contents %d 0 R %s >>" % (
            self.pages_num, box, resources, contents, extra))
        self.kids.append(num)
        return num

    def build(self, **kw):
        box = "/MediaBox " + self.media_box if self.media_box_on_tree else ""
        self.pdf.put(self.pages_num, "<< /Type /Pages /Kids [%s] /Count %d %s >>" % (
            " ".join("%d 0 R" % k for k in self.kids), len(self.kids), box))
        root = self.pdf.add("<< /Type /Catalog /Pages %d 0 R >>" % self.pages_num)
        return self.pdf.build(root, **kw)


def xobjects_text(xobjects):
    return " ".join("/%s %d 0 R" % (name, num) for name, num in xobjects.items())


def draw(name, a, d, e=0, f=0, b=0, c=0):
    return b"q %g %g %g %g %g %g cm /%s Do Q\n" % (a, b, c, d, e, f, name.encode())
