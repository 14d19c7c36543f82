"""read_table over several connections at once, and in parts on a Dask cluster.

The reader: RFC_READ_TABLE's definition in the built-in system with --latency-ms
of server time per call (default 100). The table: the 8 flight fields (as in
bench_read_table.py) with --rows generated rows (default 800,000: whole rounds of 4
connections for both page sizes).

1. For each row order of --orders (the stand-in's: shuffled, key, stored,
   partitioned), rows per second of read_table(..., parallel=P).to_arrow() for
   each P of --parallel (default 1,4), pages of --page rows (default 50,000 and
   10,000), the speed-up of each against parallel=1 with the same pages, and
   the reader's calls of one such read (exact; the dictionary's and the planning
   call without data left out). Medians of --runs runs (default 3) taking turns.
   Then plan_read(table, n) for each n of --plan-parts (default 4,16) on the same
   table read without latency: the largest part's rows against the mean, and the
   calls that planning made.
2. examples/dask_extract.py (LocalCluster of --workers worker processes, one
   thread each, the table in --parts parts, into a Parquet file) against one
   connection reading the same table with read_table(...).to_arrow() and
   writing the same Parquet file, each in a new process against a system file
   (RFCSIM_SYSTEM) whose RFC_READ_TABLE has the same server time: the time the
   script reports (cluster start included) and the wall time of the process.
   Skipped with --no-dask or when dask.distributed is not installed.

    .venv/bin/python benchmarks/bench_parallel.py --rows 300000 --parallel 1,2,4
    .venv/bin/python benchmarks/bench_parallel.py --rows 200000 --pages 10000 --no-dask
    .venv/bin/python benchmarks/bench_parallel.py --rows 2000 --pages 100 --plan-parts "" --no-dask
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

from benchlib import (
    FLIGHT_FIELD_NAMES,
    ROOT,
    ROW_ORDERS,
    banner,
    connect,
    default_system,
    flight_table,
    load_text,
    median,
    read_table_function,
    simulator,
    spread,
    take_turns,
)

TABLE = "ZQF_BENCH_FLIGHTS"
READER = "Z_BENCH_SLOW_READER"
KEY_FIELDS = ["CARRID", "CONNID", "FLDATE"]


def reader_calls(sim: Any, caller: Any, page: int, parallel: int) -> int:
    """The reader's calls of one read, without the dictionary's and the planning call."""
    before = sim.calls("RfcInvoke")
    caller.read_table(TABLE, reader=READER, max_rows=0).to_arrow()
    planning = sim.calls("RfcInvoke") - before
    before = sim.calls("RfcInvoke")
    caller.read_table(TABLE, reader=READER, batch_rows=page, parallel=parallel).to_arrow()
    return int(sim.calls("RfcInvoke") - before - planning)


def rows_per_second(sim: Any, order: str, pages: list[int], parallels: list[int], rows: int, runs: int) -> None:
    _, caller = connect()

    def work(page: int, parallel: int) -> Callable[[], object]:
        def read() -> object:
            table = caller.read_table(TABLE, reader=READER, batch_rows=page, parallel=parallel).to_arrow()
            if table.num_rows != rows:
                raise SystemExit(f"parallel={parallel}: {table.num_rows} rows, not {rows}")
            return table

        return read

    for page in pages:
        works = {parallel: work(page, parallel) for parallel in parallels}
        calls = {parallel: reader_calls(sim, caller, page, parallel) for parallel in parallels}
        times = take_turns({str(p): w for p, w in works.items()}, runs)
        base = median(times[str(parallels[0])]) if parallels[0] == 1 else None
        for parallel in parallels:
            seconds = median(times[str(parallel)])
            speedup = f"{base / seconds:>12.2f}" if base is not None else f"{'-':>12}"
            print(
                f"{order:>11} {page:>7} {parallel:>8} {seconds:>7.3f} {rows / seconds:>10,.0f} {speedup} "
                f"{calls[parallel]:>6} {calls[parallel] / -(-rows // page):>11.2f} {spread(times[str(parallel)]):>9}",
                flush=True,
            )


def plan_balance(sim: Any, order: str, parts: list[int], page: int) -> None:
    """plan_read's parts on the table through the reader without latency: rows of each, calls to plan."""
    _, caller = connect()
    caller.read_table(TABLE, max_rows=0).to_arrow()  # the dictionary, once
    for n in parts:
        before = sim.calls("RfcInvoke")
        planned = caller.plan_read(TABLE, n, batch_rows=page)
        calls = sim.calls("RfcInvoke") - before
        sizes = [caller.read_table(TABLE, KEY_FIELDS, typed=False, part=part).to_arrow().num_rows for part in planned]
        mean = sum(sizes) / len(sizes)
        print(
            f"{order:>11} {n:>5} {calls:>6} {max(sizes):>9,} {min(sizes):>9,} {mean:>11,.0f} {max(sizes) / mean:>8.2f}",
            flush=True,
        )


# ---- Dask against one connection ----

SINGLE = """
import sys, time
start = time.perf_counter()
import pyarrow.parquet as pq
import quillfen
table_name, output, page = sys.argv[1], sys.argv[2], int(sys.argv[3])
with quillfen.Quillfen(user="DEVELOPER", passwd="developer", ashost="localhost", sysnr="00") as connection:
    table = quillfen.SapFunctionCaller(connection).read_table(table_name, batch_rows=page).to_arrow()
pq.write_table(table, output)
print(f"{table_name}: {table.num_rows} rows -> {output} ({time.perf_counter() - start:.3f} s)")
"""


def run_process(command: list[str], env: dict[str, str]) -> tuple[float, float, int]:
    """Wall seconds of the process, the seconds and rows it reports."""
    start = time.perf_counter()
    completed = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600, check=False)
    wall = time.perf_counter() - start
    if completed.returncode != 0:
        raise SystemExit(f"{command[1]} failed:\n{completed.stderr}")
    found = re.search(r": (\d+) rows .*\(([\d.]+) s\)", completed.stdout)
    if found is None:
        raise SystemExit(f"{command[1]} printed no time:\n{completed.stdout}")
    return wall, float(found.group(2)), int(found.group(1))


def dask_against_one(rows: int, latency_ms: int, parts: int, workers: int, page: int, runs: int) -> None:
    system = default_system()
    system["functions"]["RFC_READ_TABLE"] = read_table_function(latency_ms)
    system["tables"][TABLE] = flight_table(rows, keyed=True)
    with tempfile.TemporaryDirectory(prefix="quillfen-bench-") as folder:
        system_file = os.path.join(folder, "system.json")
        with open(system_file, "w", encoding="utf-8") as file:
            json.dump(system, file)
        env = {**os.environ, "RFCSIM_SYSTEM": system_file}
        output = os.path.join(folder, "out.parquet")
        dask = [sys.executable, str(ROOT / "examples" / "dask_extract.py"), "--table", TABLE]
        dask += ["--parts", str(parts), "--workers", str(workers), "--batch-rows", str(page), "--output", output]
        single = [sys.executable, "-c", SINGLE, TABLE, output, str(page)]
        figures: dict[str, list[tuple[float, float, int]]] = {"dask": [], "single": []}
        for _ in range(runs):
            figures["dask"].append(run_process(dask, env))
            figures["single"].append(run_process(single, env))
    print(f"{'':<44} {'reported s':>10} {'wall s':>7} {'rows/s':>10} {'spread':>9}")
    labels = {
        "dask": f"dask_extract.py, {parts} parts, {workers} workers",
        "single": "one connection, to_arrow + Parquet",
    }
    for name, label in labels.items():
        reported = [f[1] for f in figures[name]]
        walls = [f[0] for f in figures[name]]
        if any(f[2] != rows for f in figures[name]):
            raise SystemExit(f"{name} wrote {figures[name][0][2]} rows, not {rows}")
        print(
            f"{label:<44} {median(reported):>10.2f} {median(walls):>7.2f} {rows / median(reported):>10,.0f} "
            f"{spread(reported):>9}",
            flush=True,
        )
    ratio = median(f[1] for f in figures["single"]) / median(f[1] for f in figures["dask"])
    print(f"one connection / dask, reported times: {ratio:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=800_000, help="generated rows of the table (default 800000)")
    parser.add_argument("--latency-ms", type=int, default=100, help="server time per reader call (default 100)")
    parser.add_argument("--parallel", default="1,4", help="comma-separated connection counts (default 1,4)")
    parser.add_argument("--pages", default="50000,10000", help="comma-separated page sizes (default 50000,10000)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each figure (default 3)")
    parser.add_argument("--parts", type=int, default=4, help="parts of the Dask read (default 4)")
    parser.add_argument("--workers", type=int, default=2, help="Dask worker processes (default 2)")
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask example")
    parser.add_argument(
        "--orders",
        default=",".join(ROW_ORDERS),
        help="row orders of the table (default shuffled,key,stored,partitioned)",
    )
    parser.add_argument("--plan-parts", default="4,16", help="part counts for plan_read; empty: skip (default 4,16)")
    args = parser.parse_args()
    orders = [o for o in args.orders.split(",") if o]
    plan_parts = [int(n) for n in args.plan_parts.split(",") if n]
    if not orders or any(o not in ROW_ORDERS for o in orders):
        parser.error("orders are " + ", ".join(ROW_ORDERS))
    parallels = [int(p) for p in args.parallel.split(",") if p]
    pages = [int(p) for p in args.pages.split(",") if p]
    if min([args.rows, args.runs, args.parts, args.workers, *parallels, *pages]) < 1 or args.latency_ms < 0:
        parser.error("every size must be positive")

    banner("quillfen parallel read benchmark")
    print(
        f"{args.rows} rows x {len(FLIGHT_FIELD_NAMES)} fields, {args.latency_ms} ms per reader call, {args.runs} runs"
    )
    print(
        f"{'order':>11} {'page':>7} {'parallel':>8} {'s':>7} {'rows/s':>10} {'x parallel=1':>12} {'calls':>6} "
        f"{'calls/batch':>11} {'spread':>9}"
    )
    sim = simulator()
    for order in orders:
        system = default_system()
        system["functions"][READER] = read_table_function(args.latency_ms)
        system["tables"][TABLE] = flight_table(args.rows, keyed=True, order=order)
        sim.load(system)
        rows_per_second(sim, order, pages, parallels, args.rows, args.runs)
    if plan_parts:
        print(f"plan_read(table, n) of {args.rows} rows, batch_rows {pages[0]}, without latency:")
        print(f"{'order':>11} {'n':>5} {'calls':>6} {'largest':>9} {'smallest':>9} {'mean':>11} {'x mean':>8}")
        for order in orders:
            system = default_system()
            system["tables"][TABLE] = flight_table(args.rows, keyed=True, order=order)
            sim.load(system)
            plan_balance(sim, order, plan_parts, pages[0])
    sim.reset()
    if args.no_dask:
        pass
    elif importlib.util.find_spec("dask") is None or importlib.util.find_spec("distributed") is None:
        print("dask.distributed is not installed: the Dask example is skipped")
    else:
        print(f"examples/dask_extract.py against one connection, pages of {pages[0]}, {args.runs} runs:")
        dask_against_one(args.rows, args.latency_ms, args.parts, args.workers, pages[0], args.runs)
    print(f"load average at end {load_text()}")


if __name__ == "__main__":
    main()
