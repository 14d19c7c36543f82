"""What the Spark and Ray sources share, in this process: the options of a read,
the logon of a worker, and a part's read, which leaves nothing open whatever
ends it."""

import subprocess
import sys

import pytest

import quillfen
import rfcsim
from conftest import LOGON, SECRET
from engines import sorted_table

pa = pytest.importorskip("pyarrow")
from quillfen import _distributed  # noqa: E402  needs pyarrow

SYSTEM = {"ashost": "localhost", "sysnr": "00"}


@pytest.mark.parametrize(
    ("options", "text"),
    [
        ({}, "option 'table' is missing"),
        ({"table": "SFLIGHT", "part": "2"}, "unknown option 'part'; the options are table, fields"),
        ({"table": "SFLIGHT", "parts": "0"}, "option 'parts' takes a whole number from 1, not '0'"),
        ({"table": "SFLIGHT", "parts": "four"}, "option 'parts' takes a whole number, not 'four'"),
        ({"table": "SFLIGHT", "invalid": "skip"}, "option 'invalid' must be one of raise, null, not 'skip'"),
        ({"table": "SFLIGHT", "Passwd": SECRET}, "option 'passwd' is refused: Spark shows a read's options"),
        ({"table": "SFLIGHT", "MYSAPSSO2": SECRET}, "option 'mysapsso2' is refused"),
    ],
)
def test_options_that_are_refused(options, text):
    with pytest.raises(ValueError, match="^" + text.replace("(", r"\(")) as raised:
        _distributed.read_spec(options, "Spark")
    assert SECRET not in str(raised.value)


def test_options_of_a_read():
    spec = _distributed.read_spec(
        {"TABLE": "SFLIGHT", "fields": " CARRID, PRICE ", "parts": "16", "Currency": "external", "dest": "PRD"}, "Spark"
    )
    assert (spec.table, spec.fields, spec.parts, spec.currency) == ("SFLIGHT", ("CARRID", "PRICE"), 16, "external")
    assert (spec.where, spec.batch_rows, spec.lossy, spec.invalid) == (None, 50_000, "refuse", "raise")
    assert spec.logon == (("dest", "PRD"),)


@pytest.mark.parametrize(
    ("options", "environ", "expected"),
    [
        # The options' values win; the rest, and the password, from SAP_<NAME>.
        (
            {**SYSTEM, "user": "A"},
            {"SAP_USER": "B", "SAP_CLIENT": "800", "SAP_PASSWD": "p"},
            {**SYSTEM, "user": "A", "client": "800", "passwd": "p"},
        ),
        # A destination may hold everything.
        ({"dest": "PRD"}, {}, {"dest": "PRD"}),
        # A ticket in place of user and password.
        (SYSTEM, {"SAP_MYSAPSSO2": "t"}, {**SYSTEM, "mysapsso2": "t"}),
    ],
)
def test_the_logon_of_a_worker(options, environ, expected):
    spec = _distributed.read_spec({"table": "T", **options}, "Ray")
    assert _distributed.logon_parameters(spec, environ) == expected


@pytest.mark.parametrize(
    ("options", "text"),
    [
        ({"user": "A"}, "no SAP system given"),
        ({**SYSTEM, "user": "A"}, r"no password on this process \(.*\): set SAP_PASSWD in the environment"),
    ],
)
def test_a_worker_without_what_it_needs_says_what_is_missing(options, text):
    spec = _distributed.read_spec({"table": "T", **options}, "Ray")
    with pytest.raises(ValueError, match=text):
        _distributed.logon_parameters(spec, {})


@pytest.fixture
def spec(monkeypatch):
    monkeypatch.setenv("SAP_PASSWD", LOGON["passwd"])
    return _distributed.read_spec({"table": "SFLIGHT", "batch_rows": 10, "parts": 3, **SYSTEM, "user": "DEVELOPER"}, "")


def test_a_part_read_to_its_end_or_stopped_early_leaves_no_connection_open(sim, spec):
    with quillfen.Quillfen(**LOGON) as connection:
        expected = quillfen.SapFunctionCaller(connection).read_table("SFLIGHT").to_arrow()
    parts = _distributed.plan_parts(spec)
    assert len(parts) == 3
    batches = [batch for part in parts for batch in _distributed.read_part(spec, part)]
    assert sorted_table(pa.Table.from_batches(batches)).equals(sorted_table(expected))
    assert sim.live("connection") == 0
    batches = _distributed.read_part(spec, parts[0])
    next(batches)
    assert sim.live("connection") == 1
    batches.close()
    assert sim.live("connection") == 0


def test_a_part_whose_read_fails_leaves_no_connection_open(sim, spec):
    (part,) = _distributed.plan_parts(_distributed.with_parts(spec, 1))
    sim.fail("RfcInvoke", nth=3, rc=rfcsim.RfcRc.COMMUNICATION_FAILURE)
    with pytest.raises(quillfen.CommunicationError, match="injected failure of RfcInvoke"):
        list(_distributed.read_part(spec, part))
    assert sim.live("connection") == 0


def test_importing_quillfen_needs_neither_engine():
    blocked = "import sys; sys.modules.update(pyspark=None, ray=None); import quillfen, quillfen._distributed"
    subprocess.run([sys.executable, "-c", blocked], check=True, timeout=60)
    with pytest.raises(subprocess.CalledProcessError):
        subprocess.run(
            [sys.executable, "-c", blocked + ", quillfen.spark"], check=True, timeout=60, capture_output=True
        )
