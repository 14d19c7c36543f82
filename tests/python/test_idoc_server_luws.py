"""IDocs received exactly once: a server with a LuwStore commits what its IDoc handler writes
through context.transaction with the LUW, so that ABAP's resend of a LUW, and a server killed
at any point of one, leave each IDoc handled once."""

import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import quillfen
from quillfen import idoc
from rfcsim import idoc_tables

PROGRAM = "QUILLFEN_IDOC_LUW"
TID = "0A0B0C0D0E0F101112131415"
ORDERS = [
    ({"DOCNUM": "1"}, [("Z1HEAD", {"ORDER_ID": "4711"}), ("Z1ITEM", {"POSITION": "10"})]),
    ({"DOCNUM": "2"}, [("Z1HEAD", {"ORDER_ID": "4712"}), ("Z1ITEM", {"POSITION": "10"}), ("Z1ITEM", {})]),
]


def orders(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT tid, docnum, order_id, items FROM orders ORDER BY docnum").fetchall()


@pytest.fixture
def receiver(sim, conn, tmp_path):
    """A server with a LuwStore whose IDoc handler writes each order in the LUW's transaction."""
    idoc.IDocType.forget()
    path = tmp_path / "inbox.db"
    store = quillfen.LuwStore(path)
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE orders (tid TEXT, docnum TEXT, order_id TEXT, items INTEGER)")
    server = quillfen.Server(program_id=PROGRAM, gwhost="localhost", gwserv="sapgw00", repository=conn, luws=store)
    failures = []

    @server.idocs("ZQF_ORDERS")
    def on_orders(docs, context):
        for doc in docs:
            row = (context.tid, doc.control.DOCNUM, doc.segments("Z1HEAD")[0].ORDER_ID, len(doc.segments("Z1ITEM")))
            context.transaction.execute("INSERT INTO orders VALUES (?, ?, ?, ?)", row)
        if failures:
            raise RuntimeError(failures.pop())

    server.start()
    yield server, path, failures
    server.stop(timeout=0)
    idoc.IDocType.forget()


def send(sim):
    sim.wait_listening(PROGRAM)
    return sim.send_luw(PROGRAM, TID, [("IDOC_INBOUND_ASYNCHRONOUS", idoc_tables("ZQF_ORDERS01", ORDERS))], timeout=10)


def test_abaps_resend_of_a_luw_of_idocs_is_refused_as_executed(sim, receiver):
    _, path, _ = receiver
    assert send(sim) == {"ok": True}
    assert send(sim) == {"executed_before": True}
    assert orders(path) == [(TID, "1", "4711", 1), (TID, "2", "4712", 2)]


def test_a_handler_that_raises_rolls_back_what_it_wrote_and_the_resend_writes_it_once(sim, receiver):
    _, path, failures = receiver
    failures.append("the warehouse is closed")
    assert "the warehouse is closed" in send(sim)["system_failure"]
    assert orders(path) == []
    assert send(sim) == {"ok": True}
    assert orders(path) == [(TID, "1", "4711", 1), (TID, "2", "4712", 2)]


CHILD = textwrap.dedent(
    """
    import os, signal, sqlite3, sys
    sys.path.insert(0, sys.argv[3])
    import quillfen, rfcsim

    path, point = sys.argv[1], sys.argv[2]
    sim = rfcsim.Simulator()
    store = quillfen.LuwStore(path)
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE IF NOT EXISTS orders (tid TEXT, docnum TEXT, order_id TEXT)")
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

    @server.idocs("ZQF_ORDERS")
    def on_orders(docs, context):
        for doc in docs:
            row = (context.tid, doc.control.DOCNUM, doc.segments("Z1HEAD")[0].ORDER_ID)
            context.transaction.execute("INSERT INTO orders VALUES (?, ?, ?)", row)
            if point == "inside the handler":
                die()

    server.start(1)
    sim.wait_listening("P")
    tables = rfcsim.idoc_tables("ZQF_ORDERS01", [
        ({"DOCNUM": "1"}, [("Z1HEAD", {"ORDER_ID": "4711"}), ("Z1ITEM", {})]),
        ({"DOCNUM": "2"}, [("Z1HEAD", {"ORDER_ID": "4712"}), ("Z1ITEM", {})]),
    ])
    luw = [("IDOC_INBOUND_ASYNCHRONOUS", tables)]
    print(sim.send_luw("P", "0A0B0C0D0E0F101112131415", luw, timeout=10), flush=True)
    server.stop()
    """
)


def run_server(path, point):
    rfcsim_python = os.path.join(os.path.dirname(__file__), "..", "..", "rfcsim", "python")
    return subprocess.run(
        [sys.executable, "-c", CHILD, str(path), point, rfcsim_python], capture_output=True, text=True, timeout=60
    )


@pytest.mark.parametrize("point", ["inside the handler", "before commit", "after commit"])
def test_a_server_killed_in_a_luw_of_idocs_then_abaps_resend_handles_each_idoc_once(tmp_path, point):
    path = tmp_path / "inbox.db"
    killed = run_server(path, point)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    resent = run_server(path, "resend")
    assert resent.returncode == 0, resent.stderr
    expected = "{'executed_before': True}" if point == "after commit" else "{'ok': True}"
    assert resent.stdout.strip() == expected
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT tid, docnum, order_id FROM orders ORDER BY docnum").fetchall()
    assert rows == [(TID, "1", "4711"), (TID, "2", "4712")]
