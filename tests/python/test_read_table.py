"""read_table: a dictionary table into typed columns, through any reader with
RFC_READ_TABLE's interface, in pages, in groups of fields joined on the key,
handed over through the Arrow PyCapsule interface or as Python values."""

import datetime
import decimal
import itertools
import json
import re
import subprocess
import sys
import textwrap

import pytest

import quillfen
from conftest import LOGON, ROOT, load

pa = pytest.importorskip("pyarrow")

D = decimal.Decimal

# One field of each dictionary type, with its Arrow type and, for two rows,
# the text stored and the Python value read back through a reader that gives
# each field room for its whole value.
WHOLE = "ZQF_READ_TABLE_WHOLE"
TYPES = [
    # name, dictionary type (length, decimals), Arrow type, (text, value) for two rows
    ("MANDT", ("CLNT",), "string", ("001", "001"), ("001", "001")),
    ("ID", ("NUMC", 4), "string", ("0001", "0001"), ("0002", "0002")),
    ("NAME", ("CHAR", 12), "string", ("  lead|;,\t", "  lead|;,\t"), ("Grüße 東京", "Grüße 東京")),
    ("LANGU", ("LANG",), "string", ("E", "E"), ("D", "D")),
    ("WAERS", ("CUKY",), "string", ("EUR", "EUR"), ("JPY", "JPY")),
    ("MEINS", ("UNIT",), "string", ("KG", "KG"), ("", "")),
    ("PERIOD", ("ACCP",), "string", ("202412", "202412"), ("202501", "202501")),
    ("TINY", ("INT1",), "uint8", ("255", 255), ("0", 0)),
    ("SMALL", ("INT2",), "int16", ("-32768", -32768), ("32767", 32767)),
    ("COUNT", ("INT4",), "int32", ("-2147483648", -2147483648), ("42", 42)),
    ("BIG", ("INT8",), "int64", ("-9223372036854775808", -(2**63)), ("9223372036854775807", 2**63 - 1)),
    ("AMOUNT", ("CURR", 15, 2), "decimal128(15, 2)", ("-1234.56", D("-1234.56")), ("0.05", D("0.05"))),
    ("QTY", ("QUAN", 13, 3), "decimal128(13, 3)", ("1.5", D("1.500")), ("-9999999999.999", D("-9999999999.999"))),
    ("WHOLE", ("DEC", 11), "decimal128(11, 0)", ("-42", D("-42")), ("99999999999", D("99999999999"))),
    ("RATIO", ("FLTP",), "double", ("-2.5E-3", -0.0025), ("1E+100", 1e100)),
    ("BUDAT", ("DATS",), "date32[day]", ("20240229", datetime.date(2024, 2, 29)), ("", None)),
    ("CPUTM", ("TIMS",), "time32[s]", ("235959", datetime.time(23, 59, 59)), ("", datetime.time(0, 0))),
    ("GUID", ("RAW", 4), "binary", ("00FF10A0", b"\x00\xff\x10\xa0"), ("", b"\x00\x00\x00\x00")),
    ("DF16", ("D16D",), "string", ("-1.5", "-1.5"), ("1E+30", "1E+30")),
]
Z_TYPES = {
    "fields": [
        {
            "name": name,
            "datatype": kind[0],
            **({"length": kind[1]} if len(kind) > 1 else {}),
            **({"decimals": kind[2]} if len(kind) > 2 else {}),
            **({"key": True} if name in ("MANDT", "ID") else {}),
        }
        for name, kind, *_ in TYPES
    ]
    + [{"name": "NOTE", "datatype": "STRG"}, {"name": "SHORT", "datatype": "SSTR", "length": 10}],
    "rows": [[t[3][0] for t in TYPES] + ["not read", "short"], [t[4][0] for t in TYPES] + ["", ""]],
}
STRINGS_LEFT_OUT = re.escape(
    "read_table left out 2 fields of Z_TYPES (TableStream.left_out):\n"
    "  Z_TYPES.NOTE (STRG): ZQF_READ_TABLE_WHOLE cannot read string fields\n"
    "  Z_TYPES.SHORT (SSTR 10): ZQF_READ_TABLE_WHOLE cannot read string fields"
)


@pytest.fixture
def types(sim, caller):
    load(sim, tables={"Z_TYPES": Z_TYPES})
    return caller


def test_every_type_comes_back_as_its_python_value(types):
    with pytest.warns(quillfen.DataWarning, match=STRINGS_LEFT_OUT):
        stream = types.read_table("Z_TYPES", reader=WHOLE)
    assert stream.left_out == [
        ("NOTE", "ZQF_READ_TABLE_WHOLE cannot read string fields"),
        ("SHORT", "ZQF_READ_TABLE_WHOLE cannot read string fields"),
    ]
    assert stream.schema == [(name, arrow) for name, _, arrow, *_ in TYPES]
    assert stream.to_pylist() == [{t[0]: t[3][1] for t in TYPES}, {t[0]: t[4][1] for t in TYPES}]


def test_pyarrow_gets_the_same_values_and_types(types):
    with pytest.warns(quillfen.DataWarning, match=STRINGS_LEFT_OUT):
        stream = types.read_table("Z_TYPES", reader=WHOLE)
    table = stream.to_arrow()
    assert [str(field.type) for field in table.schema] == [arrow for _, _, arrow, *_ in TYPES]
    assert table.to_pylist() == [{t[0]: t[3][1] for t in TYPES}, {t[0]: t[4][1] for t in TYPES}]


def test_untyped_every_value_is_its_text(types):
    fields = ["NAME", "AMOUNT", "COUNT", "BUDAT", "GUID", "RATIO"]
    rows = types.read_table("Z_TYPES", fields, typed=False, reader=WHOLE).to_pylist()
    assert rows == [
        # Trailing blanks go, and the blanks that align numbers on the right; text keeps its leading ones.
        {
            "NAME": "  lead|;,\t",
            "AMOUNT": "1234.56-",
            "COUNT": "2147483648-",
            "BUDAT": "20240229",
            "GUID": "00FF10A0",
            "RATIO": "-2.5000000000000001E-03",
        },
        {
            "NAME": "Grüße 東京",
            "AMOUNT": "0.05",
            "COUNT": "42",
            "BUDAT": "00000000",
            "GUID": "00000000",
            "RATIO": "1.0000000000000000E+100",
        },
    ]


@pytest.mark.parametrize(
    "fields, error, text",
    [
        (["NOPE"], ValueError, "table Z_TYPES has no field NOPE"),
        (["NOTE"], ValueError, "field NOTE of Z_TYPES is of type STRG: RFC_READ_TABLE cannot read string fields"),
        (["ID", "ID"], ValueError, "field ID is named twice"),
        ("ID", TypeError, "fields takes a list of field names"),
    ],
)
def test_fields_that_cannot_be_read(types, fields, error, text):
    with pytest.raises(error, match=text):
        types.read_table("Z_TYPES", fields)


def test_fields_come_in_the_order_asked_for(types):
    assert types.read_table("Z_TYPES", ["COUNT", "ID"], reader=WHOLE).to_pylist() == [
        {"COUNT": -2147483648, "ID": "0001"},
        {"COUNT": 42, "ID": "0002"},
    ]


@pytest.mark.parametrize(
    "good, text, datatype",
    [
        ("1", "12x", "INT4"),
        ("1", "256", "INT1"),
        ("1.20", "1.234", "CURR 15,2"),
        ("20240229", "20230230", "DATS"),
        ("235959", "246000", "TIMS"),
        ("0F", "0G", "RAW"),
    ],
)
def test_a_value_that_does_not_parse_names_table_field_row_and_text(sim, caller, good, text, datatype):
    field = {
        "INT4": {"datatype": "INT4"},
        "INT1": {"datatype": "INT1"},
        "CURR 15,2": {"datatype": "CURR", "length": 15, "decimals": 2},
        "DATS": {"datatype": "DATS"},
        "TIMS": {"datatype": "TIMS"},
        "RAW": {"datatype": "RAW", "length": 1},
    }[datatype]
    # A reader that answers every request with the same work area.
    width = max(len(text), len(good))
    reader = {
        "parameters": [
            {"name": "QUERY_TABLE", "type": "CHAR", "length": 30},
            {"name": "NO_DATA", "type": "CHAR", "length": 1, "optional": True},
            {"name": "ROWSKIPS", "type": "INT", "optional": True},
            {"name": "ROWCOUNT", "type": "INT", "optional": True},
            {"name": "OPTIONS", "type": "TABLE", "fields": [{"name": "TEXT", "type": "CHAR", "length": 72}]},
            {
                "name": "FIELDS",
                "type": "TABLE",
                "fields": [
                    {"name": "FIELDNAME", "type": "CHAR", "length": 30},
                    {"name": "OFFSET", "type": "NUM", "length": 6},
                    {"name": "LENGTH", "type": "NUM", "length": 6},
                ],
            },
            {"name": "DATA", "type": "TABLE", "fields": [{"name": "WA", "type": "CHAR", "length": 512}]},
        ],
        "returns": {
            "FIELDS": [{"FIELDNAME": "V", "OFFSET": "0", "LENGTH": str(width)}],
            "DATA": [{"WA": good}, {"WA": text}],
        },
    }
    load(sim, functions={"Z_BAD_READER": reader}, tables={"Z_BAD": {"fields": [{"name": "V", **field}]}})
    stream = caller.read_table("Z_BAD", reader="Z_BAD_READER")
    with pytest.raises(ValueError) as raised:
        stream.to_pylist()
    assert str(raised.value) == (
        f"Z_BAD.V, row 1: '{text}' is not {'an' if datatype[0] in 'AEIOU' else 'a'} {datatype} value; "
        'invalid="null" reads such values as nulls'
    )


def wide_rows(caller, **kwargs):
    stream = caller.read_table("ZQF_WIDE", typed=False, **kwargs)
    rows = stream.to_pylist()
    if "fields" not in kwargs:
        # The extreme numbers that do not fit their LENG arrive cut and are found on the SAP system.
        assert stream.recovered == {"BIGCOUNT": 1, "COUNTER": 1, "RATE": 1, "SMALL": 1}
    return rows


def test_a_wide_table_is_read_in_groups_joined_on_the_key(sim, caller):
    # GUID and RATIO, which RFC_READ_TABLE cuts, are left out.
    said = ["read_table left out 2 fields of ZQF_WIDE"]
    with pytest.warns(quillfen.DataWarning) as seen:
        in_one_group = wide_rows(caller, reader="ZRFC_READ_TABLE_WIDE", invalid="null")
    assert [str(w.message)[: len(text)] for w, text in zip(seen, said, strict=True)] == said
    pages_before = sim.calls("RfcInvoke")
    with pytest.warns(quillfen.DataWarning) as seen:
        in_groups = wide_rows(caller, invalid="null")
    assert [str(w.message)[: len(text)] for w, text in zip(seen, said, strict=True)] == said
    # DDIF_FIELDINFO_GET, the calls without data that place the fields, then one call per group.
    assert sim.calls("RfcInvoke") - pages_before > 4
    assert in_groups == in_one_group
    assert len(in_groups) == 307
    assert len(in_groups[0]) == 57
    texts = [value for row in in_groups for value in row.values() if value is not None]
    assert any("|" in text for text in texts) and any("\U0001f600" in text or "😀" in text for text in texts)
    stream = caller.read_table("ZQF_WIDE", reader=WHOLE)
    assert stream.left_out == []
    assert stream.to_arrow().num_rows == 307


@pytest.mark.parametrize(
    "batch_rows, error",
    [
        # The first group is read first, then one row goes: one row short in the second.
        (
            50000,
            r"the range from the first key to the last key of Z_LIVE has 10 rows in the first group of fields and 9 in "
            r"group 2 of its fields",
        ),
        # A range too big, its keys read, the first range cut at the fifth: a row goes before each of its
        # groups is read.
        (
            5,
            r"the range from the first key to before key 0005 of Z_LIVE has 3 rows in the first group of fields and 2 "
            r"in group 2 of its fields",
        ),
    ],
)
def test_rows_deleted_between_the_groups_of_a_page_are_an_error(sim, caller, batch_rows, error):
    live = {
        "fields": [
            {"name": "K", "datatype": "NUMC", "length": 4, "key": True},
            {"name": "A", "datatype": "CHAR", "length": 300},
            {"name": "B", "datatype": "CHAR", "length": 300},
        ],
        "generate": 10,
        "deletes_per_read": 1,
    }
    load(sim, tables={"Z_LIVE": live})
    with pytest.raises(RuntimeError, match=error + "; the table changed while it was read"):
        caller.read_table("Z_LIVE", typed=False, batch_rows=batch_rows).to_pylist()


def test_pages_and_limits(caller):
    everything = wide_rows(caller, fields=["DOCNR", "ITEMNR", "TEXT01"])
    stream = caller.read_table("ZQF_WIDE", ["DOCNR", "ITEMNR", "TEXT01"], typed=False, batch_rows=100)
    batches = list(stream.iter_batches())
    assert all(0 < len(batch) <= 100 for batch in batches)
    assert [row for batch in batches for row in batch.to_pylist()] == everything
    limited = caller.read_table("ZQF_WIDE", ["DOCNR", "ITEMNR"], typed=False, max_rows=150, batch_rows=100)
    assert [row for batch in limited.iter_batches() for row in batch.to_pylist()] == [
        {"DOCNR": row["DOCNR"], "ITEMNR": row["ITEMNR"]} for row in everything[:150]
    ]
    assert caller.read_table("ZQF_WIDE", ["DOCNR"], max_rows=0).to_pylist() == []


@pytest.mark.parametrize(
    "where, expected",
    [
        ("CARRID = 'LH'", ["LH"]),
        (["CARRID = 'LH'", "OR", "CARRID = 'AA'"], ["AA", "LH"]),
        ("CARRID IN ( " + ", ".join(f"'{c}'" for c in ["XX"] * 30 + ["LH", "QF"]) + " )", ["LH", "QF"]),
        ("CARRNAME LIKE '%Airlines%' AND NOT CARRID = 'UA'", ["AA", "SQ"]),
        ("CARRNAME = 'Lufthansa' AND URL LIKE '" + "%" * 40 + "' OR CARRID = 'QF'", ["LH", "QF"]),
    ],
)
def test_a_condition_of_any_length_is_cut_into_lines(caller, where, expected):
    rows = caller.read_table("SCARR", ["CARRID"], where).to_pylist()
    assert sorted({row["CARRID"] for row in rows}) == expected


def test_conditions_the_reader_refuses(caller):
    with pytest.raises(ValueError, match=r"where: the token '.*' is longer than the 72 characters of an OPTIONS line"):
        caller.read_table("SCARR", None, "CARRNAME = '" + "x" * 80 + "'")
    with pytest.raises(quillfen.AbapApplicationError) as raised:
        caller.read_table("SCARR", None, "NOPE = 'x'").to_pylist()
    assert raised.value.key == "OPTION_NOT_VALID"


def test_the_reader_exceptions_arrive_as_sdk_errors(sim, caller):
    with pytest.raises(quillfen.AbapApplicationError) as raised:
        caller.read_table("ZNO_SUCH_TABLE")
    assert raised.value.key == "NOT_FOUND"
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    parameters = system["functions"]["RFC_READ_TABLE"]["parameters"]
    load(sim, functions={"Z_SECRET_READER": {"parameters": parameters, "raises": {"key": "NOT_AUTHORIZED"}}})
    with pytest.raises(quillfen.AbapApplicationError) as raised:
        caller.read_table("SCARR", reader="Z_SECRET_READER")
    assert raised.value.key == "NOT_AUTHORIZED"
    assert sim.live("connection") == 1


def test_a_key_wider_than_the_line_is_refused(sim, caller):
    wide_key = {
        "fields": [
            {"name": "K", "datatype": "CHAR", "length": 600, "key": True},
            {"name": "A", "datatype": "CHAR", "length": 200},
        ]
    }
    load(sim, tables={"Z_WIDE_KEY": wide_key})
    with pytest.raises(ValueError, match=r"^the key of Z_WIDE_KEY \(K: 600 characters\) does not fit"):
        caller.read_table("Z_WIDE_KEY")
    assert caller.read_table("Z_WIDE_KEY", reader="ZRFC_READ_TABLE_WIDE").to_pylist() == []


def test_arrow_consumers_take_the_stream(caller):
    polars = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    expected = caller.read_table("SFLIGHT").to_pylist()
    assert pa.table(caller.read_table("SFLIGHT")).to_pylist() == expected
    assert pa.RecordBatchReader.from_stream(caller.read_table("SFLIGHT")).read_all().to_pylist() == expected
    frame = polars.DataFrame(caller.read_table("SFLIGHT", ["CARRID", "SEATSMAX"]))
    assert frame.to_dicts() == [{"CARRID": r["CARRID"], "SEATSMAX": r["SEATSMAX"]} for r in expected]
    flights = caller.read_table("SFLIGHT", ["CARRID", "PRICE"])  # noqa: F841 - DuckDB finds it by its name
    assert duckdb.sql("select count(*), sum(PRICE) from flights").fetchone() == (
        len(expected),
        sum(r["PRICE"] for r in expected),
    )
    pandas = caller.read_table("SFLIGHT", ["CARRID", "FLDATE"]).to_pandas()
    assert list(pandas["CARRID"]) == [r["CARRID"] for r in expected]


def test_a_stream_is_read_once(caller):
    stream = caller.read_table("SCARR")
    assert stream.to_pylist()
    for again in (stream.to_pylist, stream.to_arrow, stream.iter_batches, stream.__arrow_c_stream__):
        with pytest.raises(RuntimeError, match="read already"):
            again()
    assert stream.schema and stream.__arrow_c_schema__() is not None


def test_batches_offer_the_arrow_array_interface(caller):
    batch = next(iter(caller.read_table("SCARR", ["CARRID"], batch_rows=2).iter_batches()))
    assert len(batch) == 2
    assert pa.record_batch(batch).to_pylist() == batch.to_pylist()


def test_progress_reaches_a_callable_and_standard_error(caller, capfd, monkeypatch):
    seen = []
    stream = caller.read_table("ZQF_WIDE", ["DOCNR"], batch_rows=100, progress=seen.append)
    sizes = [len(batch) for batch in stream.iter_batches()]
    assert seen == list(itertools.accumulate(sizes)) and seen[-1] == 307
    monkeypatch.setitem(sys.modules, "tqdm", None)  # without tqdm: a line of its own
    caller.read_table("ZQF_WIDE", ["DOCNR"], batch_rows=100, progress=True).to_pylist()
    err = capfd.readouterr().err
    assert "ZQF_WIDE: 307 rows" in err and "rows/s" in err and err.endswith("\n")
    with pytest.raises(TypeError, match="progress must be"):
        caller.read_table("SCARR", progress="yes")


def test_no_arrow_library_is_needed(tmp_path):
    script = textwrap.dedent(f"""
        import sys
        sys.modules["pyarrow"] = None
        sys.modules["pandas"] = None
        import quillfen
        caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**{LOGON!r}))
        print(len(caller.read_table("SCARR").to_pylist()))
        try:
            caller.read_table("SCARR").to_arrow()
        except ImportError as error:
            print(error)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=ROOT)
    assert run.returncode == 0, run.stderr
    count, message = run.stdout.splitlines()
    assert int(count) > 0
    assert message == "this needs pyarrow, which is not installed; pip install quillfen[arrow] installs it"


def test_no_connection(sim):
    with pytest.raises(RuntimeError, match="read_table"):
        quillfen.SapFunctionCaller(None).read_table("SCARR")
    with pytest.raises(RuntimeError, match="read_table"):
        quillfen.SapFunctionCaller(quillfen.Quillfen()).read_table("SCARR")


def currencies_across_groups(order):
    # Line of 512: the fillers put each amount and each currency in a group of its own; the first
    # amount's currency comes in a later group than it, the second's in an earlier one, and the
    # third amount does not fit its place (cut) in every other row.
    filler = {"datatype": "CHAR", "length": 300}
    amount = {"datatype": "CURR", "length": 13, "decimals": 2}
    fields = [
        {"name": "K", "datatype": "NUMC", "length": 4, "key": True},
        {"name": "EARLY", **amount, "reference": "LATE_W"},
        {"name": "F1", **filler},
        {"name": "EARLY_W", "datatype": "CUKY", "length": 5},
        {"name": "F2", **filler},
        {"name": "CUT", **amount, "reference": "EARLY_W"},
        {"name": "F3", **filler},
        {"name": "LATE", **amount, "reference": "EARLY_W"},
        {"name": "F4", **filler},
        {"name": "LATE_W", "datatype": "CUKY", "length": 5},
    ]
    rows = [
        [
            f"{n:04d}",
            f"{n}.25",
            f"text {n}",
            ["JPY", "EUR", "KWD"][n % 3],
            f"more {n}",
            "12345678901.23" if n % 2 else f"{n}.50",
            "",
            f"-{n}.75",
            "",
            ["EUR", "JPY"][n % 2],
        ]
        for n in range(23)
    ]
    return {"fields": fields, "rows": rows, "row_order": order}, rows


@pytest.mark.parametrize("order", ["shuffled", "key", "partitioned"])
@pytest.mark.parametrize("batch_rows", [4, 50000])
def test_groups_typed_one_after_another_keep_their_currencies_and_cut_values(sim, caller, order, batch_rows):
    table, rows = currencies_across_groups(order)
    load(sim, tables={"Z_CUR_GROUPS": table})
    decimals = {"JPY": 0, "KWD": 3, "EUR": 2}

    def external(stored, currency):
        return D(stored).scaleb(2 - decimals[currency])

    expected = [
        {
            "K": k,
            "EARLY": external(early, late_w),
            "EARLY_W": early_w,
            "CUT": external(cut, early_w),
            "LATE": external(late, early_w),
            "LATE_W": late_w,
        }
        for k, early, _, early_w, _, cut, _, late, _, late_w in rows
    ]
    names = ["K", "EARLY", "EARLY_W", "CUT", "LATE", "LATE_W"]
    # All the fields in the table's order: four groups, EARLY's currency in the last.
    stream = caller.read_table("Z_CUR_GROUPS", currency="external", batch_rows=batch_rows)
    read = stream.to_pylist()
    assert [{name: row[name] for name in names} for row in read] == expected
    assert [(row["F1"], row["F2"]) for row in read] == [(row[2], row[4]) for row in rows]
    assert stream.recovered == {"CUT": 11}
    one_group = caller.read_table(
        "Z_CUR_GROUPS", currency="external", reader="ZRFC_READ_TABLE_WIDE", batch_rows=batch_rows
    )
    assert one_group.to_pylist() == read
