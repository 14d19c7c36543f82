"""Lifetimes of connections and callers: a caller keeps its Quillfen alive,
survives its close and reconnect, and objects left for the interpreter to
collect at exit, in any order, end the process cleanly."""

import gc
import itertools
import subprocess
import sys
import textwrap

import pytest

import quillfen
from conftest import LOGON, ROOT, SECRET_LOGON, SECRET_USERS, load


@pytest.fixture(autouse=True)
def system(sim):
    load(sim, users=SECRET_USERS)


def works(caller):
    return len(caller.call("STFC_STRUCTURE")["RFCTABLE"]) == 1


@pytest.mark.parametrize("order", list(itertools.permutations(["connection", "first", "second"])))
def test_connection_closes_once_when_its_last_holder_goes(sim, order):
    held = {"connection": quillfen.Quillfen(**SECRET_LOGON)}
    held["first"] = quillfen.SapFunctionCaller(held["connection"])
    held["second"] = quillfen.SapFunctionCaller(held["connection"])
    for name in order:
        del held[name]
        gc.collect()
        alive = held.keys() - {"connection"}
        assert sim.live("connection") == (1 if held else 0)
        assert all(works(held[caller]) for caller in alive)
    assert sim.calls("RfcCloseConnection") == 1


def test_caller_over_a_dropped_connection_follows_its_close_and_reconnect(sim):
    connection = quillfen.Quillfen(**SECRET_LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    connection.close_connection()
    del connection
    gc.collect()
    assert caller.call("STFC_STRUCTURE") == {}
    assert caller.get_table_metadata("SCARR") == []
    assert sim.live("connection") == 0
    assert sim.calls("RfcGetFunctionDesc") == 0


def test_callers_over_a_connection_that_reconnects_again_and_again(sim):
    connection = quillfen.Quillfen(**SECRET_LOGON)
    callers = [quillfen.SapFunctionCaller(connection) for _ in range(3)]
    for _ in range(20):
        assert connection.connect(**SECRET_LOGON) is True
        assert all(works(caller) for caller in callers)
        connection.close_connection()
        assert all(caller.call("STFC_STRUCTURE") == {} for caller in callers)
    del connection
    gc.collect()
    assert sim.live("connection") == 0
    assert sim.calls("RfcOpenConnection") == 21


EXIT_SCRIPTS = {
    "connection before caller": """
        conn = quillfen.Quillfen(**LOGON)
        caller = quillfen.SapFunctionCaller(conn)
        caller.call("STFC_STRUCTURE")
    """,
    "caller only, over a dropped connection": """
        caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**LOGON))
        caller.call("STFC_STRUCTURE")
    """,
    "callers defined before the connection they hold": """
        first = second = None
        conn = quillfen.Quillfen(**LOGON)
        first, second = quillfen.SapFunctionCaller(conn), quillfen.SapFunctionCaller(conn)
        del conn
    """,
    "objects in a reference cycle": """
        conn = quillfen.Quillfen(**LOGON)
        cycle = [quillfen.SapFunctionCaller(conn), conn, quillfen.SapFunctionCaller(None)]
        cycle.append(cycle)
        del conn, cycle
    """,
    "closed, unconnected and None connections": """
        closed = quillfen.Quillfen(**LOGON)
        closed.close_connection()
        callers = [quillfen.SapFunctionCaller(c) for c in (closed, quillfen.Quillfen(), None)]
    """,
    "held by a module attribute and a class": """
        import types
        holder = types.ModuleType("holder")
        sys.modules["holder"] = holder
        holder.conn = quillfen.Quillfen(**LOGON)
        class Keeper:
            caller = quillfen.SapFunctionCaller(holder.conn)
    """,
    "a daemon thread still calling": """
        import threading
        conn = quillfen.Quillfen(**LOGON)
        def loop(caller=quillfen.SapFunctionCaller(conn)):
            while True:
                caller.call("STFC_STRUCTURE")
        started = threading.Event()
        threading.Thread(target=lambda: (started.set(), loop()), daemon=True).start()
        started.wait()
    """,
    "a daemon thread calling with a timeout": """
        import threading
        conn = quillfen.Quillfen(**LOGON)
        conn.timeout = 60
        def loop(caller=quillfen.SapFunctionCaller(conn)):
            while True:
                caller.call("STFC_STRUCTURE")
        started = threading.Event()
        threading.Thread(target=lambda: (started.set(), loop()), daemon=True).start()
        started.wait()
    """,
    "a daemon thread reading a table": """
        import threading
        caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**LOGON))
        def loop():
            while True:
                caller.read_table("SFLIGHT", batch_rows=5).to_pylist()
        started = threading.Event()
        threading.Thread(target=lambda: (started.set(), loop()), daemon=True).start()
        started.wait()
    """,
    "a caller built in a finalizer at exit": """
        class Late:
            def __del__(self):
                late = quillfen.SapFunctionCaller(quillfen.Quillfen(**LOGON))
                late.call("STFC_STRUCTURE")
        late = Late()
        conn = quillfen.Quillfen(**LOGON)
    """,
}


@pytest.mark.parametrize("script", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_objects_left_at_interpreter_exit(script):
    program = (
        "import sys\n"
        f"sys.path.insert(0, {str(ROOT / 'rfcsim' / 'python')!r})\n"
        "import quillfen\n"
        f"LOGON = {LOGON!r}\n" + textwrap.dedent(script) + "print('end of script', flush=True)\n"
    )
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, "end of script\n", "")


UNINITIALISED = {
    "Quillfen.check_connection": "quillfen.Quillfen.__new__(quillfen.Quillfen).check_connection()",
    "Quillfen.connect": "quillfen.Quillfen.__new__(quillfen.Quillfen).connect(**LOGON)",
    "Quillfen.close_connection": "quillfen.Quillfen.__new__(quillfen.Quillfen).close_connection()",
    "SapFunctionCaller over it": "quillfen.SapFunctionCaller(quillfen.Quillfen.__new__(quillfen.Quillfen))",
    "SapFunctionCaller.call": "quillfen.SapFunctionCaller.__new__(quillfen.SapFunctionCaller).call('STFC_STRUCTURE')",
    "SapFunctionCaller.get_table_metadata": (
        "quillfen.SapFunctionCaller.__new__(quillfen.SapFunctionCaller).get_table_metadata('SCARR')"
    ),
}


@pytest.mark.parametrize("statement", UNINITIALISED.values(), ids=UNINITIALISED.keys())
def test_instance_made_without_init_is_refused(statement):
    # In a child process: before this was refused, such calls read
    # uninitialised memory as the native object, and hung or crashed.
    program = (
        f"import quillfen\nLOGON = {LOGON!r}\ntry:\n    {statement}\nexcept TypeError as error:\n    print(error)\n"
    )
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.endswith(".__init__() was not called\n")
