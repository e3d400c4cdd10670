#!/usr/bin/env python3
"""Office test files: DOCX, PPTX and XLSX packages with exactly the markup
each case needs, hostile packages, and LibreOffice re-saves of the complete
documents so a second producer's markup is read too.

    make_office_fixtures.py OUT            every test file, re-saves in OUT/resaved
    make_office_fixtures.py OUT --bench    only the benchmark documents
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tools_tmp import end_tool, start_tool, tools_tmp  # noqa: E402

W_NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
R_NS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
A_NS = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
P_NS = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
S_NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
REL_NS = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
CT = "application/vnd.openxmlformats-officedocument."
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'

MIB = 1 << 20


def write_package(out, name, parts, compression=zipfile.ZIP_DEFLATED):
    """parts: (name, text or bytes) in directory order."""
    with zipfile.ZipFile(os.path.join(out, name), "w", compression) as z:
        for part, content in parts:
            z.writestr(part, content.encode() if isinstance(content, str) else content)


def content_types(overrides):
    body = "".join('<Override PartName="/%s" ContentType="%s"/>' % o for o in overrides)
    return (DECL + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>' + body + "</Types>")


def relationships(rels):
    body = "".join('<Relationship Id="%s" Type="%s%s" Target="%s"/>' % (i, REL, t, target) for i, t, target in rels)
    return DECL + "<Relationships %s>%s</Relationships>" % (REL_NS, body)


def root_rels(target):
    return relationships([("rId1", "officeDocument", target)])


# --- Word -------------------------------------------------------------------

WORD_STYLES = (DECL + "<w:styles %s>" % W_NS +
               '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>'
               '<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/>'
               '<w:basedOn w:val="Normal"/></w:style>'
               '<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/>'
               '<w:basedOn w:val="Normal"/><w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style>'
               '<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/>'
               '<w:basedOn w:val="Normal"/><w:pPr><w:outlineLvl w:val="1"/></w:pPr></w:style>'
               "</w:styles>")


def para(text, style=None):
    props = '<w:pPr><w:pStyle w:val="%s"/></w:pPr>' % style if style else ""
    run = '<w:r><w:t xml:space="preserve">%s</w:t></w:r>' % text if text else ""
    return "<w:p>%s%s</w:p>" % (props, run)


def word_table(rows, look='<w:tblLook w:val="04A0" w:firstRow="1" w:lastRow="0" w:noVBand="1"/>',
               header_row=True):
    cells = len(rows[0])
    grid = "".join('<w:gridCol w:w="3000"/>' for _ in range(cells))
    out = '<w:tbl><w:tblPr><w:tblW w:w="0" w:type="auto"/>%s</w:tblPr><w:tblGrid>%s</w:tblGrid>' % (look, grid)
    for k, row in enumerate(rows):
        out += "<w:tr>"
        if k == 0 and header_row:
            out += "<w:trPr><w:tblHeader/></w:trPr>"
        for cell in row:
            out += '<w:tc><w:tcPr><w:tcW w:w="3000" w:type="dxa"/></w:tcPr>%s</w:tc>' % para(cell)
        out += "</w:tr>"
    return out + "</w:tbl>"


def word_document(body):
    return DECL + "<w:document %s %s><w:body>%s</w:body></w:document>" % (W_NS, R_NS, body)


def docx_parts(body):
    return [
        ("[Content_Types].xml", content_types([
            ("word/document.xml", CT + "wordprocessingml.document.main+xml"),
            ("word/styles.xml", CT + "wordprocessingml.styles+xml")])),
        ("_rels/.rels", root_rels("word/document.xml")),
        ("word/document.xml", word_document(body)),
        ("word/_rels/document.xml.rels", relationships([("rId1", "styles", "styles.xml")])),
        ("word/styles.xml", WORD_STYLES),
    ]


def docx_files(out):
    write_package(out, "headings.docx", docx_parts(
        para("Annual report", "Title") + para("Results", "Heading2") + para("Revenue grew.") +
        para("Deep", "heading7") + para("Zero", "Heading0") + para("Spaced", "heading 1") +
        para("Plus", "heading+3") + para("Minus", "heading-1") + para("Huge", "heading99999999999999999999") +
        para("Bare", "Heading")))
    write_package(out, "blank_heading.docx", docx_parts(para("  ", "Heading1") + para("After")))
    write_package(out, "table_then_heading.docx", docx_parts(
        para("Intro") + word_table([["Name", "Age"], ["Ann", "34"], ["Bob", "7"]], header_row=False) +
        para("Summary", "Heading1") + para("Done")))
    write_package(out, "empty_cells.docx", docx_parts(word_table([["", ""], [" ", ""]]) + "<w:p/>"))
    write_package(out, "blank.docx", docx_parts(para(" ") + para("\t", "Heading1") + "<w:p/>"))
    write_package(out, "no_main_part.docx", [("word/styles.xml", WORD_STYLES)])
    # A password-protected OOXML file is a compound document.
    with open(os.path.join(out, "encrypted.docx"), "wb") as f:
        f.write(bytes.fromhex("D0CF11E0A1B11AE1") + bytes(504) + b"EncryptedPackage" + bytes(1024))
    # 60 MiB of markup that deflates to a few kilobytes.
    with zipfile.ZipFile(os.path.join(out, "inflates_60mib.docx"), "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("word/document.xml", "w", force_zip64=True) as f:
            f.write(("<w:document %s><w:body>" % W_NS).encode())
            block = b"<w:p/>" * (MIB // 6)
            for _ in range(60):
                f.write(block)
            f.write(b"</w:body></w:document>")
    # The document a second producer re-saves.
    write_package(out, "report.docx", docx_parts(
        para("Annual report", "Title") + para("Results", "Heading1") +
        para("Revenue grew by twelve percent.") +
        word_table([["Name", "Team"], ["Ann", "Sales"], ["Bob", "Support"]]) +
        para("Outlook", "Heading2") + para("Costs fell in the third quarter.")))


# --- PowerPoint ---------------------------------------------------------------

def shape(shape_id, text, placeholder=None):
    ph = '<p:ph type="%s"/>' % placeholder if placeholder else ""
    paras = "".join("<a:p><a:r><a:rPr lang=\"en-US\"/><a:t>%s</a:t></a:r></a:p>" % t for t in text) or "<a:p/>"
    return ('<p:sp><p:nvSpPr><p:cNvPr id="%d" name="Shape %d"/><p:cNvSpPr/><p:nvPr>%s</p:nvPr></p:nvSpPr>'
            '<p:spPr><a:xfrm><a:off x="457200" y="%d"/><a:ext cx="8229600" cy="1143000"/></a:xfrm></p:spPr>'
            '<p:txBody><a:bodyPr/><a:lstStyle/>%s</p:txBody></p:sp>'
            % (shape_id, shape_id, ph, 274638 + 1300000 * (shape_id - 2), paras))


def sp_tree(shapes):
    return ('<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
            '<p:grpSpPr/>%s</p:spTree></p:cSld>' % "".join(shapes))


def slide_xml(title=None, body=(), root="sld"):
    shapes = []
    if title is not None:
        shapes.append(shape(2, [title], "title"))
    if body:
        shapes.append(shape(3, list(body), "body" if root == "notes" else None))
    return DECL + "<p:%s %s %s %s>%s</p:%s>" % (root, A_NS, R_NS, P_NS, sp_tree(shapes), root)


CLR_MAP = ('bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" '
           'accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"')


def theme_xml():
    colours = "".join('<a:%s><a:srgbClr val="%s"/></a:%s>' % (n, v, n) for n, v in [
        ("dk1", "000000"), ("lt1", "FFFFFF"), ("dk2", "1F497D"), ("lt2", "EEECE1"), ("accent1", "4F81BD"),
        ("accent2", "C0504D"), ("accent3", "9BBB59"), ("accent4", "8064A2"), ("accent5", "4BACC6"),
        ("accent6", "F79646"), ("hlink", "0000FF"), ("folHlink", "800080")])
    font = '<a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/>'
    fill = '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>'
    line = '<a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>'
    return (DECL + '<a:theme %s name="Plain"><a:themeElements><a:clrScheme name="Plain">%s</a:clrScheme>'
            '<a:fontScheme name="Plain"><a:majorFont>%s</a:majorFont><a:minorFont>%s</a:minorFont></a:fontScheme>'
            '<a:fmtScheme name="Plain"><a:fillStyleLst>%s%s%s</a:fillStyleLst><a:lnStyleLst>%s%s%s</a:lnStyleLst>'
            '<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/>'
            '</a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>'
            '<a:bgFillStyleLst>%s%s%s</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>'
            % (A_NS, colours, font, font, fill, fill, fill, line, line, line, fill, fill, fill))


def pptx_parts(slides, notes, directory_order=None):
    """slides: {n: slide xml}; notes: {n: notes xml}. The package a
    presentation program accepts: presentation, master, layout and theme."""
    numbers = sorted(slides)
    overrides = [("ppt/presentation.xml", CT + "presentationml.presentation.main+xml"),
                 ("ppt/slideMasters/slideMaster1.xml", CT + "presentationml.slideMaster+xml"),
                 ("ppt/slideLayouts/slideLayout1.xml", CT + "presentationml.slideLayout+xml"),
                 ("ppt/theme/theme1.xml", CT + "theme+xml")]
    overrides += [("ppt/slides/slide%d.xml" % n, CT + "presentationml.slide+xml") for n in numbers]
    overrides += [("ppt/notesSlides/notesSlide%d.xml" % n, CT + "presentationml.notesSlide+xml") for n in notes]
    pres_rels = [("rId1", "slideMaster", "slideMasters/slideMaster1.xml"), ("rId2", "theme", "theme/theme1.xml")]
    pres_rels += [("rId%d" % (10 + n), "slide", "slides/slide%d.xml" % n) for n in numbers]
    ids = "".join('<p:sldId id="%d" r:id="rId%d"/>' % (255 + k + 1, 10 + n) for k, n in enumerate(numbers))
    presentation = (DECL + '<p:presentation %s %s %s><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/>'
                    '</p:sldMasterIdLst><p:sldIdLst>%s</p:sldIdLst><p:sldSz cx="9144000" cy="6858000"/>'
                    '<p:notesSz cx="6858000" cy="9144000"/></p:presentation>' % (A_NS, R_NS, P_NS, ids))
    master = (DECL + '<p:sldMaster %s %s %s>%s<p:clrMap %s/><p:sldLayoutIdLst>'
              '<p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>'
              % (A_NS, R_NS, P_NS, sp_tree([]), CLR_MAP))
    layout = (DECL + '<p:sldLayout %s %s %s type="titleOnly">%s<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>'
              '</p:sldLayout>' % (A_NS, R_NS, P_NS, sp_tree([])))
    parts = {
        "[Content_Types].xml": content_types(overrides),
        "_rels/.rels": root_rels("ppt/presentation.xml"),
        "ppt/presentation.xml": presentation,
        "ppt/_rels/presentation.xml.rels": relationships(pres_rels),
        "ppt/slideMasters/slideMaster1.xml": master,
        "ppt/slideMasters/_rels/slideMaster1.xml.rels": relationships(
            [("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"), ("rId2", "theme", "../theme/theme1.xml")]),
        "ppt/slideLayouts/slideLayout1.xml": layout,
        "ppt/slideLayouts/_rels/slideLayout1.xml.rels": relationships(
            [("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")]),
        "ppt/theme/theme1.xml": theme_xml(),
    }
    for n in numbers:
        rels = [("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml")]
        if n in notes:
            rels.append(("rId2", "notesSlide", "../notesSlides/notesSlide%d.xml" % n))
            parts["ppt/notesSlides/notesSlide%d.xml" % n] = notes[n]
            parts["ppt/notesSlides/_rels/notesSlide%d.xml.rels" % n] = relationships(
                [("rId1", "slide", "../slides/slide%d.xml" % n)])
        parts["ppt/slides/slide%d.xml" % n] = slides[n]
        parts["ppt/slides/_rels/slide%d.xml.rels" % n] = relationships(rels)
    names = directory_order(list(parts)) if directory_order else list(parts)
    return [(name, parts[name]) for name in names]


def pptx_files(out):
    # Slides 1, 2 and 10, stored in name order (slide1, slide10, slide2).
    write_package(out, "order.pptx", pptx_parts(
        {1: slide_xml(body=["Opening words"]), 2: slide_xml("Q3 results", ["Revenue up"]),
         10: slide_xml(body=["Ten"])},
        {1: slide_xml(body=["  "], root="notes"), 2: slide_xml(body=["Say hello"], root="notes")},
        directory_order=sorted))
    write_package(out, "no_slides.pptx", [("ppt/presentation.xml", DECL + "<p:presentation %s/>" % P_NS),
                                          ("ppt/slides/slideLayout1.xml", "<x/>"),
                                          ("ppt/slides/_rels/slide1.xml.rels", "<x/>")])
    write_package(out, "empty_slides.pptx", pptx_parts(
        {1: slide_xml(title=""), 2: slide_xml()}, {1: slide_xml(body=[" "], root="notes")}))
    write_package(out, "missing_slide.pptx", [("ppt/slides/slide+4.xml", slide_xml(body=["Four"]))])
    write_package(out, "deck.pptx", pptx_parts(
        {1: slide_xml("Quarterly review", ["Revenue grew", "Costs fell"]),
         2: slide_xml("Next steps", ["Hire two engineers"]),
         3: slide_xml("Questions", ["Thank you"])},
        {2: slide_xml(body=["Mention the budget"], root="notes")}))


# --- Excel --------------------------------------------------------------------

def cell(ref, value, kind=None, formula=None):
    t = ' t="%s"' % kind if kind else ""
    r = ' r="%s"' % ref if ref is not None else ""
    if kind == "inlineStr":
        return "<c%s%s><is><t>%s</t></is></c>" % (r, t, value)
    f = "<f>%s</f>" % formula if formula else ""
    return "<c%s%s>%s<v>%s</v></c>" % (r, t, f, value)


def row(number, cells):
    r = ' r="%s"' % number if number is not None else ""
    return "<row%s>%s</row>" % (r, "".join(cells))


def worksheet(rows):
    return DECL + "<worksheet %s %s><sheetData>%s</sheetData></worksheet>" % (S_NS, R_NS, "".join(rows))


def shared_strings(strings):
    items = "".join('<si><t xml:space="preserve">%s</t></si>' % s for s in strings)
    return DECL + '<sst %s count="%d" uniqueCount="%d">%s</sst>' % (S_NS, len(strings), len(strings), items)


def workbook(sheets):
    """sheets: (name, relationship id or None)."""
    body = ""
    for k, (name, rid) in enumerate(sheets):
        rid_attr = ' r:id="%s"' % rid if rid else ""
        body += '<sheet name="%s" sheetId="%d"%s/>' % (name, k + 1, rid_attr)
    return DECL + "<workbook %s %s><sheets>%s</sheets></workbook>" % (S_NS, R_NS, body)


def xlsx_parts(sheets, strings=None, targets=None, rels=True):
    """sheets: [(name, worksheet xml)]; targets: relationship targets by sheet
    (default worksheets/sheetN.xml)."""
    overrides = [("xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml")]
    overrides += [("xl/worksheets/sheet%d.xml" % (k + 1), CT + "spreadsheetml.worksheet+xml")
                  for k in range(len(sheets))]
    rel_list = []
    for k in range(len(sheets)):
        target = targets[k] if targets else "worksheets/sheet%d.xml" % (k + 1)
        rel_list.append(("rId%d" % (k + 1), "worksheet", target))
    parts = [("[Content_Types].xml", None), ("_rels/.rels", root_rels("xl/workbook.xml")),
             ("xl/workbook.xml", workbook([(name, "rId%d" % (k + 1)) for k, (name, _) in enumerate(sheets)]))]
    if strings is not None:
        overrides.append(("xl/sharedStrings.xml", CT + "spreadsheetml.sharedStrings+xml"))
        rel_list.append(("rIdS", "sharedStrings", "sharedStrings.xml"))
        parts.append(("xl/sharedStrings.xml", shared_strings(strings)))
    if rels:
        parts.append(("xl/_rels/workbook.xml.rels", relationships(rel_list)))
    for k, (_, xml) in enumerate(sheets):
        parts.append(("xl/worksheets/sheet%d.xml" % (k + 1), xml))
    parts[0] = ("[Content_Types].xml", content_types(overrides))
    return parts


def xlsx_files(out):
    write_package(out, "sales.xlsx", xlsx_parts(
        [("Sales", worksheet([row(1, [cell("A1", 0, "s"), cell("B1", 1, "s")]),
                              row(2, [cell("A2", 2, "s"), cell("B2", 34)])]))],
        ["Name", "Age", "Ann"]))
    # Values as stored: booleans, numbers, errors, cached formula results,
    # inline and rich strings, references, shared indexes past the table.
    rich = '<si><r><t>Rich</t></r><r><rPr><b/></rPr><t xml:space="preserve"> text</t></r><rPh><t>ph</t></rPh></si>'
    values_strings = (DECL + '<sst %s><si><t>Kind</t></si><si><t>Value</t></si><si><t>  padded  </t></si>%s<si/>'
                      '</sst>' % (S_NS, rich))
    values = worksheet([
        row(1, [cell("A1", 0, "s"), cell("B1", 1, "s")]),
        row(2, [cell("A2", "true", "inlineStr"), cell("B2", 1, "b")]),
        row(3, [cell("A3", "false", "inlineStr"), cell("B3", 0, "b")]),
        row(4, [cell("A4", "empty boolean", "inlineStr"), '<c r="B4" t="b"></c>']),
        row(5, [cell("A5", "date", "inlineStr"), cell("B5", 45123)]),
        row(6, [cell("A6", "decimal", "inlineStr"), cell("B6", " 3.5 ")]),
        row(7, [cell("A7", "error", "inlineStr"), cell("B7", "#N/A", "e")]),
        row(8, [cell("A8", "formula", "inlineStr"), cell("B8", 42, formula="SUM(B5:B6)")]),
        row(9, [cell("A9", "shared", "inlineStr"), cell("B9", 2, "s")]),
        row(10, [cell("A10", "rich", "inlineStr"), cell("B10", 3, "s")]),
        row(11, [cell("A11", "past the table", "inlineStr"), cell("B11", 5, "s")]),
        row(12, [cell("A12", "past 64 bits", "inlineStr"), cell("B12", "18446744073709551616", "s")]),
        row(13, [cell("A13", "entity", "inlineStr"), cell("B13", "a &amp; b &#x41;&nbsp;", "str")]),
        row(14, [cell("A14", "empty shared", "inlineStr"), cell("B14", 4, "s")]),
    ])
    write_package(out, "values.xlsx", xlsx_parts([("Values", values)]) + [("xl/sharedStrings.xml", values_strings)])
    # Placement: rows out of order, rows without r, column references.
    layout = worksheet([
        row(5, [cell("A5", "five"), cell("C5", "under C")]),
        row(3, [cell("A3", "Name"), cell("C3", ""), cell("D3", "Dee")]),
        row(7, [cell("a7", "lower"), cell("b7", "case")]),
        row(None, [cell("A8", "eight")]),
        "<row/>",
        row(None, [cell("XFD10", "last column"), cell("XFE10", "past the last"), cell(None, "no reference"),
                   cell("12", "digits only")]),
        row(11, [cell("B11", "first"), cell("A11", "left"), cell("B11", "second")]),
        row("18446744073709551616", [cell("A12", "row past 64 bits")]),
        row("18446744073709551615", [cell("A13", "last row")]),
        row(None, [cell("A14", "after the last")]),
        cell("A15", "outside a row"),
    ])
    write_package(out, "layout.xlsx", xlsx_parts([("Layout", layout)]))
    write_package(out, "empty_first_row.xlsx", xlsx_parts(
        [("Blank", worksheet(['<row r="1"/>', row(2, [cell("A2", "x"), cell("B2", "y")])]))]))
    first = worksheet([row(1, [cell("A1", "Key")]), row(2, [cell("A2", "one")]), row(3, [cell("A3", "two")])])
    second = worksheet([row(1, [cell("A1", "Item"), cell("B1", "Qty")]), row(4, [cell("A4", "pen"), cell("B4", 3)])])
    two = xlsx_parts([("First", first), ("Second", second)],
                     targets=["/xl/worksheets/sheet1.xml", "worksheets/sheet2.xml"])
    two[2] = ("xl/workbook.xml", workbook([("Hidden", None), ("First", "rId1"), ("Second", "rId2")]))
    write_package(out, "two_sheets.xlsx", two)
    no_sheets = xlsx_parts([("Sales", first)])
    no_sheets[2] = ("xl/workbook.xml", workbook([("Lost", None)]))
    write_package(out, "no_sheets.xlsx", no_sheets)
    write_package(out, "no_relationships.xlsx", xlsx_parts([("Sales", first)], rels=False))
    write_package(out, "missing_sheet_part.xlsx", xlsx_parts([("Sales", first)], targets=["worksheets/sheet9.xml"]))
    write_package(out, "no_workbook.xlsx", [("xl/worksheets/sheet1.xml", first)])
    write_package(out, "single_row.xlsx", xlsx_parts([("Only", worksheet([row(1, [cell("A1", "a"), cell("B1", "b")])]))]))
    write_package(out, "budget.xlsx", xlsx_parts(
        [("Big", worksheet([row(1, [cell("A1", "x" * (30 * MIB))])])),
         ("Bigger", worksheet([row(1, [cell("A1", "y" * (30 * MIB))])]))]))
    # Record lines repeat a long column name: 26 MiB of text per sheet from
    # 1 MiB of cell values.
    name = "N" * MIB
    long_sheet = worksheet([row(1, [cell("A1", name, "inlineStr")])] +
                           [row(r, [cell("A%d" % r, "v", "inlineStr")]) for r in range(2, 28)])
    write_package(out, "long_names.xlsx", xlsx_parts([("One", long_sheet), ("Two", long_sheet)]))
    # One shared string of 10 MiB in six cells.
    write_package(out, "shared_values.xlsx", xlsx_parts(
        [("Shared", worksheet([row(1, [cell("A1", 1, "s")])] +
                              [row(r, [cell("A%d" % r, 0, "s")]) for r in range(2, 8)]))],
        ["z" * (10 * MIB), "Head"]))
    # One long shared string in every row: a file of a few KB whose text is
    # thousands of times its size, yet well within the cap on extracted text.
    write_package(out, "repeated_string.xlsx", xlsx_parts(
        [("Notes", worksheet([row(1, [cell("A1", 1, "s")])] +
                             [row(r, [cell("A%d" % r, 0, "s")]) for r in range(2, 1502)]))],
        ["z" * 30000, "Note"]))
    # The workbook a second producer re-saves.
    book = worksheet([
        row(1, [cell("A1", 0, "s"), cell("B1", 1, "s"), cell("C1", 2, "s"), cell("D1", 3, "s")]),
        row(2, [cell("A2", 4, "s"), cell("B2", 12), cell("C2", 1, "b"), cell("D2", 24, formula="B2*2")]),
        row(3, [cell("A3", 5, "s"), cell("B3", 3.5), cell("C3", 0, "b"), cell("D3", 7, formula="B3*2")]),
    ])
    team = worksheet([row(1, [cell("A1", 6, "s")]), row(2, [cell("A2", 7, "s")])])
    write_package(out, "book.xlsx", xlsx_parts(
        [("Sales", book), ("Team", team)], ["Region", "Units", "Active", "Double", "North", "South", "Name", "Ann"]))


def long_sheet_name_files(out):
    """A sheet named with 8 KiB (two-byte characters) over 15,000 one-cell
    rows, the same rows under an ordinary name, and the long name without its
    sheet's part: every row's mark names its sheet, and so does the error."""
    rows = [row(1, [cell("A1", "Item", "inlineStr")])]
    rows += [row(r, [cell("A%d" % r, "v", "inlineStr")]) for r in range(2, 15002)]
    sheet = worksheet(rows)
    write_package(out, "long_sheet_name.xlsx", xlsx_parts([("\u00dc" * 4096, sheet)]))
    write_package(out, "short_sheet_name.xlsx", xlsx_parts([("Sheet1", sheet)]))
    # Its error names the sheet.
    write_package(out, "long_sheet_name_no_part.xlsx", xlsx_parts([("\u00dc" * 4096, sheet)], rels=False))


def many_small_items_files(out):
    """Parts that inflate to millions of small items, each carrying little or
    no text: one row of cells that all name column A (the last one is kept), a
    shared-string table of empty items, and table rows of empty cells or of
    one cell each."""
    header = row(1, [cell("A1", "Item", "inlineStr")])
    filler = 44 * MIB
    same_column = '<c r="A"><v>1</v></c>'
    write_package(out, "cells_in_one_column.xlsx", xlsx_parts(
        [("Sheet1", worksheet([header, "<row>" + same_column * (filler // len(same_column)) + "</row>"]))]))
    items = 30 * MIB // 5
    empty_items = DECL + '<sst %s>%s<si><t>x</t></si></sst>' % (S_NS, "<si/>" * items)
    parts = xlsx_parts([("Sheet1", worksheet([header, row(2, [cell("A2", items, "s")])]))], strings=[])
    write_package(out, "empty_shared_strings.xlsx", [
        (name, empty_items if name == "xl/sharedStrings.xml" else content) for name, content in parts])
    # Tables of a document and a web page: one row of millions of empty cells
    # around one word, and a million one-cell rows.
    empty_cells = 3500000 // 2
    word_row = ("<w:tr>" + "<w:tc></w:tc>" * empty_cells + "<w:tc>" + para("word") + "</w:tc>" +
                "<w:tc></w:tc>" * empty_cells + "</w:tr>")
    write_package(out, "cells_in_one_row.docx", docx_parts("<w:tbl>" + word_row + "</w:tbl>"))
    write_package(out, "one_cell_rows.docx", docx_parts(
        "<w:tbl>" + "<w:tr><w:tc><w:p><w:t>v</w:t></w:p></w:tc></w:tr>" * 1000000 + "</w:tbl>"))
    with open(os.path.join(out, "cells_in_one_row.html"), "w") as f:
        f.write("<table><tr>" + "<td>" * empty_cells + "<td>word" + "<td>" * empty_cells + "</table>")
    with open(os.path.join(out, "one_cell_rows.html"), "w") as f:
        f.write("<table>" + "<tr><td>v" * 1000000 + "</table>")
    with open(os.path.join(out, "short_table.html"), "w") as f:
        f.write("<table><tr><td>Name<td>Age<tr><td>Ann<td>34</table>")


# --- Hostile packages -----------------------------------------------------------

def local_header(name, method, crc, csize, usize):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, crc, csize, usize, len(name), 0) + name


def central_entry(name, method, crc, csize, usize, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0, crc, csize, usize, len(name),
                       0, 0, 0, 0, 0, offset) + name


def end_of_directory(count, size, offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, offset, 0)


def hostile_files(out):
    # One part that inflates to 1 GiB.
    with zipfile.ZipFile(os.path.join(out, "inflates_1gib.docx"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        with z.open("word/document.xml", "w", force_zip64=True) as f:
            zeros = b" " * (16 * MIB)
            for _ in range(64):
                f.write(zeros)
    # 2,000 central-directory names sharing one stream of 8 MiB.
    data = b"<p:sld><p:cSld><a:t>" + b"x" * (8 * MIB) + b"</a:t></p:cSld></p:sld>"
    packed = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = packed.compress(data) + packed.flush()
    crc = zlib.crc32(data)
    first = b"ppt/slides/slide1.xml"
    body = local_header(first, 8, crc, len(stream), len(data)) + stream
    directory = b"".join(central_entry(b"ppt/slides/slide%d.xml" % (k + 1), 8, crc, len(stream), len(data), 0)
                         for k in range(2000))
    with open(os.path.join(out, "shared_stream.pptx"), "wb") as f:
        f.write(body + directory + end_of_directory(2000, len(directory), len(body)))
    # 100,000 slides.
    with zipfile.ZipFile(os.path.join(out, "many_slides.pptx"), "w", zipfile.ZIP_STORED) as z:
        for k in range(100000):
            z.writestr("ppt/slides/slide%d.xml" % (k + 1), "<p:sld><a:p><a:t>s%d</a:t></a:p></p:sld>" % k)
    deep = "<w:document>" + "<w:x>" * 1000000 + "</w:x>" * 1000000 + "</w:document>"
    write_package(out, "deep.docx", [("word/document.xml", deep)])
    laughs = ('<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY lol "lol">' +
              "".join('<!ENTITY lol%d "%s">' % (k, ("&lol%d;" % (k - 1) if k > 1 else "&lol;") * 10)
                      for k in range(1, 10)) +
              ']><w:document %s><w:body><w:p><w:r><w:t>Safe &lol9;</w:t></w:r></w:p></w:body></w:document>' % W_NS)
    write_package(out, "laughs.docx", [("word/document.xml", laughs)])
    external = ('<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY xxe SYSTEM "file:///etc/passwd">'
                '<!ENTITY %% remote SYSTEM "http://127.0.0.1:9/evil.dtd"> %%remote;]>'
                '<w:document %s><w:body><w:p><w:r><w:t>Kept &xxe;</w:t></w:r></w:p></w:body></w:document>' % W_NS)
    write_package(out, "external_entity.docx", [("word/document.xml", external)])
    write_package(out, "not_utf8.docx", [("word/document.xml", word_document(para("caf")).encode() + b"\xe9")])
    good = word_document(para("checked"))
    crc_bad = local_header(b"word/document.xml", 0, zlib.crc32(good.encode()) ^ 1, len(good), len(good))
    directory = central_entry(b"word/document.xml", 0, zlib.crc32(good.encode()) ^ 1, len(good), len(good), 0)
    with open(os.path.join(out, "bad_crc.docx"), "wb") as f:
        f.write(crc_bad + good.encode() + directory + end_of_directory(1, len(directory), len(crc_bad) + len(good)))
    with open(os.path.join(out, "report.docx"), "rb") as f:
        whole = f.read()
    with open(os.path.join(out, "truncated_directory.docx"), "wb") as f:
        f.write(whole[:len(whole) - 60])
    big_numbers = worksheet([row("99999999999999999999999", [cell("A1", "Head")]),
                             row("18446744073709551615", [cell("A2", 99999999999999999999999, "s")]),
                             row(None, [cell("A3", "wrapped")])])
    write_package(out, "big_numbers.xlsx", xlsx_parts([("Numbers", big_numbers)], ["Head"]))
    # Stored copies: truncations and byte mutations reach the XML itself.
    for name in ("report.docx", "order.pptx", "values.xlsx"):
        with zipfile.ZipFile(os.path.join(out, name)) as src, \
                zipfile.ZipFile(os.path.join(out, "stored_" + name), "w", zipfile.ZIP_STORED) as dst:
            for info in src.infolist():
                dst.writestr(info.filename, src.read(info.filename))


# --- A second producer --------------------------------------------------------

RESAVED = {"docx": ["report.docx"], "pptx": ["deck.pptx"], "xlsx": ["book.xlsx"]}


def resave(out):
    """LibreOffice re-saves the complete documents into OUT/resaved. Its
    --convert-to takes one output format per run (a later one replaces an
    earlier one), so each format has a run of its own, with a profile of its
    own so the three can run side by side. A run that fails is tried again
    with a fresh profile: on a loaded machine a first start of LibreOffice
    now and then ends without converting, and a second start converts."""
    work = tempfile.mkdtemp(dir=out)
    target = os.path.join(out, "resaved")
    os.makedirs(target, exist_ok=True)

    started = []

    def start(ext, names, attempt):
        profile = os.path.join(work, "profile-%s-%d" % (ext, attempt))
        started.append(start_tool(
            ["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--norestore", "--convert-to", ext,
             "--outdir", target] + [os.path.join(out, name) for name in names],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        return started[-1]

    try:
        runs = [(ext, names, start(ext, names, 1)) for ext, names in sorted(RESAVED.items())]
        for ext, names, run in runs:
            _, err = run.communicate(timeout=300)
            converted = run.returncode == 0 and all(os.path.exists(os.path.join(target, n)) for n in names)
            if not converted:
                retry = start(ext, names, 2)
                _, err = retry.communicate(timeout=300)
                if retry.returncode != 0:
                    raise SystemExit("LibreOffice failed to re-save the office fixtures (%s, exit %d): %s"
                                     % (ext, retry.returncode, err.decode(errors="replace").strip()[-500:]))
    finally:
        # A run that failed or timed out may still be going: it ends, with
        # the office it started, before its profile goes.
        for run in started:
            end_tool(run)
        shutil.rmtree(work, ignore_errors=True)
    for names in RESAVED.values():
        for name in names:
            if not os.path.exists(os.path.join(target, name)):
                raise SystemExit("LibreOffice wrote no " + name)


def bench_files(out):
    rng = random.Random(7)
    words = ["revenue", "grew", "by", "twelve", "percent", "in", "the", "third", "quarter", "caf\u00e9",
             "and", "costs", "fell", "&amp;", "na\u00efve"]

    def sentence(n):
        return " ".join(rng.choice(words) for _ in range(n))

    body = []
    size = 0
    while size < 5 * 1000 * 1000:
        k = len(body)
        if k % 40 == 0:
            piece = para(sentence(3), "Heading%d" % (1 + k % 3))
        elif k % 25 == 0:
            piece = word_table([["Name", "Value"]] + [[sentence(2), sentence(3)] for _ in range(5)])
        else:
            piece = ("<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>%s</w:t></w:r>"
                     "<w:r><w:t xml:space=\"preserve\"> %s</w:t></w:r><w:r><w:tab/><w:t>%s</w:t></w:r></w:p>"
                     % (sentence(4), sentence(30), sentence(6)))
        body.append(piece)
        size += len(piece)
    write_package(out, "bench_5mb.docx", docx_parts("".join(body)))
    strings = ["Region", "Product", "Units", "Price", "Active"] + [sentence(2) for _ in range(500)]
    rows = [row(1, [cell("A1", 0, "s"), cell("B1", 1, "s"), cell("C1", 2, "s"), cell("D1", 3, "s"),
                    cell("E1", 4, "s")])]
    for r in range(2, 20002):
        rows.append(row(r, [cell("A%d" % r, rng.randrange(5, len(strings)), "s"),
                            cell("B%d" % r, "item %d" % r, "inlineStr"), cell("C%d" % r, rng.randrange(1000)),
                            cell("D%d" % r, "%.2f" % (rng.random() * 100)), cell("E%d" % r, r % 2, "b")]))
    write_package(out, "bench_100k_cells.xlsx", xlsx_parts([("Data", worksheet(rows))], strings))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tools_tmp(out):
        write_all(out)


def write_all(out):
    if len(sys.argv) > 2 and sys.argv[2] == "--bench":
        bench_files(out)
        return
    docx_files(out)
    pptx_files(out)
    xlsx_files(out)
    long_sheet_name_files(out)
    many_small_items_files(out)
    hostile_files(out)
    resave(out)


if __name__ == "__main__":
    main()
