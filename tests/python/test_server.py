"""quillfen.Server: ABAP calls function modules implemented in Python.

The stand-in plays the ABAP side: sim.call_function(program, function, ...) is a
CALL FUNCTION ... DESTINATION and raises what ABAP would get instead of the exports.
"""

import datetime
import decimal
import json
import logging
import pickle
import signal
import subprocess
import sys
import threading
import time

import pytest

import quillfen
from conftest import ROOT
from rfcsim import AbapException, AbapMessage, Caller, CommunicationFailure, RfcRc, SystemFailure

PROGRAM = "QUILLFEN_TEST"
GATEWAY = {"program_id": PROGRAM, "gwhost": "localhost", "gwserv": "sapgw00"}


@pytest.fixture
def make_server(sim, conn):
    """Servers on the simulated gateway, with the test's connection as repository;
    each is stopped at the end, and leaves no registration and no misuse behind."""
    made = []

    def make(**options):
        server = quillfen.Server(**GATEWAY, repository=conn, **options)
        made.append(server)
        return server

    yield make
    for server in made:
        server.stop(timeout=0)
    assert sim.live("registration") == 0
    assert sim.misuse() == 0


def started(sim, server, workers=1):
    server.start(workers)
    sim.wait_listening(PROGRAM, workers)
    return server


def wait_for(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.005)


def counted(server, stats):
    """The stats are counted once the answer has gone to ABAP, just after the caller has it."""
    wait_for(lambda: server.stats == stats, f"stats {stats} (now {server.stats})")


def in_thread(work):
    outcome = []

    def run():
        try:
            outcome.append(work())
        except Exception as error:  # noqa: BLE001 - the outcome is checked by the test
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


# ---- values both ways ----

SCALARS = [
    # type, sent by ABAP, seen by the handler (as invoke returns it), returned by the handler, got by ABAP
    ("CHAR", "abc", "abc", "xyz  ", "xyz"),
    ("NUM", "42", "00000042", 7, "00000007"),
    ("DATE", "20240229", "20240229", datetime.date(2025, 1, 10), "20250110"),
    ("TIME", "235959", "235959", datetime.time(8, 30), "083000"),
    ("BCD", "-12.5", "-12.50", decimal.Decimal("1234.56"), "1234.56"),
    ("FLOAT", "1.5", "1.5000000000000000E+00", 0.25, "2.5000000000000000E-01"),
    ("INT", "-2147483648", "-2147483648", 2147483647, "2147483647"),
    ("INT2", "-32768", "-32768", 32767, "32767"),
    ("INT1", "255", "255", 0, "0"),
    ("INT8", "-9223372036854775808", "-9223372036854775808", 2**63 - 1, "9223372036854775807"),
    ("BYTE", "00FF10", "00FF1000", b"\x01\x02", "01020000"),
    ("STRING", " tab\tand\nline ", " tab\tand\nline ", "back \u00e4\u20ac ", "back \u00e4\u20ac "),
    ("XSTRING", "00FF", "00FF", b"\x00\xab", "00AB"),
]


def test_every_scalar_type_reaches_the_handler_as_invoke_returns_it_and_goes_back_as_invoke_sends_it(sim, make_server):
    server = make_server()
    seen = {}

    @server.function("Z_PY_TYPES")
    def types(**imports):
        seen.update(imports)
        return {f"E_{kind}": back for kind, _, _, back, _ in SCALARS}

    started(sim, server)
    exports = sim.call_function(PROGRAM, "Z_PY_TYPES", imports={f"I_{kind}": sent for kind, sent, *_ in SCALARS})
    for kind, _, in_handler, _, in_abap in SCALARS:
        assert seen[f"I_{kind}"] == in_handler, kind
        assert exports[f"E_{kind}"] == in_abap, kind
    counted(server, {"Z_PY_TYPES": quillfen.FunctionStats(served=1)})


def test_structures_tables_and_changing_go_both_ways_and_what_the_handler_leaves_out_keeps_its_value(sim, make_server):
    server = make_server()
    seen = {}

    @server.function("Z_PY_ORDER")
    def order(HEADER, STATUS, ITEMS):
        seen.update(HEADER=HEADER, STATUS=STATUS, ITEMS=ITEMS)
        return {
            "STATUS": "DONE",
            "TOTAL": "30.00",
            "CONFIRMATION": {"ORDERID": HEADER["ORDERID"], "LINES": len(ITEMS), "TAGS": [{"TAG": "RUSH"}]},
            # The first row is written over field by field; the third is new.
            "ITEMS": [{"PRICE": "10.00"}, {"NOTE": "second"}, {"ITEMNO": 3, "MATERIAL": "M-03"}],
        }

    started(sim, server)
    exports = sim.call_function(
        PROGRAM,
        "Z_PY_ORDER",
        HEADER={"ORDERID": "4711", "CUSTOMER": "ACME", "ORDERDATE": "20250110"},
        STATUS="NEW",
        ITEMS=[{"ITEMNO": "1", "MATERIAL": "M-01", "QUANTITY": "1.5"}, {"ITEMNO": "2", "NOTE": "first"}],
    )
    assert seen["HEADER"] == {"ORDERID": "0000004711", "CUSTOMER": "ACME", "ORDERDATE": "20250110", "CURRENCY": ""}
    assert seen["STATUS"] == "NEW"
    assert [row["QUANTITY"] for row in seen["ITEMS"]] == ["1.500", "0.000"]
    assert exports["STATUS"] == "DONE"
    assert exports["TOTAL"] == "30.00"
    assert exports["CONFIRMATION"] == {"ORDERID": "0000004711", "LINES": "2", "TAGS": [{"TAG": "RUSH"}]}
    items = exports["ITEMS"]
    assert [(row["ITEMNO"], row["MATERIAL"], row["PRICE"], row["NOTE"]) for row in items] == [
        ("000001", "M-01", "10.00", ""),
        ("000002", "", "0.00", "second"),
        ("000003", "M-03", "0.00", ""),
    ]
    assert items[0]["QUANTITY"] == "1.500"
    # Not returned: the initial value.
    assert exports["RETURN"]["TYPE"] == ""


def test_a_declared_interface_in_describe_function_form_serves_like_the_repository_one(sim, make_server, caller):
    server = make_server()
    description = caller.describe_function("Z_PY_ORDER")
    # describe_function gives the decimals of fields, not of parameters.
    total = next(parameter for parameter in description if parameter["name"] == "TOTAL")
    total["decimals"] = "2"

    @server.function("Z_PY_DECLARED", description, exceptions={"EMPTY": "No items"})
    def declared(HEADER, STATUS, ITEMS):
        if not ITEMS:
            raise quillfen.AbapApplicationError("EMPTY", "No items")
        return {"TOTAL": sum(float(row["QUANTITY"]) for row in ITEMS), "ITEMS": ITEMS}

    started(sim, server)
    exports = sim.call_function(
        PROGRAM, "Z_PY_DECLARED", HEADER={"ORDERID": "1"}, ITEMS=[{"QUANTITY": "1.25"}, {"QUANTITY": "2"}]
    )
    assert exports["TOTAL"] == "3.25"
    assert [row["QUANTITY"] for row in exports["ITEMS"]] == ["1.250", "2.000"]
    with pytest.raises(AbapException) as raised:
        sim.call_function(PROGRAM, "Z_PY_DECLARED", HEADER={"ORDERID": "2"})
    assert (raised.value.key, raised.value.message) == ("EMPTY", "No items")


def test_a_short_declaration_with_nested_types(sim, make_server):
    server = make_server()
    description = [
        {"name": "WHO", "type": "CHAR", "length": 12},
        {"name": "AMOUNT", "type": "BCD", "length": 6, "decimals": 2, "direction": "CHANGING"},
        {
            "name": "LINES",
            "type": "TABLE",
            "fields": [
                {"name": "ID", "type": "INT8"},
                {"name": "WHERE", "type": "STRUCTURE", "fields": [{"name": "CITY", "type": "STRING"}]},
            ],
        },
        {"name": "GREETING", "type": "STRING", "direction": "EXPORT"},
    ]

    @server.function("Z_PY_SHORT", description)
    def short(WHO, AMOUNT, LINES):
        cities = ",".join(line["WHERE"]["CITY"] for line in LINES)
        return {"GREETING": f"hello {WHO} from {cities}", "AMOUNT": f"{float(AMOUNT) * 2:.2f}"}

    started(sim, server)
    exports = sim.call_function(
        PROGRAM, "Z_PY_SHORT", WHO="ada", AMOUNT="1.10", LINES=[{"ID": "1", "WHERE": {"CITY": "Bonn"}}]
    )
    assert exports["GREETING"] == "hello ada from Bonn"
    assert exports["AMOUNT"] == "2.20"


@pytest.mark.parametrize(
    ("description", "says"),
    [
        ([{"name": "A", "type": "CHR", "length": 1}], "unknown type 'CHR'"),
        ([{"name": "A", "type": "CHAR"}], "a CHAR needs a length"),
        ([{"name": "A", "type": "INT", "direction": "INPUT"}], "unknown direction 'INPUT'"),
        ([{"type": "INT"}], "needs a name and a type"),
        ([{"name": "P", "parameter_type": "RFCTYPE_BCD", "nucLength": "6"}], "BCD parameter P needs its decimals"),
    ],
)
def test_a_declaration_that_cannot_be_built_is_refused_when_decorating(make_server, description, says):
    server = make_server()
    with pytest.raises(ValueError, match=says):
        server.function("Z_PY_BAD", description)(lambda **_: {})


# ---- what ABAP gets ----


def nested_invoke(conn):
    quillfen.SapFunctionCaller(conn).invoke("RFCSIM_RAISE")


ERRORS = [
    # what the handler raises, what ABAP gets, what it says
    (lambda conn: quillfen.AbapApplicationError("NEGATIVE", "B is negative"), AbapException, "NEGATIVE: B is negative"),
    (nested_invoke, AbapException, "NOT_AUTHORIZED"),
    (
        lambda conn: quillfen.AbapMessage("ZPY", "E", 42, "7", text="Limit exceeded"),
        AbapMessage,
        "ZPY E 042: Limit exceeded",
    ),
    (lambda conn: ValueError("bad value\nsecond line"), SystemFailure, "ValueError: bad value"),
    (lambda conn: KeyError("B"), SystemFailure, "KeyError: 'B'"),
]


@pytest.mark.parametrize(("make_error", "abap_gets", "says"), ERRORS)
def test_each_kind_of_error_reaches_abap_and_the_server_goes_on(
    sim, conn, make_server, caplog, make_error, abap_gets, says
):
    server = make_server()

    @server.function("Z_PY_ADD")
    def add(A, B):
        if B == "0":
            error = make_error(conn)
            if error is not None:
                raise error
        return {"RESULT": int(A) + int(B)}

    started(sim, server)
    with caplog.at_level(logging.INFO, logger="quillfen.server"), pytest.raises(abap_gets) as raised:
        sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=0)
    assert str(raised.value).startswith(says)
    assert "Traceback" not in str(raised.value)
    if abap_gets is AbapMessage:
        assert (raised.value.message_class, raised.value.type, raised.value.number, raised.value.v1) == (
            "ZPY",
            "E",
            "042",
            "7",
        )
    if abap_gets is SystemFailure:
        # The traceback goes to the log, never to ABAP.
        assert any(record.exc_info and record.levelno == logging.ERROR for record in caplog.records)
    # An ABAP message or a failure closes the registration: the worker registers again.
    sim.wait_listening(PROGRAM)
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2) == {"RESULT": "3"}
    counted(server, {"Z_PY_ADD": quillfen.FunctionStats(served=1, failed=1)})


class Unprintable:
    def __str__(self):
        raise ValueError("no text for this value")


@pytest.mark.parametrize(
    ("returned", "says"),
    [
        ({"NOPE": 1}, "Function module Z_PY_ADD has no parameter NOPE"),
        ({"RESULT": "three"}, "Failed to set parameter: RESULT"),
        ({"RESULT": [{"X": 1}]}, "RESULT is a single value"),
        ({"A": 1}, "A is an IMPORT parameter of Z_PY_ADD"),
        (42, "TypeError: the handler of Z_PY_ADD returned an int, not a dict"),
        ({"RESULT": Unprintable()}, "ValueError: no text for this value"),
    ],
)
def test_a_handler_that_returns_what_the_interface_refuses_is_system_failure(sim, make_server, returned, says):
    server = make_server()
    server.function("Z_PY_ADD")(lambda A, B: returned)
    started(sim, server)
    with pytest.raises(SystemFailure) as raised:
        sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2)
    assert says in raised.value.text
    parts = raised.value.text.split(": ")
    assert len(parts) == len(set(parts)), "the text does not repeat itself"
    counted(server, {"Z_PY_ADD": quillfen.FunctionStats(failed=1)})


def test_a_function_without_a_handler_is_system_failure_and_the_server_goes_on(sim, conn, make_server):
    server = make_server()
    server.function("Z_PY_ADD")(lambda A, B: {"RESULT": 3})
    # Installed for the whole process by another server, without a handler here.
    other = quillfen.Server(program_id="OTHER", gwhost="localhost", gwserv="sapgw00", repository=conn)
    other.function("Z_PY_TYPES")(lambda **_: {})
    started(sim, server)
    with pytest.raises(SystemFailure, match='Function module "STFC_CONNECTION" not found'):
        sim.call_function(PROGRAM, "STFC_CONNECTION", REQUTEXT="hello")
    # Each closes the registration, until the worker has registered again.
    sim.wait_listening(PROGRAM)
    with pytest.raises(SystemFailure, match=f"{PROGRAM} has no handler for Z_PY_TYPES"):
        sim.call_function(PROGRAM, "Z_PY_TYPES")
    sim.wait_listening(PROGRAM)
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2) == {"RESULT": "3"}


# ---- workers ----


@pytest.mark.parametrize("workers", [2, 4])
def test_n_workers_serve_n_slow_calls_at_once(sim, make_server, workers):
    server = make_server()
    # Every handler waits until all of them run: calls served one after another break the barrier.
    together = threading.Barrier(workers, timeout=20)
    busy = []

    @server.function("Z_PY_ADD")
    def add(A, B):
        busy.append(sim.listening(PROGRAM))
        together.wait()
        return {"RESULT": int(A) + int(B)}

    started(sim, server, workers)
    assert sim.registrations(PROGRAM) == workers
    calls = [
        in_thread(lambda i=i: sim.call_function(PROGRAM, "Z_PY_ADD", A=i, B=1, timeout=20)) for i in range(workers)
    ]
    for thread, _ in calls:
        thread.join()
    assert [outcome for _, outcome in calls] == [[{"RESULT": str(i + 1)}] for i in range(workers)]
    # The last handler to start saw no registration left listening: all were busy at once.
    assert min(busy) == 0


# ---- the gateway ----


def test_a_worker_registers_again_after_a_drop_with_a_growing_pause(sim, make_server, caplog):
    server = make_server()
    server.function("Z_PY_ADD")(lambda A, B: {"RESULT": int(A) + int(B)})
    started(sim, server)
    registered = sim.calls("RfcRegisterServer")
    sim.fail("RfcRegisterServer", nth=1, rc=RfcRc.COMMUNICATION_FAILURE)
    sim.fail("RfcRegisterServer", nth=2, rc=RfcRc.COMMUNICATION_FAILURE)
    with caplog.at_level(logging.INFO, logger="quillfen.server"):
        sim.fail("RfcListenAndDispatch", nth=1, rc=RfcRc.COMMUNICATION_FAILURE)
        wait_for(lambda: sim.calls("RfcRegisterServer") == registered + 3, "three attempts to register again")
        sim.wait_listening(PROGRAM)
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=2, B=2) == {"RESULT": "4"}
    messages = [record.getMessage() for record in caplog.records]
    assert any("connection to the gateway lost" in message for message in messages)
    pauses = [message.split("next attempt in ")[1] for message in messages if "next attempt in" in message]
    assert pauses == ["0.5 s", "1.0 s"]
    assert any(message.endswith("registered again") for message in messages)


def test_a_worker_registers_again_after_the_gateway_restarts(sim, make_server):
    server = make_server()
    server.function("Z_PY_ADD")(lambda A, B: {"RESULT": int(A) + int(B)})
    started(sim, server, workers=2)
    registered = sim.calls("RfcRegisterServer")
    assert sim.restart_gateway() == 2
    # The gateway takes new registrations at once: count attempts, not registrations in between.
    wait_for(lambda: sim.calls("RfcRegisterServer") >= registered + 2, "both workers to register again")
    sim.wait_listening(PROGRAM, 2)
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=2, B=3) == {"RESULT": "5"}


def test_a_registration_the_gateway_refuses_raises_and_leaves_nothing_registered(sim, conn):
    server = quillfen.Server(program_id=PROGRAM, gwhost="elsewhere", gwserv="sapgw00", repository=conn)
    with pytest.raises(quillfen.CommunicationError, match="not reached"):
        server.start(2)
    assert not server.running
    assert sim.live("registration") == 0


# ---- stopping ----


@pytest.mark.parametrize(
    ("grace", "abap_gets"),
    [(20.0, {"RESULT": "3"}), (0.0, SystemFailure("the server program is stopping"))],
    ids=["the call finishes", "the call is cut off"],
)
def test_stop_gives_a_call_in_progress_its_time_then_answers_it_and_drops_the_late_result(
    sim, make_server, caplog, grace, abap_gets
):
    server = make_server()
    entered, release = threading.Event(), threading.Event()

    @server.function("Z_PY_ADD")
    def add(A, B):
        entered.set()
        release.wait(20)
        return {"RESULT": int(A) + int(B)}

    started(sim, server)
    call, outcome = in_thread(lambda: sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2, timeout=20))
    assert entered.wait(20)
    with caplog.at_level(logging.INFO, logger="quillfen.server"):
        stopping, _ = in_thread(lambda: server.stop(grace))
        if grace:
            release.set()
        stopping.join()
        call.join()
        release.set()
        if not grace:
            wait_for(
                lambda: any("late result of Z_PY_ADD was dropped" in r.getMessage() for r in caplog.records),
                "the late result to be logged",
            )
    got = outcome[0]
    assert type(got) is type(abap_gets)
    assert str(got) == str(abap_gets)
    assert not server.running
    assert sim.live("registration") == 0


def test_serve_blocks_until_stop_and_the_context_manager_stops(sim, make_server):
    server = make_server()
    server.function("Z_PY_ADD")(lambda A, B: {"RESULT": 1})
    serving, outcome = in_thread(lambda: server.serve(workers=2))
    sim.wait_listening(PROGRAM, 2)
    assert serving.is_alive()
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=0, B=1) == {"RESULT": "1"}
    server.stop()
    serving.join()
    assert outcome == [None]
    assert sim.live("registration") == 0
    with server:
        started(sim, server)
    assert sim.live("registration") == 0


CTRL_C = """
import json, logging, os, signal, sys, threading
sys.path.insert(0, sys.argv[1])
import quillfen, rfcsim
sim = rfcsim.Simulator()
connection = quillfen.Quillfen(user="DEVELOPER", passwd="developer", ashost="localhost", sysnr="00")
server = quillfen.Server(program_id="CTRL_C", gwhost="localhost", gwserv="sapgw00", repository=connection)
entered, release = threading.Event(), threading.Event()

@server.function("Z_PY_ADD")
def add(A, B):
    entered.set()
    release.wait(float(sys.argv[2]))
    return {"RESULT": int(A) + int(B)}

answers = []
def abap():
    sim.wait_listening("CTRL_C")
    answers.append(sim.call_server("CTRL_C", "Z_PY_ADD", {"A": "1", "B": "2"}, timeout=30))
def interrupt():
    entered.wait(30)
    os.kill(os.getpid(), signal.SIGINT)
caller = threading.Thread(target=abap)
caller.start()
threading.Thread(target=interrupt).start()
try:
    server.serve(workers=2, stop_timeout=float(sys.argv[3]))
except KeyboardInterrupt:
    release.set()
    caller.join(30)  # ABAP has its answer when serve() returns; the thread that noted it may lag
    print(json.dumps({"interrupted": True, "answers": answers, "live": sim.live("registration")}))
"""


@pytest.mark.skipif(
    signal.getsignal(signal.SIGINT) is signal.SIG_IGN,
    reason="SIGINT is ignored in this process (started as a background job), and so in its children",
)
@pytest.mark.parametrize(
    ("handler_time", "stop_timeout", "abap_gets"),
    [(0.2, 20, {"exports": {"RESULT": "3"}}), (30, 0.2, {"system_failure": "the server program is stopping"})],
    ids=["the call finishes", "the call is cut off"],
)
def test_ctrl_c_stops_serve_with_a_call_in_progress(handler_time, stop_timeout, abap_gets):
    run = subprocess.run(
        [sys.executable, "-c", CTRL_C, str(ROOT / "rfcsim" / "python"), str(handler_time), str(stop_timeout)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"interrupted": True, "answers": [abap_gets], "live": 0}


# ---- who calls ----


def test_the_authorization_hook_sees_the_caller_and_refuses_before_the_handler_runs(sim, make_server, caplog):
    checked = []

    def authorize(context):
        checked.append(context)
        if context.user == "BOOM":
            raise RuntimeError("directory down")
        return context.user != "MALLORY"

    server = make_server(authorize=authorize)
    contexts = []

    @server.function("Z_PY_ADD")
    def add(A, B, context):
        contexts.append(context)
        return {"RESULT": int(A) + int(B)}

    started(sim, server)
    with pytest.raises(SystemFailure, match="User MALLORY is not authorized to call Z_PY_ADD"):
        sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2, caller=Caller(user="mallory"))
    # A refusal closes the registration, until the worker has registered again.
    sim.wait_listening(PROGRAM)
    with caplog.at_level(logging.ERROR, logger="quillfen.server"), pytest.raises(SystemFailure, match="directory"):
        sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2, caller=Caller(user="boom"))
    assert any(record.exc_info for record in caplog.records)
    assert contexts == []
    sim.wait_listening(PROGRAM)
    exports = sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2, caller=Caller(user="alice", client="800", language="D"))
    assert exports == {"RESULT": "3"}
    assert [(c.function, c.user, c.client, c.sysid) for c in checked] == [
        ("Z_PY_ADD", "MALLORY", "001", "SIM"),
        ("Z_PY_ADD", "BOOM", "001", "SIM"),
        ("Z_PY_ADD", "ALICE", "800", "SIM"),
    ]
    assert contexts == [quillfen.CallContext("Z_PY_ADD", "ALICE", "800", "SIM", "D", "synchronous", False)]
    counted(server, {"Z_PY_ADD": quillfen.FunctionStats(served=1, refused=2)})


# ---- arguments ----


@pytest.mark.parametrize(
    ("arguments", "error", "says"),
    [
        ({"program_id": PROGRAM, "gwhost": "localhost"}, ValueError, "program_id, gwhost and gwserv, or dest"),
        ({**GATEWAY, "gwsrv": "sapgw00"}, TypeError, "unexpected keyword argument 'gwsrv'"),
        ({**GATEWAY, "listen_timeout": 0}, ValueError, "listen_timeout"),
    ],
)
def test_wrong_server_arguments_are_refused(arguments, error, says):
    with pytest.raises(error, match=says):
        quillfen.Server(**arguments)


def test_a_function_needs_a_repository_or_a_description(sim):
    server = quillfen.Server(**GATEWAY)
    with pytest.raises(ValueError, match="needs the function's description"):
        server.function("Z_PY_ADD")(lambda A, B: {})


def test_the_repr_names_the_registration_without_other_parameters(sim):
    server = quillfen.Server(**GATEWAY, snc_myname="p:CN=secret-name")
    assert repr(server) == (f"<quillfen.Server program_id='{PROGRAM}' gwhost='localhost' gwserv='sapgw00' stopped>")


def test_an_abap_message_pickles_with_its_fields():
    message = quillfen.AbapMessage("ZPY", "E", 7, "a", "b", text="Limit exceeded")
    again = pickle.loads(pickle.dumps(message))
    assert (again.abap_msg_class, again.abap_msg_type, again.abap_msg_number) == ("ZPY", "E", "007")
    assert (again.abap_msg_v1, again.abap_msg_v2, again.message) == ("a", "b", "Limit exceeded")
    assert str(again) == str(message)
    assert isinstance(again, quillfen.AbapRuntimeError)


# ---- ABAP sessions ----
#
# ABAP keeps the connection of its first call until the calling program ends:
# a registration serves one ABAP session at a time, and its end (RFC_CLOSED)
# is the normal end of the registration, which the worker registers again at once.


def served_on(server):
    """Z_PY_ADD, answering A + B; each call notes its session ID and the worker's thread."""
    seen = []

    @server.function("Z_PY_ADD")
    def add(A, B, context):
        seen.append((context.session_id, threading.current_thread().name))
        return {"RESULT": int(A) + int(B)}

    return seen


def test_the_calls_of_one_abap_session_go_to_one_registration_and_its_end_registers_again_at_once(
    sim, make_server, caplog
):
    server = make_server()
    seen = served_on(server)
    started(sim, server, workers=2)
    with caplog.at_level(logging.DEBUG, logger="quillfen.server"):
        for session_number in range(2):
            with sim.open_session(PROGRAM) as session:
                assert [session.call_function("Z_PY_ADD", A=i, B=1) for i in range(5)] == [
                    {"RESULT": str(i + 1)} for i in range(5)
                ]
                # The session holds its registration: only the other worker is free.
                assert sim.listening(PROGRAM) == 1
            sim.wait_listening(PROGRAM, 2)
            calls = seen[5 * session_number :]
            assert len(set(calls)) == 1, calls
        wait_for(lambda: server.stats.registrations_again == 2, "both ends to be counted")
    sessions = [session_id for session_id, _ in seen]
    assert sessions[0] and sessions[0] != sessions[5]
    stats = server.stats
    assert (stats.sessions, stats.registrations_again, stats.registrations_refused) == (2, 2, 0)
    assert stats == {"Z_PY_ADD": quillfen.FunctionStats(served=10)}
    assert not [record for record in caplog.records if record.levelno >= logging.WARNING]
    assert any("the ABAP session ended" in record.getMessage() for record in caplog.records)


def test_with_two_workers_a_third_session_waits_until_one_ends_or_its_timeout(sim, make_server):
    server = make_server()
    served_on(server)
    started(sim, server, workers=2)
    first, second = sim.open_session(PROGRAM), sim.open_session(PROGRAM)
    try:
        for session in (first, second):
            assert session.call_function("Z_PY_ADD", A=1, B=1) == {"RESULT": "2"}
        with pytest.raises(CommunicationFailure, match="timeout during allocate"):
            sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2, timeout=0.05)
        third, outcome = in_thread(lambda: sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2, timeout=20))
        # Both registrations are held: nothing can answer the third before a session ends.
        assert second.call_function("Z_PY_ADD", A=2, B=2) == {"RESULT": "4"}
        assert third.is_alive()
        first.close()
        third.join()
        assert outcome == [{"RESULT": "3"}]
    finally:
        first.close()
        second.close()


GATEWAY_RULES = [
    # the gateway's rules, workers asked for, registrations made (None: start raises)
    ({"reginfo": {PROGRAM: {"max": 2, "hosts": ["localhost"]}}}, 4, 2),
    ({"reginfo": {PROGRAM: {"max": 2}}}, 2, 2),
    ({"reginfo": {PROGRAM: {"hosts": ["appserver1"]}}}, 2, None),
    ({"reginfo": {"OTHER": {}}}, 1, None),
]


@pytest.mark.parametrize(("rules", "workers", "registered"), GATEWAY_RULES)
def test_a_server_starts_with_the_registrations_the_gateway_allows(
    sim, make_server, caplog, rules, workers, registered
):
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["gateway"].update(rules)
    sim.load(system)
    server = make_server()
    served_on(server)
    with caplog.at_level(logging.WARNING, logger="quillfen.server"):
        if registered is None:
            with pytest.raises(quillfen.CommunicationError, match="not allowed by the gateway"):
                server.start(workers)
            assert not server.running
            assert sim.live("registration") == 0
            return
        server.start(workers)
        sim.wait_listening(PROGRAM, registered)
    assert sim.registrations(PROGRAM) == registered
    warnings = [record.getMessage() for record in caplog.records]
    if registered < workers:
        assert len(warnings) == 1, warnings
        assert f"the gateway allowed {registered} of {workers} registrations" in warnings[0]
        assert "NO=2" in warnings[0], "the gateway's refusal is named"
    else:
        assert warnings == []
    # Each worker goes on serving session after session within the limit.
    assert [sim.call_function(PROGRAM, "Z_PY_ADD", A=i, B=0, timeout=10) for i in range(4)] == [
        {"RESULT": str(i)} for i in range(4)
    ]
    assert server.stats.registrations_refused == (1 if registered < workers else 0)


# ---- callbacks into the calling session ----


def test_a_handler_reads_a_table_back_in_the_calling_session_as_the_calling_user(sim, make_server):
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["tables"]["SCARR"]["authorized_users"] = ["ALICE"]
    sim.load(system)
    server = make_server()

    @server.function("Z_PY_ADD")
    def add(A, B, context):
        read = context.call(
            "RFC_READ_TABLE", QUERY_TABLE="SCARR", DELIMITER="|", FIELDS=[{"FIELDNAME": "CARRID"}], ROWCOUNT=int(A)
        )
        return {"RESULT": len([row for row in read["DATA"] if row["WA"].strip()]) + int(B)}

    started(sim, server)
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=2, B=10, caller=Caller(user="alice")) == {"RESULT": "12"}
    sim.wait_listening(PROGRAM)
    # The callback runs with the caller's authorizations: ABAP's refusal reaches the handler, then ABAP.
    with pytest.raises(AbapException) as refused:
        sim.call_function(PROGRAM, "Z_PY_ADD", A=2, B=10, caller=Caller(user="mallory"))
    assert refused.value.key == "NOT_AUTHORIZED"
    counted(server, {"Z_PY_ADD": quillfen.FunctionStats(served=1, failed=1)})


def test_a_callback_after_the_handler_answered_raises_and_reaches_no_one(sim, make_server):
    server = make_server()
    kept = []

    @server.function("Z_PY_ADD")
    def add(A, B, context):
        kept.append(context)
        return {"RESULT": int(A) + int(B)}

    started(sim, server)
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2) == {"RESULT": "3"}
    calls = sim.calls("RfcInvoke")
    with pytest.raises(RuntimeError, match="has been answered"):
        kept[0].call("RFCSIM_SESSION_GET")
    assert sim.calls("RfcInvoke") == calls
    # A context the server did not make for a handler's call has no one to call.
    with pytest.raises(RuntimeError, match="only the context of a handler's call"):
        quillfen.CallContext("Z_PY_ADD", "ALICE", "001", "SIM").call("RFCSIM_SESSION_GET")


# ---- stateful handlers ----


def test_a_stateful_handler_keeps_a_counter_per_abap_session_until_it_ends(sim, make_server):
    server = make_server(stateful=True)
    seen = []

    @server.function("Z_PY_ADD")
    def add(A, B, context):
        context.session["count"] = context.session.get("count", 0) + 1
        seen.append((context.stateful, context.session_id))
        return {"RESULT": context.session["count"]}

    @server.function("Z_PY_TYPES", stateful=False)
    def types(context, **_):
        seen.append((context.session, context.session_id))
        return {}

    started(sim, server, workers=2)
    with sim.open_session(PROGRAM) as first, sim.open_session(PROGRAM) as second:
        counts = [first.call_function("Z_PY_ADD", A=0, B=0)["RESULT"] for _ in range(3)]
        counts.append(second.call_function("Z_PY_ADD", A=0, B=0)["RESULT"])
        counts.append(first.call_function("Z_PY_ADD", A=0, B=0)["RESULT"])
        first.call_function("Z_PY_TYPES")
    assert counts == ["1", "2", "3", "1", "4"]
    assert seen[-1] == (None, seen[0][1]), "a stateless handler has no session state, but knows its session"
    assert all(stateful for stateful, _ in seen[:-1])
    # The sessions ended: whichever worker serves the next session starts from nothing.
    sim.wait_listening(PROGRAM, 2)
    for _ in range(2):
        with sim.open_session(PROGRAM) as again:
            assert again.call_function("Z_PY_ADD", A=0, B=0) == {"RESULT": "1"}
        sim.wait_listening(PROGRAM, 2)


# ---- many ABAP programs at once ----


def test_a_burst_of_sessions_of_several_calls_each_is_answered_call_by_call_exactly_once(sim, make_server):
    server = make_server()
    ran = []
    lock = threading.Lock()

    @server.function("Z_PY_ADD")
    def add(A, B, context):
        with lock:
            ran.append((int(A), int(B), context.session_id))
        return {"RESULT": int(A) * 100 + int(B)}

    programs, calls, workers = 24, 5, 6
    started(sim, server, workers)

    def program(number):
        with sim.open_session(PROGRAM) as session:
            return [session.call_function("Z_PY_ADD", A=number, B=i, timeout=60)["RESULT"] for i in range(calls)]

    running = [in_thread(lambda number=number: program(number)) for number in range(programs)]
    for thread, _ in running:
        thread.join()
    assert [outcome for _, outcome in running] == [
        [[str(number * 100 + i) for i in range(calls)]] for number in range(programs)
    ]
    assert sorted((a, b) for a, b, _ in ran) == [(n, i) for n in range(programs) for i in range(calls)]
    # Each program's calls were one session on one registration.
    by_program = {}
    for a, _, session_id in ran:
        by_program.setdefault(a, set()).add(session_id)
    assert all(len(ids) == 1 for ids in by_program.values())
    assert len({ids.pop() for ids in by_program.values()}) == programs
    wait_for(lambda: server.stats.sessions == programs, "every session's end to be counted")
    assert server.stats == {"Z_PY_ADD": quillfen.FunctionStats(served=programs * calls)}
