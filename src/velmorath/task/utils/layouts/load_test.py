import gc
import io
import json
import itertools
import os
import re
import subprocess
import sys
import xml.etree.ElementTree
import zipfile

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
        ("X\udcff", "{'style': 'Q', 'qb': (4, 4)}", 4, "A", "pad 'X\\udcff' is listed in neither", KeyError),
    ],
)
def test_faulty_cells_are_named(tmp_path, monkeypatch, pad, expression, row, column, says, kind):
    pads = [p for p in GOOD_PADS if p[0] != pad] if pad in ("A", "B") else list(GOOD_PADS)
    pads.insert(0, (pad, expression)) if pad in ("A", "B") else pads.append((pad, expression))
    paths = books(tmp_path, GOOD_QUBITS, [("C0", "CP")], [(p.replace("\udcff", "~"), e) for p, e in pads])
    if "\udcff" in pad:  # a name no workbook file can hold, as a reader might still hand it over
        read_excel = load.pd.read_excel
        monkeypatch.setattr(load.pd, "read_excel", lambda *a, **k: read_excel(*a, **k).replace({"X~": pad}))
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


@pytest.fixture
def read_excel_calls(monkeypatch):
    """The keyword arguments of each reading, and the table it gave."""
    calls = []
    read_excel = load.pd.read_excel

    def spy(*args, **kwargs):
        calls.append([kwargs, None])
        calls[-1][1] = read_excel(*args, **kwargs)
        return calls[-1][1]

    monkeypatch.setattr(load.pd, "read_excel", spy)
    return calls


@pytest.mark.parametrize(
    "rows, dimension, reads",
    [
        # a sheet that declares the whole grid and holds four cells
        (TWO_BY_TWO, "A1:AMJ1048576", 1),
        # a formatted row far down, with and without its cells, after the last value
        (TWO_BY_TWO + '<row r="1048576" s="1" customFormat="1"/>', None, 1),
        (TWO_BY_TWO + '<row r="1048576" s="1" customFormat="1"><c r="XFD1048576" s="1"/></row>', "A1:XFD1048576", 1),
        # formatted cells out to the last column in the hundred rows after the last value
        (TWO_BY_TWO + "".join(f'<row r="{r}"><c r="A{r}" s="1"/><c r="XFD{r}" s="1"/></row>' for r in range(3, 103)),
         None, 1),
        # a value at the last column of the title row: one row of 16,384 cells, and one more
        (f'<row r="1">{text("A1", "k")}{text("B1", "v")}{text("XFD1", "far")}</row><row r="2">{text("A2", "a")}'
         '<c r="B2"><v>1</v></c></row>', None, 1),
    ],
)
def test_what_a_sheet_declares_or_holds_after_its_last_value_is_not_laid_out(
        tmp_path, pad_book, read_excel_calls, rows, dimension, reads):
    path = rewritten(pad_book, {SHEET: sheet_xml(rows, dimension)}, tmp_path / "sparse.xlsx")
    assert load.read_xlsx_to_dict(path, 0, 1) == {"a": 1}
    # the reading stops at the last value, however far down the sheet goes on
    [(kwargs, table)] = read_excel_calls
    assert kwargs["nrows"] == reads and table.shape[0] == 1


@pytest.mark.parametrize(
    "rows",
    [
        "",
        '<row r="1"/>',
        f'<row r="1">{text("A1", "k")}{text("B1", "v")}</row>',
        TWO_BY_TWO,
        # empty rows above the title row and between the values; rows and cells without references
        f'<row r="3">{text("A3", "k")}{text("B3", "v")}</row><row r="5">{text("A5", "a")}<c r="B5"><v>1</v></c></row>'
        f'<row><c t="inlineStr"><is><t>b</t></is></c><c><v>2</v></c><c/></row><row><c s="1"/></row>',
        # a row given twice and rows out of order: the reader keeps the first and passes over the rest
        TWO_BY_TWO + f'<row r="2">{text("A2", "again")}</row><row r="4">{text("A4", "d")}</row>'
                     f'<row r="3">{text("A3", "c")}</row><row r="6" s="1"/>',
        # the reader's own ways to number a row: an exponent, digits of another script, a character reference
        *(f'<row r="1">{text("A1", "k")}</row><row r="{r}">{text("A3", "c")}</row>' for r in ("3e0", "\u0665", "&#55;")),
    ],
)
def test_stopping_at_the_last_value_reads_the_same_table(tmp_path, pad_book, read_excel_calls, rows):
    path = rewritten(pad_book, {SHEET: sheet_xml(rows)}, tmp_path / "book.xlsx")
    try:
        load.read_xlsx_to_dict(path, 0, 0)
    except load.WorkbookIndexError:  # a sheet without a single column
        pass
    [(kwargs, table)] = read_excel_calls
    assert "nrows" in kwargs
    pd.testing.assert_frame_equal(table, pd.read_excel(path))


def test_only_xlsx_workbooks_are_read_up_to_their_last_value(tmp_path, pad_book, read_excel_calls):
    # another zip archive (an OpenDocument sheet, say) is read as its own reader reads it
    path = rewritten(pad_book, {"xl/workbook.xml": None, "content.xml": sheet_xml(TWO_BY_TWO)}, tmp_path / "other.zip")
    with pytest.raises(Exception):  # pandas has no reader for it here
        load.read_xlsx_to_dict(path, 0, 1)
    [(kwargs, _)] = read_excel_calls
    assert "nrows" not in kwargs


@pytest.mark.parametrize("damage", ['<row r="3"><c r="A3"><v>2</v', '<row r="3"><c r="A3"><v>2</v></c></row><row r="4">&'])
def test_a_sheet_that_breaks_off_after_its_values_is_not_passed_off_as_a_shorter_one(
        tmp_path, pad_book, read_excel_calls, damage):
    chunks = list(sheet_xml(TWO_BY_TWO + damage, "A1:B4"))[:-1]  # cut short, or a stray "&"
    path = rewritten(pad_book, {SHEET: chunks}, tmp_path / "damaged.xlsx")
    with pytest.raises(xml.etree.ElementTree.ParseError) as e:  # the reader's own verdict, not {"a": 1}
        load.read_xlsx_to_dict(path, 0, 1)
    assert "nrows" not in read_excel_calls[0][0]
    # The failed reading leaves the reader's XML parser in a reference cycle: collected now, not at
    # interpreter exit, where Python 3.12.1 crashes on it.
    del e
    read_excel_calls.clear()
    gc.collect()


def test_a_sheet_that_breaks_off_is_judged_as_read_up_to_the_break(tmp_path, pad_book, read_excel_calls):
    # read to the break (not stopped at its last value), it lays out every row before the break:
    # 2 x 2, then a hundred rows of 16,384 cells, then the row the reading fails in.  (Without its
    # <dimension>, the reader would meet the break already while opening the workbook.)
    chunks = list(sheet_xml(TWO_BY_TWO + '<row><c r="XFD1" s="0"/></row>' * 100, "A1:B2"))[:-1]
    path = rewritten(pad_book, {SHEET: chunks}, tmp_path / "cut.xlsx")
    with pytest.raises(load.WorkbookValueError, match="so reading it lays out 1,638,405 cells"):
        load.read_xlsx_to_dict(path, 0, 1)
    assert not read_excel_calls


@pytest.mark.parametrize(
    "rows, says",
    [
        # the two far corners: 16384 columns by 1048576 rows
        (f'<row r="1">{text("XFD1", "x")}</row><row r="1048576">{text("A1048576", "y")}</row>',
         "has values as far as row 1,048,576 and column 16,384, so reading it lays out 17,179,869,184 cells"),
        # rows and cells without references follow the ones before
        ('<row r="2000"><c r="A2000"><v>1</v></c></row><row><c/><c/><c/><c r="ZZ2001"><v>2</v></c></row>',
         "has values as far as row 2,001 and column 702, so reading it lays out 1,404,702 cells"),
        ('<row r="1500"><c r="ZZ1500"/><c><v>1</v></c></row>',
         "has values as far as row 1,500 and column 703, so reading it lays out 1,054,500 cells"),
        # formatted cells out to the last column in the rows up to the last value
        ("".join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="XFD{r}" s="1"/></row>' for r in range(1, 101)),
         "has values as far as row 100 and column 1, so reading it lays out 1,638,400 cells"),
    ],
)
def test_a_sheet_whose_reading_lays_out_too_many_cells_is_refused_before_reading(
        tmp_path, pad_book, read_excel_calls, rows, says):
    path = rewritten(pad_book, {SHEET: sheet_xml(rows)}, tmp_path / "big.xlsx")
    with pytest.raises(load.WorkbookValueError) as e:
        load.read_xlsx_to_dict(path, value_col=2)
    assert f"the sheet in '{SHEET}' {says} (rows x columns up to its last value, and the cells of those rows " \
           "beyond); a sheet may lay out at most 1,000,000 cells" in str(e.value)
    assert (e.value.workbook, e.value.row, e.value.column) == (path, None, None)
    assert not read_excel_calls


def blank_rows(rows, cells):
    line = "<row>" + "<c/>" * cells + "</row>"
    return (line for _ in range(rows))


def utf16(chunks):
    xml = b"".join(chunks).decode().replace('<?xml version="1.0"?>', '<?xml version="1.0" encoding="UTF-16"?>')
    return [xml.encode("utf-16")]


def renamed_sheet(path, dest, name, chunks):
    """A copy of the workbook whose sheet is the part `name`."""
    out = rewritten(path, {SHEET: None, name: chunks}, dest)
    with zipfile.ZipFile(out) as z:
        parts = {info.filename: z.read(info) for info in z.infolist()}
    with zipfile.ZipFile(dest, "w", zipfile.ZIP_DEFLATED) as z:
        for member, data in parts.items():
            if member in ("xl/_rels/workbook.xml.rels", "[Content_Types].xml"):
                data = data.replace(SHEET[3:].encode(), name[3:].encode())
            z.writestr(member, data)
    return out


ENTITY = '<!DOCTYPE worksheet [<!ENTITY cells "' + "<c/>" * 1000 + '">]>'


@pytest.mark.parametrize(
    "write",
    [
        lambda path, dest: rewritten(path, {SHEET: sheet_xml(blank_rows(1001, 1000))}, dest),
        # the same cells as the XML parser makes them: in UTF-16, in a part of another name, in
        # foreign elements inside rows (a cell to the reader is any element in a row)
        lambda path, dest: rewritten(path, {SHEET: utf16(sheet_xml(blank_rows(1001, 1000)))}, dest),
        lambda path, dest: renamed_sheet(path, dest, "xl/worksheets/data.bin", sheet_xml(blank_rows(1001, 1000))),
        lambda path, dest: rewritten(path, {SHEET: sheet_xml(
            ('<row xmlns:x="urn:x">' + "<x:c/>" * 1000 + "</row>" for _ in range(1001)))}, dest),
    ],
    ids=["plain", "utf-16", "renamed", "foreign-cells"],
)
def test_a_sheet_holding_more_than_a_million_cells_is_refused_before_reading(tmp_path, pad_book, read_excel_calls,
                                                                             write):
    path = write(pad_book, tmp_path / "many.xlsx")
    assert os.path.getsize(path) < 200_000
    with pytest.raises(load.WorkbookValueError, match=r"the sheet in '[^']*' holds more than 1,000,000 cells; "
                                                      r"a sheet may hold at most 1,000,000 cells") as e:
        load.read_xlsx_to_dict(path, value_col=2)
    assert (e.value.workbook, e.value.row, e.value.column) == (path, None, None)
    assert not read_excel_calls


def test_a_document_type_is_refused_before_reading(tmp_path, pad_book, read_excel_calls):
    # entities would make a million cells of a few bytes; a workbook carries no document type at all
    path = rewritten(pad_book, {SHEET: sheet_xml(["<row>&cells;</row>"] * 1001, doctype=ENTITY)}, tmp_path / "e.xlsx")
    with pytest.raises(load.WorkbookValueError, match=re.escape(
            f"sheet 0: the part '{SHEET}' declares a document type (<!DOCTYPE ...>); a workbook carries none")) as e:
        load.read_xlsx_to_dict(path, value_col=2)
    assert (e.value.workbook, e.value.row, e.value.column) == (path, None, None)
    assert not read_excel_calls


def test_a_million_cells_after_the_last_value_load(tmp_path, pad_book, read_excel_calls):
    rows = itertools.chain([TWO_BY_TWO], blank_rows(999, 1000), ["<row><c/><c/><c/><c/><c/><c/></row>"])
    path = rewritten(pad_book, {SHEET: sheet_xml(rows)}, tmp_path / "million.xlsx")
    assert load.read_xlsx_to_dict(path, 0, 1) == {"a": 1}  # 4 + 999,000 + 996 cells: the bound itself
    assert read_excel_calls[0][0]["nrows"] == 1


@pytest.mark.parametrize("member", ["xl/sharedStrings.xml", SHEET])
def test_parts_that_unpack_beyond_their_bounds_are_refused(tmp_path, pad_book, member):
    filler = [b" " * (1 << 20)] * 17  # 17 MiB of blanks, a few kilobytes packed
    root = b"sst" if member.endswith("Strings.xml") else b"worksheet"
    part = [b'<?xml version="1.0"?><' + root + b' xmlns="' + MAIN.encode() + b'">', *filler, b"</" + root + b">"]
    path = rewritten(pad_book, {member: part}, tmp_path / "strings.xlsx")
    assert os.path.getsize(path) < 100_000
    size = sum(map(len, part))
    with pytest.raises(load.WorkbookValueError, match=re.escape(
            f"the part '{member}' unpacks to {size:,} bytes; a workbook part may unpack to at most "
            "16,777,216 bytes (16 MiB)")):
        load.read_xlsx_to_dict(path, value_col=2)
    extra = {f"xl/media/pad{k}.xml": [b" " * (1 << 20)] * 15 for k in range(5)}
    path = rewritten(pad_book, extra, tmp_path / "many.xlsx")
    with pytest.raises(load.WorkbookValueError, match=r"a workbook may unpack to at most 67,108,864 bytes \(64 MiB\)"):
        load.load_layout_from_xlsx(path, path, path)


def test_books_within_the_bounds_read_as_before(tmp_path, pad_book):
    # a sheet of 1000 rows by 1000 columns is at the bound, and a file-like source is read from where it stood
    rows = f'<row r="1">{text("A1", "k")}{text("ALL1", "w")}</row><row r="1000">{text("A1000", "z")}</row>'
    path = rewritten(pad_book, {SHEET: sheet_xml(rows, "A1:ALL1000")}, tmp_path / "edge.xlsx")
    assert "z" in load.read_xlsx_to_dict(path, value_col=999)
    with open(pad_book, "rb") as f:
        data = io.BytesIO(b"junk" + f.read())
    data.seek(4)
    source = io.BytesIO(data.read())
    assert load.read_xlsx_to_dict(source, value_col=2) == {"A": "{'style': 'Q', 'qb': (0, 0)}"}
    not_a_book = tmp_path / "notes.xlsx"
    not_a_book.write_text("not a workbook")
    with pytest.raises(Exception) as e:  # the reader's own verdict, untouched
        load.read_xlsx_to_dict(str(not_a_book))
    assert not isinstance(e.value, load.WorkbookError)


# ---- Hostile workbooks: each is read in a child process under a 2 GiB address-space cap, so a
# regression fails the test (MemoryError, a timeout) instead of taking the machine with it ----

STRINGS = "xl/sharedStrings.xml"
STRINGS_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"
# Empty formatted cells at the last column, one row each: 16,384 cells laid out per row read.
FAR_EMPTY = '<row><c r="XFD1" s="0"/></row>'
# An entity that a hundred-fold expansion (the XML parser's own limit) turns into text.
AMPLIFIED = '<!DOCTYPE worksheet [<!ENTITY e "' + "x" * 300 + '">]>'


def hostile_book(pad_book, dest, parts=(), sheet=None, strings=None, listed=None):
    """The pad workbook with its sheet, shared strings and other parts replaced or added: a dict of
    part name -> XML text, bytes or an iterable of either (written as it comes); `listed`: the
    workbook lists its sheet that many times."""
    def chunks(data):
        for chunk in [data] if isinstance(data, (str, bytes)) else data:
            yield chunk.encode() if isinstance(chunk, str) else chunk

    changes = {name: chunks(data) for name, data in dict(parts).items()}
    if listed:
        with zipfile.ZipFile(pad_book) as z:
            book = z.read("xl/workbook.xml").decode()
        sheets = "".join(f'<sheet name="s{k}" sheetId="{k + 1}" r:id="rId1"/>' for k in range(listed))
        changes["xl/workbook.xml"] = chunks(re.sub("<sheets>.*</sheets>", f"<sheets>{sheets}</sheets>", book))
    if sheet is not None:
        changes[SHEET] = sheet_xml(sheet)
    if strings is not None:
        with zipfile.ZipFile(pad_book) as z:
            types = z.read("[Content_Types].xml").decode()
        if STRINGS not in types:
            types = types.replace("</Types>", f'<Override PartName="/{STRINGS}" ContentType="{STRINGS_TYPE}"/></Types>')
        changes["[Content_Types].xml"] = chunks(types)
        changes[STRINGS] = chunks(strings)
    return rewritten(pad_book, changes, dest)


def strings_xml(body, doctype=""):
    yield f'<?xml version="1.0"?>{doctype}<sst xmlns="{MAIN}">'
    yield from [body] if isinstance(body, str) else body
    yield "</sst>"


CAPPED = r"""
import json, os, resource, sys
if "asan" not in os.environ.get("LD_PRELOAD", ""):  # AddressSanitizer's shadow needs terabytes
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from velmorath.task.utils.layouts import load
path, sheet = sys.argv[1], json.loads(sys.argv[2])
try:
    out = {"read": [[repr(k), repr(v)] for k, v in load.read_xlsx_to_dict(path, 0, 1, sheet).items()]}
except Exception as e:
    out = {"error": type(e).__name__, "says": str(e)}
print(json.dumps(out))
"""


def read_capped(path, env, sheet=0):
    """read_xlsx_to_dict(path, 0, 1, sheet) in a child under the cap: {"read": [[key, value], ...]}
    (reprs) or {"error": kind, "says": text}."""
    env = dict(env, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", CAPPED, path, json.dumps(sheet)], env=env, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.splitlines()[-1])


# Row 3 has no number: it follows row 2 (a row of another namespace between them is no row to the reader).
A_AND_B = TWO_BY_TWO + f'<row>{text("A3", "b")}<c r="B3"><v>2</v></c></row>'
FOREIGN_ROW = A_AND_B.replace("<row>", '<x:row xmlns:x="urn:x" r="1"/><row>', 1)
BOTH_READ = {"read": [["'a'", "1"], ["'b'", "2"]]}
ONLY_A = {"read": [["'a'", "1"]]}
JUNK = {"xl/junk.xml": "<a><b>"}  # a part nothing reads, which breaks off as XML
DOCTYPE_REFUSED = r"declares a document type \(<!DOCTYPE \.\.\.>\); a workbook carries none"


def entity_cells(rows):
    return sheet_xml(itertools.chain([TWO_BY_TWO], itertools.repeat("<row>&cells;</row>", rows)), doctype=ENTITY)


def amplified_sheet():  # 14 KB on disk, 12 MiB unpacked, 1.2 GB of text once parsed
    return sheet_xml(itertools.chain([TWO_BY_TWO, "<row>" + text("A3", "")[:-len("</t></is></c>")]],
                                     ["&e;" * 4_000_000], ["</t></is></c></row>"]), doctype=AMPLIFIED)


# Each case: a function answering the hostile_book arguments, and what a capped reading gives.
HOSTILE = {
    # a broken part nothing reads no longer lifts the stop at the last value: 500,000 rows of empty
    # cells at column XFD after it, and an empty row two billion rows down
    "junk+far-empty-cells": (lambda: dict(parts=JUNK, sheet=itertools.chain([TWO_BY_TWO], [FAR_EMPTY * 500_000])),
                             ONLY_A),
    "junk+row-2e9": (lambda: dict(parts=JUNK, sheet=TWO_BY_TWO + '<row r="2000000000"/>'), ONLY_A),
    # a row of another namespace is no row to the reader: the row after it follows row 2, not row 1
    "foreign-row": (lambda: dict(sheet=FOREIGN_ROW), BOTH_READ),
    "foreign-row-with-cells": (lambda: dict(sheet=A_AND_B.replace(
        "<row>", '<x:row xmlns:x="urn:x" r="1"><c r="A9"><v>9</v></c></x:row><row>', 1)), BOTH_READ),
    # entities under the parser's hundred-fold limit, in the sheet and in shared strings no cell
    # references; entities making millions of shared strings
    "amplified-sheet": (lambda: dict(parts={SHEET: amplified_sheet()}), DOCTYPE_REFUSED),
    "amplified-strings": (lambda: dict(sheet=TWO_BY_TWO, strings=strings_xml(
        itertools.chain(["<si><t>"], ["&e;" * 4_000_000], ["</t></si>"]), AMPLIFIED.replace("worksheet", "sst"))),
        DOCTYPE_REFUSED),
    "entity-strings": (lambda: dict(sheet=TWO_BY_TWO, strings=strings_xml(
        ["&s;" * 700_000], '<!DOCTYPE sst [<!ENTITY s "' + "<si/>" * 100 + '">]>')), DOCTYPE_REFUSED),
    # without entities: a million and one shared strings, in 5 MB
    "many-strings": (lambda: dict(sheet=TWO_BY_TWO, strings=strings_xml(["<si/>" * 1_000_001])),
                     r"the part 'xl/sharedStrings.xml' holds more than 1,000,000 shared strings; a workbook may "
                     r"hold at most 1,000,000"),
    # a thousand parts nothing reads, each of 999,999 entity cells: none is opened
    "unread-entity-parts": (lambda: dict(parts={f"xl/junk/part{k}.xml": entity_cells(999) for k in range(1000)},
                                         sheet=TWO_BY_TWO), ONLY_A),
    # the elements of the parts the reader opens are bounded together, not each part alone
    "elements-in-all": (lambda: dict(
        sheet=TWO_BY_TWO, strings=strings_xml(["<a/>" * 2_500_000]),
        parts={"xl/styles.xml": itertools.chain(["<styleSheet>"], ["<a/>" * 2_500_000], ["</styleSheet>"])}),
        r"the parts its reading opens hold more than 4,000,000 XML elements in all \(as far as 'xl/styles.xml'\); a "
        r"workbook's reading may open at most 4,000,000 elements"),
    # a sheet listed again and again is opened each time
    "listed-10001-times": (lambda: dict(sheet=TWO_BY_TWO, listed=10_001),
                           r"reading it opens more than 10,000 parts \(a sheet listed again and again is opened each "
                           r"time\); a workbook's reading may open at most 10,000"),
    # all at once: a broken unread part, a foreign row, empty cells far out, an unread part of entities
    "combined-read": (lambda: dict(parts={**JUNK, "xl/junk/entities.xml": entity_cells(999)},
                                   sheet=itertools.chain([FOREIGN_ROW], [FAR_EMPTY * 100_000])), BOTH_READ),
    # ... and with a document type in the sheet as well
    "combined-refused": (lambda: dict(parts={**JUNK, "xl/junk/entities.xml": entity_cells(999), SHEET: sheet_xml(
        itertools.chain([FOREIGN_ROW], [FAR_EMPTY * 100_000]), doctype=AMPLIFIED)}), DOCTYPE_REFUSED),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_workbooks_are_refused_or_read_whole(tmp_path, pad_book, subprocess_env, case):
    make, expect = HOSTILE[case]
    path = hostile_book(pad_book, tmp_path / "hostile.xlsx", **make())
    assert os.path.getsize(path) < 1_000_000
    out = read_capped(path, subprocess_env)
    if isinstance(expect, str):
        assert out.get("error") == "WorkbookValueError" and re.search(expect, out["says"]), out
    else:
        assert out == expect


def test_a_sheet_chosen_by_position_is_named_and_the_workbook_opened_once(tmp_path, monkeypatch, read_excel_calls):
    path = str(tmp_path / "two.xlsx")
    with pd.ExcelWriter(path) as writer:
        pd.DataFrame({"k": ["a"], "v": [1]}).to_excel(writer, sheet_name="first", index=False)
        pd.DataFrame({"k": ["b", "c"], "v": [None, "x"]}).to_excel(writer, sheet_name="second", index=False)
    opened = []
    init = zipfile.ZipFile.__init__
    monkeypatch.setattr(zipfile.ZipFile, "__init__", lambda self, *a, **k: (opened.append(a[0]), init(self, *a, **k))[1])
    with pytest.raises(load.WorkbookIndexError, match="sheet 'second', column D") as e:
        load.read_xlsx_to_dict(path, 0, 3, 1)
    assert e.value.sheet == "second" and len(opened) == 1
    with pytest.raises(load.WorkbookValueError, match=re.escape(
            "sheet 2: the workbook has no such sheet (Worksheet index 2 is invalid, 2 worksheets found)")):
        load.read_xlsx_to_dict(path, sheet_name=2)
    with pytest.raises(load.WorkbookIndexError, match="has no such sheet"):
        load.read_xlsx_to_dict(path, sheet_name=-3)
    with pytest.raises(load.WorkbookTypeError, match="a sheet is named by its title or its position, not None"):
        load.read_xlsx_to_dict(path, sheet_name=None)


@pytest.mark.parametrize("sheet", ["first", "second", 0, 1, -1])
def test_ordinary_workbooks_read_as_pandas_reads_them(tmp_path, read_excel_calls, sheet):
    path = str(tmp_path / "plain.xlsx")
    with pd.ExcelWriter(path) as writer:
        pd.DataFrame({"k": ["a", "b", "a"], "v": [1.5, None, 3], "w": ["x", "", 7]}).to_excel(
            writer, sheet_name="first", index=False)
        pd.DataFrame({"k": [1, 2], "v": ["p", "q"]}).to_excel(writer, sheet_name="second", index=False)
    plain = pd.read_excel(path, sheet_name=sheet)
    got = load.read_xlsx_to_dict(path, 0, 1, sheet)
    assert list(got) == list(dict.fromkeys(plain.iloc[:, 0]))
    pd.testing.assert_frame_equal(read_excel_calls[0][1], plain)
