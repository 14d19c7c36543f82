import os
import re
import runpy
import subprocess
import sys

import pytest

from conftest import ROOT
from rfcsim import AbapException, Caller


def test_quickstart_prints_rows_of_sflight():
    env = {key: value for key, value in os.environ.items() if not key.startswith("SAP_")}
    run = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "quickstart.py")], capture_output=True, text=True, env=env, timeout=120
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    lines = run.stdout.splitlines()
    flights = [line for line in lines if re.match(r"LH\s+\d{4}\s+\d{8}\s+\d+\.\d\d\s+EUR\b", line)]
    assert len(flights) >= 3
    assert "SAP error key: FU_NOT_FOUND" in run.stdout
    assert "SAP error key: TABLE_NOT_AVAILABLE" in run.stdout
    assert "Failed to set scalar parameter: REQUTXT" in run.stdout
    assert "SAP error key: RFC_LOGON_FAILURE" in run.stdout
    assert "not-the-password" not in run.stdout


def test_the_server_example_answers_abap(sim, conn):
    example = runpy.run_path(str(ROOT / "examples" / "server.py"))
    server = example["make_server"](conn, program_id="QUILLFEN_PY", gwhost="localhost", gwserv="sapgw00")
    server.start(workers=2)
    try:
        sim.wait_listening("QUILLFEN_PY", 2)
        assert sim.call_function("QUILLFEN_PY", "Z_PY_ADD", A=40, B=2) == {"RESULT": "42"}
        with pytest.raises(AbapException, match="NEGATIVE: B is negative: -1"):
            sim.call_function("QUILLFEN_PY", "Z_PY_ADD", A=1, B=-1)
        alice = Caller(user="ALICE", client="800")
        sim.call_function("QUILLFEN_PY", "Z_PY_GREET", NAME="Ada", caller=alice)
        greeting = sim.call_function("QUILLFEN_PY", "Z_PY_GREET", NAME="Ada", caller=alice)
        assert greeting == {"GREETING": "Hello Ada, called by ALICE in client 800 of SIM", "CALLS": "2"}
    finally:
        server.stop()
    assert sim.live("registration") == 0
