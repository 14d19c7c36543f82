import pytest

import quillfen
import rfcsim
from conftest import load


def test_fields_of_a_dictionary_table(caller):
    fields = caller.get_table_metadata("SFLIGHT")
    assert all(list(row) == ["FIELDNAME", "FIELDTEXT", "DATATYPE", "LENG"] for row in fields)
    assert [row["FIELDNAME"] for row in fields[:4]] == ["MANDT", "CARRID", "CONNID", "FLDATE"]
    by_name = {row["FIELDNAME"]: row for row in fields}
    assert by_name["FLDATE"]["DATATYPE"] == "DATS"
    assert by_name["PRICE"]["DATATYPE"] == "CURR"
    assert int(by_name["CARRID"]["LENG"]) == 3
    assert all(value == value.rstrip(" \t\r\n") for row in fields for value in row.values())


def test_unknown_table_raises_the_sdk_error(caller):
    with pytest.raises(RuntimeError) as raised:
        caller.get_table_metadata("ZNO_SUCH_TABLE")
    lines = str(raised.value).split("\n")
    assert lines[0].startswith("RfcInvoke failed: ")
    assert lines[3] == "SAP error key: NOT_FOUND"


@pytest.mark.parametrize("column", range(4))
def test_a_column_that_cannot_be_read_raises(caller, sim, column):
    complete = caller.get_table_metadata("SFLIGHT")
    sim.fail("RfcGetChars", 3 * 4 + column + 1, rfcsim.RfcRc.CONVERSION_FAILURE)
    with pytest.raises(quillfen.RfcError, match=r"^RfcGetChars failed: "):
        caller.get_table_metadata("SFLIGHT")
    assert sim.calls("RfcGetChars") == 4 * len(complete) + 3 * 4 + column + 1
    assert caller.get_table_metadata("SFLIGHT") == complete


def fieldinfo_returning(rows):
    """A DDIF_FIELDINFO_GET that answers every table with the given DFIES_TAB rows."""
    columns = [("TABNAME", 30), ("FIELDNAME", 30), ("LENG", 6), ("DATATYPE", 4), ("FIELDTEXT", 60)]
    return {
        "parameters": [
            {"name": "TABNAME", "direction": "IMPORT", "type": "CHAR", "length": 30},
            {
                "name": "DFIES_TAB",
                "direction": "TABLES",
                "type": "TABLE",
                "fields": [{"name": name, "type": "CHAR", "length": length} for name, length in columns],
            },
        ],
        "returns": {"DFIES_TAB": rows},
    }


def test_values_as_the_table_gives_them(caller, sim):
    text60 = "Sixty characters of field text, no more and no less: ÄÖÜ.abc"
    assert len(text60) == 60
    rows = [
        {"FIELDNAME": "  LEADING", "FIELDTEXT": text60, "DATATYPE": "CHAR", "LENG": "000010"},
        {"FIELDNAME": "BLANKS", "FIELDTEXT": "   ", "DATATYPE": "NUMC", "LENG": "7"},
    ]
    load(sim, functions={"DDIF_FIELDINFO_GET": fieldinfo_returning(rows)})
    assert caller.get_table_metadata("anything") == [
        {"FIELDNAME": "  LEADING", "FIELDTEXT": text60, "DATATYPE": "CHAR", "LENG": "000010"},
        {"FIELDNAME": "BLANKS", "FIELDTEXT": "", "DATATYPE": "NUMC", "LENG": "7"},
    ]


def test_no_fields_is_an_empty_list(caller, sim):
    load(sim, functions={"DDIF_FIELDINFO_GET": fieldinfo_returning([])})
    assert caller.get_table_metadata("ZEMPTY") == []


def test_table_name_reaches_the_function_module_unchanged(caller):
    with pytest.raises(RuntimeError, match="SAP error key: NOT_FOUND"):
        caller.get_table_metadata("sflight")
