"""LUWs that SAP sends to a quillfen.Server: with a LuwStore each runs once, what its handlers write
through context.transaction commits with it, and a server killed at any point leaves both or neither.

The ABAP side is the stand-in's rfcsim_send_luw (tRFC, qRFC, bgRFC units) and rfcsim_confirm_luw.
"""

import logging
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

PROGRAM = "QUILLFEN_LUWS"
TID = "0A0B0C0D0E0F101112131415"
UNIT = "00112233445566778899AABBCCDDEEFF"
KINDS = {
    "tRFC": (TID, "transactional", [], "transactional", ""),
    "qRFC": (TID, "queued", ["ZQ_IN"], "queued", ""),
    "bgRFC T": (UNIT, "background_unit", [], "background_unit", "T"),
    "bgRFC Q": (UNIT, "background_unit", ["ZQ_A"], "background_unit", "Q"),
}


def orders(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT tid, a FROM orders ORDER BY rowid").fetchall()


class Receiver:
    """A server on a store whose handler of Z_PY_ADD writes an order through the LUW's transaction."""

    def __init__(self, sim, path, luws="store", workers=1):
        self.sim = sim
        self.path = path
        self.store = quillfen.LuwStore(path) if luws == "store" else luws
        with sqlite3.connect(path) as db:
            db.execute("CREATE TABLE IF NOT EXISTS orders (tid TEXT, a TEXT)")
        self.connection = quillfen.Quillfen(**LOGON)
        self.server = quillfen.Server(
            program_id=PROGRAM, gwhost="localhost", gwserv="sapgw00", repository=self.connection, luws=self.store
        )
        self.contexts = []
        self.fail_on = None  # a value of A whose call raises
        self.hold = None  # an event the handler waits for
        self.server.function("Z_PY_ADD")(self.add)
        self.server.start(workers)
        sim.wait_listening(PROGRAM, workers)

    def add(self, A, B, context):
        self.contexts.append(context)
        if context.transaction is not None:
            context.transaction.execute("INSERT INTO orders VALUES (?, ?)", (context.tid, A))
        if self.hold is not None:
            self.hold.wait(10)
        if self.fail_on == A:
            raise ValueError(f"A is {A}")
        return {"RESULT": int(A) + int(B)}

    def send(self, kind, calls, luw_id=None):
        luw_id_default, recorded_kind, queues, _, _ = KINDS[kind]
        return self.sim.send_luw(
            PROGRAM,
            luw_id or luw_id_default,
            [("Z_PY_ADD", {"A": a, "B": 1}) for a in calls],
            kind=recorded_kind,
            queues=queues,
            timeout=10,
        )

    def close(self):
        self.server.stop()
        self.connection.close_connection()


@pytest.fixture
def receiver(sim, tmp_path):
    made = []

    def make(**options):
        made.append(Receiver(sim, tmp_path / "inbox.db", **options))
        return made[-1]

    yield make
    for one in made:
        one.close()


@pytest.mark.parametrize("calls", [[1], [1, 2]])
@pytest.mark.parametrize("kind", KINDS)
def test_luw_runs_once_and_its_writes_commit_with_it(receiver, kind, calls):
    server = receiver()
    luw_id, _, _, call_type, unit_type = KINDS[kind]
    assert server.send(kind, calls) == {"ok": True}
    assert server.send(kind, calls) == {"executed_before": True}
    assert orders(server.path) == [(luw_id, str(a)) for a in calls]
    assert [(c.call_type, c.tid, c.unit_type) for c in server.contexts] == [(call_type, luw_id, unit_type)] * len(calls)
    assert server.store.state(luw_id, unit_type) == "committed"
    assert server.server.luw_stats == quillfen.LuwStats(received=2, executed=1, duplicates=1, rolled_back=0)

    # Confirmed, the store forgets it: SAP would not send that ID again.
    assert server.sim.confirm_luw(PROGRAM, luw_id) == {"ok": True}
    assert server.store.state(luw_id, unit_type) == "not_found"


def test_synchronous_call_has_no_luw(receiver, sim):
    server = receiver()
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2) == {"RESULT": "3"}
    [context] = server.contexts
    assert (context.call_type, context.tid, context.transaction) == ("synchronous", None, None)


def test_handler_that_raises_rolls_the_luw_back_and_a_resend_runs_it(receiver):
    server = receiver()
    server.fail_on = "2"
    answer = server.send("tRFC", [1, 2, 3])
    assert "A is 2" in answer["system_failure"]
    # The first call's write went with the rollback; the third call never ran.
    assert orders(server.path) == []
    assert len(server.contexts) == 2
    assert server.store.state(TID, "") == "rolled_back"
    assert server.server.luw_stats.rolled_back == 1

    server.fail_on = None
    assert server.send("tRFC", [1, 2, 3]) == {"ok": True}
    assert orders(server.path) == [(TID, "1"), (TID, "2"), (TID, "3")]


def test_luw_being_executed_is_refused_to_a_second_worker(receiver, sim):
    server = receiver(workers=2)
    server.hold = threading.Event()
    first = {}
    sending = threading.Thread(target=lambda: first.update(server.send("tRFC", [1])))
    sending.start()
    while not server.contexts:
        threading.Event().wait(0.01)
    second = server.send("tRFC", [1])
    server.hold.set()
    sending.join()
    assert first == {"ok": True}
    # The SDK's handlers give SAP a code, not a text: SM58 shows that the check failed.
    assert "check of LUW" in second["system_failure"]
    assert orders(server.path) == [(TID, "1")]


def test_without_a_store_luws_run_each_time_they_come(receiver, caplog):
    with caplog.at_level(logging.INFO, logger="quillfen.server"):
        server = receiver(luws=None)
    assert "runs again" in caplog.text
    assert server.send("tRFC", [1]) == {"ok": True}
    assert server.send("tRFC", [1]) == {"ok": True}
    assert [(c.tid, c.transaction) for c in server.contexts] == [(TID, None), (TID, None)]
    assert server.server.luw_stats == quillfen.LuwStats(received=2, executed=2)


def test_a_store_is_anything_with_the_receivers_methods(sim, tmp_path):
    with pytest.raises(TypeError, match="check"):
        quillfen.Server(program_id=PROGRAM, gwhost="localhost", gwserv="sapgw00", luws=object())


# ---- a server killed at each point; a new one gets SAP's resend ----

CHILD = textwrap.dedent(
    """
    import os, signal, sqlite3, sys
    sys.path.insert(0, sys.argv[3])
    import quillfen, rfcsim

    path, point = sys.argv[1], sys.argv[2]
    sim = rfcsim.Simulator()
    store = quillfen.LuwStore(path)
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE IF NOT EXISTS orders (tid TEXT, a TEXT)")
    die = lambda: os.kill(os.getpid(), signal.SIGKILL)
    commit = store.commit
    def committing(*args):
        if point == "before commit":
            die()
        commit(*args)
        if point == "after commit":
            die()
    store.commit = committing
    connection = quillfen.Quillfen(user="DEVELOPER", passwd="developer", ashost="localhost", sysnr="00")
    server = quillfen.Server(program_id="P", gwhost="localhost", gwserv="sapgw00", repository=connection, luws=store)

    @server.function("Z_PY_ADD")
    def add(A, B, context):
        context.transaction.execute("INSERT INTO orders VALUES (?, ?)", (context.tid, A))
        if point == "inside the handler":
            die()
        return {"RESULT": 0}

    server.start(1)
    sim.wait_listening("P")
    print(sim.send_luw("P", "0A0B0C0D0E0F101112131415", [("Z_PY_ADD", {"A": 7, "B": 1})], timeout=10), flush=True)
    server.stop()
    """
)


def run_server(path, point):
    rfcsim_python = os.path.join(os.path.dirname(__file__), "..", "..", "rfcsim", "python")
    return subprocess.run(
        [sys.executable, "-c", CHILD, str(path), point, rfcsim_python], capture_output=True, text=True, timeout=60
    )


@pytest.mark.parametrize("point", ["inside the handler", "before commit", "after commit"])
def test_server_killed_then_abaps_resend_commits_once(tmp_path, point):
    path = tmp_path / "inbox.db"
    killed = run_server(path, point)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    resent = run_server(path, "resend")
    assert resent.returncode == 0, resent.stderr
    expected = "{'executed_before': True}" if point == "after commit" else "{'ok': True}"
    assert resent.stdout.strip() == expected
    assert orders(path) == [(TID, "7")]
