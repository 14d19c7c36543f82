"""Large results through SapFunctionCaller.call, against CPython's own object builders.

For each case and row count, in a fresh process: the peak resident-memory growth
during the first full `call`, then the median time of `call` (GC on, as users
have it) and the median times of json.loads and pickle.loads of the very same
result; in another fresh process, the resident-memory growth of holding the
result built by json.loads, to compare the peak with.

Cases:
  call               GENERATE_ROWS: ROWS gets N generated rows x 8 fields (CHAR 3,
                     NUM 4, DATE, BCD 15,2, CHAR 5, CHAR 10, INT, INT)
  call_stored        a function module whose `returns` hold the same N rows, stored
                     in the system
  read_table         RFC_READ_TABLE over a dictionary table with the same 8 fields
                     and N generated rows; DATA work areas with the delimiter "|"
  read_table_stored  the same, over a table with the same N rows stored

Run it with `make bench` (10k and 100k rows) or `make bench-1m` (100k and 1M).
It needs the installed module (`make install`) and Linux (/proc).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import pickle
import tempfile
from collections.abc import Callable
from typing import Any

from benchlib import (
    FLIGHT_FIELDS,
    MB,
    banner,
    connect,
    default_system,
    in_fresh_process,
    load_text,
    median,
    peak_bytes,
    resident_bytes,
    simulator,
    start_peak,
    stored_copy,
    take_turns,
)

import quillfen

CASES = ("call", "call_stored", "read_table", "read_table_stored")
READ_TABLE_NAME = "ZQF_FLIGHTS"
STORED_FUNCTION = "Z_STORED_FLIGHTS"


def generated_system(rows: int) -> dict[str, Any]:
    system = default_system()
    system["tables"][READ_TABLE_NAME] = {"text": "Benchmark rows", "fields": FLIGHT_FIELDS, "generate": rows}
    return system


def stored_system(case: str, rows: int) -> dict[str, Any]:
    """The system of a stored case: the rows that the generated case reads, stored."""
    sim = simulator()
    sim.load(generated_system(rows))
    connection, caller = connect()
    system = default_system()
    if case == "call_stored":
        flights = caller.call("GENERATE_ROWS", ROWCOUNT=rows)["ROWS"]
        system["functions"][STORED_FUNCTION] = {
            "text": "Returns stored flights",
            "parameters": [{"name": "ROWS", "direction": "TABLES", "type": "TABLE", "fields": "FLIGHTROW"}],
            "returns": {"ROWS": flights},
        }
    else:
        stored = stored_copy(caller, READ_TABLE_NAME)
        system["tables"][READ_TABLE_NAME] = {"text": "Benchmark rows", "fields": FLIGHT_FIELDS, "rows": stored}
    connection.close_connection()
    sim.reset()
    return system


def write_system(case: str, rows: int) -> str:
    """A system file for the case, for this process and its children."""
    system = stored_system(case, rows) if case.endswith("_stored") else generated_system(rows)
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8", delete=False) as file:
        json.dump(system, file)
    return file.name


def run_case(caller: quillfen.SapFunctionCaller, case: str, rows: int) -> dict[str, list[dict[str, str]]]:
    if case == "call":
        return caller.call("GENERATE_ROWS", ROWCOUNT=rows)
    if case == "call_stored":
        return caller.call(STORED_FUNCTION)
    return caller.call("RFC_READ_TABLE", QUERY_TABLE=READ_TABLE_NAME, DELIMITER="|")


def warm_up(caller: quillfen.SapFunctionCaller, case: str) -> None:
    """The first call's one-time work (descriptions, caches) is not the result's."""
    if case == "call":
        caller.call("GENERATE_ROWS", ROWCOUNT=10)
    elif case == "call_stored":
        caller.call(STORED_FUNCTION)
    else:
        caller.call("RFC_READ_TABLE", QUERY_TABLE=READ_TABLE_NAME, DELIMITER="|", ROWCOUNT=10)


def rows_of(case: str, result: dict[str, list[dict[str, str]]]) -> int:
    return len(result["ROWS" if case.startswith("call") else "DATA"])


def measure_growth(build: Callable[[], object]) -> dict[str, int]:
    """Peak and held resident-memory growth while build() runs and its result lives."""
    before = start_peak()
    result = build()
    peak = peak_bytes() - before
    held = resident_bytes() - before
    del result
    return {"peak": peak, "held": held}


def child_call(case: str, rows: int, system_file: str, runs: int, text_file: str) -> dict[str, Any]:
    """In a fresh process: the memory growth of the first full call, then the times.
    The system is loaded once: the stand-in takes long to load many stored rows."""
    sim = simulator()
    sim.load_file(system_file)
    connection, caller = connect()
    warm_up(caller, case)
    growth = measure_growth(lambda: run_case(caller, case, rows))
    result = run_case(caller, case, rows)
    if rows_of(case, result) != rows:
        raise SystemExit(f"{case}: expected {rows} rows, got {rows_of(case, result)}")
    text = json.dumps(result)
    pickled = pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL)
    del result
    pathlib.Path(text_file).write_text(text, encoding="utf-8")
    works: dict[str, Callable[[], object]] = {
        "call": lambda: run_case(caller, case, rows),
        "json": lambda: json.loads(text),
        "pickle": lambda: pickle.loads(pickled),
    }
    times = take_turns(works, runs)
    connection.close_connection()
    return {
        **{name: median(values) for name, values in times.items()},
        "call_peak": growth["peak"],
        "call_held": growth["held"],
    }


def child_json(path: str) -> dict[str, int]:
    text = pathlib.Path(path).read_text(encoding="utf-8")
    return measure_growth(lambda: json.loads(text))


def measure(case: str, rows: int, runs: int) -> dict[str, Any]:
    system_file = write_system(case, rows)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
        text_file = file.name
    try:
        figures = in_fresh_process(__file__, "call", case, str(rows), system_file, str(runs), text_file)
        figures["json_held"] = in_fresh_process(__file__, "json", text_file)["held"]
    finally:
        os.unlink(system_file)
        os.unlink(text_file)
    return {"case": case, "rows": rows, **figures}


HEADER = (
    f"{'case':<17} {'rows':>8} {'call s':>8} {'rows/s':>10} {'json s':>8} {'pickle s':>8} "
    f"{'x json':>6} {'x pickle':>8} {'peak MB':>8} {'held MB':>8} {'json MB':>8} {'x json MB':>9}"
)


def table_line(f: dict[str, Any]) -> str:
    return (
        f"{f['case']:<17} {f['rows']:>8} {f['call']:>8.4f} {f['rows'] / f['call']:>10,.0f} "
        f"{f['json']:>8.4f} {f['pickle']:>8.4f} {f['call'] / f['json']:>6.2f} {f['call'] / f['pickle']:>8.2f} "
        f"{f['call_peak'] / MB:>8.1f} {f['call_held'] / MB:>8.1f} {f['json_held'] / MB:>8.1f} "
        f"{f['call_peak'] / f['json_held']:>9.2f}"
    )


def scaling_lines(all_figures: list[dict[str, Any]]) -> list[str]:
    """Per-row time and peak memory of each row count against the case's 100k rows."""
    lines = []
    for case in dict.fromkeys(f["case"] for f in all_figures):
        base = next((f for f in all_figures if f["case"] == case and f["rows"] == 100_000), None)
        if base is None:
            continue
        for f in all_figures:
            if f["case"] != case or f is base:
                continue
            time_ratio = (f["call"] / f["rows"]) / (base["call"] / base["rows"])
            memory_ratio = (f["call_peak"] / f["rows"]) / (base["call_peak"] / base["rows"])
            lines.append(
                f"{case:<17} {f['rows']:>8} vs 100000: per-row time x{time_ratio:.2f}, "
                f"per-row peak memory x{memory_ratio:.2f}"
            )
    return lines


def stored_lines(all_figures: list[dict[str, Any]]) -> list[str]:
    """Each stored case's time against json.loads next to its generated case's."""
    lines = []
    for f in all_figures:
        if not f["case"].endswith("_stored"):
            continue
        generated_case = f["case"].removesuffix("_stored")
        g = next((g for g in all_figures if g["case"] == generated_case and g["rows"] == f["rows"]), None)
        if g is None:
            continue
        lines.append(
            f"{f['case']:<17} {f['rows']:>8}: x json {f['call'] / f['json']:.2f}, "
            f"{generated_case} x json {g['call'] / g['json']:.2f}; stored/generated time {f['call'] / g['call']:.2f}"
        )
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="10000,100000", help="comma-separated row counts (default 10000,100000)")
    parser.add_argument("--cases", default=",".join(CASES), help=f"comma-separated cases (default {','.join(CASES)})")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per figure; the median is shown (default 5)")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, *rest = args.child
        if kind == "call":
            print(json.dumps(child_call(rest[0], int(rest[1]), rest[2], int(rest[3]), rest[4])))
        else:
            print(json.dumps(child_json(rest[0])))
        return

    cases = [c for c in args.cases.split(",") if c]
    unknown = [c for c in cases if c not in CASES]
    if unknown or args.runs < 1:
        parser.error(f"unknown cases {unknown}" if unknown else "--runs must be at least 1")
    row_counts = [int(r) for r in args.rows.split(",") if r]
    banner("quillfen large-result benchmark")
    print(f"median of {args.runs} runs taking turns, GC on; each case and row count in a fresh process")
    print(HEADER)
    all_figures = []
    for case in cases:
        for rows in row_counts:
            figures = measure(case, rows, args.runs)
            all_figures.append(figures)
            print(table_line(figures), flush=True)
    for line in scaling_lines(all_figures) + stored_lines(all_figures):
        print(line)
    print(f"load average at end {load_text()}")


if __name__ == "__main__":
    main()
