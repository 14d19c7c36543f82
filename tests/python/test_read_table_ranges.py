"""read_table on a system whose database returns rows in a new order on every
call: reads by key ranges give every row exactly once, in key order, at a cost
close to the rows read; the fallback by position detects what it cannot
prevent; parts planned from a sample and parallel reads give the same rows."""

import json
import pickle
import re
import warnings

import pytest

import quillfen
from conftest import ROOT

SEED = 20261216

# ZQF_RANGES: 600 generated rows and stored ones whose keys need quoting;
# DOCNR CHAR 10, ITEMNR NUMC 3 and AMOUNT DEC (a number in the key).
RANGES = {
    "fields": [
        {"name": "MANDT", "datatype": "CLNT", "key": True},
        {"name": "DOCNR", "datatype": "CHAR", "length": 10, "key": True},
        {"name": "ITEMNR", "datatype": "NUMC", "length": 3, "key": True},
        {"name": "AMOUNT", "datatype": "DEC", "length": 7, "decimals": 2, "key": True},
        {"name": "TEXT", "datatype": "CHAR", "length": 20},
    ],
    "rows": [
        ["001", "O'BRIEN", "001", "-12.50", "a quote in the key"],
        ["001", "O'BRIEN", "001", "3.00", "same document, larger amount"],
        ["001", "Zürich ''", "002", "0.00", "two quotes, non-ASCII"],
        ["001", " LEADING", "003", "1.00", "a leading blank"],
    ],
    "generate": 600,
}
RANGES_ROWS = 604
KEY = ("DOCNR", "ITEMNR", "AMOUNT")


def keyed_table(datatype, length, row_order="shuffled"):
    return {
        "fields": [
            {"name": "MANDT", "datatype": "CLNT", "key": True},
            {"name": "ID", "datatype": datatype, "length": length, "key": True},
            {"name": "TEXT", "datatype": "CHAR", "length": 10},
        ],
        "generate": 200,
        "row_order": row_order,
    }


def load_seeded(sim, tables):
    """The default system, whose keyed tables are shuffled, with a seed and the tables given."""
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["seed"] = SEED
    system["tables"].update(tables)
    sim.load(system)


@pytest.fixture
def seeded(sim):
    load_seeded(sim, {"ZQF_RANGES": RANGES})
    return sim


def keys_of(rows, key=KEY):
    return [tuple(str(row[field]) for field in key) for row in rows]


def read(caller, table, **kwargs):
    kwargs.setdefault("typed", False)
    kwargs.setdefault("invalid", "null")
    return caller.read_table(table, **kwargs).to_pylist()


@pytest.fixture
def whole(seeded, caller):
    """Each table read in one call (batch_rows above its size): the complete selection, the oracle."""
    with pytest.warns(quillfen.DataWarning):
        wide = read(caller, "ZQF_WIDE", batch_rows=50000)
    return {"ZQF_RANGES": read(caller, "ZQF_RANGES", batch_rows=50000), "ZQF_WIDE": wide}


TABLES = [("ZQF_RANGES", KEY), ("ZQF_WIDE", ("DOCNR", "ITEMNR"))]


@pytest.mark.filterwarnings("ignore::quillfen.DataWarning")
@pytest.mark.parametrize("table, key", TABLES)
@pytest.mark.parametrize("batch_rows", [1, 7, 50000])
def test_full_reads_give_every_row_once_in_key_order(whole, caller, table, key, batch_rows):
    expected = whole[table]
    assert len(set(keys_of(expected, key))) == len(expected) == (RANGES_ROWS if table == "ZQF_RANGES" else 307)
    rows = read(caller, table, batch_rows=batch_rows)
    assert rows == expected
    batches = list(caller.read_table(table, typed=False, invalid="null", batch_rows=batch_rows).iter_batches())
    assert all(0 < len(batch) <= batch_rows for batch in batches)


def test_rows_come_in_the_key_order_of_the_server(whole):
    rows = whole["ZQF_RANGES"]
    first = keys_of(rows)[:4]
    # Characters by UTF-16 unit (a leading blank first), numbers by value with the sign.
    assert first[0][0] == " LEADING"
    assert [k for k in keys_of(rows) if k[0] == "O'BRIEN"] == [("O'BRIEN", "001", "12.50-"), ("O'BRIEN", "001", "3.00")]


@pytest.mark.parametrize("max_rows", [0, 1, 6, 7, 8, 14, 603, 604, 605])
def test_max_rows_takes_the_first_rows_in_key_order(whole, caller, max_rows):
    assert read(caller, "ZQF_RANGES", batch_rows=7, max_rows=max_rows) == whole["ZQF_RANGES"][:max_rows]


@pytest.mark.filterwarnings("ignore::quillfen.DataWarning")
@pytest.mark.parametrize("table, key", TABLES)
@pytest.mark.parametrize("parts", [1, 2, 3, 8])
def test_parts_together_are_the_whole_read(whole, caller, table, key, parts):
    planned = caller.plan_read(table, parts, batch_rows=50)
    assert [part.index for part in planned] == list(range(parts))
    planned = [pickle.loads(pickle.dumps(part)) for part in planned]
    pieces = [read(caller, table, batch_rows=7, part=part) for part in planned]
    assert [row for piece in pieces for row in piece] == whole[table]
    if parts > 1 and table == "ZQF_RANGES":
        assert sum(1 for piece in pieces if piece) > 1


@pytest.mark.filterwarnings("ignore::quillfen.DataWarning")
@pytest.mark.parametrize("table, key", TABLES)
@pytest.mark.parametrize("parallel", [2, 4])
def test_parallel_reads_give_the_whole_read_in_order(sim, whole, caller, table, key, parallel):
    opened = sim.calls("RfcOpenConnection")
    assert read(caller, table, batch_rows=7, parallel=parallel) == whole[table]
    assert sim.calls("RfcOpenConnection") - opened == parallel - 1
    part = caller.plan_read(table, 3, batch_rows=50)[1]
    assert read(caller, table, batch_rows=7, parallel=parallel, part=part) == read(caller, table, part=part)


def test_a_where_narrows_every_range(whole, caller):
    where = "DOCNR >= 'B000000100' AND ITEMNR <> '000'"
    expected = [row for row in whole["ZQF_RANGES"] if row["DOCNR"] >= "B000000100" and row["ITEMNR"] != "000"]
    assert expected
    assert read(caller, "ZQF_RANGES", where=where, batch_rows=9) == expected
    parts = caller.plan_read("ZQF_RANGES", 4, where=where, batch_rows=20)
    assert [row for part in parts for row in read(caller, "ZQF_RANGES", where=where, part=part)] == expected


def test_a_part_belongs_to_its_table(seeded, caller):
    part = caller.plan_read("ZQF_RANGES", 2)[0]
    with pytest.raises(ValueError, match="planned for table ZQF_RANGES, not SCARR"):
        caller.read_table("SCARR", part=part)
    with pytest.raises(ValueError, match=r"part=\(k, n\) is not supported.*plan_read"):
        caller.read_table("ZQF_RANGES", part=(0, 2))
    with pytest.raises(ValueError, match="n takes an int from 1 to"):
        caller.plan_read("ZQF_RANGES", 0)
    assert "TablePart(ZQF_RANGES, 0 of 2: keys from the first to before (" in repr(part)


# The rows the server fetched and the calls made, against the rows and batches
# delivered: reads by range stay close to them, paging by position does not.
def test_ranges_cost_the_server_about_the_rows_read(sim, caller):
    load_seeded(sim, {"ZQF_COST": {**keyed_table("NUMC", 8), "generate": 20000}})
    before_rows, before_calls = sim.rows_read(), sim.calls("RfcInvoke")
    batches = list(caller.read_table("ZQF_COST", ["ID"], batch_rows=1000).iter_batches())
    fetched, calls = sim.rows_read() - before_rows, sim.calls("RfcInvoke") - before_calls
    assert sum(len(batch) for batch in batches) == 20000
    assert fetched <= 2.0 * 20000
    assert calls <= 2.5 * len(batches)
    before_rows = sim.rows_read()
    for skip in range(0, 20000, 1000):
        caller.call("RFC_READ_TABLE", QUERY_TABLE="ZQF_COST", FIELDS=["ID"], ROWSKIPS=skip, ROWCOUNT=1000)
    assert sim.rows_read() - before_rows == sum(skip + 1000 for skip in range(0, 20000, 1000))


@pytest.mark.parametrize(
    "datatype, length, reader, reason",
    [
        # A RAW field that arrives as whole bytes bounds ranges by them; 7 hex characters of 14 do not.
        (
            "RAW",
            7,
            "RFC_READ_TABLE",
            r"its key field ZQF_FALLBACK.ID \(RAW 7\) cannot be compared: RFC_READ_TABLE gives 7 of its 14",
        ),
        ("FLTP", 0, "RFC_READ_TABLE", r"its key field ZQF_FALLBACK.ID \(FLTP\) cannot be compared: RFC_READ_TABLE"),
        ("FLTP", 0, "ZQF_READ_TABLE_WHOLE", r"its key field ZQF_FALLBACK.ID \(FLTP\) is a floating-point number"),
    ],
)
def test_a_key_that_cannot_be_compared_pages_and_detects_a_row_read_twice(
    sim, caller, datatype, length, reader, reason
):
    table = keyed_table(datatype, length)
    if datatype == "FLTP":
        del table["fields"][1]["length"]
    load_seeded(sim, {"ZQF_FALLBACK": table})
    with pytest.raises(RuntimeError, match="the SAP system returned rows in a different order between pages") as raised:
        read(caller, "ZQF_FALLBACK", batch_rows=20, lossy="text", reader=reader)
    assert "a `where`" in str(raised.value) and "ORDER BY" in str(raised.value)
    assert re.search(reason, str(raised.value))
    with pytest.raises(ValueError, match="cannot be read in parts: " + reason):
        caller.plan_read("ZQF_FALLBACK", 2, reader=reader)
    # In key order, pages by position are right: nothing is read twice.
    load_seeded(sim, {"ZQF_FALLBACK": {**table, "row_order": "key"}})
    rows = read(caller, "ZQF_FALLBACK", batch_rows=20, lossy="text", reader=reader)
    assert len({row["TEXT"] for row in rows}) == len(rows) == 200


# Values of a key field of digits that tables hold and no literal means: the
# system converts a literal for the field to its digits (' ' to 0000).
ODD_DIGITS = {
    "NUMC": (4, ["", "12", "AB", "0000", "0001", "0012", "1200", "9999"]),
    "DATS": (0, ["", "00000000", "20230231", "20240101", "20240102", "99991231"]),
    "TIMS": (0, ["", "000000", "240000", "120000", "235959"]),
    "ACCP": (0, ["", "202401", "202402", "000000"]),
}


@pytest.mark.parametrize("datatype", sorted(ODD_DIGITS))
@pytest.mark.parametrize("batch_rows", [3, 4, 6, 10, 50000])
def test_blank_and_lettered_values_of_a_key_of_digits_bound_no_range(sim, caller, datatype, batch_rows):
    length, values = ODD_DIGITS[datatype]
    field = {"name": "NR", "datatype": datatype, "key": True}
    if length:
        field["length"] = length
    table = {
        "fields": [
            {"name": "MANDT", "datatype": "CLNT", "key": True},
            {"name": "KIND", "datatype": "CHAR", "length": 2, "key": True},
            field,
            {"name": "TEXT", "datatype": "CHAR", "length": 10},
        ],
        "raw_rows": [["001", kind, value, f"{kind}{i}"] for kind in ("A", "B", "C") for i, value in enumerate(values)],
    }
    load_seeded(sim, {"ZQF_DIGITS": table})
    expected = sorted((row[1], row[2].rstrip()) for row in table["raw_rows"])
    rows = read(caller, "ZQF_DIGITS", batch_rows=batch_rows)
    assert [(row["KIND"], row["NR"]) for row in rows] == expected
    parts = caller.plan_read("ZQF_DIGITS", 3, batch_rows=batch_rows)
    in_parts = [row for part in parts for row in read(caller, "ZQF_DIGITS", part=part)]
    assert [(row["KIND"], row["NR"]) for row in in_parts] == expected


def test_a_raw_key_read_whole_is_read_by_ranges(sim, caller):
    load_seeded(sim, {"ZQF_RAWKEY": keyed_table("RAW", 8)})
    rows = read(caller, "ZQF_RAWKEY", batch_rows=15, reader="ZQF_READ_TABLE_WHOLE")
    assert [row["ID"] for row in rows] == sorted(row["ID"] for row in rows)
    assert len({row["ID"] for row in rows}) == 200


def test_a_table_without_a_key_warns_that_pages_may_overlap(sim, caller):
    keyless = keyed_table("NUMC", 4, row_order="key")
    keyless["fields"][0]["key"] = keyless["fields"][1]["key"] = False
    load_seeded(sim, {"ZQF_NOKEY": keyless})
    with pytest.warns(quillfen.DataWarning, match="ZQF_NOKEY has no key.*pages overlap and miss rows"):
        assert len(read(caller, "ZQF_NOKEY", batch_rows=50)) == 200
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(read(caller, "ZQF_NOKEY", batch_rows=500)) == 200
