"""A large table parameter through invoke: lists of dicts (the default) against
tables="arrow", side by side in one run.

GENERATE_ROWS fills its table ROWS with N rows x 8 fields (CHAR 3, NUM 4, DATE,
BCD 15,2, CHAR 5, CHAR 10, INT, INT). In one process the ways take turns, each
timed `--runs` times (the median shown, GC on, as users have it):

  dicts      invoke("GENERATE_ROWS", ROWCOUNT=N): a dict of str per row
  arrow      invoke(..., tables="arrow"): an ArrowTable of typed columns
  arrow+pa   the same, and pyarrow.table() of it (what a user of pyarrow holds)

Each way's memory is measured in a fresh process of its own: the growth of the
resident-memory peak during its first full call, and the growth that stays while
the result is held. Targets at 100,000 rows: arrow at least 2x faster than dicts,
and at most 0.2x their memory.

Run it with `make bench` (100,000 rows) or on its own, `--rows 100000,1000000`.
Needs the installed module (`make install`), pyarrow and Linux (/proc).
"""

from __future__ import annotations

import argparse
import json
from collections.abc import Callable
from typing import Any

from benchlib import (
    MB,
    banner,
    connect,
    in_fresh_process,
    load_text,
    median,
    peak_bytes,
    pyarrow,
    resident_bytes,
    spread,
    start_peak,
    take_turns,
)

import quillfen

WAYS = ("dicts", "arrow", "arrow+pa")


def work(caller: quillfen.SapFunctionCaller, way: str, rows: int) -> Callable[[], object]:
    if way == "dicts":
        return lambda: caller.invoke("GENERATE_ROWS", ROWCOUNT=rows)
    if way == "arrow":
        return lambda: caller.invoke("GENERATE_ROWS", ROWCOUNT=rows, tables="arrow")
    pa = pyarrow()
    return lambda: pa.table(caller.invoke("GENERATE_ROWS", ROWCOUNT=rows, tables="arrow")["ROWS"])


def rows_of(result: Any) -> int:
    return len(result["ROWS"]) if isinstance(result, dict) else int(result.num_rows)


def child_memory(way: str, rows: int) -> dict[str, int]:
    """In a fresh process: the growth of the peak during the first full call, and what the result holds."""
    connection, caller = connect()
    call = work(caller, way, rows)
    work(caller, way, 10)()  # descriptions, caches, imports: not the result's
    before = start_peak()
    result = call()
    peak = peak_bytes() - before
    held = resident_bytes() - before
    if rows_of(result) != rows:
        raise SystemExit(f"{way}: expected {rows} rows, got {rows_of(result)}")
    del result
    connection.close_connection()
    return {"peak": peak, "held": held}


def child_times(rows: int, runs: int) -> dict[str, list[float]]:
    connection, caller = connect()
    works = {way: work(caller, way, rows) for way in WAYS}
    for call in works.values():
        call()
    times = take_turns(works, runs)
    connection.close_connection()
    return times


def report(rows: int, runs: int) -> None:
    times = in_fresh_process(__file__, "times", str(rows), str(runs))
    memory = {way: in_fresh_process(__file__, "memory", way, str(rows)) for way in WAYS}
    base_time = median(times["dicts"])
    base_held = memory["dicts"]["held"]
    for way in WAYS:
        t = median(times[way])
        m = memory[way]
        print(
            f"{way:<9} {rows:>8} {t:>8.4f} {spread(times[way]):>9} {rows / t:>11,.0f} {base_time / t:>7.2f} "
            f"{m['peak'] / MB:>8.1f} {m['held'] / MB:>8.1f} {m['held'] / base_held:>9.3f}",
            flush=True,
        )
    speed = base_time / median(times["arrow"])
    share = memory["arrow"]["held"] / base_held
    print(
        f"{rows} rows: arrow {speed:.2f}x as fast as dicts (target 2x: {'met' if speed >= 2 else 'missed'}), "
        f"{share:.3f}x their memory held (target 0.2x: {'met' if share <= 0.2 else 'missed'})"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="100000", help="comma-separated row counts (default 100000)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each way; the median is shown (default 5)")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, *rest = args.child
        if kind == "times":
            print(json.dumps(child_times(int(rest[0]), int(rest[1]))))
        else:
            print(json.dumps(child_memory(rest[0], int(rest[1]))))
        return
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    banner("quillfen invoke tables=arrow benchmark")
    print(f"median of {args.runs} runs taking turns in one process, GC on; memory of each way in a fresh process")
    print(
        f"{'way':<9} {'rows':>8} {'call s':>8} {'spread':>9} {'rows/s':>11} {'x dicts':>7} "
        f"{'peak MB':>8} {'held MB':>8} {'x held':>9}"
    )
    for rows in (int(r) for r in args.rows.split(",") if r):
        report(rows, args.runs)
    print(f"load average at end {load_text()}")


if __name__ == "__main__":
    main()
