"""Long runs: many calls with distinct values, many connect/close cycles, and
resident memory that stops growing once warmed up. Every value sent passes
through the caller's name cache, so this is where an unbounded cache shows.

The default sizes run in seconds; --slow runs ten times as many.
"""

import gc
import os
import pathlib

import pytest

import quillfen
from conftest import SECRET_LOGON, SECRET_USERS, load, scalar, table

SMALL = {
    "parameters": [
        scalar("A", "CHAR", 30),
        scalar("B", "CHAR", 30),
        scalar("C"),
        table("RESULT", ("NAME", "CHAR", 30), ("VALUE", "STRING", 0)),
    ],
    "builtin": "ECHO_IMPORTS",
}
GROWTH_LIMIT = 5 << 20

# gcc's runtime (libasan) or clang's (libclang_rt.asan).
UNDER_ASAN = any(name in pathlib.Path("/proc/self/maps").read_text() for name in ("libasan", "libclang_rt.asan"))
pytestmark = pytest.mark.skipif(
    UNDER_ASAN,
    reason="resident memory says nothing under AddressSanitizer, which keeps freed memory in quarantine",
)


def resident_bytes():
    gc.collect()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def values(i):
    # Distinct texts of up to 30 bytes each: the longest the cache keeps.
    return {"A": f"A{i:029d}", "B": f"b-{i:x}", "C": f"C {i} ü"}


def call_many(caller, start, stop):
    for i in range(start, stop):
        sent = values(i)
        rows = caller.call("Z_SMALL", **sent)["RESULT"]
        assert {row["NAME"]: row["VALUE"] for row in rows} == sent


@pytest.fixture
def small(sim):
    load(sim, functions={"Z_SMALL": SMALL}, users=SECRET_USERS)


@pytest.mark.parametrize(
    "calls", [200_000, pytest.param(2_000_000, marks=pytest.mark.slow)], ids=lambda n: f"{n}-calls"
)
def test_calls_with_distinct_values_keep_memory_flat(sim, small, calls):
    connection = quillfen.Quillfen(**SECRET_LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    warm_up = 10_000
    call_many(caller, 0, warm_up)
    before = resident_bytes()
    call_many(caller, warm_up, calls)
    grown = resident_bytes() - before
    assert grown < GROWTH_LIMIT, f"resident memory grew by {grown} bytes over {calls - warm_up} calls"
    assert sim.calls("RfcInvoke") == calls


def cycle(i):
    connection = quillfen.Quillfen(**SECRET_LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    sent = values(i)
    rows = caller.call("Z_SMALL", **sent)["RESULT"]
    assert {row["NAME"]: row["VALUE"] for row in rows} == sent
    assert connection.check_connection() is True
    connection.close_connection()


@pytest.mark.parametrize("cycles", [1_000, pytest.param(10_000, marks=pytest.mark.slow)], ids=lambda n: f"{n}-cycles")
def test_connect_close_cycles_keep_memory_flat(sim, small, cycles):
    warm_up = 100
    for i in range(warm_up):
        cycle(i)
    before = resident_bytes()
    for i in range(warm_up, warm_up + cycles):
        cycle(i)
    grown = resident_bytes() - before
    assert grown < GROWTH_LIMIT, f"resident memory grew by {grown} bytes over {cycles} cycles"
    assert sim.live("connection") == 0
    assert sim.calls("RfcCloseConnection") == warm_up + cycles
