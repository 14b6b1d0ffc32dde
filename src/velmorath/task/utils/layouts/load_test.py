import re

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
    "pad, expression, row, column, says",
    [
        ("X", 42, 4, "C", "is not text"),
        ("X", None, 4, "C", "is not text"),
        ("X", "{'style': 'Q', 'qb': (0, 0)", 4, "C", "is not a literal dict"),
        ("X", "__import__('os').system('echo hacked')", 4, "C", "is not a literal dict"),
        ("X", "dict(style='Q')", 4, "C", "is not a literal dict"),
        ("X", "['Q', (0, 0)]", 4, "C", "is not a dict"),
        ("X", "{'qb': (0, 0)}", 4, "C", "has no 'style'"),
        ("A", "{'style': 'Q'}", 2, "C", "has no 'qb'"),
        ("A", "{'style': 'Q', 'qb': [0, 0]}", 2, "C", "not a tuple of coordinates"),
        ("X", "{'style': 'Q', 'qb': (4, 4)}", 4, "A", "is listed in neither the qubit nor the coupler workbook"),
        ("CP", "{'style': 'C', 'cpl': [(0, 0), (2, 2)]}", 4, "C", "joins the qubit at (2, 2), which no qubit pad declares"),
        ("CP", "{'style': 'C', 'cpl': 5}", 4, "C", "are no sequence"),
        ("X", "{'style': 'TL'}", 4, "C", "has no 'tl'"),
    ],
)
def test_faulty_cells_are_named(tmp_path, pad, expression, row, column, says):
    pads = [p for p in GOOD_PADS if p[0] != pad] if pad in ("A", "B") else list(GOOD_PADS)
    pads.insert(0, (pad, expression)) if pad in ("A", "B") else pads.append((pad, expression))
    paths = books(tmp_path, GOOD_QUBITS, [("C0", "CP")], pads)
    with pytest.raises(load.WorkbookError, match=re.escape(says)) as e:
        load.load_layout_from_xlsx(*paths)
    assert (e.value.workbook, e.value.sheet, e.value.column) == (paths[2], "pads", column)
    assert e.value.row == (2 if pad in ("A", "B") else row)
    assert str(e.value).startswith(f"{paths[2]}, sheet 'pads', row {e.value.row}, column {column}: ")
    assert isinstance(e.value, ValueError)


def test_a_workbook_without_the_pad_column(tmp_path):
    qubits = workbook(tmp_path / "q.xlsx", [("Q0", "x")], "narrow", ("name", "pad"))
    _, couplers, pads = books(tmp_path, [], [], GOOD_PADS)
    with pytest.raises(load.WorkbookError, match="sheet 'narrow', column E") as e:
        load.load_layout_from_xlsx(qubits, couplers, pads)
    assert e.value.workbook == qubits and e.value.row is None
