"""A pool of connections with the same logon, for services whose threads each need one for a while."""

from __future__ import annotations

import contextlib
import threading
import time
from collections.abc import Iterator

from quillfen._native import Quillfen, RfcError

_Text = str | bytes | bytearray


class PoolTimeoutError(TimeoutError):
    """No connection of the pool came free within the time the caller would wait."""


class PoolClosedError(RuntimeError):
    """The pool was closed: it hands out no connection any more."""


class Pool:
    """Up to ``size`` connections opened with the same logon parameters.

    ``with pool.connection() as connection:`` lends one connection to one thread until the
    block ends; nobody else uses it meanwhile, so a BAPI and its commit stay in one session.
    A connection that the SAP system closed (after a runtime error, a timeout, Ctrl-C, ...)
    is replaced when it is next taken out, never while it is lent. ``max_idle`` seconds: a
    connection unused for longer is closed when the pool is next used (set it below the SAP
    system's idle timeout, which no client can notice without a call). ``reset_on_return``
    (the default) ends the session context on the server (``RfcResetServerContext``) when a
    connection comes back, so that what one user left in the session (function group data,
    an uncommitted LUW) does not reach the next; it costs one round trip per return.

    A lent connection carries nothing of its previous holder: its ``timeout`` is the pool's
    (``None``) again, and one that its holder connected with other logon values is closed
    when it comes back, not lent again.

    One connection is opened at once, so that a wrong logon fails here; the others as they
    are needed. The logon values are kept for those and never shown.
    """

    def __init__(
        self,
        size: int = 4,
        *,
        max_idle: float | None = None,
        reset_on_return: bool = True,
        **logon: _Text,
    ) -> None:
        if isinstance(size, bool) or not isinstance(size, int) or size < 1:
            raise ValueError(f"size must be a whole number of connections, at least 1, not {size!r}")
        if max_idle is not None and not max_idle > 0:
            raise ValueError(f"max_idle must be a positive number of seconds or None, not {max_idle!r}")
        self._size = size
        self._max_idle = max_idle
        self._reset_on_return = reset_on_return
        self._logon = logon
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._idle: list[tuple[Quillfen, float]] = []  # (connection, when it came back); the last is taken first
        self._open = 1  # connections that exist or are being opened, lent ones included
        self._closed = False
        first = Quillfen(**logon)
        # Who the pool's connections log on as (user, server, client, system), to know one that
        # a holder connected as someone else; the logon values themselves are never shown.
        self._identity = _identity(first)
        self._idle.append((first, time.monotonic()))

    @property
    def size(self) -> int:
        return self._size

    @contextlib.contextmanager
    def connection(self, timeout: float | None = 30.0) -> Iterator[Quillfen]:
        """Lends a connection for the block; waits at most ``timeout`` seconds (None: as long as it takes)."""
        connection = self._take(timeout)
        try:
            yield connection
        finally:
            self._give_back(connection)

    def close(self) -> None:
        """Closes the idle connections now and every lent one when it comes back; takes no more."""
        with self._lock:
            self._closed = True
            idle, self._idle = self._idle, []
            self._open -= len(idle)
            self._changed.notify_all()
        for connection, _ in idle:
            connection.close_connection()

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        with self._lock:
            state = "closed" if self._closed else f"open={self._open} idle={len(self._idle)}"
        return f"<quillfen.Pool size={self._size} {state}>"

    def _take(self, timeout: float | None) -> Quillfen:
        if timeout is not None and not timeout >= 0:
            raise ValueError(f"timeout must be a number of seconds, at least 0, or None, not {timeout!r}")
        deadline = None if timeout is None else time.monotonic() + timeout
        expired: list[Quillfen] = []
        try:
            with self._lock:
                expired = self._expired()
                taken = self._wait_for_slot(deadline, timeout)
        finally:
            # Opening and closing wait for the SAP system: never while holding the pool's lock.
            for connection in expired:
                connection.close_connection()
        try:
            if taken is None:
                return Quillfen(**self._logon)
            if not taken.connected:
                # Closed by the SAP system (or by its last user): a new session on the same object.
                taken.connect(**self._logon)
            return taken
        except BaseException:
            self._forget(taken)
            raise

    def _wait_for_slot(self, deadline: float | None, timeout: float | None) -> Quillfen | None:
        """An idle connection, or None for a slot to open one in (the lock held)."""
        while True:
            if self._closed:
                raise PoolClosedError("the connection pool is closed")
            if self._idle:
                return self._idle.pop()[0]
            if self._open < self._size:
                self._open += 1
                return None
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                raise PoolTimeoutError(
                    f"no connection of the pool came free within {timeout} s: all {self._size} are in use"
                )
            self._changed.wait(remaining)

    def _give_back(self, connection: Quillfen) -> None:
        # What the holder set goes with the holder.
        connection.timeout = None
        if connection.connected and _identity(connection) != self._identity:
            self._forget(connection)  # connected by its holder as another user, or to another system
            return
        if self._reset_on_return and connection.connected:
            try:
                connection.reset_server_context()
            except RfcError:
                # A session that may still hold the last user's state goes.
                connection.close_connection()
        with self._lock:
            if not self._closed:
                self._idle.append((connection, time.monotonic()))
                self._changed.notify()
                return
        self._forget(connection)

    def _forget(self, connection: Quillfen | None) -> None:
        """Gives up a slot: its connection, if any, is closed."""
        if connection is not None:
            connection.close_connection()
        with self._lock:
            self._open -= 1
            self._changed.notify()

    def _expired(self) -> list[Quillfen]:
        """Takes the connections idle longer than max_idle out of the pool (the lock held)."""
        if self._max_idle is None:
            return []
        limit = time.monotonic() - self._max_idle
        expired = [connection for connection, since in self._idle if since < limit]
        self._idle = [(connection, since) for connection, since in self._idle if since >= limit]
        self._open -= len(expired)
        return expired


def _identity(connection: Quillfen) -> str:
    """The repr of a connected connection without its state: user, server, client and system."""
    return repr(connection).rsplit(" ", 1)[0]
