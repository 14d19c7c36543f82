"""read_table against RFC_READ_TABLE as it is: every field in its dictionary
length (LENG), numbers that do not fit cut and marked with a star, FLTP
rounded, RAW cut, tables that hold dates no calendar has. Every value comes
back exactly, or the read says why not; and the same values through a reader
that gives each field room for its whole value."""

import datetime
import decimal
import json
import re
import warnings
from collections.abc import Mapping
from types import MappingProxyType
from typing import Any, NamedTuple

import pytest

import quillfen
from conftest import ROOT, load

D = decimal.Decimal
DICTIONARY = "RFC_READ_TABLE"
WHOLE = "ZQF_READ_TABLE_WHOLE"
WIDE = "ZRFC_READ_TABLE_WIDE"


class Raises(NamedTuple):
    error: type
    text: str  # a regular expression the message matches from its start


class Case(NamedTuple):
    label: str
    field: dict[str, Any]  # the dictionary field V
    stored: str  # V's text in the table; raw: as it is, without the type check
    reader: str
    expected: Any  # the value, or Raises
    options: Mapping[str, Any] = MappingProxyType({})
    raw: bool = False
    currency: str = "EUR"  # W, the currency V refers to when it is an amount


RAW16 = {"datatype": "RAW", "length": 16}
FLTP = {"datatype": "FLTP"}
INT2 = {"datatype": "INT2"}
INT4 = {"datatype": "INT4"}
INT8 = {"datatype": "INT8"}
DEC11 = {"datatype": "DEC", "length": 11}
CURR15 = {"datatype": "CURR", "length": 15, "decimals": 2}
AMOUNT = {"datatype": "CURR", "length": 15, "decimals": 2, "reference": "W"}
DATS = {"datatype": "DATS"}
TIMS = {"datatype": "TIMS"}
NUMC4 = {"datatype": "NUMC", "length": 4}
CHAR8 = {"datatype": "CHAR", "length": 8}
GUID = "00112233445566778899AABBCCDDEEFF"
TEXT = {"lossy": "text"}
NULL = {"invalid": "null"}
EXTERNAL = {"currency": "external"}
UNTYPED = {"typed": False}
STAR = "the value did not fit the {} characters that RFC_READ_TABLE gives the field, so ABAP cut it and marked it with"

CASES = [
    # RAW 16: 16 of its 32 hex characters arrive; refused, or the text that arrives.
    Case(
        "raw16",
        RAW16,
        GUID,
        DICTIONARY,
        Raises(
            ValueError,
            re.escape(
                "Z_CASE.V (RAW 16): RFC_READ_TABLE gives 16 of its 32 hex characters; read it with a reader that gives "
                'the whole value, or with lossy="text" as the text that arrives'
            ),
        ),
    ),
    Case("raw16 as text", RAW16, GUID, DICTIONARY, GUID[:16], TEXT),
    Case("raw16 whole", RAW16, GUID, WHOLE, bytes.fromhex(GUID)),
    Case(
        "raw16 untyped",
        RAW16,
        GUID,
        DICTIONARY,
        Raises(ValueError, r"Z_CASE\.V \(RAW 16\): RFC_READ_TABLE gives 16"),
        UNTYPED,
    ),
    # FLTP with 17 significant digits: rounded to 16 characters, or whole.
    Case(
        "fltp",
        FLTP,
        "0.30000000000000004",
        DICTIONARY,
        Raises(
            ValueError,
            re.escape(
                "Z_CASE.V (FLTP): RFC_READ_TABLE gives 16 characters, too few for the 17 significant digits of a "
                "double (24 characters)"
            ),
        ),
    ),
    Case("fltp as text", FLTP, "0.30000000000000004", DICTIONARY, "3.0000000000E-01", TEXT),
    Case("fltp whole", FLTP, "0.30000000000000004", WHOLE, 0.30000000000000004),
    Case("fltp whole untyped", FLTP, "-2.5E-3", WHOLE, "-2.5000000000000001E-03", UNTYPED),
    # Integers: the minimum of INT2 and INT4 needs a place more than LENG; it
    # arrives cut, and is found on the SAP system.
    Case("int2 minimum", INT2, "-32768", DICTIONARY, -32768),
    Case("int2 minimum with invalid=null", INT2, "-32768", DICTIONARY, -32768, NULL),
    Case("int2 minimum whole", INT2, "-32768", WHOLE, -32768),
    Case("int2 maximum", INT2, "32767", DICTIONARY, 32767),
    Case("int4 minimum", INT4, "-2147483648", DICTIONARY, -2147483648),
    Case("int4 minimum untyped", INT4, "-2147483648", DICTIONARY, "2147483648-", {**UNTYPED, **NULL}),
    Case("int4 minimum whole", INT4, "-2147483648", WHOLE, -2147483648),
    Case("int4 untyped", INT4, "-42", DICTIONARY, "42-", UNTYPED),
    Case("int8 maximum", INT8, "9223372036854775807", DICTIONARY, 2**63 - 1),
    Case("int8 minimum", INT8, "-9223372036854775808", DICTIONARY, -(2**63)),
    Case("int8 minimum whole", INT8, "-9223372036854775808", WHOLE, -(2**63)),
    # Packed numbers near their largest magnitude.
    Case("dec largest", DEC11, "99999999999", DICTIONARY, D("99999999999")),
    Case("dec largest negative", DEC11, "-99999999999", DICTIONARY, D("-99999999999")),
    Case("dec largest negative whole", DEC11, "-99999999999", WHOLE, D("-99999999999")),
    Case("curr largest", CURR15, "9999999999999.99", DICTIONARY, D("9999999999999.99")),
    Case(
        "amount largest negative in its currency",
        AMOUNT,
        "-9999999999999.99",
        DICTIONARY,
        D("-999999999999.999"),
        EXTERNAL,
        currency="KWD",
    ),
    Case("curr largest whole", CURR15, "9999999999999.99", WHOLE, D("9999999999999.99")),
    Case("curr largest untyped whole", CURR15, "-9999999999999.99", WHOLE, "9999999999999.99-", UNTYPED),
    # Amounts: as stored, or in their currency's decimals (TCURX: JPY 0, KWD 3; others 2).
    Case("amount", AMOUNT, "-1234.56", DICTIONARY, D("-1234.56")),
    Case("amount positive", AMOUNT, "1234.56", DICTIONARY, D("1234.56")),
    Case("amount untyped", AMOUNT, "-1234.56", DICTIONARY, "1234.56-", UNTYPED),
    Case("jpy stored", AMOUNT, "1234.56", DICTIONARY, D("1234.56"), currency="JPY"),
    Case("jpy", AMOUNT, "1234.56", DICTIONARY, D("123456"), EXTERNAL, currency="JPY"),
    Case("jpy untyped", AMOUNT, "-1234.56", DICTIONARY, "123456-", {**EXTERNAL, **UNTYPED}, currency="JPY"),
    Case("kwd stored", AMOUNT, "1234.56", WHOLE, D("1234.56"), currency="KWD"),
    Case("kwd", AMOUNT, "-1234.56", DICTIONARY, D("-123.456"), EXTERNAL, currency="KWD"),
    Case("kwd untyped", AMOUNT, "1234.56", WHOLE, "123.456", {**EXTERNAL, **UNTYPED}, currency="KWD"),
    Case("eur", AMOUNT, "1234.56", DICTIONARY, D("1234.56"), EXTERNAL),
    Case("currency not listed", AMOUNT, "0.05", DICTIONARY, D("0.05"), EXTERNAL, currency="CHF"),
    # Stored values that are no value of their type.
    Case(
        "february 31",
        DATS,
        "20230231",
        DICTIONARY,
        Raises(
            ValueError,
            re.escape("Z_CASE.V, row 0: '20230231' is not a DATS value; invalid=\"null\" reads such values as nulls"),
        ),
        raw=True,
    ),
    Case("february 31 as null", DATS, "20230231", WHOLE, None, NULL, raw=True),
    Case("february 31 untyped", DATS, "20230231", DICTIONARY, "20230231", UNTYPED, raw=True),
    Case("blank date", DATS, "", DICTIONARY, None, raw=True),
    Case("initial date", DATS, "00000000", DICTIONARY, None),
    Case(
        "end of day",
        TIMS,
        "240000",
        DICTIONARY,
        Raises(ValueError, r"Z_CASE\.V, row 0: '240000' is not a TIMS"),
        raw=True,
    ),
    Case("end of day as null", TIMS, "240000", DICTIONARY, None, NULL, raw=True),
    Case("blank numc", NUMC4, "", DICTIONARY, None, raw=True),
    Case(
        "numc with letters",
        NUMC4,
        "4x",
        DICTIONARY,
        Raises(ValueError, r"Z_CASE\.V, row 0: '4x' is not a NUMC"),
        raw=True,
    ),
    Case("numc", NUMC4, "42", DICTIONARY, "0042"),
    # Text: its length, U+0000 included; leading blanks stay.
    Case("char with u+0000", CHAR8, "a\x00b", DICTIONARY, "a\x00b"),
    Case("char with u+0000 untyped", CHAR8, "a\x00b  ", DICTIONARY, "a\x00b", UNTYPED),
    Case("char with leading blanks untyped", CHAR8, "  x", DICTIONARY, "  x", UNTYPED),
]


def case_table(case):
    fields = [{"name": "K", "datatype": "NUMC", "length": 2, "key": True}, {"name": "V", **case.field}]
    row = ["01", case.stored]
    if "reference" in case.field:
        fields.append({"name": "W", "datatype": "CUKY"})
        row.append(case.currency)
    return {"fields": fields, ("raw_rows" if case.raw else "rows"): [row]}


@pytest.mark.parametrize("case", CASES, ids=[c.label for c in CASES])
def test_every_value_exactly_or_the_reason(sim, caller, case):
    load(sim, tables={"Z_CASE": case_table(case)})
    options = {"reader": case.reader, **case.options}
    if isinstance(case.expected, Raises):
        with pytest.raises(case.expected.error, match="^" + case.expected.text):
            caller.read_table("Z_CASE", ["V"], **options).to_pylist()
        return
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        rows = caller.read_table("Z_CASE", ["V"], **options).to_pylist()
    assert rows == [{"V": case.expected}]
    assert type(rows[0]["V"]) is type(case.expected)
    # A null for an invalid value is counted, and said once.
    invalid = case.expected is None and options.get("invalid") == "null"
    assert [str(w.message) for w in seen if issubclass(w.category, quillfen.DataWarning)] == (
        [
            "read_table: 1 value of Z_CASE was no value of its type and became a null (V 1; TableStream.invalid has "
            "the counts)"
        ]
        if invalid
        else []
    )


def test_an_amount_in_its_currency_fits_its_column(caller):
    where = "CARRID IN ('JL', 'KU') OR CONNID = '0400'"
    stream = caller.read_table("SFLIGHT", ["CARRID", "PRICE"], where, currency="external")
    # 15 stored digits, all of them before the point for a JPY amount; KWD's three decimals.
    assert dict(stream.schema)["PRICE"] == "decimal128(18, 3)"
    prices = {(row["CARRID"], row["PRICE"]) for row in stream.to_pylist()}
    assert prices == {("JL", D("106136")), ("KU", D("245.5")), ("LH", D("666"))}
    pa = pytest.importorskip("pyarrow")
    table = caller.read_table("SFLIGHT", ["PRICE"], currency="external").to_arrow()
    assert table.schema.field("PRICE").type == pa.decimal128(18, 3)


def test_the_currency_of_another_table_names_both_fields(caller):
    with pytest.raises(
        ValueError,
        match=re.escape(
            'currency="external": ZQF_DOC_ITEM-AMOUNT takes its currency from ZQF_DOC_HEAD-WAERS, a field of another '
            "table"
        ),
    ):
        caller.read_table("ZQF_DOC_ITEM", ["AMOUNT"], currency="external")
    assert caller.read_table("ZQF_DOC_ITEM", ["AMOUNT"]).to_pylist()[0] == {"AMOUNT": D("1234.56")}


def test_tcurx_is_read_once_per_read(sim, caller):
    # In key order the ranges of two reads are cut alike, so that they make the same calls.
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["tables"]["SFLIGHT"]["row_order"] = "key"
    sim.load(system)
    calls = {}
    for currency in ("internal", "external"):
        before = sim.calls("RfcInvoke")
        caller.read_table("SFLIGHT", ["PRICE"], currency=currency, batch_rows=5).to_pylist()
        calls[currency] = sim.calls("RfcInvoke") - before
    # TCURX: dictionary, placement, one read; then the same ranges of SFLIGHT.
    assert calls["external"] - calls["internal"] == 3
    assert calls["internal"] > 2 + 3


def test_lossy_fields_are_left_out_with_a_warning(sim, caller):
    load(
        sim,
        tables={
            "Z_LOSSY": {
                "fields": [
                    {"name": "K", "datatype": "NUMC", "length": 2, "key": True},
                    {"name": "GUID", "datatype": "RAW", "length": 16},
                    {"name": "RATIO", "datatype": "FLTP"},
                    {"name": "NOTE", "datatype": "STRG"},
                    {"name": "NAME", "datatype": "CHAR", "length": 10},
                ],
                "rows": [["01", GUID, "0.5", "a note", "first"]],
            }
        },
    )
    # RFC_READ_TABLE would dump on the string field: a copy with its widths that reads such tables.
    with pytest.warns(quillfen.DataWarning) as seen:
        stream = caller.read_table("Z_LOSSY", reader=WIDE)
    assert issubclass(quillfen.DataWarning, UserWarning)
    assert [str(w.message) for w in seen] == [
        "read_table left out 3 fields of Z_LOSSY (TableStream.left_out):\n"
        f"  Z_LOSSY.NOTE (STRG): {WIDE} cannot read string fields\n"
        f"  Z_LOSSY.GUID (RAW 16): {WIDE} gives 16 of its 32 hex characters; read it with a reader that gives "
        "the whole value\n"
        f"  Z_LOSSY.RATIO (FLTP): {WIDE} gives 16 characters, too few for the 17 significant digits of a double "
        "(24 characters); read it with a reader that gives the whole value"
    ]
    assert [field for field, _ in stream.left_out] == ["NOTE", "GUID", "RATIO"]
    assert stream.to_pylist() == [{"K": "01", "NAME": "first"}]
    # Taken as text, the lossy fields come along; a reader with room for them gives them whole.
    with pytest.warns(quillfen.DataWarning, match="left out 1 field of Z_LOSSY"):
        as_text = caller.read_table("Z_LOSSY", lossy="text", reader=WIDE)
    assert as_text.to_pylist() == [{"K": "01", "GUID": GUID[:16], "RATIO": "5.0000000000E-01", "NAME": "first"}]
    with pytest.warns(quillfen.DataWarning) as seen:
        whole = caller.read_table("Z_LOSSY", reader=WHOLE)
    assert whole.left_out == [("NOTE", "ZQF_READ_TABLE_WHOLE cannot read string fields")]
    assert whole.to_pylist() == [{"K": "01", "GUID": bytes.fromhex(GUID), "RATIO": 0.5, "NAME": "first"}]


def test_a_lossy_field_asked_for_is_refused_before_any_data_is_read(sim, caller):
    before = sim.calls("RfcInvoke")
    with pytest.raises(ValueError, match=r"^ZQF_WIDE\.GUID \(RAW 16\): RFC_READ_TABLE gives 16 of its 32"):
        caller.read_table("ZQF_WIDE", ["DOCNR", "GUID"])
    assert sim.calls("RfcInvoke") - before == 2, "the dictionary and the placements, no data"


def test_invalid_values_become_counted_nulls(sim, caller):
    load(
        sim,
        tables={
            "Z_DIRTY": {
                "fields": [
                    {"name": "K", "datatype": "NUMC", "length": 2, "key": True},
                    {"name": "DAY", "datatype": "DATS"},
                    {"name": "SMALL", "datatype": "INT2"},
                    {"name": "CODE", "datatype": "NUMC", "length": 2},
                ],
                "rows": [["01", "20240229", "-32768", "12"], ["04", "20240301", "7", "34"]],
                "raw_rows": [["02", "20230231", "1", "4x"], ["03", "99999999", "-32768", "ab"]],
            }
        },
    )
    summary = re.escape(
        "read_table: 4 values of Z_DIRTY were no value of their type and became nulls (CODE 2, DAY 2; "
        "TableStream.invalid has the counts)"
    )
    stream = caller.read_table("Z_DIRTY", invalid="null", batch_rows=2)
    with pytest.warns(quillfen.DataWarning, match=summary) as seen:
        rows = [row for batch in stream.iter_batches() for row in batch.to_pylist()]
    assert len(seen) == 1, "one warning at the end of the read"
    # The minimum of INT2 arrives cut, and is found: a value, not an invalid one.
    assert stream.invalid == {"CODE": 2, "DAY": 2}
    assert stream.recovered == {"SMALL": 2}
    assert rows == [
        {"K": "01", "DAY": datetime.date(2024, 2, 29), "SMALL": -32768, "CODE": "12"},
        {"K": "02", "DAY": None, "SMALL": 1, "CODE": None},
        {"K": "03", "DAY": None, "SMALL": -32768, "CODE": None},
        {"K": "04", "DAY": datetime.date(2024, 3, 1), "SMALL": 7, "CODE": "34"},
    ]
    # Through the Arrow stream too, and a second read counts afresh.
    pa = pytest.importorskip("pyarrow")
    again = caller.read_table("Z_DIRTY", ["CODE"], invalid="null")
    with pytest.warns(quillfen.DataWarning, match=r"2 values of Z_DIRTY .* \(CODE 2;") as seen:
        table = pa.table(again)
    assert len(seen) == 1
    assert table.column("CODE").null_count == 2
    assert again.invalid == {"CODE": 2}


def test_a_lossy_key_cannot_join_the_groups_of_a_wide_table(sim, caller):
    load(
        sim,
        tables={
            "Z_GUIDS": {
                "fields": [
                    {"name": "ID", "datatype": "RAW", "length": 16, "key": True},
                    {"name": "A", "datatype": "CHAR", "length": 300},
                    {"name": "B", "datatype": "CHAR", "length": 300},
                ],
                "rows": [[GUID, "a", "b"]],
            }
        },
    )
    message = (
        r"^the fields of Z_GUIDS need several calls of RFC_READ_TABLE, joined on the key, but its key field "
        r"Z_GUIDS\.ID \(RAW 16\) cannot be joined on: RFC_READ_TABLE gives 16 of its 32 hex characters"
    )
    for options in ({}, {"lossy": "text"}):
        with pytest.raises(ValueError, match=message):
            caller.read_table("Z_GUIDS", **options)
    # Fields that fit one line need no join; a reader with room for the key joins on it whole.
    assert caller.read_table("Z_GUIDS", ["A"]).to_pylist() == [{"A": "a"}]
    assert caller.read_table("Z_GUIDS", reader=WHOLE).to_pylist() == [{"ID": bytes.fromhex(GUID), "A": "a", "B": "b"}]


def test_options_take_their_names(caller):
    for option, value, names in [
        ("lossy", "keep", '"refuse" or "text"'),
        ("invalid", "ignore", '"raise" or "null"'),
        ("currency", "EUR", '"internal" or "external"'),
    ]:
        with pytest.raises(ValueError, match=re.escape(f'{option} must be {names}, not "{value}"')):
            caller.read_table("SCARR", **{option: value})
