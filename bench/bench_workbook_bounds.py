"""Reading layout workbooks that declare or hold far more than their values, and refusing those too
large to read.

Each reading runs in a fresh process; prints its time and the growth of the process's peak memory,
and the ratio against a plain `pandas.read_excel` of the same file measured in the same run:
  (a) a 2 x 2 sheet that declares A1:AMJ1048576;
  (b) a 2 x 2 sheet with one empty formatted row at 1,048,576;
  (c) a 2 x 2 sheet followed by 999 rows of 1,000 empty formatted cells (a million cells in all);
  (d) a sheet holding 1,001,000 cells: refused before reading (pandas would read it).
Goal: (a)-(c) no slower and no larger than the plain reading; (d) refused faster than it is read.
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


CASES = {
    "(a) declares A1:AMJ1048576": ([TWO_BY_TWO], "A1:AMJ1048576"),
    "(b) empty row at 1,048,576": ([TWO_BY_TWO, '<row r="1048576" s="1" customFormat="1"/>'], None),
    "(c) a million empty cells": (itertools.chain([TWO_BY_TWO], blank_rows(999, 1000), ["<row>" + "<c/>" * 996 + "</row>"]),
                                  None),
    "(d) 1,001,000 cells": (itertools.chain([TWO_BY_TWO], blank_rows(1001, 1000)), None),
}


def write_book(path, rows, dimension):
    import openpyxl

    base = path + ".base"
    book = openpyxl.Workbook()
    book.active.append(["k", "v"])
    book.save(base)
    with zipfile.ZipFile(base) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for info in src.infolist():
            if info.filename != "xl/worksheets/sheet1.xml":
                out.writestr(info, src.read(info))
        with out.open("xl/worksheets/sheet1.xml", "w") as f:
            dim = f'<dimension ref="{dimension}"/>' if dimension else ""
            f.write(f'<?xml version="1.0"?><worksheet xmlns="{MAIN}">{dim}<sheetData>'.encode())
            for row in rows:
                f.write(row.encode())
            f.write(b"</sheetData></worksheet>")
    os.remove(base)


CHILD = r"""
import json, resource, sys, time
import pandas as pd
from velmorath.task.utils.layouts import load
how, path = sys.argv[1:]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
try:
    if how == "plain":
        pd.read_excel(path)
    else:
        load.read_xlsx_to_dict(path, 0, 1)
    outcome = "read"
except load.WorkbookValueError:
    outcome = "refused"
seconds = time.perf_counter() - start
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps([seconds, grown / 1024, outcome]))
"""


def measure(how, path):
    out = subprocess.run([sys.executable, "-c", CHILD, how, path], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    with tempfile.TemporaryDirectory() as top:
        print(f"{'workbook':32} {'loader':>22} {'plain read_excel':>22} {'time':>7} {'memory':>7}")
        for name, (rows, dimension) in CASES.items():
            path = os.path.join(top, "book.xlsx")
            write_book(path, rows, dimension)
            ours, plain = measure("load", path), measure("plain", path)
            ratio_t = ours[0] / plain[0] if plain[0] else float("inf")
            ratio_m = (ours[1] + 1) / (plain[1] + 1)
            print(f"{name:32} {ours[0]:7.2f} s {ours[1]:5.0f} MiB {ours[2]:>7}"
                  f" {plain[0]:7.2f} s {plain[1]:5.0f} MiB {ratio_t:6.2f}x {ratio_m:6.2f}x")


if __name__ == "__main__":
    main()
