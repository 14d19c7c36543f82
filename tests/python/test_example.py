import concurrent.futures
import importlib.util
import json
import os
import re
import runpy
import subprocess
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

import pytest

import quillfen
from conftest import LOGON, ROOT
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


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_pool_service_answers_concurrent_requests_from_its_pool(sim):
    service = load_example("pool_service")
    pool = quillfen.Pool(size=2, **LOGON)
    server = service.make_server(pool)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"

    def get(path):
        try:
            with urllib.request.urlopen(base + path, timeout=30) as response:
                return response.status, json.load(response)
        except urllib.error.HTTPError as error:
            return error.code, json.load(error)

    try:
        with concurrent.futures.ThreadPoolExecutor(6) as requests:
            answers = list(requests.map(get, ["/flights/LH"] * 12 + ["/health"] * 4))
        # The client's text never reaches the WHERE condition unchecked.
        refused = get("/flights/" + urllib.parse.quote("LH' OR CARRID <> '"))
    finally:
        server.shutdown()
        server.server_close()
        pool.close()
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**LOGON))
    flights = caller.read_table("SFLIGHT", ["CARRID", "CONNID", "FLDATE", "PRICE"], "CARRID = 'LH'").to_pylist()
    expected = [{**row, "FLDATE": row["FLDATE"].isoformat(), "PRICE": str(row["PRICE"])} for row in flights]
    assert len(expected) >= 3
    assert answers == [(200, expected)] * 12 + [(200, {"alive": True})] * 4
    assert refused[0] == 404
    assert sim.misuse() == 0
    del caller
    assert sim.live("connection") == 0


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
