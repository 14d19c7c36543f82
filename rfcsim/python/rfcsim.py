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
"""

from __future__ import annotations

import ctypes
import enum
import json
import os
from collections.abc import Mapping
from typing import Any

__all__ = ["SDK_FUNCTIONS", "RfcRc", "Simulator", "SimulatorError"]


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


SDK_FUNCTIONS = (
    "RfcOpenConnection",
    "RfcCloseConnection",
    "RfcPing",
    "RfcGetVersion",
    "RfcGetFunctionDesc",
    "RfcGetParameterCount",
    "RfcGetParameterDescByIndex",
    "RfcCreateFunction",
    "RfcDestroyFunction",
    "RfcInvoke",
    "RfcSetChars",
    "RfcGetChars",
    "RfcGetStringLength",
    "RfcGetTable",
    "RfcAppendNewRow",
    "RfcGetCurrentRow",
    "RfcMoveTo",
    "RfcGetRowCount",
    "RfcGetRowType",
    "RfcGetFieldCount",
    "RfcGetFieldDescByIndex",
    "RfcCancel",
    "RfcIsConnectionHandleValid",
    "RfcGetConnectionAttributes",
    "RfcGetParameterDescByName",
    "RfcGetString",
    "RfcSetString",
    "RfcGetBytes",
    "RfcSetBytes",
    "RfcGetXString",
    "RfcSetXString",
    "RfcGetStructure",
    "RfcGetFieldDescByName",
    "RfcDescribeType",
    "RfcGetTypeName",
)


class SimulatorError(RuntimeError):
    """A control call was refused; the message is rfcsim_last_error()."""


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
    return lib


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
        """Live handles of kind "connection" or "function"."""
        count = int(self._lib.rfcsim_live(kind.encode("ascii")))
        if count < 0:
            raise SimulatorError(f"unknown handle kind {kind!r}: use 'connection' or 'function'")
        return count

    def misuse(self) -> int:
        """Misuse seen since the last reset or load: invalid or stale handles, double destroys,
        null pointers, and calls on a connection or function handle that another thread's
        RfcInvoke is using."""
        return int(self._lib.rfcsim_misuse())

    def rows_read(self) -> int:
        """Rows that RFC_READ_TABLE's selections went through since the last reset or load:
        those of the key range its condition allows (else of the whole table) until each call
        had ROWSKIPS + ROWCOUNT matching rows."""
        return int(self._lib.rfcsim_rows_read())
