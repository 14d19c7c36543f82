import gc

import pytest

import quillfen
from conftest import LOGON

DESCRIPTION_KEYS = {
    "name",
    "parameter_type",
    "direction",
    "nucLength",
    "ucLength",
    "optional",
    "parameter_text",
    "default_value",
}


def all_text(result):
    return all(
        type(name) is str and all(type(k) is str and type(v) is str for row in rows for k, v in row.items())
        for name, rows in result.items()
    )


def test_call_returns_every_table_as_text(caller):
    result = caller.call("STFC_STRUCTURE")
    assert list(result) == ["RFCTABLE"]
    assert len(result["RFCTABLE"]) == 1
    assert all_text(result)
    assert set(result["RFCTABLE"][0]) >= {"RFCFLOAT", "RFCINT4", "RFCHEX3", "RFCDATE", "RFCTIME"}
    assert not any(v.startswith("<unreadable:") for v in result["RFCTABLE"][0].values())


def test_table_rows_sent_come_back(caller):
    row = {"RFCCHAR1": "A", "RFCINT4": "-4711", "RFCDATA1": "  leading blanks stay", "RFCDATE": "20261216"}
    rows = caller.call("STFC_STRUCTURE", RFCTABLE=[row])["RFCTABLE"]
    assert len(rows) == 2
    assert {key: rows[0][key] for key in row} == row


def test_rfc_read_table_with_fields_options_and_delimiter(caller):
    result = caller.call(
        "RFC_READ_TABLE",
        QUERY_TABLE="SFLIGHT",
        DELIMITER="|",
        FIELDS=["CARRID", "CONNID"],
        OPTIONS=[{"TEXT": "CARRID = 'LH'"}],
    )
    assert [f["FIELDNAME"] for f in result["FIELDS"]] == ["CARRID", "CONNID"]
    assert result["DATA"] and all(row["WA"].startswith("LH |") for row in result["DATA"])
    assert result["OPTIONS"] == [{"TEXT": "CARRID = 'LH'"}]


def test_positional_extras_are_ignored_and_func_may_be_a_keyword(caller):
    plain = caller.call("STFC_CONNECTION", REQUTEXT="hello")
    assert caller.call("STFC_CONNECTION", 1, "two", None, REQUTEXT="hello") == plain
    assert caller.call(func="STFC_CONNECTION", REQUTEXT="hello") == plain


def test_function_errors(caller):
    with pytest.raises(RuntimeError) as raised:
        caller.call("Z_DOES_NOT_EXIST")
    assert str(raised.value).startswith("RfcGetFunctionDesc failed: ")
    assert "SAP error key: FU_NOT_FOUND\n" in str(raised.value)
    with pytest.raises(RuntimeError) as raised:
        caller.call("STFC_CONNECTION", REQUTXT="typo")
    assert str(raised.value) == "Failed to set scalar parameter: REQUTXT"
    with pytest.raises(RuntimeError) as raised:
        caller.call("RFC_READ_TABLE", QUERY_TABLE="ZNO_SUCH_TABLE")
    assert str(raised.value).startswith("RfcInvoke failed: ")
    assert "SAP error key: TABLE_NOT_AVAILABLE\n" in str(raised.value)
    assert caller.call("STFC_CONNECTION", REQUTEXT="still usable") is not None


def test_misspelt_table_is_refused_before_the_call(caller, sim):
    with pytest.raises(quillfen.ParameterError, match=r"^Failed to set table parameter: RFCTABLX$"):
        caller.call("STFC_STRUCTURE", RFCTABLX=[{"RFCCHAR1": "A"}])
    assert sim.calls("RfcInvoke") == 0


def test_function_description(caller):
    rows = caller.get_function_description("RFC_READ_TABLE")
    assert all(set(row) == DESCRIPTION_KEYS for row in rows)
    by_name = {row["name"]: row for row in rows}
    assert by_name["QUERY_TABLE"]["direction"] == "IMPORT"
    assert by_name["QUERY_TABLE"]["parameter_type"] == "RFCTYPE_CHAR"
    assert by_name["QUERY_TABLE"]["optional"] == "False"
    assert by_name["QUERY_TABLE"]["nucLength"] == "30"
    assert by_name["QUERY_TABLE"]["ucLength"] == "60"
    assert by_name["DATA"]["parameter_type"] == "RFCTYPE_TABLE"
    assert by_name["DATA"]["direction"] == "TABLES"
    assert by_name["DELIMITER"]["optional"] == "True"
    assert caller.get_function_description("Z_DOES_NOT_EXIST") == []
    assert caller.get_function_description("") == []


@pytest.mark.parametrize("make", ["none", "never_connected", "closed"])
def test_no_connection_gives_empty_results(sim, make):
    if make == "none":
        caller = quillfen.SapFunctionCaller(None)
    elif make == "never_connected":
        caller = quillfen.SapFunctionCaller(quillfen.Quillfen())
    else:
        connection = quillfen.Quillfen(**LOGON)
        caller = quillfen.SapFunctionCaller(connection)
        connection.close_connection()
    assert caller.call("STFC_CONNECTION", REQUTEXT="x") == {}
    assert caller.get_function_description("STFC_CONNECTION") == []
    assert caller.get_table_metadata("SFLIGHT") == []
    assert sim.calls("RfcGetFunctionDesc") == 0


def test_reconnecting_makes_an_existing_caller_work_again(sim):
    connection = quillfen.Quillfen(**LOGON)
    caller = quillfen.SapFunctionCaller(connection)
    connection.close_connection()
    assert caller.call("STFC_CONNECTION") == {}
    assert connection.connect(**LOGON) is True
    assert caller.call("STFC_STRUCTURE")["RFCTABLE"]


def test_caller_keeps_its_connection_alive(sim):
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**LOGON))
    gc.collect()
    assert sim.live("connection") == 1
    assert caller.call("STFC_STRUCTURE")["RFCTABLE"]
    del caller
    gc.collect()
    assert sim.live("connection") == 0


@pytest.mark.parametrize(
    "make",
    [
        lambda conn: quillfen.SapFunctionCaller(connection=conn),
        lambda conn: quillfen.SapFunctionCaller(42),
        lambda conn: quillfen.SapFunctionCaller(),
        lambda conn: quillfen.SapFunctionCaller(conn).call(None),
        lambda conn: quillfen.SapFunctionCaller(conn).call(),
        lambda conn: quillfen.SapFunctionCaller(conn).get_table_metadata(7),
        lambda conn: quillfen.SapFunctionCaller(conn).get_function_description(None),
    ],
)
def test_argument_type_errors(conn, make):
    with pytest.raises(TypeError):
        make(conn)


def test_subclass_of_quillfen_is_accepted(sim):
    class MyConnection(quillfen.Quillfen):
        pass

    caller = quillfen.SapFunctionCaller(MyConnection(**LOGON))
    assert caller.call("STFC_STRUCTURE")["RFCTABLE"]


def test_names_that_are_not_utf8(caller, sim):
    for attempt in (
        lambda: caller.call(b"STFC\xff"),
        lambda: caller.get_function_description(b"\xff"),
        lambda: caller.get_table_metadata(b"\x80"),
    ):
        with pytest.raises(ValueError, match=r"^wstring_convert::from_bytes$"):
            attempt()
