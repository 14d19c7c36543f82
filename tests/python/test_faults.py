"""Every SDK call the module makes, failing on its first and on a later call.

One row per (operation, SDK function, nth call from the moment of injection). A
row says what the operation then does: it raises the SDK error naming the failed
call, or refuses a parameter, or gives a result (a field it could not read holds
the unreadable marker; nothing else is ever left out). After each row: nothing
written to standard error, no live function handle, no misuse, and the
connection in the state the outcome leaves it: still open and working, closed by
the caller, or closed by the SAP system (then every operation says so until
connect() opens a new one).
"""

import contextlib
import os
import pickle
import subprocess
import time
import traceback
import warnings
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
# Imports of every kind, an export structure, IN a table the caller fills and
# OUT one the function fills, with a STRING, an XSTRING and a BYTE field.
Z_FAULTS = {
    "parameters": [
        {"name": "TEXT", "direction": "IMPORT", "type": "CHAR", "length": 10, "optional": True},
        {"name": "BIN", "direction": "IMPORT", "type": "BYTE", "length": 2, "optional": True},
        {"name": "XS", "direction": "IMPORT", "type": "XSTRING", "optional": True},
        {
            "name": "S",
            "direction": "IMPORT",
            "type": "STRUCTURE",
            "optional": True,
            "fields": [F1, {"name": "X", "type": "XSTRING"}],
        },
        {"name": "E", "direction": "EXPORT", "type": "STRUCTURE", "fields": [F1, {"name": "N", "type": "STRING"}]},
        table("IN", F1, F2),
        table(
            "OUT",
            F1,
            F2,
            {"name": "F3", "type": "STRING"},
            {"name": "F4", "type": "XSTRING"},
            {"name": "F5", "type": "BYTE", "length": 2},
        ),
    ],
    "returns": {
        "E": {"F1": "e", "N": "string "},
        "OUT": [
            {"F1": "x", "F2": "1", "F3": "s1", "F4": "0A", "F5": "0102"},
            {"F1": "y", "F2": "-2", "F3": "s2", "F4": "0B", "F5": "0304"},
            {"F1": "z", "F2": "3", "F3": "s3", "F4": "0C", "F5": "0506"},
        ],
    },
}
Z_SLOW = {"parameters": [], "latency_ms": 600}
IN = [{"F1": "a", "F2": "0"}, {"F1": "b", "F2": "0"}]
OUT = [
    {"F1": "x", "F2": "1", "F3": "s1", "F4": "0A", "F5": "0102"},
    {"F1": "y", "F2": "-2", "F3": "s2", "F4": "0B", "F5": "0304"},
    {"F1": "z", "F2": "3", "F3": "s3", "F4": "0C", "F5": "0506"},
]


def marker(kind):
    return f"<unreadable:RFCTYPE_{kind}>"


class Context:
    def __init__(self):
        self.conn = quillfen.Quillfen(**SECRET_LOGON)
        self.caller = quillfen.SapFunctionCaller(self.conn)


def reconnect_then_close(ctx):
    ctx.conn.connect(**SECRET_LOGON)
    return ctx.conn.close_connection()


def timed_out(ctx):
    """The error code of a call that runs past its timeout, on a fresh connection."""
    ctx.conn.connect(**SECRET_LOGON)
    ctx.conn.timeout = 0.2
    try:
        return ctx.caller.call("Z_SLOW")
    except quillfen.CommunicationError as error:
        return error.code_name
    finally:
        ctx.conn.timeout = None
        ctx.conn.connect(**SECRET_LOGON)


OPERATIONS: dict[str, Callable[[Context], Any]] = {
    # The object made here is destroyed as soon as the expression is done.
    "Quillfen(**logon)": lambda ctx: quillfen.Quillfen(**SECRET_LOGON).check_connection(),
    "connect": lambda ctx: ctx.conn.connect(**SECRET_LOGON),
    "check_connection": lambda ctx: ctx.conn.check_connection(),
    "check_connection twice": lambda ctx: (ctx.conn.check_connection(), ctx.conn.check_connection()),
    "close_connection": lambda ctx: ctx.conn.close_connection(),
    "connect+close_connection": reconnect_then_close,
    "get_library_info": lambda ctx: ctx.conn.get_library_info(),
    "set_ini_path": lambda ctx: quillfen.set_ini_path("."),
    "reload_ini": lambda ctx: quillfen.reload_ini(),
    "attributes": lambda ctx: ctx.conn.attributes()["client"],
    "reset_server_context": lambda ctx: ctx.conn.reset_server_context(),
    "call": lambda ctx: ctx.caller.call("Z_FAULTS", TEXT="x", IN=[{"F1": "a"}, {"F1": "b"}]),
    "invoke": lambda ctx: ctx.caller.invoke(
        "Z_FAULTS", TEXT="x", BIN=b"\x01\x02", XS=b"\xff", S={"F1": "s", "X": b"\x00"}, IN=[{"F1": "a"}]
    ),
    "get_function_description": lambda ctx: ctx.caller.get_function_description("Z_FAULTS"),
    "describe_function": lambda ctx: ctx.caller.describe_function("Z_FAULTS"),
    "get_table_metadata": lambda ctx: ctx.caller.get_table_metadata("SFLIGHT"),
    "read_table": lambda ctx: ctx.caller.read_table("SFLIGHT", ["CARRID", "PRICE"], max_rows=3).to_pylist(),
    "timeout": timed_out,
}


def sent_luw(make):
    """A LUW of one call sent without a store: its state, and the warnings it gave."""

    def send(ctx):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with make(ctx.caller) as luw:
                luw.call("Z_FAULTS", TEXT="x", IN=IN)
        return luw.state, [type(warning.message).__name__ for warning in caught]

    return send


OPERATIONS.update(
    {
        "transaction": sent_luw(lambda caller: caller.transaction()),
        "unit": sent_luw(lambda caller: caller.unit()),
        "queued unit": sent_luw(lambda caller: caller.unit(queues=["ZQ_FAULTS"])),
    }
)
CALLER_OPERATIONS = {"call", "invoke", "get_function_description", "describe_function", "get_table_metadata"}


class Raises(NamedTuple):
    type: type
    start: str


def same(complete):
    return complete


def value(result):
    return lambda complete: result


def without(*indexes):
    return lambda complete: [row for i, row in enumerate(complete) if i not in indexes]


def with_call(**tables):
    """The complete result of call with some tables replaced."""
    return lambda complete: {**complete, **tables}


def out_with(row, field, text):
    rows = [dict(r) for r in OUT]
    rows[row][field] = text
    return with_call(OUT=rows)


class Row(NamedTuple):
    operation: str
    function: str
    nth: int
    rc: RfcRc
    # Raises, or a function of the complete (fault-free) result giving the result.
    outcome: Any
    runs: int = 1  # the operation is run this often; the outcome is the last run's
    closed: bool = False  # the outcome leaves the connection closed by the caller
    lost: bool = False  # the SAP system closed the connection
    # The stand-in keeps the handle whose release was refused, which would
    # disturb the counters of later tests: such rows run in a child process.
    isolated: bool = False
    extra: tuple = ()  # further faults (function, nth, rc), injected with the row's


NO_VERSION = {"majorVersion": 0, "minorVersion": 0, "patchLevel": 0}


def raises(operation, error=quillfen.RfcError):
    """The SDK's error of that operation, with its five-line text."""
    return Raises(error, operation + " failed: ")


def refused(text):
    return Raises(quillfen.ParameterError, text)


COMMUNICATION = RfcRc.COMMUNICATION_FAILURE

ROWS = [
    # Connection
    Row(
        "Quillfen(**logon)",
        "RfcOpenConnection",
        1,
        RfcRc.LOGON_FAILURE,
        raises("RfcOpenConnection", quillfen.LogonError),
    ),
    Row("Quillfen(**logon)", "RfcOpenConnection", 2, COMMUNICATION, raises("RfcOpenConnection"), 2),
    Row("Quillfen(**logon)", "RfcCloseConnection", 1, COMMUNICATION, same, isolated=True),
    Row("connect", "RfcOpenConnection", 1, RfcRc.TIMEOUT, raises("RfcOpenConnection", quillfen.CommunicationError)),
    Row("connect", "RfcOpenConnection", 2, RfcRc.LOGON_FAILURE, raises("RfcOpenConnection"), 2),
    Row("connect", "RfcCloseConnection", 1, RfcRc.INVALID_HANDLE, same, isolated=True),
    # The client and system shown in repr() are asked once the connection is open; without them it still is.
    Row("connect", "RfcGetConnectionAttributes", 1, RfcRc.INVALID_HANDLE, same),
    Row("check_connection", "RfcPing", 1, COMMUNICATION, value(False)),
    Row("check_connection", "RfcPing", 3, RfcRc.TIMEOUT, value(False), 3),
    # A failed ping asks whether the handle is still valid; when that cannot be told, the handle stays.
    Row(
        "check_connection",
        "RfcIsConnectionHandleValid",
        1,
        RfcRc.UNKNOWN_ERROR,
        value(False),
        extra=(("RfcPing", 1, COMMUNICATION),),
    ),
    Row(
        "check_connection twice",
        "RfcIsConnectionHandleValid",
        2,
        RfcRc.UNKNOWN_ERROR,
        value((False, False)),
        extra=(("RfcPing", 1, COMMUNICATION), ("RfcPing", 2, COMMUNICATION)),
    ),
    Row("close_connection", "RfcCloseConnection", 1, COMMUNICATION, same, closed=True, isolated=True),
    Row("connect+close_connection", "RfcCloseConnection", 2, RfcRc.CLOSED, same, closed=True, isolated=True),
    Row("get_library_info", "RfcGetVersion", 1, RfcRc.UNKNOWN_ERROR, value(NO_VERSION)),
    Row("get_library_info", "RfcGetVersion", 2, RfcRc.UNKNOWN_ERROR, value(NO_VERSION), 2),
    # An invalid handle, from whatever call, is a connection the SAP system closed.
    Row(
        "attributes",
        "RfcGetConnectionAttributes",
        1,
        RfcRc.INVALID_HANDLE,
        raises("RfcGetConnectionAttributes"),
        lost=True,
    ),
    Row(
        "attributes",
        "RfcGetConnectionAttributes",
        2,
        RfcRc.INVALID_HANDLE,
        raises("RfcGetConnectionAttributes"),
        2,
        lost=True,
    ),
    Row("attributes", "RfcGetConnectionAttributes", 1, RfcRc.UNKNOWN_ERROR, raises("RfcGetConnectionAttributes")),
    # A failed reset asks whether the handle is still valid: the stand-in's injected failure leaves it so.
    Row(
        "reset_server_context",
        "RfcResetServerContext",
        1,
        COMMUNICATION,
        raises("RfcResetServerContext", quillfen.CommunicationError),
    ),
    Row(
        "reset_server_context",
        "RfcResetServerContext",
        2,
        RfcRc.INVALID_HANDLE,
        raises("RfcResetServerContext"),
        2,
        lost=True,
    ),
    # call: set-up
    Row("call", "RfcGetFunctionDesc", 1, COMMUNICATION, raises("RfcGetFunctionDesc", quillfen.CommunicationError)),
    Row("call", "RfcGetFunctionDesc", 2, RfcRc.NOT_FOUND, raises("RfcGetFunctionDesc"), 2),
    Row("call", "RfcCreateFunction", 1, RfcRc.MEMORY_INSUFFICIENT, raises("RfcCreateFunction")),
    Row("call", "RfcCreateFunction", 2, RfcRc.MEMORY_INSUFFICIENT, raises("RfcCreateFunction"), 2),
    # call: inputs; nothing is invoked with inputs that were not all written
    Row("call", "RfcSetChars", 1, RfcRc.CONVERSION_FAILURE, refused("Failed to set scalar parameter: TEXT")),
    Row("call", "RfcSetChars", 3, RfcRc.CONVERSION_FAILURE, refused("Failed to set table field 'F1' in table 'IN'")),
    Row("call", "RfcGetTable", 1, RfcRc.INVALID_PARAMETER, refused("Failed to set table parameter: IN")),
    Row("call", "RfcAppendNewRow", 1, RfcRc.MEMORY_INSUFFICIENT, refused("Failed to set table parameter: IN")),
    Row("call", "RfcAppendNewRow", 2, RfcRc.MEMORY_INSUFFICIENT, refused("Failed to set table parameter: IN")),
    # call: invoke; the failures that end the session close the connection
    Row("call", "RfcInvoke", 1, RfcRc.ABAP_RUNTIME_FAILURE, raises("RfcInvoke", quillfen.AbapRuntimeError), lost=True),
    Row("call", "RfcInvoke", 2, COMMUNICATION, raises("RfcInvoke", quillfen.CommunicationError), 2, lost=True),
    Row("call", "RfcInvoke", 1, RfcRc.ABAP_EXCEPTION, raises("RfcInvoke", quillfen.AbapApplicationError)),
    # call: read back; every failure but a single value's raises
    Row("call", "RfcGetParameterCount", 1, RfcRc.INVALID_HANDLE, raises("RfcGetParameterCount")),
    Row("call", "RfcGetParameterCount", 2, RfcRc.INVALID_HANDLE, raises("RfcGetParameterCount"), 2),
    Row("call", "RfcGetParameterDescByIndex", 1, RfcRc.INVALID_PARAMETER, raises("RfcGetParameterDescByIndex")),
    Row("call", "RfcGetParameterDescByIndex", 6, RfcRc.INVALID_PARAMETER, raises("RfcGetParameterDescByIndex")),
    Row("call", "RfcGetTable", 3, RfcRc.INVALID_PARAMETER, raises("RfcGetTable")),
    Row("call", "RfcGetRowType", 1, RfcRc.INVALID_HANDLE, raises("RfcGetRowType")),
    Row("call", "RfcGetRowType", 2, RfcRc.INVALID_HANDLE, raises("RfcGetRowType")),
    Row("call", "RfcGetRowCount", 1, RfcRc.INVALID_HANDLE, raises("RfcGetRowCount")),
    Row("call", "RfcGetRowCount", 2, RfcRc.INVALID_HANDLE, raises("RfcGetRowCount")),
    Row("call", "RfcGetFieldCount", 1, RfcRc.INVALID_HANDLE, raises("RfcGetFieldCount")),
    Row("call", "RfcGetFieldCount", 2, RfcRc.INVALID_HANDLE, raises("RfcGetFieldCount")),
    Row("call", "RfcGetFieldDescByIndex", 1, RfcRc.INVALID_PARAMETER, raises("RfcGetFieldDescByIndex")),
    Row("call", "RfcGetFieldDescByIndex", 4, RfcRc.INVALID_PARAMETER, raises("RfcGetFieldDescByIndex")),
    Row("call", "RfcMoveTo", 1, RfcRc.TABLE_MOVE_EOF, raises("RfcMoveTo")),
    Row("call", "RfcMoveTo", 4, RfcRc.TABLE_MOVE_EOF, raises("RfcMoveTo")),
    Row("call", "RfcGetCurrentRow", 1, RfcRc.TABLE_MOVE_EOF, raises("RfcGetCurrentRow")),
    Row("call", "RfcGetCurrentRow", 5, RfcRc.TABLE_MOVE_EOF, raises("RfcGetCurrentRow")),
    # call: one value that cannot be read is marked; the rest of the table is read
    Row("call", "RfcGetChars", 1, RfcRc.CONVERSION_FAILURE, with_call(IN=[{"F1": marker("CHAR"), "F2": "0"}, IN[1]])),
    Row("call", "RfcGetChars", 10, RfcRc.CONVERSION_FAILURE, out_with(2, "F2", marker("INT"))),
    Row("call", "RfcGetChars", 6, RfcRc.BUFFER_TOO_SMALL, same),
    Row("call", "RfcGetStringLength", 1, RfcRc.INVALID_HANDLE, out_with(0, "F3", marker("STRING"))),
    Row("call", "RfcGetStringLength", 4, RfcRc.INVALID_HANDLE, out_with(1, "F4", marker("XSTRING"))),
    Row("call", "RfcGetString", 1, RfcRc.CONVERSION_FAILURE, out_with(0, "F3", marker("STRING"))),
    Row("call", "RfcGetString", 3, RfcRc.CONVERSION_FAILURE, out_with(2, "F3", marker("STRING"))),
    Row("call", "RfcGetString", 2, RfcRc.BUFFER_TOO_SMALL, same),
    Row("call", "RfcGetXString", 1, RfcRc.CONVERSION_FAILURE, out_with(0, "F4", marker("XSTRING"))),
    Row("call", "RfcGetXString", 2, RfcRc.CONVERSION_FAILURE, out_with(1, "F4", marker("XSTRING"))),
    Row("call", "RfcGetBytes", 1, RfcRc.CONVERSION_FAILURE, out_with(0, "F5", marker("BYTE"))),
    Row("call", "RfcGetBytes", 3, RfcRc.CONVERSION_FAILURE, out_with(2, "F5", marker("BYTE"))),
    Row("call", "RfcDestroyFunction", 1, RfcRc.INVALID_HANDLE, same, isolated=True),
    Row("call", "RfcDestroyFunction", 2, RfcRc.INVALID_HANDLE, same, 2, isolated=True),
    # invoke: inputs of every kind, read back whole; no value is marked, each failure raises
    Row(
        "invoke",
        "RfcGetParameterDescByName",
        1,
        RfcRc.INVALID_PARAMETER,
        refused("Function module Z_FAULTS has no parameter TEXT"),
    ),
    Row(
        "invoke",
        "RfcGetParameterDescByName",
        3,
        RfcRc.INVALID_PARAMETER,
        refused("Function module Z_FAULTS has no parameter XS"),
    ),
    Row("invoke", "RfcSetChars", 1, RfcRc.CONVERSION_FAILURE, refused("Failed to set parameter: TEXT")),
    Row("invoke", "RfcSetChars", 2, RfcRc.CONVERSION_FAILURE, refused("Failed to set field 'F1' in 'S'")),
    Row("invoke", "RfcSetBytes", 1, RfcRc.CONVERSION_FAILURE, refused("Failed to set parameter: BIN")),
    Row("invoke", "RfcSetBytes", 2, RfcRc.CONVERSION_FAILURE, refused("Failed to set parameter: BIN"), 2),
    Row("invoke", "RfcSetXString", 1, RfcRc.CONVERSION_FAILURE, refused("Failed to set parameter: XS")),
    Row("invoke", "RfcSetXString", 2, RfcRc.CONVERSION_FAILURE, refused("Failed to set field 'X' in 'S'")),
    Row("invoke", "RfcGetStructure", 1, RfcRc.INVALID_PARAMETER, refused("Failed to set parameter: S")),
    Row("invoke", "RfcGetStructure", 2, RfcRc.INVALID_PARAMETER, raises("RfcGetStructure")),
    Row("invoke", "RfcGetTable", 1, RfcRc.INVALID_PARAMETER, refused("Failed to set parameter: IN")),
    Row("invoke", "RfcGetTable", 3, RfcRc.INVALID_PARAMETER, raises("RfcGetTable")),
    Row("invoke", "RfcAppendNewRow", 1, RfcRc.MEMORY_INSUFFICIENT, refused("Failed to set parameter: IN")),
    Row("invoke", "RfcGetFieldCount", 1, RfcRc.INVALID_HANDLE, raises("RfcGetFieldCount")),
    Row("invoke", "RfcGetFieldDescByIndex", 2, RfcRc.INVALID_PARAMETER, raises("RfcGetFieldDescByIndex")),
    Row("invoke", "RfcGetString", 1, RfcRc.CONVERSION_FAILURE, raises("RfcGetString")),
    Row("invoke", "RfcGetStringLength", 2, RfcRc.INVALID_HANDLE, raises("RfcGetStringLength")),
    Row("invoke", "RfcGetXString", 2, RfcRc.CONVERSION_FAILURE, raises("RfcGetXString")),
    Row("invoke", "RfcGetBytes", 2, RfcRc.CONVERSION_FAILURE, raises("RfcGetBytes")),
    Row("invoke", "RfcGetChars", 1, RfcRc.CONVERSION_FAILURE, raises("RfcGetChars")),
    Row("invoke", "RfcInvoke", 1, RfcRc.ABAP_MESSAGE, raises("RfcInvoke", quillfen.AbapRuntimeError), lost=True),
    # get_function_description: [] only for a function module that does not exist
    Row(
        "get_function_description",
        "RfcGetFunctionDesc",
        1,
        COMMUNICATION,
        raises("RfcGetFunctionDesc", quillfen.CommunicationError),
    ),
    Row("get_function_description", "RfcGetFunctionDesc", 2, RfcRc.NOT_FOUND, raises("RfcGetFunctionDesc"), 2),
    Row("get_function_description", "RfcGetParameterCount", 1, RfcRc.INVALID_HANDLE, raises("RfcGetParameterCount")),
    Row(
        "get_function_description",
        "RfcGetParameterDescByIndex",
        1,
        RfcRc.INVALID_PARAMETER,
        raises("RfcGetParameterDescByIndex"),
    ),
    Row(
        "get_function_description",
        "RfcGetParameterDescByIndex",
        3,
        RfcRc.INVALID_PARAMETER,
        raises("RfcGetParameterDescByIndex"),
    ),
    # describe_function: the fields' texts come from the dictionary, by the types' names
    Row("describe_function", "RfcGetTypeName", 1, RfcRc.INVALID_HANDLE, raises("RfcGetTypeName")),
    Row("describe_function", "RfcGetTypeName", 3, RfcRc.INVALID_HANDLE, raises("RfcGetTypeName")),
    Row("describe_function", "RfcGetFieldDescByIndex", 3, RfcRc.INVALID_PARAMETER, raises("RfcGetFieldDescByIndex")),
    # get_table_metadata: [] only when DDIF_FIELDINFO_GET does not exist
    Row("get_table_metadata", "RfcGetFunctionDesc", 1, COMMUNICATION, raises("RfcGetFunctionDesc")),
    Row("get_table_metadata", "RfcGetFunctionDesc", 2, RfcRc.NOT_FOUND, raises("RfcGetFunctionDesc"), 2),
    Row("get_table_metadata", "RfcCreateFunction", 1, RfcRc.MEMORY_INSUFFICIENT, raises("RfcCreateFunction")),
    Row("get_table_metadata", "RfcSetChars", 1, RfcRc.CONVERSION_FAILURE, raises("RfcSetChars")),
    Row("get_table_metadata", "RfcSetChars", 2, RfcRc.CONVERSION_FAILURE, raises("RfcSetChars"), 2),
    Row("get_table_metadata", "RfcInvoke", 1, RfcRc.ABAP_EXCEPTION, raises("RfcInvoke", quillfen.AbapApplicationError)),
    Row("get_table_metadata", "RfcInvoke", 2, COMMUNICATION, raises("RfcInvoke"), 2, lost=True),
    Row("get_table_metadata", "RfcGetTable", 1, RfcRc.INVALID_PARAMETER, raises("RfcGetTable")),
    Row("get_table_metadata", "RfcGetRowCount", 1, RfcRc.INVALID_HANDLE, raises("RfcGetRowCount")),
    Row("get_table_metadata", "RfcMoveTo", 4, RfcRc.TABLE_MOVE_EOF, raises("RfcMoveTo")),
    Row("get_table_metadata", "RfcGetCurrentRow", 4, RfcRc.TABLE_MOVE_EOF, raises("RfcGetCurrentRow")),
    Row("get_table_metadata", "RfcGetChars", 1, RfcRc.CONVERSION_FAILURE, raises("RfcGetChars")),
    Row("get_table_metadata", "RfcGetChars", 3 * 4 + 4, RfcRc.BUFFER_TOO_SMALL, same),
    Row("get_table_metadata", "RfcDestroyFunction", 1, RfcRc.INVALID_HANDLE, same, isolated=True),
    # read_table: the plan (the dictionary, the reader's line, a call without data) and the pages
    Row("read_table", "RfcGetParameterDescByName", 1, RfcRc.INVALID_PARAMETER, raises("RfcGetParameterDescByName")),
    Row("read_table", "RfcInvoke", 3, RfcRc.ABAP_EXCEPTION, raises("RfcInvoke", quillfen.AbapApplicationError)),
    Row("read_table", "RfcGetChars", 60, RfcRc.CONVERSION_FAILURE, raises("RfcGetChars")),
    # the three rows of data are the last reads: each is read into the room its fields use, and
    # should the SDK want room for the whole line, from then on whole
    Row("read_table", "RfcGetChars", 94, RfcRc.CONVERSION_FAILURE, raises("RfcGetChars")),
    Row("read_table", "RfcGetChars", 92, RfcRc.BUFFER_TOO_SMALL, same),
    # the data rows are read through the table handle, moved to each row: the last row's move
    Row("read_table", "RfcMoveTo", 47, RfcRc.TABLE_MOVE_EOF, raises("RfcMoveTo")),
    # a timeout cancels the call; a cancel that fails is repeated until the call ends
    # RfcCancel is sent once per call: one that fails leaves the call to end on its own, with its result.
    Row("timeout", "RfcCancel", 1, RfcRc.INVALID_HANDLE, value({})),
    Row("timeout", "RfcCancel", 2, RfcRc.INVALID_HANDLE, value({}), 2),
    Row("timeout", "RfcCancel", 1, RfcRc.UNKNOWN_ERROR, value({})),
    # LUWs: a failure before or during the submit raises; after it (the LUW ran) the confirm's failure warns
    Row(
        "transaction",
        "RfcGetTransactionID",
        1,
        COMMUNICATION,
        raises("RfcGetTransactionID", quillfen.CommunicationError),
        lost=True,
    ),
    Row("transaction", "RfcGetTransactionID", 2, RfcRc.UNKNOWN_ERROR, raises("RfcGetTransactionID"), 2),
    Row("transaction", "RfcCreateTransaction", 1, RfcRc.MEMORY_INSUFFICIENT, raises("RfcCreateTransaction")),
    Row("transaction", "RfcCreateTransaction", 2, RfcRc.INVALID_PARAMETER, raises("RfcCreateTransaction"), 2),
    Row("transaction", "RfcInvokeInTransaction", 1, RfcRc.MEMORY_INSUFFICIENT, raises("RfcInvokeInTransaction")),
    Row("transaction", "RfcInvokeInTransaction", 2, RfcRc.INVALID_HANDLE, raises("RfcInvokeInTransaction"), 2),
    Row(
        "transaction",
        "RfcSubmitTransaction",
        1,
        COMMUNICATION,
        raises("RfcSubmitTransaction", quillfen.CommunicationError),
        lost=True,
    ),
    Row(
        "transaction",
        "RfcSubmitTransaction",
        2,
        RfcRc.ABAP_RUNTIME_FAILURE,
        raises("RfcSubmitTransaction", quillfen.AbapRuntimeError),
        2,
        lost=True,
    ),
    Row("transaction", "RfcConfirmTransactionID", 1, COMMUNICATION, value(("submitted", ["LuwWarning"])), lost=True),
    Row("transaction", "RfcConfirmTransactionID", 2, RfcRc.UNKNOWN_ERROR, value(("submitted", ["LuwWarning"])), 2),
    Row("transaction", "RfcDestroyTransaction", 1, RfcRc.INVALID_HANDLE, same, isolated=True),
    Row("transaction", "RfcDestroyTransaction", 2, RfcRc.INVALID_HANDLE, same, 2, isolated=True),
    Row("unit", "RfcGetUnitID", 1, COMMUNICATION, raises("RfcGetUnitID", quillfen.CommunicationError), lost=True),
    Row("unit", "RfcGetUnitID", 2, RfcRc.UNKNOWN_ERROR, raises("RfcGetUnitID"), 2),
    Row("unit", "RfcCreateUnit", 1, RfcRc.MEMORY_INSUFFICIENT, raises("RfcCreateUnit")),
    Row("unit", "RfcCreateUnit", 2, RfcRc.INVALID_PARAMETER, raises("RfcCreateUnit"), 2),
    Row("unit", "RfcInvokeInUnit", 1, RfcRc.MEMORY_INSUFFICIENT, raises("RfcInvokeInUnit")),
    Row("unit", "RfcInvokeInUnit", 2, RfcRc.INVALID_HANDLE, raises("RfcInvokeInUnit"), 2),
    Row("unit", "RfcSubmitUnit", 1, COMMUNICATION, raises("RfcSubmitUnit", quillfen.CommunicationError), lost=True),
    Row("unit", "RfcSubmitUnit", 2, RfcRc.MEMORY_INSUFFICIENT, raises("RfcSubmitUnit"), 2),
    Row("unit", "RfcConfirmUnit", 1, COMMUNICATION, value(("submitted", ["LuwWarning"])), lost=True),
    Row("unit", "RfcConfirmUnit", 2, RfcRc.UNKNOWN_ERROR, value(("submitted", ["LuwWarning"])), 2),
    Row("unit", "RfcDestroyUnit", 1, RfcRc.INVALID_HANDLE, same, isolated=True),
    Row("unit", "RfcDestroyUnit", 2, RfcRc.INVALID_HANDLE, same, 2, isolated=True),
    # a queued unit is confirmed once the system reports it processed
    Row("queued unit", "RfcGetUnitState", 1, RfcRc.UNKNOWN_ERROR, value(("submitted", ["LuwWarning"]))),
    Row("queued unit", "RfcGetUnitState", 2, COMMUNICATION, value(("submitted", ["LuwWarning"])), 2, lost=True),
    # sapnwrfc.ini
    Row(
        "set_ini_path", "RfcSetIniPath", 1, RfcRc.UNKNOWN_ERROR, raises("RfcSetIniPath", quillfen.ExternalRuntimeError)
    ),
    Row("set_ini_path", "RfcSetIniPath", 2, RfcRc.INVALID_PARAMETER, raises("RfcSetIniPath"), 2),
    Row("reload_ini", "RfcReloadIniFile", 1, RfcRc.UNKNOWN_ERROR, raises("RfcReloadIniFile")),
    Row("reload_ini", "RfcReloadIniFile", 2, RfcRc.UNKNOWN_ERROR, raises("RfcReloadIniFile"), 2),
]


# ---- the server: declaring a function, registering, serving a call ----

SERVER_PROGRAM = "QUILLFEN_FAULTS"
# Two line types of two fields each, three parameters, two exceptions.
DECLARED = [
    {
        "name": "S",
        "type": "STRUCTURE",
        "fields": [{"name": "A", "type": "CHAR", "length": 2}, {"name": "B", "type": "INT"}],
    },
    {
        "name": "T",
        "type": "TABLE",
        "fields": [{"name": "C", "type": "CHAR", "length": 2}, {"name": "D", "type": "INT"}],
    },
    {"name": "R", "type": "INT", "direction": "EXPORT"},
]


class ServerRow(NamedTuple):
    operation: str  # declare, start, call, stateful_call (a call of a stateful server)
    function: str
    nth: int
    rc: RfcRc
    # Raises, or the outcome ABAP gets: ("exports", ...) or ("system_failure", its start)
    outcome: Any
    before: int = 0  # runs of the operation before the one checked, whatever they give
    extra: tuple = ()


def serving(sim, server):
    server.start(1)
    sim.wait_listening(SERVER_PROGRAM)


def call_served(sim):
    sim.wait_listening(SERVER_PROGRAM)
    return sim.call_server(SERVER_PROGRAM, "Z_PY_ADD", {"A": "1", "B": "2"}, timeout=10)


SERVER_OPERATIONS: dict[str, Callable[[Any, quillfen.Server], Any]] = {
    "declare": lambda sim, server: server.function("Z_PY_FAULTS", DECLARED, exceptions={"E1": "one", "E2": "two"})(
        lambda **_: None
    ),
    "start": lambda sim, server: server.start(2),
    "call": lambda sim, server: call_served(sim),
    "stateful_call": lambda sim, server: call_served(sim),
}
# A start that registers fewer workers than asked: how many it registered.
PARTIAL = ("registered", 1)
ADD_EXCEPTION = ("RfcAddException", 1, RfcRc.INVALID_PARAMETER)
SERVED = ("exports", {"RESULT": "3"})


def system_failure(operation):
    return ("system_failure", operation + " failed: ")


SERVER_ROWS = [
    # A declaration that fails raises the SDK's error and destroys what it made.
    ServerRow("declare", "RfcCreateFunctionDesc", 1, RfcRc.MEMORY_INSUFFICIENT, raises("RfcCreateFunctionDesc")),
    ServerRow("declare", "RfcCreateFunctionDesc", 2, RfcRc.MEMORY_INSUFFICIENT, raises("RfcCreateFunctionDesc"), 1),
    ServerRow("declare", "RfcCreateTypeDesc", 1, RfcRc.MEMORY_INSUFFICIENT, raises("RfcCreateTypeDesc")),
    ServerRow("declare", "RfcCreateTypeDesc", 2, RfcRc.MEMORY_INSUFFICIENT, raises("RfcCreateTypeDesc")),
    ServerRow("declare", "RfcAddTypeField", 1, RfcRc.INVALID_PARAMETER, raises("RfcAddTypeField")),
    ServerRow("declare", "RfcAddTypeField", 4, RfcRc.INVALID_PARAMETER, raises("RfcAddTypeField")),
    ServerRow("declare", "RfcSetTypeLength", 1, RfcRc.INVALID_PARAMETER, raises("RfcSetTypeLength")),
    ServerRow("declare", "RfcSetTypeLength", 2, RfcRc.INVALID_PARAMETER, raises("RfcSetTypeLength")),
    ServerRow("declare", "RfcAddParameter", 1, RfcRc.INVALID_PARAMETER, raises("RfcAddParameter")),
    ServerRow("declare", "RfcAddParameter", 3, RfcRc.INVALID_PARAMETER, raises("RfcAddParameter")),
    ServerRow("declare", "RfcAddException", 1, RfcRc.INVALID_PARAMETER, raises("RfcAddException")),
    ServerRow("declare", "RfcAddException", 2, RfcRc.INVALID_PARAMETER, raises("RfcAddException")),
    ServerRow("declare", "RfcInstallServerFunction", 1, RfcRc.INVALID_PARAMETER, raises("RfcInstallServerFunction")),
    ServerRow("declare", "RfcInstallServerFunction", 2, RfcRc.INVALID_PARAMETER, raises("RfcInstallServerFunction"), 1),
    # A destroy that fails leaves the declaration's own error to raise.
    ServerRow(
        "declare", "RfcDestroyFunctionDesc", 1, RfcRc.ILLEGAL_STATE, raises("RfcAddException"), extra=(ADD_EXCEPTION,)
    ),
    ServerRow(
        "declare",
        "RfcDestroyFunctionDesc",
        2,
        RfcRc.ILLEGAL_STATE,
        raises("RfcAddException"),
        1,
        extra=(ADD_EXCEPTION, ("RfcAddException", 2, RfcRc.INVALID_PARAMETER)),
    ),
    ServerRow(
        "declare", "RfcDestroyTypeDesc", 1, RfcRc.ILLEGAL_STATE, raises("RfcAddException"), extra=(ADD_EXCEPTION,)
    ),
    ServerRow(
        "declare", "RfcDestroyTypeDesc", 2, RfcRc.ILLEGAL_STATE, raises("RfcAddException"), extra=(ADD_EXCEPTION,)
    ),
    # start serves with the workers the gateway registers, and raises when it registers none;
    # any other failure leaves none registered.
    ServerRow("start", "RfcRegisterServer", 1, COMMUNICATION, raises("RfcRegisterServer", quillfen.CommunicationError)),
    ServerRow("start", "RfcRegisterServer", 2, COMMUNICATION, PARTIAL),
    ServerRow(
        "start",
        "RfcInstallAuthorizationCheckHandler",
        1,
        RfcRc.INVALID_PARAMETER,
        raises("RfcInstallAuthorizationCheckHandler"),
    ),
    ServerRow(
        "start",
        "RfcInstallAuthorizationCheckHandler",
        2,
        RfcRc.INVALID_PARAMETER,
        raises("RfcInstallAuthorizationCheckHandler"),
    ),
    # The handlers of LUWs are installed at every registration, as the authorization check is.
    ServerRow(
        "start", "RfcInstallTransactionHandlers", 1, RfcRc.INVALID_PARAMETER, raises("RfcInstallTransactionHandlers")
    ),
    ServerRow(
        "start", "RfcInstallTransactionHandlers", 2, RfcRc.INVALID_PARAMETER, raises("RfcInstallTransactionHandlers")
    ),
    ServerRow("start", "RfcInstallBgRfcHandlers", 1, RfcRc.INVALID_PARAMETER, raises("RfcInstallBgRfcHandlers")),
    ServerRow("start", "RfcInstallBgRfcHandlers", 2, RfcRc.INVALID_PARAMETER, raises("RfcInstallBgRfcHandlers")),
    # A call: a broken connection is registered again; what the server cannot learn of the call fails it.
    ServerRow("call", "RfcListenAndDispatch", 1, COMMUNICATION, SERVED),
    ServerRow("call", "RfcListenAndDispatch", 2, RfcRc.CLOSED, SERVED),
    ServerRow("call", "RfcDescribeFunction", 1, RfcRc.INVALID_HANDLE, system_failure("RfcDescribeFunction")),
    ServerRow("call", "RfcDescribeFunction", 2, RfcRc.INVALID_HANDLE, system_failure("RfcDescribeFunction"), 1),
    ServerRow("call", "RfcGetFunctionName", 1, RfcRc.INVALID_HANDLE, system_failure("RfcGetFunctionName")),
    ServerRow("call", "RfcGetFunctionName", 2, RfcRc.INVALID_HANDLE, system_failure("RfcGetFunctionName"), 1),
    ServerRow("call", "RfcGetServerContext", 1, RfcRc.ILLEGAL_STATE, system_failure("RfcGetServerContext")),
    ServerRow("call", "RfcGetServerContext", 2, RfcRc.ILLEGAL_STATE, system_failure("RfcGetServerContext"), 1),
    ServerRow(
        "call", "RfcGetConnectionAttributes", 1, RfcRc.ILLEGAL_STATE, system_failure("RfcGetConnectionAttributes")
    ),
    ServerRow(
        "call", "RfcGetConnectionAttributes", 2, RfcRc.ILLEGAL_STATE, system_failure("RfcGetConnectionAttributes"), 1
    ),
    ServerRow("stateful_call", "RfcSetServerStateful", 1, RfcRc.ILLEGAL_STATE, system_failure("RfcSetServerStateful")),
    ServerRow(
        "stateful_call", "RfcSetServerStateful", 2, RfcRc.ILLEGAL_STATE, system_failure("RfcSetServerStateful"), 1
    ),
]


def server_row_id(row):
    return f"{row.operation}-{row.function}-{row.nth}-rc{int(row.rc)}-{row.before}"


@pytest.mark.parametrize("row", SERVER_ROWS, ids=server_row_id)
def test_server_fault(sim, row):
    load(sim, users=SECRET_USERS)
    connection = quillfen.Quillfen(**SECRET_LOGON)
    server = quillfen.Server(
        program_id=SERVER_PROGRAM,
        gwhost="localhost",
        gwserv="sapgw00",
        repository=connection,
        authorize=lambda c: True,
        stateful=row.operation == "stateful_call",
    )
    server.function("Z_PY_ADD")(lambda A, B: {"RESULT": int(A) + int(B)})
    try:
        if row.operation in ("call", "stateful_call"):
            serving(sim, server)
        operation = SERVER_OPERATIONS[row.operation]
        before = sim.calls(row.function)
        sim.fail(row.function, row.nth, row.rc)
        for function, nth, rc in row.extra:
            sim.fail(function, nth, rc)
        for _ in range(row.before):
            with contextlib.suppress(quillfen.RfcError):
                operation(sim, server)
        if isinstance(row.outcome, Raises):
            with pytest.raises(row.outcome.type) as raised:
                operation(sim, server)
            # The error of the call that failed first: the row's, or an extra one that made the row's call happen.
            assert str(raised.value).startswith(row.outcome.start), raised.value
            assert raised.value.key == "RFCSIM_INJECTED"
        elif row.outcome[0] == "registered":
            assert operation(sim, server) is None
            sim.wait_listening(SERVER_PROGRAM, row.outcome[1])
            assert sim.registrations(SERVER_PROGRAM) == row.outcome[1]
        else:
            kind, expected = row.outcome
            outcome = operation(sim, server)
            assert list(outcome) == [kind], outcome
            if kind == "exports":
                assert outcome[kind] == expected
            else:
                assert outcome[kind].startswith(expected), outcome
        wait_until(lambda: sim.calls(row.function) - before >= row.nth, "the fault to be reached")
        # The server works on: a declaration, a registration, a call.
        if row.operation == "declare":
            SERVER_OPERATIONS["declare"](sim, server)
        if not server.running:
            serving(sim, server)
        assert call_served(sim) == {"exports": {"RESULT": "3"}}
    finally:
        server.stop(timeout=0)
        connection.close_connection()
    assert sim.live("registration") == 0
    assert sim.misuse() == 0


def wait_until(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.005)


def row_id(row):
    return f"{row.operation}-{row.function}-{row.nth}-rc{int(row.rc)}-{row.runs}"


def check_error_text(error, row):
    text = str(error)
    assert SECRET not in text and SECRET not in repr(error)
    assert text.startswith(row.outcome.start), text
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
        assert (error.code, error.key, error.message) == (int(row.rc), "RFCSIM_INJECTED", message)
        assert error.operation == row.function


def check_lost(ctx):
    """The SAP system closed the connection: the next operations say so, connect() opens a new one."""
    assert ctx.conn.check_connection() is False and ctx.conn.connected is False
    assert "closed by the SAP system" in repr(ctx.conn)
    with pytest.raises(quillfen.CommunicationError) as raised:
        ctx.caller.call("Z_FAULTS")
    assert str(raised.value).startswith("connection closed by the SAP system after ")
    assert str(raised.value).endswith(" failed; call connect() to open a new one")
    assert raised.value.code_name == "RFC_CLOSED"
    assert ctx.conn.connect(**SECRET_LOGON) is True


def run_row(sim, row):
    ctx = Context()
    try:
        check_row(sim, row, ctx)
    finally:
        # Closed here, not whenever the collector frees it: a raised error's traceback keeps ctx alive
        # in a reference cycle, and a connection left open would count in the next test's live handles.
        ctx.conn.close_connection()


def check_row(sim, row, ctx):
    operation = OPERATIONS[row.operation]
    complete = operation(ctx)
    if row.operation in ("close_connection", "connect+close_connection"):
        ctx.conn.connect(**SECRET_LOGON)
    before = sim.calls(row.function)
    sim.fail(row.function, row.nth, row.rc)
    for function, nth, rc in row.extra:
        sim.fail(function, nth, rc)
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
    if row.lost:
        check_lost(ctx)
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
    load(sim, functions={"Z_FAULTS": Z_FAULTS, "Z_SLOW": Z_SLOW}, users=SECRET_USERS)
    if row.isolated:
        in_child_process(lambda: run_row(sim, row))
    else:
        run_row(sim, row)
    assert capfd.readouterr().err == ""


def sdk_functions_the_module_imports():
    symbols = subprocess.run(
        ["nm", "-D", "--undefined-only", quillfen._native.__file__], capture_output=True, text=True, check=True
    ).stdout.split()
    return {symbol.split("@")[0] for symbol in symbols if symbol.startswith("Rfc")}


def test_every_sdk_function_the_module_imports_fails_first_and_later():
    first = {row.function for row in ROWS if row.nth == 1 and row.runs == 1}
    first |= {row.function for row in SERVER_ROWS if row.nth == 1 and row.before == 0}
    later = {row.function for row in ROWS if row.nth > 1 or row.runs > 1}
    later |= {row.function for row in SERVER_ROWS if row.nth > 1 or row.before > 0}
    imported = sdk_functions_the_module_imports()
    assert "RfcInvoke" in imported
    assert first == imported
    assert later == imported
