"""ctypes wrapper of rfcsim's control interface, for test suites and benchmarks.

The stand-in library exports its control functions (rfcsim.h) next to the SDK
functions. In a process that imported quillfen the library is already loaded,
so ``ctypes.CDLL("libsapnwrfc.so")`` finds it by its soname. Without quillfen,
name the file with the ``library`` argument or the RFCSIM_LIBRARY variable.

    import quillfen
    from rfcsim import Simulator, RfcRc

    sim = Simulator()
    sim.reset()
    sim.fail("RfcInvoke", nth=1, rc=RfcRc.COMMUNICATION_FAILURE)
    assert sim.calls("RfcInvoke") == 0

It also plays an ABAP program that calls a registered server, like
``CALL FUNCTION 'Z_PY_ADD' DESTINATION 'PY_DEST' EXPORTING a = 1 b = 2 IMPORTING result = r``:

    result = sim.call_function("QUILLFEN_PY", "Z_PY_ADD", A=1, B=2, timeout=5.0)
    assert result["RESULT"] == "3"

Each such call is an ABAP session of its own, which ends after the answer. A
program that calls several times keeps one registration for all its calls:

    with sim.open_session("QUILLFEN_PY") as session:
        session.call_function("Z_PY_ADD", A=1, B=2)
        session.call_function("Z_PY_ADD", A=3, B=4)
"""

from __future__ import annotations

import ctypes
import datetime
import decimal
import enum
import json
import os
import re
import time
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

__all__ = [
    "SDK_FUNCTIONS",
    "AbapException",
    "AbapMessage",
    "AbapSession",
    "Caller",
    "CommunicationFailure",
    "RfcRc",
    "ServerCallError",
    "Simulator",
    "SimulatorError",
    "SystemFailure",
]


class RfcRc(enum.IntEnum):
    """The SDK's RFC_RC return codes, without the RFC_ prefix."""

    OK = 0
    COMMUNICATION_FAILURE = 1
    LOGON_FAILURE = 2
    ABAP_RUNTIME_FAILURE = 3
    ABAP_MESSAGE = 4
    ABAP_EXCEPTION = 5
    CLOSED = 6
    CANCELED = 7
    TIMEOUT = 8
    MEMORY_INSUFFICIENT = 9
    VERSION_MISMATCH = 10
    INVALID_PROTOCOL = 11
    SERIALIZATION_FAILURE = 12
    INVALID_HANDLE = 13
    RETRY = 14
    EXTERNAL_FAILURE = 15
    EXECUTED = 16
    NOT_FOUND = 17
    NOT_SUPPORTED = 18
    ILLEGAL_STATE = 19
    INVALID_PARAMETER = 20
    CODEPAGE_CONVERSION_FAILURE = 21
    CONVERSION_FAILURE = 22
    BUFFER_TOO_SMALL = 23
    TABLE_MOVE_BOF = 24
    TABLE_MOVE_EOF = 25
    START_SAPGUI_FAILURE = 26
    ABAP_CLASS_EXCEPTION = 27
    UNKNOWN_ERROR = 28
    AUTHORIZATION_FAILURE = 29


def _sdk_functions() -> tuple[str, ...]:
    """The stand-in's list of SDK functions, which its C++ side includes too."""
    listing = Path(__file__).resolve().parent.parent / "src" / "sdk_functions.def"
    return tuple(re.findall(r"^RFCSIM_SDK_FUNCTION\((\w+)\)$", listing.read_text(encoding="utf-8"), re.MULTILINE))


SDK_FUNCTIONS = _sdk_functions()


class SimulatorError(RuntimeError):
    """A control call was refused; the message is rfcsim_last_error(), or why a
    call of a registered server could not be made (nothing was sent)."""


class ServerCallError(Exception):
    """What the calling ABAP program got instead of the exports of a registered server."""


class AbapException(ServerCallError):
    """The server raised an ABAP exception (EXCEPTIONS key = n of CALL FUNCTION)."""

    def __init__(self, key: str, message: str) -> None:
        super().__init__(f"{key}: {message}" if message else key)
        self.key = key
        self.message = message


class AbapMessage(ServerCallError):
    """The server ended the call with an ABAP message (class, type, number, v1 to v4)."""

    def __init__(self, fields: Mapping[str, str]) -> None:
        self.message_class = fields.get("class", "")
        self.type = fields.get("type", "")
        self.number = fields.get("number", "")
        self.v1 = fields.get("v1", "")
        self.v2 = fields.get("v2", "")
        self.v3 = fields.get("v3", "")
        self.v4 = fields.get("v4", "")
        self.text = fields.get("text", "")
        super().__init__(f"{self.message_class} {self.type} {self.number}: {self.text}")


class SystemFailure(ServerCallError):
    """SYSTEM_FAILURE: the server failed, refused the call, or has no function of that name."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text


class CommunicationFailure(ServerCallError):
    """COMMUNICATION_FAILURE: no program registered under the ID, none listening in
    time, or the connection broke during the call."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text


@dataclass(frozen=True)
class Caller:
    """The ABAP user of a call; fields left None take the system's defaults (its
    first user and client, its system ID, language E)."""

    user: str | None = None
    client: str | None = None
    sysid: str | None = None
    language: str | None = None

    def to_json(self) -> str:
        given = {name: value for name, value in vars(self).items() if value is not None}
        return json.dumps(given, ensure_ascii=False)


def _abap_value(value: Any, path: str) -> Any:
    """A Python value in the form the stand-in takes: text for scalars, dicts for
    structures, lists of dicts for tables."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool) or value is None:
        raise TypeError(f"{path}: {value!r} has no ABAP form; give text (an ABAP flag is 'X' or ' ')")
    if isinstance(value, (int, decimal.Decimal)):
        return format(value, "f") if isinstance(value, decimal.Decimal) else str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex().upper()
    if isinstance(value, datetime.datetime):
        raise TypeError(f"{path}: a datetime is two ABAP fields; give its date and time apart")
    if isinstance(value, datetime.date):
        return value.strftime("%Y%m%d")
    if isinstance(value, datetime.time):
        return value.strftime("%H%M%S")
    if isinstance(value, Mapping):
        return {str(name): _abap_value(field, f"{path}.{name}") for name, field in value.items()}
    if isinstance(value, (list, tuple)):
        return [_abap_value(row, f"{path}[{index}]") for index, row in enumerate(value)]
    raise TypeError(f"{path}: cannot send a {type(value).__name__}")


def _open_library(library: str | None) -> ctypes.CDLL:
    path = library or os.environ.get("RFCSIM_LIBRARY") or "libsapnwrfc.so"
    lib = ctypes.CDLL(path)
    if not hasattr(lib, "rfcsim_reset"):
        raise SimulatorError(f"{path} is not the rfcsim stand-in (no rfcsim_reset)")
    lib.rfcsim_load_system.argtypes = [ctypes.c_char_p]
    lib.rfcsim_load_system.restype = ctypes.c_int
    lib.rfcsim_last_error.argtypes = []
    lib.rfcsim_last_error.restype = ctypes.c_char_p
    lib.rfcsim_reset.argtypes = []
    lib.rfcsim_reset.restype = None
    lib.rfcsim_fail.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int]
    lib.rfcsim_fail.restype = ctypes.c_int
    lib.rfcsim_calls.argtypes = [ctypes.c_char_p]
    lib.rfcsim_calls.restype = ctypes.c_ulong
    lib.rfcsim_live.argtypes = [ctypes.c_char_p]
    lib.rfcsim_live.restype = ctypes.c_long
    lib.rfcsim_misuse.argtypes = []
    lib.rfcsim_misuse.restype = ctypes.c_ulong
    lib.rfcsim_rows_read.argtypes = []
    lib.rfcsim_rows_read.restype = ctypes.c_ulong
    lib.rfcsim_call_server_as.argtypes = [
        ctypes.c_char_p,
        ctypes.c_char_p,
        ctypes.c_char_p,
        ctypes.c_char_p,
        ctypes.c_uint,
    ]
    lib.rfcsim_call_server_as.restype = ctypes.c_char_p
    lib.rfcsim_open_abap_session_as.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.rfcsim_open_abap_session_as.restype = ctypes.c_long
    lib.rfcsim_call_in_session.argtypes = [ctypes.c_long, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint]
    lib.rfcsim_call_in_session.restype = ctypes.c_char_p
    lib.rfcsim_close_abap_session.argtypes = [ctypes.c_long]
    lib.rfcsim_close_abap_session.restype = ctypes.c_int
    lib.rfcsim_registrations.argtypes = [ctypes.c_char_p]
    lib.rfcsim_registrations.restype = ctypes.c_uint
    lib.rfcsim_listening.argtypes = [ctypes.c_char_p]
    lib.rfcsim_listening.restype = ctypes.c_uint
    lib.rfcsim_restart_gateway.argtypes = []
    lib.rfcsim_restart_gateway.restype = ctypes.c_uint
    return lib


def _milliseconds(timeout: float) -> int:
    if timeout < 0:
        raise ValueError("timeout must not be negative")
    return min(int(timeout * 1000), 2**32 - 1)


def _outcome(answer: bytes) -> dict[str, Any]:
    outcome: dict[str, Any] = json.loads(answer.decode("utf-8"))
    if "error" in outcome:
        raise SimulatorError(outcome["error"])
    return outcome


def _exports(outcome: Mapping[str, Any]) -> dict[str, Any]:
    """The exports of an outcome, or what ABAP would get instead, raised."""
    if "exports" in outcome:
        exports: dict[str, Any] = outcome["exports"]
        return exports
    if "exception" in outcome:
        raise AbapException(outcome["exception"]["key"], outcome["exception"]["message"])
    if "message" in outcome:
        raise AbapMessage(outcome["message"])
    if "system_failure" in outcome:
        raise SystemFailure(outcome["system_failure"])
    raise CommunicationFailure(outcome["communication_failure"])


class AbapSession:
    """An ABAP program that calls a registered program several times: its first
    call takes a free registration, which its later calls reuse, until the
    session ends (close(), or the end of a with block) and the registration gets
    RFC_CLOSED."""

    def __init__(self, lib: ctypes.CDLL, number: int, program_id: str) -> None:
        self._lib = lib
        self.number = number
        self.program_id = program_id
        self.closed = False

    def call_server(
        self, function: str, imports: Mapping[str, Any] | None = None, *, timeout: float = 5.0
    ) -> dict[str, Any]:
        """As Simulator.call_server, in this session."""
        values = _abap_value(dict(imports or {}), "imports")
        answer = self._lib.rfcsim_call_in_session(
            self.number,
            function.encode("utf-8"),
            json.dumps(values, ensure_ascii=False).encode("utf-8"),
            _milliseconds(timeout),
        )
        return _outcome(answer)

    def call_function(
        self, function: str, /, *, timeout: float = 5.0, imports: Mapping[str, Any] | None = None, **values: Any
    ) -> dict[str, Any]:
        """As Simulator.call_function, in this session."""
        return _exports(self.call_server(function, {**(imports or {}), **values}, timeout=timeout))

    def close(self) -> None:
        """The ABAP program ends; closing twice is harmless."""
        if not self.closed:
            self.closed = True
            self._lib.rfcsim_close_abap_session(self.number)

    def __enter__(self) -> AbapSession:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Simulator:
    """Control of the simulated SAP system behind the stand-in SDK."""

    def __init__(self, library: str | None = None) -> None:
        self._lib = _open_library(library)

    @property
    def last_error(self) -> str:
        return (self._lib.rfcsim_last_error() or b"").decode("utf-8", "replace")

    def load(self, system: str | bytes | Mapping[str, Any]) -> None:
        """Replaces the system (JSON text or a dict); counters and faults are cleared.

        Raises SimulatorError with the stand-in's reason when the system is refused;
        the previous system then stays.
        """
        if isinstance(system, Mapping):
            text = json.dumps(system, ensure_ascii=False).encode("utf-8")
        elif isinstance(system, str):
            text = system.encode("utf-8")
        else:
            text = bytes(system)
        if self._lib.rfcsim_load_system(text) != 0:
            raise SimulatorError(self.last_error)

    def load_file(self, path: str | os.PathLike) -> None:
        with open(path, "rb") as f:
            self.load(f.read())

    def reset(self) -> None:
        """Start-up system, no pending faults, counters zero."""
        self._lib.rfcsim_reset()

    def fail(self, function: str, nth: int = 1, rc: RfcRc | int = RfcRc.COMMUNICATION_FAILURE) -> None:
        """Makes the nth call from now (1 = the next) of an SDK function fail with rc."""
        if self._lib.rfcsim_fail(function.encode("ascii"), int(nth), int(rc)) != 0:
            raise SimulatorError(self.last_error)

    def calls(self, function: str) -> int:
        """Calls of an SDK function since the last reset or load, failed ones included."""
        if function not in SDK_FUNCTIONS:
            raise SimulatorError(f"unknown SDK function {function!r}")
        return int(self._lib.rfcsim_calls(function.encode("ascii")))

    def live(self, kind: str) -> int:
        """Live handles of kind "connection" (client connections), "function" or
        "registration" (registered servers)."""
        count = int(self._lib.rfcsim_live(kind.encode("ascii")))
        if count < 0:
            raise SimulatorError(f"unknown handle kind {kind!r}: use 'connection', 'function' or 'registration'")
        return count

    def misuse(self) -> int:
        """Misuse seen since the last reset or load: invalid or stale handles, double destroys,
        null pointers, and calls on a connection or function handle that another thread's
        RfcInvoke is using."""
        return int(self._lib.rfcsim_misuse())

    def call_server(
        self,
        program_id: str,
        function: str,
        imports: Mapping[str, Any] | None = None,
        *,
        timeout: float = 5.0,
        caller: Caller | None = None,
    ) -> dict[str, Any]:
        """An ABAP program calls function at the registered program program_id and
        gets one outcome, as the stand-in answers it: {"exports": {...}},
        {"exception": {...}}, {"message": {...}}, {"system_failure": text} or
        {"communication_failure": text}. Waits up to timeout seconds for a
        registration that listens, then for its answer; other threads may call
        meanwhile. SimulatorError when the request itself is wrong (an unknown
        parameter, a value that does not convert, ...): then nothing was sent."""
        values = _abap_value(dict(imports or {}), "imports")
        answer = self._lib.rfcsim_call_server_as(
            program_id.encode("utf-8"),
            function.encode("utf-8"),
            json.dumps(values, ensure_ascii=False).encode("utf-8"),
            caller.to_json().encode("utf-8") if caller is not None else None,
            _milliseconds(timeout),
        )
        return _outcome(answer)

    def call_function(
        self,
        program_id: str,
        function: str,
        /,
        *,
        timeout: float = 5.0,
        caller: Caller | None = None,
        imports: Mapping[str, Any] | None = None,
        **values: Any,
    ) -> dict[str, Any]:
        """CALL FUNCTION function DESTINATION (program_id's destination): the
        IMPORT, CHANGING and TABLES values as keywords (or in imports, for names
        that are no Python identifiers); returns the EXPORT, CHANGING and TABLES
        values as text, dicts and lists of dicts. Raises AbapException,
        AbapMessage, SystemFailure or CommunicationFailure for what ABAP would
        get instead, SimulatorError for a request ABAP could not make."""
        outcome = self.call_server(program_id, function, {**(imports or {}), **values}, timeout=timeout, caller=caller)
        return _exports(outcome)

    def open_session(self, program_id: str, caller: Caller | None = None) -> AbapSession:
        """An ABAP session towards the registered program (no registration is taken
        before its first call). SimulatorError for a caller the system refuses."""
        number = int(
            self._lib.rfcsim_open_abap_session_as(
                program_id.encode("utf-8"), caller.to_json().encode("utf-8") if caller is not None else None
            )
        )
        if number <= 0:
            raise SimulatorError(self.last_error)
        return AbapSession(self._lib, number, program_id)

    def registrations(self, program_id: str) -> int:
        """Registrations under the program ID that the gateway knows (not dropped)."""
        return int(self._lib.rfcsim_registrations(program_id.encode("utf-8")))

    def listening(self, program_id: str) -> int:
        """Registrations under the program ID waiting in RfcListenAndDispatch for a call,
        and held by no ABAP session: those a new session can take."""
        return int(self._lib.rfcsim_listening(program_id.encode("utf-8")))

    def wait_listening(self, program_id: str, count: int = 1, timeout: float = 10.0) -> None:
        """Waits until count registrations of the program ID listen; SimulatorError after timeout seconds."""
        deadline = time.monotonic() + timeout
        while self.listening(program_id) < count:
            if time.monotonic() > deadline:
                raise SimulatorError(
                    f"{self.listening(program_id)} of {count} registrations of {program_id} listening "
                    f"after {timeout} s ({self.registrations(program_id)} registered)"
                )
            time.sleep(0.005)

    def restart_gateway(self) -> int:
        """The gateway restarts: every registration loses its connection, calls in
        progress get a communication failure. Returns how many were dropped."""
        return int(self._lib.rfcsim_restart_gateway())

    def rows_read(self) -> int:
        """Rows that RFC_READ_TABLE's selections went through since the last reset or load:
        those of the key range its condition allows (else of the whole table) until each call
        had ROWSKIPS + ROWCOUNT matching rows."""
        return int(self._lib.rfcsim_rows_read())
