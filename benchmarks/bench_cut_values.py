"""read_table(...).to_arrow() of a table in which 1 % of the amounts do not fit
RFC_READ_TABLE's work area, against the same table without such amounts.

Two tables with the 8 flight fields (key CARRID, CONNID, FLDATE), N stored rows
each, alike but for PRICE (CURR 15,2): in ZQF_CUT every 100th row holds an
amount with more digits than the field's 15 places hold, positive
(1234567890123.45) or negative (-123456789012.34), which arrives cut and marked
with *; in ZQF_CUTX each of those amounts has leading digits of its own (10 to 99, 100 to 999),
so that no value found tells the next; in ZQF_UNCUT those rows hold 123.45. The reader finds each cut amount
on the server: a few rounds of calls per batch that holds some. For each table
the median time of read_table(table).to_arrow() in batches of --page rows, the
runs taking turns, and, once, the RFC calls of a read (exact counts, from the
stand-in), the rows the server fetched and the values recovered; under each of
the stand-in's row orders (--orders), the system loaded anew for each.

    taskset -c 2 .venv/bin/python benchmarks/bench_cut_values.py                # 1,000,000 rows
    taskset -c 2 .venv/bin/python benchmarks/bench_cut_values.py --rows 200000 --orders key

Pinned to one core, the figures do not depend on what else runs on the others.
Needs the installed module (`make install`) and pyarrow.
"""

from __future__ import annotations

import argparse
import decimal
import json
import os
import tempfile
from typing import Any

from benchlib import (
    ROW_ORDERS,
    banner,
    connect,
    default_system,
    flight_table,
    median,
    simulator,
    spread,
    take_turns,
)

CARRIERS = ["AA", "AZ", "DL", "JL", "LH", "OS", "QF", "SQ", "UA", "XX"]
DATES = [f"2025{month:02d}15" for month in range(1, 11)]
CUT = ["1234567890123.45", "-123456789012.34"]


def cut_amount(n: int, distinct: bool) -> str:
    """The cut amount of row n: one of CUT, or with leading digits of its own (10..99, 100..999)."""
    if not distinct:
        return CUT[(n // 100) % 2]
    lead = n // 100
    return f"{10 + lead % 90}34567890123.45" if lead % 2 == 0 else f"-{100 + lead % 900}456789012.34"


def rows_of(count: int, cut: bool, distinct: bool = False) -> list[list[str]]:
    """`count` flight rows with distinct keys; every 100th holds an amount that is cut, when `cut`."""
    out = []
    for n in range(count):
        carrier, rest = divmod(n, 100_000)
        connection, date = divmod(rest, 10)
        price = cut_amount(n, distinct) if cut and n % 100 == 50 else "123.45"
        out.append(
            [CARRIERS[carrier % 10], f"{connection:04d}", DATES[date], price, "EUR", "A320", "300", str(n % 300)]
        )
    return out


def system_with(rows: int, order: str) -> dict[str, Any]:
    system = default_system()
    for name, cut, distinct in (("ZQF_CUT", True, False), ("ZQF_CUTX", True, True), ("ZQF_UNCUT", False, False)):
        system["tables"][name] = flight_table(stored=rows_of(rows, cut, distinct), keyed=True, order=order)
    return system


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--page", type=int, default=50_000, help="batch_rows")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--orders", default=",".join(ROW_ORDERS), help="the stand-in's row orders, comma-separated")
    args = parser.parse_args()
    if args.rows > 10 * 100_000:
        raise SystemExit("--rows: at most 1,000,000 (the keys the rows are given)")
    orders = args.orders.split(",")
    if any(order not in ROW_ORDERS for order in orders):
        parser.error("orders are " + ", ".join(ROW_ORDERS))
    banner("read_table with cut amounts recovered")
    pinned = sorted(os.sched_getaffinity(0))
    print(f"{args.rows:,} rows, batches of {args.page:,}; this process runs on CPUs {pinned}")
    sim = simulator()
    for order in orders:
        print(f"row order {order}:")
        measure(sim, args, order)


def measure(sim: Any, args: argparse.Namespace, order: str) -> None:
    with tempfile.TemporaryDirectory() as folder:
        system_file = os.path.join(folder, "system.json")
        with open(system_file, "w", encoding="utf-8") as out:
            json.dump(system_with(args.rows, order), out)
        sim.load_file(system_file)
    _, caller = connect()

    def read(table: str) -> Any:
        return caller.read_table(table, batch_rows=args.page).to_arrow()

    for table in ("ZQF_CUT", "ZQF_CUTX", "ZQF_UNCUT"):
        calls, fetched = sim.calls("RfcInvoke"), sim.rows_read()
        stream = caller.read_table(table, batch_rows=args.page)
        arrow = stream.to_arrow()
        calls, fetched = sim.calls("RfcInvoke") - calls, sim.rows_read() - fetched
        cut = sum(1 for value in arrow.column("PRICE").to_pylist() if value != decimal.Decimal("123.45"))
        print(
            f"  {table:9}  {arrow.num_rows:,} rows, {calls:,} RFC calls, {fetched:,} rows fetched by the server, "
            f"recovered {stream.recovered} ({cut:,} amounts other than 123.45)"
        )
    times = take_turns(
        {"cut": lambda: read("ZQF_CUT"), "cutx": lambda: read("ZQF_CUTX"), "uncut": lambda: read("ZQF_UNCUT")},
        args.runs,
    )
    for name, values in times.items():
        print(f"  {name:6} {median(values):6.2f} s {spread(values):>10}  {args.rows / median(values):>10,.0f} rows/s")
    print(f"  cut / uncut: {median(times['cut']) / median(times['uncut']):.2f} (target: at most 1.2)")
    print(f"  cutx / uncut: {median(times['cutx']) / median(times['uncut']):.2f} (every cut amount its own)")


if __name__ == "__main__":
    main()
