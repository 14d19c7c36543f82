"""quillfen read TABLE --out FILE: time and peak memory of the command line, by format and size.

The table: the 8 flight fields with N generated rows, in a system file that the command
line's process loads (RFCSIM_SYSTEM). For each size and each format, the median wall time
of `python -m quillfen read ZQF_BENCH --out FILE` (start-up and logon included) and its
peak resident memory (its VmHWM), against read_table(...).to_arrow() in this
process for the time. The command line writes batch by batch: its peak should not grow with
N, while the table it wrote does.

    .venv/bin/python benchmarks/bench_cli.py                       # 100,000 and 500,000 rows
    .venv/bin/python benchmarks/bench_cli.py --rows 1000000 --formats parquet

Needs the installed package (`make install`), pyarrow and Linux.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from benchlib import LOGON, MB, banner, connect, default_system, flight_table, median, simulator, spread

SUFFIX = {"parquet": ".parquet", "csv": ".csv", "arrow": ".arrow", "jsonl": ".jsonl"}


# The command line's main() in a process of its own, which reports its peak resident memory
# (VmHWM, which starts afresh at exec) on standard error when main() returns.
RUN_AND_REPORT = """
import sys
from quillfen.cli import main
code = main(sys.argv[1:])
peak = next(line for line in open("/proc/self/status") if line.startswith("VmHWM:"))
sys.stderr.write(peak)
sys.exit(code)
"""


def run_cli(arguments: list[str], env: dict[str, str]) -> tuple[float, int]:
    """Wall seconds and peak resident bytes of one run of the command line."""
    started = time.perf_counter()
    child = subprocess.run(
        [sys.executable, "-c", RUN_AND_REPORT, *arguments], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )
    elapsed = time.perf_counter() - started
    if child.returncode != 0:
        raise SystemExit(f"quillfen {' '.join(arguments)} ended with {child.returncode}: {child.stderr.decode()}")
    return elapsed, int(child.stderr.split()[-2]) * 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="100000,500000", help="table sizes, comma-separated")
    parser.add_argument("--formats", default="parquet,csv,arrow,jsonl", help=f"of {', '.join(SUFFIX)}")
    parser.add_argument("--page", type=int, default=50_000, help="--batch-rows")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    banner("quillfen read --out (command line)")
    with tempfile.TemporaryDirectory() as folder:
        for rows in (int(n) for n in args.rows.split(",")):
            system = default_system()
            system["tables"]["ZQF_BENCH"] = flight_table(rows)
            system_file = os.path.join(folder, "system.json")
            with open(system_file, "w", encoding="utf-8") as out:
                json.dump(system, out)
            sim = simulator()
            sim.load_file(system_file)
            _, caller = connect()
            in_process = [0.0] * args.runs
            for run in range(args.runs):
                started = time.perf_counter()
                caller.read_table("ZQF_BENCH", batch_rows=args.page).to_arrow()
                in_process[run] = time.perf_counter() - started
            print(f"\n{rows:,} rows; read_table().to_arrow() in this process: {median(in_process):.2f} s")
            env = {
                **os.environ,
                "RFCSIM_SYSTEM": system_file,
                "SAP_USER": LOGON["user"],
                "SAP_PASSWD": LOGON["passwd"],
                "SAP_ASHOST": LOGON["ashost"],
                "SAP_SYSNR": LOGON["sysnr"],
            }
            for kind in args.formats.split(","):
                target = os.path.join(folder, "out" + SUFFIX[kind])
                arguments = ["read", "ZQF_BENCH", "--batch-rows", str(args.page), "--out", target]
                results = [run_cli(arguments, env) for _ in range(args.runs)]
                times = [t for t, _ in results]
                peak = max(p for _, p in results)
                size = os.path.getsize(target)
                print(
                    f"  {kind:8} {median(times):6.2f} s {spread(times):>10}  {rows / median(times):>9,.0f} rows/s"
                    f"  peak RSS {peak / MB:6.1f} MB  file {size / MB:7.1f} MB"
                )


if __name__ == "__main__":
    main()
