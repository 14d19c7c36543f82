import json
import pathlib
import sys

import pytest
from hypothesis import settings

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "rfcsim" / "python"))

import quillfen  # noqa: E402  the installed module, never the source tree
import rfcsim  # noqa: E402

LOGON = {"user": "DEVELOPER", "passwd": "developer", "ashost": "localhost", "sysnr": "00"}
# A password that no output of the module may ever contain: systems loaded
# with users=SECRET_USERS accept it, and every test's captured output and
# failure report is searched for it.
SECRET = "Qf-Secret-7e1d0c"
SECRET_USERS = {"DEVELOPER": SECRET}
SECRET_LOGON = {**LOGON, "passwd": SECRET}


def pytest_addoption(parser):
    parser.addoption("--slow", action="store_true", help="run the long soak and the big fuzz budgets")


def pytest_configure(config):
    settings.register_profile("quick", max_examples=60, deadline=None)
    settings.register_profile("long", max_examples=3000, deadline=None)
    settings.load_profile("long" if config.getoption("--slow") else "quick")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--slow"):
        return
    skip = pytest.mark.skip(reason="long version; run with --slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


def pytest_report_header(config):
    return f"quillfen: {quillfen.__file__}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    texts = [content for name, content in report.sections if name.endswith(call.when)]
    if report.longrepr is not None:
        texts.append(str(report.longrepr))
    if any(SECRET in text for text in texts):
        report.outcome = "failed"
        report.longrepr = f"the logon password appeared in the output or failure report of {call.when}:\n" + str(
            report.longrepr or ""
        ).replace(SECRET, "<password>")
        report.sections = [(name, content.replace(SECRET, "<password>")) for name, content in report.sections]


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


def load(sim, functions=None, tables=None, users=None):
    """Loads the default system with the given functions and tables added or replaced."""
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    if users is not None:
        system["logon"]["users"] = users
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
