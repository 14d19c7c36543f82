import glob
import os
import subprocess

import pytest

import quillfen
import rfcsim
from conftest import LOGON

LOGON_FAILURE_TEXT = (
    "RfcOpenConnection failed: Name or password is incorrect (repeat logon)\n"
    "Error code: 2\n"
    "SAP error group: 3\n"
    "SAP error key: RFC_LOGON_FAILURE\n"
    "SAP error message: Name or password is incorrect (repeat logon)\n"
)
EMPTY_VALUE_LINE = "Error: All connection parameters must be non-empty\n"


def test_new_object_makes_no_sdk_call(sim):
    connection = quillfen.Quillfen()
    assert connection.check_connection() is False
    assert connection.close_connection() is None
    del connection
    for function in ("RfcOpenConnection", "RfcPing", "RfcCloseConnection"):
        assert sim.calls(function) == 0


def test_life_cycle_opens_pings_and_closes_once(sim):
    connection = quillfen.Quillfen(**LOGON)
    assert sim.live("connection") == 1
    assert connection.check_connection() is True
    connection.close_connection()
    connection.close_connection()
    assert connection.check_connection() is False
    assert sim.calls("RfcCloseConnection") == 1
    assert sim.live("connection") == 0


def test_dropping_the_last_reference_closes_once(sim):
    connection = quillfen.Quillfen(**LOGON)
    del connection
    assert sim.calls("RfcCloseConnection") == 1
    assert sim.live("connection") == 0


def test_failed_ping_keeps_the_connection(sim, conn):
    sim.fail("RfcPing", 1, rfcsim.RfcRc.COMMUNICATION_FAILURE)
    assert conn.check_connection() is False
    assert conn.check_connection() is True
    conn.close_connection()
    assert sim.calls("RfcCloseConnection") == 1


def test_connect_again_replaces_the_connection_once_the_new_one_is_open(sim, conn):
    assert conn.connect(**LOGON) is True
    assert sim.calls("RfcCloseConnection") == 1
    assert sim.live("connection") == 1
    assert conn.check_connection() is True


def test_failed_connect_again_keeps_the_old_connection(sim, conn):
    with pytest.raises(RuntimeError):
        conn.connect(LOGON["user"], "wrong", LOGON["ashost"], LOGON["sysnr"])
    assert sim.calls("RfcCloseConnection") == 0
    assert sim.live("connection") == 1
    assert conn.check_connection() is True


def test_connect_with_an_empty_value_keeps_an_open_connection(sim, conn, capfd):
    assert conn.connect(LOGON["user"], LOGON["passwd"], LOGON["ashost"], "") is False
    assert capfd.readouterr().err == EMPTY_VALUE_LINE
    assert sim.calls("RfcOpenConnection") == 1
    assert conn.check_connection() is True


def test_logon_failure_gives_the_five_line_text(sim):
    with pytest.raises(RuntimeError) as raised:
        quillfen.Quillfen(**{**LOGON, "passwd": "wrong"})
    assert str(raised.value) == LOGON_FAILURE_TEXT
    assert sim.live("connection") == 0


def test_injected_open_failure_gives_the_five_line_text(sim):
    connection = quillfen.Quillfen()
    sim.fail("RfcOpenConnection", 1, rfcsim.RfcRc.COMMUNICATION_FAILURE)
    with pytest.raises(RuntimeError) as raised:
        connection.connect(**LOGON)
    lines = str(raised.value).split("\n")
    assert len(lines) == 6 and lines[5] == ""
    message = lines[0].removeprefix("RfcOpenConnection failed: ")
    assert lines[0] != message and message
    assert lines[1:5] == [
        "Error code: 1",
        "SAP error group: 4",
        "SAP error key: RFCSIM_INJECTED",
        "SAP error message: " + message,
    ]
    assert connection.check_connection() is False


def test_unreachable_partner_names_host_and_port(sim):
    with pytest.raises(RuntimeError) as raised:
        quillfen.Quillfen(**{**LOGON, "ashost": "nohost", "sysnr": "07"})
    assert "partner 'nohost:3307' not reached" in str(raised.value)
    assert str(raised.value).startswith("RfcOpenConnection failed: ")


@pytest.mark.parametrize(
    "kwargs",
    [
        {k: v for k, v in LOGON.items() if k != "sysnr"},
        {k: v for k, v in LOGON.items() if k != "user"},
        {**{k: v for k, v in LOGON.items() if k != "ashost"}, "client": "001"},
        {**{k: v for k, v in LOGON.items() if k != "sysnr"}, "mshost": "localhost", "sysid": "SIM"},
    ],
)
def test_constructor_requires_the_four_keys(sim, kwargs):
    with pytest.raises(ValueError) as raised:
        quillfen.Quillfen(**kwargs)
    assert str(raised.value) == "Quillfen requires kwargs: user, passwd, ashost, sysnr"
    assert sim.calls("RfcOpenConnection") == 0


def test_constructor_takes_bytes(sim):
    as_bytes = {key: value.encode() for key, value in LOGON.items()}
    assert quillfen.Quillfen(**as_bytes).check_connection() is True
    assert quillfen.Quillfen(**{**LOGON, "sysnr": bytearray(b"00")}).check_connection() is True


def test_empty_keyword_expansion_is_the_default_constructor(sim):
    assert quillfen.Quillfen(**{}).check_connection() is False


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: quillfen.Quillfen("DEVELOPER"), TypeError),
        (lambda: quillfen.Quillfen(**{**LOGON, "sysnr": 0}), RuntimeError),
        (lambda: quillfen.Quillfen(**{**LOGON, "user": None}), RuntimeError),
        (lambda: quillfen.Quillfen().connect(LOGON["user"], LOGON["passwd"], LOGON["ashost"], None), TypeError),
        (lambda: quillfen.Quillfen().connect(LOGON["user"], LOGON["passwd"], LOGON["ashost"], 0), TypeError),
        (lambda: quillfen.Quillfen(**{**LOGON, "passwd": b"\xff"}), ValueError),
        (lambda: quillfen.Quillfen().connect(LOGON["user"], b"\xc0\x80", LOGON["ashost"], "00"), ValueError),
    ],
)
def test_argument_errors_open_nothing(sim, call, error):
    with pytest.raises(error) as raised:
        call()
    if error is ValueError:
        assert str(raised.value) == "wstring_convert::from_bytes"
    assert sim.calls("RfcOpenConnection") == 0


def test_empty_value_in_constructor(sim, capfd):
    with pytest.raises(RuntimeError) as raised:
        quillfen.Quillfen(**{**LOGON, "passwd": ""})
    assert str(raised.value) == "Unable to connect to SAP"
    assert capfd.readouterr().err == EMPTY_VALUE_LINE
    assert sim.calls("RfcOpenConnection") == 0


def test_connect_keywords_and_result(sim):
    connection = quillfen.Quillfen()
    assert connection.connect(sysnr="00", ashost="localhost", passwd="developer", user="DEVELOPER") is True
    assert connection.connect("DEVELOPER", "developer", sysnr=b"00", ashost=bytearray(b"localhost")) is True
    assert connection.check_connection() is True


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (("u", "p", "h", "00", "x"), {}, "connect() takes 4 positional arguments (5 given)"),
        (("u", "p", "h"), {}, "connect() missing required argument 'sysnr'"),
        (("u", "p", "h", "00"), {"clinet": "100"}, "connect() got an unexpected keyword argument 'clinet'"),
        (("u", "p", "h"), {"user": "u", "sysnr": "00"}, "connect() got multiple values for argument 'user'"),
        (("u", "p", "h", None), {}, "connect(): argument 'sysnr' must be str, bytes or bytearray, not NoneType"),
        (("u", "\udc00", "h", "00"), {}, "connect(): argument 'passwd' is a str that cannot be encoded as UTF-8"),
        (
            ("u", "p", "h", "00"),
            {"client": 800},
            "connect(): argument 'client' must be str, bytes or bytearray, not int",
        ),
    ],
)
def test_connect_argument_errors(sim, args, kwargs, text):
    with pytest.raises(TypeError) as raised:
        quillfen.Quillfen().connect(*args, **kwargs)
    assert str(raised.value).startswith(text)
    assert sim.calls("RfcOpenConnection") == 0


def test_con_never_reaches_python(sim, conn):
    with pytest.raises(TypeError):
        conn.con()
    with pytest.raises(TypeError):
        quillfen.Quillfen().con()


def test_library_info_without_connection(sim):
    info = quillfen.Quillfen().get_library_info()
    assert list(info) == ["majorVersion", "minorVersion", "patchLevel"]
    assert all(type(value) is int and 0 <= value < 2**32 for value in info.values())
    assert sim.calls("RfcOpenConnection") == 0


def test_docstrings_and_shape():
    native = quillfen._native
    assert native.__doc__ is None
    # The package offers every public name of its native core as the same object.
    assert {name: getattr(quillfen, name) for name in vars(native) if not name.startswith("_")} == {
        name: value for name, value in vars(native).items() if not name.startswith("_")
    }
    assert [name for name in vars(native) if not name.startswith("__")] == [
        "Quillfen",
        "SapFunctionCaller",
        "TableStream",
        "TableBatch",
        "TableBatchIterator",
        "TablePart",
        "ArrowTable",
        "ServerRegistration",
        "ServerCall",
        "ListenResult",
        "RfcError",
        "AbapApplicationError",
        "AbapRuntimeError",
        "LogonError",
        "CommunicationError",
        "ExternalRuntimeError",
        "ExternalApplicationError",
        "ExternalAuthorizationError",
        "ParameterError",
        "DataWarning",
        "set_ini_path",
        "reload_ini",
        "install_function",
        "install_declared",
    ]
    assert quillfen.Quillfen.connect.__doc__.splitlines()[-1] == "Connect to SAP using SAP NetWeaver RFC SDK"
    assert "Ping the SAP system to check connection" in quillfen.Quillfen.check_connection.__doc__
    with pytest.raises(AttributeError):
        quillfen.Quillfen().anything = 1


def other_interpreter():
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(root, "versions/3.11.*/bin/python3.11")))
    return found[0] if found else None


@pytest.mark.skipif(other_interpreter() is None, reason="needs a CPython 3.11 beside 3.10")
def test_import_under_another_python_version_fails():
    script = (
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.ExtensionFileLoader('quillfen._native', sys.argv[1])\n"
        "spec = importlib.util.spec_from_loader('quillfen._native', loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(str(e) == 'Python version mismatch: module was compiled for Python 3.10, '\n"
        "          'but the interpreter version is incompatible: ' + sys.version + '.')\n"
    )
    run = subprocess.run([other_interpreter(), "-c", script, quillfen._native.__file__], capture_output=True, text=True)
    assert run.stdout.strip() == "True", run.stdout + run.stderr


SECRET = "Pw-S3cret-9f1c"


@pytest.mark.parametrize(
    "attempt",
    [
        lambda: quillfen.Quillfen(**{**LOGON, "passwd": SECRET}),
        lambda: quillfen.Quillfen(**{**LOGON, "user": "NOBODY", "passwd": SECRET}),
        lambda: quillfen.Quillfen(**{**LOGON, "ashost": "nohost", "passwd": SECRET}),
        lambda: quillfen.Quillfen(**{**LOGON, "sysnr": "42", "passwd": SECRET}),
        lambda: quillfen.Quillfen(**{**LOGON, "sysnr": "", "passwd": SECRET}),
        lambda: quillfen.Quillfen(**{**LOGON, "sysnr": 0, "passwd": SECRET}),
        lambda: quillfen.Quillfen(**{**LOGON, "passwd": SECRET.encode() + b"\xff"}),
        lambda: quillfen.Quillfen(user="DEVELOPER", passwd=SECRET, ashost="localhost"),
        lambda: quillfen.Quillfen().connect("DEVELOPER", SECRET, "localhost", None),
        lambda: quillfen.Quillfen().connect("DEVELOPER", SECRET, "nohost", "00"),
        lambda: quillfen.Quillfen().connect("DEVELOPER", SECRET, "localhost", "00", "extra"),
        lambda: quillfen.Quillfen().connect(user="DEVELOPER", password=SECRET, ashost="localhost", sysnr="00"),
        lambda: quillfen.Quillfen().connect("DEVELOPER", SECRET, "localhost", sysnr=0),
        lambda: quillfen.Quillfen().connect("DEVELOPER", SECRET + "\ud800", "localhost", "00"),
        lambda: quillfen.Quillfen().connect("DEVELOPER", SECRET, passwd=SECRET, sysnr="00"),
        lambda: quillfen.Quillfen("DEVELOPER", SECRET, "localhost", "00"),
        lambda: quillfen.SapFunctionCaller(quillfen.Quillfen(**LOGON)).call("STFC_CONNECTION", REQUTEXT=SECRET),
    ],
)
def test_password_appears_in_no_error_output_or_repr(sim, capfd, attempt):
    try:
        outcome = attempt()
    except Exception as error:  # noqa: BLE001 - every failure is inspected
        outcome = error
        assert SECRET not in str(error) and SECRET not in repr(error)
        assert SECRET not in str(error.__cause__ or "") and SECRET not in str(error.__context__ or "")
    assert SECRET not in repr(outcome)
    captured = capfd.readouterr()
    assert SECRET not in captured.err and SECRET not in captured.out


def test_password_not_in_an_injected_failure(sim, capfd):
    sim.fail("RfcOpenConnection", 1, rfcsim.RfcRc.LOGON_FAILURE)
    connection = quillfen.Quillfen()
    with pytest.raises(RuntimeError) as raised:
        connection.connect("DEVELOPER", SECRET, "localhost", "00")
    assert SECRET not in str(raised.value) and SECRET not in repr(connection)
    assert SECRET not in capfd.readouterr().err
