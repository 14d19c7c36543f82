import datetime
import decimal

import pytest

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
            {"ROWS": [{"A": "x", "B": 1}, "not a row", 3, {"A": None, "B": [1, 2]}]},
            {"ROWS": [{"A": "x", "B": "1", "1": ""}, {"A": "", "B": "[1, 2]", "1": ""}], "FIELDS": []},
        ),
        ({"ROWS": [{1: "one"}]}, {"ROWS": [{"A": "", "B": "", "1": "one"}], "FIELDS": []}),
        ({"ROWS": [{1: "int", "1": "str"}]}, {"ROWS": [{"A": "", "B": "", "1": "str"}], "FIELDS": []}),
        ({"ROWS": [{"1": "str", 1: "int"}]}, {"ROWS": [{"A": "", "B": "", "1": "int"}], "FIELDS": []}),
        ({"ROWS": [{}]}, {"ROWS": [{"A": "", "B": "", "1": ""}], "FIELDS": []}),
        (
            {"FIELDS": ["CARRID", b"CONNID"]},
            {"ROWS": [], "FIELDS": [{"FIELDNAME": "CARRID"}, {"FIELDNAME": "CONNID"}]},
        ),
        ({"fields": ["CARRID"]}, {"ROWS": [], "FIELDS": []}),
    ],
)
def test_tables_are_sent_row_by_row(echo, caller, kwargs, expected):
    assert caller.call("Z_TABLES", **kwargs) == expected


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"FIELDS": [{"FIELDNAME": "CARRID"}]}, RuntimeError, None),
        ({"FIELDS": ["CARRID", 7]}, RuntimeError, None),
        ({"ROWS": [{"A": Bad()}]}, ArithmeticError, "no text for you"),
        ({"ROWS": [{Bad(): "x"}]}, ArithmeticError, "no text for you"),
        ({"VALUE": Bad()}, ArithmeticError, "no text for you"),
        ({"VALUE": "\ud800"}, RuntimeError, None),
        ({"\udc00": "x"}, RuntimeError, None),
        ({"VALUE": b"\xff"}, ValueError, "wstring_convert::from_bytes"),
        ({"ROWS": [{"A": b"\xc0\xaf"}]}, ValueError, "wstring_convert::from_bytes"),
    ],
)
def test_rejected_arguments(echo, caller, sim, kwargs, error, text):
    with pytest.raises(error) as raised:
        caller.call("Z_TABLES", **kwargs)
    if text is not None:
        assert str(raised.value) == text
    assert sim.calls("RfcInvoke") == 0
