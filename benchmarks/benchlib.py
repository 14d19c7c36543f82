"""What the benchmark scripts share: the logon, the simulated system, the flight
rows they read, memory figures from /proc and the lines that describe a run.

Linux only (/proc/self/statm, /proc/self/status, /proc/self/clear_refs).
"""

from __future__ import annotations

import copy
import datetime
import gc
import importlib
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterable, Mapping
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "rfcsim" / "python"))

import quillfen  # noqa: E402  the installed module
import rfcsim  # noqa: E402

LOGON = {"user": "DEVELOPER", "passwd": "developer", "ashost": "localhost", "sysnr": "00"}
MB = 1024 * 1024

# SFLIGHT-like: the 8 fields that every table benchmark reads.
FLIGHT_FIELDS: list[dict[str, Any]] = [
    {"name": "CARRID", "datatype": "CHAR", "length": 3},
    {"name": "CONNID", "datatype": "NUMC", "length": 4},
    {"name": "FLDATE", "datatype": "DATS"},
    {"name": "PRICE", "datatype": "CURR", "length": 15, "decimals": 2},
    {"name": "CURRENCY", "datatype": "CUKY"},
    {"name": "PLANETYPE", "datatype": "CHAR", "length": 10},
    {"name": "SEATSMAX", "datatype": "INT4"},
    {"name": "SEATSOCC", "datatype": "INT4"},
]
FLIGHT_FIELD_NAMES = [field["name"] for field in FLIGHT_FIELDS]
FLIGHT_KEY = ("CARRID", "CONNID", "FLDATE")


def pyarrow() -> Any:
    """pyarrow, imported on first use (it ships no type information)."""
    return importlib.import_module("pyarrow")


def default_system() -> dict[str, Any]:
    """The stand-in's built-in system, as a dict to extend."""
    text = (ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8")
    system: dict[str, Any] = json.loads(text)
    return system


ROW_ORDERS = ("shuffled", "key", "stored", "partitioned")


def flight_table(
    rows: int = 0, stored: list[list[str]] | None = None, keyed: bool = False, order: str | None = None
) -> dict[str, Any]:
    """A dictionary table with the 8 flight fields: `rows` generated rows, or the stored rows given.
    keyed: CARRID, CONNID and FLDATE form the key, as in SFLIGHT. order: the stand-in's row order
    (one of ROW_ORDERS; None: its default, shuffled for a keyed table)."""
    fields = copy.deepcopy(FLIGHT_FIELDS)
    if keyed:
        for field in fields:
            field["key"] = field["name"] in FLIGHT_KEY
    table: dict[str, Any] = {"text": "Benchmark flights", "fields": fields}
    if order is not None:
        table["row_order"] = order
    if stored is not None:
        table["rows"] = stored
    else:
        table["generate"] = rows
    return table


def read_table_function(latency_ms: int = 0) -> dict[str, Any]:
    """RFC_READ_TABLE's definition in the built-in system, with server time per call."""
    function: dict[str, Any] = copy.deepcopy(default_system()["functions"]["RFC_READ_TABLE"])
    if latency_ms:
        function["latency_ms"] = latency_ms
    return function


def stored_copy(caller: quillfen.SapFunctionCaller, table: str) -> list[list[str]]:
    """The rows of a (generated) table as texts that a system file stores: the same values, stored."""
    arrow = caller.read_table(table, FLIGHT_FIELD_NAMES, typed=False).to_arrow()
    columns = [[value.strip() for value in arrow.column(name).to_pylist()] for name in FLIGHT_FIELD_NAMES]
    del arrow
    return [list(row) for row in zip(*columns, strict=True)]


def connect() -> tuple[quillfen.Quillfen, quillfen.SapFunctionCaller]:
    connection = quillfen.Quillfen(**LOGON)
    return connection, quillfen.SapFunctionCaller(connection)


def simulator() -> rfcsim.Simulator:
    return rfcsim.Simulator()


# ---- memory ----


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


def start_peak() -> int:
    """Collects garbage, resets the peak; returns the resident size to count growth from."""
    gc.collect()
    before = resident_bytes()
    reset_peak()
    return before


# ---- fresh processes ----


def in_fresh_process(script: str, *arguments: str, env: Mapping[str, str] | None = None) -> dict[str, Any]:
    """Runs `script --child ARGUMENTS` in a new interpreter; returns the JSON it prints last."""
    completed = subprocess.run(
        [sys.executable, script, "--child", *arguments],
        check=False,
        capture_output=True,
        text=True,
        env=None if env is None else dict(env),
    )
    if completed.returncode != 0:
        raise SystemExit(f"child {arguments} failed ({completed.returncode}):\n{completed.stderr}")
    figures: dict[str, Any] = json.loads(completed.stdout.strip().splitlines()[-1])
    return figures


# ---- timing and reporting ----


def timed(work: Callable[[], object]) -> float:
    """Seconds of one run of work(), garbage collected before; the result is dropped after."""
    gc.collect()
    start = time.perf_counter()
    result = work()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def take_turns(works: Mapping[str, Callable[[], object]], runs: int) -> dict[str, list[float]]:
    """Times each work `runs` times; the works take turns, so that a change in the machine's
    load falls on all of them alike."""
    times: dict[str, list[float]] = {name: [] for name in works}
    for _ in range(runs):
        for name, work in works.items():
            times[name].append(timed(work))
    return times


def together(works: list[Callable[[], None]]) -> float:
    """Seconds until every work, each on a thread of its own, has returned; all start at
    once, when the clock does. The first exception of a work ends the run."""
    start_line = threading.Barrier(len(works) + 1)
    errors: list[BaseException] = []

    def run(work: Callable[[], None]) -> None:
        start_line.wait()
        try:
            work()
        except BaseException as error:  # noqa: BLE001 - reported after the run
            errors.append(error)

    threads = [threading.Thread(target=run, args=(work,)) for work in works]
    for thread in threads:
        thread.start()
    start_line.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise SystemExit(f"a thread failed: {errors[0]!r}")
    return elapsed


def median(values: Iterable[float]) -> float:
    return statistics.median(list(values))


def spread(values: list[float]) -> str:
    """How noisy a series is: its range around the median, in per cent."""
    middle = median(values)
    if len(values) < 2 or middle == 0:
        return "-"
    return f"{(min(values) - middle) / middle * 100:+.0f}/{(max(values) - middle) / middle * 100:+.0f}%"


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


def banner(title: str) -> None:
    print(f"{title}, {datetime.date.today()}, Python {platform.python_version()}, {machine()}")
    print(f"load average at start {load_text()}", flush=True)


def load_text() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f} {five:.2f} {fifteen:.2f}"
