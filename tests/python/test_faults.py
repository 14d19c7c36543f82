"""Every SDK call the module makes, failing on its first and on a later call.

One row per (operation, SDK function, nth call from the moment of injection).
After each row: the documented outcome, nothing written to standard error, no
live function handle, no misuse, and the connection in the state the outcome
leaves it (still open and working, or closed and able to connect again).
"""

import os
import pickle
import subprocess
import traceback
from collections.abc import Callable
from typing import Any, NamedTuple

import pytest

import quillfen
from conftest import SECRET, SECRET_LOGON, SECRET_USERS, load
from rfcsim import RfcRc


def table(name, *fields):
    return {"name": name, "direction": "TABLES", "type": "TABLE", "fields": list(fields)}


F1 = {"name": "F1", "type": "CHAR", "length": 5}
F2 = {"name": "F2", "type": "INT"}
# TEXT is a scalar, IN a table the caller fills, OUT a table the function fills.
Z_FAULTS = {
    "parameters": [
        {"name": "TEXT", "direction": "IMPORT", "type": "CHAR", "length": 10, "optional": True},
        table("IN", F1, F2),
        table("OUT", F1, F2),
    ],
    "returns": {"OUT": [{"F1": "x", "F2": "1"}, {"F1": "y", "F2": "-2"}, {"F1": "z", "F2": "3"}]},
}
IN = [{"F1": "a", "F2": "0"}, {"F1": "b", "F2": "0"}]
OUT = [{"F1": "x", "F2": "1"}, {"F1": "y", "F2": "-2"}, {"F1": "z", "F2": "3"}]
CHAR_MARKER = "<unreadable:RFCTYPE_CHAR>"


class Context:
    def __init__(self):
        self.conn = quillfen.Quillfen(**SECRET_LOGON)
        self.caller = quillfen.SapFunctionCaller(self.conn)


def reconnect_then_close(ctx):
    ctx.conn.connect(**SECRET_LOGON)
    return ctx.conn.close_connection()


OPERATIONS: dict[str, Callable[[Context], Any]] = {
    # The object made here is destroyed as soon as the expression is done.
    "Quillfen(**logon)": lambda ctx: quillfen.Quillfen(**SECRET_LOGON).check_connection(),
    "connect": lambda ctx: ctx.conn.connect(**SECRET_LOGON),
    "check_connection": lambda ctx: ctx.conn.check_connection(),
    "close_connection": lambda ctx: ctx.conn.close_connection(),
    "connect+close_connection": reconnect_then_close,
    "get_library_info": lambda ctx: ctx.conn.get_library_info(),
    "call": lambda ctx: ctx.caller.call("Z_FAULTS", TEXT="x", IN=[{"F1": "a"}, {"F1": "b"}]),
    "get_function_description": lambda ctx: ctx.caller.get_function_description("Z_FAULTS"),
    "get_table_metadata": lambda ctx: ctx.caller.get_table_metadata("SFLIGHT"),
}
CALLER_OPERATIONS = {"call", "get_function_description", "get_table_metadata"}


class Raises(NamedTuple):
    type: type
    start: str


def same(complete):
    return complete


def value(result):
    return lambda complete: result


def without(*indexes):
    return lambda complete: [row for i, row in enumerate(complete) if i not in indexes]


class Row(NamedTuple):
    operation: str
    function: str
    nth: int
    rc: RfcRc
    # Raises, or a function of the complete (fault-free) result giving the result.
    outcome: Any
    runs: int = 1  # the operation is run this often; the outcome is the last run's
    closed: bool = False  # the outcome leaves the connection closed
    # The stand-in keeps the handle whose release was refused, which would
    # disturb the counters of later tests: such rows run in a child process.
    isolated: bool = False


NO_VERSION = {"majorVersion": 0, "minorVersion": 0, "patchLevel": 0}


def sdk_error(operation):
    return Raises(RuntimeError, operation + " failed: ")


ROWS = [
    # Connection
    Row("Quillfen(**logon)", "RfcOpenConnection", 1, RfcRc.LOGON_FAILURE, sdk_error("RfcOpenConnection")),
    Row("Quillfen(**logon)", "RfcOpenConnection", 2, RfcRc.COMMUNICATION_FAILURE, sdk_error("RfcOpenConnection"), 2),
    Row("Quillfen(**logon)", "RfcCloseConnection", 1, RfcRc.COMMUNICATION_FAILURE, same, isolated=True),
    Row("connect", "RfcOpenConnection", 1, RfcRc.TIMEOUT, sdk_error("RfcOpenConnection")),
    Row("connect", "RfcOpenConnection", 2, RfcRc.LOGON_FAILURE, sdk_error("RfcOpenConnection"), 2),
    Row("connect", "RfcCloseConnection", 1, RfcRc.INVALID_HANDLE, same, isolated=True),
    Row("check_connection", "RfcPing", 1, RfcRc.COMMUNICATION_FAILURE, value(False)),
    Row("check_connection", "RfcPing", 3, RfcRc.TIMEOUT, value(False), 3),
    Row("close_connection", "RfcCloseConnection", 1, RfcRc.COMMUNICATION_FAILURE, same, closed=True, isolated=True),
    Row("connect+close_connection", "RfcCloseConnection", 2, RfcRc.CLOSED, same, closed=True, isolated=True),
    Row("get_library_info", "RfcGetVersion", 1, RfcRc.UNKNOWN_ERROR, value(NO_VERSION)),
    Row("get_library_info", "RfcGetVersion", 2, RfcRc.UNKNOWN_ERROR, value(NO_VERSION), 2),
    # call: set-up
    Row("call", "RfcGetFunctionDesc", 1, RfcRc.COMMUNICATION_FAILURE, sdk_error("RfcGetFunctionDesc")),
    Row("call", "RfcGetFunctionDesc", 2, RfcRc.NOT_FOUND, sdk_error("RfcGetFunctionDesc"), 2),
    Row("call", "RfcCreateFunction", 1, RfcRc.MEMORY_INSUFFICIENT, sdk_error("RfcCreateFunction")),
    Row("call", "RfcCreateFunction", 2, RfcRc.MEMORY_INSUFFICIENT, sdk_error("RfcCreateFunction"), 2),
    # call: inputs
    Row(
        "call", "RfcSetChars", 1, RfcRc.CONVERSION_FAILURE, Raises(RuntimeError, "Failed to set scalar parameter: TEXT")
    ),
    Row(
        "call",
        "RfcSetChars",
        3,
        RfcRc.CONVERSION_FAILURE,
        Raises(RuntimeError, "Failed to set table field 'F1' in table 'IN'"),
    ),
    Row("call", "RfcGetTable", 1, RfcRc.INVALID_PARAMETER, value({"IN": [], "OUT": OUT})),
    Row("call", "RfcAppendNewRow", 1, RfcRc.MEMORY_INSUFFICIENT, value({"IN": IN[1:], "OUT": OUT})),
    Row("call", "RfcAppendNewRow", 2, RfcRc.MEMORY_INSUFFICIENT, value({"IN": IN[:1], "OUT": OUT})),
    # call: invoke
    Row("call", "RfcInvoke", 1, RfcRc.ABAP_RUNTIME_FAILURE, sdk_error("RfcInvoke")),
    Row("call", "RfcInvoke", 2, RfcRc.COMMUNICATION_FAILURE, sdk_error("RfcInvoke"), 2),
    # call: read back
    Row("call", "RfcGetParameterCount", 1, RfcRc.INVALID_HANDLE, value({})),
    Row("call", "RfcGetParameterCount", 2, RfcRc.INVALID_HANDLE, value({}), 2),
    Row("call", "RfcGetParameterDescByIndex", 1, RfcRc.INVALID_PARAMETER, value({"IN": IN, "OUT": OUT})),
    Row("call", "RfcGetParameterDescByIndex", 2, RfcRc.INVALID_PARAMETER, value({"OUT": OUT})),
    Row("call", "RfcGetParameterDescByIndex", 3, RfcRc.INVALID_PARAMETER, value({"IN": IN})),
    Row("call", "RfcGetTable", 3, RfcRc.INVALID_PARAMETER, value({"IN": IN})),
    Row("call", "RfcGetRowType", 1, RfcRc.INVALID_HANDLE, value({"OUT": OUT})),
    Row("call", "RfcGetRowType", 2, RfcRc.INVALID_HANDLE, value({"IN": IN})),
    Row("call", "RfcGetRowCount", 1, RfcRc.INVALID_HANDLE, value({"OUT": OUT})),
    Row("call", "RfcGetRowCount", 2, RfcRc.INVALID_HANDLE, value({"IN": IN})),
    Row("call", "RfcGetFieldCount", 1, RfcRc.INVALID_HANDLE, value({"OUT": OUT})),
    Row("call", "RfcGetFieldCount", 2, RfcRc.INVALID_HANDLE, value({"IN": IN})),
    Row(
        "call",
        "RfcGetFieldDescByIndex",
        1,
        RfcRc.INVALID_PARAMETER,
        value({"IN": [{"": CHAR_MARKER, "F2": "0"}] * 2, "OUT": OUT}),
    ),
    Row(
        "call",
        "RfcGetFieldDescByIndex",
        4,
        RfcRc.INVALID_PARAMETER,
        value({"IN": IN, "OUT": [{"F1": row["F1"], "": CHAR_MARKER} for row in OUT]}),
    ),
    Row("call", "RfcMoveTo", 1, RfcRc.TABLE_MOVE_EOF, value({"IN": IN[1:], "OUT": OUT})),
    Row("call", "RfcMoveTo", 4, RfcRc.TABLE_MOVE_EOF, value({"IN": IN, "OUT": [OUT[0], OUT[2]]})),
    Row("call", "RfcGetCurrentRow", 1, RfcRc.TABLE_MOVE_EOF, value({"IN": IN[1:], "OUT": OUT})),
    Row("call", "RfcGetCurrentRow", 5, RfcRc.TABLE_MOVE_EOF, value({"IN": IN, "OUT": OUT[:2]})),
    Row(
        "call",
        "RfcGetChars",
        1,
        RfcRc.CONVERSION_FAILURE,
        value({"IN": [{"F1": CHAR_MARKER, "F2": "0"}, IN[1]], "OUT": OUT}),
    ),
    Row(
        "call",
        "RfcGetChars",
        10,
        RfcRc.CONVERSION_FAILURE,
        value({"IN": IN, "OUT": [*OUT[:2], {"F1": "z", "F2": "<unreadable:RFCTYPE_INT>"}]}),
    ),
    Row("call", "RfcGetChars", 6, RfcRc.BUFFER_TOO_SMALL, value({"IN": IN, "OUT": OUT})),
    Row("call", "RfcDestroyFunction", 1, RfcRc.INVALID_HANDLE, value({"IN": IN, "OUT": OUT}), isolated=True),
    Row("call", "RfcDestroyFunction", 2, RfcRc.INVALID_HANDLE, value({"IN": IN, "OUT": OUT}), 2, isolated=True),
    # get_function_description
    Row("get_function_description", "RfcGetFunctionDesc", 1, RfcRc.COMMUNICATION_FAILURE, value([])),
    Row("get_function_description", "RfcGetFunctionDesc", 2, RfcRc.NOT_FOUND, value([]), 2),
    Row("get_function_description", "RfcGetParameterCount", 1, RfcRc.INVALID_HANDLE, value([])),
    Row("get_function_description", "RfcGetParameterCount", 2, RfcRc.INVALID_HANDLE, value([]), 2),
    Row("get_function_description", "RfcGetParameterDescByIndex", 1, RfcRc.INVALID_PARAMETER, without(0)),
    Row("get_function_description", "RfcGetParameterDescByIndex", 3, RfcRc.INVALID_PARAMETER, without(2)),
    # get_table_metadata
    Row("get_table_metadata", "RfcGetFunctionDesc", 1, RfcRc.COMMUNICATION_FAILURE, value([])),
    Row("get_table_metadata", "RfcGetFunctionDesc", 2, RfcRc.NOT_FOUND, value([]), 2),
    Row("get_table_metadata", "RfcCreateFunction", 1, RfcRc.MEMORY_INSUFFICIENT, value([])),
    Row("get_table_metadata", "RfcCreateFunction", 2, RfcRc.MEMORY_INSUFFICIENT, value([]), 2),
    Row("get_table_metadata", "RfcSetChars", 1, RfcRc.CONVERSION_FAILURE, sdk_error("RfcSetChars")),
    Row("get_table_metadata", "RfcSetChars", 2, RfcRc.CONVERSION_FAILURE, sdk_error("RfcSetChars"), 2),
    Row("get_table_metadata", "RfcInvoke", 1, RfcRc.ABAP_EXCEPTION, sdk_error("RfcInvoke")),
    Row("get_table_metadata", "RfcInvoke", 2, RfcRc.COMMUNICATION_FAILURE, sdk_error("RfcInvoke"), 2),
    Row("get_table_metadata", "RfcGetTable", 1, RfcRc.INVALID_PARAMETER, sdk_error("RfcGetTable")),
    Row("get_table_metadata", "RfcGetTable", 2, RfcRc.INVALID_PARAMETER, sdk_error("RfcGetTable"), 2),
    Row("get_table_metadata", "RfcGetRowCount", 1, RfcRc.INVALID_HANDLE, sdk_error("RfcGetRowCount")),
    Row("get_table_metadata", "RfcGetRowCount", 2, RfcRc.INVALID_HANDLE, sdk_error("RfcGetRowCount"), 2),
    Row("get_table_metadata", "RfcMoveTo", 1, RfcRc.TABLE_MOVE_EOF, without(0)),
    Row("get_table_metadata", "RfcMoveTo", 4, RfcRc.TABLE_MOVE_EOF, without(3)),
    Row("get_table_metadata", "RfcGetCurrentRow", 1, RfcRc.TABLE_MOVE_EOF, without(0)),
    Row("get_table_metadata", "RfcGetCurrentRow", 4, RfcRc.TABLE_MOVE_EOF, without(3)),
    Row("get_table_metadata", "RfcGetChars", 1, RfcRc.CONVERSION_FAILURE, without(0)),
    Row("get_table_metadata", "RfcGetChars", 3 * 4 + 4, RfcRc.BUFFER_TOO_SMALL, without(3)),
    Row("get_table_metadata", "RfcDestroyFunction", 1, RfcRc.INVALID_HANDLE, same, isolated=True),
]


def row_id(row):
    return f"{row.operation}-{row.function}-{row.nth}"


def check_error_text(error, row):
    text = str(error)
    assert SECRET not in text and SECRET not in repr(error)
    assert text.startswith(row.outcome.start)
    if row.outcome.start.endswith(" failed: "):
        lines = text.split("\n")
        message = lines[0].removeprefix(row.outcome.start)
        assert lines[1:] == [
            f"Error code: {int(row.rc)}",
            lines[2],
            "SAP error key: RFCSIM_INJECTED",
            f"SAP error message: {message}",
            "",
        ]
        assert message and lines[2].startswith("SAP error group: ")
    else:
        assert text == row.outcome.start


def run_row(sim, row):
    ctx = Context()
    operation = OPERATIONS[row.operation]
    complete = operation(ctx)
    if row.operation == "close_connection" or row.operation == "connect+close_connection":
        ctx.conn.connect(**SECRET_LOGON)
    before = sim.calls(row.function)
    sim.fail(row.function, row.nth, row.rc)
    for _ in range(row.runs - 1):
        assert operation(ctx) == complete
    if isinstance(row.outcome, Raises):
        with pytest.raises(row.outcome.type) as raised:
            operation(ctx)
        check_error_text(raised.value, row)
    else:
        assert operation(ctx) == row.outcome(complete)
    assert sim.calls(row.function) - before >= row.nth, "the fault was not reached"

    assert sim.misuse() == 0
    if not row.isolated:
        assert sim.live("function") == 0
    if row.closed:
        assert ctx.conn.check_connection() is False
        assert ctx.caller.call("Z_FAULTS") == {}
        assert ctx.conn.connect(**SECRET_LOGON) is True
    assert ctx.conn.check_connection() is True
    assert ctx.caller.call("Z_FAULTS")["OUT"] == OUT
    if row.operation in CALLER_OPERATIONS:
        assert operation(ctx) == complete
    assert sim.misuse() == 0


def in_child_process(body):
    """Runs body() in a forked child; a failure or crash there fails the test here."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        try:
            body()
            report = None
        except BaseException:  # noqa: BLE001 - everything is reported to the parent
            report = traceback.format_exc()
        with os.fdopen(writer, "wb") as out:
            pickle.dump(report, out)
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as inp:
        data = inp.read()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, f"child ended with status {status:#x}"
    report = pickle.loads(data)
    assert report is None, report


@pytest.mark.parametrize("row", ROWS, ids=row_id)
def test_fault(sim, capfd, row):
    load(sim, functions={"Z_FAULTS": Z_FAULTS}, users=SECRET_USERS)
    if row.isolated:
        in_child_process(lambda: run_row(sim, row))
    else:
        run_row(sim, row)
    assert capfd.readouterr().err == ""


def sdk_functions_the_module_imports():
    symbols = subprocess.run(
        ["nm", "-D", "--undefined-only", quillfen.__file__], capture_output=True, text=True, check=True
    ).stdout.split()
    return {symbol.split("@")[0] for symbol in symbols if symbol.startswith("Rfc")}


def test_every_sdk_function_the_module_imports_fails_first_and_later():
    first = {row.function for row in ROWS if row.nth == 1 and row.runs == 1}
    later = {row.function for row in ROWS if row.nth > 1 or row.runs > 1}
    imported = sdk_functions_the_module_imports()
    assert "RfcInvoke" in imported
    assert first == imported
    assert later == imported
