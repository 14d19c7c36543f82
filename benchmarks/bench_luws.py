"""LUWs per second into SAP: transactional RFC with a durable store against the same calls made synchronously.

Each LUW is one call of Z_BOOK (a structure and two table rows) into the
simulated system, which has no server time: the figures are what the module,
the stand-in and the store cost, not what a network or an SAP system would.
--luws LUWs per run (default 500), four ways:

- invoke: caller.invoke(...) of the same call, one after another (no LUW);
- tRFC, no store: caller.transaction() (an ID, submit, confirm; kept in memory);
- tRFC, store: caller.transaction(store=...) with a LuwStore (SQLite, WAL,
  synchronous=FULL: each LUW's row reaches the disk before its submit, and
  twice more as it is marked submitted and done);
- bgRFC 'T', store: caller.unit(store=...).

The store's overhead per LUW is the difference of the two tRFC figures. Each
figure is the median of --runs runs (default 3), min and max shown. The store
is a fresh file in --folder (default: a temporary folder, which may be a RAM
disk: give a folder on the disk that production would use).

    .venv/bin/python benchmarks/bench_luws.py --luws 500 --runs 3
"""

from __future__ import annotations

import argparse
import decimal
import tempfile
from collections.abc import Callable

from benchlib import banner, connect, load_text, median, simulator, spread, timed

import quillfen

BOOKING = {"BOOKID": 4711, "CUSTOMER": "ACME", "AMOUNT": decimal.Decimal("12.30")}
ITEMS = [{"ITEMNO": 1, "MATERIAL": "M-01"}, {"ITEMNO": 2, "MATERIAL": "M-02"}]


def ways(caller: quillfen.SapFunctionCaller, folder: str, luws: int) -> dict[str, Callable[[], None]]:
    counter = iter(range(1_000_000))

    def fresh_store() -> quillfen.LuwStore:
        return quillfen.LuwStore(f"{folder}/outbox-{next(counter)}.db")

    def invoke() -> None:
        for _ in range(luws):
            caller.invoke("Z_BOOK", BOOKING=BOOKING, ITEMS=ITEMS)

    def transactions(store: quillfen.LuwStore | None, unit: bool = False) -> None:
        for _ in range(luws):
            with caller.unit(store=store) if unit else caller.transaction(store=store) as luw:
                luw.call("Z_BOOK", BOOKING=BOOKING, ITEMS=ITEMS)

    return {
        "invoke": invoke,
        "tRFC, no store": lambda: transactions(None),
        "tRFC, store": lambda: transactions(fresh_store()),
        "bgRFC 'T', store": lambda: transactions(fresh_store(), unit=True),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--luws", type=int, default=500, help="LUWs per run (default 500)")
    parser.add_argument("--runs", type=int, default=3, help="runs per figure (default 3)")
    parser.add_argument("--folder", default=None, help="where the stores are made (default: a temporary folder)")
    options = parser.parse_args()
    sim = simulator()
    sim.reset()
    connection, caller = connect()
    banner("quillfen LUW benchmark")
    with tempfile.TemporaryDirectory(dir=options.folder) as folder:
        works = ways(caller, folder, options.luws)
        rates: dict[str, list[float]] = {name: [] for name in works}
        for _ in range(options.runs):
            for name, work in works.items():
                rates[name].append(options.luws / timed(work))
                sim.reset()  # the system's record of LUWs would grow from run to run
    connection.close_connection()
    print(f"one call of Z_BOOK per LUW, {options.luws} LUWs per run, {options.runs} runs:")
    print(f"{'':24} {'median':>8} {'min':>8} {'max':>8} {'spread':>9}")
    for name, values in rates.items():
        print(f"{name + ', LUWs/s':24} {median(values):8.0f} {min(values):8.0f} {max(values):8.0f} {spread(values):>9}")
    overhead = 1 / median(rates["tRFC, store"]) - 1 / median(rates["tRFC, no store"])
    print(f"the store's overhead per LUW: {overhead * 1e3:.2f} ms")
    print(f"load average at end {load_text()}")


if __name__ == "__main__":
    main()
