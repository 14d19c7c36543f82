"""quillfen.Pool against the simulated system: threads, replacement, reset, idle time, close."""

import threading
import time

import pytest

import quillfen
from conftest import LOGON


def session_value(connection):
    return quillfen.SapFunctionCaller(connection).invoke("RFCSIM_SESSION_GET")["VALUE"]


def test_threads_never_share_a_connection(sim):
    holders = {}  # id(connection) -> the thread holding it
    guard = threading.Lock()
    shared = []
    seen = set()
    failures = []

    def work(worker):
        try:
            for round_ in range(15):
                with pool.connection(timeout=10) as connection:
                    with guard:
                        if id(connection) in holders:
                            shared.append((worker, holders[id(connection)]))
                        holders[id(connection)] = worker
                        seen.add(id(connection))
                    caller = quillfen.SapFunctionCaller(connection)
                    caller.invoke("RFCSIM_SESSION_SET", VALUE=f"{worker}/{round_}")
                    assert session_value(connection) == f"{worker}/{round_}"
                    with guard:
                        del holders[id(connection)]
        except BaseException as error:  # noqa: BLE001  reported by the main thread
            failures.append(error)

    with quillfen.Pool(size=3, **LOGON) as pool:
        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert sim.live("connection") <= 3
    assert failures == [] and shared == []
    assert 1 <= len(seen) <= 3
    assert sim.misuse() == 0
    assert sim.live("connection") == 0


def test_waiting_longer_than_timeout_raises_and_a_returned_connection_is_taken():
    with quillfen.Pool(size=1, **LOGON) as pool:
        with pool.connection() as held:
            started = time.monotonic()
            with (
                pytest.raises(quillfen.PoolTimeoutError, match=r"within 0.2 s: all 1 are in use"),
                pool.connection(timeout=0.2),
            ):
                pass
            assert time.monotonic() - started >= 0.2
            taken = []
            waiter = threading.Thread(target=lambda: taken.extend(take_once(pool)))
            waiter.start()
        waiter.join(10)
        assert taken == [held]


def take_once(pool):
    with pool.connection(timeout=10) as connection:
        return [connection]


@pytest.mark.parametrize("closing_call", ["RFCSIM_DUMP", "RFCSIM_MESSAGE"])
def test_a_connection_the_system_closed_is_replaced_when_next_taken_never_while_held(sim, closing_call):
    with quillfen.Pool(size=1, **LOGON) as pool:
        with pool.connection() as connection:
            caller = quillfen.SapFunctionCaller(connection)
            caller.invoke("RFCSIM_SESSION_SET", VALUE="before")
            with pytest.raises(quillfen.RfcError):
                caller.invoke(closing_call)
            # Still the user's: a call says the session is gone instead of running in a new one.
            assert not connection.connected
            with pytest.raises(quillfen.CommunicationError, match="closed by the SAP system"):
                session_value(connection)
        with pool.connection() as again:
            assert again.connected
            assert session_value(again) == ""
        assert sim.live("connection") == 1
    assert sim.misuse() == 0 and sim.live("connection") == 0


@pytest.mark.parametrize(("reset_on_return", "next_user_sees"), [(True, ""), (False, "first user's")])
def test_reset_on_return_ends_the_session_state(reset_on_return, next_user_sees):
    with quillfen.Pool(size=1, reset_on_return=reset_on_return, **LOGON) as pool:
        with pool.connection() as first:
            quillfen.SapFunctionCaller(first).invoke("RFCSIM_SESSION_SET", VALUE="first user's")
        with pool.connection() as second:
            assert second is first  # the same connection: only the reset ends the state
            assert session_value(second) == next_user_sees


# What one holder may leave on a connection: (id, what the holder does, what the next holder finds).
LEFT_BEHIND = [
    ("timeout", lambda c: setattr(c, "timeout", 0.2), lambda c: c.timeout is None),
    (
        "the session's state, by default",
        lambda c: quillfen.SapFunctionCaller(c).invoke("RFCSIM_SESSION_SET", VALUE="first user's"),
        lambda c: session_value(c) == "",
    ),
    (
        "a logon of its own",
        lambda c: c.connect(**{**LOGON, "client": "800"}),
        lambda c: c.attributes()["client"] == "001",
    ),
]


@pytest.mark.parametrize(("holder_does", "next_finds"), [c[1:] for c in LEFT_BEHIND], ids=[c[0] for c in LEFT_BEHIND])
def test_a_lent_connection_carries_nothing_of_its_previous_holder(sim, holder_does, next_finds):
    with quillfen.Pool(size=1, **LOGON) as pool:
        with pool.connection() as first:
            holder_does(first)
        with pool.connection() as second:
            assert next_finds(second)
            assert sim.live("connection") == 1


def test_connections_idle_longer_than_max_idle_are_closed(sim):
    with quillfen.Pool(size=2, max_idle=0.1, **LOGON) as pool:
        with pool.connection() as first:
            pass
        time.sleep(0.3)
        with pool.connection() as second:
            assert second is not first and not first.connected
            assert sim.live("connection") == 1
        with pool.connection() as third:
            assert third is second


def test_close_closes_idle_connections_now_and_lent_ones_on_return(sim):
    pool = quillfen.Pool(size=3, **LOGON)
    with pool.connection(), pool.connection() as lent:
        pass
    with pool.connection() as lent:
        pool.close()
        assert sim.live("connection") == 1
        assert session_value(lent) == ""  # the user's block runs to its end
    assert sim.live("connection") == 0
    with pytest.raises(quillfen.PoolClosedError), pool.connection():
        pass
    assert "closed" in repr(pool)


@pytest.mark.parametrize(
    ("arguments", "error"),
    [
        ({"size": 0}, ValueError),
        ({"size": 2.5}, ValueError),
        ({"max_idle": 0}, ValueError),
        ({"passwd": "wrong"}, quillfen.LogonError),
        ({"bogus": "x"}, TypeError),
    ],
)
def test_bad_arguments_fail_when_the_pool_is_made(sim, arguments, error):
    with pytest.raises(error):
        quillfen.Pool(**{**LOGON, **arguments})
    assert sim.live("connection") == 0


def test_repr_never_shows_the_logon(sim):
    with quillfen.Pool(size=2, **LOGON) as pool:
        assert repr(pool) == "<quillfen.Pool size=2 open=1 idle=1>"
        assert LOGON["passwd"] not in repr(pool)
