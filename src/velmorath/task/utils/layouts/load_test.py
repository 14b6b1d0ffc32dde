import io
import os
import re
import zipfile

import openpyxl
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


def sheet_xml(rows, dimension=None):
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    dim = f'<dimension ref="{dimension}"/>' if dimension else ""
    return [f'<?xml version="1.0"?><worksheet xmlns="{ns}">{dim}<sheetData>{rows}</sheetData></worksheet>'.encode()]


@pytest.fixture
def pad_book(tmp_path):
    return workbook(tmp_path / "pads.xlsx", [("A", "", "{'style': 'Q', 'qb': (0, 0)}")], "pads")


@pytest.mark.parametrize(
    "rows, dimension, says",
    [
        # the two far corners: 16384 columns by 1048576 rows
        ('<row r="1"><c r="XFD1" t="inlineStr"><is><t>x</t></is></c></row>'
         '<row r="1048576"><c r="A1048576" t="inlineStr"><is><t>y</t></is></c></row>', None,
         "reaches row 1,048,576 and column 16,384 (17,179,869,184 cells)"),
        ('<x:row r="2000"><x:c r="A2000"/></x:row><row><c/><c/><c/><c/><c/><c/><c/><c/><c/><c/><c r="ZZ2001"/></row>',
         None, "reaches row 2,001 and column 702"),
        ('<row r="1"><c r="A1"><v>1</v></c></row>', "A1:XFD1048576", "reaches row 1,048,576"),
    ],
)
def test_a_sheet_beyond_the_cell_bound_is_refused_before_reading(tmp_path, pad_book, rows, dimension, says):
    path = rewritten(pad_book, {"xl/worksheets/sheet1.xml": sheet_xml(rows, dimension)}, tmp_path / "big.xlsx")
    with pytest.raises(load.WorkbookValueError) as e:
        load.read_xlsx_to_dict(path, value_col=2)
    assert says in str(e.value) and "a sheet may span at most 1,000,000 cells (rows x columns)" in str(e.value)
    assert (e.value.workbook, e.value.row, e.value.column) == (path, None, None)


def test_parts_that_unpack_beyond_their_bounds_are_refused(tmp_path, pad_book):
    filler = [b" " * (1 << 20)] * 17  # 17 MiB of blanks, a few kilobytes packed
    strings = [b'<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">',
               *filler, b"</sst>"]
    path = rewritten(pad_book, {"xl/sharedStrings.xml": strings}, tmp_path / "strings.xlsx")
    assert os.path.getsize(path) < 100_000
    size = sum(map(len, strings))
    with pytest.raises(load.WorkbookValueError, match=re.escape(
            f"the part 'xl/sharedStrings.xml' unpacks to {size:,} bytes; a workbook part may unpack to at most "
            "16,777,216 bytes (16 MiB)")):
        load.read_xlsx_to_dict(path, value_col=2)
    extra = {f"xl/media/pad{k}.xml": [b" " * (1 << 20)] * 15 for k in range(5)}
    path = rewritten(pad_book, extra, tmp_path / "many.xlsx")
    with pytest.raises(load.WorkbookValueError, match=r"a workbook may unpack to at most 67,108,864 bytes \(64 MiB\)"):
        load.load_layout_from_xlsx(path, path, path)


def test_books_within_the_bounds_read_as_before(tmp_path, pad_book):
    # a sheet of 1000 rows by 1000 columns is at the bound, and a file-like source is read from where it stood
    rows = '<row r="1"><c r="A1" t="inlineStr"><is><t>k</t></is></c><c r="ALL1" t="inlineStr"><is><t>w</t></is></c></row>' + \
           '<row r="1000"><c r="A1000" t="inlineStr"><is><t>z</t></is></c></row>'
    path = rewritten(pad_book, {"xl/worksheets/sheet1.xml": sheet_xml(rows, "A1:ALL1000")}, tmp_path / "edge.xlsx")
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
