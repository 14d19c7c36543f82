"""Python threads calling at the same time: each with its own connection, and
several sharing one, which take turns. A call that waits for the SAP system
lets the other threads run; Ctrl-C, a timeout or cancel() ends the wait.
"""

import json
import os
import signal
import sys
import threading
import time

import pytest

import quillfen
from conftest import ROOT, SECRET_LOGON, SECRET_USERS, load, scalar, table

ECHO = {
    "parameters": [scalar("A", "CHAR", 30), scalar("B"), table("RESULT", ("NAME", "CHAR", 30), ("VALUE", "STRING", 0))],
    "builtin": "ECHO_IMPORTS",
}
CALLS_PER_THREAD = 2000


@pytest.fixture(autouse=True)
def system(sim):
    load(sim, functions={"Z_ECHO": ECHO}, users=SECRET_USERS)


@pytest.fixture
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


def test_threads_with_their_own_connections(sim, fast_switching):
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


def test_threads_sharing_one_connection(sim, fast_switching):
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


def test_one_thread_reconnects_while_others_call(sim, fast_switching):
    connection = quillfen.Quillfen(**SECRET_LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    answered = [0] * 4  # answers to calls made while thread 0 reconnects
    reconnecting = threading.Event()
    reconnecting.set()

    def work(thread):
        if thread == 0:
            # 200 times, and on until each other thread has had an answer in between: on a loaded
            # machine the others may not run at all during the first 200.
            deadline = time.monotonic() + 60
            reconnects = 0
            while reconnects < 200 or (min(answered[1:]) == 0 and time.monotonic() < deadline):
                connection.close_connection()
                assert connection.connect(**SECRET_LOGON) is True
                reconnects += 1
            reconnecting.clear()
            return
        i = 0
        while i < CALLS_PER_THREAD or reconnecting.is_set():
            during = reconnecting.is_set()
            sent = {"A": f"T{thread}-{i}", "B": str(i)}
            result = caller.call("Z_ECHO", **sent)
            # Between a close and the next connect the caller has no connection.
            if result:
                assert {row["NAME"]: row["VALUE"] for row in result["RESULT"]} == sent
                answered[thread] += during
            i += 1

    assert run_threads(4, work) == []
    assert all(count > 0 for count in answered[1:])
    assert sim.live("connection") == 1
    connection.close_connection()
    assert sim.live("connection") == 0


# ---- Calls that wait for the SAP system ----

SLOW = {"parameters": [scalar("A", "CHAR", 30)], "latency_ms": 600}
SHARED = {
    "parameters": [scalar("A", "CHAR", 30), scalar("B"), table("RESULT", ("NAME", "CHAR", 30), ("VALUE", "STRING", 0))],
    "builtin": "ECHO_IMPORTS",
    "latency_ms": 5,
}


@pytest.fixture
def waiting(sim):
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    slow_reader = {**system["functions"]["RFC_READ_TABLE"], "latency_ms": 300}
    functions = {"Z_ECHO": ECHO, "Z_SLOW": SLOW, "Z_SHARED": SHARED, "Z_SLOW_READER": slow_reader}
    load(sim, functions=functions, users=SECRET_USERS)
    connection = quillfen.Quillfen(**SECRET_LOGON)
    yield connection, quillfen.SapFunctionCaller(connection)
    connection.close_connection()


def in_thread(work):
    """Starts work() in a thread; returns the thread and a list that gets its result or exception."""
    outcome = []

    def body():
        try:
            outcome.append(work())
        except BaseException as error:  # noqa: BLE001 - reported by the test
            outcome.append(error)

    thread = threading.Thread(target=body)
    thread.start()
    return thread, outcome


def test_other_threads_run_while_a_call_waits(waiting):
    connection, caller = waiting
    ticks = []
    stop = threading.Event()

    def heartbeat():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    beat = threading.Thread(target=heartbeat)
    beat.start()
    try:
        for call in (
            lambda: caller.call("Z_SLOW", A="x"),
            lambda: caller.invoke("Z_SLOW", A="x"),
            lambda: caller.read_table("SCARR", reader="Z_SLOW_READER").to_pylist(),
        ):
            del ticks[:]
            call()
            # The call waited 600 ms of server time; a heartbeat every 5 ms ticked on through it.
            assert len(ticks) > 20
    finally:
        stop.set()
        beat.join()
    assert connection.check_connection() is True


def test_threads_sharing_a_connection_take_turns(sim, waiting):
    connection, _ = waiting
    results = []

    def work(thread):
        caller = quillfen.SapFunctionCaller(connection)
        for i in range(25):
            sent = {"A": f"T{thread}-{i}", "B": f"{thread} {i}"}
            rows = caller.call("Z_SHARED", **sent)["RESULT"]
            assert {row["NAME"]: row["VALUE"] for row in rows} == sent
            results.append(thread)
            if i % 10 == 0:
                assert connection.check_connection() is True

    assert run_threads(8, work) == []
    assert len(results) == 8 * 25
    assert sim.misuse() == 0


# A background job of a shell without job control (`cmd &` in a script) starts with SIGINT
# ignored, and Python leaves it so: no Ctrl-C reaches that process, and the module forwards none.
@pytest.mark.skipif(
    signal.getsignal(signal.SIGINT) is signal.SIG_IGN,
    reason="SIGINT is ignored in this process (started as a background job): no Ctrl-C can reach it",
)
def test_ctrl_c_cancels_a_call_that_waits(sim, waiting):
    connection, caller = waiting
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        caller.call("RFCSIM_SLOW")
    # RFCSIM_SLOW takes 30 s of server time unless it is cancelled.
    assert time.monotonic() - start < 10
    timer.join()
    assert sim.live("function") == 0
    assert connection.check_connection() is False
    with pytest.raises(quillfen.CommunicationError, match="closed by the SAP system"):
        caller.call("STFC_CONNECTION")
    assert connection.connect(**SECRET_LOGON) is True
    assert caller.call("STFC_STRUCTURE")["RFCTABLE"]


def test_ctrl_c_leaves_a_call_in_another_thread_alone(waiting):
    connection, caller = waiting
    seen = []
    previous = signal.signal(signal.SIGINT, lambda *_: seen.append("SIGINT"))
    try:
        thread, outcome = in_thread(lambda: caller.invoke("Z_SLOW", A="x"))
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGINT)
        thread.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert seen == ["SIGINT"]
    assert outcome == [{}]
    assert connection.check_connection() is True


@pytest.mark.parametrize("where", ["main thread", "other thread"])
def test_a_timeout_cancels_the_call(sim, waiting, where):
    connection, caller = waiting
    connection.timeout = 0.2
    assert connection.timeout == 0.2
    start = time.monotonic()
    if where == "main thread":
        with pytest.raises(quillfen.CommunicationError) as raised:
            caller.call("RFCSIM_SLOW")
        error = raised.value
    else:
        thread, outcome = in_thread(lambda: caller.call("RFCSIM_SLOW"))
        thread.join()
        error = outcome[0]
    assert time.monotonic() - start < 10
    assert isinstance(error, quillfen.CommunicationError)
    assert error.code_name == "RFC_CANCELED"
    assert str(error).startswith("RfcInvoke failed: timed out after 0.2 s")
    assert sim.live("function") == 0
    connection.timeout = None
    assert connection.connect(**SECRET_LOGON) is True
    assert caller.invoke("Z_SLOW", A="in time") == {}


@pytest.mark.parametrize("seconds", [0, -1, "1"])
def test_a_timeout_is_positive_seconds_or_none(waiting, seconds):
    connection, _ = waiting
    with pytest.raises((ValueError, TypeError)):
        connection.timeout = seconds
    assert connection.timeout is None


def test_cancel_from_another_thread(sim, waiting):
    connection, caller = waiting
    thread, outcome = in_thread(lambda: caller.call("RFCSIM_SLOW"))
    time.sleep(0.3)
    connection.cancel()
    thread.join(timeout=20)
    assert not thread.is_alive()
    assert isinstance(outcome[0], quillfen.CommunicationError)
    assert outcome[0].code_name == "RFC_CANCELED"
    assert sim.live("function") == 0
    connection.cancel()  # nothing is running: nothing happens
    assert connection.connect(**SECRET_LOGON) is True
    connection.cancel()
    assert connection.check_connection() is True


# A reader whose every call takes this long: a read of SFLIGHT in batches of 5 makes several.
SLOW_CALL_MS = 300


@pytest.fixture
def slow_reader(sim):
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    reader = {**system["functions"]["RFC_READ_TABLE"], "latency_ms": SLOW_CALL_MS}
    load(sim, functions={"Z_SLOW_READER": reader}, users=SECRET_USERS)


@pytest.mark.parametrize("parallel", [1, 2])
def test_the_timeout_limits_each_call_of_a_read_not_the_read(sim, slow_reader, parallel):
    connection = quillfen.Quillfen(**SECRET_LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    expected = caller.read_table("SFLIGHT", batch_rows=5).to_pylist()
    calls = sim.calls("RfcInvoke")
    # Longer than one call, shorter than two: the first batch alone takes two (a sample, then a piece of it).
    connection.timeout = 5 * SLOW_CALL_MS / 3000
    rows = caller.read_table("SFLIGHT", batch_rows=5, reader="Z_SLOW_READER", parallel=parallel).to_pylist()
    assert rows == expected
    assert (sim.calls("RfcInvoke") - calls) * SLOW_CALL_MS / 1000 > 2 * connection.timeout, "the read outlasts it"
    connection.close_connection()


@pytest.mark.parametrize("parallel", [1, 2])
def test_a_read_times_out_as_a_call_does_on_any_number_of_connections(sim, slow_reader, parallel):
    connection = quillfen.Quillfen(**SECRET_LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    stream = caller.read_table("SFLIGHT", batch_rows=5, reader="Z_SLOW_READER", parallel=parallel)
    connection.timeout = SLOW_CALL_MS / 4000
    with pytest.raises(quillfen.CommunicationError) as raised:
        stream.to_pylist()
    assert raised.value.code_name == "RFC_CANCELED"
    assert str(raised.value).startswith(f"RfcInvoke failed: timed out after {connection.timeout} s")
    assert sim.live("connection") <= 1, "the read's other connections are closed"
    connection.close_connection()
    assert sim.live("connection") == 0
