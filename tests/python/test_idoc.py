"""IDocs built, checked and converted by the type the simulated system describes.

The records the module numbers are held against rfcsim.idoc_tables, which lays out the same
tree from the system document on its own, and against what the system's inbound processing
stores of them."""

import json

import pytest

import quillfen
from quillfen import cli, idoc
from rfcsim import idoc_tables

SENDER = idoc.Partner(port="QUILLFEN", type="LS", number="PYCLIENT")
RECEIVER = idoc.Partner(port="SAPSIM", type="LS", number="SIMCLNT001")
# CJK in the middle of a segment, a character outside the BMP (two UTF-16 units) before a field.
MATERIAL_TREE = [
    (
        "Z1MATERIAL",
        {"MATNR": "M-\U0001f600-1", "MTART": "FERT", "MEINS": "ST", "BRGEW": "1.5"},
        [
            ("Z1MATERIAL_TEXT", {"SPRAS": "J", "MAKTX": "ボルト M8 \U00020b9f"}),
            ("Z1MATERIAL_TEXT", {"SPRAS": "E", "MAKTX": "Bolt M8"}),
            ("Z1PLANT", {"WERKS": "1000"}, [("Z1STORAGE", {"LGORT": "0001", "LABST": "12"}), ("Z1STORAGE", {})]),
            ("Z1PLANT", {"WERKS": "2000", "DISMM": "PD"}),
        ],
    )
]


@pytest.fixture(autouse=True)
def fresh_types():
    idoc.IDocType.forget()
    yield
    idoc.IDocType.forget()


@pytest.fixture
def orders(caller):
    return idoc.IDocType.read(caller, "ZQF_ORDERS01")


@pytest.fixture
def matmas(caller):
    return idoc.IDocType.read(caller, "ZQF_MATMAS01")


def build(idoc_type, message_type, tree):
    doc = idoc_type.new(message_type=message_type, sender=SENDER, receiver=RECEIVER)

    def add(node, segment):
        name, values, children = (*segment, [])[:3]
        added = node.add(name, **values)
        for child in children:
            add(added, child)

    for segment in tree:
        add(doc, segment)
    return doc


def test_the_type_is_read_from_the_system_once_per_system(sim, caller, conn):
    orders = idoc.IDocType.read(caller, "ZQF_ORDERS01")
    assert [(s.name, s.parent, s.mandatory, s.min, s.max, s.level) for s in orders.segments] == [
        ("Z1HEAD", None, True, 1, 1, 2),
        ("Z1ITEM", None, True, 1, 9999, 2),
        ("Z1ITEM_TEXT", "Z1ITEM", False, 0, 9, 3),
    ]
    assert [(f.name, f.length, f.offset) for f in orders.segment("Z1ITEM").fields] == [
        ("POSITION", 6, 0),
        ("MATERIAL", 18, 6),
        ("QUANTITY", 15, 24),
    ]
    invokes = sim.calls("RfcInvoke")
    assert idoc.IDocType.read(caller, "ZQF_ORDERS01") is orders
    assert idoc.IDocType.read(conn, "ZQF_ORDERS01") is orders
    assert sim.calls("RfcInvoke") == invokes
    with pytest.raises(quillfen.AbapApplicationError) as raised:
        idoc.IDocType.read(caller, "ZQF_NOPE01")
    assert raised.value.key == "OBJECT_UNKNOWN"


def test_add_places_segments_in_the_types_order_and_refuses_a_wrong_parent(orders):
    doc = orders.new(message_type="ZQF_ORDERS", sender=SENDER, receiver=RECEIVER)
    first = doc.add("Z1ITEM", POSITION="10")
    second = doc.add("Z1ITEM", POSITION="20")
    head = doc.add("Z1HEAD", ORDER_ID="4711")
    assert doc.children == [head, first, second]
    assert [s.name for s in doc.segments()] == ["Z1HEAD", "Z1ITEM", "Z1ITEM"]
    with pytest.raises(idoc.IDocError, match="Z1ITEM_TEXT cannot be added at the top: it belongs under Z1ITEM"):
        doc.add("Z1ITEM_TEXT", TEXT="x")
    with pytest.raises(idoc.IDocError, match="Z1HEAD cannot be added under Z1ITEM"):
        first.add("Z1HEAD")
    with pytest.raises(idoc.IDocError, match="Z1NOPE is not a segment of IDoc type ZQF_ORDERS01"):
        doc.add("Z1NOPE")
    assert doc.children == [head, first, second]


@pytest.mark.parametrize(
    ("value", "refused"),
    [
        ("x" * 70, False),
        ("x" * 71, True),
        ("日" * 70, False),  # CJK: one unit each
        ("x" * 68 + "\U0001f600", False),  # a surrogate pair: two units
        ("x" * 69 + "\U0001f600", True),
        ("x" * 70 + "   ", False),  # trailing blanks are SDATA's padding, not text
    ],
)
def test_a_field_longer_than_its_length_in_utf16_units_is_refused_never_cut(orders, value, refused):
    item = orders.new(message_type="ZQF_ORDERS").add("Z1ITEM")
    text = item.add("Z1ITEM_TEXT")
    if not refused:
        text.TEXT = value
        assert value.rstrip(" ") == text.TEXT
        return
    with pytest.raises(idoc.IDocError) as raised:
        text.TEXT = value
    assert "Z1ITEM_TEXT-TEXT" in str(raised.value)
    assert "longer than the field's 70" in str(raised.value)
    assert (raised.value.segment, raised.value.field) == ("Z1ITEM_TEXT", "TEXT")
    assert text.TEXT == ""
    with pytest.raises(idoc.IDocError):
        item.add("Z1ITEM_TEXT", TEXT=value)
    assert len(item.children) == 1


def test_fields_are_read_and_set_by_name_only(orders):
    head = orders.new(message_type="ZQF_ORDERS").add("Z1HEAD", ORDER_ID="4711")
    assert (head.ORDER_ID, head["CURRENCY"]) == ("4711", "")
    with pytest.raises(AttributeError, match="Z1HEAD has no field NOPE"):
        _ = head.NOPE
    with pytest.raises(idoc.IDocError, match="Z1HEAD has no field NOPE"):
        head.NOPE = "x"
    with pytest.raises(TypeError):
        head.ORDER_ID = 4711


def malformed(orders, segments):
    return idoc.IDoc.from_dict({"control": {"MESTYP": "ZQF_ORDERS"}, "segments": segments}, orders)


HEAD = {"segment": "Z1HEAD", "fields": {"ORDER_ID": "1"}}
ITEM = {"segment": "Z1ITEM", "fields": {"POSITION": "10"}}
MALFORMED = [
    (
        "wrong parent",
        [HEAD, {"segment": "Z1ITEM_TEXT"}, ITEM],
        "Z1ITEM_TEXT is at the top, but it belongs under Z1ITEM",
    ),
    ("too many", [HEAD, {**ITEM, "children": [{"segment": "Z1ITEM_TEXT"}] * 10}], "more than 9 times under Z1ITEM"),
    ("missing mandatory", [ITEM], "Z1HEAD is mandatory (at least 1) and missing at the top"),
    ("once only", [HEAD, HEAD, ITEM], "Z1HEAD occurs more than 1 times at the top"),
    ("out of order", [ITEM, HEAD], "Z1HEAD comes after Z1ITEM at the top, against the type's order"),
]


@pytest.mark.parametrize(("segments", "message"), [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_validate_names_the_segment_that_the_type_does_not_allow(orders, segments, message):
    doc = malformed(orders, segments)
    with pytest.raises(idoc.IDocError) as raised:
        doc.validate()
    assert message in str(raised.value)
    assert f"segment {raised.value.segment} " in str(raised.value)


def test_a_hand_made_type_whose_fields_pass_sdata_is_refused():
    fields = (idoc.SegmentField("A", 600, 0), idoc.SegmentField("B", 401, 600))
    with pytest.raises(idoc.IDocError, match="Z1BIG: its fields end at 1001, past SDATA's 1000"):
        idoc.SegmentType("Z1BIG", None, True, 1, 1, 2, fields)


def test_records_are_numbered_as_the_type_lays_them_out(sim, caller, matmas):
    doc = build(matmas, "ZQF_MATMAS", MATERIAL_TREE)
    doc.validate()
    control, rows = doc.records(docnum="1")
    expected = idoc_tables("ZQF_MATMAS01", [({}, MATERIAL_TREE)])["IDOC_DATA_REC_40"]
    assert rows == expected
    assert [(r["SEGNUM"], r["PSGNUM"], r["HLEVEL"]) for r in rows][3:6] == [
        ("000004", "000001", "03"),
        ("000005", "000004", "04"),
        ("000006", "000004", "04"),
    ]
    caller.invoke("IDOC_INBOUND_ASYNCHRONOUS", IDOC_CONTROL_REC_40=[control], IDOC_DATA_REC_40=rows)
    (stored,) = sim.idocs()
    assert (stored["status"], stored["message"]) == ("53", "Application document posted")
    received = idoc.IDoc.from_records(
        matmas,
        stored["control"],
        [
            {"SEGNAM": s["segnam"], "SEGNUM": s["segnum"], "PSGNUM": s["psgnum"], "SDATA": s["sdata"]}
            for s in stored["segments"]
        ],
    )
    assert received.children == doc.children
    assert stored["docnum"] == received.control.DOCNUM
    assert received.segments("Z1MATERIAL_TEXT")[0].MAKTX == "ボルト M8 \U00020b9f"


def test_sdata_that_cuts_a_surrogate_pair_or_passes_the_segment_is_refused(orders):
    segment = orders.segment("Z1ITEM")
    # MATERIAL ends at unit 24; a pair that starts at unit 23 reaches into QUANTITY.
    with pytest.raises(idoc.IDocError, match="Z1ITEM-MATERIAL: a character is cut"):
        idoc.Segment.from_sdata(orders, segment, " " * 23 + "\U0001f600")
    with pytest.raises(idoc.IDocError, match="SDATA has 40 characters, past its 39"):
        idoc.Segment.from_sdata(orders, segment, "x" * 40)


def test_xml_is_sap_idoc_xml_and_reads_back_to_the_same_idoc(caller, matmas):
    doc = build(matmas, "ZQF_MATMAS", MATERIAL_TREE)
    doc.control.DOCNUM = "0000000000000042"
    text = doc.to_xml()
    root = idoc._parse(text)
    assert root.tag == "ZQF_MATMAS01"
    (element,) = root
    assert (element.tag, element.attrib) == ("IDOC", {"BEGIN": "1"})
    assert (element[0].tag, element[0].attrib, element[0].findtext("DOCNUM")) == (
        "EDI_DC40",
        {"SEGMENT": "1"},
        "0000000000000042",
    )
    material = element[1]
    assert (material.tag, material.attrib, material.findtext("MATNR")) == (
        "Z1MATERIAL",
        {"SEGMENT": "1"},
        "M-\U0001f600-1",
    )
    assert [child.tag for child in material if "SEGMENT" in child.attrib] == [
        "Z1MATERIAL_TEXT",
        "Z1MATERIAL_TEXT",
        "Z1PLANT",
        "Z1PLANT",
    ]
    assert idoc.IDoc.from_xml(text, matmas) == doc
    assert idoc.IDoc.from_xml(text.encode("utf-8"), caller=caller) == doc
    assert idoc.IDoc.from_dict(json.loads(json.dumps(doc.to_dict())), matmas) == doc
    two = idoc.to_xml([doc, doc])
    assert idoc.read_xml(two, matmas) == [doc, doc]
    with pytest.raises(idoc.IDocError, match="holds 2 IDocs, not one"):
        idoc.IDoc.from_xml(two, matmas)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ('<?xml version="1.0"?><!DOCTYPE a [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;">]><ZQF_ORDERS01/>', "no DTD"),
        ("<ZQF_ORDERS01><IDOC BEGIN='1'>", "not well-formed XML"),
        ("<ZQF_MATMAS01/>", "the document's root is ZQF_MATMAS01, not the IDoc type ZQF_ORDERS01"),
        ("<ZQF_ORDERS01><IDOC BEGIN='1'><Z1HEAD SEGMENT='1'/></IDOC></ZQF_ORDERS01>", "starts with its control record"),
        (
            "<ZQF_ORDERS01><IDOC BEGIN='1'><EDI_DC40 SEGMENT='1'/><Z1HEAD SEGMENT='1'><ORDER_ID>12345678901</ORDER_ID>"
            "</Z1HEAD></IDOC></ZQF_ORDERS01>",
            "Z1HEAD-ORDER_ID: 11 characters are longer than the field's 10",
        ),
    ],
)
def test_xml_that_is_no_idoc_of_the_type_is_refused(orders, text, message):
    with pytest.raises(idoc.IDocError) as raised:
        idoc.read_xml(text, orders)
    assert message in str(raised.value)


def test_to_arrow_gives_a_table_per_segment_type_with_the_numbers_beside_the_fields(matmas):
    first = build(matmas, "ZQF_MATMAS", MATERIAL_TREE)
    first.control.DOCNUM = "1"
    second = build(matmas, "ZQF_MATMAS", [("Z1MATERIAL", {"MATNR": "M-2"})])
    second.control.DOCNUM = "2"
    tables = idoc.to_arrow([first, second])
    assert set(tables) == {"EDI_DC40", "Z1MATERIAL", "Z1MATERIAL_TEXT", "Z1PLANT", "Z1STORAGE"}
    assert tables["Z1STORAGE"].column_names == ["DOCNUM", "SEGNUM", "PSGNUM", "LGORT", "LABST"]
    assert tables["Z1STORAGE"].to_pylist() == [
        {"DOCNUM": "1", "SEGNUM": 5, "PSGNUM": 4, "LGORT": "0001", "LABST": "12"},
        {"DOCNUM": "1", "SEGNUM": 6, "PSGNUM": 4, "LGORT": "", "LABST": ""},
    ]
    assert tables["Z1MATERIAL"].column("MATNR").to_pylist() == ["M-\U0001f600-1", "M-2"]
    assert tables["EDI_DC40"].column("DOCNUM").to_pylist() == ["1", "2"]


def test_the_command_line_shows_the_segment_tree(sim, monkeypatch, capsys):
    for name, value in {"USER": "DEVELOPER", "PASSWD": "developer", "ASHOST": "localhost", "SYSNR": "00"}.items():
        monkeypatch.setenv("SAP_" + name, value)
    assert cli.main(["idoc-type", "ZQF_MATMAS01"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[2].split() == ["Z1MATERIAL", "mandatory", "1..1", "02", "Material", "master:", "general", "data"]
    assert "      LGORT" in "\n".join(lines)
    assert [line.split()[:3] for line in lines if "Z1STORAGE" in line] == [["Z1STORAGE", "0..999", "04"]]
    assert cli.main(["idoc-type", "ZQF_ORDERS01", "--json"]) == 0
    described = json.loads(capsys.readouterr().out)
    assert [s["name"] for s in described["segments"]] == ["Z1HEAD", "Z1ITEM", "Z1ITEM_TEXT"]
    assert described["segments"][2]["fields"][0] == {
        "name": "TEXT",
        "length": 70,
        "offset": 0,
        "text": "Text line",
        "datatype": "CHAR",
    }
    assert cli.main(["idoc-type", "ZQF_NOPE01"]) == 1
    assert "OBJECT_UNKNOWN: Basic type ZQF_NOPE01 is unknown" in capsys.readouterr().err
