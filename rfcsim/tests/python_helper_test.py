"""rfcsim.py calling a registered server, as a test of the module would: a small
server written here with ctypes on the stand-in's SDK functions serves
Z_PY_ADD and Z_PY_TYPES, and the helper's call_function plays the ABAP side.

Run by ctest (rfcsim.python_helper) with RFCSIM_LIBRARY naming libsapnwrfc.so
and rfcsim/python on PYTHONPATH.
"""

from __future__ import annotations

import ctypes
import datetime
import decimal
import os
import threading
from collections.abc import Callable, Iterator

import pytest

from rfcsim import (
    AbapException,
    AbapMessage,
    Caller,
    CommunicationFailure,
    Simulator,
    SimulatorError,
    SystemFailure,
)

PROGRAM = "RFCSIM_PY_HELPER"
SAP_UC = ctypes.c_uint16


class ErrorInfo(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_int),
        ("group", ctypes.c_int),
        ("key", SAP_UC * 128),
        ("message", SAP_UC * 512),
        ("abapMsgClass", SAP_UC * 21),
        ("abapMsgType", SAP_UC * 2),
        ("abapMsgNumber", SAP_UC * 4),
        ("abapMsgV1", SAP_UC * 51),
        ("abapMsgV2", SAP_UC * 51),
        ("abapMsgV3", SAP_UC * 51),
        ("abapMsgV4", SAP_UC * 51),
    ]


class Parameter(ctypes.Structure):
    _fields_ = [("name", ctypes.c_void_p), ("value", ctypes.c_void_p)]


RFC_OK, RFC_ABAP_MESSAGE, RFC_ABAP_EXCEPTION, RFC_EXTERNAL_FAILURE = 0, 4, 5, 15
ServerFunction = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ErrorInfo))
Info = ctypes.POINTER(ErrorInfo)


def sdk() -> ctypes.CDLL:
    lib = ctypes.CDLL(os.environ.get("RFCSIM_LIBRARY", "libsapnwrfc.so"))
    p, u, i = ctypes.c_void_p, ctypes.c_uint, ctypes.c_int
    signatures: dict[str, tuple[list[object], object]] = {
        "RfcRegisterServer": ([p, u, Info], p),
        "RfcOpenConnection": ([p, u, Info], p),
        "RfcCloseConnection": ([p, Info], i),
        "RfcIsConnectionHandleValid": ([p, ctypes.POINTER(ctypes.c_int), Info], i),
        "RfcListenAndDispatch": ([p, i, Info], i),
        "RfcGetFunctionDesc": ([p, p, Info], p),
        "RfcInstallServerFunction": ([p, p, ServerFunction, Info], i),
        "RfcDescribeFunction": ([p, Info], p),
        "RfcGetFunctionName": ([p, p, Info], i),
        "RfcGetString": ([p, p, p, u, ctypes.POINTER(ctypes.c_uint), Info], i),
        "RfcSetChars": ([p, p, p, u, Info], i),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = result
    return lib


SDK = sdk()


def sap(text: str) -> ctypes.Array[ctypes.c_char]:
    """Zero-terminated UTF-16 text, as SAP_UC* arguments take it."""
    data = text.encode("utf-16-le") + b"\0\0"
    return ctypes.create_string_buffer(data, len(data))


def text_of(units: ctypes.Array[ctypes.c_uint16], length: int | None = None) -> str:
    values = list(units)[: len(units) if length is None else length]
    if length is None and 0 in values:
        values = values[: values.index(0)]
    return b"".join(value.to_bytes(2, "little") for value in values).decode("utf-16-le")


def put(field: ctypes.Array[ctypes.c_uint16], text: str) -> None:
    units = text.encode("utf-16-le")
    count = min(len(units) // 2, len(field) - 1)
    for index in range(count):
        field[index] = int.from_bytes(units[2 * index : 2 * index + 2], "little")
    field[count] = 0


def handle_of(params: list[tuple[str, str]], opener: Callable[..., int | None]) -> int | None:
    texts = [(sap(name), sap(value)) for name, value in params]
    array = (Parameter * len(texts))(*[Parameter(ctypes.addressof(n), ctypes.addressof(v)) for n, v in texts])
    return opener(array, len(texts), None)


def get(container: int, name: str) -> str:
    buffer = (SAP_UC * 1024)()
    length = ctypes.c_uint(0)
    rc = SDK.RfcGetString(container, sap(name), buffer, 1024, ctypes.byref(length), None)
    assert rc == RFC_OK, (name, rc)
    return text_of(buffer, length.value)


def set_text(container: int, name: str, value: str) -> int:
    units = sap(value)
    return int(SDK.RfcSetChars(container, sap(name), units, len(value.encode("utf-16-le")) // 2, None))


def function_name(function: int) -> str:
    name = (SAP_UC * 31)()
    SDK.RfcGetFunctionName(SDK.RfcDescribeFunction(function, None), name, None)
    return text_of(name)


BARRIER: list[threading.Barrier] = []


def add(function: int, info: ErrorInfo) -> int:
    b = int(get(function, "B"))
    if BARRIER:
        BARRIER[0].wait()
    if b == -1:
        put(info.key, "NEGATIVE")
        put(info.message, "B is negative")
        return RFC_ABAP_EXCEPTION
    if b == -2:
        put(info.message, "Limit exceeded")
        for field, text in (
            ("abapMsgClass", "ZPY"),
            ("abapMsgType", "E"),
            ("abapMsgNumber", "042"),
            ("abapMsgV1", "7"),
        ):
            put(getattr(info, field), text)
        return RFC_ABAP_MESSAGE
    if b == -3:
        put(info.message, "ZeroDivisionError: division by zero")
        return RFC_EXTERNAL_FAILURE
    return set_text(function, "RESULT", str(int(get(function, "A")) + b))


def copy_types(function: int, info: ErrorInfo) -> int:
    for suffix in ("CHAR", "DATE", "TIME", "BCD", "FLOAT", "INT8", "BYTE", "STRING", "XSTRING"):
        rc = set_text(function, "E_" + suffix, get(function, "I_" + suffix))
        if rc != RFC_OK:
            return rc
    return RFC_OK


def serve(connection: int | None, function: int | None, info: ctypes._Pointer[ErrorInfo]) -> int:
    assert function is not None
    handler = {"Z_PY_ADD": add, "Z_PY_TYPES": copy_types}[function_name(function)]
    return handler(function, info.contents)


SERVE = ServerFunction(serve)


class Server:
    """Registrations of PROGRAM, each listening on a thread of its own; a
    registration the library closed (at the end of an ABAP session, after a
    failure) registers again, and its dead handle is closed, as the SDK asks."""

    def __init__(self, workers: int) -> None:
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.work) for _ in range(workers)]
        for thread in self.threads:
            thread.start()

    def work(self) -> None:
        params = [("PROGRAM_ID", PROGRAM), ("GWHOST", "localhost"), ("GWSERV", "sapgw00")]
        handle = None
        while not self.stop.is_set():
            if not self.valid(handle):
                if handle is not None:
                    SDK.RfcCloseConnection(handle, None)
                handle = handle_of(params, SDK.RfcRegisterServer)
            SDK.RfcListenAndDispatch(handle, 1, None)
        if handle is not None:
            SDK.RfcCloseConnection(handle, None)

    @staticmethod
    def valid(handle: int | None) -> bool:
        valid = ctypes.c_int(0)
        return (
            handle is not None
            and SDK.RfcIsConnectionHandleValid(handle, ctypes.byref(valid), None) == 0
            and bool(valid.value)
        )

    def close(self, sim: Simulator) -> None:
        self.stop.set()
        # A ping ends each wait in RfcListenAndDispatch at once.
        for _ in self.threads:
            sim.call_server(PROGRAM, "RFC_PING", timeout=1.0)
        for thread in self.threads:
            thread.join()


@pytest.fixture
def sim() -> Iterator[Simulator]:
    simulator = Simulator()
    simulator.reset()
    repository = handle_of(
        [("USER", "DEVELOPER"), ("PASSWD", "developer"), ("ASHOST", "localhost"), ("SYSNR", "00")],
        SDK.RfcOpenConnection,
    )
    for name in ("Z_PY_ADD", "Z_PY_TYPES"):
        desc = SDK.RfcGetFunctionDesc(repository, sap(name), None)
        assert SDK.RfcInstallServerFunction(None, desc, SERVE, None) == RFC_OK
    SDK.RfcCloseConnection(repository, None)
    yield simulator
    assert simulator.misuse() == 0
    assert simulator.live("function") == 0
    simulator.reset()


@pytest.fixture
def server(sim: Simulator) -> Iterator[Server]:
    running = Server(workers=2)
    sim.wait_listening(PROGRAM, count=2)
    yield running
    running.close(sim)
    assert sim.live("registration") == 0


def test_exports_come_back_as_text(sim: Simulator, server: Server) -> None:
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2) == {"RESULT": "3"}
    assert sim.call_function(PROGRAM, "Z_PY_ADD", imports={"A": "40"}, B=decimal.Decimal(2)) == {"RESULT": "42"}


def test_each_outcome_raises_what_abap_gets(sim: Simulator, server: Server) -> None:
    with pytest.raises(AbapException) as exception:
        sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=-1)
    assert (exception.value.key, exception.value.message) == ("NEGATIVE", "B is negative")
    with pytest.raises(AbapMessage) as message:
        sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=-2)
    fields = (message.value.message_class, message.value.type, message.value.number, message.value.v1)
    assert fields == ("ZPY", "E", "042", "7")
    assert message.value.text == "Limit exceeded"
    with pytest.raises(SystemFailure, match="ZeroDivisionError: division by zero"):
        sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=-3)
    with pytest.raises(SystemFailure, match='Function module "Z_PY_ORDER" not found'):
        sim.call_function(PROGRAM, "Z_PY_ORDER")
    sim.wait_listening(PROGRAM, count=2)
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=1) == {"RESULT": "2"}, "the server registered again"


def test_outcome_as_a_dict(sim: Simulator, server: Server) -> None:
    assert sim.call_server(PROGRAM, "Z_PY_ADD", {"A": 1, "B": -1}) == {
        "exception": {"key": "NEGATIVE", "message": "B is negative"}
    }


@pytest.mark.parametrize(
    ("suffix", "value", "returned"),
    [
        ("CHAR", "Grüße", "Grüße"),
        ("DATE", datetime.date(2024, 2, 29), "20240229"),
        ("TIME", datetime.time(23, 59, 58), "235958"),
        ("BCD", decimal.Decimal("-12.345"), "-12.35"),
        ("FLOAT", 1.5, "1.5000000000000000E+00"),
        ("INT8", -(2**63), "-9223372036854775808"),
        ("BYTE", b"\x0a\x0b", "0A0B0000"),
        ("STRING", "tab\t and trailing ", "tab\t and trailing "),
        ("XSTRING", bytearray(b"\x00\xff"), "00FF"),
    ],
)
def test_python_values_reach_the_server(
    sim: Simulator, server: Server, suffix: str, value: object, returned: str
) -> None:
    exports = sim.call_function(PROGRAM, "Z_PY_TYPES", imports={"I_" + suffix: value})
    assert exports["E_" + suffix] == returned


@pytest.mark.parametrize(
    ("imports", "error", "match"),
    [
        ({"C": 1}, SimulatorError, "Z_PY_ADD has no parameter 'C'"),
        ({"A": "x"}, SimulatorError, "'x' does not convert to INT"),
        ({"A": True}, TypeError, "has no ABAP form"),
        ({"A": None}, TypeError, "has no ABAP form"),
        ({"A": datetime.datetime(2024, 1, 1)}, TypeError, "two ABAP fields"),
    ],
)
def test_requests_abap_could_not_make_are_refused(
    sim: Simulator, server: Server, imports: dict[str, object], error: type[Exception], match: str
) -> None:
    with pytest.raises(error, match=match):
        sim.call_function(PROGRAM, "Z_PY_ADD", imports=imports)
    assert sim.listening(PROGRAM) == 2, "nothing was sent"


def test_caller_goes_with_the_call(sim: Simulator, server: Server) -> None:
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2, caller=Caller(user="alice", client="800")) == {
        "RESULT": "3"
    }
    with pytest.raises(SimulatorError, match=r"caller\.language: unknown language XX"):
        sim.call_function(PROGRAM, "Z_PY_ADD", A=1, B=2, caller=Caller(language="XX"))


def test_no_registration_is_a_communication_failure(sim: Simulator) -> None:
    with pytest.raises(CommunicationFailure, match="Program NOBODY is not registered"):
        sim.call_function("NOBODY", "Z_PY_ADD", A=1, B=2, timeout=60)


def test_threads_call_at_once(sim: Simulator, server: Server) -> None:
    # Each server function waits for the other: served one after the other, both would fail.
    BARRIER.append(threading.Barrier(2, timeout=20))
    try:
        results: dict[int, dict[str, object]] = {}
        callers = [
            threading.Thread(target=lambda i=i: results.update({i: sim.call_function(PROGRAM, "Z_PY_ADD", A=i, B=10)}))
            for i in range(2)
        ]
        for caller in callers:
            caller.start()
        for caller in callers:
            caller.join()
    finally:
        BARRIER.clear()
    assert results == {0: {"RESULT": "10"}, 1: {"RESULT": "11"}}


def test_gateway_restart_and_registering_again(sim: Simulator, server: Server) -> None:
    assert sim.registrations(PROGRAM) == 2
    assert sim.restart_gateway() == 2
    # The server registers again at once, so the count in between is a race; what
    # shows the restart is that both were dropped and both come back.
    sim.wait_listening(PROGRAM, count=2)
    assert sim.call_function(PROGRAM, "Z_PY_ADD", A=2, B=2) == {"RESULT": "4"}


def test_luw_goes_through_and_its_failure_comes_back(sim: Simulator, server: Server) -> None:
    tid = "0A0B0C0D0E0F101112131415"
    assert sim.send_luw(PROGRAM, tid, [("Z_PY_ADD", {"A": 1, "B": 2}), ("Z_PY_ADD", {"A": 3, "B": 4})]) == {"ok": True}
    assert sim.confirm_luw(PROGRAM, tid) == {"ok": True}
    unit = "00112233445566778899AABBCCDDEEFF"
    failed = sim.send_luw(PROGRAM, unit, [("Z_PY_ADD", {"A": 1, "B": -1})], kind="background_unit", queues=["ZQ"])
    assert failed["exception"]["key"] == "NEGATIVE"
    with pytest.raises(SimulatorError, match="a TID of 24 characters"):
        sim.send_luw(PROGRAM, "SHORT", [("Z_PY_ADD", {"A": 1, "B": 2})])
