"""A server that receives IDocs: ABAP's IDOC_INBOUND_ASYNCHRONOUS decoded into IDocs by the
types the repository describes, and handed to the handler of each message type."""

import threading

import pytest

import quillfen
from quillfen import idoc
from rfcsim import SystemFailure, idoc_tables

PROGRAM = "QUILLFEN_IDOC"
ORDER = [
    ("Z1HEAD", {"ORDER_ID": "4711", "CURRENCY": "EUR"}),
    ("Z1ITEM", {"POSITION": "10", "MATERIAL": "ボルト\U0001f600", "QUANTITY": "5"}, [("Z1ITEM_TEXT", {"TEXT": "x"})]),
    ("Z1ITEM", {"POSITION": "20"}),
]
MATERIAL = [("Z1MATERIAL", {"MATNR": "M-1"}, [("Z1PLANT", {"WERKS": "1000"}, [("Z1STORAGE", {"LGORT": "0001"})])])]


@pytest.fixture
def server(sim, conn):
    idoc.IDocType.forget()
    made = quillfen.Server(program_id=PROGRAM, gwhost="localhost", gwserv="sapgw00", repository=conn)
    yield made
    made.stop(timeout=0)
    idoc.IDocType.forget()
    assert sim.live("registration") == 0


def start(sim, server):
    server.start()
    sim.wait_listening(PROGRAM)


def send(sim, *idocs, **tables):
    """ABAP sends IDocs of (type, control, tree) in one call."""
    built = {"IDOC_CONTROL_REC_40": [], "IDOC_DATA_REC_40": []}
    for number, (idoc_type, control, tree) in enumerate(idocs, start=1):
        one = idoc_tables(idoc_type, [({"DOCNUM": f"{number:016d}", "CREDAT": "20270103", **control}, tree)])
        for name, rows in one.items():
            built[name].extend(rows)
    built.update(tables)
    sim.wait_listening(PROGRAM)
    return sim.call_function(PROGRAM, "IDOC_INBOUND_ASYNCHRONOUS", imports=built)


def expected(conn, idoc_type, tree):
    """The IDoc the module builds of the tree, to compare the received one with."""
    built = idoc.IDocType.read(conn, idoc_type).new(message_type="")
    for name, values, *children in tree:
        segment = built.add(name, **values)
        stack = [(segment, children[0] if children else [])]
        while stack:
            parent, nodes = stack.pop()
            for child_name, child_values, *grandchildren in nodes:
                stack.append((parent.add(child_name, **child_values), grandchildren[0] if grandchildren else []))
    return built.children


def test_each_message_type_goes_to_its_handler_decoded_by_the_repositorys_type(sim, conn, server):
    received = {}

    @server.idocs("ZQF_ORDERS")
    def orders(docs, context):
        received["ZQF_ORDERS"] = (docs, context.function)

    @server.idocs("ZQF_MATMAS")
    def materials(docs):
        received["ZQF_MATMAS"] = docs

    start(sim, server)
    send(sim, ("ZQF_ORDERS01", {}, ORDER), ("ZQF_MATMAS01", {}, MATERIAL), ("ZQF_ORDERS01", {}, ORDER[:2]))
    docs, function = received["ZQF_ORDERS"]
    assert function == "IDOC_INBOUND_ASYNCHRONOUS"
    assert [d.control.DOCNUM for d in docs] == ["0000000000000001", "0000000000000003"]
    assert (docs[0].control.SNDPRN, docs[0].control.CREDAT, docs[0].type.name) == (
        "PYCLIENT",
        "20270103",
        "ZQF_ORDERS01",
    )
    assert docs[0].children == expected(conn, "ZQF_ORDERS01", ORDER)
    assert docs[1].children == expected(conn, "ZQF_ORDERS01", ORDER[:2])
    assert docs[0].segments("Z1ITEM")[0].MATERIAL == "ボルト\U0001f600"
    (material,) = received["ZQF_MATMAS"]
    assert material.segments("Z1STORAGE")[0].LGORT == "0001"
    # The types were read once: the next IDocs cost the repository nothing.
    invokes = sim.calls("RfcInvoke")
    send(sim, ("ZQF_ORDERS01", {}, ORDER))
    assert sim.calls("RfcInvoke") == invokes


@pytest.mark.parametrize(
    ("idocs", "tables", "message"),
    [
        (
            [("ZQF_ORDERS01", {"IDOCTYP": "ZQF_NOPE01"}, ORDER)],
            {},
            "IDoc type ZQF_NOPE01 could not be read from the repository: OBJECT_UNKNOWN",
        ),
        (
            [("ZQF_ORDERS01", {}, ORDER), ("ZQF_MATMAS01", {}, MATERIAL)],
            {},
            "no handler for IDocs of message type ZQF_MATMAS",
        ),
        (
            [("ZQF_ORDERS01", {}, ORDER)],
            {"IDOC_DATA_REC_40": [{"SEGNAM": "Z1NOPE", "DOCNUM": "0000000000000001", "SEGNUM": "000001"}]},
            "Z1NOPE is not a segment of IDoc type ZQF_ORDERS01",
        ),
        ([("ZQF_ORDERS01", {}, ORDER)], {"IDOC_DATA_REC_40": []}, "raised by the handler"),
    ],
    ids=["unknown type", "message type without handler", "unknown segment", "handler raises"],
)
def test_a_call_whose_idocs_cannot_all_be_handled_fails_whole(sim, server, idocs, tables, message):
    handled = []

    @server.idocs("ZQF_ORDERS")
    def orders(docs):
        if not any(doc.children for doc in docs):
            raise RuntimeError("raised by the handler")
        handled.append(docs)

    start(sim, server)
    with pytest.raises(SystemFailure, match=message):
        send(sim, *idocs, **tables)
    assert handled == []


def test_a_server_without_repository_cannot_receive_idocs(sim):
    server = quillfen.Server(program_id=PROGRAM, gwhost="localhost", gwserv="sapgw00")
    with pytest.raises(ValueError, match="needs a repository"):
        server.idocs("ZQF_ORDERS")(lambda docs: None)


def test_idocs_arrive_in_parallel_workers_with_one_type_read(sim, conn, server):
    received = []
    lock = threading.Lock()

    @server.idocs("ZQF_ORDERS")
    def orders(docs):
        with lock:
            received.extend(docs)

    server.start(3)
    sim.wait_listening(PROGRAM, 3)
    threads = [threading.Thread(target=send, args=(sim, ("ZQF_ORDERS01", {}, ORDER))) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(received) == 6
    assert all(doc.children == received[0].children for doc in received)


TID = "0A00000112345678ABCDEF01"


def test_idocs_sent_as_a_luw_reach_the_handler_and_a_failing_handler_fails_the_luw(sim, conn, server):
    received = []
    failing = [True]

    @server.idocs("ZQF_ORDERS")
    def orders(docs, context):
        if failing[0]:
            raise RuntimeError("the order database is down")
        received.append((docs, context.call_type))

    start(sim, server)
    tables = idoc_tables("ZQF_ORDERS01", [({}, ORDER), ({}, ORDER[:2])])
    outcome = sim.send_luw(PROGRAM, TID, [("IDOC_INBOUND_ASYNCHRONOUS", tables)])
    assert "the order database is down" in outcome["system_failure"]
    assert received == []
    # SM58 sends the LUW again, with the same TID.
    failing[0] = False
    sim.wait_listening(PROGRAM)
    assert sim.send_luw(PROGRAM, TID, [("IDOC_INBOUND_ASYNCHRONOUS", tables)]) == {"ok": True}
    ((docs, call_type),) = received
    assert call_type == "transactional"
    assert [doc.children for doc in docs] == [
        expected(conn, "ZQF_ORDERS01", ORDER),
        expected(conn, "ZQF_ORDERS01", ORDER[:2]),
    ]
