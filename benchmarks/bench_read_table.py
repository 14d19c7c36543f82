"""read_table(...).to_arrow() against what users write by hand around RFC_READ_TABLE,
and reading by key ranges against paging by ROWSKIPS.

The table: SFLIGHT-like, 8 typed fields (CARRID CHAR 3, CONNID NUMC 4, FLDATE
DATS, PRICE CURR 15,2, CURRENCY CUKY, PLANETYPE CHAR 10, SEATSMAX INT4, SEATSOCC
INT4; key CARRID, CONNID, FLDATE), with N generated rows, and again with the same
N rows stored in the system, each under every row order of --orders (the
stand-in's: shuffled, a new order on every call, the default for a table with a
key; key, as a row store's index scan; stored, one fixed order unrelated to the
key; partitioned, 4 runs of the key one after another; seed 0). For each, the
median time of:

  read_table  SapFunctionCaller.read_table(table, fields).to_arrow(), batches of
              at most --page rows: one key range per call
  ranges      the calls that read_table makes, alone (OPTIONS, ROWCOUNT --page + 1,
              no DELIMITER, as read_table sends them), the results dropped: the
              whole table's, which comes back full when the table has more than
              --page rows, and the ranges of one read_table run that were read
              whole, taken from the first key of each batch
  whole       the ranges read whole alone, without the call that came back full
  python      the ranges read whole with DELIMITER "|", each work area split,
              trimmed and converted in Python (str.split, str.strip, int, Decimal,
              datetime.date) into column lists, and pyarrow.Table.from_pydict at
              the end: what users write by hand, given the ranges
  paging      the calls of paging by position as read_table made them before
              (ROWSKIPS, ROWCOUNT --page), the results dropped; under shuffled order
              they overlap and miss rows

and, once, what the server fetched (rfcsim_rows_read) against the rows
delivered, and the reader's calls against the batches, for read_table and for
paging side by side. Then, in a fresh process each, the peak resident-memory
growth during read_table(...).to_arrow() against the table's Arrow buffers
(Table.get_total_buffer_size()), and the peak growth while iter_batches()
hands over --iter-rows rows of a generated table in batches of --page rows
(each imported into pyarrow.RecordBatch and dropped) against one batch's buffers.
Peak: VmHWM after resetting it through /proc/self/clear_refs.

    .venv/bin/python benchmarks/bench_read_table.py                 # 200,000 rows
    .venv/bin/python benchmarks/bench_read_table.py --rows 1000000  # make bench-1m
    .venv/bin/python benchmarks/bench_read_table.py --orders key --variants generated

Needs the installed module (`make install`), pyarrow and Linux (/proc).
"""

from __future__ import annotations

import argparse
import datetime
import decimal
import json
import os
import tempfile
from collections.abc import Callable
from typing import Any

from benchlib import (
    FLIGHT_FIELD_NAMES,
    MB,
    ROW_ORDERS,
    banner,
    connect,
    default_system,
    flight_table,
    in_fresh_process,
    load_text,
    median,
    peak_bytes,
    pyarrow,
    simulator,
    spread,
    start_peak,
    stored_copy,
    take_turns,
)

import quillfen

TABLE = "ZQF_BENCH_FLIGHTS"
VARIANTS = ("generated", "stored")


def system_with(table: dict[str, Any]) -> dict[str, Any]:
    system = default_system()
    system["tables"][TABLE] = table
    return system


def write_json(document: dict[str, Any]) -> str:
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8", delete=False) as file:
        json.dump(document, file)
    return file.name


def system_files(rows: int, variants: list[str], order: str) -> dict[str, str]:
    """A system file per variant: `rows` generated rows, and the same rows stored, in the row order."""
    generated = system_with(flight_table(rows, keyed=True, order=order))
    files = {"generated": write_json(generated)}
    if "stored" in variants:
        sim = simulator()
        sim.load(generated)
        connection, caller = connect()
        stored = stored_copy(caller, TABLE)
        connection.close_connection()
        sim.reset()
        files["stored"] = write_json(system_with(flight_table(stored=stored, keyed=True, order=order)))
        del stored
    return files


# ---- the ways of reading ----

KEY_FIELDS = ["CARRID", "CONNID", "FLDATE"]
Key = tuple[str, ...]


def with_read_table(caller: quillfen.SapFunctionCaller, page: int) -> Any:
    return caller.read_table(TABLE, FLIGHT_FIELD_NAMES, batch_rows=page).to_arrow()


def literal(value: str) -> str:
    return "'" + (value or " ").replace("'", "''") + "'"


def bound(key: Key, lower: bool, field: int = 0) -> str:
    """key >= low, or key < high, as read_table writes it: tuples compared field by field."""
    name, value = KEY_FIELDS[field], literal(key[field])
    if field + 1 == len(KEY_FIELDS):
        return f"{name} {'>=' if lower else '<'} {value}"
    return f"( {name} {'>' if lower else '<'} {value} OR ( {name} = {value} AND {bound(key, lower, field + 1)} ) )"


def option_lines(condition: str) -> list[dict[str, str]]:
    """OPTIONS rows of at most 72 characters, cut between tokens (the literals here hold no blank)."""
    lines: list[str] = []
    for token in condition.split():
        if lines and len(lines[-1]) + 1 + len(token) <= 72:
            lines[-1] += " " + token
        else:
            lines.append(token)
    return [{"TEXT": line} for line in lines]


def key_ranges(caller: quillfen.SapFunctionCaller, page: int) -> list[list[dict[str, str]]]:
    """The OPTIONS of the ranges of one read_table run: each batch's range runs from its first
    key (a key of the sample it was cut at) to the next batch's."""
    firsts: list[Key] = []
    for batch in caller.read_table(TABLE, KEY_FIELDS, typed=False, batch_rows=page).iter_batches():
        row = batch.to_pylist()[0]
        firsts.append(tuple(row[name] for name in KEY_FIELDS))
    ranges = []
    for i in range(len(firsts)):
        parts = ([bound(firsts[i], True)] if i > 0 else []) + (
            [bound(firsts[i + 1], False)] if i + 1 < len(firsts) else []
        )
        ranges.append(option_lines(" AND ".join(parts)))
    return ranges


def by_ranges(
    caller: quillfen.SapFunctionCaller, ranges: list[list[dict[str, str]]], page: int, delimiter: str = ""
) -> Any:
    for options in ranges:
        result = caller.call(
            "RFC_READ_TABLE",
            QUERY_TABLE=TABLE,
            DELIMITER=delimiter,
            FIELDS=FLIGHT_FIELD_NAMES,
            OPTIONS=options,
            ROWCOUNT=page + 1,
        )
        yield result["DATA"]


def pages(caller: quillfen.SapFunctionCaller, page: int) -> Any:
    """Pages of RFC_READ_TABLE by position until one comes back short."""
    skip = 0
    while True:
        result = caller.call(
            "RFC_READ_TABLE",
            QUERY_TABLE=TABLE,
            DELIMITER="|",
            FIELDS=FLIGHT_FIELD_NAMES,
            ROWSKIPS=skip,
            ROWCOUNT=page,
        )
        data = result["DATA"]
        yield data
        if len(data) < page:
            return
        skip += page


def rows_of(calls: Any) -> int:
    rows = 0
    for data in calls:
        rows += len(data)
    return rows


def amount(text: str) -> str:
    """An ABAP number's text with the sign in front: '1234.56-' -> '-1234.56'."""
    text = text.strip()
    return "-" + text[:-1] if text.endswith("-") else text


def with_python(caller: quillfen.SapFunctionCaller, ranges: list[list[dict[str, str]]], page: int) -> Any:
    pa = pyarrow()
    carrid: list[str] = []
    connid: list[str] = []
    fldate: list[datetime.date | None] = []
    price: list[decimal.Decimal] = []
    currency: list[str] = []
    planetype: list[str] = []
    seatsmax: list[int] = []
    seatsocc: list[int] = []
    for data in by_ranges(caller, ranges, page, "|"):
        for line in data:
            values = line["WA"].split("|")
            carrid.append(values[0].strip())
            connid.append(values[1].strip())
            day = values[2].strip()
            fldate.append(
                None if day in ("", "00000000") else datetime.date(int(day[:4]), int(day[4:6]), int(day[6:8]))
            )
            price.append(decimal.Decimal(amount(values[3])))
            currency.append(values[4].strip())
            planetype.append(values[5].strip())
            seatsmax.append(int(amount(values[6])))
            seatsocc.append(int(amount(values[7])))
    schema = pa.schema(
        [
            ("CARRID", pa.string()),
            ("CONNID", pa.string()),
            ("FLDATE", pa.date32()),
            ("PRICE", pa.decimal128(15, 2)),
            ("CURRENCY", pa.string()),
            ("PLANETYPE", pa.string()),
            ("SEATSMAX", pa.int32()),
            ("SEATSOCC", pa.int32()),
        ]
    )
    columns = [carrid, connid, fldate, price, currency, planetype, seatsmax, seatsocc]
    return pa.Table.from_pydict(dict(zip(FLIGHT_FIELD_NAMES, columns, strict=True)), schema=schema)


# ---- fresh processes ----


def child_to_arrow(system_file: str, page: int) -> dict[str, Any]:
    sim = simulator()
    sim.load_file(system_file)
    _, caller = connect()
    # One-time work (imports, descriptions) in a call of 11 rows: with the default batch_rows its
    # ROWCOUNT would be 50,001, and that call's memory, freed, would be there for the measured read.
    caller.read_table(TABLE, FLIGHT_FIELD_NAMES, max_rows=10, batch_rows=10).to_arrow()
    before = start_peak()
    table = with_read_table(caller, page)
    peak = peak_bytes() - before
    return {"peak": peak, "buffers": table.get_total_buffer_size(), "rows": table.num_rows}


def child_iterate(rows: int, page: int, order: str) -> dict[str, Any]:
    pa = pyarrow()
    sim = simulator()
    sim.load(system_with(flight_table(rows, keyed=True, order=order)))
    _, caller = connect()
    for batch in caller.read_table(TABLE, FLIGHT_FIELD_NAMES, max_rows=10, batch_rows=10).iter_batches():
        pa.record_batch(batch)
    largest = 0
    read = 0
    before = start_peak()
    for batch in caller.read_table(TABLE, FLIGHT_FIELD_NAMES, batch_rows=page).iter_batches():
        record_batch = pa.record_batch(batch)
        largest = max(largest, record_batch.get_total_buffer_size())
        read += record_batch.num_rows
    peak = peak_bytes() - before
    return {"peak": peak, "batch_buffers": largest, "rows": read}


# ---- the parent ----


def check_same_rows(
    caller: quillfen.SapFunctionCaller, ranges: list[list[dict[str, str]]], page: int, rows: int
) -> None:
    """The ways of reading are compared only if they read the same rows: read_table's in key
    order, the hand-written code's in the order the server sent."""
    ours = with_read_table(caller, page)
    theirs = with_python(caller, ranges, page).sort_by([(name, "ascending") for name in KEY_FIELDS])
    if ours.num_rows != rows or not ours.equals(theirs):
        raise SystemExit(f"read_table and the Python reading differ ({ours.num_rows} and {theirs.num_rows} rows)")


def costs(sim: Any, caller: quillfen.SapFunctionCaller, page: int) -> dict[str, dict[str, int]]:
    """Rows the server fetched and reader calls, for read_table and for paging by position."""
    before_calls = sim.calls("RfcInvoke")
    caller.read_table(TABLE, FLIGHT_FIELD_NAMES, max_rows=0).to_arrow()
    planning = sim.calls("RfcInvoke") - before_calls  # the dictionary and the call without data
    before_rows, before_calls = sim.rows_read(), sim.calls("RfcInvoke")
    batches = sum(1 for _ in caller.read_table(TABLE, FLIGHT_FIELD_NAMES, batch_rows=page).iter_batches())
    ranges = {
        "fetched": sim.rows_read() - before_rows,
        "calls": sim.calls("RfcInvoke") - before_calls - planning,
        "batches": batches,
    }
    before_rows, before_calls = sim.rows_read(), sim.calls("RfcInvoke")
    paged = sum(1 for data in pages(caller, page) if data)
    paging = {
        "fetched": sim.rows_read() - before_rows,
        "calls": sim.calls("RfcInvoke") - before_calls,
        "batches": paged,
    }
    return {"read_table": ranges, "paging": paging}


def time_variant(variant: str, system_file: str, rows: int, page: int, runs: int) -> dict[str, Any]:
    sim = simulator()
    sim.load_file(system_file)
    connection, caller = connect()
    ranges = key_ranges(caller, page)
    check_same_rows(caller, ranges, page, rows)
    spent = costs(sim, caller, page)
    # read_table's first call selects the whole table; with more rows than a batch it comes back
    # full. Other calls that give no batch (a piece that came back full) cannot be rebuilt here.
    whole_table: list[list[dict[str, str]]] = [[]] if rows > page else []
    called = whole_table + ranges
    left_out = spent["read_table"]["calls"] - spent["read_table"]["batches"] - len(whole_table)
    works: dict[str, Callable[[], object]] = {
        "read_table": lambda: with_read_table(caller, page),
        "ranges": lambda: rows_of(by_ranges(caller, called, page)),
        "whole": lambda: rows_of(by_ranges(caller, ranges, page)),
        "python": lambda: with_python(caller, ranges, page),
        "paging": lambda: rows_of(pages(caller, page)),
    }
    times = take_turns(works, runs)
    connection.close_connection()
    sim.reset()
    return {"times": times, "costs": spent, "left_out": left_out}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000, help="rows of the table (default 200000)")
    parser.add_argument("--page", type=int, default=50_000, help="rows per RFC call and per batch (default 50000)")
    parser.add_argument("--runs", type=int, default=3, help="timed runs of each way; medians are shown (default 3)")
    parser.add_argument(
        "--variants", default=",".join(VARIANTS), help="generated, stored or both (default generated,stored)"
    )
    parser.add_argument(
        "--iter-rows",
        default="1000000,2000000",
        help="row counts for the iter_batches memory figure; empty: skip it (default 1000000,2000000)",
    )
    parser.add_argument(
        "--orders",
        default=",".join(ROW_ORDERS),
        help="row orders of the table (default shuffled,key,stored,partitioned)",
    )
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, *rest = args.child
        if kind == "to_arrow":
            print(json.dumps(child_to_arrow(rest[0], int(rest[1]))))
        else:
            print(json.dumps(child_iterate(int(rest[0]), int(rest[1]), rest[2])))
        return
    variants = [v for v in args.variants.split(",") if v]
    orders = [o for o in args.orders.split(",") if o]
    if any(v not in VARIANTS for v in variants) or args.runs < 1 or args.rows < 1 or args.page < 1:
        parser.error("variants are generated and stored; --runs, --rows and --page must be positive")
    if not orders or any(o not in ROW_ORDERS for o in orders):
        parser.error("orders are " + ", ".join(ROW_ORDERS))

    banner("quillfen read_table benchmark")
    print(
        f"{args.rows} rows x 8 fields, row orders {', '.join(orders)}, batches of at most {args.page}; "
        f"median of {args.runs} runs taking turns, GC on"
    )
    results: dict[tuple[str, str], dict[str, Any]] = {}
    memory: dict[tuple[str, str], dict[str, Any]] = {}
    for order in orders:
        files = system_files(args.rows, variants, order)
        try:
            for variant in variants:
                results[order, variant] = time_variant(variant, files[variant], args.rows, args.page, args.runs)
                memory[order, variant] = in_fresh_process(__file__, "to_arrow", files[variant], str(args.page))
        finally:
            for path in files.values():
                os.unlink(path)
    print_times(results, args.rows)
    print_costs(results, args.rows)
    print("peak memory during read_table(...).to_arrow(), fresh process:")
    print(f"{'rows':<10} {'order':>11} {'variant':>9} {'peak MB':>8} {'buffers MB':>10} {'x buffers':>9}")
    for (order, variant), figures in memory.items():
        print(
            f"{figures['rows']:<10} {order:>11} {variant:>9} {figures['peak'] / MB:>8.1f} "
            f"{figures['buffers'] / MB:>10.1f} {figures['peak'] / figures['buffers']:>9.2f}",
            flush=True,
        )
    iter_rows = [int(r) for r in args.iter_rows.split(",") if r]
    if iter_rows:
        print(f"peak memory growth while iter_batches() hands over batches of {args.page}, fresh process:")
        print(f"{'rows':<10} {'order':>11} {'peak MB':>8} {'batch MB':>8} {'x batch':>7}")
        for order in orders:
            for rows in iter_rows:
                figures = in_fresh_process(__file__, "iterate", str(rows), str(args.page), order)
                if figures["rows"] != rows:
                    raise SystemExit(f"iter_batches gave {figures['rows']} rows, not {rows}")
                print(
                    f"{rows:<10} {order:>11} {figures['peak'] / MB:>8.1f} {figures['batch_buffers'] / MB:>8.1f} "
                    f"{figures['peak'] / figures['batch_buffers']:>7.2f}",
                    flush=True,
                )
    print(f"load average at end {load_text()}")


def print_times(results: dict[tuple[str, str], dict[str, Any]], rows: int) -> None:
    ways = ("read_table", "ranges", "whole", "python", "paging")
    print(
        f"{'rows':<10} {'order':>11} {'variant':>9} {'read_table s':>12} {'ranges s':>8} {'whole s':>8} "
        f"{'python s':>9} {'paging s':>8} {'python/rt':>9} {'rt/ranges':>9} {'rt/whole':>8}  "
        f"{'spread rt / ranges / whole / python / paging':<44}"
    )
    for (order, variant), result in results.items():
        times = result["times"]
        rt, bare, whole, py, paged = (median(times[name]) for name in ways)
        noise = " / ".join(spread(times[name]) for name in ways)
        print(
            f"{rows:<10} {order:>11} {variant:>9} {rt:>12.3f} {bare:>8.3f} {whole:>8.3f} {py:>9.3f} {paged:>8.3f} "
            f"{py / rt:>9.2f} {rt / bare:>9.2f} {rt / whole:>8.2f}  {noise:<44}",
            flush=True,
        )
        if result["left_out"] > 0:
            left_out = result["left_out"]
            print(
                f"{'':<10} {order:>11} {variant:>9} ranges leave out {left_out} calls of read_table that gave no batch"
            )


def print_costs(results: dict[tuple[str, str], dict[str, Any]], rows: int) -> None:
    print("what the server fetched and the reader's calls, read_table by key ranges and paging by position:")
    print(
        f"{'rows':<10} {'order':>11} {'variant':>9} {'way':>10} {'fetched':>11} {'x rows':>7} {'calls':>6} "
        f"{'batches':>7} {'calls/batch':>11}"
    )
    for (order, variant), result in results.items():
        for way, figures in result["costs"].items():
            print(
                f"{rows:<10} {order:>11} {variant:>9} {way:>10} {figures['fetched']:>11,} "
                f"{figures['fetched'] / rows:>7.2f} {figures['calls']:>6} {figures['batches']:>7} "
                f"{figures['calls'] / figures['batches']:>11.2f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
