"""A server program that ABAP calls: function modules implemented in Python.

An ABAP program runs ``CALL FUNCTION 'Z_PY_ADD' DESTINATION 'PY_DEST'``; the
destination (SM59, type T, "registered server program") names a program ID
under which this server registers at the SAP gateway. Each worker is one
registration with two threads: one waits in the SDK for a call without the
interpreter lock, the other runs the handlers. The native registration hands
every call from the first to the second, so that a call can be answered at
once when the server stops while its handler still runs; a handler's
callbacks into ABAP go back to the first, which the SDK's call waits on.

ABAP keeps the connection that its first call opened until the calling
program ends, so a registration serves one ABAP session at a time, for all
its calls: N workers serve N ABAP sessions at once. When the session ends the
SDK closes the registration (RFC_CLOSED) and the worker registers again at once.
"""

from __future__ import annotations

import inspect
import logging
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, TypeVar

from quillfen import _native
from quillfen._native import (
    AbapApplicationError,
    AbapRuntimeError,
    CommunicationError,
    ListenResult,
    Quillfen,
    RfcError,
    ServerCall,
)
from quillfen.server_luws import LuwReceiver, LuwStats, LuwSteps, OpenLuw

__all__ = ["AbapMessage", "CallContext", "FunctionStats", "LuwStats", "Server", "ServerStats"]

logger = logging.getLogger("quillfen.server")

Handler = TypeVar("Handler", bound=Callable[..., Any])

# The registration parameters a server takes, besides the gateway's.
_PARAMETERS = (
    "program_id",
    "gwhost",
    "gwserv",
    "dest",
    "saprouter",
    "snc_mode",
    "snc_partnername",
    "snc_qop",
    "snc_myname",
    "snc_lib",
    "trace",
    "codepage",
)
# Functions every server answers without being installed; their calls are no one's to count.
_BUILT_IN = ("", "RFC_PING", "RFC_SYSTEM_INFO")
_STOPPING = "the server program is stopping"
_MAX_PAUSE = 30.0


class AbapMessage(AbapRuntimeError):
    """Raised by a handler: ABAP gets this message (MESSAGE ID class_ TYPE type_ NUMBER number WITH v1 ... v4),
    with ``text`` as its text."""

    def __init__(
        self,
        class_: str,
        type_: str,
        number: str | int,
        v1: str = "",
        v2: str = "",
        v3: str = "",
        v4: str = "",
        text: str = "",
    ) -> None:
        number_text = f"{number:03d}" if isinstance(number, int) else str(number)
        super().__init__(text or f"{class_} {type_} {number_text}")
        self.key = "RFC_ABAP_MESSAGE"
        self.message = text
        self.abap_msg_class = class_
        self.abap_msg_type = type_
        self.abap_msg_number = number_text
        self.abap_msg_v1 = str(v1)
        self.abap_msg_v2 = str(v2)
        self.abap_msg_v3 = str(v3)
        self.abap_msg_v4 = str(v4)

    def __reduce__(self) -> tuple[Any, ...]:
        fields = (self.abap_msg_v1, self.abap_msg_v2, self.abap_msg_v3, self.abap_msg_v4, self.message)
        return (type(self), (self.abap_msg_class, self.abap_msg_type, self.abap_msg_number, *fields))


@dataclass(frozen=True)
class CallContext:
    """Who calls: the ABAP user, client and system, and the function called.

    ``language``, ``call_type`` (synchronous, transactional, queued, background)
    and ``stateful`` are known to handlers, not to the authorization check.
    """

    function: str
    user: str
    client: str
    sysid: str
    language: str = ""
    call_type: str = ""
    stateful: bool = False
    # A LUW's (transactional, queued, background_unit): its TID or unit ID (None for a synchronous
    # call), a unit's type, and with a store the LUW's own transaction in it (a sqlite3 connection
    # for a LuwStore): what a handler writes there commits once, with the LUW.
    tid: str | None = None
    unit_type: str = ""
    transaction: Any = field(default=None, compare=False, repr=False)

    # The calling ABAP session: its ID (empty before SDK release 7.50, and in
    # the authorization check), what a stateful handler keeps for it (a dict,
    # dropped when the session ends; None for other handlers), and the call,
    # through which the handler calls back into it.
    session_id: str = field(default="", compare=False)
    session: dict[str, Any] | None = field(default=None, compare=False, repr=False)
    _call: ServerCall | None = field(default=None, compare=False, repr=False)

    def call(self, function: str, /, **parameters: Any) -> dict[str, Any]:
        """Calls function module ``function`` back in the calling ABAP session
        (ABAP's ``DESTINATION 'BACK'``), with the conversions and errors of
        ``invoke``: a value help, a check, a table read as the calling user.
        Only while the handler runs; RuntimeError after it has returned."""
        if self._call is None:
            raise RuntimeError("only the context of a handler's call can call back into ABAP")
        return self._call.call_back(function, parameters)


@dataclass(frozen=True)
class FunctionStats:
    """Calls of one function: answered with exports, ended otherwise (an ABAP
    exception, a message, SYSTEM_FAILURE), and refused by the authorization check."""

    served: int = 0
    failed: int = 0
    refused: int = 0


@dataclass(frozen=True)
class _Function:
    handler: Callable[..., Any]
    wants_context: bool
    stateful: bool


def _one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0]}" if text else type(error).__name__


def _argument(value: Any) -> Any:
    """A value of a description, which describe_function gives as text."""
    if isinstance(value, str) and value in ("True", "False"):
        return value == "True"
    return value


def _field(entry: Mapping[str, Any]) -> dict[str, Any]:
    """A field or parameter of a declared interface, in the native form: name,
    type, length, decimals, fields; the keys describe_function gives are taken too."""
    type_ = entry.get("type", entry.get("parameter_type"))
    if type_ is None or "name" not in entry:
        raise ValueError(f"a parameter or field needs a name and a type: {dict(entry)!r}")
    field: dict[str, Any] = {"name": entry["name"], "type": type_}
    length = entry.get("length", entry.get("nucLength"))
    if length not in (None, ""):
        field["length"] = int(length)
    if entry.get("decimals") not in (None, ""):
        field["decimals"] = int(entry["decimals"])
    if entry.get("fields"):
        field["fields"] = [_field(inner) for inner in entry["fields"]]
    return field


def _parameter(entry: Mapping[str, Any]) -> dict[str, Any]:
    parameter = _field(entry)
    # describe_function gives no decimals for a parameter: a BCD without them would round every value.
    if str(parameter["type"]).upper() in ("BCD", "RFCTYPE_BCD") and "decimals" not in parameter:
        raise ValueError(f"BCD parameter {parameter['name']} needs its decimals")
    if entry.get("direction"):
        parameter["direction"] = entry["direction"]
    parameter["optional"] = bool(_argument(entry.get("optional", False)))
    parameter["default"] = entry.get("default", entry.get("default_value", ""))
    parameter["text"] = entry.get("text", entry.get("parameter_text", ""))
    return parameter


class ServerStats(Mapping[str, FunctionStats]):
    """The calls of each function (a mapping of name to FunctionStats), and the
    server's registrations: ``sessions``, ABAP sessions that ended after
    calling (each closes its registration); ``registrations_refused``,
    attempts to register that the gateway refused or did not answer;
    ``registrations_again``, registrations made after a worker's registration
    closed (the end of a session, a failure that closes it, a lost gateway)."""

    def __init__(
        self,
        functions: Mapping[str, FunctionStats],
        sessions: int = 0,
        registrations_refused: int = 0,
        registrations_again: int = 0,
    ) -> None:
        self._functions = dict(functions)
        self.sessions = sessions
        self.registrations_refused = registrations_refused
        self.registrations_again = registrations_again

    def __getitem__(self, name: str) -> FunctionStats:
        return self._functions[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._functions)

    def __len__(self) -> int:
        return len(self._functions)

    def __repr__(self) -> str:
        return (
            f"ServerStats({self._functions!r}, sessions={self.sessions}, "
            f"registrations_refused={self.registrations_refused}, registrations_again={self.registrations_again})"
        )


class _Stats:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._counts: dict[str, list[int]] = {}
        self._server = {"sessions": 0, "registrations_refused": 0, "registrations_again": 0}

    def count(self, function: str, outcome: str) -> None:
        column = ("served", "failed", "refused").index(outcome)
        with self._lock:
            self._counts.setdefault(function, [0, 0, 0])[column] += 1

    def count_server(self, what: str) -> None:
        with self._lock:
            self._server[what] += 1

    def snapshot(self) -> ServerStats:
        with self._lock:
            functions = {name: FunctionStats(*counts) for name, counts in self._counts.items()}
            return ServerStats(functions, **self._server)


class _Worker:
    """One registration: a thread that listens and a thread that runs handlers."""

    def __init__(self, server: Server, number: int) -> None:
        self.server = server
        self.number = number
        self.registration = _native.ServerRegistration(
            server._parameters, authorizes=server._authorize is not None, stateful=server._stateful
        )
        # What stateful handlers keep for the ABAP session the registration serves: (session ID, dict).
        # The listener drops it when the registration closes; the session's calls come one after another.
        self.session: tuple[str, dict[str, Any]] | None = None
        self.listener = threading.Thread(target=self._listen, name=f"quillfen-server-{number}-listen", daemon=True)
        self.handlers = threading.Thread(target=self._handle, name=f"quillfen-server-{number}-handle", daemon=True)
        self.open_luws: dict[str, OpenLuw] = {}  # the handlers' thread's own

    def start(self) -> None:
        self.listener.start()
        self.handlers.start()

    def _listen(self) -> None:
        server = self.server
        lost = False
        try:
            while not server._stopping.is_set():
                if not self.registration.is_open and not self._register_again(lost):
                    break
                try:
                    result = self.registration.listen(server._listen_seconds)
                except Exception:
                    logger.exception("worker %d of %s: listening failed", self.number, server.program)
                    server._stopping.wait(1.0)
                    continue
                lost = result.outcome == "lost"
                if not result.open:
                    self.session = None
                server._record(self.number, result)
        finally:
            self.registration.close()

    def _register_again(self, lost: bool) -> bool:
        """Registers again (the SDK closes a registration when the calling ABAP session
        ends, after a broken connection, and after an answer other than exports or an
        ABAP exception), at once, then with a pause that grows after each failed attempt;
        False once the server stops."""
        server = self.server
        pause = 0.0
        while not server._stopping.wait(pause):
            try:
                self.registration.open()
            except (RfcError, ValueError) as error:
                lost = True
                server._stats.count_server("registrations_refused")
                pause = min(max(2 * pause, 0.5), _MAX_PAUSE)
                logger.warning(
                    "worker %d of %s: registering again failed (%s); next attempt in %.1f s",
                    self.number,
                    server.program,
                    _one_line(error),
                    pause,
                )
                continue
            server._stats.count_server("registrations_again")
            if lost:
                logger.warning("worker %d of %s registered again", self.number, server.program)
            else:
                logger.debug("worker %d of %s registered again", self.number, server.program)
            return True
        return False

    def session_state(self, session_id: str) -> dict[str, Any]:
        """The dict of the ABAP session that calls now: a new one for a new session."""
        if self.session is None or self.session[0] != session_id:
            self.session = (session_id, {})
        return self.session[1]

    def _handle(self) -> None:
        while (call := self.registration.next_call()) is not None:
            if call.kind.startswith("luw_"):
                self.server._luw_steps.answer(call, self.open_luws)
            else:
                self.server._answer(call, self)


class Server:
    """A server program that ABAP programs call at a destination of type T.

    ``Server(program_id=..., gwhost=..., gwserv=..., repository=connection)`` or
    ``Server(dest=...)`` for a destination of ``sapnwrfc.ini``; the other
    registration parameters (``saprouter``, ``snc_*``, ``trace``) as keywords.
    ``repository`` is a ``Quillfen`` connection that function interfaces are
    read from. ``authorize(context) -> bool`` sees every call first (RFC_PING
    included) and may refuse it. ``listen_timeout``: seconds a worker waits in
    the SDK before it looks whether the server stops (stop() takes up to that).
    ``luws``: the store of LUWs received (a ``quillfen.LuwStore``, or a
    ``LuwReceiver``), which makes each transactional call run once; without
    one (None) they run all the same, and one that SAP sends again runs again.
    ``stateful``: every handler keeps state for the calling ABAP session in
    ``context.session`` (``function(..., stateful=)`` decides per function).

    Each worker serves one ABAP session at a time, for all the calls of the
    calling program: size ``workers`` for the ABAP sessions that call at once.
    """

    def __init__(
        self,
        *,
        repository: Quillfen | None = None,
        authorize: Callable[[CallContext], bool] | None = None,
        listen_timeout: int = 1,
        luws: LuwReceiver | None = None,
        stateful: bool = False,
        **parameters: str,
    ) -> None:
        unknown = sorted(set(parameters) - set(_PARAMETERS))
        if unknown:
            raise TypeError(f"Server() got an unexpected keyword argument {unknown[0]!r}")
        given = {name: value for name, value in parameters.items() if value is not None}
        if "dest" not in given and not {"program_id", "gwhost", "gwserv"} <= set(given):
            raise ValueError("Server requires program_id, gwhost and gwserv, or dest")
        if listen_timeout < 1:
            raise ValueError("listen_timeout must be at least 1 (second)")
        self.program = given.get("program_id", given.get("dest", ""))
        self._parameters = {name.upper(): value for name, value in given.items()}
        self._repository = repository
        self._authorize = authorize
        self._listen_seconds = int(listen_timeout)
        self._stateful = bool(stateful)
        self._functions: dict[str, _Function] = {}
        self._stats = _Stats()
        self._luw_steps = LuwSteps(luws, self.program)
        self._stopping = threading.Event()
        self._stopped = threading.Event()
        self._stopped.set()
        self._workers: list[_Worker] = []
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        where = (
            f"dest={self._parameters['DEST']!r}"
            if "DEST" in self._parameters and "GWHOST" not in self._parameters
            else f"gwhost={self._parameters.get('GWHOST', '')!r} gwserv={self._parameters.get('GWSERV', '')!r}"
        )
        state = "running" if self.running else "stopped"
        return f"<quillfen.Server program_id={self._parameters.get('PROGRAM_ID', '')!r} {where} {state}>"

    def function(
        self,
        name: str,
        description: Sequence[Mapping[str, Any]] | None = None,
        *,
        exceptions: Mapping[str, str] | Iterable[str] = (),
        stateful: bool | None = None,
    ) -> Callable[[Handler], Handler]:
        """Decorator: the handler of function module ``name``.

        The interface is read from the repository, or declared by ``description``:
        a list of parameters in the form ``describe_function`` returns (name,
        parameter_type or type, direction, nucLength or length, decimals,
        optional, default_value, fields), with the exceptions' keys (and texts).
        The function is installed at once, for every server of the process.
        ``stateful`` (default: the server's): the handler's ``context.session``
        is a dict kept for the calling ABAP session.
        """

        def install(handler: Handler) -> Handler:
            if description is None:
                if self._repository is None:
                    raise ValueError(f"{name}: a server without a repository needs the function's description")
                _native.install_function(self._repository, name)
            else:
                texts = dict(exceptions) if isinstance(exceptions, Mapping) else dict.fromkeys(exceptions, "")
                declared = [_parameter(entry) for entry in description]
                _native.install_declared(name, declared, list(texts.items()))
            wants_context = "context" in inspect.signature(handler).parameters
            keeps_state = self._stateful if stateful is None else bool(stateful)
            with self._lock:
                self._functions[name.upper()] = _Function(handler, wants_context, keeps_state)
            return handler

        return install

    def idocs(self, message_type: str) -> Callable[[Handler], Handler]:
        """Decorator: the handler of every IDoc of ``message_type`` that SAP sends to this program
        (IDOC_INBOUND_ASYNCHRONOUS): ``handler(docs, context)`` gets the LUW's IDocs of the message
        type as ``quillfen.idoc.IDoc``s, decoded by their types as the repository describes them.
        See quillfen.idoc.serve_idocs."""
        from quillfen import idoc

        def install(handler: Handler) -> Handler:
            idoc.serve_idocs(self, message_type, handler)
            return handler

        return install

    @property
    def stats(self) -> ServerStats:
        """Calls served, failed and refused, per function; ABAP sessions served, and
        registrations refused and made again (ServerStats)."""
        return self._stats.snapshot()

    @property
    def luw_stats(self) -> LuwStats:
        """LUWs received, executed, refused as duplicates and rolled back."""
        return self._luw_steps.stats()

    @property
    def running(self) -> bool:
        return bool(self._workers)

    def start(self, workers: int = 1) -> None:
        """Registers ``workers`` times under the program ID and serves in the background.

        Where the gateway allows fewer registrations (reginfo's ``NO=``), it serves with
        those it allows and logs a WARNING; raises the RfcError of the first refusal when
        it allows none (nothing is left registered).
        """
        if workers < 1:
            raise ValueError("workers must be at least 1")
        with self._lock:
            if self._workers:
                raise RuntimeError("the server is running already")
            self._stopping.clear()
            self._stopped.clear()
            started = self._register(workers)
            # Known to stop() before any thread starts: a Ctrl-C while they start
            # (serve() on the main thread) stops what has started and closes the rest.
            self._workers = started
            for worker in started:
                worker.start()
        logger.info("%s: %d workers registered", self.program, len(started))
        if self._luw_steps.store is None:
            logger.info(
                "%s: no store of LUWs (luws=None): a transactional call that SAP sends again runs again", self.program
            )

    def _register(self, workers: int) -> list[_Worker]:
        """Registers up to ``workers`` times, until the gateway refuses (a communication
        failure); any other failure closes what was registered and raises."""
        started: list[_Worker] = []
        try:
            for number in range(1, workers + 1):
                worker = _Worker(self, number)
                try:
                    worker.registration.open()
                except CommunicationError as error:
                    self._stats.count_server("registrations_refused")
                    if not started:
                        raise
                    logger.warning(
                        "%s: the gateway allowed %d of %d registrations (%s); serving with %d workers",
                        self.program,
                        len(started),
                        workers,
                        _one_line(error),
                        len(started),
                    )
                    break
                started.append(worker)
        except BaseException:
            for worker in started:
                worker.registration.close()
            raise
        return started

    def serve(self, workers: int = 1, *, stop_timeout: float = 10.0) -> None:
        """start(workers), then blocks until stop() is called from another thread.

        Ctrl-C stops the server as stop(stop_timeout) does, then raises KeyboardInterrupt.
        """
        try:
            self.start(workers)
            while not self._stopped.wait(0.5):
                pass
        except KeyboardInterrupt:
            logger.info("%s: interrupted; stopping", self.program)
            self.stop(stop_timeout)
            raise
        self.stop(stop_timeout)

    def stop(self, timeout: float = 10.0) -> None:
        """Stops serving: calls in progress get ``timeout`` seconds to finish; after that
        ABAP gets SYSTEM_FAILURE at once and a handler's late result is dropped.
        Every registration is closed when it returns. Ctrl-C while it waits ends the wait."""
        with self._lock:
            workers, self._workers = self._workers, []
        if not workers:
            return
        self._stopping.set()
        deadline = time.monotonic() + max(timeout, 0.0)
        try:
            for worker in workers:
                if worker.listener.ident is not None:
                    worker.listener.join(max(deadline - time.monotonic(), 0.0))
        finally:
            # Calls still in progress are answered now; each listener then closes its registration
            # (a registration whose listener never started is closed here: no thread uses it).
            for worker in workers:
                worker.registration.abandon(_STOPPING)
            for worker in workers:
                if worker.listener.ident is None:
                    worker.registration.close()
                else:
                    worker.listener.join()
                worker.registration.retire()
            self._stopped.set()
        for worker in workers:
            if worker.handlers.ident is not None and worker.handlers is not threading.current_thread():
                worker.handlers.join(0.1)
            if worker.handlers.is_alive():
                logger.warning(
                    "%s: a handler of worker %d still runs; its result will be dropped", self.program, worker.number
                )
        logger.info("%s: stopped", self.program)

    def __enter__(self) -> Server:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.stop()

    def _record(self, worker: int, result: ListenResult) -> None:
        outcome, function = result.outcome, result.function
        if outcome == "ended":
            # The normal end of a registration: the calling ABAP program has ended.
            logger.debug("worker %d of %s: the ABAP session ended; registering again", worker, self.program)
            self._stats.count_server("sessions")
            return
        if outcome == "lost":
            logger.warning(
                "worker %d of %s: connection to the gateway lost (%s: %s); registering again",
                worker,
                self.program,
                result.code_name,
                result.detail,
            )
            return
        if outcome == "idle":
            return
        if outcome == "failed":
            # An ABAP exception is an answer the function module declares; the rest is a failure.
            level = logging.INFO if result.code_name == "RFC_ABAP_EXCEPTION" else logging.WARNING
            logger.log(level, "%s: %s failed: %s", self.program, function or "a call", result.detail)
        elif outcome == "refused":
            logger.warning("%s: a call of %s was refused: %s", self.program, function, result.detail)
        if function not in _BUILT_IN:
            self._stats.count(function, outcome)

    def _answer(self, call: ServerCall, worker: _Worker) -> None:
        given = call.context
        luw = worker.open_luws.get(given["tid"]) if given.get("tid") else None
        transaction = luw.transaction if luw is not None else None
        if call.kind == "authorization":
            self._check(call, CallContext(**given, transaction=transaction))
            return
        function = self._functions.get(given["function"])
        if function is None:
            call.answer_failure(f"{self.program} has no handler for {given['function']}")
            return
        session = worker.session_state(given["session_id"]) if function.stateful else None
        context = CallContext(**given, transaction=transaction, session=session, _call=call)
        try:
            imports = call.imports()
            if function.wants_context:
                imports["context"] = context
            exports = function.handler(**imports)
            if exports is None:
                exports = {}
            if not isinstance(exports, Mapping):
                kind = type(exports).__name__
                article = "an" if kind[:1] in "aeiouAEIOU" else "a"
                raise TypeError(f"the handler of {context.function} returned {article} {kind}, not a dict")
            answered = call.answer_exports(dict(exports))
        except AbapApplicationError as error:
            answered = call.answer_exception(*_exception_of(error))
        except RfcError as error:
            answered = self._answer_error(call, context, error)
        except BaseException as error:
            # Whatever a handler raises, ABAP gets an answer and the worker goes on.
            logger.exception("%s: the handler of %s raised", self.program, context.function)
            answered = call.answer_failure(_one_line(error))
        if not answered:
            logger.warning("%s: the late result of %s was dropped", self.program, context.function)

    def _answer_error(self, call: ServerCall, context: CallContext, error: RfcError) -> bool:
        message = _message_of(error)
        if message is not None:
            return bool(call.answer_message(*message))
        logger.exception("%s: the handler of %s raised", self.program, context.function)
        return bool(call.answer_failure(_one_line(error)))

    def _check(self, call: ServerCall, context: CallContext) -> None:
        assert self._authorize is not None
        try:
            allowed = bool(self._authorize(context))
        except Exception as error:
            logger.exception("%s: the authorization check of %s raised", self.program, context.function)
            call.answer_failure(f"The authorization check of {context.function} failed: {_one_line(error)}")
            return
        if allowed:
            call.answer_exports({})
        else:
            call.answer_failure(f"User {context.user} is not authorized to call {context.function}")


def _exception_of(error: BaseException) -> tuple[str, str]:
    """The key and text of an ABAP exception: the attributes of one that invoke raised,
    else the arguments AbapApplicationError(key, message) was made with."""
    key = getattr(error, "key", None)
    message = getattr(error, "message", None)
    if key is None:
        key = str(error.args[0]) if error.args else ""
        message = str(error.args[1]) if len(error.args) > 1 else ""
    return str(key), str(message or "")


def _message_of(error: BaseException) -> tuple[str, str, str, str, str, str, str, str] | None:
    """The ABAP message an error carries (AbapMessage, or an RfcError of a call that ended with one)."""
    message_class = getattr(error, "abap_msg_class", "")
    if not message_class:
        return None

    def field(name: str) -> str:
        return str(getattr(error, name, "") or "")

    return (
        str(message_class),
        field("abap_msg_type"),
        field("abap_msg_number"),
        field("abap_msg_v1"),
        field("abap_msg_v2"),
        field("abap_msg_v3"),
        field("abap_msg_v4"),
        field("message"),
    )
