"""IDocs: the time to parse one IDoc of --segments segments (default 1,000), from its data
records and from IDoc-XML, and the time to build and number one; then IDocs per second sent
into the simulated system (caller.send_idocs, --luws LUWs of --per-luw IDocs of --luw-segments
segments, defaults 5, 100 and 20; with a LuwStore file and in memory) and received by a
quillfen.Server (@server.idocs; ABAP's LUWs of IDOC_INBOUND_ASYNCHRONOUS with the same IDocs,
played by the stand-in's rfcsim_send_luw).

The IDocs are of the simulated system's ZQF_ORDERS01: a header, and items of three fields,
each with a text segment, until the number of segments. Each figure is the median of --runs
runs (default 5), min and max shown.

    .venv/bin/python benchmarks/bench_idoc.py --segments 1000
"""

from __future__ import annotations

import argparse
import itertools
import tempfile
import time
from collections.abc import Callable

from benchlib import banner, connect, median, rfcsim, simulator, spread

import quillfen
from quillfen import idoc

PROGRAM = "QUILLFEN_BENCH"


def build(orders: idoc.IDocType, segments: int) -> idoc.IDoc:
    doc = orders.new(
        "ZQF_ORDERS", idoc.Partner("QUILLFEN", "LS", "PYCLIENT"), idoc.Partner("SAPSIM", "LS", "SIMCLNT001")
    )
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


def report(name: str, times: list[float], per_run: int | None = None) -> None:
    if per_run is None:
        low, high = min(times) * 1000, max(times) * 1000
        print(f"{name:<28} {median(times) * 1000:8.2f} ms  (min {low:.2f}, max {high:.2f}; {spread(times)})")
        return
    rates = [per_run / t for t in times]
    print(f"{name:<28} {median(rates):8.0f} IDocs/s  (min {min(rates):.0f}, max {max(rates):.0f}; {spread(rates)})")


def sending(caller: quillfen.SapFunctionCaller, docs: list[idoc.IDoc], luws: int, durable: bool) -> Callable[[], None]:
    def send() -> None:
        with tempfile.TemporaryDirectory() as folder:
            store = quillfen.LuwStore(f"{folder}/outbox.db") if durable else None
            for _ in range(luws):
                for doc in docs:
                    doc.control.DOCNUM = ""
                caller.send_idocs(docs, store=store)

    return send


def receiving(sim: rfcsim.Simulator, tables: dict[str, list[dict[str, str]]], luws: int) -> Callable[[], None]:
    def receive() -> None:
        for _ in range(luws):
            tid = f"0A000001{next(_tids):016X}"  # 24 characters, new for each LUW
            outcome = sim.send_luw(PROGRAM, tid, [(idoc.INBOUND_FUNCTION, tables)], timeout=60)
            if outcome != {"ok": True}:
                raise RuntimeError(f"the server did not take the IDocs: {outcome}")

    return receive


_tids = itertools.count(1)


def tree(segments: int) -> list[rfcsim.Segment]:
    """The IDocs of build(), as rfcsim.idoc_tables takes them."""
    items: list[rfcsim.Segment] = []
    for number in range((segments - 1) // 2):
        text = ("Z1ITEM_TEXT", {"TEXT": f"Item {number}: handle with care, ボルト M8"})
        items.append(("Z1ITEM", {"POSITION": f"{number + 1:06d}", "MATERIAL": f"M-{number:08d}"}, [text]))
    if segments % 2 == 0:
        items.append(("Z1ITEM", {"POSITION": "999999"}))
    return [("Z1HEAD", {"ORDER_ID": "4711", "CURRENCY": "EUR"}), *items]


def throughput(args: argparse.Namespace, sim: rfcsim.Simulator, connection: quillfen.Quillfen) -> None:
    caller = quillfen.SapFunctionCaller(connection)
    orders = idoc.IDocType.read(caller, "ZQF_ORDERS01")
    docs = [build(orders, args.luw_segments) for _ in range(args.per_luw)]
    count = args.luws * args.per_luw
    print(f"{args.luws} LUWs of {args.per_luw} IDocs of {args.luw_segments} segments")
    report("sent, with a LuwStore file", seconds(sending(caller, docs, args.luws, True), args.runs), count)
    report("sent, store=None", seconds(sending(caller, docs, args.luws, False), args.runs), count)
    server = quillfen.Server(program_id=PROGRAM, gwhost="localhost", gwserv="sapgw00", repository=connection)
    received = []
    server.idocs("ZQF_ORDERS")(lambda docs: received.append(len(docs)))
    server.start(1)
    sim.wait_listening(PROGRAM, 1)
    sender = [({"DOCNUM": str(n + 1)}, tree(args.luw_segments)) for n in range(args.per_luw)]
    tables = rfcsim.idoc_tables("ZQF_ORDERS01", sender)
    try:
        report("received by a server", seconds(receiving(sim, tables, args.luws), args.runs), count)
    finally:
        server.stop()
    if sum(received) != count * args.runs:
        raise RuntimeError(f"the handler got {sum(received)} IDocs, not {count * args.runs}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--segments", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--luws", type=int, default=5)
    parser.add_argument("--per-luw", type=int, default=100)
    parser.add_argument("--luw-segments", type=int, default=20)
    args = parser.parse_args()
    sim = simulator()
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
        report(name, seconds(work, args.runs))
    throughput(args, sim, connection)
    connection.close_connection()


if __name__ == "__main__":
    main()
