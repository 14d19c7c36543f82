"""read_table with several connections at once, and in parts for a cluster:
exactly the rows of one read, in page order, and nothing left open."""

import json
import os
import subprocess
import sys

import pytest

import quillfen
import rfcsim
from conftest import LOGON, ROOT, load

pa = pytest.importorskip("pyarrow")
# ZQF_WIDE read whole: the fields RFC_READ_TABLE cannot deliver are left out, and its extreme
# numbers become nulls, with a DataWarning each time; what matters here is that every way of
# reading gives the same.
pytestmark = pytest.mark.filterwarnings("ignore::quillfen.DataWarning")


def read(caller, table="ZQF_WIDE", **kwargs):
    return caller.read_table(table, typed=False, invalid="null", **kwargs).to_pylist()


def key(row):
    return (row.get("MANDT"), row.get("DOCNR"), row.get("ITEMNR"))


@pytest.mark.parametrize(
    "fields, batch_rows",
    [
        (["MANDT", "DOCNR", "ITEMNR", "AMOUNT", "TEXT01"], 25),
        (None, 40),  # every field: several groups of fields on each page
    ],
)
@pytest.mark.parametrize("parallel", [2, 5])
def test_parallel_reads_give_the_rows_of_one_read_in_order(sim, caller, fields, batch_rows, parallel):
    single = read(caller, fields=fields, batch_rows=batch_rows)
    opened = sim.calls("RfcOpenConnection")
    stream = caller.read_table(
        "ZQF_WIDE", fields, typed=False, invalid="null", batch_rows=batch_rows, parallel=parallel
    )
    batches = list(stream.iter_batches())
    assert [row for batch in batches for row in batch.to_pylist()] == single
    assert all(len(batch) == batch_rows for batch in batches[:-1])
    assert sim.calls("RfcOpenConnection") - opened == parallel - 1
    assert sim.live("connection") == 1


@pytest.mark.parametrize("parts, parallel", [(3, 1), (4, 2), (1, 3)])
def test_parts_together_are_the_whole_read(caller, parts, parallel):
    single = read(caller, batch_rows=30)
    pieces = [read(caller, batch_rows=30, part=(k, parts), parallel=parallel) for k in range(parts)]
    assert sorted(row for piece in pieces for row in map(key, piece)) == sorted(map(key, single))
    assert sorted(json.dumps(row, sort_keys=True) for piece in pieces for row in piece) == sorted(
        json.dumps(row, sort_keys=True) for row in single
    )


def test_parallel_with_max_rows(caller):
    single = read(caller, fields=["DOCNR", "ITEMNR"], batch_rows=20, max_rows=95)
    assert len(single) == 95
    assert read(caller, fields=["DOCNR", "ITEMNR"], batch_rows=20, max_rows=95, parallel=3) == single


def test_the_connections_are_capped(sim, caller):
    opened = sim.calls("RfcOpenConnection")
    read(caller, fields=["DOCNR"], batch_rows=5, parallel=40)
    assert sim.calls("RfcOpenConnection") - opened == 16 - 1
    read(caller, fields=["DOCNR"], batch_rows=5, parallel=20, max_parallel=20)
    assert sim.calls("RfcOpenConnection") - opened == 15 + 19
    assert sim.live("connection") == 1


@pytest.mark.parametrize("function, nth", [("RfcInvoke", 7), ("RfcGetChars", 200), ("RfcOpenConnection", 2)])
def test_a_failure_in_any_page_stops_the_read_and_leaves_nothing_open(sim, caller, function, nth):
    stream = caller.read_table("ZQF_WIDE", ["DOCNR", "TEXT01"], batch_rows=20, parallel=4)
    sim.fail(function, nth, rfcsim.RfcRc.ABAP_EXCEPTION if function == "RfcInvoke" else rfcsim.RfcRc.INVALID_HANDLE)
    with pytest.raises(quillfen.RfcError) as raised:
        stream.to_pylist()
    assert raised.value.key == "RFCSIM_INJECTED"
    assert raised.value.operation == function
    assert sim.live("connection") == 1
    assert sim.live("function") == 0
    assert len(read(caller, fields=["DOCNR"])) == 307


@pytest.mark.parametrize("nth", [1, 2])
def test_a_failed_page_leaves_the_callers_own_call_to_finish(sim, conn, caller, nth):
    # The first two page calls run at once, one on the caller's connection and
    # one on the other; whichever fails, the caller's call is waited for, not
    # cancelled (a cancel would close the caller's connection).
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    load(sim, functions={"Z_SLOW_READER": {**system["functions"]["RFC_READ_TABLE"], "latency_ms": 200}})
    stream = caller.read_table("ZQF_WIDE", ["DOCNR"], batch_rows=100, parallel=2, reader="Z_SLOW_READER")
    sim.fail("RfcInvoke", nth, rfcsim.RfcRc.ABAP_EXCEPTION)
    with pytest.raises(quillfen.AbapApplicationError):
        stream.to_pylist()
    assert conn.check_connection()
    assert sim.live("connection") == 1
    assert len(read(caller, fields=["DOCNR"])) == 307


def test_dropping_a_stream_part_way_closes_its_connections(sim, caller):
    stream = caller.read_table("ZQF_WIDE", ["DOCNR"], batch_rows=10, parallel=4)
    batches = stream.iter_batches()
    assert len(next(batches)) == 10
    del batches, stream
    assert sim.live("connection") == 1
    assert len(read(caller, fields=["DOCNR"])) == 307


@pytest.mark.parametrize("part", [(3, 3), (-1, 2), (0, 0)])
def test_a_part_must_be_one_of_n(caller, part):
    with pytest.raises(ValueError, match="part must be"):
        caller.read_table("SCARR", part=part)


def test_the_dask_example_writes_the_rows_of_one_read(sim, caller, tmp_path):
    pytest.importorskip("dask.distributed")
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["logon"]["users"]["EXTRACT"] = "extract-password"
    path = tmp_path / "system.json"
    path.write_text(json.dumps(system), encoding="utf-8")
    output = tmp_path / "flights.parquet"
    environment = {
        **os.environ,
        "RFCSIM_SYSTEM": str(path),
        "SAP_USER": "EXTRACT",
        "SAP_PASSWD": "extract-password",
        "SAP_ASHOST": LOGON["ashost"],
        "SAP_SYSNR": LOGON["sysnr"],
    }
    command = [sys.executable, str(ROOT / "examples" / "dask_extract.py"), "--table", "ZQF_WIDE", "--parts", "3"]
    command += ["--workers", "2", "--batch-rows", "40", "--invalid", "null", "--output", str(output)]
    run = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "ZQF_WIDE: 307 rows in 3 parts" in run.stdout
    written = pytest.importorskip("pyarrow.parquet").read_table(output)
    single = caller.read_table("ZQF_WIDE", invalid="null").to_arrow()
    # Parquet keeps times in milliseconds at least: the names, and the values, are what match.
    assert written.schema.names == single.schema.names
    assert sorted(map(key, written.to_pylist())) == sorted(map(key, single.to_pylist()))
    assert sorted(map(str, written.to_pylist())) == sorted(map(str, single.to_pylist()))
