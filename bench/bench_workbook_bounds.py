"""Reading layout workbooks under bounds: ordinary ones read as pandas reads them at the same cost,
hostile ones end at a bound of memory or processor time (or are refused before they are parsed).

The loader reads each workbook in a worker process forked from a helper that is started once per
process; the reading itself is pandas'.  Each case runs in a fresh process, after a warm-up reading
of another workbook (which starts the helper), as often as fits in a second (at least once); prints
the fastest time, the growth of the calling process's peak memory (the loader's reading takes its
memory in the worker, under its bound) and the ratio against a plain `pandas.read_excel` of the
same sheet measured in the same run:
  (a) a 2 x 2 sheet that declares A1:AMJ1048576;
  (b) a 2 x 2 sheet with one empty formatted row at 1,048,576;
  (c) a 2 x 2 sheet followed by 999 rows of 1,000 empty formatted cells (a million cells in all);
  (d) a sheet holding 1,001,000 empty cells;
  (e) a pad workbook as pandas writes it (300 pads), by its name;
  (f) the second sheet of a workbook of two (300 rows each), by its position;
  (g) 2,000 rows of 5 columns (10,000 cells) of text and numbers as pandas writes them;
  (h) 20,000 rows of 5 columns (100,000 cells), the same;
  (i) a 2 x 2 sheet, 2,000 rows of empty cells at column XFD, and a broken part nothing reads;
  (j) shared strings with a document type whose entities expand a hundredfold: refused;
and, read by the loader alone (a plain reading takes gigabytes or most of a minute):
  (k) the far corners: values at XFD1 and A1048576;
  (l) 3.2 million empty cell styles;
  (m) one shared string of 3.9 million rich-text runs.
Before them, a 10-row workbook read again and again in one process, the loader's readings and
plain ones taking turns (the median of each, and their ratio), and the first reading of a process
by each (the loader's starts its helper; the plain one imports openpyxl).
Goal: later readings of the 10-row workbook at most 2x the plain reading; (e)-(h) at most 1.5x the
plain reading from 10,000 cells up ((g), (h)), and a small layout workbook ((e), (f)) in a fraction
of a second; the others as fast as the plain reading or ended at a bound
(VELMORATH_WORKBOOK_CPU_SECONDS, 20 s by default) or refused sooner.
Run: .venv/bin/python bench/bench_workbook_bounds.py   (VELMORATH_BUILD_DIR=build/<dir> for a build)
"""
from __future__ import annotations

import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import itertools
import json
import os
import subprocess
import sys
import tempfile
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
TWO_BY_TWO = ('<row r="1"><c r="A1" t="inlineStr"><is><t>k</t></is></c><c r="B1" t="inlineStr"><is><t>v</t></is></c>'
              '</row><row r="2"><c r="A2" t="inlineStr"><is><t>a</t></is></c><c r="B2"><v>1</v></c></row>')


def blank_rows(rows, cells):
    line = "<row>" + '<c s="0"/>' * cells + "</row>"
    return (line for _ in range(rows))


FAR_EMPTY = '<row><c r="XFD1" s="0"/></row>'
AMPLIFIED = ('<?xml version="1.0"?><!DOCTYPE sst [<!ENTITY e "' + "x" * 250 + f'">]><sst xmlns="{MAIN}"><si><t>'
             + "&e;" * 1_000_000 + "</t></si></sst>")
RUNS = f'<?xml version="1.0"?><sst xmlns="{MAIN}"><si>' + "<r/>" * 3_900_000 + "</si></sst>"

# name -> (sheet rows, its declared dimension, other parts to add, the sheet to read); or a function
# that writes the workbook with pandas, and the sheet.
def table(rows):
    return lambda pd, path: pd.DataFrame(
        {c: [f"{c}{k}" if c in "ace" else k * 0.5 for k in range(rows)] for c in "abcde"}).to_excel(path, index=False)


# name -> (sheet rows, its declared dimension, other parts to add, the sheet to read, plain too); or
# a function that writes the workbook with pandas, and the sheet.
CASES = {
    "(a) declares A1:AMJ1048576": ([TWO_BY_TWO], "A1:AMJ1048576", {}, 0),
    "(b) empty row at 1,048,576": ([TWO_BY_TWO, '<row r="1048576" s="1" customFormat="1"/>'], None, {}, 0),
    "(c) a million empty cells": (itertools.chain([TWO_BY_TWO], blank_rows(999, 1000), ["<row>" + "<c/>" * 996 + "</row>"]),
                                  None, {}, 0),
    "(d) 1,001,000 cells": (itertools.chain([TWO_BY_TWO], blank_rows(1001, 1000)), None, {}, 0),
    "(e) 300 pads, by name": (lambda pd, path: pads(pd, path, {"pads": 300}), "pads"),
    "(f) second of two sheets": (lambda pd, path: pads(pd, path, {"qubits": 300, "pads": 300}), 1),
    "(g) 2,000 x 5 as written": (table(2_000), 0),
    "(h) 20,000 x 5 as written": (table(20_000), 0),
    "(i) far empty cells, broken part": (itertools.chain([TWO_BY_TWO], [FAR_EMPTY] * 2000), None,
                                         {"xl/junk.xml": b"<a><b>"}, 0),
    "(j) amplified shared strings": ([TWO_BY_TWO], None, {"xl/sharedStrings.xml": AMPLIFIED.encode()}, 0),
    "(k) far corners": (['<row r="1"><c r="A1" t="inlineStr"><is><t>k</t></is></c><c r="XFD1"><v>1</v></c></row>'
                         '<row r="1048576"><c r="A1048576"><v>2</v></c></row>'], None, {}, 0, False),
    "(l) 3.2 million cell styles": ([TWO_BY_TWO], None, {"xl/styles.xml": None}, 0, False),
    "(m) 3.9 million rich-text runs": ([TWO_BY_TWO], None, {"xl/sharedStrings.xml": RUNS.encode()}, 0, False),
}


def pads(pd, path, sheets):
    with pd.ExcelWriter(path) as writer:
        for name, rows in sheets.items():
            pd.DataFrame({"pad": [f"P{k}" for k in range(rows)], "x": [""] * rows,
                          "expr": [repr({"style": "Q", "qb": (k // 20, k % 20)}) for k in range(rows)]}).to_excel(
                writer, sheet_name=name, index=False)


def write_book(path, rows, dimension, extra):
    """A one-sheet workbook with `rows` and other parts (`extra`: name -> bytes; styles.xml None: the
    workbook's own styles with 3.2 million empty cell styles added)."""
    import re

    import openpyxl

    base = path + ".base"
    book = openpyxl.Workbook()
    book.active.append(["k", "v"])
    book.save(base)
    with zipfile.ZipFile(base) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for info in src.infolist():
            data = src.read(info)
            if info.filename == "[Content_Types].xml" and "xl/sharedStrings.xml" in extra:
                data = data.replace(b"</Types>", b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
                                                 b'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
                                                 b"</Types>")
            if info.filename == "xl/styles.xml" and extra.get(info.filename, b"") is None:
                data = re.sub(rb"(<cellXfs[^>]*>)", rb"\1" + b"<xf/>" * 3_200_000, data, count=1)
            elif info.filename in extra or info.filename == "xl/worksheets/sheet1.xml":
                continue
            out.writestr(info, data)
        with out.open("xl/worksheets/sheet1.xml", "w") as f:
            dim = f'<dimension ref="{dimension}"/>' if dimension else ""
            f.write(f'<?xml version="1.0"?><worksheet xmlns="{MAIN}">{dim}<sheetData>'.encode())
            for row in rows:
                f.write(row.encode())
            f.write(b"</sheetData></worksheet>")
        for name, data in extra.items():
            if data is not None:
                out.writestr(name, data)
    os.remove(base)


CHILD = r"""
import json, resource, sys, time
import pandas as pd
from velmorath.task.utils.layouts import load
how, path, sheet, warm = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
read = (lambda p, s: pd.read_excel(p, sheet_name=s)) if how == "plain" else (lambda p, s: load.read_xlsx_to_dict(p, 0, 1, s))
start = time.perf_counter()
read(warm, 0)  # the readers' own imports (and the loader's helper) are paid before the clock starts
first = time.perf_counter() - start
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
times = []
while not times or (sum(times) < 1 and len(times) < 20):
    start = time.perf_counter()
    try:
        read(path, sheet)
        outcome = "read"
    except load.WorkbookValueError as e:
        outcome = "bound" if "more than" in str(e) and "reading" in str(e) else "refused"
    except Exception as e:  # the plain reading of a hostile workbook may fail its own way
        outcome = type(e).__name__[:7]
    times.append(time.perf_counter() - start)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps([min(times), grown / 1024, outcome, first]))
"""


# Readings of a small workbook in turns, after a first reading by each: the medians and the first
# readings' times.
TURNS = r"""
import json, statistics, sys, time
import pandas as pd
from velmorath.task.utils.layouts import load
path = sys.argv[1]
first = []
for read in (lambda: load.read_xlsx_to_dict(path, 0, 1), lambda: pd.read_excel(path)):
    start = time.perf_counter()
    read()
    first.append(time.perf_counter() - start)
ours, plain = [], []
for _ in range(100):
    for read, into in ((lambda: load.read_xlsx_to_dict(path, 0, 1), ours), (lambda: pd.read_excel(path), plain)):
        start = time.perf_counter()
        read()
        into.append(time.perf_counter() - start)
print(json.dumps([statistics.median(ours), statistics.median(plain), *first]))
"""


def measure(how, path, sheet, warm):
    """[seconds, MiB, outcome]: the fastest of the readings in a second (at least one), after a warm-up."""
    out = subprocess.run([sys.executable, "-c", CHILD, how, path, json.dumps(sheet), warm], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    import pandas as pd

    with tempfile.TemporaryDirectory() as top:
        warm = os.path.join(top, "warm.xlsx")
        write_book(warm, [TWO_BY_TWO], None, {})
        small = os.path.join(top, "small.xlsx")
        pd.DataFrame({"k": [f"k{n}" for n in range(10)], "v": range(10)}).to_excel(small, index=False)
        out = subprocess.run([sys.executable, "-c", TURNS, small], capture_output=True, text=True, check=True)
        ours, plain, first_ours, first_plain = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"10 rows, later readings in turns: loader {ours * 1e3:.1f} ms, plain {plain * 1e3:.1f} ms, "
              f"{ours / plain:.2f}x")
        print(f"10 rows, a process's first reading: loader {first_ours * 1e3:.0f} ms (starts the helper), "
              f"plain {first_plain * 1e3:.0f} ms (imports openpyxl), {first_ours / first_plain:.2f}x")
        print(f"{'workbook':34} {'loader':>23} {'plain read_excel':>23} {'time':>7} {'memory':>7}")
        for name, case in CASES.items():
            path = os.path.join(top, "book.xlsx")
            if callable(case[0]):
                case[0](pd, path)
                sheet, plain_too = case[1], True
            else:
                write_book(path, *case[:3])
                sheet, plain_too = case[3], case[4] if len(case) > 4 else True
            ours = measure("load", path, sheet, warm)
            line = f"{name:34} {ours[0]:8.3f} s {ours[1]:5.0f} MiB {ours[2]:>7}"
            if plain_too:
                plain = measure("plain", path, sheet, warm)
                ratio_t = ours[0] / plain[0] if plain[0] else float("inf")
                ratio_m = (ours[1] + 1) / (plain[1] + 1)
                line += f" {plain[0]:8.3f} s {plain[1]:5.0f} MiB {plain[2]:>7} {ratio_t:6.2f}x {ratio_m:6.2f}x"
            print(line, flush=True)


if __name__ == "__main__":
    main()
