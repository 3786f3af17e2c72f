#!/usr/bin/python3
"""Reads an .xlsx workbook with openpyxl, an independent reader, and prints what the tests check
as JSON: each sheet's name, state, frozen panes, autofilter and size, its cells (numbers as exact
hexadecimal floats, date-times, durations, texts; None for an empty cell) and its charts (kind,
title, each series' X and Y ranges, the series' names, how empty cells show, the X axis' range, step and
label format, where it crosses the value axis and where its labels stand) and page set-up.

    read_workbook.py WORKBOOK                      every sheet with every cell
    read_workbook.py WORKBOOK --rows SHEET FIRST LAST
                                                   only rows FIRST..LAST (1-based) of SHEET,
                                                   read in streaming mode (for huge sheets)
"""
import datetime
import json
import sys

import openpyxl


def cell_value(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return {"t": "b", "v": value}
    if isinstance(value, (int, float)):
        return {"t": "n", "v": float(value).hex()}
    if isinstance(value, datetime.datetime):
        return {"t": "d", "v": value.isoformat(sep=" ")}
    if isinstance(value, datetime.timedelta):
        return {"t": "duration", "v": value.total_seconds()}
    return {"t": "s", "v": str(value)}


def rows_of(sheet, first=None, last=None):
    return [[cell_value(v) for v in row] for row in sheet.iter_rows(min_row=first, max_row=last, values_only=True)]


def title_text(title):
    if title is None or title.tx is None or title.tx.rich is None:
        return None
    return "".join(run.t for paragraph in title.tx.rich.p for run in (paragraph.r or []))


def axis(found):
    return {
        "min": found.scaling.min,
        "max": found.scaling.max,
        "step": found.majorUnit,
        "format": found.number_format.formatCode if found.number_format else None,
        "crosses": found.crosses,
        "labels": found.tickLblPos,
    }


def page_setup(sheet):
    return {
        "orientation": sheet.page_setup.orientation,
        "fit_to_page": sheet.sheet_properties.pageSetUpPr.fitToPage if sheet.sheet_properties.pageSetUpPr else None,
        # Absent, each is the format's default: 1 page.
        "fit_to_width": 1 if sheet.page_setup.fitToWidth is None else int(sheet.page_setup.fitToWidth),
        "fit_to_height": 1 if sheet.page_setup.fitToHeight is None else int(sheet.page_setup.fitToHeight),
        "row_breaks": [brk.id for brk in sheet.row_breaks.brk],
    }


def chart(found):
    return {
        "kind": type(found).__name__,
        "title": title_text(found.title),
        "series": [{"x": s.xVal.numRef.f if s.xVal else None, "y": s.yVal.numRef.f if s.yVal else None}
                   for s in found.series],
        "series_names": [s.tx.v if s.tx is not None else None for s in found.series],
        "blanks": found.display_blanks,
        "x_axis": axis(found.x_axis),
    }


def whole_workbook(path):
    workbook = openpyxl.load_workbook(path)
    return {"sheets": [{
        "name": sheet.title,
        "state": sheet.sheet_state,
        "freeze": sheet.freeze_panes,
        "autofilter": sheet.auto_filter.ref,
        "dimensions": sheet.dimensions,
        "active": sheet is workbook.active,
        "rows": rows_of(sheet),
        "charts": [chart(c) for c in sheet._charts],
        "page": page_setup(sheet),
    } for sheet in workbook.worksheets]}


def some_rows(path, name, first, last):
    workbook = openpyxl.load_workbook(path, read_only=True)
    sheet = workbook[name]
    return {"sheets": [{"name": s.title, "dimensions": s.calculate_dimension()} for s in workbook.worksheets],
            "rows": rows_of(sheet, first, last)}


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[2] == "--rows":
        result = some_rows(sys.argv[1], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        result = whole_workbook(sys.argv[1])
    json.dump(result, sys.stdout, ensure_ascii=False)
