"""Exactly once into SAP: transactional RFC (tRFC, qRFC) and bgRFC units, with a durable store.

A LUW (logical unit of work) is one or more function-module calls that the SAP
system runs as one unit, once, under an ID that the sender keeps until the
system has confirmed it: a resend with the same ID is a duplicate that the
system does not run again. What makes a crash safe is keeping the ID with the
calls *before* the first submit, and never sending the LUW under another ID::

    store = quillfen.LuwStore("outbox.db")
    with caller.transaction(store=store) as luw:
        luw.call("Z_BOOK", BOOKING={...})
    store.resend(caller)        # after a failure or a crash: the same IDs again

The store is an SQLite file (WAL, busy timeouts), safe across threads and
processes on one machine: a LUW being sent is claimed with a lock on the
store's claim file, which the operating system drops when its process dies,
so that two senders never send one LUW at once and a killed sender's LUWs are
free again at once.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import sqlite3
import threading
import time
import warnings
import zlib
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from types import TracebackType
from typing import TYPE_CHECKING, Any

from quillfen._native import AbapApplicationError, AbapRuntimeError, ParameterError

if TYPE_CHECKING:
    from quillfen._native import SapFunctionCaller

__all__ = [
    "LuwBlockedError",
    "LuwStore",
    "LuwStoreError",
    "LuwWarning",
    "PendingLuw",
    "ResendResult",
    "Transaction",
    "Unit",
    "unit_state",
]

# qRFC queue names are at most 24 characters (TRFCQIN-QNAME is CHAR 24).
MAX_QUEUE_NAME = 24
_SCHEMA_VERSION = 1
_SCHEMA = """
CREATE TABLE IF NOT EXISTS luws (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL,
    unit_type TEXT NOT NULL,
    kind TEXT NOT NULL,
    queues TEXT NOT NULL,
    calls TEXT NOT NULL,
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    created REAL NOT NULL,
    updated REAL NOT NULL,
    UNIQUE (id, unit_type)
)
"""
# The receiver's record (a server's store): per LUW received, its state until the sender confirms it.
_RECEIVED_SCHEMA = """
CREATE TABLE IF NOT EXISTS received (
    id TEXT NOT NULL,
    unit_type TEXT NOT NULL,
    state TEXT NOT NULL,
    updated REAL NOT NULL,
    PRIMARY KEY (id, unit_type)
)
"""
# Claims of received LUWs lie beyond those of sent ones (by seq) in the claim file.
_RECEIVED_CLAIMS = 1 << 40


class LuwStoreError(RuntimeError):
    """The store cannot be used: not a LUW store, damaged, or locked by another process for too long."""


class LuwWarning(UserWarning):
    """A LUW ran in the SAP system, but its confirm failed: the store keeps it until a resend confirms it."""


class LuwBlockedError(RuntimeError):
    """A queued LUW was kept in the store unsent: an earlier LUW of one of its queues is not through."""


@dataclass(frozen=True)
class PendingLuw:
    """A LUW in the store that the system has not confirmed.

    state is "pending" (to be submitted), "submitted" (the system ran it; the
    confirm is still owed) or "failed" (an ABAP error inside the LUW; kept, not
    resent by default).
    """

    id: str
    kind: str
    unit_type: str
    queues: tuple[str, ...]
    functions: tuple[str, ...]
    state: str
    attempts: int
    error: str | None
    created: float


@dataclass
class ResendResult:
    """What one resend did, by LUW ID: confirmed, failed inside SAP, and still in the store unsent."""

    sent: list[str] = field(default_factory=list)
    failed: list[str] = field(default_factory=list)
    pending: list[str] = field(default_factory=list)


# ---- claims: which LUWs this process is sending ----


class _Claims:
    """Locks on single bytes of the store's claim file, one per LUW (its seq),
    with the claims of this process's threads beside them: fcntl locks belong
    to the process, so its own threads are kept apart here."""

    def __init__(self, path: str) -> None:
        self._fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        self._held: set[int] = set()
        self._lock = threading.Lock()

    def claim(self, seq: int) -> bool:
        with self._lock:
            if seq in self._held:
                return False
            try:
                fcntl.lockf(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, seq)
            except OSError as error:
                if error.errno in (errno.EACCES, errno.EAGAIN):
                    return False
                raise
            self._held.add(seq)
            return True

    def release(self, seq: int) -> None:
        with self._lock:
            if seq in self._held:
                self._held.discard(seq)
                fcntl.lockf(self._fd, fcntl.LOCK_UN, 1, seq)


# One per claim file and process: closing any descriptor of a file drops all
# of the process's locks on it, so the descriptor is never closed.
_claims: dict[str, _Claims] = {}
_claims_lock = threading.Lock()


def _claims_for(path: str) -> _Claims:
    with _claims_lock:
        claims = _claims.get(path)
        if claims is None:
            claims = _claims[path] = _Claims(path)
        return claims


def _forget_claims_after_fork() -> None:
    # A child holds none of its parent's locks.
    global _claims_lock
    _claims.clear()
    _claims_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_claims_after_fork)


# ---- the store ----


@dataclass
class _Record:
    seq: int
    id: str
    unit_type: str
    kind: str
    queues: tuple[str, ...]
    calls: list[Any]
    state: str


class LuwStore:
    """A durable store of outgoing LUWs: an SQLite file, one row per LUW.

    A LUW is written, with its ID and every call's parameters, before its
    first submit, and marked done once the system has confirmed it (its
    parameters are then dropped). timeout: seconds to wait for another
    connection's write to the file before LuwStoreError.
    """

    def __init__(self, path: str | os.PathLike[str], *, timeout: float = 10.0) -> None:
        self.path = os.fspath(path)
        self.timeout = float(timeout)
        self._local = threading.local()
        with self._write() as db:
            version = db.execute("PRAGMA user_version").fetchone()[0]
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            if version != _SCHEMA_VERSION and tables - {"sqlite_sequence"}:
                raise LuwStoreError(f"{self.path} is not a LUW store (an SQLite database of something else)")
            db.execute(_SCHEMA)
            db.execute(_RECEIVED_SCHEMA)
            db.execute(f"PRAGMA user_version = {_SCHEMA_VERSION}")
        self._claims = _claims_for(os.path.realpath(self.path) + "-claims")

    def __repr__(self) -> str:
        return f"LuwStore({self.path!r})"

    # ---- the database ----

    def _db(self) -> sqlite3.Connection:
        db: sqlite3.Connection | None = getattr(self._local, "db", None)
        if db is None:
            with self._errors():
                db = sqlite3.connect(self.path, timeout=self.timeout, isolation_level=None, check_same_thread=False)
                db.execute(f"PRAGMA busy_timeout = {int(self.timeout * 1000)}")
                db.execute("PRAGMA journal_mode = WAL")
                # Each commit reaches the disk before the LUW is submitted.
                db.execute("PRAGMA synchronous = FULL")
            self._local.db = db
        return db

    @contextmanager
    def _errors(self) -> Iterator[None]:
        try:
            yield
        except sqlite3.DatabaseError as error:
            text = str(error)
            if "locked" in text or "busy" in text:
                raise LuwStoreError(
                    f"{self.path} is locked by another process (waited {self.timeout:g} s); nothing was sent"
                ) from error
            if "not a database" in text or "malformed" in text or "corrupt" in text:
                raise LuwStoreError(
                    f"{self.path} is not a LUW store or is damaged ({text}); nothing was sent"
                ) from error
            raise LuwStoreError(f"{self.path}: {text}") from error

    @contextmanager
    def _write(self) -> Iterator[sqlite3.Connection]:
        """One write transaction, taken at once so that two writers queue up instead of deadlocking."""
        with self._errors():
            db = self._db()
            db.execute("BEGIN IMMEDIATE")
            try:
                yield db
            except BaseException:
                db.execute("ROLLBACK")
                raise
            db.execute("COMMIT")

    def _read(self, sql: str, parameters: Sequence[Any] = ()) -> list[Any]:
        with self._errors():
            return self._db().execute(sql, parameters).fetchall()

    # ---- what the senders use ----

    def _add(self, luw_id: str, unit_type: str, kind: str, queues: Sequence[str], calls: list[Any]) -> int:
        now = time.time()
        with self._write() as db:
            cursor = db.execute(
                "INSERT INTO luws (id, unit_type, kind, queues, calls, state, created, updated)"
                " VALUES (?, ?, ?, ?, ?, 'pending', ?, ?)",
                (luw_id, unit_type, kind, json.dumps(list(queues)), json.dumps(calls), now, now),
            )
            seq = cursor.lastrowid
        assert seq is not None
        return seq

    def _record(self, seq: int) -> _Record | None:
        rows = self._read("SELECT seq, id, unit_type, kind, queues, calls, state FROM luws WHERE seq = ?", (seq,))
        return _record_of(rows[0]) if rows else None

    def _open_records(self) -> list[_Record]:
        rows = self._read(
            "SELECT seq, id, unit_type, kind, queues, calls, state FROM luws WHERE state != 'done' ORDER BY seq"
        )
        return [_record_of(row) for row in rows]

    def _set_state(self, seq: int, state: str, error: str | None = None, attempt: bool = False) -> None:
        with self._write() as db:
            db.execute(
                "UPDATE luws SET state = ?, error = ?, attempts = attempts + ?, updated = ?,"
                " calls = CASE WHEN ? = 'done' THEN '[]' ELSE calls END WHERE seq = ?",
                (state, error, 1 if attempt else 0, time.time(), state, seq),
            )

    def _note_attempt(self, seq: int, error: str) -> None:
        with self._write() as db:
            db.execute(
                "UPDATE luws SET attempts = attempts + 1, error = ?, updated = ? WHERE seq = ?",
                (error, time.time(), seq),
            )

    # ---- public ----

    def pending(self) -> list[PendingLuw]:
        """Every LUW and unit in the store that the system has not confirmed, in the order they were made."""
        rows = self._read(
            "SELECT id, kind, unit_type, queues, calls, state, attempts, error, created FROM luws"
            " WHERE state != 'done' ORDER BY seq"
        )
        return [
            PendingLuw(
                id=row[0],
                kind=row[1],
                unit_type=row[2],
                queues=tuple(json.loads(row[3])),
                functions=tuple(call[0] for call in json.loads(row[4])),
                state=row[5],
                attempts=row[6],
                error=row[7],
                created=row[8],
            )
            for row in rows
        ]

    def discard(self, luw_id: str) -> bool:
        """Removes a LUW that will not be sent (a failed one given up); False when the store has no such LUW.

        A LUW being sent by another thread or process right now is not removed (LuwBlockedError).
        """
        rows = self._read("SELECT seq FROM luws WHERE id = ? AND state != 'done'", (luw_id,))
        if not rows:
            return False
        seq = rows[0][0]
        if not self._claims.claim(seq):
            raise LuwBlockedError(f"LUW {luw_id} is being sent right now")
        try:
            with self._write() as db:
                db.execute("DELETE FROM luws WHERE seq = ?", (seq,))
        finally:
            self._claims.release(seq)
        return True

    def resend(self, caller: SapFunctionCaller, *, include_failed: bool = False) -> ResendResult:
        """Sends every LUW of the store that is not through, each with its own ID, in the order they were
        made, and confirms it.

        A LUW that fails again stays in the store, and so do the later LUWs of its
        queues (qRFC order); after a failure of the connection the rest waits for
        the next resend. Failed LUWs (an ABAP error inside them) are sent again
        only with include_failed=True; until then they block their queues. A LUW
        that another thread or process is sending right now is left to it.
        """
        result = ResendResult()
        blocked: set[str] = set()
        stopped = False
        for record in self._open_records():
            if stopped or blocked.intersection(record.queues) or (record.state == "failed" and not include_failed):
                blocked.update(record.queues)
                (result.failed if record.state == "failed" else result.pending).append(record.id)
                continue
            outcome = self._resend_one(caller, record.seq)
            if outcome == "sent":
                result.sent.append(record.id)
                continue
            blocked.update(record.queues)
            (result.failed if outcome == "failed" else result.pending).append(record.id)
            stopped = outcome == "error"
        return result

    def _resend_one(self, caller: SapFunctionCaller, seq: int) -> str:
        """ "sent" (or confirmed, or done meanwhile), "failed", "busy" (claimed elsewhere), "waiting"
        (a 'Q' unit not yet processed) or "error" (the send failed: the connection, most likely)."""
        if not self._claims.claim(seq):
            return "busy"
        try:
            # Another sender may have finished it between the listing and the claim.
            record = self._record(seq)
            if record is None or record.state == "done":
                return "sent"
            return _deliver(caller, self, record)
        except (AbapApplicationError, AbapRuntimeError, ParameterError):
            return "failed"
        except RuntimeError:  # quillfen.RfcError and the store's errors among them
            return "error"
        finally:
            self._claims.release(seq)

    # ---- the receiver's side: a server's store of LUWs received (Server(luws=...)) ----

    def check(self, luw_id: str, unit_type: str = "") -> sqlite3.Connection | None:
        """A LUW arrives: None when it ran before (committed, not yet confirmed), else a connection to
        the store in the LUW's own write transaction, for the LUW's handlers (context.transaction).

        Raises LuwBlockedError while another worker or process executes the same LUW, and
        LuwStoreError when the store cannot be written: the sender tries again later. The
        transaction holds the store's write lock until commit or rollback, so LUWs into one
        store run one at a time.
        """
        key = _received_key(luw_id, unit_type)
        if not self._claims.claim(key):
            raise LuwBlockedError(f"LUW {luw_id} is being executed by another worker or process")
        try:
            rows = self._read("SELECT state FROM received WHERE id = ? AND unit_type = ?", (luw_id, unit_type))
            if rows and rows[0][0] == "committed":
                self._claims.release(key)
                return None
            with self._errors():
                db = sqlite3.connect(self.path, timeout=self.timeout, isolation_level=None, check_same_thread=False)
                db.execute(f"PRAGMA busy_timeout = {int(self.timeout * 1000)}")
                db.execute("PRAGMA synchronous = FULL")
                db.execute("BEGIN IMMEDIATE")
            return db
        except BaseException:
            self._claims.release(key)
            raise

    def commit(self, luw_id: str, unit_type: str, transaction: sqlite3.Connection) -> None:
        """The LUW's handlers all succeeded: what they wrote through the transaction commits in
        the same database transaction that marks the LUW executed."""
        try:
            with self._errors():
                transaction.execute(
                    "INSERT INTO received (id, unit_type, state, updated) VALUES (?, ?, 'committed', ?)"
                    " ON CONFLICT (id, unit_type) DO UPDATE SET state = 'committed', updated = excluded.updated",
                    (luw_id, unit_type, time.time()),
                )
                transaction.execute("COMMIT")
        finally:
            transaction.close()
            self._claims.release(_received_key(luw_id, unit_type))

    def rollback(self, luw_id: str, unit_type: str, transaction: sqlite3.Connection | None) -> None:
        """A handler of the LUW failed: nothing it wrote through the transaction stays; a resend runs it again."""
        try:
            if transaction is not None:
                with self._errors():
                    if transaction.in_transaction:
                        transaction.execute("ROLLBACK")
                transaction.close()
            with self._write() as db:
                db.execute(
                    "INSERT INTO received (id, unit_type, state, updated) VALUES (?, ?, 'rolled_back', ?)"
                    " ON CONFLICT (id, unit_type) DO UPDATE SET state = 'rolled_back', updated = excluded.updated"
                    " WHERE state != 'committed'",
                    (luw_id, unit_type, time.time()),
                )
        finally:
            self._claims.release(_received_key(luw_id, unit_type))

    def confirm(self, luw_id: str, unit_type: str = "") -> None:
        """The sender has confirmed the LUW: the store forgets it."""
        with self._write() as db:
            db.execute("DELETE FROM received WHERE id = ? AND unit_type = ?", (luw_id, unit_type))

    def state(self, luw_id: str, unit_type: str = "") -> str:
        """What the store knows of a LUW received: "in_process" (being executed now),
        "committed", "rolled_back" or "not_found" (never received, or confirmed)."""
        key = _received_key(luw_id, unit_type)
        if not self._claims.claim(key):
            return "in_process"
        try:
            rows = self._read("SELECT state FROM received WHERE id = ? AND unit_type = ?", (luw_id, unit_type))
        finally:
            self._claims.release(key)
        return str(rows[0][0]) if rows else "not_found"


def _received_key(luw_id: str, unit_type: str) -> int:
    # Two IDs with the same key only make one of them wait for the other.
    return _RECEIVED_CLAIMS + zlib.crc32(f"{unit_type}:{luw_id}".encode())


def _record_of(row: Sequence[Any]) -> _Record:
    return _Record(
        seq=row[0],
        id=row[1],
        unit_type=row[2],
        kind=row[3],
        queues=tuple(json.loads(row[4])),
        calls=json.loads(row[5]),
        state=row[6],
    )


# ---- sending ----


def _error_text(error: BaseException) -> str:
    return f"{type(error).__name__}: {str(error).splitlines()[0] if str(error) else ''}"


def _deliver(caller: SapFunctionCaller, store: LuwStore | None, record: _Record) -> str:
    """Submits a claimed LUW (unless the system ran it already), then confirms it.

    Returns "sent", "failed" (a 'Q' unit the system rolled back) or "waiting"
    (a 'Q' unit still in its queues). An ABAP error inside the LUW marks it
    failed and is raised; any other failure (the connection, a timeout,
    Ctrl-C) leaves it as it was, for a resend with the same ID, and is raised.
    """
    _submit(caller, store, record)
    return _confirm(caller, store, record)


def _submit(caller: SapFunctionCaller, store: LuwStore | None, record: _Record) -> None:
    if record.state != "submitted":
        try:
            caller._submit_luw(record.id, record.unit_type, list(record.queues), record.calls)
        except (AbapApplicationError, AbapRuntimeError, ParameterError) as error:
            if store is not None:
                store._set_state(record.seq, "failed", _error_text(error), attempt=True)
            raise
        except BaseException as error:
            if store is not None:
                store._note_attempt(record.seq, _error_text(error))
            raise
        # From here a resend only confirms: the system ran it, and after a confirm
        # whose answer was lost a submit would run it again.
        if store is not None:
            store._set_state(record.seq, "submitted", attempt=True)


def _confirm(caller: SapFunctionCaller, store: LuwStore | None, record: _Record) -> str:
    if record.unit_type == "Q":
        # The system processes a 'Q' unit later: confirmed once it has run.
        state = caller._unit_state(record.id, "Q")
        if state == "in_process":
            return "waiting"
        if state == "rolled_back":
            if store is not None:
                store._set_state(record.seq, "failed", "the unit was rolled back in the SAP system")
            return "failed"
    caller._confirm_luw(record.id, record.unit_type)
    if store is not None:
        store._set_state(record.seq, "done")
    return "sent"


class Transaction:
    """A tRFC LUW (qRFC with a queue), made by ``caller.transaction(store=..., queue=...)``.

    Use it as a context manager: ``luw.call(...)`` adds a call (checked with
    invoke's conversions and refusals; nothing is sent yet). Leaving the block
    without an exception persists the LUW in the store, submits it, confirms it
    and marks it done; an exception inside the block sends nothing. A failure
    of the submit leaves the LUW pending in the store, for ``store.resend``
    with the same ID. Transactional calls return nothing: EXPORT parameters
    are not sent back. With store=None the LUW is kept in memory only: a
    crash or a failed submit loses it.
    """

    kind = "transactional"
    _unit = False

    def __init__(self, caller: SapFunctionCaller, store: LuwStore | None, queue: str | None) -> None:
        queues = [] if queue is None else [queue]
        self._setup(caller, store, queues, "queued" if queue is not None else "transactional")

    def _setup(self, caller: SapFunctionCaller, store: LuwStore | None, queues: list[str], kind: str) -> None:
        if store is not None and not isinstance(store, LuwStore):
            raise TypeError(f"store takes a quillfen.LuwStore or None, not {type(store).__name__}")
        for name in queues:
            if not isinstance(name, str) or not 0 < len(name) <= MAX_QUEUE_NAME:
                raise ValueError(f"a queue name has 1 to {MAX_QUEUE_NAME} characters, not {name!r}")
        self._caller = caller
        self._store = store
        self.queues: tuple[str, ...] = tuple(queues)
        self.kind = kind
        self.id: str | None = None
        self.state = "new"
        self._calls: list[Any] = []

    @property
    def tid(self) -> str | None:
        """The LUW's transaction ID (24 characters), once the block has begun."""
        return self.id

    @property
    def unit_type(self) -> str:
        return ""

    @property
    def functions(self) -> tuple[str, ...]:
        return tuple(call[0] for call in self._calls)

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.id} {self.kind} {self.state}: {', '.join(self.functions)}>"

    def call(self, function: str, /, **parameters: Any) -> None:
        """Adds a call of a function module, with invoke's keywords; its EXPORT parameters are not sent back."""
        if self.state != "open":
            raise RuntimeError(f"calls are added inside the with block, not to a LUW that is {self.state}")
        converted = self._caller._check_luw_call(function, **parameters)
        self._calls.append([function, converted])

    def __enter__(self) -> Transaction:
        if self.state != "new":
            raise RuntimeError("a LUW is sent once: make a new one for the next block")
        self.id = self._caller._new_luw_id(self._unit)
        self.state = "open"
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if exc_type is not None:
            self.state = "discarded"
            return
        if not self._calls:
            self.state = "empty"
            return
        self._send()

    def _send(self) -> None:
        assert self.id is not None
        store = self._store
        if store is None:
            self._deliver(_Record(0, self.id, self.unit_type, self.kind, self.queues, self._calls, "pending"))
            return
        seq = store._add(self.id, self.unit_type, self.kind, self.queues, self._calls)
        self.state = "pending"
        self._send_queue_ahead(seq)
        if not store._claims.claim(seq):
            raise LuwBlockedError(f"LUW {self.id} is being sent by another sender")
        try:
            record = store._record(seq)
            assert record is not None
            self._deliver(record)
        finally:
            store._claims.release(seq)

    def _deliver(self, record: _Record) -> None:
        """Submit and confirm. A failure of the confirm is not raised: the system ran the LUW, and a
        caller who took an exception for "not sent" might send the work again as a new LUW. The
        confirm is left to the next resend (with a store) and a LuwWarning says so."""
        try:
            _submit(self._caller, self._store, record)
        except (AbapApplicationError, AbapRuntimeError, ParameterError):
            self.state = "failed"
            raise
        except BaseException:
            self.state = "pending" if self._store is not None else "lost"
            raise
        self.state = "submitted"
        try:
            outcome = _confirm(self._caller, self._store, record)
        except RuntimeError as error:  # quillfen.RfcError among them
            warnings.warn(
                LuwWarning(
                    f"LUW {self.id} ran in the SAP system, but its confirm failed ({_error_text(error)})"
                    + ("; store.resend confirms it" if self._store is not None else "")
                ),
                stacklevel=3,
            )
            return
        self.state = {"sent": "sent", "waiting": "submitted"}.get(outcome, "failed")

    def _send_queue_ahead(self, seq: int) -> None:
        """The earlier LUWs of this LUW's queues go first; one that does not go through keeps this one pending."""
        store = self._store
        if not self.queues or store is None:
            return
        for record in store._open_records():
            if record.seq >= seq or not set(self.queues).intersection(record.queues):
                continue
            if record.state == "failed":
                raise LuwBlockedError(
                    f"LUW {self.id} stays pending in {store.path}: LUW {record.id} of its queues failed"
                    " (resend it with include_failed=True, or discard it)"
                )
            outcome = store._resend_one(self._caller, record.seq)
            if outcome != "sent":
                why = _NOT_THROUGH.get(outcome, outcome)
                raise LuwBlockedError(
                    f"LUW {self.id} stays pending in {store.path}: LUW {record.id} of its queues {why}"
                )


_NOT_THROUGH = {
    "busy": "is being sent by another sender",
    "waiting": "waits in the SAP system's queues",
    "failed": "failed inside the SAP system",
    "error": "could not be sent again",
}


class Unit(Transaction):
    """A bgRFC unit, made by ``caller.unit(store=..., queues=[...])``: without queues a type 'T' unit
    (run at submit), with queues a type 'Q' unit (run by the system's scheduler in its queues' order,
    confirmed once it has run). Otherwise as Transaction."""

    _unit = True

    def __init__(self, caller: SapFunctionCaller, store: LuwStore | None, queues: Sequence[str] | None) -> None:
        if isinstance(queues, str):
            raise TypeError("queues takes a list of queue names, not a single name")
        self._setup(caller, store, list(queues or []), "background_unit")

    @property
    def unit_id(self) -> str | None:
        """The unit's ID (32 characters), once the block has begun."""
        return self.id

    @property
    def unit_type(self) -> str:
        return "Q" if self.queues else "T"

    def __enter__(self) -> Unit:
        super().__enter__()
        return self


def unit_state(caller: SapFunctionCaller, unit: Unit | PendingLuw) -> str:
    """The system's state of a unit: "committed", "in_process", "rolled_back", "confirmed" or "not_found"."""
    if not isinstance(unit, (Unit, PendingLuw)) or not unit.unit_type or unit.id is None:
        raise TypeError("unit_state takes a unit (caller.unit(...), or a PendingLuw of one)")
    return caller._unit_state(unit.id, unit.unit_type)
