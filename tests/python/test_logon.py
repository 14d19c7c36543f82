"""Every logon parameter, the connection object's face (repr, with, connected,
attributes), the exception classes, and connections that the SAP system closes."""

import os
import pickle
import subprocess
import sys

import pytest

import quillfen
from conftest import LOGON, SECRET, SECRET_LOGON, SECRET_USERS, load

NO_SERVER = {k: v for k, v in LOGON.items() if k not in ("ashost", "sysnr")}


def response(connection):
    return quillfen.SapFunctionCaller(connection).invoke("STFC_CONNECTION")["RESPTEXT"]


@pytest.mark.parametrize(
    "kwargs, client, language",
    [
        (LOGON, "001", "E"),
        ({**LOGON, "client": "800"}, "800", "E"),
        ({**LOGON, "CLIENT": b"800", "Lang": "de"}, "800", "D"),
        ({**NO_SERVER, "mshost": "localhost", "msserv": "3600", "group": "PUBLIC"}, "001", "E"),
        ({**NO_SERVER, "mshost": "localhost", "sysid": "SIM", "group": "SPACE", "client": "800"}, "800", "E"),
        ({**LOGON, "trace": "0", "codepage": "4103", "use_sapgui": "0", "abap_debug": "0"}, "001", "E"),
    ],
)
def test_every_logon_parameter_reaches_the_sdk(sim, kwargs, client, language):
    with quillfen.Quillfen(**kwargs) as connection:
        attributes = connection.attributes()
        assert (attributes["client"], attributes["language"], attributes["sysid"]) == (client, language, "SIM")
        assert f"Client: {client}" in response(connection)
    assert sim.live("connection") == 0


def test_connect_takes_the_same_parameters_after_the_four(sim):
    connection = quillfen.Quillfen()
    assert connection.connect(**LOGON, client="800", lang="EN") is True
    assert connection.attributes()["client"] == "800"
    assert connection.connect(user="DEVELOPER", passwd="developer", mshost="localhost", msserv="3600", group="PUBLIC")
    assert connection.attributes()["partner_host"] == "localhost"
    connection.close_connection()


@pytest.mark.parametrize(
    "names",
    [
        {"user": "USER", "passwd": "PASSWD", "ashost": "ASHOST", "sysnr": "SYSNR", "client": "CLIENT"},
        {"user": "User", "passwd": "PassWD", "ashost": "AsHost", "sysnr": "SysNr", "client": "Client"},
    ],
    ids=["upper", "mixed"],
)
def test_connect_takes_names_in_any_case_as_the_constructor_does(sim, names):
    logon = {names[k]: v for k, v in {**LOGON, "client": "800"}.items()}
    with quillfen.Quillfen(**logon) as made:
        assert made.attributes()["client"] == "800"
    connection = quillfen.Quillfen()
    assert connection.connect(**logon) is True
    assert connection.attributes()["client"] == "800"
    with pytest.raises(TypeError, match="connect\\(\\) got multiple values for argument 'user'"):
        connection.connect("DEVELOPER", **logon)
    connection.close_connection()


def test_a_destination_of_sapnwrfc_ini(sim, tmp_path):
    ini = tmp_path / "sapnwrfc.ini"
    ini.write_text("DEST=SIM800\nASHOST=localhost\nSYSNR=00\nCLIENT=800\nUSER=DEVELOPER\nPASSWD=developer\n")
    quillfen.set_ini_path(tmp_path)
    with quillfen.Quillfen(dest="SIM800") as connection:
        assert connection.attributes()["client"] == "800"
        assert "dest='SIM800'" in repr(connection)
    with pytest.raises(quillfen.ExternalRuntimeError, match="Destination NOPE not found"):
        quillfen.Quillfen(dest="NOPE")
    # The RFC library keeps the file it read: a change counts once it is read again.
    ini.write_text(ini.read_text() + "DEST=NOPE\nASHOST=localhost\nSYSNR=00\nUSER=DEVELOPER\nPASSWD=developer\n")
    with pytest.raises(quillfen.ExternalRuntimeError, match="Destination NOPE not found"):
        quillfen.Quillfen(dest="NOPE")
    quillfen.reload_ini()
    with quillfen.Quillfen(dest="NOPE") as connection:
        assert connection.attributes()["client"] == "001"


# A logon with DEST in a process whose RFC_INI names (relative to a folder holding sapnwrfc.ini):
# (id, RFC_INI, what the child prints).
RFC_INI_CASES = [
    ("the file", "{folder}/sapnwrfc.ini", "800"),
    ("a file of another name", "{folder}/other.ini", "800"),
    ("the folder", "{folder}", "ExternalRuntimeError: RFC_INI names the folder {folder}; it names the file itself"),
]
LOG_ON_BY_DEST = """
import quillfen
try:
    print(quillfen.Quillfen(dest="SIM800").attributes()["client"])
except quillfen.RfcError as error:
    print(type(error).__name__ + ": " + error.message.split(": ", 1)[1])
"""


@pytest.mark.parametrize(("names", "prints"), [c[1:] for c in RFC_INI_CASES], ids=[c[0] for c in RFC_INI_CASES])
def test_rfc_ini_names_the_file_itself(tmp_path, names, prints):
    block = "DEST=SIM800\nASHOST=localhost\nSYSNR=00\nCLIENT=800\nUSER=DEVELOPER\nPASSWD=developer\n"
    for name in ("sapnwrfc.ini", "other.ini"):
        (tmp_path / name).write_text(block)
    elsewhere = tmp_path / "elsewhere"  # a working folder without sapnwrfc.ini
    elsewhere.mkdir()
    env = {**os.environ, "RFC_INI": names.format(folder=tmp_path)}
    env.pop("RFCSIM_SYSTEM", None)
    run = subprocess.run(
        [sys.executable, "-c", LOG_ON_BY_DEST], env=env, cwd=elsewhere, capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(prints.format(folder=tmp_path))


@pytest.mark.parametrize("folder", [3, b"/tmp", "a\0b"])
def test_an_ini_folder_is_a_path(folder):
    with pytest.raises((TypeError, ValueError)):
        quillfen.set_ini_path(folder)


@pytest.mark.parametrize(
    "kwargs, error, key",
    [
        ({**LOGON, "client": "999"}, quillfen.LogonError, "RFC_LOGON_FAILURE"),
        ({**LOGON, "lang": "XX"}, quillfen.LogonError, "RFC_LOGON_FAILURE"),
        ({**NO_SERVER, "mshost": "localhost", "msserv": "3600", "group": "NOPE"}, quillfen.CommunicationError, None),
        ({**LOGON, "saprouter": f"/H/router/S/3299/W/{SECRET}/H/"}, quillfen.ExternalRuntimeError, None),
        ({**LOGON, "snc_mode": "1"}, quillfen.ExternalRuntimeError, "RFC_INVALID_PARAMETER"),
    ],
)
def test_logon_refused(sim, kwargs, error, key):
    with pytest.raises(error) as raised:
        quillfen.Quillfen(**kwargs)
    assert raised.value.operation == "RfcOpenConnection"
    assert key is None or raised.value.key == key
    assert SECRET not in str(raised.value)
    assert sim.live("connection") == 0


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({**LOGON, "clinet": "800"}, "Quillfen() got an unexpected keyword argument 'clinet'; did you mean 'client'?"),
        (
            {**LOGON, "passwort": SECRET},
            "Quillfen() got an unexpected keyword argument 'passwort'; did you mean 'passwd'?",
        ),
        ({**LOGON, "color": "blue"}, "Quillfen() got an unexpected keyword argument 'color'"),
    ],
)
def test_an_unknown_keyword_names_the_closest(sim, kwargs, text):
    with pytest.raises(TypeError) as raised:
        quillfen.Quillfen(**kwargs)
    assert str(raised.value) == text
    assert sim.calls("RfcOpenConnection") == 0


def test_logon_values_with_u0000_are_refused_without_their_value(sim):
    with pytest.raises(ValueError) as raised:
        quillfen.Quillfen(**{**LOGON, "passwd": SECRET + "\0tail"})
    assert str(raised.value) == "logon parameter 'passwd' contains U+0000"
    assert sim.calls("RfcOpenConnection") == 0


def test_the_connection_object(sim):
    load(sim, users=SECRET_USERS)
    connection = quillfen.Quillfen(**SECRET_LOGON)
    pings = sim.calls("RfcPing")
    assert connection.connected is True
    assert repr(connection) == (
        "<quillfen.Quillfen user='DEVELOPER' ashost='localhost' sysnr='00' client='001' sysid='SIM' connected>"
    )
    assert sim.calls("RfcPing") == pings
    with connection as entered:
        assert entered is connection
    assert connection.connected is False
    assert repr(connection).endswith(" not connected>")
    assert SECRET not in repr(connection)
    assert sim.live("connection") == 0
    assert repr(quillfen.Quillfen()) == "<quillfen.Quillfen not connected>"


def test_with_closes_on_an_error_too(sim):
    with pytest.raises(ZeroDivisionError), quillfen.Quillfen(**LOGON):
        1 / 0  # noqa: B018 - the error is what is tested
    assert sim.live("connection") == 0


ERROR_CLASSES = [
    quillfen.AbapApplicationError,
    quillfen.AbapRuntimeError,
    quillfen.LogonError,
    quillfen.CommunicationError,
    quillfen.ExternalRuntimeError,
    quillfen.ExternalApplicationError,
    quillfen.ExternalAuthorizationError,
    quillfen.ParameterError,
]


def test_every_error_is_an_rfc_error_and_a_runtime_error():
    assert issubclass(quillfen.RfcError, RuntimeError)
    assert all(issubclass(cls, quillfen.RfcError) for cls in ERROR_CLASSES)
    assert all(cls.__module__ == "quillfen" for cls in [quillfen.RfcError, *ERROR_CLASSES])


def test_a_logon_error_and_its_attributes_survive_pickling(sim):
    with pytest.raises(quillfen.LogonError) as raised:
        quillfen.Quillfen(**{**LOGON, "passwd": "wrong"})
    error = raised.value
    expected = {
        "operation": "RfcOpenConnection",
        "code": 2,
        "code_name": "RFC_LOGON_FAILURE",
        "group": 3,
        "group_name": "LOGON_FAILURE",
        "key": "RFC_LOGON_FAILURE",
        "message": "Name or password is incorrect (repeat logon)",
    }
    assert {name: getattr(error, name) for name in expected} == expected
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is quillfen.LogonError and str(copy) == str(error)
    assert {name: getattr(copy, name) for name in expected} == expected


def test_an_abap_message_gives_its_fields_and_closes_the_connection(sim, caller, conn):
    with pytest.raises(quillfen.AbapRuntimeError) as raised:
        caller.invoke("RFCSIM_MESSAGE")
    error = raised.value
    assert (error.abap_msg_class, error.abap_msg_type, error.abap_msg_number) == ("BC", "E", "001")
    assert (error.abap_msg_v1, error.abap_msg_v2) == ("RFCSIM_MESSAGE", "")
    assert error.code_name == "RFC_ABAP_MESSAGE" and error.group_name == "ABAP_RUNTIME_FAILURE"
    assert pickle.loads(pickle.dumps(error)).abap_msg_v1 == "RFCSIM_MESSAGE"
    assert conn.check_connection() is False
    with pytest.raises(quillfen.CommunicationError) as closed:
        caller.get_table_metadata("SCARR")
    assert str(closed.value) == (
        "connection closed by the SAP system after RfcInvoke failed; call connect() to open a new one"
    )
    conn.close_connection()
    assert caller.get_table_metadata("SCARR") == []
    assert conn.connect(**LOGON) is True
    assert caller.get_table_metadata("SCARR")


def test_a_parameter_error_names_the_parameter_and_survives_pickling(caller):
    with pytest.raises(quillfen.ParameterError) as raised:
        caller.call("STFC_CONNECTION", REQUTXT="typo")
    copy = pickle.loads(pickle.dumps(raised.value))
    assert str(copy) == "Failed to set scalar parameter: REQUTXT"
    assert (copy.parameter, copy.table, copy.field, copy.code_name) == (
        "REQUTXT",
        "",
        "",
        "RFC_INVALID_PARAMETER",
    )
