"""Transactional RFC into SAP with a durable store: tRFC, qRFC and bgRFC units run exactly once
in the simulated system whatever fails, and wherever the sending process dies.

The simulated system counts every LUW's executions (rfcsim_luws); in the tests with more
than one process it keeps that record in a file (RFCSIM_LUW_FILE), so that the system
outlives a sender that is killed, as an SAP system does.
"""

import decimal
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest

import quillfen
from conftest import LOGON
from rfcsim import RfcRc

BOOKING = {"BOOKID": 4711, "CUSTOMER": "ACME", "AMOUNT": decimal.Decimal("12.30")}
ITEMS = [{"ITEMNO": 1, "MATERIAL": "M-01"}, {"ITEMNO": 2, "MATERIAL": "M-02"}]


@pytest.fixture
def store(tmp_path):
    return quillfen.LuwStore(tmp_path / "outbox.db")


@pytest.fixture(autouse=True)
def no_live_handles(sim):
    yield
    assert (sim.live("transaction"), sim.live("unit"), sim.live("function")) == (0, 0, 0)


def reconnect(conn):
    conn.connect(**LOGON)


def executions(sim):
    return {luw["id"]: luw["executions"] for luw in sim.luws()}


def record(sim, luw_id):
    [found] = [luw for luw in sim.luws() if luw["id"] == luw_id]
    return found


# How each kind of LUW is made, its SDK calls that create, submit and confirm it, and
# what the system records.
KINDS = {
    "tRFC": (lambda c, s: c.transaction(store=s), "Transaction", "transactional", []),
    "qRFC": (lambda c, s: c.transaction(store=s, queue="ZQ_ORDERS"), "Transaction", "queued", ["ZQ_ORDERS"]),
    "bgRFC T": (lambda c, s: c.unit(store=s), "Unit", "background_unit", []),
    "bgRFC Q": (lambda c, s: c.unit(store=s, queues=["ZQ_A", "ZQ_B"]), "Unit", "background_unit", ["ZQ_A", "ZQ_B"]),
}
SDK = {
    "Transaction": {
        "create": "RfcCreateTransaction",
        "submit": "RfcSubmitTransaction",
        "confirm": "RfcConfirmTransactionID",
    },
    "Unit": {"create": "RfcCreateUnit", "submit": "RfcSubmitUnit", "confirm": "RfcConfirmUnit"},
}


def send(caller, store, kind, calls=2):
    with KINDS[kind][0](caller, store) as luw:
        luw.call("Z_BOOK", BOOKING=BOOKING, ITEMS=ITEMS)
        if calls > 1:
            luw.call("Z_NOTIFY", TEXT="booked")
    return luw


@pytest.mark.parametrize("calls", [1, 2])
@pytest.mark.parametrize("kind", KINDS)
def test_luw_runs_once_and_is_confirmed(sim, caller, store, kind, calls):
    luw = send(caller, store, kind, calls)
    _, _, recorded_kind, queues = KINDS[kind]
    assert len(luw.id) == (24 if luw.unit_type == "" else 32)
    assert luw.state == "sent"
    entry = record(sim, luw.id)
    assert entry["kind"] == recorded_kind
    assert entry["queues"] == queues
    assert entry["functions"] == ["Z_BOOK", "Z_NOTIFY"][:calls]
    assert (entry["executions"], entry["submits"], entry["confirmed"]) == (1, 1, True)
    assert store.pending() == []
    if luw.unit_type:
        assert caller.unit_state(luw) == "confirmed"


# Where a send fails: the LUW's container is not made, the submit fails before the system
# sees it, the system runs the LUW and the answer is lost, the confirm fails, the confirm
# reaches the system and its answer is lost. Each way, the store keeps what a resend
# needs, and after it the system has run the LUW exactly once.
FAILURES = {
    "before submit": ("create", "fail", RfcRc.COMMUNICATION_FAILURE),
    "during submit": ("submit", "fail", RfcRc.COMMUNICATION_FAILURE),
    "after the system ran it": ("submit", "fail_after", RfcRc.COMMUNICATION_FAILURE),
    "before confirm": ("confirm", "fail", RfcRc.COMMUNICATION_FAILURE),
    "after the system confirmed it": ("confirm", "fail_after", RfcRc.COMMUNICATION_FAILURE),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("kind", KINDS)
def test_every_failure_point_ends_in_one_execution(sim, conn, caller, store, kind, failure):
    step, how, rc = FAILURES[failure]
    getattr(sim, how)(SDK[KINDS[kind][1]][step], 1, rc)
    if step == "confirm":
        # The LUW ran: the block does not raise, lest its caller send the work again.
        with pytest.warns(quillfen.LuwWarning, match="ran in the SAP system"):
            send(caller, store, kind)
        assert [p.state for p in store.pending()] == ["submitted"]
    else:
        with pytest.raises(quillfen.CommunicationError):
            send(caller, store, kind)
        [pending] = store.pending()
        assert (pending.state, pending.attempts) == ("pending", 1)
        assert pending.functions == ("Z_BOOK", "Z_NOTIFY")
    reconnect(conn)
    [luw_id] = [p.id for p in store.pending()]
    submits = sim.luws()[0]["submits"] if sim.luws() else 0

    assert store.resend(caller) == quillfen.ResendResult(sent=[luw_id])
    assert executions(sim) == {luw_id: 1}
    assert record(sim, luw_id)["confirmed"] is True
    assert store.pending() == []
    # A LUW that the system ran is only confirmed again, never submitted again.
    resubmitted = 0 if step == "confirm" else 1
    assert record(sim, luw_id)["submits"] == submits + resubmitted


def test_exception_inside_the_block_sends_nothing(sim, caller, store):
    with pytest.raises(KeyError), caller.transaction(store=store) as luw:
        luw.call("Z_BOOK", BOOKING=BOOKING)
        raise KeyError("changed my mind")
    assert luw.state == "discarded"
    assert sim.luws() == []
    assert sim.calls("RfcSubmitTransaction") == 0
    assert store.pending() == []


@pytest.mark.parametrize(
    ("function", "parameters", "error"),
    [
        ("Z_BOOK", {"BOOKING": {"BOOKID": "not a number"}}, quillfen.ParameterError),
        ("Z_BOOK", {"BOOKING_NO": "B1"}, quillfen.ParameterError),  # EXPORT: a transactional call sends none
        ("Z_BOOK", {"NO_SUCH": 1}, quillfen.ParameterError),
        ("Z_BOOK", {"ITEMS": ["not a row"]}, TypeError),
    ],
)
def test_refused_call_raises_inside_the_block_and_sends_nothing(sim, caller, store, function, parameters, error):
    with pytest.raises(error), caller.transaction(store=store) as luw:
        luw.call(function, **parameters)
    assert sim.luws() == []
    assert store.pending() == []


def test_abap_error_marks_the_luw_failed_and_resend_leaves_it(sim, conn, caller, store):
    with pytest.raises(quillfen.AbapRuntimeError, match="No authorization"), caller.transaction(store=store) as luw:
        luw.call("Z_BOOK", BOOKING=BOOKING)
        luw.call("RFCSIM_RAISE")
    assert luw.state == "failed"
    [failed] = store.pending()
    assert (failed.id, failed.state) == (luw.id, "failed")
    assert "RFCSIM_RAISE" in failed.error
    # The whole LUW was rolled back: Z_BOOK's effect did not stay either.
    assert executions(sim) == {luw.id: 0}

    reconnect(conn)
    assert store.resend(caller) == quillfen.ResendResult(failed=[luw.id])
    assert record(sim, luw.id)["submits"] == 1
    assert store.resend(caller, include_failed=True) == quillfen.ResendResult(failed=[luw.id])
    assert record(sim, luw.id)["submits"] == 2
    assert store.discard(luw.id) is True
    assert store.pending() == []


def test_without_a_store_nothing_is_kept(sim, conn, caller):
    sent = send(caller, None, "tRFC")
    assert (sent.state, executions(sim)) == ("sent", {sent.id: 1})
    sim.fail("RfcSubmitTransaction", 1, RfcRc.COMMUNICATION_FAILURE)
    with pytest.raises(quillfen.CommunicationError), caller.transaction() as lost:
        lost.call("Z_NOTIFY", TEXT="gone")
    assert lost.state == "lost"
    assert executions(sim) == {sent.id: 1}


# ---- qRFC order ----


def failed_send(sim, conn, caller, store, queue, rc=RfcRc.COMMUNICATION_FAILURE):
    sim.fail("RfcSubmitTransaction", 1, rc)
    with pytest.raises(quillfen.RfcError), caller.transaction(store=store, queue=queue) as luw:
        luw.call("Z_NOTIFY", TEXT="first")
    reconnect(conn)
    return luw.id


def test_queued_luw_sends_the_pending_ones_of_its_queue_first(sim, conn, caller, store):
    first = failed_send(sim, conn, caller, store, "ZQ_ORDERS")
    with caller.transaction(store=store, queue="ZQ_ORDERS") as second:
        second.call("Z_NOTIFY", TEXT="second")
    assert [luw["id"] for luw in sim.luws()] == [first, second.id]
    assert executions(sim) == {first: 1, second.id: 1}
    assert store.pending() == []


def test_pending_luw_blocks_the_later_ones_of_its_queue_in_resend(sim, conn, caller, store):
    # The first LUW of ZQ_A fails inside SAP; the second waits behind it. ZQ_B is not held up.
    first = failed_send(sim, conn, caller, store, "ZQ_A", rc=RfcRc.ABAP_RUNTIME_FAILURE)
    with pytest.raises(quillfen.LuwBlockedError, match=first), caller.transaction(store=store, queue="ZQ_A") as second:
        second.call("Z_NOTIFY", TEXT="second")
    with caller.transaction(store=store, queue="ZQ_B") as other:
        other.call("Z_NOTIFY", TEXT="other queue")
    assert [p.id for p in store.pending()] == [first, second.id]

    result = store.resend(caller)
    assert result == quillfen.ResendResult(failed=[first], pending=[second.id])
    assert second.id not in executions(sim)
    # Sent again, the first goes through now, and the second after it.
    assert store.resend(caller, include_failed=True) == quillfen.ResendResult(sent=[first, second.id])
    order = [luw["id"] for luw in sim.luws() if "ZQ_A" in luw["queues"]]
    assert order == [first, second.id]


# ---- the store ----


def test_corrupt_store_is_a_clear_error(tmp_path):
    path = tmp_path / "outbox.db"
    path.write_bytes(b"this is no SQLite file" * 100)
    with pytest.raises(quillfen.LuwStoreError, match="not a LUW store or is damaged"):
        quillfen.LuwStore(path)


def test_database_of_something_else_is_refused(tmp_path):
    path = tmp_path / "other.db"
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE customers (id INTEGER)")
    with pytest.raises(quillfen.LuwStoreError, match="not a LUW store"):
        quillfen.LuwStore(path)


def test_locked_store_sends_nothing(sim, caller, tmp_path):
    path = tmp_path / "outbox.db"
    store = quillfen.LuwStore(path, timeout=0.2)
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("BEGIN EXCLUSIVE")
    try:
        with pytest.raises(quillfen.LuwStoreError, match="locked"), caller.transaction(store=store) as luw:
            luw.call("Z_BOOK", BOOKING=BOOKING)
    finally:
        other.execute("ROLLBACK")
        other.close()
    assert sim.luws() == []
    assert store.pending() == []


def test_threads_share_one_store(sim, store):
    errors = []

    def work():
        try:
            with quillfen.Quillfen(**LOGON) as connection:
                caller = quillfen.SapFunctionCaller(connection)
                for _ in range(10):
                    send(caller, store, "tRFC", calls=1)
        except Exception as error:  # noqa: BLE001  reported below
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert sorted(set(executions(sim).values())) == [1]
    assert len(executions(sim)) == 40
    assert store.pending() == []


# ---- processes: crashes and concurrent resends ----

CHILD = textwrap.dedent(
    """
    import os, signal, sys
    import quillfen

    store = quillfen.LuwStore(sys.argv[1])
    connection = quillfen.Quillfen(user="DEVELOPER", passwd="developer", ashost="localhost", sysnr="00")
    caller = quillfen.SapFunctionCaller(connection)
    action = sys.argv[2]

    if action == "resend":
        print(store.resend(caller), flush=True)
        sys.exit(0)

    class Dying:
        # The caller, with the process killed at one point of the protocol.
        def __getattr__(self, name):
            method = getattr(caller, name)
            def step(*args, **kwargs):
                if name == "_submit_luw" and action == "before submit":
                    os.kill(os.getpid(), signal.SIGKILL)
                if name == "_confirm_luw" and action == "before confirm":
                    os.kill(os.getpid(), signal.SIGKILL)
                result = method(*args, **kwargs)
                if name == "_submit_luw" and action == "after submit":
                    os.kill(os.getpid(), signal.SIGKILL)
                if name == "_confirm_luw" and action == "after confirm":
                    os.kill(os.getpid(), signal.SIGKILL)
                return result
            return step

    dying = Dying()
    kind = quillfen.luws.Unit if sys.argv[3] == "unit" else quillfen.luws.Transaction
    with kind(dying, store, None) as luw:
        luw.call("Z_BOOK", BOOKING={"BOOKID": 1})
    """
)


def run_child(luw_file, store_path, *args):
    env = {**os.environ, "RFCSIM_LUW_FILE": str(luw_file)}
    return subprocess.run(
        [sys.executable, "-c", CHILD, str(store_path), *args], env=env, capture_output=True, text=True, timeout=60
    )


@pytest.fixture
def shared_system(sim, tmp_path):
    """The simulated system's record of LUWs in a file that child processes share."""
    path = tmp_path / "system-luws.json"
    sim.keep_luws(path)
    return path


@pytest.mark.parametrize("kind", ["transaction", "unit"])
@pytest.mark.parametrize("point", ["before submit", "after submit", "before confirm", "after confirm"])
def test_sender_killed_at_each_point_then_a_new_process_resends(sim, shared_system, tmp_path, kind, point):
    store_path = tmp_path / "outbox.db"
    killed = run_child(shared_system, store_path, point, kind)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    [pending] = quillfen.LuwStore(store_path).pending()

    resent = run_child(shared_system, store_path, "resend", kind)
    assert resent.returncode == 0, resent.stderr
    assert executions(sim) == {pending.id: 1}
    assert record(sim, pending.id)["confirmed"] is True
    assert quillfen.LuwStore(store_path).pending() == []


def test_two_processes_resending_one_store_send_each_luw_once(sim, shared_system, caller, tmp_path):
    store = quillfen.LuwStore(tmp_path / "outbox.db")
    ids = []
    for _ in range(30):
        sim.fail("RfcCreateTransaction", 1, RfcRc.COMMUNICATION_FAILURE)
        with pytest.raises(quillfen.CommunicationError), caller.transaction(store=store) as luw:
            luw.call("Z_NOTIFY", TEXT="later")
        ids.append(luw.id)
    env = {**os.environ, "RFCSIM_LUW_FILE": str(shared_system)}
    children = [
        subprocess.Popen(
            [sys.executable, "-c", CHILD, str(store.path), "resend", "transaction"],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(2)
    ]
    outputs = [child.communicate(timeout=60) for child in children]
    assert [child.returncode for child in children] == [0, 0], outputs
    # A LUW that both had sent would have reached the system twice.
    assert {luw["id"]: (luw["submits"], luw["executions"]) for luw in sim.luws()} == dict.fromkeys(ids, (1, 1))
    assert store.pending() == []


# ---- the command line ----


def run_cli(shared_system, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SAP_")}
    env.update(
        {"SAP_USER": "DEVELOPER", "SAP_PASSWD": "developer", "SAP_ASHOST": "localhost", "SAP_SYSNR": "00"},
        RFCSIM_LUW_FILE=str(shared_system),
    )
    return subprocess.run(
        [sys.executable, "-m", "quillfen", "luws", *args],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_command_line_lists_and_resends(sim, shared_system, conn, caller, store):
    pending = failed_send(sim, conn, caller, store, "ZQ_ORDERS")
    failed = failed_send(sim, conn, caller, store, "ZQ_OTHER", rc=RfcRc.ABAP_RUNTIME_FAILURE)

    listed = run_cli(shared_system, store.path)
    assert listed.returncode == 0, listed.stderr
    lines = listed.stdout.splitlines()
    assert lines[0].split() == ["ID", "KIND", "QUEUES", "FUNCTIONS", "STATE", "ATTEMPTS", "ERROR"]
    assert [line.split()[:5] for line in lines[2:]] == [
        [pending, "queued", "ZQ_ORDERS", "Z_NOTIFY", "pending"],
        [failed, "queued", "ZQ_OTHER", "Z_NOTIFY", "failed"],
    ]

    # The failed LUW stays (exit 1); the pending one goes through, once.
    resent = run_cli(shared_system, store.path, "--resend", "--json")
    assert resent.returncode == 1, resent.stderr
    assert json.loads(resent.stdout) == {"sent": [pending], "failed": [failed], "pending": []}
    assert executions(sim) == {pending: 1}
    assert run_cli(shared_system, store.path, "--resend", "--include-failed").returncode == 0
    assert executions(sim) == {pending: 1, failed: 1}
    assert run_cli(shared_system, store.path, "--json").stdout == "[]\n"


def test_command_line_refuses_a_missing_store(shared_system, tmp_path):
    missing = run_cli(shared_system, tmp_path / "nothing.db")
    assert missing.returncode == 1
    assert "no such store" in missing.stderr
    assert not (tmp_path / "nothing.db").exists()
