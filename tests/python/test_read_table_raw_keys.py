"""A table keyed by a RAW GUID, whose key RFC_READ_TABLE gives only as its first
8 bytes, is read by ranges of that prefix under each row order: every row once,
in key order, no paging by position, no DataWarning. Rows that share a whole
prefix stay together; more than a batch of them are the one case read by
position, and a system that changes their order between calls is caught."""

import json
import warnings

import pytest

import quillfen
from conftest import ROOT

ORDERS = ["shuffled", "key", "stored", "partitioned"]
WHOLE = "ZQF_READ_TABLE_WHOLE"


def guid_fields(item=False):
    fields = [
        {"name": "MANDT", "datatype": "CLNT", "key": True},
        {"name": "GUID", "datatype": "RAW", "length": 16, "key": True},
    ]
    if item:
        fields.append({"name": "POSNR", "datatype": "NUMC", "length": 3, "key": True})
    return [*fields, {"name": "TEXT", "datatype": "CHAR", "length": 10}]


def load_guids(sim, table):
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["seed"] = 20270103
    system["tables"]["ZQF_GUIDKEY"] = table
    sim.load(system)


def read(caller, **kwargs):
    """The read with the GUID as the text that arrives (its first 16 hex digits);
    a DataWarning fails the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", quillfen.DataWarning)
        return caller.read_table("ZQF_GUIDKEY", typed=False, lossy="text", **kwargs).to_pylist()


def texts(rows):
    return [row["TEXT"] for row in rows]


@pytest.mark.parametrize("order", ORDERS)
def test_a_guid_key_is_read_by_ranges_of_its_prefix(sim, caller, order):
    load_guids(sim, {"fields": guid_fields(), "generate": 300, "row_order": order})
    # The order of the whole GUIDs, from a reader that gives them whole.
    whole = caller.read_table("ZQF_GUIDKEY", reader=WHOLE, typed=False).to_pylist()
    assert len(whole) == 300
    for batch_rows in (1, 7, 5000):
        rows = read(caller, batch_rows=batch_rows)
        assert texts(rows) == texts(whole), batch_rows
        assert [row["GUID"] for row in rows] == [row["GUID"][:16] for row in whole]
    assert texts(read(caller, batch_rows=7, max_rows=11)) == texts(whole)[:11]
    assert texts(read(caller, batch_rows=7, parallel=3)) == texts(whole)
    # A table read by position cannot be planned in parts: this one can, and the parts are the read.
    parts = caller.plan_read("ZQF_GUIDKEY", 4, batch_rows=30)
    in_parts = [texts(read(caller, part=part, batch_rows=30)) for part in parts]
    assert [text for part in in_parts for text in part] == texts(whole)
    assert max(len(part) for part in in_parts) <= 2 * 300 / 4


def shared_prefix_rows():
    """60 rows share the GUID prefix 0011223344556677 (the GUIDs differ in their
    last 8 bytes, which do not arrive); 3 rows before it, 20 after."""
    rows = [["001", f"00112233445566{i:02X}" + "00" * 8, "001", f"s{i:03}"] for i in range(3)]
    rows += [["001", "0011223344556677" + f"{i * 7919:016X}", f"{i % 5:03}", f"m{i:03}"] for i in range(60)]
    rows += [["001", f"{0x8000000000000000 + i:016X}" + "00" * 8, "002", f"a{i:03}"] for i in range(20)]
    return rows


# Under key and stored order a call returns the rows of one prefix in the same
# order every time, so pages of them by position are right; shuffled and
# partitioned (partitions in a new order on each call) are not, and the row
# read twice is caught.
@pytest.mark.parametrize(
    "order, pages_agree", [("key", True), ("stored", True), ("shuffled", False), ("partitioned", False)]
)
@pytest.mark.parametrize("parallel", [1, 3])
def test_more_than_a_batch_of_rows_sharing_a_prefix_are_paged_within_it(sim, caller, order, pages_agree, parallel):
    stored = shared_prefix_rows()
    load_guids(sim, {"fields": guid_fields(item=True), "rows": stored, "row_order": order})
    prefix_order = [row[3] for row in sorted(stored, key=lambda row: row[1][:16])]
    # A batch that holds the 60: the rows of one prefix follow each other by their
    # whole line (the item, then the text), the same on every read.
    rows = read(caller, batch_rows=100, parallel=parallel)
    assert [row["GUID"] for row in rows] == sorted(row[1][:16] for row in stored)
    by_line = [row[3] for row in sorted(stored[3:63], key=lambda row: (row[2], row[3]))]
    assert texts(rows) == prefix_order[:3] + by_line + prefix_order[63:]
    if not pages_agree:
        # The order changes at random from call to call: pages may agree by
        # chance, and then the read is right; within a few reads they do not.
        for _ in range(5):
            try:
                agreed = read(caller, batch_rows=25, parallel=parallel)
            except RuntimeError as raised:
                assert "returned rows in a different order between pages" in str(raised)
                assert "share the key 0011223344556677" in str(raised)
                assert "a reader that gives GUID whole" in str(raised)
                return
            assert sorted(texts(agreed)) == sorted(prefix_order)
        pytest.fail("pages of rows sharing a prefix agreed in 5 reads under " + order + " order")
    rows = read(caller, batch_rows=25, parallel=parallel)
    # Every row once; the prefixes in key order, the rows of one prefix in the order the system gives.
    assert sorted(texts(rows)) == sorted(prefix_order)
    assert [row["GUID"] for row in rows] == sorted(row[1][:16] for row in stored)
    assert texts(rows)[:3] == prefix_order[:3] and texts(rows)[63:] == prefix_order[63:]
    assert texts(read(caller, batch_rows=25, max_rows=40)) == texts(rows)[:40]


def test_a_whole_guid_bounds_ranges_with_the_fields_after_it(sim, caller):
    """With a reader that gives the GUID whole, the key (GUID, POSNR) is the whole
    key: rows sharing a prefix are cut by their whole GUID and item, never paged."""
    stored = shared_prefix_rows()
    load_guids(sim, {"fields": guid_fields(item=True), "rows": stored, "row_order": "shuffled"})
    rows = caller.read_table("ZQF_GUIDKEY", reader=WHOLE, typed=False, batch_rows=25).to_pylist()
    assert [(row["GUID"], row["POSNR"]) for row in rows] == sorted((row[1], row[2]) for row in stored)
