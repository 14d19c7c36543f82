"""Large results through SapFunctionCaller.call, against CPython's own object builders.

For each case and row count the table shows the median time of `call` (GC on, as
users have it), the median times of json.loads and pickle.loads of the very same
result, and, each in a fresh process, the peak resident-memory growth during
`call` against the resident-memory growth of holding the result built by
json.loads.

Cases:
  call        GENERATE_ROWS: ROWS gets N rows x 8 fields (CHAR 3, NUM 4, DATE,
              BCD 15,2, CHAR 5, CHAR 10, INT, INT)
  read_table  RFC_READ_TABLE over a dictionary table with the same 8 fields and
              N generated rows; DATA work areas with the delimiter "|"

Run it with `make bench` (10k and 100k rows) or `make bench-1m` (100k and 1M).
It needs the installed module (`make install`) and Linux (/proc).
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import os
import pathlib
import pickle
import platform
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "rfcsim" / "python"))

import quillfen  # noqa: E402  the installed module
import rfcsim  # noqa: E402

LOGON = {"user": "DEVELOPER", "passwd": "developer", "ashost": "localhost", "sysnr": "00"}
READ_TABLE_NAME = "ZQF_FLIGHTS"
READ_TABLE_FIELDS = [
    {"name": "CARRID", "datatype": "CHAR", "length": 3},
    {"name": "CONNID", "datatype": "NUMC", "length": 4},
    {"name": "FLDATE", "datatype": "DATS"},
    {"name": "PRICE", "datatype": "CURR", "length": 15, "decimals": 2},
    {"name": "CURRENCY", "datatype": "CUKY"},
    {"name": "PLANETYPE", "datatype": "CHAR", "length": 10},
    {"name": "SEATSMAX", "datatype": "INT4"},
    {"name": "SEATSOCC", "datatype": "INT4"},
]
MB = 1024 * 1024


def prepare(sim: rfcsim.Simulator, case: str, rows: int) -> None:
    """Puts the simulated system in the state the case reads from."""
    sim.reset()
    if case == "read_table":
        system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
        system["tables"][READ_TABLE_NAME] = {"text": "Benchmark rows", "fields": READ_TABLE_FIELDS, "generate": rows}
        sim.load(system)


def run_case(caller: quillfen.SapFunctionCaller, case: str, rows: int) -> dict:
    if case == "call":
        return caller.call("GENERATE_ROWS", ROWCOUNT=rows)
    return caller.call("RFC_READ_TABLE", QUERY_TABLE=READ_TABLE_NAME, DELIMITER="|")


def rows_of(case: str, result: dict) -> int:
    return len(result["ROWS" if case == "call" else "DATA"])


def seconds(build) -> float:
    gc.collect()
    start = time.perf_counter()
    result = build()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def median_seconds(builds: dict, runs: int) -> dict:
    """Median time of each build; the builds take turns, so that a change in
    the machine's load affects all of them alike."""
    times: dict = {name: [] for name in builds}
    for _ in range(runs):
        for name, build in builds.items():
            times[name].append(seconds(build))
    return {name: statistics.median(values) for name, values in times.items()}


def resident_bytes() -> int:
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak() -> None:
    """Starts a new resident-memory peak (VmHWM) for this process."""
    with open("/proc/self/clear_refs", "w", encoding="ascii") as clear_refs:
        clear_refs.write("5")


def peak_bytes() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def measure_growth(build) -> dict:
    """Peak and held resident-memory growth while build() runs and its result lives."""
    gc.collect()
    before = resident_bytes()
    reset_peak()
    result = build()
    peak = peak_bytes() - before
    held = resident_bytes() - before
    del result
    return {"peak": peak, "held": held}


def child_call(case: str, rows: int) -> dict:
    sim = rfcsim.Simulator()
    prepare(sim, case, rows)
    connection = quillfen.Quillfen(**LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    if case == "call":
        run_case(caller, case, 10)  # the first call's one-time work is not the result's
    else:
        caller.call("RFC_READ_TABLE", QUERY_TABLE=READ_TABLE_NAME, DELIMITER="|", ROWCOUNT=10)
    return measure_growth(lambda: run_case(caller, case, rows))


def child_json(path: str) -> dict:
    text = pathlib.Path(path).read_text(encoding="utf-8")
    return measure_growth(lambda: json.loads(text))


def in_fresh_process(*arguments: str) -> dict:
    completed = subprocess.run(
        [sys.executable, __file__, "--child", *arguments], check=True, capture_output=True, text=True
    )
    return json.loads(completed.stdout)


def measure(case: str, rows: int, runs: int) -> dict:
    sim = rfcsim.Simulator()
    prepare(sim, case, rows)
    connection = quillfen.Quillfen(**LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    result = run_case(caller, case, rows)
    if rows_of(case, result) != rows:
        raise SystemExit(f"{case}: expected {rows} rows, got {rows_of(case, result)}")
    text = json.dumps(result)
    pickled = pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL)
    del result
    builds = {
        "call": lambda: run_case(caller, case, rows),
        "json": lambda: json.loads(text),
        "pickle": lambda: pickle.loads(pickled),
    }
    figures = {"case": case, "rows": rows, **median_seconds(builds, runs)}
    connection.close_connection()
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8", delete=False) as file:
        file.write(text)
    try:
        figures["json_held"] = in_fresh_process("json", file.name)["held"]
    finally:
        os.unlink(file.name)
    growth = in_fresh_process("call", case, str(rows))
    figures["call_peak"] = growth["peak"]
    figures["call_held"] = growth["held"]
    return figures


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs, {model}"


HEADER = (
    f"{'case':<11} {'rows':>8} {'call s':>8} {'rows/s':>10} {'json s':>8} {'pickle s':>8} "
    f"{'x json':>6} {'x pickle':>8} {'peak MB':>8} {'held MB':>8} {'json MB':>8} {'x json MB':>9}"
)


def table_line(f: dict) -> str:
    return (
        f"{f['case']:<11} {f['rows']:>8} {f['call']:>8.4f} {f['rows'] / f['call']:>10,.0f} "
        f"{f['json']:>8.4f} {f['pickle']:>8.4f} {f['call'] / f['json']:>6.2f} {f['call'] / f['pickle']:>8.2f} "
        f"{f['call_peak'] / MB:>8.1f} {f['call_held'] / MB:>8.1f} {f['json_held'] / MB:>8.1f} "
        f"{f['call_peak'] / f['json_held']:>9.2f}"
    )


def scaling_lines(all_figures: list) -> list:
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
                f"{case:<11} {f['rows']:>8} vs 100000: per-row time x{time_ratio:.2f}, "
                f"per-row peak memory x{memory_ratio:.2f}"
            )
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="10000,100000", help="comma-separated row counts (default 10000,100000)")
    parser.add_argument("--cases", default="call,read_table", help="comma-separated cases (default call,read_table)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per figure; the median is shown (default 5)")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, *rest = args.child
        figures = child_call(rest[0], int(rest[1])) if kind == "call" else child_json(rest[0])
        print(json.dumps(figures))
        return

    cases = [c for c in args.cases.split(",") if c]
    unknown = [c for c in cases if c not in ("call", "read_table")]
    if unknown or args.runs < 1:
        parser.error(f"unknown cases {unknown}" if unknown else "--runs must be at least 1")
    row_counts = [int(r) for r in args.rows.split(",") if r]
    print(f"quillfen large-result benchmark, {datetime.date.today()}, Python {platform.python_version()}, {machine()}")
    print(
        f"median of {args.runs} runs taking turns, GC on; memory in a fresh process per figure; "
        f"load average at start {os.getloadavg()[0]:.2f}"
    )
    print(HEADER)
    all_figures = []
    for case in cases:
        for rows in row_counts:
            figures = measure(case, rows, args.runs)
            all_figures.append(figures)
            print(table_line(figures), flush=True)
    for line in scaling_lines(all_figures):
        print(line)
    print(f"load average at end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
