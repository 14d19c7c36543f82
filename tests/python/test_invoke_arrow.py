"""invoke(..., tables="arrow"): table parameters as Arrow columns, typed as
read_table types the dictionary fields of the same types; everything else as
with dicts."""

import datetime
import decimal
import json
import warnings

import pytest

import quillfen
from conftest import ROOT

pa = pytest.importorskip("pyarrow")
D = decimal.Decimal

# One column of each RFC type: its field, a value sent in, and what comes back (Arrow type, Python value).
COLUMNS = [
    ({"type": "CHAR", "length": 6}, "ab  ", "string", "ab"),
    ({"type": "NUM", "length": 4}, 42, "string", "0042"),
    ({"type": "DATE"}, datetime.date(2026, 12, 16), "date32[day]", datetime.date(2026, 12, 16)),
    ({"type": "TIME"}, datetime.time(23, 59, 1), "time32[s]", datetime.time(23, 59, 1)),
    ({"type": "BCD", "length": 5, "decimals": 2}, D("-12.5"), "decimal128(9, 2)", D("-12.50")),
    ({"type": "BCD", "length": 16, "decimals": 0}, 10**30, "decimal128(31, 0)", D(10**30)),
    ({"type": "FLOAT"}, -1234.5e-10, "double", -1234.5e-10),
    ({"type": "INT"}, -7, "int32", -7),
    ({"type": "INT2"}, -300, "int16", -300),
    ({"type": "INT1"}, 255, "uint8", 255),
    ({"type": "INT8"}, -(2**62), "int64", -(2**62)),
    ({"type": "BYTE", "length": 3}, b"\x00\xff\x10", "binary", b"\x00\xff\x10"),
    ({"type": "STRING"}, "whole \t\n\0 ", "string", "whole \t\n\0 "),
    ({"type": "XSTRING"}, b"\xde\xad", "binary", b"\xde\xad"),
]
NAMES = [f"F{i}" for i in range(len(COLUMNS))]
ROW_IN = {name: sent for name, (_, sent, _, _) in zip(NAMES, COLUMNS, strict=True)}
ROW_OUT = {name: back for name, (_, _, _, back) in zip(NAMES, COLUMNS, strict=True)}
# An empty row: the initial values, and a null where read_table reads one (the date 00000000).
EMPTY_OUT = {
    **dict.fromkeys(NAMES, None),
    **{
        "F0": "",
        "F1": "0000",
        "F3": datetime.time(0),
        "F4": D("0.00"),
        "F5": D(0),
        "F6": 0.0,
        "F7": 0,
        "F8": 0,
        "F9": 0,
    },
    **{"F10": 0, "F11": b"\x00\x00\x00", "F12": "", "F13": b""},
}
LINE = [{"name": name, **field} for name, (field, _, _, _) in zip(NAMES, COLUMNS, strict=True)]


@pytest.fixture
def typed(sim, caller):
    """Z_TYPED: no behaviour, so its CHANGING and TABLES tables come back as sent; an EXPORT table, empty,
    and a table whose line holds a structure."""
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["types"]["LINE"] = LINE
    system["types"]["NESTED"] = [{"name": "K", "type": "INT"}, {"name": "S", "type": "STRUCTURE", "fields": "LINE"}]
    system["functions"]["Z_TYPED"] = {
        "parameters": [
            {"name": "HEADER", "direction": "EXPORT", "type": "STRUCTURE", "fields": "LINE"},
            {"name": "EMPTY", "direction": "EXPORT", "type": "TABLE", "fields": "LINE"},
            {"name": "KEEP", "direction": "CHANGING", "type": "TABLE", "fields": "LINE", "optional": True},
            {"name": "LINES", "direction": "TABLES", "type": "TABLE", "fields": "LINE", "optional": True},
        ]
    }
    system["functions"]["Z_STORED"] = {
        "parameters": [{"name": "LINES", "direction": "TABLES", "type": "TABLE", "fields": "LINE"}],
        "returns": {"LINES": [{"F2": "20230231", "F3": "120000"}, {"F2": "20240229", "F3": "250000"}, {}]},
    }
    system["functions"]["Z_NESTED"] = {
        "parameters": [{"name": "ROWS", "direction": "TABLES", "type": "TABLE", "fields": "NESTED", "optional": True}]
    }
    sim.load(system)
    return caller


def test_every_type_as_read_table_types_it(typed):
    result = typed.invoke("Z_TYPED", KEEP=[ROW_IN, {}], LINES=[ROW_IN], tables="arrow")
    # The function module's order, scalars and structures as with dicts.
    assert list(result) == ["HEADER", "EMPTY", "KEEP", "LINES"]
    assert isinstance(result["HEADER"], dict)
    keep = result["KEEP"]
    assert keep.schema == [(name, arrow) for name, (_, _, arrow, _) in zip(NAMES, COLUMNS, strict=True)]
    assert keep.to_pylist() == [ROW_OUT, EMPTY_OUT]
    assert result["LINES"].to_pylist() == [ROW_OUT]
    assert len(keep) == 2
    assert keep.invalid == {}
    # pyarrow reads the same values through the stream.
    assert pa.table(keep).to_pylist() == [ROW_OUT, EMPTY_OUT]
    assert [str(field.type) for field in keep.to_arrow().schema] == [arrow for _, _, arrow, _ in COLUMNS]


def test_an_empty_table_keeps_its_schema(typed):
    empty = typed.invoke("Z_TYPED", tables="arrow")["EMPTY"]
    table = pa.table(empty)
    assert (table.num_rows, len(empty), empty.to_pylist()) == (0, 0, [])
    assert table.schema.names == NAMES
    assert empty.to_arrow().schema == table.schema


def test_dicts_stay_the_default(typed):
    default = typed.invoke("Z_TYPED", LINES=[ROW_IN])
    assert default == typed.invoke("Z_TYPED", LINES=[ROW_IN], tables="dicts")
    assert default["LINES"][0]["F2"] == "20261216"


def test_the_rows_of_a_large_table_match_the_dicts(caller):
    # More rows than one batch holds: the second batch starts where the first ends.
    rows = 70_000
    table = caller.invoke("GENERATE_ROWS", ROWCOUNT=rows, tables="arrow")["ROWS"]
    dicts = caller.invoke("GENERATE_ROWS", ROWCOUNT=rows)["ROWS"]
    batches = list(pa.RecordBatchReader.from_stream(table))
    assert [batch.num_rows for batch in batches] == [65_536, rows - 65_536]
    arrow = pa.Table.from_batches(batches)
    assert arrow.num_rows == len(table) == rows
    typed_dicts = {
        "CARRID": [row["CARRID"] for row in dicts],
        "CONNID": [row["CONNID"] for row in dicts],
        "FLDATE": [datetime.datetime.strptime(row["FLDATE"], "%Y%m%d").date() for row in dicts],
        "PRICE": [D(row["PRICE"]) for row in dicts],
        "SEATSOCC": [int(row["SEATSOCC"]) for row in dicts],
    }
    assert {name: arrow.column(name).to_pylist() for name in typed_dicts} == typed_dicts


def test_other_consumers_read_it_and_it_can_be_read_again(caller):
    table = caller.invoke("GENERATE_ROWS", ROWCOUNT=1000, tables="arrow")["ROWS"]
    polars = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    frame = polars.DataFrame(table)
    assert frame.shape == (1000, 8)
    assert frame["SEATSMAX"].sum() == sum(range(1000))
    rows = table  # noqa: F841  DuckDB finds it by its name
    assert duckdb.sql("SELECT count(*), sum(SEATSOCC) FROM rows").fetchone() == (1000, sum(range(1000)))
    assert pa.table(table).equals(table.to_arrow())


def test_the_columns_outlive_the_connection_and_the_object(sim, conn, caller):
    table = caller.invoke("GENERATE_ROWS", ROWCOUNT=100, tables="arrow")["ROWS"]
    conn.close_connection()
    stream = pa.RecordBatchReader.from_stream(table)
    del table
    assert stream.read_all().column("SEATSMAX").to_pylist() == list(range(100))
    assert sim.live("connection") == 0


def test_a_value_that_is_none_of_its_type_becomes_a_null_with_a_warning(typed):
    # DATE and TIME fields hold characters, whatever they are; the call has happened, and its other values are kept.
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        table = typed.invoke("Z_STORED", tables="arrow")["LINES"]
    rows = table.to_pylist()
    assert [(row["F2"], row["F3"]) for row in rows] == [
        (None, datetime.time(12)),
        (datetime.date(2024, 2, 29), None),
        (None, datetime.time(0)),
    ]
    assert table.invalid == {"F2": 1, "F3": 1}
    assert [str(w.message) for w in seen if issubclass(w.category, quillfen.DataWarning)] == [
        "Z_STORED: 2 values of table parameter LINES were no value of their type and became nulls (F2 1, F3 1; "
        "ArrowTable.invalid has the counts)"
    ]


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        ({"tables": "pandas"}, ValueError, r"tables must be \"dicts\" or \"arrow\", not 'pandas'"),
        ({"tables": None}, ValueError, r"tables must be \"dicts\" or \"arrow\", not None"),
        (
            {"tables": "arrow", "ROWS": [{"K": 1}]},
            ValueError,
            r"tables=\"arrow\": field S of table parameter ROWS is a structure, and Arrow tables here hold flat rows",
        ),
    ],
)
def test_what_cannot_be_done_is_refused_before_the_call(sim, typed, kwargs, error, text):
    invoked = sim.calls("RfcInvoke")
    with pytest.raises(error, match=text):
        typed.invoke("Z_NESTED", **kwargs)
    assert sim.calls("RfcInvoke") == invoked
