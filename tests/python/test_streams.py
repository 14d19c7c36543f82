"""A TableStream read by several threads at once, and through each Arrow
consumer: every row once, the timeout honoured wherever the read happens, and
a failure in the class the consumer uses, with quillfen's text."""

import datetime
import json
import threading

import pyarrow as pa
import pytest

from conftest import LOGON, ROOT, load

DIRTY = {
    "fields": [{"name": "K", "datatype": "NUMC", "length": 2, "key": True}, {"name": "DAY", "datatype": "DATS"}],
    "rows": [["01", "20240229"]],
    "raw_rows": [["02", "20230231"]],
}


@pytest.fixture(autouse=True)
def system(sim):
    default = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    slow_reader = {**default["functions"]["RFC_READ_TABLE"], "latency_ms": 300}
    load(sim, functions={"Z_SLOW_READER": slow_reader}, tables={"Z_DIRTY": DIRTY})


def flight_keys(rows):
    return sorted((r["CARRID"], r["CONNID"], r["FLDATE"]) for r in rows)


def read_with_threads(take, count=4):
    """count threads call take() until it returns None; the rows of what they took."""
    rows, failures = [], []
    lock = threading.Lock()

    def work():
        try:
            while (batch := take()) is not None:
                with lock:
                    rows.extend(batch.to_pylist())
        except Exception as error:  # noqa: BLE001 - reported below, with the thread's view
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not failures
    return rows


def batches_taker(stream):
    batches = stream.iter_batches()
    return lambda: next(batches, None)


def reader_taker(stream):
    reader = pa.RecordBatchReader.from_stream(stream)

    def take():
        try:
            return reader.read_next_batch()
        except StopIteration:
            return None

    return take


@pytest.mark.parametrize("parallel", [1, 3])
@pytest.mark.parametrize("shared", [batches_taker, reader_taker], ids=["iter_batches", "arrow_c_stream"])
def test_one_stream_read_by_threads_gives_each_row_once(caller, parallel, shared):
    expected = flight_keys(caller.read_table("SFLIGHT").to_pylist())
    stream = caller.read_table("SFLIGHT", batch_rows=3, parallel=parallel)
    assert flight_keys(read_with_threads(shared(stream))) == expected


CONSUMERS = {
    "pyarrow": lambda stream: pa.table(stream),
    "polars": lambda stream: pytest.importorskip("polars").DataFrame(stream),
    "duckdb": lambda stream: pytest.importorskip("duckdb").from_arrow(stream).fetchall(),
}
# What each consumer raises for a value that is not valid, and for a read that
# failed otherwise (here: timed out). The README's table of errors says the same.
ERRORS = {
    "pyarrow": ("ArrowInvalid", "OSError"),
    "polars": ("ComputeError", "ComputeError"),
    "duckdb": ("InvalidInputException", "InvalidInputException"),
}


@pytest.mark.parametrize("consumer", CONSUMERS)
def test_a_value_that_is_not_valid_reaches_each_consumer_with_its_text(caller, consumer):
    with pytest.raises(Exception, match=r"Z_DIRTY\.DAY, row 1: '20230231' is not a DATS value") as raised:
        CONSUMERS[consumer](caller.read_table("Z_DIRTY"))
    assert type(raised.value).__name__ == ERRORS[consumer][0]
    if consumer == "pyarrow":
        assert isinstance(raised.value, ValueError), "except ValueError catches it"


@pytest.mark.parametrize("consumer", CONSUMERS)
def test_each_consumer_honours_the_timeout(conn, caller, consumer):
    stream = caller.read_table("SFLIGHT", reader="Z_SLOW_READER", batch_rows=5)
    conn.timeout = 0.2
    with pytest.raises(Exception, match=r"timed out after 0\.2 s") as raised:
        CONSUMERS[consumer](stream)
    assert type(raised.value).__name__ == ERRORS[consumer][1]
    conn.timeout = None
    assert not conn.connected, "the SAP system closes a cancelled connection"
    conn.connect(**LOGON)


def test_a_stream_that_failed_says_so_on_every_later_read(caller):
    batches = caller.read_table("Z_DIRTY", batch_rows=1).iter_batches()
    assert next(batches).to_pylist() == [{"K": "01", "DAY": datetime.date(2024, 2, 29)}]
    with pytest.raises(ValueError, match="is not a DATS value"):
        next(batches)
    with pytest.raises(RuntimeError, match=r"^this TableStream stopped with an error earlier \(Z_DIRTY\.DAY"):
        next(batches)


# Every way of reading a stream again, after a read of it failed.
READ_AGAIN = {
    "iter_batches": lambda stream: list(stream.iter_batches()),
    "to_pylist": lambda stream: stream.to_pylist(),
    "to_arrow": lambda stream: stream.to_arrow(),
    "Arrow C stream": lambda stream: pa.table(stream),
}


@pytest.mark.parametrize("again", READ_AGAIN)
def test_a_stream_that_failed_says_so_however_it_is_read_again(caller, again):
    stream = caller.read_table("Z_DIRTY", batch_rows=1)
    with pytest.raises(ValueError, match="is not a DATS value"):
        stream.to_pylist()
    with pytest.raises(RuntimeError, match=r"^this TableStream stopped with an error earlier \(Z_DIRTY\.DAY"):
        READ_AGAIN[again](stream)


def test_cancel_stops_a_consumer_on_another_thread(conn, caller):
    stream = caller.read_table("SFLIGHT", reader="Z_SLOW_READER", batch_rows=5)
    failures = []

    def consume():
        try:
            pa.table(stream)
        except OSError as error:
            failures.append(str(error))

    reader = threading.Thread(target=consume)
    reader.start()
    threading.Event().wait(0.5)
    conn.cancel()
    reader.join(timeout=20)
    assert not reader.is_alive()
    assert len(failures) == 1 and "cancel" in failures[0].lower(), failures
    conn.connect(**LOGON)
