import datetime
import decimal

import pytest

import quillfen
from conftest import load, scalar, table

ECHO = {
    "parameters": [
        scalar("VALUE"),
        scalar("FIELDS"),
        table("RESULT", ("NAME", "CHAR", 30), ("VALUE", "STRING", 0)),
    ],
    "builtin": "ECHO_IMPORTS",
}
TABLES = {
    "parameters": [
        table("ROWS", ("A", "STRING", 0), ("B", "STRING", 0), ("1", "STRING", 0)),
        table("FIELDS", ("FIELDNAME", "CHAR", 30)),
    ]
}


@pytest.fixture
def echo(sim, caller):
    load(sim, {"Z_ECHO": ECHO, "Z_TABLES": TABLES})

    def received(**kwargs):
        rows = caller.call("Z_ECHO", **kwargs)["RESULT"]
        return {row["NAME"]: row["VALUE"] for row in rows}

    return received


class Bad:
    def __str__(self):
        raise ArithmeticError("no text for you")


@pytest.mark.parametrize(
    "value, text",
    [
        (None, ""),
        (True, "True"),
        (False, "False"),
        (0, "0"),
        (-12, "-12"),
        (0.5, "0.5"),
        (1e16, "1e+16"),
        ("Grüße aus 東京 😀", "Grüße aus 東京 😀"),
        ("  Lower case", "  Lower case"),
        (b"raw \xc3\xa9", "raw é"),
        (bytearray(b"ab"), "bytearray(b'ab')"),
        ((1, "a"), "(1, 'a')"),
        (({"A": 1},), "({'A': 1},)"),
        ({"A": 1}, "{'A': 1}"),
        (decimal.Decimal("1.10"), "1.10"),
        (datetime.date(2026, 12, 16), "2026-12-16"),
    ],
)
def test_scalar_is_sent_as_its_text(echo, value, text):
    assert echo(VALUE=value)["VALUE"] == text


def test_fields_tuple_is_a_scalar(echo):
    assert echo(FIELDS=("A", "B"))["FIELDS"] == "('A', 'B')"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {"ROWS": [], "FIELDS": []}),
        ({"ROWS": []}, {"ROWS": [], "FIELDS": []}),
        (
            {"ROWS": [{"A": "x", "B": 1}, {"A": None, "B": [1, 2]}]},
            {"ROWS": [{"A": "x", "B": "1", "1": ""}, {"A": "", "B": "[1, 2]", "1": ""}], "FIELDS": []},
        ),
        ({"ROWS": [{1: "one"}]}, {"ROWS": [{"A": "", "B": "", "1": "one"}], "FIELDS": []}),
        ({"ROWS": [{1: "int", "1": "str"}]}, {"ROWS": [{"A": "", "B": "", "1": "str"}], "FIELDS": []}),
        ({"ROWS": [{"1": "str", 1: "int"}]}, {"ROWS": [{"A": "", "B": "", "1": "int"}], "FIELDS": []}),
        ({"ROWS": [{}]}, {"ROWS": [{"A": "", "B": "", "1": ""}], "FIELDS": []}),
        (
            {"FIELDS": ["CARRID", b"CONNID", {"FIELDNAME": "PRICE"}]},
            {"ROWS": [], "FIELDS": [{"FIELDNAME": "CARRID"}, {"FIELDNAME": "CONNID"}, {"FIELDNAME": "PRICE"}]},
        ),
        (
            {"ROWS": [{"A": "x\0y", "B": "trailing \t\n"}]},
            {"ROWS": [{"A": "x\0y", "B": "trailing", "1": ""}], "FIELDS": []},
        ),
    ],
)
def test_tables_are_sent_row_by_row(echo, caller, kwargs, expected):
    assert caller.call("Z_TABLES", **kwargs) == expected


# Every mistake is reported before anything is sent: RfcInvoke is never reached.
@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        # a list element that is not a row
        ({"ROWS": [{"A": "x"}, "not a row"]}, TypeError, "table parameter ROWS: element 1 is a str, not a dict"),
        ({"ROWS": [3]}, TypeError, "table parameter ROWS: element 0 is a int, not a dict"),
        ({"FIELDS": ["CARRID", 7]}, TypeError, "table parameter FIELDS: element 1 is a int, not a dict (a row) or"),
        # names are exact: 'fields' is no table parameter, and its str elements no field names
        ({"fields": ["CARRID"]}, quillfen.ParameterError, "Failed to set table parameter: fields"),
        # a name the function module does not have, as a table or as a scalar
        ({"ROWZ": [{"A": "x"}]}, quillfen.ParameterError, "Failed to set table parameter: ROWZ"),
        ({"ROWZ": []}, quillfen.ParameterError, "Failed to set table parameter: ROWZ"),
        ({"VALUE": [{"A": "a table for a scalar"}]}, quillfen.ParameterError, "Failed to set table parameter: VALUE"),
        ({"VALUE": ["SCARR"]}, quillfen.ParameterError, "Failed to set table parameter: VALUE"),
        ({"ROWZ": ["not a row"]}, quillfen.ParameterError, "Failed to set table parameter: ROWZ"),
        ({"VALUEX": "x"}, quillfen.ParameterError, "Failed to set scalar parameter: VALUEX"),
        ({"ROWS": [{"Z": "x"}]}, quillfen.ParameterError, "Failed to set table field 'Z' in table 'ROWS'"),
        # text that is not UTF-8, a cut sequence at the end included
        ({"VALUE": b"\xff"}, ValueError, "wstring_convert::from_bytes"),
        ({"VALUE": b"ab\xc3"}, ValueError, "wstring_convert::from_bytes"),
        ({"ROWS": [{"A": b"\xc0\xaf"}]}, ValueError, "wstring_convert::from_bytes"),
        # U+0000 cannot be part of a name
        ({"VAL\0UE": "x"}, ValueError, "parameter name contains U+0000"),
        ({"ROWS\0": [{"A": "x"}]}, ValueError, "table name contains U+0000"),
        ({"ROWS": [{"A\0": "x"}]}, ValueError, "field name contains U+0000"),
        # what str() raises, and strs that are not text
        ({"ROWS": [{"A": Bad()}]}, ArithmeticError, "no text for you"),
        ({"ROWS": [{Bad(): "x"}]}, ArithmeticError, "no text for you"),
        ({"VALUE": Bad()}, ArithmeticError, "no text for you"),
        ({"VALUE": "\ud800"}, RuntimeError, None),
        ({"\udc00": "x"}, RuntimeError, None),
    ],
)
def test_rejected_arguments(echo, caller, sim, kwargs, error, text):
    function = "Z_TABLES" if any(name.upper().startswith(("ROW", "FIELDS")) for name in kwargs) else "Z_ECHO"
    with pytest.raises(error) as raised:
        caller.call(function, **kwargs)
    if text is not None:
        assert str(raised.value).startswith(text)
    assert sim.calls("RfcInvoke") == 0


def test_refused_names_carry_the_sdk_reason(echo, caller):
    with pytest.raises(quillfen.ParameterError) as raised:
        caller.call("Z_TABLES", ROWZ=[{"A": "x"}])
    error = raised.value
    assert isinstance(error, RuntimeError)
    assert (error.parameter, error.table, error.field) == ("ROWZ", "ROWZ", "")
    assert (error.operation, error.code_name) == ("RfcGetTable", "RFC_INVALID_PARAMETER")
    assert "ROWZ" in error.message


@pytest.mark.parametrize(
    "call, described",
    [
        (lambda caller: caller.call("ECHO_IMPORTS\0x"), 0),
        (lambda caller: caller.get_function_description("ECHO_IMPORTS\0x"), 0),
        (lambda caller: caller.get_table_metadata("SFLIGHT\0x"), 0),
        (lambda caller: caller.invoke("STFC_CONNECTION\0x"), 0),
        (lambda caller: caller.invoke("STFC_CONNECTION", **{"REQU\0TEXT": "x"}), 1),
    ],
)
def test_a_name_with_u0000_is_refused_not_cut(sim, caller, call, described):
    with pytest.raises(ValueError, match="contains U\\+0000"):
        call(caller)
    assert sim.calls("RfcGetFunctionDesc") == described
    assert sim.calls("RfcInvoke") == 0
