import os
import re
import subprocess
import sys

from conftest import ROOT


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
