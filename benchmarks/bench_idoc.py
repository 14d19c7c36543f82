"""IDocs: the time to parse one IDoc of --segments segments (default 1,000), from its data
records and from IDoc-XML, and the time to build and number one.

The IDoc is of the simulated system's ZQF_ORDERS01: a header, and items of three fields, each
with a text segment, until --segments segments. Each figure is the median of --runs runs
(default 5), min and max shown.

    .venv/bin/python benchmarks/bench_idoc.py --segments 1000
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable

from benchlib import banner, connect, median, simulator, spread

from quillfen import idoc


def build(orders: idoc.IDocType, segments: int) -> idoc.IDoc:
    doc = orders.new(message_type="ZQF_ORDERS", sender=idoc.Partner("QUILLFEN", "LS", "PYCLIENT"))
    doc.add("Z1HEAD", ORDER_ID="4711", CURRENCY="EUR", ORDER_DATE="20270103")
    for number in range((segments - 1) // 2):
        item = doc.add("Z1ITEM", POSITION=f"{number + 1:06d}", MATERIAL=f"M-{number:08d}", QUANTITY="12.500")
        item.add("Z1ITEM_TEXT", TEXT=f"Item {number}: handle with care, ボルト M8")
    if segments % 2 == 0:
        doc.add("Z1ITEM", POSITION="999999", MATERIAL="M-LAST", QUANTITY="1")
    return doc


def seconds(work: Callable[[], object], runs: int) -> list[float]:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--segments", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    simulator()
    connection, caller = connect()
    orders = idoc.IDocType.read(caller, "ZQF_ORDERS01")
    doc = build(orders, args.segments)
    control, data = doc.records("1")
    text = doc.to_xml()
    banner(f"one IDoc of {len(data)} segments ({orders.name}), {args.runs} runs")
    figures = {
        "build and number": lambda: build(orders, args.segments).records("1"),
        "parse the records": lambda: idoc.IDoc.from_records(orders, control, data),
        "parse IDoc-XML": lambda: idoc.IDoc.from_xml(text, orders),
        "write IDoc-XML": doc.to_xml,
    }
    for name, work in figures.items():
        times = seconds(work, args.runs)
        low, high = min(times) * 1000, max(times) * 1000
        print(f"{name:<20} {median(times) * 1000:8.2f} ms  (min {low:.2f}, max {high:.2f}; {spread(times)})")
    connection.close_connection()


if __name__ == "__main__":
    main()
