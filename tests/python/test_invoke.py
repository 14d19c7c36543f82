"""invoke: the whole interface of a function module, values of every kind in
and out, nested as the function module's types; describe_function."""

import datetime
import decimal
import json

import pytest

import quillfen
from conftest import ROOT, load

FIELDS = [
    {"name": "C", "type": "CHAR", "length": 6},
    {"name": "N", "type": "NUM", "length": 4},
    {"name": "D", "type": "DATE"},
    {"name": "T", "type": "TIME"},
    {"name": "P", "type": "BCD", "length": 5, "decimals": 2},
    {"name": "I", "type": "INT"},
    {"name": "B", "type": "BYTE", "length": 3},
    {"name": "S", "type": "STRING"},
    {"name": "X", "type": "XSTRING"},
]
# A structure with a nested structure and a nested table of rows that hold a structure.
DEEP = {
    "ITEM": [*FIELDS, {"name": "INNER", "type": "STRUCTURE", "fields": [{"name": "V", "type": "CHAR", "length": 3}]}],
    "DEEP": [
        {"name": "ID", "type": "INT8"},
        {"name": "HEAD", "type": "STRUCTURE", "fields": "ITEM"},
        {"name": "ITEMS", "type": "TABLE", "fields": "ITEM"},
    ],
}
# No behaviour: a CHANGING parameter comes back as the caller set it.
Z_DEEP = {
    "parameters": [
        {"name": "IN", "direction": "IMPORT", "type": "CHAR", "length": 10, "optional": True},
        {"name": "KEEP", "direction": "CHANGING", "type": "STRUCTURE", "fields": "DEEP", "optional": True},
        {"name": "OUT", "direction": "EXPORT", "type": "STRUCTURE", "fields": "DEEP"},
        {"name": "LINES", "direction": "TABLES", "type": "TABLE", "fields": "ITEM", "optional": True},
    ],
}
ITEM_IN = {
    "C": "ab  ",
    "N": 42,
    "D": datetime.date(2026, 12, 16),
    "T": datetime.time(23, 59, 1),
    "P": decimal.Decimal("-12.5"),
    "I": -7,
    "B": b"\x00\xff\x10",
    "S": "whole \t\n\0 ",
    "X": bytearray(b"\xde\xad"),
    "INNER": {"V": "v"},
}
ITEM_OUT = {
    "C": "ab",
    "N": "0042",
    "D": "20261216",
    "T": "235901",
    "P": "-12.50",
    "I": "-7",
    "B": "00FF10",
    "S": "whole \t\n\0 ",
    "X": "DEAD",
    "INNER": {"V": "v"},
}
EMPTY_ITEM = {
    "C": "",
    "N": "0000",
    "D": "00000000",
    "T": "000000",
    "P": "0.00",
    "I": "0",
    "B": "000000",
    "S": "",
    "X": "",
    "INNER": {"V": ""},
}


@pytest.fixture
def deep(sim, caller):
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["types"].update(DEEP)
    system["functions"]["Z_DEEP"] = Z_DEEP
    sim.load(system)
    return caller


def test_deep_values_come_back_as_they_were_put_in(deep):
    keep = {"ID": 10**15, "HEAD": ITEM_IN, "ITEMS": [ITEM_IN, {"C": "second", "INNER": {"V": "w"}}]}
    result = deep.invoke("Z_DEEP", IN="x", KEEP=keep, LINES=(ITEM_IN,))
    assert list(result) == ["KEEP", "OUT", "LINES"]
    assert result["KEEP"] == {
        "ID": "1000000000000000",
        "HEAD": ITEM_OUT,
        "ITEMS": [ITEM_OUT, {**EMPTY_ITEM, "C": "second", "INNER": {"V": "w"}}],
    }
    assert result["OUT"] == {"ID": "0", "HEAD": EMPTY_ITEM, "ITEMS": []}
    assert result["LINES"] == [ITEM_OUT]


@pytest.mark.parametrize(
    "value, received",
    [
        (None, "PRESET"),
        ("text", "text"),
        (b"bytes are UTF-8 text \xc3\xa4", "bytes are UTF-8 text ä"),
        (memoryview(b"view"), "view"),
        (decimal.Decimal("1.10"), "1.10"),
        (0.5, "0.5"),
        (-3, "-3"),
        (datetime.date(2024, 2, 29), "20240229"),
        (datetime.datetime(2024, 2, 29, 13, 14), "20240229"),
        (datetime.time(7, 8, 9), "070809"),
    ],
)
def test_a_value_is_sent_as_sap_reads_it(caller, value, received):
    parameter = "P_DEFAULT" if value is None else "P_LONGCHAR"
    rows = caller.invoke("ECHO_IMPORTS", **{parameter: value})["RESULT"]
    assert {row["NAME"]: row["VALUE"] for row in rows}[parameter] == received


def test_bytes_are_binary_for_byte_and_xstring(caller):
    rows = caller.invoke("ECHO_IMPORTS", P_BYTE=b"\x01\x02", P_XSTRING=bytearray(b"\x00\xab"))["RESULT"]
    echoed = {row["NAME"]: row["VALUE"] for row in rows}
    assert (echoed["P_BYTE"], echoed["P_XSTRING"]) == ("01020000", "00AB")


def test_the_standard_function_modules(caller):
    assert caller.invoke("STFC_CONNECTION", REQUTEXT="hi ")["ECHOTEXT"] == "hi"
    struct = {"RFCFLOAT": 1.25, "RFCCHAR1": "A", "RFCINT2": -2, "RFCINT1": 255, "RFCHEX3": b"\x0a\x0b\x0c"}
    result = caller.invoke("STFC_STRUCTURE", IMPORTSTRUCT={**struct, "RFCDATE": datetime.date(2026, 1, 2)})
    echo = result["ECHOSTRUCT"]
    assert (echo["RFCFLOAT"], echo["RFCCHAR1"], echo["RFCINT2"], echo["RFCINT1"]) == (
        "1.2500000000000000E+00",
        "A",
        "-2",
        "255",
    )
    assert (echo["RFCHEX3"], echo["RFCDATE"]) == ("0A0B0C", "20260102")
    assert len(result["RFCTABLE"]) == 1 and result["RESPTEXT"]
    info = caller.invoke("RFC_SYSTEM_INFO")["RFCSI_EXPORT"]
    assert (info["RFCSYSID"], info["RFCSAPRL"]) == ("SIM", "750")
    assert len(info) == 20


def test_a_bapi_with_nested_returns(caller):
    result = caller.invoke("Z_FLIGHT_GETDETAIL", AIRLINEID="LH", CONNECTIONID="0400", FLIGHTDATE="20250110")
    assert result["RETURN"]["TYPE"] == "S"
    assert result["FLIGHT_DATA"]["SEATS"]["ECONOMAX"] == "220"
    first = result["BOOKINGS"][0]
    assert first["CUSTOMER"]["CITY"] == "Zürich"
    assert [p["BOARDING_PASS"] for p in first["PASSENGERS"]] == ["4D31373A4C483034303000FF", "4D31374220"]
    assert first["NOTE"] == "window and aisle\tvegetarian meals \n"
    assert result["BOOKINGS"][2]["CUSTOMER"]["NAME"] == "Travel agency 😀"


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"NOPE": "x"}, quillfen.ParameterError, "Function module STFC_STRUCTURE has no parameter NOPE"),
        ({"IMPORTSTRUCT": {"NOPE": 1}}, quillfen.ParameterError, "IMPORTSTRUCT has no field NOPE"),
        ({"IMPORTSTRUCT": "text"}, quillfen.ParameterError, "IMPORTSTRUCT is a structure: give it a dict"),
        ({"IMPORTSTRUCT": [{}]}, quillfen.ParameterError, "IMPORTSTRUCT is a structure: give it a dict"),
        ({"RFCTABLE": {"RFCINT4": 1}}, quillfen.ParameterError, "RFCTABLE is a table: give it a list of dicts"),
        ({"RESPTEXT": {"A": 1}}, quillfen.ParameterError, "RESPTEXT is a single value"),
        ({"RFCTABLE": [{"RFCINT4": "x"}]}, quillfen.ParameterError, "Failed to set field 'RFCINT4' in 'RFCTABLE'"),
        (
            {"IMPORTSTRUCT": {"RFCINT1": 256}},
            quillfen.ParameterError,
            "Failed to set field 'RFCINT1' in 'IMPORTSTRUCT'",
        ),
        ({"RFCTABLE": ["not a row"]}, TypeError, "RFCTABLE: row 0 is a str, not a dict"),
        ({"IMPORTSTRUCT": {1: "x"}}, TypeError, "IMPORTSTRUCT: field names are str, not int"),
        ({"IMPORTSTRUCT": {"RFCDATA1": b"\xff"}}, ValueError, "wstring_convert::from_bytes"),
        ({"IMPORTSTRUCT": {"RFCDATA1": "\ud800"}}, UnicodeEncodeError, None),
    ],
)
def test_mistakes_are_refused_before_the_call(sim, caller, kwargs, error, text):
    with pytest.raises(error) as raised:
        caller.invoke("STFC_STRUCTURE", **kwargs)
    if text is not None:
        assert str(raised.value).startswith(text)
    assert sim.calls("RfcInvoke") == 0
    if error is quillfen.ParameterError:
        # Refused here or by the SDK: never the code of a success, always a key and what was being done.
        assert raised.value.code != 0 and raised.value.key and raised.value.operation
        if " is a " in text or " has no field " in text:  # refused before any SDK call
            assert (raised.value.code_name, raised.value.key) == ("RFC_INVALID_PARAMETER", "RFC_INVALID_PARAMETER")
            assert raised.value.operation == "invoke"


def test_parameter_error_names_the_place(caller):
    with pytest.raises(quillfen.ParameterError) as raised:
        caller.invoke("STFC_STRUCTURE", RFCTABLE=[{}, {"RFCINT4": "x"}])
    assert (raised.value.parameter, raised.value.table, raised.value.field) == ("RFCTABLE", "RFCTABLE", "RFCINT4")
    assert raised.value.code_name == "RFC_CONVERSION_FAILURE"


def test_invoke_and_call_over_no_connection_give_nothing(sim):
    caller = quillfen.SapFunctionCaller(None)
    assert caller.invoke("STFC_CONNECTION") == {}
    assert caller.describe_function("STFC_CONNECTION") == []


def test_describe_function_gives_the_fields_of_structures_and_tables(caller):
    described = {p["name"]: p for p in caller.describe_function("Z_FLIGHT_GETDETAIL")}
    plain = {p["name"]: p for p in caller.get_function_description("Z_FLIGHT_GETDETAIL")}
    assert {name: {k: v for k, v in p.items() if k != "fields"} for name, p in described.items()} == plain
    assert described["AIRLINEID"]["fields"] == []
    message = {f["name"]: f for f in described["RETURN"]["fields"]}["MESSAGE"]
    assert message == {
        "name": "MESSAGE",
        "type": "RFCTYPE_CHAR",
        "length": "220",
        "decimals": "0",
        "text": message["text"],
        "fields": [],
    }
    assert message["text"]
    booking = {f["name"]: f for f in described["BOOKINGS"]["fields"]}
    assert booking["AMOUNT"]["type"] == "RFCTYPE_BCD" and booking["AMOUNT"]["decimals"] == "2"
    assert [f["name"] for f in booking["PASSENGERS"]["fields"]] == ["NAME", "SEAT", "BOARDING_PASS"]
    assert booking["CUSTOMER"]["type"] == "RFCTYPE_STRUCTURE" and booking["CUSTOMER"]["fields"]
    assert caller.describe_function("Z_DOES_NOT_EXIST") == []


def test_a_type_the_dictionary_does_not_know_has_no_texts(sim, caller):
    load(sim, functions={"Z_INLINE": {"parameters": [{"name": "S", "type": "STRUCTURE", "fields": FIELDS}]}})
    fields = caller.describe_function("Z_INLINE")[0]["fields"]
    assert [(f["name"], f["text"]) for f in fields] == [(f["name"], "") for f in FIELDS]
