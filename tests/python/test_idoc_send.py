"""IDocs sent into SAP as one tRFC LUW, exactly once: what the simulated system's inbound
processing stores is what was built, and a failure or a killed sender at any point of the
protocol ends, after a resend, in each IDoc stored once."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

import quillfen
from conftest import LOGON
from quillfen import cli, idoc
from rfcsim import RfcRc

SENDER = idoc.Partner(port="QUILLFEN", type="LS", number="PYCLIENT")
RECEIVER = idoc.Partner(port="SAPSIM", type="LS", number="SIMCLNT001")


@pytest.fixture(autouse=True)
def fresh_types(sim):
    idoc.IDocType.forget()
    yield
    idoc.IDocType.forget()
    assert sim.live("transaction") == 0


@pytest.fixture
def store(tmp_path):
    return quillfen.LuwStore(tmp_path / "outbox.db")


def order(caller, items=2, text="fragile"):
    doc = idoc.IDocType.read(caller, "ZQF_ORDERS01").new(message_type="ZQF_ORDERS", sender=SENDER, receiver=RECEIVER)
    doc.add("Z1HEAD", ORDER_ID="4711", CURRENCY="EUR", ORDER_DATE="20270103")
    for number in range(items):
        item = doc.add("Z1ITEM", POSITION=f"{10 * (number + 1)}", MATERIAL="ボルト\U0001f600", QUANTITY="5")
        item.add("Z1ITEM_TEXT", TEXT=text)
    return doc


def material(caller):
    doc = idoc.IDocType.read(caller, "ZQF_MATMAS01").new(message_type="ZQF_MATMAS", sender=SENDER, receiver=RECEIVER)
    plant = doc.add("Z1MATERIAL", MATNR="M-1").add("Z1PLANT", WERKS="1000")
    plant.add("Z1STORAGE", LGORT="0001", LABST="12")
    return doc


def stored_records(stored):
    """The stand-in's stored segments in the form of IDoc.records()."""
    return [
        {
            "SEGNAM": s["segnam"],
            "DOCNUM": stored["control"]["DOCNUM"],
            "SEGNUM": f"{s['segnum']:06d}",
            "PSGNUM": f"{s['psgnum']:06d}",
            "HLEVEL": f"{s['hlevel']:02d}",
            "SDATA": s["sdata"],
        }
        for s in stored["segments"]
    ]


def test_idocs_sent_in_one_luw_are_stored_as_built(sim, caller, store):
    docs = [order(caller), material(caller), order(caller, items=1)]
    tid = caller.send_idocs(docs, store=store)
    (luw,) = sim.luws()
    assert (luw["id"], luw["functions"], luw["executions"], luw["confirmed"]) == (
        tid,
        ["IDOC_INBOUND_ASYNCHRONOUS"],
        1,
        True,
    )
    assert store.pending() == []
    stored = sim.idocs()
    assert [(s["status"], s["message"]) for s in stored] == [("53", "Application document posted")] * 3
    for doc, one in zip(docs, stored, strict=True):
        _, built = doc.records(docnum=one["docnum"])
        assert stored_records(one) == built
        control = doc.control
        assert ("EDI_DC40", "2", doc.type.name) == (control.TABNAME, control.DIRECT, control.IDOCTYP)
        assert len(control.CREDAT) == 8 and len(control.CRETIM) == 6
        assert one["control"]["CREDAT"] == control.CREDAT
        assert one["control"]["MESTYP"] == control.MESTYP
    assert [d.control.DOCNUM for d in docs] == ["0000000000000001", "0000000000000002", "0000000000000003"]


def from_dict(caller, segments, **control):
    orders = idoc.IDocType.read(caller, "ZQF_ORDERS01")
    base = order(caller).control.to_dict()
    return idoc.IDoc.from_dict({"control": {**base, **control}, "segments": segments}, orders)


HEAD = {"segment": "Z1HEAD", "fields": {"ORDER_ID": "1"}}
ITEM = {"segment": "Z1ITEM", "fields": {"POSITION": "10"}}
MALFORMED = {
    "wrong parent": ([HEAD, {"segment": "Z1ITEM_TEXT"}, ITEM], {}, "belongs under Z1ITEM"),
    "too many": ([HEAD, {**ITEM, "children": [{"segment": "Z1ITEM_TEXT"}] * 10}], {}, "more than 9 times"),
    "missing mandatory": ([ITEM], {}, "Z1HEAD is mandatory"),
    "out of order": ([ITEM, HEAD], {}, "against the type's order"),
    "no message type": ([HEAD, ITEM], {"MESTYP": ""}, "needs MESTYP"),
    "no receiver": ([HEAD, ITEM], {"RCVPRN": ""}, "needs RCVPRN"),
}


@pytest.mark.parametrize("case", MALFORMED)
def test_an_idoc_that_does_not_pass_sends_nothing_of_the_luw(sim, caller, store, case):
    segments, control, message = MALFORMED[case]
    good = order(caller)
    with pytest.raises(idoc.IDocError, match=message):
        caller.send_idocs([good, from_dict(caller, segments, **control)], store=store)
    assert (sim.luws(), sim.idocs(), store.pending()) == ([], [], [])
    assert good.control.DOCNUM == ""


def test_the_docnums_of_one_luw_differ(sim, caller, store):
    first, second = order(caller), order(caller)
    first.control.DOCNUM = second.control.DOCNUM = "7"
    with pytest.raises(idoc.IDocError, match="DOCNUMs of their own"):
        caller.send_idocs([first, second], store=store)
    second.control.DOCNUM = ""
    caller.send_idocs([first, second], store=store)
    assert [d.control.DOCNUM for d in (first, second)] == ["7", "0000000000000001"]
    assert [s["status"] for s in sim.idocs()] == ["53", "53"]


FAILURES = {
    "during submit": ("fail", "RfcSubmitTransaction"),
    "after the system ran it": ("fail_after", "RfcSubmitTransaction"),
    "before confirm": ("fail", "RfcConfirmTransactionID"),
}


@pytest.mark.parametrize("failure", FAILURES)
def test_a_failure_at_any_point_then_a_resend_stores_each_idoc_once(sim, conn, caller, store, failure):
    how, function = FAILURES[failure]
    getattr(sim, how)(function, 1, RfcRc.COMMUNICATION_FAILURE)
    docs = [order(caller), material(caller)]
    if function == "RfcConfirmTransactionID":
        with pytest.warns(quillfen.LuwWarning):
            caller.send_idocs(docs, store=store)
    else:
        with pytest.raises(quillfen.CommunicationError):
            caller.send_idocs(docs, store=store)
    conn.connect(**LOGON)
    (pending,) = store.pending()
    assert store.resend(caller).sent == [pending.id]
    assert [(luw["id"], luw["executions"]) for luw in sim.luws()] == [(pending.id, 1)]
    assert [s["segments"][0]["segnam"] for s in sim.idocs()] == ["Z1HEAD", "Z1MATERIAL"]


def test_a_luw_that_fails_in_the_system_keeps_none_of_its_idocs(sim, caller):
    with pytest.raises(quillfen.AbapRuntimeError, match="rolled back"), caller.transaction() as luw:
        control, data = order(caller).records("1")
        luw.call("IDOC_INBOUND_ASYNCHRONOUS", IDOC_CONTROL_REC_40=[{**control, "DIRECT": "2"}], IDOC_DATA_REC_40=data)
        luw.call("RFCSIM_RAISE")
    assert sim.idocs() == []
    assert sim.luws()[0]["executions"] == 0


CHILD = textwrap.dedent(
    """
    import os, signal, sys
    import quillfen
    from quillfen import idoc

    store = quillfen.LuwStore(sys.argv[1])
    connection = quillfen.Quillfen(user="DEVELOPER", passwd="developer", ashost="localhost", sysnr="00")
    caller = quillfen.SapFunctionCaller(connection)
    point = sys.argv[2]
    if point == "resend":
        print(store.resend(caller), flush=True)
        sys.exit(0)

    class Dying:
        # The caller, with the process killed at one point of the protocol.
        def __getattr__(self, name):
            method = getattr(caller, name)
            def step(*args, **kwargs):
                if (name, point) in (("_submit_luw", "before submit"), ("_confirm_luw", "before confirm")):
                    os.kill(os.getpid(), signal.SIGKILL)
                result = method(*args, **kwargs)
                if (name, point) == ("_submit_luw", "after submit"):
                    os.kill(os.getpid(), signal.SIGKILL)
                return result
            return step

    sender = idoc.Partner(port="QUILLFEN", type="LS", number="PYCLIENT")
    receiver = idoc.Partner(port="SAPSIM", type="LS", number="SIMCLNT001")
    docs = []
    for number in range(3):
        doc = idoc.IDocType.read(caller, "ZQF_ORDERS01").new("ZQF_ORDERS", sender, receiver)
        doc.add("Z1HEAD", ORDER_ID=str(number))
        doc.add("Z1ITEM", POSITION="10").add("Z1ITEM_TEXT", TEXT="\U0001f600")
        docs.append(doc)
    idoc.send_idocs(Dying(), docs, store=store)
    """
)


def run_child(system, store_path, point):
    env = {**os.environ, "RFCSIM_LUW_FILE": str(system[0]), "RFCSIM_IDOC_FILE": str(system[1])}
    return subprocess.run(
        [sys.executable, "-c", CHILD, str(store_path), point], env=env, capture_output=True, text=True, timeout=60
    )


@pytest.fixture
def shared_system(sim, tmp_path):
    """The simulated system's LUW records and IDocs in files that child processes share."""
    files = (tmp_path / "system-luws.json", tmp_path / "system-idocs.json")
    sim.keep_luws(files[0])
    sim.keep_idocs(files[1])
    yield files
    sim.keep_luws(None)
    sim.keep_idocs(None)


@pytest.mark.parametrize("point", ["before submit", "after submit", "before confirm"])
def test_a_sender_killed_at_each_point_then_a_new_process_resends_stores_each_idoc_once(
    sim, shared_system, tmp_path, point
):
    store_path = tmp_path / "outbox.db"
    killed = run_child(shared_system, store_path, point)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    (pending,) = quillfen.LuwStore(store_path).pending()
    resent = run_child(shared_system, store_path, "resend")
    assert resent.returncode == 0, resent.stderr
    assert [(luw["id"], luw["executions"], luw["confirmed"]) for luw in sim.luws()] == [(pending.id, 1, True)]
    stored = sim.idocs()
    assert sorted(s["segments"][0]["sdata"] for s in stored) == ["0", "1", "2"]
    assert {s["status"] for s in stored} == {"53"}
    assert quillfen.LuwStore(store_path).pending() == []


def test_the_command_line_sends_an_idoc_xml_file_exactly_once(sim, caller, tmp_path, monkeypatch, capsys):
    for name, value in {"USER": "DEVELOPER", "PASSWD": "developer", "ASHOST": "localhost", "SYSNR": "00"}.items():
        monkeypatch.setenv("SAP_" + name, value)
    path, store_path = tmp_path / "orders.xml", tmp_path / "outbox.db"
    path.write_text(idoc.to_xml([order(caller), order(caller, items=1)]), encoding="utf-8")
    assert cli.main(["send-idoc", str(path), "--store", str(store_path)]) == 0
    (luw,) = sim.luws()
    assert capsys.readouterr().out == (f"sent 2 IDocs (0000000000000001, 0000000000000002) in LUW {luw['id']}\n")
    assert [len(s["segments"]) for s in sim.idocs()] == [5, 3]
    assert quillfen.LuwStore(store_path).pending() == []

    broken = tmp_path / "broken.xml"
    broken.write_text(idoc.to_xml([from_dict(caller, [ITEM])]), encoding="utf-8")
    assert cli.main(["send-idoc", str(broken), "--store", str(store_path)]) == 1
    assert "IDocError: segment Z1HEAD is mandatory" in capsys.readouterr().err
    assert cli.main(["send-idoc", str(tmp_path / "none.xml"), "--store", str(store_path)]) == 1
    assert "none.xml: No such file or directory" in capsys.readouterr().err
    assert len(sim.luws()) == 1
