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
from collections.abc import Mapping, Sequence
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
    "idoc_tables",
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
    lib.rfcsim_fail_after.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int]
    lib.rfcsim_fail_after.restype = ctypes.c_int
    lib.rfcsim_luws.argtypes = []
    lib.rfcsim_luws.restype = ctypes.c_char_p
    lib.rfcsim_keep_luws.argtypes = [ctypes.c_char_p]
    lib.rfcsim_keep_luws.restype = ctypes.c_int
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
    lib.rfcsim_send_luw.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint]
    lib.rfcsim_send_luw.restype = ctypes.c_char_p
    lib.rfcsim_confirm_luw.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint]
    lib.rfcsim_confirm_luw.restype = ctypes.c_char_p
    lib.rfcsim_registrations.argtypes = [ctypes.c_char_p]
    lib.rfcsim_registrations.restype = ctypes.c_uint
    lib.rfcsim_listening.argtypes = [ctypes.c_char_p]
    lib.rfcsim_listening.restype = ctypes.c_uint
    lib.rfcsim_restart_gateway.argtypes = []
    lib.rfcsim_restart_gateway.restype = ctypes.c_uint
    lib.rfcsim_idocs.argtypes = []
    lib.rfcsim_idocs.restype = ctypes.c_char_p
    lib.rfcsim_keep_idocs.argtypes = [ctypes.c_char_p]
    lib.rfcsim_keep_idocs.restype = ctypes.c_int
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

    def fail_after(self, function: str, nth: int = 1, rc: RfcRc | int = RfcRc.COMMUNICATION_FAILURE) -> None:
        """Makes the nth call from now of a LUW's submit or confirm do its work in the system
        and then fail with rc: the answer is lost on its way back."""
        if self._lib.rfcsim_fail_after(function.encode("ascii"), int(nth), int(rc)) != 0:
            raise SimulatorError(self.last_error)

    def luws(self) -> list[dict[str, Any]]:
        """Every LUW the system received, in the order it first received each: id, kind,
        queues, functions, executions (committed runs), submits, confirmed, state."""
        result = json.loads(self._lib.rfcsim_luws().decode("utf-8"))
        if isinstance(result, dict):
            raise SimulatorError(str(result.get("error")))
        return list(result)

    def keep_luws(self, path: str | os.PathLike | None) -> None:
        """Keeps the system's record of LUWs in a file that every process naming it shares,
        so that the system outlives a sender that is killed; None: in memory again."""
        encoded = os.fsencode(path) if path is not None else None
        if self._lib.rfcsim_keep_luws(encoded) != 0:
            raise SimulatorError(self.last_error)

    def calls(self, function: str) -> int:
        """Calls of an SDK function since the last reset or load, failed ones included."""
        if function not in SDK_FUNCTIONS:
            raise SimulatorError(f"unknown SDK function {function!r}")
        return int(self._lib.rfcsim_calls(function.encode("ascii")))

    def live(self, kind: str) -> int:
        """Live handles of kind "connection" (client connections), "function",
        "registration" (registered servers), "transaction" or "unit" (LUWs being built)."""
        count = int(self._lib.rfcsim_live(kind.encode("ascii")))
        if count < 0:
            raise SimulatorError(
                f"unknown handle kind {kind!r}: use 'connection', 'function', 'registration', 'transaction' or 'unit'"
            )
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

    def send_luw(
        self,
        program_id: str,
        luw_id: str,
        calls: list[tuple[str, Mapping[str, Any]]],
        *,
        kind: str = "transactional",
        queues: list[str] | None = None,
        timeout: float = 5.0,
    ) -> dict[str, Any]:
        """An ABAP program calls the registered program IN BACKGROUND TASK (kind "transactional",
        or "queued" with one queue) or IN BACKGROUND UNIT ("background_unit"; queues: a type 'Q'
        unit): calls are (function, imports). Sending the same ID again is SM58's retry. Returns
        {"ok": True}, {"executed_before": True} or a failure form of call_server; raises
        SimulatorError for a request ABAP could not make."""
        luw = {
            "id": luw_id,
            "kind": kind,
            "queues": list(queues or []),
            "calls": [
                {"function": function, "imports": _abap_value(dict(imports), function)} for function, imports in calls
            ],
        }
        text = json.dumps(luw, ensure_ascii=False).encode("utf-8")
        outcome: dict[str, Any] = json.loads(
            self._lib.rfcsim_send_luw(program_id.encode("utf-8"), text, int(timeout * 1000)).decode("utf-8")
        )
        if "error" in outcome:
            raise SimulatorError(outcome["error"])
        return outcome

    def confirm_luw(self, program_id: str, luw_id: str, *, timeout: float = 5.0) -> dict[str, Any]:
        """The sender's confirm of a LUW sent before: {"ok": True} or a failure form."""
        outcome: dict[str, Any] = json.loads(
            self._lib.rfcsim_confirm_luw(
                program_id.encode("utf-8"), luw_id.encode("ascii"), int(timeout * 1000)
            ).decode("utf-8")
        )
        if "error" in outcome:
            raise SimulatorError(outcome["error"])
        return outcome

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

    def idocs(self) -> list[dict[str, Any]]:
        """The IDocs that IDOC_INBOUND_ASYNCHRONOUS stored since the last load or reset: docnum,
        status ("53" posted, "51" error), message, control (EDI_DC40 field: value), segments
        (segnum, segnam, psgnum, hlevel, sdata)."""
        stored: list[dict[str, Any]] = json.loads(self._lib.rfcsim_idocs().decode("utf-8"))
        return stored

    def keep_idocs(self, path: str | os.PathLike | None) -> None:
        """Keeps the stored IDocs in a file that other processes share (None: in memory again);
        a child process finds it through RFCSIM_IDOC_FILE."""
        if self._lib.rfcsim_keep_idocs(os.fsencode(path) if path is not None else None) != 0:
            raise SimulatorError(self.last_error)

    def rows_read(self) -> int:
        """Rows that RFC_READ_TABLE's selections went through since the last reset or load:
        those of the key range its condition allows (else of the whole table) until each call
        had ROWSKIPS + ROWCOUNT matching rows."""
        return int(self._lib.rfcsim_rows_read())


# A segment of an IDoc to build: its type, its fields' values and its children.
Segment = tuple  # (segment type, {field: value}, [child segments]) ; children may be left out


def _units(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


def _default_system() -> dict[str, Any]:
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "systems", "default.json")
    with open(path, encoding="utf-8") as f:
        system: dict[str, Any] = json.load(f)
    return system


def idoc_tables(
    idoc_type: str,
    idocs: Sequence[tuple[Mapping[str, str], Sequence[Segment]]],
    system: Mapping[str, Any] | None = None,
) -> dict[str, list[dict[str, str]]]:
    """The two tables of IDOC_INBOUND_ASYNCHRONOUS (IDOC_CONTROL_REC_40, IDOC_DATA_REC_40) for
    IDocs of idoc_type, laid out by the type's definition in the system document (default: the
    built-in one). Each IDoc is (control fields, tree of segments); the control record gets
    TABNAME, DIRECT 2, IDOCTYP, its message type, a DOCNUM (1, 2, ...), the system's first
    partner as the sender and the system as the receiver, unless given. SEGNUM counts from 1
    in order, PSGNUM is the parent's, HLEVEL the segment's level in the type; SDATA places
    each field at its position,
    counted in UTF-16 units. A field value longer than its field raises ValueError. The records
    are built as given: nothing else is checked, so that tests can build wrong IDocs too."""
    section = (system or _default_system())["idoc"]
    type_segments = {entry["segment"]: entry for entry in section["types"][idoc_type]["segments"]}
    levels: dict[str, int] = {}
    for name, entry in type_segments.items():
        parent = entry.get("parent")
        levels[name] = 2 if not parent else levels[parent] + 1
    sender = section["partners"][0]
    message = next((name for name, types in section["message_types"].items() if idoc_type in types), "")
    controls, data = [], []
    for number, (given, tree) in enumerate(idocs, start=1):
        control = {
            "TABNAME": "EDI_DC40",
            "DIRECT": "2",
            "IDOCTYP": idoc_type,
            "MESTYP": message,
            "DOCNUM": str(number),
            "SNDPOR": sender["port"],
            "SNDPRT": sender["type"],
            "SNDPRN": sender["number"],
            "RCVPOR": section.get("port", "SAPSIM"),
            "RCVPRT": "LS",
            "RCVPRN": section.get("logical_system", "SIMCLNT001"),
        }
        control.update(given)
        controls.append(control)
        segnum = 0

        def add(segment: Segment, parent: int, docnum: str) -> None:
            nonlocal segnum
            name, values = segment[0], segment[1]
            sdata = ""
            for field in section["segments"][name]["fields"]:
                value = str(values.get(field["name"], ""))
                if _units(value) > field["length"]:
                    raise ValueError(f"{name}-{field['name']}: {value!r} is longer than {field['length']}")
                sdata += value + " " * (field["length"] - _units(value))
            segnum += 1
            own = segnum
            data.append(
                {
                    "SEGNAM": name,
                    "DOCNUM": docnum,
                    "SEGNUM": f"{own:06d}",
                    "PSGNUM": f"{parent:06d}",
                    "HLEVEL": f"{levels.get(name, 0):02d}",
                    "SDATA": sdata.rstrip(" "),
                }
            )
            for child in segment[2] if len(segment) > 2 else []:
                add(child, own, docnum)

        for top in tree:
            add(top, 0, control["DOCNUM"])
    return {"IDOC_CONTROL_REC_40": controls, "IDOC_DATA_REC_40": data}
