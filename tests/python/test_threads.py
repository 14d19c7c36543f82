"""Python threads calling at the same time: each with its own connection, and
several sharing one. The module keeps the interpreter lock through every
call, so calls never overlap inside it; the threads still interleave between
calls, which is what these tests stress (with a very short switch interval).
"""

import sys
import threading

import pytest

import quillfen
from conftest import SECRET_LOGON, SECRET_USERS, load, scalar, table

ECHO = {
    "parameters": [scalar("A", "CHAR", 30), scalar("B"), table("RESULT", ("NAME", "CHAR", 30), ("VALUE", "STRING", 0))],
    "builtin": "ECHO_IMPORTS",
}
CALLS_PER_THREAD = 2000


@pytest.fixture(autouse=True)
def system(sim):
    load(sim, functions={"Z_ECHO": ECHO}, users=SECRET_USERS)


@pytest.fixture(autouse=True)
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(count, work):
    """Starts count threads at once on work(index); returns what each raised."""
    start = threading.Barrier(count)
    errors = [None] * count

    def body(index):
        try:
            start.wait()
            work(index)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            errors[index] = error

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return [error for error in errors if error is not None]


def echo_round(caller, thread, i):
    sent = {"A": f"T{thread}-{i}", "B": f"thread {thread} call {i} ü€😀"}
    rows = caller.call("Z_ECHO", **sent)["RESULT"]
    assert {row["NAME"]: row["VALUE"] for row in rows} == sent


def test_threads_with_their_own_connections(sim):
    fields = quillfen.SapFunctionCaller(quillfen.Quillfen(**SECRET_LOGON)).get_table_metadata("SCARR")

    def work(thread):
        connection = quillfen.Quillfen(**SECRET_LOGON)
        caller = quillfen.SapFunctionCaller(connection)
        for i in range(CALLS_PER_THREAD):
            echo_round(caller, thread, i)
            if i % 50 == 0:
                assert caller.get_table_metadata("SCARR") == fields
                assert connection.check_connection() is True
        connection.close_connection()

    assert run_threads(8, work) == []
    assert sim.calls("RfcOpenConnection") == 1 + 8
    assert sim.live("connection") == 0


def test_threads_sharing_one_connection(sim):
    connection = quillfen.Quillfen(**SECRET_LOGON)
    shared_caller = quillfen.SapFunctionCaller(connection)
    description = shared_caller.get_function_description("Z_ECHO")

    def work(thread):
        own_caller = quillfen.SapFunctionCaller(connection)
        for i in range(CALLS_PER_THREAD):
            echo_round(shared_caller if i % 2 else own_caller, thread, i)
            if i % 50 == 0:
                assert own_caller.get_function_description("Z_ECHO") == description

    assert run_threads(6, work) == []
    assert sim.calls("RfcOpenConnection") == 1
    assert connection.check_connection() is True
    connection.close_connection()


def test_one_thread_reconnects_while_others_call(sim):
    connection = quillfen.Quillfen(**SECRET_LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    answered = [0] * 4

    def work(thread):
        if thread == 0:
            for _ in range(200):
                connection.close_connection()
                assert connection.connect(**SECRET_LOGON) is True
            return
        for i in range(CALLS_PER_THREAD):
            sent = {"A": f"T{thread}-{i}", "B": str(i)}
            result = caller.call("Z_ECHO", **sent)
            # Between a close and the next connect the caller has no connection.
            if result:
                assert {row["NAME"]: row["VALUE"] for row in result["RESULT"]} == sent
                answered[thread] += 1

    assert run_threads(4, work) == []
    assert all(count > 0 for count in answered[1:])
    assert sim.live("connection") == 1
    connection.close_connection()
    assert sim.live("connection") == 0
