"""Numbers that do not fit their place in RFC_READ_TABLE's work area arrive cut
and marked with *; read_table finds them whole on the SAP system, by their
rows' keys, and counts them (TableStream.recovered). Tables with string fields,
which make RFC_READ_TABLE end in a runtime error, are refused before it is
called; a runtime error of the reader says what caused it."""

import decimal
import json
import math
import re

import pytest

import quillfen
import rfcsim
from conftest import LOGON, ROOT, load

D = decimal.Decimal
DICTIONARY = "RFC_READ_TABLE"
WHOLE = "ZQF_READ_TABLE_WHOLE"

TYPES = {
    "CURR 13,2": {"datatype": "CURR", "length": 13, "decimals": 2},
    "QUAN 9,4": {"datatype": "QUAN", "length": 9, "decimals": 4},
    "DEC 9,5": {"datatype": "DEC", "length": 9, "decimals": 5},
    "INT2": {"datatype": "INT2"},
    "INT4": {"datatype": "INT4"},
    "INT8": {"datatype": "INT8"},
}

# type, the stored value, and when it arrives cut, how many values its lost
# leading digits may have within the type's range (0: it fits). A positive
# value may take the sign's place, a negative one never.
VALUES = [
    ("CURR 13,2", "9999999999.99", 0),
    ("CURR 13,2", "10000000000.00", 99),
    ("CURR 13,2", "-999999999.99", 0),
    ("CURR 13,2", "-1000000000.00", 999),
    ("CURR 13,2", "99999999999.99", 99),
    ("CURR 13,2", "-99999999999.99", 999),
    ("QUAN 9,4", "9999.9999", 0),
    ("QUAN 9,4", "10000.0000", 99),
    ("QUAN 9,4", "-999.9999", 0),
    ("QUAN 9,4", "-1000.0000", 999),
    ("QUAN 9,4", "-99999.9999", 999),
    ("DEC 9,5", "999.99999", 0),
    ("DEC 9,5", "1000.00000", 99),
    ("DEC 9,5", "-99.99999", 0),
    ("DEC 9,5", "-161.38600", 999),
    ("DEC 9,5", "9999.99999", 99),
    ("INT2", "32767", 0),
    ("INT2", "-9999", 0),
    ("INT2", "-10000", 32),
    ("INT2", "-32768", 32),
    ("INT4", "2147483647", 0),
    ("INT4", "-999999999", 0),
    ("INT4", "-1000000000", 21),
    ("INT4", "-2147483648", 21),
    ("INT8", "9223372036854775807", 0),
    ("INT8", "-999999999999999999", 0),
    ("INT8", "-1000000000000000000", 92),
    ("INT8", "-9223372036854775808", 92),
]


def one_value_table(field, value):
    return {
        "fields": [{"name": "K", "datatype": "CHAR", "length": 4, "key": True}, {"name": "V", **field}],
        "rows": [["A'1", "0"], ["B 2", value], ["C3", "1"]],
    }


def python_value(type_name, text):
    return int(text) if type_name.startswith("INT") else D(text)


def read_counting(sim, caller, table, **options):
    before = sim.calls("RfcInvoke")
    stream = caller.read_table(table, **options)
    rows = stream.to_pylist()
    return rows, stream.recovered, sim.calls("RfcInvoke") - before


@pytest.mark.parametrize("reader", [DICTIONARY, WHOLE])
@pytest.mark.parametrize(("type_name", "value", "leading"), VALUES, ids=[f"{t} {v}" for t, v, _ in VALUES])
def test_a_cut_number_is_found_exactly(sim, caller, type_name, value, leading, reader):
    load(
        sim,
        tables={"Z_CUT": one_value_table(TYPES[type_name], value), "Z_FITS": one_value_table(TYPES[type_name], "7")},
    )
    _, _, plain_calls = read_counting(sim, caller, "Z_FITS", reader=reader)
    rows, recovered, calls = read_counting(sim, caller, "Z_CUT", reader=reader)
    assert [row["V"] for row in rows] == [0, python_value(type_name, value), 1]
    cut = leading > 0 and reader == DICTIONARY
    assert recovered == ({"V": 1} if cut else {})
    # One call a round for one cut value: a binary search over the leading digits, then the check of
    # the value found; of the last two left, the upper one is asked for by an equality, which is its
    # check when it holds. Nothing more for a value that fits, or through a reader with room for it.
    extra = calls - plain_calls
    if cut:
        assert max(math.floor(math.log2(leading)), 1) <= extra <= math.ceil(math.log2(leading)) + 1
    else:
        assert extra == 0


def test_the_text_of_a_cut_number_untyped(sim, caller):
    load(sim, tables={"Z_CUT": one_value_table(TYPES["DEC 9,5"], "-161.38600")})
    rows = caller.read_table("Z_CUT", typed=False).to_pylist()
    assert [row["V"] for row in rows] == ["0.00000", "161.38600-", "1.00000"]


def many_cut_rows(cut=True):
    """40 rows; in every other row two values that do not fit, all different."""
    rows = []
    for n in range(40):
        amount = f"{10000000000 + n * 123456789}.{n:02d}" if n % 2 and cut else f"{n}.50"
        count = str(-1000000000 - n * 12345) if n % 2 and cut else str(n)
        rows.append([f"{n:04d}", amount, count])
    return {
        "fields": [
            {"name": "K", "datatype": "NUMC", "length": 4, "key": True},
            {"name": "AMOUNT", "datatype": "CURR", "length": 13, "decimals": 2},
            {"name": "COUNT", "datatype": "INT4"},
        ],
        "rows": rows,
    }


@pytest.mark.parametrize(("batch_rows", "parallel"), [(100, 1), (7, 1), (7, 3)])
def test_several_cut_values_in_a_batch_and_in_parallel_reads(sim, caller, batch_rows, parallel):
    table = many_cut_rows()
    load(sim, tables={"Z_MANY": table, "Z_NONE": many_cut_rows(cut=False)})
    before = sim.calls("RfcInvoke")
    caller.read_table("Z_NONE", batch_rows=batch_rows, parallel=parallel).to_pylist()
    plain = sim.calls("RfcInvoke") - before
    before = sim.calls("RfcInvoke")
    stream = caller.read_table("Z_MANY", batch_rows=batch_rows, parallel=parallel)
    rows = stream.to_pylist()
    assert rows == [{"K": k, "AMOUNT": D(amount), "COUNT": int(count)} for k, amount, count in table["rows"]]
    assert stream.recovered == {"AMOUNT": 20, "COUNT": 20}
    if parallel == 1 and batch_rows == 100:
        # One batch: 40 cut values at once. The search over the 99 leading digits an AMOUNT may
        # have takes 7 or 8 rounds, over the 21 of a COUNT 5 or 6; a row's two values go into
        # calls of their own while both are searched for.
        assert 7 + 5 <= sim.calls("RfcInvoke") - before - plain <= 6 * 2 + 2


def test_a_round_too_long_for_one_call_goes_out_in_several(sim, caller):
    # 300 cut amounts in one batch, none its neighbour's, keys of two long texts: a condition
    # takes two lines, so a call of the round would hold some 600, and goes out as two.
    fields = [
        {"name": "K1", "datatype": "CHAR", "length": 30, "key": True},
        {"name": "K2", "datatype": "CHAR", "length": 30, "key": True},
        {"name": "AMOUNT", "datatype": "CURR", "length": 13, "decimals": 2},
    ]
    keys = [("It's row " + "x" * 20, f"{n:04d}" + "'" * 26) for n in range(300)]
    cut = [[k1, k2, f"{10 + n % 89}{n:09d}.{n % 100:02d}"] for n, (k1, k2) in enumerate(keys)]
    load(
        sim,
        tables={
            "Z_LONG": {"fields": fields, "rows": cut},
            "Z_SHORT": {"fields": fields, "rows": [[k1, k2, "1.00"] for k1, k2 in keys]},
        },
    )
    _, _, plain_calls = read_counting(sim, caller, "Z_SHORT", batch_rows=1000)
    read, recovered, calls = read_counting(sim, caller, "Z_LONG", batch_rows=1000)
    assert [row["AMOUNT"] for row in read] == [D(amount) for _, _, amount in cut]
    assert recovered == {"AMOUNT": 300}
    # 99 values of the lost part: at most 7 steps and the check, each round in two calls or three.
    assert 2 * 6 <= calls - plain_calls <= 3 * 8


def test_later_batches_ask_first_for_the_leading_digits_found_last(sim, caller):
    # Six batches of five rows, one cut amount in each: 1 lost digit (1...) but in the third, 9.
    rows = []
    for n in range(30):
        amount = ("98765432109.87" if n == 12 else "12345678901.23") if n % 5 == 2 else f"{n}.50"
        rows.append([f"{n:04d}", amount])
    fields = [
        {"name": "K", "datatype": "NUMC", "length": 4, "key": True},
        {"name": "AMOUNT", "datatype": "CURR", "length": 13, "decimals": 2},
    ]
    plain = [[k, "1.00"] for k, _ in rows]
    load(sim, tables={"Z_SAME": {"fields": fields, "rows": rows}, "Z_PLAIN": {"fields": fields, "rows": plain}})
    _, _, plain_calls = read_counting(sim, caller, "Z_PLAIN", batch_rows=5)
    read, recovered, calls = read_counting(sim, caller, "Z_SAME", batch_rows=5)
    assert [row["AMOUNT"] for row in read] == [D(amount) for _, amount in rows]
    assert recovered == {"AMOUNT": 6}
    # A search over the 99 leading digits takes 7 or 8 rounds of one call. The first batch
    # searches; a guess of the digits found last settles the second, fifth and sixth in one
    # call; it misses in the third (9) and the fourth (1 again), which search after it.
    assert 3 * 7 + 5 <= calls - plain_calls <= 3 * 8 + 5


def test_a_row_that_changed_between_the_read_and_the_search(sim, caller):
    # Another user deletes the first row before every data call: the search no longer finds it.
    table = one_value_table(TYPES["QUAN 9,4"], "0")
    table["rows"] = [["A", "12345.6789"], ["B", "1"], ["C", "2"]]
    table["deletes_per_read"] = 1
    load(sim, tables={"Z_GONE": table})
    with pytest.raises(
        ValueError,
        match=re.escape(
            "Z_GONE.V, row 0: '*345.6789' is not a QUAN 9,4 value: the value did not fit the 9 characters that "
            "RFC_READ_TABLE gives the field, so ABAP cut it and marked it with *, and it could not be recovered: "
            "its row no longer holds it: the table changed while it was read"
        ),
    ):
        caller.read_table("Z_GONE").to_pylist()
    sim.reset()
    load(sim, tables={"Z_GONE": table})
    with pytest.warns(quillfen.DataWarning, match=r"^read_table: 1 value of Z_GONE .* became a null \(V 1;"):
        stream = caller.read_table("Z_GONE", invalid="null")
        rows = stream.to_pylist()
    assert rows[0]["V"] is None
    assert stream.invalid == {"V": 1} and stream.recovered == {}


def test_a_table_without_a_key_cannot_be_searched(sim, caller):
    table = one_value_table(TYPES["INT2"], "-32768")
    table["fields"][0].pop("key")
    load(sim, tables={"Z_NOKEY": table})
    with pytest.raises(ValueError, match=r"could not be recovered: the table is read by position, not by ranges of"):
        caller.read_table("Z_NOKEY").to_pylist()


def test_a_key_that_arrives_as_its_first_bytes_cannot_be_searched(sim, caller):
    """Two rows share the 8 bytes of the GUID that arrive: a search by them could find the other row's value."""
    table = one_value_table(TYPES["INT2"], "-32768")
    table["fields"][0] = {"name": "K", "datatype": "RAW", "length": 16, "key": True}
    table["rows"] = [["00112233445566770000000000000001", "-32768"], ["00112233445566770000000000000002", "7"]]
    load(sim, tables={"Z_GUIDCUT": table})
    with pytest.raises(ValueError, match=r"could not be recovered: its key arrives as the first bytes of K only"):
        caller.read_table("Z_GUIDCUT", lossy="text").to_pylist()


NOTES = "ZQF_NOTES"


def test_a_table_with_string_fields_is_refused_before_the_reader_is_called(sim, conn, caller):
    before = sim.calls("RfcInvoke")
    message = (
        "read_table: ZQF_NOTES has the string fields SHORTTEXT (SSTR), NOTE (STRG), BLOB (RSTR), and RFC_READ_TABLE "
        "ends in a runtime error (ASSIGN_CASTING_ILLEGAL_CAST) on the SAP system for such a table, whatever fields "
        "are chosen, which would close the connection, so it was not called. Read it with a reader that can: a copy "
        'of RFC_READ_TABLE installed on the SAP system that reads such tables, reader="Z_YOUR_COPY"'
    )
    for fields in ([], ["DOCNR"]):
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$") as refused:
            caller.read_table(NOTES, fields)
        assert refused.value.options == [("reader", "Z_YOUR_COPY")], "for the command line's --reader"
    assert sim.calls("RfcInvoke") - before == 2, "the dictionary only, twice"
    assert conn.check_connection()
    # A copy that reads such tables: the strings are left out, the rest read.
    with pytest.warns(quillfen.DataWarning, match="left out 3 fields of ZQF_NOTES"):
        rows = caller.read_table(NOTES, reader=WHOLE).to_pylist()
    assert [row["ITEMNR"] for row in rows] == ["000010", "000020", "000001"]


def test_a_runtime_error_of_the_reader_names_its_cause(sim, conn, caller):
    load(sim, functions={"Z_OLD_READER": {**standard_reader(), "fltp_tables": "dump"}})
    with pytest.raises(quillfen.AbapRuntimeError) as raised:
        caller.read_table("ZQF_WIDE", ["DOCNR"], reader="Z_OLD_READER", parallel=3)
    text = str(raised.value)
    assert text.startswith(
        "read_table: Z_OLD_READER ended in the runtime error ASSIGN_BASE_WRONG_ALIGNMENT on the SAP system while "
        "reading ZQF_WIDE: some releases of it cannot read a table with FLTP fields (RATIO), whatever fields are "
        "chosen. The runtime error closed the connection (connect() opens a new one). Read it with a reader that can"
    )
    assert raised.value.key == "ASSIGN_BASE_WRONG_ALIGNMENT"
    assert not conn.connected
    assert sim.live("connection") == 0, "no connection of the read is left open"
    conn.connect(**LOGON)
    assert caller.read_table("SCARR", ["CARRID"], max_rows=1).to_pylist() == [{"CARRID": "AA"}]


def standard_reader():
    """RFC_READ_TABLE as the default system defines it."""
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    return system["functions"]["RFC_READ_TABLE"]


def test_a_runtime_error_in_a_parallel_read_closes_the_reads_connections(sim, conn, caller):
    stream = caller.read_table("ZQF_WIDE", ["DOCNR"], batch_rows=20, parallel=3)
    # The plan is made; a data call of one of the three connections ends in a runtime error.
    sim.fail("RfcInvoke", nth=4, rc=rfcsim.RfcRc.ABAP_RUNTIME_FAILURE)
    with pytest.raises(quillfen.AbapRuntimeError) as raised:
        stream.to_pylist()
    assert str(raised.value).startswith(
        "read_table: RFC_READ_TABLE ended in the runtime error RFCSIM_INJECTED on the SAP system while reading "
        "ZQF_WIDE. The runtime error closed the connection (connect() opens a new one). Read it with a reader that can"
    )
    # The read's own connections are closed; the caller's is as the SDK left it.
    assert sim.live("connection") == (1 if conn.connected else 0)
