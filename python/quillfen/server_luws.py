"""LUWs that SAP sends to a quillfen.Server: tRFC, qRFC and bgRFC units, exactly once.

The SDK reports each LUW's steps to the server: a check before its functions,
commit or rollback after them, a confirm when SAP has confirmed it, and for
bgRFC a question for a unit's state. With a store (``Server(luws=...)``), the
check records the LUW and opens its own transaction in the store, which the
LUW's handlers see as ``context.transaction``; the commit marks the LUW
executed in that same transaction, so what the handlers wrote there is
committed once, or not at all. A LUW executed before is refused at the check
(SAP then skips its functions), and so is one that another worker or process
executes right now.

A store is a ``quillfen.LuwStore`` or any object with the methods of
``LuwReceiver``.
"""

from __future__ import annotations

import logging
import threading
from dataclasses import dataclass
from typing import Any, Protocol

from quillfen._native import ServerCall

__all__ = ["LuwReceiver", "LuwStats"]

logger = logging.getLogger("quillfen.server")


class LuwReceiver(Protocol):
    """What a server's store of received LUWs does (``quillfen.LuwStore`` is one).

    check returns the LUW's transaction (given to its handlers as
    ``context.transaction``), or None when the LUW ran before; it raises to
    refuse the LUW for now (another worker runs it, the store is unreachable).
    commit and rollback end that transaction; confirm forgets the LUW; state is
    "in_process", "committed", "rolled_back" or "not_found".
    """

    def check(self, luw_id: str, unit_type: str) -> Any: ...
    def commit(self, luw_id: str, unit_type: str, transaction: Any) -> None: ...
    def rollback(self, luw_id: str, unit_type: str, transaction: Any) -> None: ...
    def confirm(self, luw_id: str, unit_type: str) -> None: ...
    def state(self, luw_id: str, unit_type: str) -> str: ...


@dataclass(frozen=True)
class LuwStats:
    """LUWs received (checks), executed (committed), refused as duplicates (ran before), rolled back."""

    received: int = 0
    executed: int = 0
    duplicates: int = 0
    rolled_back: int = 0


@dataclass
class OpenLuw:
    """The LUW a worker is executing: between its check and its commit or rollback."""

    luw_id: str
    unit_type: str
    transaction: Any


class LuwSteps:
    """A server's answers to the steps of LUWs, with its store or without one."""

    def __init__(self, store: LuwReceiver | None, program: str) -> None:
        for method in ("check", "commit", "rollback", "confirm", "state"):
            if store is not None and not callable(getattr(store, method, None)):
                raise TypeError(
                    f"luws takes a quillfen.LuwStore or an object with {method}(), not {type(store).__name__}"
                )
        self.store = store
        self.program = program
        self._lock = threading.Lock()
        self._counts = [0, 0, 0, 0]

    def stats(self) -> LuwStats:
        with self._lock:
            return LuwStats(*self._counts)

    def _count(self, column: int) -> None:
        with self._lock:
            self._counts[column] += 1

    def answer(self, call: ServerCall, open_luws: dict[str, OpenLuw]) -> None:
        """One step; open_luws is the worker's (a LUW's steps and functions all reach one worker)."""
        context = call.context
        luw_id, unit_type = str(context["tid"]), str(context["unit_type"])
        try:
            key = self._step(call.kind, luw_id, unit_type, open_luws)
        except Exception as error:  # noqa: BLE001  every failure refuses the step; SAP sends the LUW again later
            step = call.kind.removeprefix("luw_")
            logger.warning("%s: %s of LUW %s refused: %s: %s", self.program, step, luw_id, type(error).__name__, error)
            call.answer_failure(f"{step} of LUW {luw_id}: {type(error).__name__}: {error}")
            return
        call.answer_luw(key)

    def _step(self, kind: str, luw_id: str, unit_type: str, open_luws: dict[str, OpenLuw]) -> str:
        store = self.store
        if kind == "luw_check":
            self._count(0)
            transaction = store.check(luw_id, unit_type) if store is not None else None
            if store is not None and transaction is None:
                self._count(2)
                return "executed"
            open_luws[luw_id] = OpenLuw(luw_id, unit_type, transaction)
            return ""
        if kind in ("luw_commit", "luw_rollback"):
            luw = open_luws.pop(luw_id, None)
            committing = kind == "luw_commit"
            if store is not None:
                if committing and luw is None:
                    raise RuntimeError("no check opened this LUW on this worker")
                (store.commit if committing else store.rollback)(luw_id, unit_type, luw.transaction if luw else None)
            self._count(1 if committing else 3)
            return ""
        if kind == "luw_confirm":
            if store is not None:
                store.confirm(luw_id, unit_type)
            return ""
        return store.state(luw_id, unit_type) if store is not None else "not_found"
