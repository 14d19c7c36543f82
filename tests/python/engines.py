"""What the Spark and Ray tests share: a system file that the engines' worker
processes load (RFCSIM_SYSTEM), with a generated table of 200,000 flights and a
table one of whose parts holds a value that is no value of its type, and the
logon that reaches the workers only through their environment."""

from __future__ import annotations

import json
import os
import pathlib
import signal
from collections.abc import Iterator
from contextlib import contextmanager

from conftest import LOGON, ROOT, SECRET

FLIGHTS = "ZQF_FLIGHTS"
FLIGHT_ROWS = 200_000
FLIGHT_KEY = ["CARRID", "CONNID", "FLDATE"]
BROKEN = "ZQF_BROKEN"
BROKEN_ROW = 37  # its date is February 31
# A user whose password only the workers' environment holds: SAP_PASSWD there.
READER_USER = "EXTRACT"
# Logon options of a read: everything but the password.
LOGON_OPTIONS = {"ashost": LOGON["ashost"], "sysnr": LOGON["sysnr"], "user": READER_USER}

FLIGHT_FIELDS = [
    {"name": "CARRID", "datatype": "CHAR", "length": 3, "key": True},
    {"name": "CONNID", "datatype": "NUMC", "length": 4, "key": True},
    {"name": "FLDATE", "datatype": "DATS", "key": True},
    {"name": "PRICE", "datatype": "CURR", "length": 15, "decimals": 2},
    {"name": "CURRENCY", "datatype": "CUKY"},
    {"name": "PLANETYPE", "datatype": "CHAR", "length": 10},
    {"name": "SEATSMAX", "datatype": "INT4"},
    {"name": "SEATSOCC", "datatype": "INT4"},
]


def system() -> dict:
    document = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    document["logon"]["users"][READER_USER] = SECRET
    document["tables"][FLIGHTS] = {"text": "Generated flights", "fields": FLIGHT_FIELDS, "generate": FLIGHT_ROWS}
    rows = [[f"{i:04d}", "20240229" if i != BROKEN_ROW else "20240231"] for i in range(80)]
    document["tables"][BROKEN] = {
        "text": "A date that is none",
        "fields": [{"name": "K", "datatype": "NUMC", "length": 4, "key": True}, {"name": "DAY", "datatype": "DATS"}],
        "raw_rows": rows,
    }
    return document


@contextmanager
def workers_environment(folder: pathlib.Path) -> Iterator[pathlib.Path]:
    """The system file, named in this process's environment (which an engine's workers inherit) while the
    engine runs; SAP_PASSWD is taken out of it, so that only what the engine passes on reaches them. The
    handler of SIGINT is put back at the end: a SparkContext puts its own in, and keeps it after stop(),
    and the tests of Ctrl-C that may run next in this process need Python's."""
    path = folder / "system.json"
    path.write_text(json.dumps(system()), encoding="utf-8")
    saved = {name: os.environ.get(name) for name in ("RFCSIM_SYSTEM", "SAP_PASSWD")}
    os.environ["RFCSIM_SYSTEM"] = str(path)
    os.environ.pop("SAP_PASSWD", None)
    interrupt = signal.getsignal(signal.SIGINT)
    try:
        yield path
    finally:
        signal.signal(signal.SIGINT, interrupt)
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def sorted_table(table):
    """The rows in the order of all their columns: two tables with the same rows, counted, compare equal."""
    return table.sort_by([(name, "ascending") for name in table.column_names])
