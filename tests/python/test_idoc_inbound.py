"""The simulated system's IDoc side: the IDoc types it describes, and its inbound
processing (IDOC_INBOUND_ASYNCHRONOUS), which checks each IDoc as SAP's does and stores
it with status 53 or 51. The records are built by rfcsim.idoc_tables, not by the module,
so that these tests hold the stand-in to the layout on their own."""

import copy
import json
import os
import subprocess
import sys

import pytest

import quillfen
from conftest import ROOT
from rfcsim import SimulatorError, idoc_tables

ITEM = ("Z1ITEM", {"POSITION": "10", "MATERIAL": "M-01", "QUANTITY": "5"}, [("Z1ITEM_TEXT", {"TEXT": "fragile"})])
ORDER = [("Z1HEAD", {"ORDER_ID": "4711", "CURRENCY": "EUR", "ORDER_DATE": "20270103"}), ITEM]


def send(caller, tables):
    caller.invoke("IDOC_INBOUND_ASYNCHRONOUS", **tables)


def test_an_idoc_type_is_described_segment_by_segment_and_field_by_field(caller):
    result = caller.invoke("IDOCTYPE_READ_COMPLETE", PI_IDOCTYP="ZQF_MATMAS01")
    tree = [
        (s["SEGMENTTYP"], s["PARSEG"], s["HLEVEL"], s["MUSTFL"], s["OCCMIN"], s["OCCMAX"])
        for s in result["PT_SEGMENTS"]
    ]
    assert tree == [
        ("Z1MATERIAL", "", "02", "X", "0000000001", "0000000001"),
        ("Z1MATERIAL_TEXT", "Z1MATERIAL", "03", "", "0000000000", "0000000099"),
        ("Z1PLANT", "Z1MATERIAL", "03", "", "0000000000", "0000009999"),
        ("Z1STORAGE", "Z1PLANT", "04", "", "0000000000", "0000000999"),
    ]
    storage = [f for f in result["PT_FIELDS"] if f["SEGMENTTYP"] == "Z1STORAGE"]
    assert [(f["FIELDNAME"], f["EXTLEN"], f["BYTE_FIRST"], f["BYTE_LAST"]) for f in storage] == [
        ("LGORT", "000004", "000001", "000004"),
        ("LABST", "000017", "000005", "000021"),
    ]
    fields = caller.invoke("SEGMENT_READ_COMPLETE", PI_SEGTYP="Z1STORAGE")
    assert fields["PT_FIELDS"] == storage
    assert fields["PE_SEGDEF"] == "Z2STORAGE000"


@pytest.mark.parametrize(
    ("function", "arguments", "key"),
    [
        ("IDOCTYPE_READ_COMPLETE", {"PI_IDOCTYP": "ZQF_NOPE01"}, "OBJECT_UNKNOWN"),
        ("IDOCTYPE_READ_COMPLETE", {"PI_IDOCTYP": "ZQF_ORDERS01", "PI_CIMTYP": "ZQF_EXT"}, "OBJECT_UNKNOWN"),
        ("SEGMENT_READ_COMPLETE", {"PI_SEGTYP": "Z1NOPE"}, "SEGMENT_UNKNOWN"),
    ],
)
def test_unknown_types_and_segments_are_abap_exceptions(caller, function, arguments, key):
    with pytest.raises(quillfen.AbapApplicationError) as raised:
        caller.invoke(function, **arguments)
    assert raised.value.key == key


def test_a_valid_idoc_is_posted_with_a_new_number_and_its_records_as_sent(sim, caller):
    tables = idoc_tables("ZQF_ORDERS01", [({"DOCNUM": "7"}, ORDER), ({"DOCNUM": "8"}, [ORDER[0], ITEM, ITEM])])
    # Data records belong to their IDoc by DOCNUM, wherever they are in the table: here they alternate.
    tables["IDOC_DATA_REC_40"].sort(key=lambda row: row["SEGNUM"])
    send(caller, tables)
    stored = sim.idocs()
    assert [d["status"] for d in stored] == ["53", "53"]
    assert len({d["docnum"] for d in stored} | {"7", "8"}) == 4
    assert all(d["control"]["DOCNUM"] == d["docnum"] and d["control"]["STATUS"] == "53" for d in stored)
    first = [(s["segnum"], s["segnam"], s["psgnum"], s["hlevel"], s["sdata"]) for s in stored[0]["segments"]]
    assert first == [
        (1, "Z1HEAD", 0, 2, "4711      EUR  20270103"),
        (2, "Z1ITEM", 0, 2, "10    M-01              5"),
        (3, "Z1ITEM_TEXT", 2, 3, "fragile"),
    ]
    assert [s["psgnum"] for s in stored[1]["segments"]] == [0, 0, 2, 0, 4]
    sim.reset()
    assert sim.idocs() == []


def renumbered(rows, row, field, value):
    rows = copy.deepcopy(rows)
    rows[row][field] = value
    return rows


MALFORMED = [
    (
        "unknown segment",
        [ORDER[0], ("Z1ITEM", {}), ("Z1HEAD", {})],
        lambda r: renumbered(r, 2, "SEGNAM", "Z1NOPE"),
        "Z1NOPE (SEGNUM 000003): not a segment of IDoc type ZQF_ORDERS01",
    ),
    (
        "wrong parent",
        [ORDER[0], ("Z1ITEM_TEXT", {"TEXT": "x"}), ITEM],
        None,
        "Z1ITEM_TEXT (SEGNUM 000002): its parent segment Z1ITEM does not come before it",
    ),
    (
        "too many occurrences",
        [ORDER[0], ("Z1ITEM", {}, [("Z1ITEM_TEXT", {})] * 10)],
        None,
        "Z1ITEM_TEXT (SEGNUM 000012): more than 9 Z1ITEM_TEXT under Z1ITEM (SEGNUM 000002)",
    ),
    ("missing mandatory segment", [ITEM], None, "segment Z1HEAD is mandatory (at least 1) and missing at the top"),
    ("a mandatory segment after the end", [ORDER[0]], None, "segment Z1ITEM is mandatory"),
    ("out of order", [ITEM, ORDER[0]], None, "Z1HEAD (SEGNUM 000003): comes after Z1ITEM"),
    (
        "PSGNUM not the parent's",
        ORDER,
        lambda r: renumbered(r, 2, "PSGNUM", "000001"),
        "PSGNUM 000001 is not its parent's SEGNUM 000002",
    ),
    ("HLEVEL not the level", ORDER, lambda r: renumbered(r, 1, "HLEVEL", "01"), "HLEVEL 01 is not its level 02"),
    ("SEGNUM not in order", ORDER, lambda r: renumbered(r, 1, "SEGNUM", "000005"), "SEGNUM must be 000002"),
    (
        "SDATA past the segment",
        ORDER,
        lambda r: renumbered(r, 0, "SDATA", "4711".ljust(23) + "X"),
        "Z1HEAD (SEGNUM 000001): SDATA has 24 characters, past the segment's 23",
    ),
    # A character outside the BMP takes two of SDATA's UTF-16 units: 69 + 2 is past TEXT's 70.
    (
        "a surrogate pair past the field",
        [ORDER[0], ("Z1ITEM", {})],
        lambda r: [
            *r,
            {
                "SEGNAM": "Z1ITEM_TEXT",
                "DOCNUM": "1",
                "SEGNUM": "000003",
                "PSGNUM": "000002",
                "HLEVEL": "03",
                "SDATA": "x" * 69 + "\U0001f600",
            },
        ],
        "SDATA has 71 characters, past the segment's 70",
    ),
]


@pytest.mark.parametrize(("tree", "change", "message"), [case[1:] for case in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_a_malformed_idoc_is_stored_with_status_51_and_what_is_wrong(sim, caller, tree, change, message):
    tables = idoc_tables("ZQF_ORDERS01", [({}, tree)])
    if change is not None:
        tables["IDOC_DATA_REC_40"] = change(tables["IDOC_DATA_REC_40"])
    send(caller, tables)
    (stored,) = sim.idocs()
    assert stored["status"] == "51"
    assert message in stored["message"]
    assert [s["segnam"] for s in stored["segments"]] == [r["SEGNAM"] for r in tables["IDOC_DATA_REC_40"]]


@pytest.mark.parametrize(
    ("control", "message"),
    [
        ({"TABNAME": "EDI_DC"}, "TABNAME is 'EDI_DC', not EDI_DC40"),
        ({"DIRECT": "1"}, "inbound (2)"),
        ({"MANDT": "800"}, "client 800 is not the client 001"),
        ({"MESTYP": "ZQF_NOPE"}, "message type 'ZQF_NOPE' is unknown"),
        ({"MESTYP": "ZQF_MATMAS"}, "message type ZQF_MATMAS is not assigned to basic type ZQF_ORDERS01"),
        ({"CIMTYP": "ZQF_EXT"}, "extension 'ZQF_EXT' is unknown"),
        ({"SNDPRN": "STRANGER"}, "no partner profile for the sender LS STRANGER"),
        ({"SNDPOR": "OTHER"}, "sender port 'OTHER' is not the port QUILLFEN"),
        ({"RCVPRN": "OTHERCLNT"}, "the receiver LS OTHERCLNT is not this system (LS SIMCLNT001)"),
        ({"RCVPOR": "SAPXYZ"}, "receiver port 'SAPXYZ' is not this system's port SAPSIM"),
    ],
)
def test_a_control_record_that_does_not_fit_the_system_gives_status_51(sim, caller, control, message):
    send(caller, idoc_tables("ZQF_ORDERS01", [(control, ORDER)]))
    (stored,) = sim.idocs()
    assert stored["status"] == "51"
    assert message in stored["message"]


@pytest.mark.parametrize("change", ["two IDocs with one DOCNUM", "a data record of no IDoc"])
def test_records_that_belong_to_no_single_idoc_end_the_call_and_store_nothing(sim, caller, change):
    tables = idoc_tables("ZQF_ORDERS01", [({}, ORDER), ({}, ORDER)])
    if change == "two IDocs with one DOCNUM":
        tables["IDOC_CONTROL_REC_40"][1]["DOCNUM"] = "1"
    else:
        tables["IDOC_DATA_REC_40"][-1]["DOCNUM"] = "9"
    with pytest.raises(quillfen.AbapRuntimeError):
        send(caller, tables)
    assert sim.idocs() == []


def test_sdata_positions_count_utf16_units(sim, caller):
    item = ("Z1ITEM", {"POSITION": "10", "MATERIAL": "日本\U0001f600", "QUANTITY": "5"})
    tables = idoc_tables("ZQF_ORDERS01", [({}, [ORDER[0], item])])
    send(caller, tables)
    (stored,) = sim.idocs()
    assert stored["status"] == "53", stored["message"]
    # QUANTITY starts at unit 25: after 6 of POSITION and 18 of MATERIAL, of which the emoji takes two.
    assert stored["segments"][1]["sdata"] == "10    日本\U0001f600" + " " * 14 + "5"


def idoc_system(change):
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    change(system["idoc"])
    return system


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (
            lambda s: s["types"]["ZQF_ORDERS01"]["segments"].reverse(),
            "idoc.types.ZQF_ORDERS01.segments[0].parent: parent 'Z1ITEM' is not the segment before",
        ),
        (
            lambda s: s["segments"]["Z1ITEM_TEXT"]["fields"].append({"name": "MORE", "length": 931}),
            "idoc.segments.Z1ITEM_TEXT.fields[1]: the fields end at 1001, past SDATA's 1000 characters",
        ),
        (
            lambda s: s["types"]["ZQF_ORDERS01"]["segments"][2].update(min=1),
            "idoc.types.ZQF_ORDERS01.segments[2]: a mandatory segment has a 'min' of at least 1",
        ),
        (
            lambda s: s["message_types"].update(ZQF_X=["ZQF_NOPE01"]),
            "idoc.message_types.ZQF_X: no IDoc type 'ZQF_NOPE01' in idoc.types",
        ),
        (
            lambda s: s["types"]["ZQF_ORDERS01"]["segments"][0].update(segment="Z1NOPE"),
            "idoc.types.ZQF_ORDERS01.segments[0].segment: no segment type 'Z1NOPE'",
        ),
    ],
)
def test_the_system_document_refuses_idoc_definitions_that_cannot_be(sim, change, message):
    with pytest.raises(SimulatorError) as raised:
        sim.load(idoc_system(change))
    assert message in str(raised.value)


CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import quillfen
from rfcsim import idoc_tables
connection = quillfen.Quillfen(user="DEVELOPER", passwd="developer", ashost="localhost", sysnr="00")
caller = quillfen.SapFunctionCaller(connection)
caller.invoke("IDOC_INBOUND_ASYNCHRONOUS", **idoc_tables("ZQF_ORDERS01", [({}, json.loads(sys.argv[2]))]))
"""


def test_processes_that_share_the_idoc_file_share_the_stored_idocs_and_their_numbers(sim, caller, tmp_path):
    path = tmp_path / "idocs.json"
    sim.keep_idocs(path)
    send(caller, idoc_tables("ZQF_ORDERS01", [({}, ORDER)]))
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(ROOT / "rfcsim" / "python"), json.dumps([ORDER[0], ("Z1ITEM", {})])],
        env={**os.environ, "RFCSIM_IDOC_FILE": str(path)},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    stored = sim.idocs()
    assert [(d["docnum"], d["status"], len(d["segments"])) for d in stored] == [
        ("0000000000100001", "53", 3),
        ("0000000000100002", "53", 2),
    ]
    sim.keep_idocs(None)
    assert sim.idocs() == []
    sim.keep_idocs(path)
    assert len(sim.idocs()) == 2
