"""The README's examples run against the simulated system, as a new user would paste them.

Every Python block of README.md is either run here or named with the reason it is not; so is
every shell block that calls the command line. A block is known by its first line. What a
block leaves to the reader (a logon, a caller) is bound before it runs; where it names
something of a real landscape (a gateway host), the simulated system's name is put in.
"""

import datetime
import os
import re
import shlex
import subprocess
import sys

import pytest

import quillfen
from conftest import LOGON, ROOT

README = (ROOT / "README.md").read_text(encoding="utf-8")
BLOCKS = [(m.group(1), m.group(2)) for m in re.finditer(r"^```(\w*)\n(.*?)^```", README, re.S | re.M)]


def first_line(code):
    return code.split("\n", 1)[0]


# First line: (the names bound for the block, given a caller; (text in the README, text run instead)).
RUN = {
    "import quillfen": (lambda caller: {}, ()),
    "# BAPI_FLIGHT_GETDETAIL on a system with the flight data model; its copy on the simulated one:": (
        lambda caller: {"caller": caller, "datetime": datetime},
        (),
    ),
    "try:": (lambda caller: {"user": LOGON["user"], "password": LOGON["passwd"], "host": LOGON["ashost"]}, ()),
    "pool = quillfen.Pool(size=4, max_idle=300, **logon)": (lambda caller: {"logon": LOGON}, ()),
    'rows = caller.invoke("BAPI_FLIGHT_GETLIST", AIRLINE="LH", tables="arrow")["FLIGHT_LIST"]': (
        lambda caller: {"caller": caller, "polars": pytest.importorskip("polars")},
        (),
    ),
    "repository = quillfen.Quillfen(**logon)        # where the interfaces come from": (
        lambda caller: {"logon": LOGON},
        (
            ('gwhost="sapgw.example"', 'gwhost="localhost"'),
            ("server.serve(workers=4)", "server.start(workers=1); server.stop()"),
        ),
    ),
}
RUN['store = quillfen.LuwStore("outbox.db")          # durable: SQLite, one row per LUW'] = (
    lambda caller: {"caller": caller},
    (),
)
RUN["from quillfen import idoc"] = (lambda caller: {"caller": caller}, ())
NOT_RUN = {
    "from quillfen.spark import SapTableSource": "needs a Spark session and a destination PRD; test_spark.py reads so",
    "import ray": "needs a Ray runtime and a destination PRD; test_ray.py reads so",
    "# Ray: the job's runtime environment, from the driver's own": "starts a Ray runtime; test_ray.py does so",
    "class SapFunctionCaller:": "the methods' signatures",
    "stream = caller.read_table(table, fields=None, where=None, *, max_rows=None, batch_rows=50_000,": "a signature",
    "import quillfen\nfrom rfcsim import Simulator, RfcRc": "a system document left as {...}",
    'server = quillfen.Server(program_id="QUILLFEN_PY", gwhost=..., gwserv=..., repository=repository,': (
        "Z_RECEIVE_ORDER is a function of the reader's system (test_server_luws.py serves LUWs)"
    ),
    'server = quillfen.Server(program_id="QUILLFEN_PY", gwhost=..., gwserv=..., repository=repository)': (
        "a server that waits for SAP's IDocs (test_idoc_server.py serves them)"
    ),
    '@server.idocs("ZQF_ORDERS")': "the handler of the server before (test_idoc_server_luws.py runs it)",
}


def python_blocks():
    for language, code in BLOCKS:
        if language == "python":
            key = first_line(code)
            # Two blocks begin with `import quillfen`: the second is the stand-in's, known by two lines.
            if key == "import quillfen" and "from rfcsim" in code:
                key = "\n".join(code.split("\n", 2)[:2])
            yield key, code


def test_every_python_block_is_run_or_said_why_not():
    assert sorted(key for key, _ in python_blocks()) == sorted([*RUN, *NOT_RUN])


@pytest.mark.parametrize("key", list(RUN))
def test_a_python_block_runs(sim, caller, key, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # where a block's files go
    code = dict(python_blocks())[key]
    names, replacements = RUN[key]
    for written, run in replacements:
        assert written in code
        code = code.replace(written, run)
    exec(compile(code, f"README.md: {key}", "exec"), {"quillfen": quillfen, **names(caller)})
    assert sim.live("function") == 0
    if key == "import quillfen":
        printed = capsys.readouterr().out
        assert "CARRID" in printed and "LH" in printed, printed


def command_lines():
    """The quillfen commands of the README's shell blocks, without comments and [optional] parts."""
    for language, code in BLOCKS:
        if language != "sh":
            continue
        for line in code.splitlines():
            if line.startswith("quillfen "):
                command = re.sub(r"\[[^]]*\]", "", line.split("  #", 1)[0])
                yield shlex.split(command)[1:]


# The IDoc that `send-idoc orders.xml` sends.
ORDERS_XML = """<?xml version="1.0" encoding="UTF-8"?>
<ZQF_ORDERS01><IDOC BEGIN="1">
<EDI_DC40 SEGMENT="1"><IDOCTYP>ZQF_ORDERS01</IDOCTYP><MESTYP>ZQF_ORDERS</MESTYP><SNDPOR>QUILLFEN</SNDPOR>
<SNDPRT>LS</SNDPRT><SNDPRN>PYCLIENT</SNDPRN><RCVPOR>SAPSIM</RCVPOR><RCVPRT>LS</RCVPRT><RCVPRN>SIMCLNT001</RCVPRN>
</EDI_DC40>
<Z1HEAD SEGMENT="1"><ORDER_ID>4711</ORDER_ID></Z1HEAD><Z1ITEM SEGMENT="1"><POSITION>10</POSITION></Z1ITEM>
</IDOC></ZQF_ORDERS01>
"""


def test_the_command_lines_examples_run(tmp_path):
    commands = list(command_lines())
    assert [c[0] for c in commands] == ["ping", "describe", "fields", "call", "read", "idoc-type", "send-idoc", "luws"]
    quillfen.LuwStore(tmp_path / "outbox.db")  # the store that `luws` lists: empty after send-idoc
    (tmp_path / "orders.xml").write_text(ORDERS_XML, encoding="utf-8")
    # The README's logon is a real system's; these are the simulated one's.
    env = {k: v for k, v in os.environ.items() if not k.startswith("SAP_")}
    env.update(SAP_USER=LOGON["user"], SAP_PASSWD=LOGON["passwd"], SAP_ASHOST=LOGON["ashost"], SAP_SYSNR=LOGON["sysnr"])
    for command in commands:
        run = subprocess.run(
            [sys.executable, "-m", "quillfen", *command],
            env=env,
            cwd=tmp_path,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert (run.returncode, run.stderr) == (0, ""), command
    assert (tmp_path / "lh.parquet").exists()
