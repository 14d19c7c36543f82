"""read_table under each row order a database may give (the stand-in's shuffled,
key, stored and partitioned): every key once and in key order, for narrow and
wide tables, any batch size, max_rows and where; planned parts and parallel
reads give the same rows; a skewed key; what a read costs in calls and rows
fetched; and a table read by position in one call comes back in one order."""

import datetime
import json

import pytest

import quillfen
from conftest import ROOT

ORDERS = ["shuffled", "key", "stored", "partitioned"]
KEY = ("DOCNR", "ITEMNR")


def orders_table(order, rows=150, wide=False, stored=None):
    """DOCNR CHAR 10 and ITEMNR NUMC 3 after the client as the key; wide: three
    CHAR 250 fields more, so that a row needs three calls of the reader."""
    fields = [
        {"name": "MANDT", "datatype": "CLNT", "key": True},
        {"name": "DOCNR", "datatype": "CHAR", "length": 10, "key": True},
        {"name": "ITEMNR", "datatype": "NUMC", "length": 3, "key": True},
        {"name": "TEXT", "datatype": "CHAR", "length": 20},
    ]
    if wide:
        fields += [{"name": f"W{i}", "datatype": "CHAR", "length": 250} for i in range(3)]
    table = {"fields": fields, "row_order": order}
    if stored is None:
        table["generate"] = rows
    else:
        table["rows"] = stored
    return table


def load_table(sim, table):
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["seed"] = 20270103
    system["tables"]["ZQF_ORDERS"] = table
    sim.load(system)


def keys_of(rows):
    return [tuple(row[field] for field in KEY) for row in rows]


def server_keys(caller, where=""):
    """The table's keys as one call of the reader returns them, sorted here."""
    options = [{"TEXT": where}] if where else []
    data = caller.call("RFC_READ_TABLE", QUERY_TABLE="ZQF_ORDERS", DELIMITER="|", FIELDS=list(KEY), OPTIONS=options)
    return sorted(tuple(value.strip() for value in line["WA"].split("|")) for line in data["DATA"])


def read(caller, **kwargs):
    return caller.read_table("ZQF_ORDERS", typed=False, **kwargs).to_pylist()


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("wide", [False, True], ids=["narrow", "wide"])
@pytest.mark.parametrize("batch_rows", [1, 7, 5000])
def test_every_key_once_in_key_order(sim, caller, order, wide, batch_rows):
    load_table(sim, orders_table(order, wide=wide))
    expected = server_keys(caller)
    assert len(expected) == 150
    rows = read(caller, batch_rows=batch_rows)
    assert keys_of(rows) == expected
    if wide:
        # The groups of fields meet on the key: each row's last field is the server's for that key.
        data = caller.call("RFC_READ_TABLE", QUERY_TABLE="ZQF_ORDERS", DELIMITER="|", FIELDS=[*KEY, "W2"])["DATA"]
        by_key = {
            tuple(v.strip() for v in line["WA"].split("|")[:2]): line["WA"].split("|")[2].strip() for line in data
        }
        assert [row["W2"] for row in rows] == [by_key[key] for key in expected]
    assert keys_of(read(caller, batch_rows=batch_rows, max_rows=37)) == expected[:37]
    where = "ITEMNR <> '007' AND DOCNR <> 'B00000100'"
    assert keys_of(read(caller, batch_rows=batch_rows, where=where)) == server_keys(caller, where)


@pytest.mark.parametrize("order", ORDERS)
def test_parts_and_parallel_reads_give_the_whole_read(sim, caller, order):
    load_table(sim, orders_table(order, rows=600))
    expected = server_keys(caller)
    parts = caller.plan_read("ZQF_ORDERS", 4, batch_rows=40)
    in_parts = [keys_of(read(caller, part=part, batch_rows=40)) for part in parts]
    assert [key for part in in_parts for key in part] == expected
    # No part is empty or holds most of the table: the plan does not depend on the order.
    assert max(len(part) for part in in_parts) <= 2 * 600 / 4
    assert keys_of(read(caller, batch_rows=40, parallel=3)) == expected


@pytest.mark.parametrize("order", ORDERS)
def test_a_skewed_key_is_read_whole(sim, caller, order):
    """Most rows under one leading value, the rest spread thinly around it."""
    stored = [["001", "M", f"{i:03}", f"m{i}"] for i in range(400)]
    stored += [["001", f"{letter}", "001", letter] for letter in "ABCDEFGHJKLNOPQRSTUVWXYZ"]
    load_table(sim, orders_table(order, stored=stored))
    expected = server_keys(caller)
    assert keys_of(read(caller, batch_rows=30)) == expected
    assert keys_of(read(caller, batch_rows=30, parallel=4)) == expected
    parts = caller.plan_read("ZQF_ORDERS", 3, batch_rows=30)
    assert [key for part in parts for key in keys_of(read(caller, part=part, batch_rows=30))] == expected


# A read's cost at a size the suite affords (2,000 rows in batches of 100): calls
# within half a call a batch of the batches, rows fetched at most about twice the
# rows (each key read once to find the cuts where the rows' order tells nothing).
@pytest.mark.parametrize("order", ORDERS)
def test_calls_and_rows_fetched_stay_near_the_rows_read(sim, caller, order):
    load_table(sim, orders_table(order, rows=2000))
    read(caller, max_rows=0)  # the dictionary and the reader's description, once
    before_rows, before_calls = sim.rows_read(), sim.calls("RfcInvoke")
    rows = read(caller, batch_rows=100)
    fetched, calls = sim.rows_read() - before_rows, sim.calls("RfcInvoke") - before_calls
    assert len(rows) == 2000
    # One call without data plans the read; the rest read ranges.
    assert calls - 1 <= 1.5 * 2000 / 100 + 3, calls
    assert fetched <= 2.1 * 2000, fetched


@pytest.mark.parametrize("order", ORDERS)
def test_a_read_of_max_rows_asks_for_what_it_needs(sim, caller, order):
    load_table(sim, orders_table(order, rows=2000))
    expected = server_keys(caller)
    before = sim.rows_read()
    assert keys_of(read(caller, max_rows=10)) == expected[:10]
    # Not the whole table, nor a batch of 50,001: a few dozen rows and keys.
    assert sim.rows_read() - before <= 1000


def test_a_table_read_by_position_in_one_call_comes_back_in_one_order(sim, caller):
    """T000's key is only its client: every read of it gives the rows sorted, though the
    system returns them in a new order on each call."""
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["seed"] = 7
    system["tables"]["T000"]["row_order"] = "shuffled"
    sim.load(system)
    arrived = [
        [line["WA"][:3] for line in caller.call("RFC_READ_TABLE", QUERY_TABLE="T000", FIELDS=["MANDT"])["DATA"]]
        for _ in range(4)
    ]
    assert len({tuple(order) for order in arrived}) > 1
    reads = [[row["MANDT"] for row in caller.read_table("T000").to_pylist()] for _ in range(4)]
    assert reads[0] == sorted(arrived[0])
    assert all(clients == reads[0] for clients in reads)


def dirty_table(order, wide):
    """60 stored rows; every seventh has a date that is no date and the INT2 minimum,
    which arrives cut and is found on the server. Wide: the two fields lie in a later
    group of fields, read by a call that returns the rows in an order of its own."""
    fields = [
        {"name": "MANDT", "datatype": "CLNT", "key": True},
        {"name": "DOCNR", "datatype": "CHAR", "length": 10, "key": True},
        {"name": "ITEMNR", "datatype": "NUMC", "length": 3, "key": True},
    ]
    if wide:
        fields += [{"name": f"W{i}", "datatype": "CHAR", "length": 250} for i in range(2)]
    fields += [{"name": "DAY", "datatype": "DATS"}, {"name": "SMALL", "datatype": "INT2"}]
    rows, raw_rows, expected = [], [], []
    for i in range(60):
        key = ["001", f"D{i % 9}", f"{i:03}"]
        padding = [f"w{i}"] * (2 if wide else 0)
        if i % 7 == 3:
            raw_rows.append(key + padding + ["20230231", "-32768"])
            expected.append((key[1], key[2], None, -32768))
        else:
            rows.append(key + padding + [f"202401{i % 28 + 1:02}", str(i)])
            expected.append((key[1], key[2], datetime.date(2024, 1, i % 28 + 1), i))
    return {"fields": fields, "row_order": order, "rows": rows, "raw_rows": raw_rows}, sorted(expected)


# Rows are typed as they come and put in key order afterwards: a row with a value
# that is none of its type is typed again there, so that its null, its count, the
# value found for a cut number and the row named in an error are the key order's.
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("wide", [False, True], ids=["narrow", "wide"])
@pytest.mark.parametrize("batch_rows", [7, 5000])
def test_values_that_are_none_of_their_type_land_in_key_order(sim, caller, order, wide, batch_rows):
    table, expected = dirty_table(order, wide)
    load_table(sim, table)
    stream = caller.read_table("ZQF_ORDERS", ["DOCNR", "ITEMNR", "DAY", "SMALL"], invalid="null", batch_rows=batch_rows)
    with pytest.warns(quillfen.DataWarning, match=r"9 values of ZQF_ORDERS were no value of their type"):
        rows = [row for batch in stream.iter_batches() for row in batch.to_pylist()]
    assert [(row["DOCNR"], row["ITEMNR"], row["DAY"], row["SMALL"]) for row in rows] == expected
    assert stream.invalid == {"DAY": 9}
    assert stream.recovered == {"SMALL": 9}
    first_bad = next(i for i, row in enumerate(expected) if row[2] is None)
    with pytest.raises(ValueError, match=rf"^ZQF_ORDERS\.DAY, row {first_bad}: '20230231' is not a DATS value"):
        caller.read_table("ZQF_ORDERS", ["DOCNR", "ITEMNR", "DAY"], batch_rows=5000).to_pylist()
