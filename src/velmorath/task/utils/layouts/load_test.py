import gc
import io
import json
import itertools
import os
import pathlib
import re
import subprocess
import sys
import warnings
import xml.etree.ElementTree
import zipfile

import urllib.error

import openpyxl
import pandas as pd
import pytest

from velmorath.task.utils.layouts import load, square_lattice


def workbook(path, rows, title="Sheet1", titles=("name", "b", "c", "d", "e")):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = title
    sheet.append(list(titles))
    for row in rows:
        sheet.append(list(row))
    book.save(path)
    return str(path)


def books(tmp_path, qubits, couplers, pads):
    """Three workbooks: qubit name -> pad (fifth column), coupler -> pad (fourth), pad -> expression (third)."""
    return (workbook(tmp_path / "qubits.xlsx", [(q, "", "", "", pad) for q, pad in qubits], "qubits"),
            workbook(tmp_path / "couplers.xlsx", [(c, "", "", pad) for c, pad in couplers], "couplers"),
            workbook(tmp_path / "pads.xlsx", [(pad, "", expr) for pad, expr in pads], "pads"))


def test_round_trip_of_a_lattice(tmp_path, handed):
    chip = square_lattice.square_lattice(2, 3)
    qubits = [(q, f"P{q}") for q in chip["qubits"]]
    couplers = [(c, f"P{c}") for c in chip["couplers"]]
    pads = [(f"P{q}", repr({"style": "Q", "qb": tuple(e["pos"])})) for q, e in chip["qubits"].items()]
    pads += [(f"P{c}", repr({"style": "C", "cpl": [tuple(chip["qubits"][q]["pos"]) for q in e["qubits"]]}))
             for c, e in chip["couplers"].items()]
    pads += [(f"R{t}", repr({"style": "TL", "tl": int(t[1:])})) for t in chip["feedlines"] for _ in range(2)]
    seen = handed(load)
    record = load.load_layout_from_xlsx(*books(tmp_path, qubits, couplers, pads))
    assert seen == [record] and list(record) == ["qubits", "couplers", "feedlines"]
    assert record["qubits"] == {q: {"pos": tuple(e["pos"]), "pad": f"P{q}"} for q, e in chip["qubits"].items()}
    assert record["couplers"] == {c: {"qubits": e["qubits"], "pad": f"P{c}"} for c, e in chip["couplers"].items()}
    assert all(type(e["qubits"]) is list for e in record["couplers"].values())
    # a repeated pad name keeps its first place and its last row: one pad per feedline
    assert record["feedlines"] == {"T0": {"pads": ["RT0"]}, "T1": {"pads": ["RT1"]}}


def test_round_trip_of_the_odd_cases(tmp_path):
    # the two workbooks make one map of pad names: DUP2 names qubit Q5 from the coupler workbook
    qubits = [("Q0", "A"), ("Q1", "B"), ("Q9", "BOTH"), ("Q5", "DUP1")]
    couplers = [("C0", "CP"), ("C7", "BOTH"), ("Q5", "DUP2")]
    pads = [
        ("CP", "{'style': 'C', 'cpl': [(1, 1), (0, 0)], 'qb': [(9, 9)]}"),  # before its qubits; cpl wins
        ("A", " \t{'style': 'Q', 'qb': (0, 0)}\t "),
        ("B", "{'style': 'Q', 'qb': (1, 1)}"),
        ("DUP1", "{'style': 'Q', 'qb': (5, 0)}"),
        ("DUP2", "{'style': 'Q', 'qb': (5, 1)}"),
        ("BOTH", "{'style': 'C', 'qb': [(5, 0), (5, 1)]}"),  # listed by both workbooks: the coupler
        ("lower", "{'style': 'q', 'qb': (7, 7)}"),  # no such style: skipped, needs no workbook entry
        ("L1", "{'style': 'TL', 'tl': 3}"), ("L2", "{'style': 'TL', 'tl': '3'}"), ("L3", "{'style': 'TL', 'tl': 3.0}"),
    ]
    record = load.load_layout_from_xlsx(*books(tmp_path, qubits, couplers, pads))
    assert record["qubits"] == {"Q0": {"pos": (0, 0), "pad": "A", "couplers": ["C0"]},
                                "Q1": {"pos": (1, 1), "pad": "B", "couplers": ["C0"]},
                                "Q5": {"pos": (5, 1), "pad": "DUP2", "couplers": ["C7"]}}
    assert record["couplers"] == {"C0": {"qubits": ["Q1", "Q0"], "pad": "CP"},
                                  "C7": {"qubits": ["Q5", "Q5"], "pad": "BOTH"}}
    assert record["feedlines"] == {"T3": {"pads": ["L1", "L2"]}, "T3.0": {"pads": ["L3"]}}


def test_empty_pad_workbook(tmp_path, handed):
    seen = handed(load)
    assert load.load_layout_from_xlsx(*books(tmp_path, [("Q0", "A")], [], [])) == {
        "qubits": {}, "couplers": {}, "feedlines": {}}
    assert len(seen) == 1


def test_read_xlsx_to_dict(tmp_path):
    path = workbook(tmp_path / "t.xlsx", [("a", 1, 2.5), ("b", None, "x"), ("a", 3, "y")], "first",
                    ("k", "v", "w"))
    assert load.read_xlsx_to_dict(path, value_col=1) == {"a": 3, "b": pytest.approx(float("nan"), nan_ok=True)}
    assert load.read_xlsx_to_dict(path, 0, 2, "first") == {"a": "y", "b": "x"}
    assert list(load.read_xlsx_to_dict(path, 2, 0)) == [2.5, "x", "y"]
    assert load.read_xlsx_to_dict.__doc__.strip().startswith("读取 .xlsx 文件")
    with pytest.raises(load.WorkbookError) as e:
        load.read_xlsx_to_dict(path, sheet_name="second")
    assert (e.value.sheet, e.value.row, e.value.column) == ("second", None, None)
    with pytest.raises(load.WorkbookError, match=r"sheet 'first', column E: the sheet has no column 4") as e:
        load.read_xlsx_to_dict(path)
    with pytest.raises(FileNotFoundError):
        load.read_xlsx_to_dict(str(tmp_path / "missing.xlsx"))


GOOD_QUBITS = [("Q0", "A"), ("Q1", "B")]
GOOD_PADS = [("A", "{'style': 'Q', 'qb': (0, 0)}"), ("B", "{'style': 'Q', 'qb': (1, 1)}")]


@pytest.mark.parametrize(
    "pad, expression, row, column, says, kind",
    [
        ("X", 42, 4, "C", "is not text", AttributeError),  # a plain reading fails on its strip
        ("X", None, 4, "C", "is not text", AttributeError),
        ("X", "{'style': 'Q', 'qb': (0, 0)", 4, "C", "is not a literal dict", ValueError),
        ("X", "__import__('os').system('echo hacked')", 4, "C", "is not a literal dict", ValueError),
        ("X", "dict(style='Q')", 4, "C", "is not a literal dict", ValueError),
        ("X", "['Q', (0, 0)]", 4, "C", "is not a dict", TypeError),
        ("X", "{'qb': (0, 0)}", 4, "C", "has no 'style'", KeyError),
        ("A", "{'style': 'Q'}", 2, "C", "has no 'qb'", KeyError),
        ("A", "{'style': 'Q', 'qb': [0, 0]}", 2, "C", "not a tuple of coordinates", TypeError),
        ("X", "{'style': 'Q', 'qb': (4, 4)}", 4, "A", "is listed in neither the qubit nor the coupler workbook", KeyError),
        ("CP", "{'style': 'C', 'cpl': [(0, 0), (2, 2)]}", 4, "C", "joins the qubit at (2, 2), which no qubit pad declares",
         KeyError),
        ("CP", "{'style': 'C', 'cpl': [[0, 0]]}", 4, "C", "cannot be looked up", TypeError),
        ("CP", "{'style': 'C', 'cpl': 5}", 4, "C", "are no sequence", TypeError),
        ("X", "{'style': 'TL'}", 4, "C", "has no 'tl'", KeyError),
    ],
)
def test_faulty_cells_are_named(tmp_path, pad, expression, row, column, says, kind):
    pads = [p for p in GOOD_PADS if p[0] != pad] if pad in ("A", "B") else list(GOOD_PADS)
    pads.insert(0, (pad, expression)) if pad in ("A", "B") else pads.append((pad, expression))
    paths = books(tmp_path, GOOD_QUBITS, [("C0", "CP")], pads)
    with pytest.raises(load.WorkbookError, match=re.escape(says)) as e:
        load.load_layout_from_xlsx(*paths)
    assert (e.value.workbook, e.value.sheet, e.value.column) == (paths[2], "pads", column)
    assert e.value.row == (2 if pad in ("A", "B") else row)
    assert str(e.value).startswith(f"{paths[2]}, sheet 'pads', row {e.value.row}, column {column}: ")
    # the kind of a plain reading, so a caller catching either the kind or WorkbookError sees it
    assert isinstance(e.value, kind) and type(e.value).__name__ == f"Workbook{kind.__name__}"


def test_a_workbook_without_the_pad_column(tmp_path):
    qubits = workbook(tmp_path / "q.xlsx", [("Q0", "x")], "narrow", ("name", "pad"))
    _, couplers, pads = books(tmp_path, [], [], GOOD_PADS)
    with pytest.raises(load.WorkbookError, match="sheet 'narrow', column E") as e:
        load.load_layout_from_xlsx(qubits, couplers, pads)
    assert e.value.workbook == qubits and e.value.row is None
    assert isinstance(e.value, IndexError)  # pandas' own kind for a column position beyond the sheet


def test_the_kinds_derive_from_the_base_and_keep_the_plain_text(tmp_path):
    path = workbook(tmp_path / "t.xlsx", [("a", 1)], "first", ("k", "v"))
    for kind in (KeyError, TypeError, AttributeError, IndexError, ValueError):
        cls = getattr(load, f"Workbook{kind.__name__}")
        assert issubclass(cls, load.WorkbookError) and issubclass(cls, kind)
        assert str(cls("there: it")) == "there: it"  # no quotes, even for a KeyError
    assert not issubclass(load.WorkbookError, (KeyError, ValueError))
    with pytest.raises(ValueError, match="has no such sheet"):  # what pandas raises for a missing sheet
        load.read_xlsx_to_dict(path, sheet_name="second")
    with pytest.raises(IndexError, match="column E"):
        load.read_xlsx_to_dict(path)


@pytest.mark.parametrize("name, sheet", [("t.xlsx", "\ud800"), ("b\udcff.xlsx", "missing"), ("b\udcff.xlsx", 3)])
def test_names_with_lone_surrogates_are_named_in_the_error(tmp_path, name, sheet):
    path = str(tmp_path / name)
    book = openpyxl.Workbook()
    book.active.append(["k", "v"])
    book.save(path)
    with pytest.raises(load.WorkbookValueError, match="has no such sheet") as e:
        load.read_xlsx_to_dict(path, sheet_name=sheet)
    assert e.value.workbook == path and e.value.sheet == sheet


def rewritten(path, changes, dest):
    """A copy of the workbook at `path` with members replaced (bytes) or dropped (None)."""
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(dest, "w", zipfile.ZIP_DEFLATED) as out:
        for info in src.infolist():
            if info.filename not in changes:
                out.writestr(info, src.read(info))
        for member, data in changes.items():
            if data is not None:
                with out.open(member, "w") as f:
                    for chunk in data:
                        f.write(chunk)
    return str(dest)


MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
SHEET = "xl/worksheets/sheet1.xml"


def sheet_xml(rows, dimension=None, doctype=""):
    """A worksheet's XML in chunks; `rows` is one text or an iterable of them (written as they come)."""
    dim = f'<dimension ref="{dimension}"/>' if dimension else ""
    yield f'<?xml version="1.0"?>{doctype}<worksheet xmlns="{MAIN}">{dim}<sheetData>'.encode()
    for chunk in [rows] if isinstance(rows, str) else rows:
        yield chunk.encode()
    yield b"</sheetData></worksheet>"


def text(ref, value):
    return f'<c r="{ref}" t="inlineStr"><is><t>{value}</t></is></c>'


# The title row and one pad: what the layout needs, and the last value of the sheet at row 2.
TWO_BY_TWO = f'<row r="1">{text("A1", "k")}{text("B1", "v")}</row><row r="2">{text("A2", "a")}<c r="B2"><v>1</v></c></row>'


@pytest.fixture
def pad_book(tmp_path):
    return workbook(tmp_path / "pads.xlsx", [("A", "", "{'style': 'Q', 'qb': (0, 0)}")], "pads")


def as_pandas(path, key_col=0, value_col=1, sheet=0):
    """What a plain reading makes of the two columns, as the loader pairs them: ("read", repr of the
    pairs) or ("error", the kind it fails with), and the warnings it gives on the way."""
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        try:
            table = pd.read_excel(path, sheet_name=sheet)
            pairs = dict(zip(table.iloc[:, key_col], table.iloc[:, value_col]))
            out = "read", repr(list(pairs.items()))
        except Exception as e:
            out = "error", next(k for k in type(e).__mro__ if k.__module__ == "builtins").__name__
    return (*out, [(w.category, str(w.message)) for w in given])


def as_loaded(path, key_col=0, value_col=1, sheet=0):
    """The same for the loader; its error names the workbook (an error of no kind of its own
    carries a note that does)."""
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        try:
            out = "read", repr(list(load.read_xlsx_to_dict(path, key_col, value_col, sheet).items()))
        except load.WorkbookError as e:
            assert e.workbook == path and str(e).startswith(f"{path}, sheet ")
            kind = [k for k in (KeyError, TypeError, AttributeError, IndexError, ValueError) if isinstance(e, k)]
            out = "error", kind[0].__name__
        except Exception as e:
            assert e.__notes__ == [f"reading {path}, sheet {sheet!r}"]
            out = "error", next(k for k in type(e).__mro__ if k.__module__ == "builtins").__name__
    return (*out, [(w.category, str(w.message)) for w in given])


def lying(path, member, size):
    """The archive at `path` with `member` declaring that it unpacks to `size` bytes, in its local
    header and in the central directory."""
    data = bytearray(pathlib.Path(path).read_bytes())
    with zipfile.ZipFile(path) as z:
        local = z.getinfo(member).header_offset
    data[local + 22:local + 26] = size.to_bytes(4, "little")
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        length = int.from_bytes(data[at + 28:at + 30], "little")
        if data[at + 46:at + 46 + length] == member.encode():
            data[at + 24:at + 28] = size.to_bytes(4, "little")
        at = data.find(b"PK\x01\x02", at + 46)
    pathlib.Path(path).write_bytes(bytes(data))
    return path


@pytest.fixture
def bounds(monkeypatch):
    """Bounds low enough that a hostile workbook reaches them in seconds, far above an ordinary one."""
    monkeypatch.setenv("VELMORATH_WORKBOOK_MEMORY_MIB", "512")
    monkeypatch.setenv("VELMORATH_WORKBOOK_CPU_SECONDS", "5")


# What a reading that reaches a bound says: its memory, its processor time (or, on a machine too
# busy to give it that much in 45 s, the wall-clock bound), or what the parts it opens unpack to in all.
BOUND = (r"reading the workbook takes more than (512 MiB of memory|5 s of processor time)"
         r"|reading the workbook gave no answer within 45 s|reading it unpacks more than 67,108,864 bytes in all")
STRINGS = "xl/sharedStrings.xml"
STRINGS_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"
DOCTYPE_REFUSED = r"declares a document type \(<!DOCTYPE \.\.\.>\); a workbook carries none"
AMPLIFIED = '<!DOCTYPE sst [<!ENTITY e "' + "x" * 300 + '">]>'
FAR_CORNERS = f'<row r="1">{text("A1", "k")}{text("XFD1", "x")}</row><row r="1048576">{text("A1048576", "y")}</row>'


def hostile_book(pad_book, dest, parts=(), sheet=None, strings=None, listed=None, styles=None):
    """The pad workbook with its sheet (rows), shared strings (the body of <sst>), cell styles (the
    body of <cellXfs>) and other parts replaced or added (part name -> text, bytes or an iterable of
    either, written as it comes); `listed`: the workbook lists its sheet that many times."""
    def chunks(data):
        for chunk in [data] if isinstance(data, (str, bytes)) else data:
            yield chunk.encode() if isinstance(chunk, str) else chunk

    with zipfile.ZipFile(pad_book) as z:
        book, types, style = (z.read(n).decode() for n in ("xl/workbook.xml", "[Content_Types].xml", "xl/styles.xml"))
    changes = {name: None if data is None else chunks(data) for name, data in dict(parts).items()}
    if listed:
        sheets = "".join(f'<sheet name="s{k}" sheetId="{k + 1}" r:id="rId1"/>' for k in range(listed))
        changes["xl/workbook.xml"] = chunks(re.sub("<sheets>.*</sheets>", f"<sheets>{sheets}</sheets>", book))
    if sheet is not None:
        changes[SHEET] = sheet_xml(sheet)
    if strings is not None:
        if STRINGS not in types:
            types = types.replace("</Types>", f'<Override PartName="/{STRINGS}" ContentType="{STRINGS_TYPE}"/></Types>')
        changes["[Content_Types].xml"] = chunks(types)
        changes[STRINGS] = chunks([f'<?xml version="1.0"?><sst xmlns="{MAIN}">', *chunks(strings), "</sst>"])
    if styles is not None:
        head, tail = re.match(r"(.*<cellXfs[^>]*>).*?(</cellXfs>.*)", style, re.S).groups()
        changes["xl/styles.xml"] = chunks([head, *chunks(styles), tail])
    return rewritten(pad_book, changes, dest)


def slow_book(pad_book, tmp_path):
    """Empty cells out at the last column: minutes of a reader's work, in a few kilobytes."""
    return hostile_book(pad_book, tmp_path / "slow.xlsx", sheet=TWO_BY_TWO + '<row><c r="XFD1" s="0"/></row>' * 20_000)


def shifted_rows(tag, rows):
    """Rows whose first element is a `tag` that carries a cell reference, then a value without one."""
    return TWO_BY_TWO + "".join(f'<row r="{n}"><{tag} r="XFD{n}"/><c><v>{n}</v></c></row>' for n in range(3, rows + 3))


# Each case: the hostile_book arguments (or a function of the pad workbook and a destination that
# answers the source to read), the sheet, and what reading it gives: "as pandas" (the same pairs, or
# the same kind of error, as a plain reading), or a workbook error's kind and text.
HOSTILE = {
    # a 20 MiB picture nothing opens
    "picture": (dict(parts={"xl/media/image1.png": [bytes(1 << 20)] * 20}), 0, "as pandas"),
    # a part nothing opens that declares a document type, or breaks off
    "unread-doctype": (dict(parts={"xl/junk.xml": '<!DOCTYPE a [<!ENTITY e "x">]><a>&e;</a>'}), 0, "as pandas"),
    "unread-broken": (dict(parts={"xl/junk.xml": "<a><b>"}), 0, "as pandas"),
    # references on elements the reader empties before it numbers a row's cells
    **{f"r-on-{tag}": (dict(sheet=shifted_rows(tag, 30)), 0, "as pandas")
       for tag in ("customSheetViews", "col", "conditionalFormatting")},
    # a row's cells after one at the last column: 3,000 rows of 16,385 cells
    "cells-past-the-last-column": (dict(sheet=TWO_BY_TWO + "".join(
        f'<row r="{n}"><c r="XFD{n}" s="0"/><c><v>2</v></c></row>' for n in range(3, 3003))), 0, ("ValueError", BOUND)),
    # an archive that lies: the sheet unpacks to more than it declares, or declares far more than it holds
    "lying-small": (dict(sheet=TWO_BY_TWO, lie=40), 0, "as pandas"),
    "lying-large": (dict(sheet=TWO_BY_TWO, lie=1 << 30), 0,
                    ("ValueError", r"the part 'xl/worksheets/sheet1.xml' unpacks to 1,073,741,824 bytes; a workbook "
                                   r"part may unpack to at most")),
    # the far corners, as a path and as a file:// URL
    "far-corners": (dict(sheet=FAR_CORNERS), 0, ("ValueError", BOUND)),
    "far-corners-url": (dict(sheet=FAR_CORNERS, url=True), 0, ("ValueError", BOUND)),
    # one sheet listed 9,999 times, with a 15 MiB comment before its rows
    "listed-9999-times": (dict(listed=9_999, parts={SHEET: [
        f'<?xml version="1.0"?><worksheet xmlns="{MAIN}"><!--', *[" " * (1 << 20)] * 15,
        f"--><sheetData>{TWO_BY_TWO}</sheetData></worksheet>"]}), 0, ("ValueError", BOUND)),
    # 3.2 million empty cell styles in 27 KB; one shared string of 3.9 million rich-text runs
    "3.2M-styles": (dict(styles=["<xf/>" * 100_000] * 32), 0, ("ValueError", BOUND)),
    "3.9M-runs": (dict(sheet=TWO_BY_TWO, strings=["<si>", *["<r/>" * 100_000] * 39, "</si>"]), 0, ("ValueError", BOUND)),
    # document types in the parts the reader opens: refused before they are parsed
    "doctype-sheet": (dict(parts={SHEET: sheet_xml(TWO_BY_TWO, doctype='<!DOCTYPE worksheet [<!ENTITY e "x">]>')}), 0,
                      ("ValueError", DOCTYPE_REFUSED)),
    "amplified-strings": (dict(sheet=TWO_BY_TWO, strings=["<si><t>", "&e;" * 400_000, "</t></si>"]), 0,
                          ("ValueError", DOCTYPE_REFUSED)),
    # a part the reader opens that unpacks beyond reason, in a few kilobytes
    "17-MiB-strings": (dict(sheet=TWO_BY_TWO, strings=["<si><t>x</t></si>", *[" " * (1 << 20)] * 17]), 0,
                       ("ValueError", r"the part 'xl/sharedStrings.xml' unpacks to 17,825,\d+ bytes; a workbook part may "
                                      r"unpack to at most 16,777,216 bytes \(16 MiB\)")),
    # every sheet, as a plain reading gives it, is no one table
    "sheet_name=None": (dict(), None, ("AttributeError", r"sheet None: reading sheet_name=None gives a dict of tables, "
                                                         r"not one table \('dict' object has no attribute 'iloc'\)")),
    # an error of the reader itself: a column width without its columns
    "reader-KeyError": (dict(sheet=TWO_BY_TWO + '<row r="3"><col width="3"/></row>'), 0,
                        ("KeyError", r"sheet 0: the reader failed \(KeyError: 'min'\)")),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_workbooks_read_as_pandas_or_end_at_a_bound(tmp_path, pad_book, bounds, case):
    make, sheet, expect = HOSTILE[case]
    make = dict(make)
    url, lie = make.pop("url", False), make.pop("lie", None)
    book = hostile_book(pad_book, tmp_path / "hostile.xlsx", **make)
    if lie:
        lying(book, SHEET, lie)
    if case == "amplified-strings":  # entities that expand a hundredfold, declared in the shared strings
        with zipfile.ZipFile(book) as z:
            part = z.read(STRINGS).replace(b"<sst", AMPLIFIED.encode() + b"<sst", 1)
        book = rewritten(book, {STRINGS: [part]}, tmp_path / "amplified.xlsx")
    assert os.path.getsize(book) < 1_000_000
    path = pathlib.Path(book).as_uri() if url else book
    if expect == "as pandas":
        assert as_loaded(path, sheet=sheet) == as_pandas(path, sheet=sheet)
        return
    kind, says = expect
    with pytest.raises(load.WorkbookError) as e:
        load.read_xlsx_to_dict(path, 0, 1, sheet)
    assert isinstance(e.value, getattr(load, f"Workbook{kind}")) and re.search(says, str(e.value)), str(e.value)
    assert e.value.workbook == path and str(e.value).startswith(f"{path}, sheet ")
    # the bound of memory is also what a plain reading that runs out of memory raises
    assert isinstance(e.value, MemoryError) == ("MiB of memory" in str(e.value))


# Sheets a reader may take otherwise than one would guess: each reads exactly as pandas reads it.
ODD_SHEETS = {
    "declares-the-whole-grid": sheet_xml(TWO_BY_TWO, "A1:AMJ1048576"),
    "formatted-row-far-down": sheet_xml(TWO_BY_TWO + '<row r="70000" s="1" customFormat="1"/>'),
    "empty-rows-and-cells-without-references": sheet_xml(
        f'<row r="3">{text("A3", "k")}{text("B3", "v")}</row><row r="5">{text("A5", "a")}<c r="B5"><v>1</v></c></row>'
        f'<row><c t="inlineStr"><is><t>b</t></is></c><c><v>2</v></c><c/></row><row><c s="1"/></row>'),
    "rows-again-and-out-of-order": sheet_xml(TWO_BY_TWO + f'<row r="2">{text("A2", "again")}</row><row r="4">'
                                             f'{text("A4", "d")}</row><row r="3">{text("A3", "c")}</row>'),
    **{f"row-number-{r}": sheet_xml(f'<row r="1">{text("A1", "k")}{text("B1", "v")}</row><row r="{r}">{text("A3", "c")}'
                                    '<c r="B3"><v>3</v></c></row>') for r in ("3e0", "&#55;")},
    "foreign-row": sheet_xml(TWO_BY_TWO.replace("<row", '<x:row xmlns:x="urn:x" r="1"/><row', 1)),
    "blank-keys": sheet_xml(TWO_BY_TWO + '<row r="3"><c r="B3"><v>2</v></c></row><row r="4"><c r="B4"><v>3</v></c></row>'),
    "utf-16": [b"".join(sheet_xml(TWO_BY_TWO)).decode().replace(
        '<?xml version="1.0"?>', '<?xml version="1.0" encoding="UTF-16"?>').encode("utf-16")],
}


@pytest.mark.parametrize("case", ODD_SHEETS)
def test_odd_sheets_read_as_pandas_reads_them(tmp_path, pad_book, case):
    path = rewritten(pad_book, {SHEET: ODD_SHEETS[case]}, tmp_path / "odd.xlsx")
    assert as_loaded(path) == as_pandas(path)


def test_the_answer_is_unpickled_by_a_class_that_holds_its_hook(tmp_path, pad_book, monkeypatch):
    """Python 3.13.0 lets no one set `persistent_load` on an unpickler (nor `persistent_id` on a
    pickler): as there, on every version.  Blank keys are NaNs, which the hook makes again."""
    import pickle

    class Sealed(pickle.Unpickler):
        persistent_load = property(lambda self: None)  # no setter: an instance's stays as it is

    path = rewritten(pad_book, {SHEET: ODD_SHEETS["blank-keys"]}, tmp_path / "blank.xlsx")
    monkeypatch.setattr(pickle, "Unpickler", Sealed)
    assert as_loaded(path) == as_pandas(path)


@pytest.mark.parametrize("damage", ['<row r="3"><c r="A3"><v>2</v', '<row r="3"><c r="A3"><v>2</v></c></row><row r="4">&'])
def test_a_sheet_that_breaks_off_fails_as_the_reader_fails(tmp_path, pad_book, damage):
    chunks = list(sheet_xml(TWO_BY_TWO + damage, "A1:B4"))[:-1]  # cut short, or a stray "&"
    path = rewritten(pad_book, {SHEET: chunks}, tmp_path / "damaged.xlsx")
    with pytest.raises(xml.etree.ElementTree.ParseError) as e:  # the reader's own error, not {"a": 1}
        load.read_xlsx_to_dict(path, 0, 1)
    assert e.value.__notes__ == [f"reading {path}, sheet 0"]


def two_sheets(path):
    with pd.ExcelWriter(path) as writer:
        pd.DataFrame({"k": ["a", "b", "a"], "v": [1.5, None, 3], "w": ["x", "", 7]}).to_excel(
            writer, sheet_name="first", index=False)
        pd.DataFrame({"k": [1, 2], "v": ["p", "q"]}).to_excel(writer, sheet_name="second", index=False)
    return str(path)


@pytest.mark.parametrize("sheet", ["first", "second", 0, 1, -1])
def test_ordinary_workbooks_read_as_pandas_reads_them(tmp_path, monkeypatch, sheet):
    path = two_sheets(tmp_path / "plain.xlsx")
    expected = as_pandas(path, 0, 1, sheet)
    assert as_loaded(path, 0, 1, sheet) == expected
    # relative to the working folder of the moment, from an open file (read from its start), and
    # as a file:// URL
    monkeypatch.chdir(tmp_path)
    assert as_loaded("plain.xlsx", 0, 1, sheet) == expected
    with open(path, "rb") as f:
        f.seek(10)
        assert repr(list(load.read_xlsx_to_dict(f, 0, 1, sheet).items())) == expected[1]
    assert as_loaded(pathlib.Path(path).as_uri(), 0, 1, sheet) == expected


def test_a_workbook_over_http_reads_under_the_same_bounds(tmp_path, bounds):
    import functools
    import http.server
    import threading

    path = two_sheets(tmp_path / "served.xlsx")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(tmp_path))
    handler.log_message = lambda *a: None
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/served.xlsx"
            assert as_loaded(url, 0, 1, "second") == as_pandas(path, 0, 1, "second")
            # urllib's HTTPError holds the open response and does not pickle: it comes across as
            # the error a plain reading raises, with its fields
            with pytest.raises(urllib.error.HTTPError) as plain:
                pd.read_excel(url + ".missing")
            with pytest.raises(urllib.error.HTTPError, match="HTTP Error 404") as e:
                load.read_xlsx_to_dict(url + ".missing")
            assert (e.value.code, e.value.reason, e.value.url) == (plain.value.code, plain.value.reason,
                                                                   plain.value.url)
            assert e.value.headers["Content-Type"] == plain.value.headers["Content-Type"]
            assert e.value.__notes__ == [f"reading {url}.missing, sheet 0"]
        finally:
            server.shutdown()


class TextFile(io.StringIO):
    pass


@pytest.mark.parametrize(
    "source, kind, says",
    [
        (42, ValueError, "Invalid file path or buffer object type: <class 'int'>"),
        # bytes are named by their type and size, not by the whole workbook
        (b"PK\x03\x04" + bytes(5000), TypeError,
         "a bytes object of 5,004 bytes, sheet 0: Expected file path name or file-like object, got <class 'bytes'> type"),
        (bytearray(b"PK\x03\x04" * 1000), TypeError, "a bytearray object of 4,000 bytes, sheet 0: Expected file path"),
        (TextFile("k,v"), ValueError, "the file answers str where a workbook's bytes are read"),
        (io.BytesIO(bytes(65 << 20)), ValueError, "the file holds more than 67,108,864 bytes; a workbook may hold at most"),
    ],
    ids=["int", "bytes", "bytearray", "text-file", "65-MiB-file"],
)
def test_sources_that_hold_no_workbook(source, kind, says):
    with pytest.raises(load.WorkbookError, match=re.escape(says)) as e:
        load.read_xlsx_to_dict(source)
    assert isinstance(e.value, kind) and e.value.workbook is source and len(str(e.value)) < 300


# A bound is refused at once where it is no whole number, or one the clocks (or the memory counts)
# cannot hold: 4,000,000,000 s of processor time would make a wall-clock bound that overflows.
@pytest.mark.parametrize("name, value, most", [
    ("VELMORATH_WORKBOOK_CPU_SECONDS", "fast", "1,000,000,000"),
    ("VELMORATH_WORKBOOK_CPU_SECONDS", "0", "1,000,000,000"),
    ("VELMORATH_WORKBOOK_CPU_SECONDS", "4000000000", "1,000,000,000"),
    ("VELMORATH_WORKBOOK_MEMORY_MIB", "-1", "1,073,741,824"),
    ("VELMORATH_WORKBOOK_MEMORY_MIB", str(1 << 60), "1,073,741,824"),
])
def test_bounds_from_the_environment_are_whole_numbers_the_clocks_hold(monkeypatch, pad_book, name, value, most):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=re.escape(f"{name} must be a whole number from 1 to {most}, not {value!r}")):
        load.read_xlsx_to_dict(pad_book, 0, 2)


def test_the_longest_bounds_read(monkeypatch, pad_book):
    monkeypatch.setenv("VELMORATH_WORKBOOK_CPU_SECONDS", "1000000000")
    assert load.read_xlsx_to_dict(pad_book, 0, 2) == {"A": "{'style': 'Q', 'qb': (0, 0)}"}


def test_the_bound_of_memory_is_a_memory_error(tmp_path, monkeypatch, pad_book):
    book = tmp_path / "rows.xlsx"
    pd.DataFrame({"k": [f"k{n}" for n in range(20_000)], "v": range(20_000)}).to_excel(book, index=False)
    monkeypatch.setenv("VELMORATH_WORKBOOK_MEMORY_MIB", "1")  # below what reading 40,000 cells takes
    with pytest.raises(MemoryError) as e:
        load.read_xlsx_to_dict(book, 0, 1)
    assert isinstance(e.value, load.WorkbookValueError) and type(e.value) is load.WorkbookMemoryError
    assert "reading the workbook takes more than 1 MiB of memory" in str(e.value)
    monkeypatch.delenv("VELMORATH_WORKBOOK_MEMORY_MIB")
    assert load.read_xlsx_to_dict(pad_book, 0, 2) == {"A": "{'style': 'Q', 'qb': (0, 0)}"}


def test_readings_from_several_threads_wait_for_each_other(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    path = two_sheets(tmp_path / "plain.xlsx")
    sheets = ["first", "second", 0, 1] * 3
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda s: as_loaded(path, 0, 1, s), sheets))
    assert got == [as_pandas(path, 0, 1, s) for s in sheets]


# The live children of a process: for the tests here and the callers they start.
CHILDREN_OF = r"""
import os

def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(entry))
    return out
"""
exec(CHILDREN_OF)

# A caller that reads a workbook, and reports its own process's children before and after.
CALLER = CHILDREN_OF + r"""
import json, sys
from velmorath.task.utils.layouts import load

load.read_xlsx_to_dict(sys.argv[1], 0, 2)  # the helper starts
print(json.dumps({"helper": children_of(os.getpid())}), flush=True)
try:
    load.read_xlsx_to_dict(sys.argv[2], 0, 1)
    print(json.dumps({"read": True}), flush=True)
except KeyboardInterrupt:
    print(json.dumps({"interrupted": children_of(os.getpid())}), flush=True)
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_ctrl_c_ends_a_reading_and_no_process_is_left_behind(tmp_path, pad_book, subprocess_env):
    import signal
    import time

    slow = slow_book(pad_book, tmp_path)
    env = dict(subprocess_env, VELMORATH_WORKBOOK_CPU_SECONDS="3600")
    caller = subprocess.Popen([sys.executable, "-c", CALLER, pad_book, slow], env=env, stdout=subprocess.PIPE, text=True)
    try:
        [helper] = json.loads(caller.stdout.readline())["helper"]
        workers = busy_worker(helper)
        caller.send_signal(signal.SIGINT)
        # the caller is interrupted with its helper reaped, and the worker is gone with it
        out, _ = caller.communicate(timeout=120)
        assert json.loads(out) == {"interrupted": []} and caller.returncode == 0
        deadline = time.monotonic() + 60
        while alive(helper) or alive(workers[0]):
            assert time.monotonic() < deadline, "a process of the reading was left behind"
            time.sleep(0.05)
    finally:
        caller.kill()
        caller.wait()


def busy_worker(helper):
    """[pid] of the helper's worker once it is at work (a worker waits warm for its request first)."""
    import time

    deadline = time.monotonic() + 120
    while not (workers := [p for p in children_of(helper) if cpu_seconds(p) > 0.3]):
        assert time.monotonic() < deadline, "no worker at work"
        time.sleep(0.05)
    return workers


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_gone(pid, what):
    import time

    deadline = time.monotonic() + 60
    while alive(pid):
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def test_a_helper_ends_with_its_caller(tmp_path, pad_book, subprocess_env):
    import time

    caller = subprocess.run([sys.executable, "-c", CALLER, pad_book, pad_book], env=subprocess_env,
                            capture_output=True, text=True, timeout=300)
    assert caller.returncode == 0, caller.stderr[-3000:]
    first, second = map(json.loads, caller.stdout.splitlines())
    assert second == {"read": True} and len(first["helper"]) == 1
    deadline = time.monotonic() + 60
    while alive(first["helper"][0]):
        assert time.monotonic() < deadline, "the helper outlived its caller"
        time.sleep(0.05)


def test_a_sheet_chosen_by_position_is_named_by_its_title(tmp_path):
    path = two_sheets(tmp_path / "two.xlsx")
    with pytest.raises(load.WorkbookIndexError, match="sheet 'second', column D") as e:
        load.read_xlsx_to_dict(path, 0, 3, 1)
    assert e.value.sheet == "second"
    with pytest.raises(load.WorkbookValueError, match=re.escape(
            "sheet 2: the workbook has no such sheet (Worksheet index 2 is invalid, 2 worksheets found)")):
        load.read_xlsx_to_dict(path, sheet_name=2)
    with pytest.raises(load.WorkbookIndexError, match="has no such sheet"):
        load.read_xlsx_to_dict(path, sheet_name=-3)
    with pytest.raises(load.WorkbookTypeError, match="a sheet is named by its title or its position, not <function"):
        load.read_xlsx_to_dict(path, sheet_name=lambda: 0)  # nothing a reading could be given


FORKED = r"""
import os, sys
from velmorath.task.utils.layouts import load
path = sys.argv[1]
read = lambda: repr(load.read_xlsx_to_dict(path, 0, 1))
first = read()
pid = os.fork()
if pid == 0:  # the copy reads with a helper of its own, and leaves the parent's alone
    os._exit(0 if read() == first else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), read() == first)
"""


def test_a_forked_copy_of_a_caller_reads_with_a_helper_of_its_own(tmp_path, subprocess_env):
    path = two_sheets(tmp_path / "plain.xlsx")
    run = subprocess.run([sys.executable, "-c", FORKED, path], env=subprocess_env, capture_output=True, text=True,
                         timeout=300)
    assert run.stdout.split() == ["0", "True"], run.stderr[-3000:]


def test_a_source_that_never_answers_ends_at_the_wall_clock_bound(monkeypatch):
    import socket

    # 1 s of processor time: the reading gives up after 3 x 1 + 30 s without an answer
    monkeypatch.setenv("VELMORATH_WORKBOOK_CPU_SECONDS", "1")
    with socket.create_server(("127.0.0.1", 0)) as silent:  # takes the connection and says nothing
        url = f"http://127.0.0.1:{silent.getsockname()[1]}/book.xlsx"
        with pytest.raises(load.WorkbookValueError, match=re.escape(
                f"{url}, sheet 0: reading the workbook gave no answer within 33 s (a source that does not answer?)")):
            load.read_xlsx_to_dict(url)


# A caller whose standard descriptors are closed (a daemon, `2>&-`): it reads, and its helper ends
# with it (it never holds the caller's end of their socket as its output).
CLOSED = CHILDREN_OF + r"""
import json, sys
from velmorath.task.utils.layouts import load
try:
    got = {"read": load.read_xlsx_to_dict(sys.argv[1], 0, 2)}
except Exception as e:
    got = {"error": repr(e)}
got["children"] = children_of(os.getpid())
with open(sys.argv[2], "w") as f:
    json.dump(got, f)
"""


@pytest.mark.parametrize("closing", ["2>&-", "0<&- 1>&- 2>&-"])
def test_a_caller_without_standard_descriptors_reads_and_its_helper_ends_with_it(tmp_path, pad_book, subprocess_env,
                                                                                  closing):
    out = tmp_path / "out.json"
    run = subprocess.run(["sh", "-c", f'exec "$@" {closing}', "sh", sys.executable, "-c", CLOSED, pad_book, str(out)],
                         env=subprocess_env, timeout=300, capture_output=True)
    assert run.returncode == 0, run.stderr[-3000:]
    got = json.loads(out.read_text())
    assert got.get("read") == {"A": "{'style': 'Q', 'qb': (0, 0)}"}, got
    [helper] = got["children"]
    wait_gone(helper, "the helper outlived its caller")


# Paths that name the caller's own descriptors read what the caller has there, as a plain reading does.
OWN = r"""
import sys
from velmorath.task.utils.layouts import load
print(repr(load.read_xlsx_to_dict(sys.argv[1], 0, 2)))
"""


@pytest.mark.parametrize("how", ["/dev/stdin from a file", "/dev/stdin from a pipe", "/dev/fd/N", "/proc/self/fd/N"])
def test_paths_to_the_callers_own_descriptors(pad_book, subprocess_env, how):
    data = pathlib.Path(pad_book).read_bytes()
    with open(pad_book, "rb") as book:
        fd = book.fileno()
        path = {"/dev/fd/N": f"/dev/fd/{fd}", "/proc/self/fd/N": f"/proc/self/fd/{fd}"}.get(how, "/dev/stdin")
        run = subprocess.run([sys.executable, "-c", OWN, path], env=subprocess_env, timeout=300, capture_output=True,
                             pass_fds=(fd,), stdin=book if how.endswith("file") else None,
                             input=data if how.endswith("pipe") else None)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.decode().strip() == repr({"A": "{'style': 'Q', 'qb': (0, 0)}"})


def test_a_worker_killed_from_outside_is_named_so(tmp_path, pad_book, monkeypatch):
    import signal
    import threading

    slow = slow_book(pad_book, tmp_path)
    monkeypatch.setenv("VELMORATH_WORKBOOK_CPU_SECONDS", "3600")
    load.read_xlsx_to_dict(pad_book, 0, 2)  # the helper starts
    [helper] = [p for p in children_of(os.getpid()) if b"_serve_reads" in pathlib.Path(f"/proc/{p}/cmdline").read_bytes()]
    got = []

    def read():
        try:
            load.read_xlsx_to_dict(slow, 0, 1)
        except Exception as e:
            got.append(e)

    reading = threading.Thread(target=read)
    reading.start()
    try:
        [worker] = busy_worker(helper)
        os.kill(worker, signal.SIGKILL)  # as the out-of-memory killer would
    finally:
        reading.join(300)
    [error] = got
    assert isinstance(error, load.WorkbookValueError) and not isinstance(error, MemoryError)
    assert re.search(r"sheet 0: the reading of the workbook was killed \(SIGKILL\) after \d+\.\d s of processor "
                     r"time, within its bounds \(1024 MiB, 3600 s\): something outside it ended it", str(error)), error
    assert load.read_xlsx_to_dict(pad_book, 0, 2) == {"A": "{'style': 'Q', 'qb': (0, 0)}"}


# A signal handler that reads a workbook while the same thread's reading waits.
NESTED = r"""
import json, signal, sys
from velmorath.task.utils.layouts import load
pads, slow = sys.argv[1], sys.argv[2]
inner = []
load.read_xlsx_to_dict(pads, 0, 2)
signal.signal(signal.SIGALRM, lambda *a: inner.append(repr(load.read_xlsx_to_dict(pads, 0, 2))))
signal.setitimer(signal.ITIMER_REAL, 0.5)
try:
    load.read_xlsx_to_dict(slow, 0, 1)
    outer = "read"
except load.WorkbookValueError as e:
    outer = str(e).split(": ", 1)[1]
print(json.dumps({"inner": inner, "outer": outer, "after": repr(load.read_xlsx_to_dict(pads, 0, 2))}))
"""


def test_a_reading_from_a_signal_handler_during_a_reading(tmp_path, pad_book, subprocess_env):
    slow = slow_book(pad_book, tmp_path)
    env = dict(subprocess_env, VELMORATH_WORKBOOK_CPU_SECONDS="3")
    run = subprocess.run([sys.executable, "-c", NESTED, pad_book, slow], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    pads = repr({"A": "{'style': 'Q', 'qb': (0, 0)}"})
    assert json.loads(run.stdout) == {
        "inner": [pads], "after": pads,
        "outer": "reading the workbook takes more than 3 s of processor time; a workbook's reading may take at most "
                 "3 s (VELMORATH_WORKBOOK_CPU_SECONDS)"}



# A daemon thread reads again and again; the program ends while it is inside a reading, and a
# finalizer (a reference cycle collected at the end) then reads: the interpreter has stopped the
# thread for good, holding the helper.  Before that, the main thread reads in its turn.
AT_THE_END = r"""
import sys, threading, time
from velmorath.task.utils.layouts import load
pads, slow = sys.argv[1], sys.argv[2]

def again():
    while True:
        try:
            load.read_xlsx_to_dict(slow, 0, 1)
        except load.WorkbookValueError:
            pass

def inside():
    while getattr(sys._current_frames().get(thread.ident), "f_code", None) is not again.__code__:
        time.sleep(0.001)

print(repr(load.read_xlsx_to_dict(pads, 0, 2)), flush=True)
thread = threading.Thread(target=again, daemon=True)
thread.start()
inside()
print(repr(load.read_xlsx_to_dict(pads, 0, 2)), flush=True)  # its turn comes between the thread's
inside()

class Reads:
    def __del__(self):
        print(repr(load.read_xlsx_to_dict(pads, 0, 2)), flush=True)

a, b = Reads(), Reads()
a.other, b.other = b, a
del a, b
"""


def test_a_finalizer_reads_while_a_thread_stopped_at_the_end_holds_the_helper(tmp_path, pad_book, subprocess_env):
    env = dict(subprocess_env, VELMORATH_WORKBOOK_CPU_SECONDS="3")
    run = subprocess.run([sys.executable, "-c", AT_THE_END, pad_book, slow_book(pad_book, tmp_path)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == [repr({"A": "{'style': 'Q', 'qb': (0, 0)}"})] * 4


# Signals in a burst, 20 ms apart, while a long reading waits: a handler that reads a small
# workbook each time runs within the last one's reading as often as they come, and counts the
# processes below the caller each time it starts.
BURST = CHILDREN_OF + r"""
import json, signal, sys, threading, time
from velmorath.task.utils.layouts import load
pads, slow = sys.argv[1], sys.argv[2]
read, most = [], 0

def below(pid):
    kids = children_of(pid)
    return kids + [g for k in kids for g in below(k)]

def handler(*_):
    global most
    most = max(most, len(below(os.getpid())))
    read.append(load.read_xlsx_to_dict(pads, 0, 2))

def burst(main):
    while getattr(sys._current_frames().get(main), "f_code", None) is not outer.__code__:
        time.sleep(0.001)
    for _ in range(20):
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.02)

def outer():
    try:
        load.read_xlsx_to_dict(slow, 0, 1)
        return "read"
    except load.WorkbookValueError as e:
        return str(e).split(": ", 1)[1]

signal.signal(signal.SIGUSR1, handler)
threading.Thread(target=burst, args=(threading.get_ident(),)).start()
got = outer()
print(json.dumps({"outer": got, "handler read": read[0] if read and all(r == read[0] for r in read) else read,
                  "processes": max(most, len(below(os.getpid())))}))
"""


def test_readings_from_signal_handlers_nested_in_a_burst_cost_two_helpers_and_all_end(tmp_path, pad_book,
                                                                                     subprocess_env):
    env = dict(subprocess_env, VELMORATH_WORKBOOK_CPU_SECONDS="3")
    run = subprocess.run([sys.executable, "-c", BURST, pad_book, slow_book(pad_book, tmp_path)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    got = json.loads(run.stdout)
    # the helper and the spare, each with its worker, however deep the handlers nest
    assert got["processes"] <= 4
    assert got == {
        "handler read": {"A": "{'style': 'Q', 'qb': (0, 0)}"}, "processes": got["processes"],
        "outer": "reading the workbook takes more than 3 s of processor time; a workbook's reading may take at most "
                 "3 s (VELMORATH_WORKBOOK_CPU_SECONDS)"}
