"""The native core of the package quillfen: its private module quillfen._native.

Written from pybind11-stubgen's output for the binding (src/binding/*.cpp).
Where the binding takes ``*args, **kwargs`` and matches the arguments itself,
the real parameters are written out here; scripts/check_stubs.py compares the
rest with a fresh generation and probes those parameters against the module.
"""

from __future__ import annotations

import collections.abc
import os
import typing

import typing_extensions

from quillfen.idoc import IDoc
from quillfen.luws import LuwStore, PendingLuw, Transaction, Unit

_Text = str | bytes | bytearray

class RfcError(RuntimeError):
    """A failure that the SAP system or the RFC library reported."""

    operation: str
    code: int
    code_name: str
    group: int
    group_name: str
    key: str
    message: str
    abap_msg_class: str
    abap_msg_type: str
    abap_msg_number: str
    abap_msg_v1: str
    abap_msg_v2: str
    abap_msg_v3: str
    abap_msg_v4: str

class AbapApplicationError(RfcError): ...
class AbapRuntimeError(RfcError): ...
class LogonError(RfcError): ...
class CommunicationError(RfcError): ...
class ExternalRuntimeError(RfcError): ...
class ExternalApplicationError(RfcError): ...
class ExternalAuthorizationError(RfcError): ...

class ParameterError(RfcError):
    """A parameter, field or value that the function module refused."""

    parameter: str
    table: str
    field: str

class DataWarning(UserWarning):
    """Values that a read does not deliver as they are in the table: fields left out, values that became nulls."""

class Quillfen:
    @typing.overload
    def __init__(self) -> None:
        """An unconnected object; connect() opens the connection."""

    @typing.overload
    def __init__(
        self,
        *,
        user: _Text = ...,
        passwd: _Text = ...,
        ashost: _Text = ...,
        sysnr: _Text = ...,
        **parameters: _Text,
    ) -> None:
        """
        Connect to SAP using SAP NetWeaver RFC SDK with connection parameters
        """

    def __enter__(self) -> Quillfen: ...
    def __exit__(self, exc_type: typing.Any, exc: typing.Any, traceback: typing.Any) -> None:
        """
        Close the connection on leaving the with block
        """

    def __repr__(self) -> str: ...
    def attributes(self) -> dict[str, str]:
        """
        The connection's attributes (RfcGetConnectionAttributes): sysid, client, user, language, host, ...
        """

    def cancel(self) -> None:
        """
        Cancel the call that is waiting for the SAP system on this connection, from another thread; the SAP
        system then closes the connection
        """

    def check_connection(self) -> bool:
        """
        Ping the SAP system to check connection
        """

    def close_connection(self) -> None:
        """
        Close the SAP connection
        """

    def con(self) -> object:
        """
        Get the RFC connection handle (internal use)
        """

    def connect(
        self,
        user: _Text = ...,
        passwd: _Text = ...,
        ashost: _Text = ...,
        sysnr: _Text = ...,
        **parameters: _Text,
    ) -> bool:
        """
        Connect to SAP using SAP NetWeaver RFC SDK
        """

    def get_library_info(self) -> dict[str, int]:
        """
        Get library information from SAP
        """

    def reset_server_context(self) -> None:
        """
        End the user's session context on the SAP system (RfcResetServerContext), as a new logon would, and
        keep the connection
        """

    @property
    def connected(self) -> bool:
        """
        True while the connection is open, answered without asking the SAP system
        """

    @property
    def timeout(self) -> float | None:
        """
        Seconds a call may wait for the SAP system before it is cancelled (CommunicationError, RFC_CANCELED);
        None: no limit
        """

    @timeout.setter
    def timeout(self, arg1: float | None) -> None: ...

class TableBatch:
    def __arrow_c_array__(
        self, requested_schema: typing.Any = None
    ) -> tuple[typing_extensions.CapsuleType, typing_extensions.CapsuleType]: ...
    def __arrow_c_schema__(self) -> typing_extensions.CapsuleType: ...
    def __len__(self) -> int: ...
    def to_pylist(self) -> list[dict[str, typing.Any]]:
        """
        A list of dicts of Python values
        """

class TableBatchIterator:
    def __iter__(self) -> TableBatchIterator: ...
    def __next__(self) -> TableBatch: ...

class TableStream:
    def __arrow_c_schema__(self) -> typing_extensions.CapsuleType: ...
    def __arrow_c_stream__(self, requested_schema: typing.Any = None) -> typing_extensions.CapsuleType: ...
    def iter_batches(self) -> TableBatchIterator:
        """
        The batches, one per page
        """

    def to_arrow(self) -> typing.Any:
        """
        A pyarrow.Table
        """

    def to_pandas(self) -> typing.Any:
        """
        A pandas.DataFrame, through pyarrow
        """

    def to_pylist(self) -> list[dict[str, typing.Any]]:
        """
        A list of dicts of Python values; needs no pyarrow
        """

    @property
    def invalid(self) -> dict[str, int]:
        """
        Field: the number of its values that were no value of their type and became nulls (invalid="null"), in the
        batches read so far
        """

    @property
    def left_out(self) -> list[tuple[str, str]]:
        """
        The fields the read leaves out: (field, reason) pairs; strings, and fields whose values the reader cannot give
        whole
        """

    @property
    def recovered(self) -> dict[str, int]:
        """
        Field: the number of its values that arrived cut (marked with *) and were found whole on the SAP system, in the
        batches read so far
        """

    @property
    def schema(self) -> list[tuple[str, str]]:
        """
        The columns: (name, Arrow type) pairs
        """

class ArrowTable:
    def __arrow_c_schema__(self) -> typing_extensions.CapsuleType: ...
    def __arrow_c_stream__(self, requested_schema: typing.Any = None) -> typing_extensions.CapsuleType: ...
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...
    def to_arrow(self) -> typing.Any:
        """
        A pyarrow.Table
        """

    def to_pylist(self) -> list[dict[str, typing.Any]]:
        """
        A list of dicts of Python values; needs no pyarrow
        """

    @property
    def invalid(self) -> dict[str, int]:
        """
        Field: the number of its values that were no value of their type and became nulls
        """

    @property
    def schema(self) -> list[tuple[str, str]]:
        """
        The columns: (name, Arrow type) pairs
        """

class TablePart:
    def __getstate__(self) -> tuple[typing.Any, ...]: ...
    def __repr__(self) -> str: ...
    def __setstate__(self, arg0: tuple[typing.Any, ...], /) -> None: ...
    @property
    def count(self) -> int:
        """
        How many parts were planned
        """

    @property
    def index(self) -> int:
        """
        Which part it is, from 0
        """

    @property
    def table(self) -> str:
        """
        The table the part was planned for
        """

class SapFunctionCaller:
    def __init__(self, arg0: Quillfen | None, /) -> None: ...
    def _check_luw_call(self, function: str, /, **kwargs: typing.Any) -> list[typing.Any]:
        """
        Writes a LUW's call's parameters into a function handle, with invoke's conversions and refusals, and sends
        nothing; returns them converted, as _submit_luw takes them
        """

    def _confirm_luw(self, id: str, unit_type: str) -> None:
        """
        Confirms a LUW by its ID: the system forgets the ID
        """

    def _new_luw_id(self, unit: bool) -> str:
        """
        A new TID (unit=False) or bgRFC unit ID from the system
        """

    def _submit_luw(
        self, id: str, unit_type: str, queues: collections.abc.Sequence[str], calls: list[typing.Any]
    ) -> None:
        """
        Submits a LUW with its ID: unit_type '' for tRFC (one queue: qRFC), 'T' or 'Q' for a bgRFC unit; calls
        are (function name, parameters)
        """

    def _unit_state(self, id: str, unit_type: str) -> str:
        """
        RfcGetUnitState of a unit
        """

    def call(self, func: str, *args: object, **params: object) -> dict[str, list[dict[str, str]]]:
        """
        Call a function with parameters and return results as a map

        A list is a table: its dicts are rows of field name to value (for
        FIELDS, each element is a field name or a row). Any other value is a
        scalar, sent as its text: None is empty, bytes pass unchanged, anything
        else is its str(). The result maps each table of the function to its rows.
        """

    def describe_function(self, function_name: str, *, must_exist: bool = False) -> list[dict[str, typing.Any]]:
        """
        Describe a function module's parameters as get_function_description does, with the fields of
        structures and tables (name, type, length, decimals, text, fields). must_exist: a function module that
        does not exist raises (AbapApplicationError FU_NOT_FOUND) instead of giving []
        """

    def get_function_description(self, function_name: str) -> list[dict[str, str]]:
        """
        Get function metadata from SAP
        """

    def get_table_metadata(self, table_name: str) -> list[dict[str, str]]:
        """
        Get table metadata from SAP
        """

    def invoke(
        self, func: str, /, *, tables: typing.Literal["dicts", "arrow"] = "dicts", **kwargs: typing.Any
    ) -> dict[str, typing.Any]:
        """
        Call a function module with its whole interface: keywords are parameters by the function module's
        names; a dict is a structure, a list of dicts a table, bytes are binary for BYTE and XSTRING, dates
        and times take SAP's forms, None keeps the default, anything else is its str(). Returns every EXPORT,
        CHANGING and TABLES parameter: text, dicts and lists of dicts, nested as the function module's types.
        tables="arrow": each table parameter as an ArrowTable (Arrow PyCapsule stream, to_arrow()), its columns
        typed as read_table types dictionary fields.
        """

    def plan_read(
        self,
        table: str,
        n: int,
        fields: typing.Iterable[str] | None = None,
        where: str | typing.Iterable[str] | None = None,
        *,
        reader: str = "RFC_READ_TABLE",
        batch_rows: int = 50000,
    ) -> list[TablePart]:
        """
        Plan n parts of a read of the table from a sample of its keys: disjoint ranges of the key that together cover
        the selection, as picklable TableParts; read each with read_table(..., part=part)
        """

    def read_table(
        self,
        table: str,
        fields: typing.Iterable[str] | None = None,
        where: str | typing.Iterable[str] | None = None,
        *,
        max_rows: int | None = None,
        batch_rows: int = 50000,
        typed: bool = True,
        reader: str = "RFC_READ_TABLE",
        progress: bool | typing.Callable[[int], object] = False,
        parallel: int = 1,
        part: TablePart | None = None,
        max_parallel: int = 16,
        lossy: typing.Literal["refuse", "text"] = "refuse",
        invalid: typing.Literal["raise", "null"] = "raise",
        currency: typing.Literal["internal", "external"] = "internal",
    ) -> TableStream:
        """
        Read a dictionary table into typed columns, a page of batch_rows rows per RFC call; returns a
        TableStream (Arrow PyCapsule interface, to_arrow(), to_pandas(), to_pylist(), iter_batches()).
        lossy: "refuse" (fields whose values the reader cannot give whole are left out, or an error when
        named) or "text" (as the text that arrives); invalid: "raise" or "null" (a stored value that is no
        value of its type becomes a null, counted in TableStream.invalid); currency: "internal" (amounts as
        stored) or "external" (in their currency's decimals, from TCURX)
        """

    def send_idocs(self, docs: collections.abc.Iterable[IDoc], *, store: LuwStore | None = None) -> str:
        """
        Sends IDocs into SAP exactly once, as one tRFC LUW (IDOC_INBOUND_ASYNCHRONOUS) through the store (None:
        in memory only): validates them, numbers their records and fills their control records; returns the TID
        """

    def transaction(self, *, store: LuwStore | None = None, queue: str | None = None) -> Transaction:
        """
        A tRFC LUW (qRFC with a queue) as a context manager: luw.call(...) adds calls; leaving the block without
        an exception persists the LUW in the store (None: in memory only), submits and confirms it
        """

    def unit(self, *, store: LuwStore | None = None, queues: collections.abc.Sequence[str] | None = None) -> Unit:
        """
        A bgRFC unit as a context manager, as transaction(): without queues a type 'T' unit, with queues a type
        'Q' unit
        """

    def unit_state(self, unit: Unit | PendingLuw) -> str:
        """
        The system's state of a unit: 'committed', 'in_process', 'rolled_back', 'confirmed' or 'not_found'
        """

def set_ini_path(folder: str | os.PathLike[str]) -> None:
    """
    Where the RFC library finds sapnwrfc.ini from now on: the folder given (RfcSetIniPath)
    """

def reload_ini() -> None:
    """
    Read sapnwrfc.ini again (RfcReloadIniFile): the RFC library reads it once and keeps it
    """

class ServerRegistration:
    def __init__(self, parameters: dict[str, str], authorizes: bool = False, stateful: bool = False) -> None:
        """
        A registration at the SAP gateway: parameters as RfcRegisterServer takes them (PROGRAM_ID, GWHOST,
        GWSERV or DEST, ...); authorizes: every call is first handed over as an authorization check; stateful:
        each call makes the connection stateful for its ABAP session
        """
    def abandon(self, text: str) -> None:
        """
        The call waiting for an answer, and every later one, get SYSTEM_FAILURE text at once
        """
    def close(self) -> None:
        """
        RfcCloseConnection; only by the listening thread, or while none listens
        """
    def listen(self, seconds: int) -> ListenResult:
        """
        RfcListenAndDispatch once, without the interpreter lock; the call is answered through next_call() on
        another thread
        """
    def next_call(self) -> ServerCall | None:
        """
        The next call to answer, waiting without the interpreter lock; None once retired
        """
    def open(self) -> None:
        """
        RfcRegisterServer; raises the RfcError of a gateway that cannot be reached or refuses
        """
    def retire(self) -> None:
        """
        next_call() returns None from now on
        """
    @property
    def is_open(self) -> bool: ...

class ServerCall:
    def answer_exception(self, key: str, message: str) -> bool: ...
    def answer_exports(self, exports: dict[str, typing.Any]) -> bool:
        """
        EXPORT, CHANGING and TABLES values, as invoke takes arguments (an authorization check: allowed); False
        when too late
        """
    def answer_failure(self, text: str) -> bool:
        """
        SYSTEM_FAILURE with the text (an authorization check: refused)
        """
    def answer_luw(self, key: str = "") -> bool:
        """
        A LUW step goes on: key 'executed' for a check of a LUW run before, the state for a state query;
        answer_failure refuses the step
        """
    def answer_message(
        self, message_class: str, message_type: str, number: str, v1: str, v2: str, v3: str, v4: str, text: str
    ) -> bool: ...
    def call_back(self, function: str, parameters: dict[str, typing.Any]) -> dict[str, typing.Any]:
        """
        Calls a function module back in the calling ABAP session while the call waits for its answer, with
        invoke's conversions; RuntimeError once it is answered
        """
    def imports(self) -> dict[str, typing.Any]:
        """
        IMPORT, CHANGING and TABLES values, as invoke returns values
        """
    @property
    def context(self) -> dict[str, typing.Any]: ...
    @property
    def function(self) -> str: ...
    @property
    def kind(self) -> str: ...

class ListenResult:
    @property
    def code(self) -> int: ...
    @property
    def code_name(self) -> str: ...
    @property
    def detail(self) -> str: ...
    @property
    def function(self) -> str: ...
    @property
    def open(self) -> bool: ...
    @property
    def outcome(self) -> str: ...

def install_declared(
    name: str, parameters: list[dict[str, typing.Any]], exceptions: collections.abc.Sequence[tuple[str, str]]
) -> list[tuple[str, str]]:
    """
    Installs a server function with a declared interface: parameters as dicts of name, type, direction, length,
    decimals, optional, default, text and fields; returns its parameters as (name, direction)
    """

def install_function(repository: Quillfen, name: str) -> list[tuple[str, str]]:
    """
    Installs a server function with the interface of the repository's function module; returns its parameters as
    (name, direction)
    """
