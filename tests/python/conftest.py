import json
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "rfcsim" / "python"))

import quillfen  # noqa: E402  the installed module, never the source tree
import rfcsim  # noqa: E402

LOGON = {"user": "DEVELOPER", "passwd": "developer", "ashost": "localhost", "sysnr": "00"}


def pytest_report_header(config):
    return f"quillfen: {quillfen.__file__}"


@pytest.fixture
def sim():
    simulator = rfcsim.Simulator()
    simulator.reset()
    yield simulator
    simulator.reset()


@pytest.fixture
def conn(sim):
    connection = quillfen.Quillfen(**LOGON)
    yield connection
    connection.close_connection()


@pytest.fixture
def caller(conn):
    return quillfen.SapFunctionCaller(conn)


@pytest.fixture(autouse=True)
def sdk_hygiene(sim):
    """After every test: no function handle left alive, no misuse of the SDK."""
    yield
    assert sim.live("function") == 0
    assert sim.misuse() == 0


def load(sim, functions=None, tables=None):
    """Loads the default system with the given functions and tables added or replaced."""
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["functions"].update(functions or {})
    system["tables"].update(tables or {})
    sim.load(system)


def table(name, *fields, direction="TABLES"):
    return {
        "name": name,
        "direction": direction,
        "type": "TABLE",
        "fields": [{"name": field, "type": kind, "length": length} for field, kind, length in fields],
    }


def scalar(name, kind="STRING", length=0, direction="IMPORT"):
    return {"name": name, "direction": direction, "type": kind, "length": length, "optional": True}
