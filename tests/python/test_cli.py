"""The command line, run as users run it (python -m quillfen) in subprocesses against the simulated system.

The system comes from RFCSIM_SYSTEM: the default one, with the user's password SECRET (which no
output may hold) and a slow reader to interrupt.
"""

import contextlib
import decimal
import json
import os
import pty
import signal
import subprocess
import sys
import time
import warnings

import pytest

import quillfen
from conftest import ROOT, SECRET, SECRET_LOGON

pa = pytest.importorskip("pyarrow")

ENV = {"SAP_USER": "DEVELOPER", "SAP_PASSWD": SECRET, "SAP_ASHOST": "localhost", "SAP_SYSNR": "00"}


@pytest.fixture(scope="module")
def system_file(tmp_path_factory):
    system = json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))
    system["logon"]["users"] = {"DEVELOPER": SECRET}
    system["functions"]["ZQF_SLOW_READ"] = {**system["functions"]["RFC_READ_TABLE"], "latency_ms": 400}
    # A release whose RFC_READ_TABLE ends in a runtime error for a table with an FLTP field.
    system["functions"]["Z_OLD_READER"] = {**system["functions"]["RFC_READ_TABLE"], "fltp_tables": "dump"}
    # Stored values that are no value of their type, as real tables hold them, and a field cut by the reader.
    system["tables"]["Z_DIRTY"] = {
        "fields": [
            {"name": "K", "datatype": "NUMC", "length": 2, "key": True},
            {"name": "DAY", "datatype": "DATS"},
            {"name": "CPUTM", "datatype": "TIMS"},
            {"name": "GUID", "datatype": "RAW", "length": 16},
        ],
        "raw_rows": [["01", "20230231", "240000", ""], ["02", "20240229", "120000", ""], ["03", "99999999", "", ""]],
    }
    # A table without a key: read by position, and never in parts.
    system["tables"]["Z_NOKEY"] = {
        "fields": [{"name": "TEXT", "datatype": "CHAR", "length": 4}],
        "raw_rows": [[f"T{i}"] for i in range(5)],
    }
    path = tmp_path_factory.mktemp("system") / "system.json"
    path.write_text(json.dumps(system), encoding="utf-8")
    return path


@pytest.fixture
def sim_system(sim, system_file):
    """The same system in this process, to compare with."""
    sim.load_file(system_file)
    return sim


def cli_env(system_file, env=None):
    base = {k: v for k, v in os.environ.items() if not k.startswith("SAP_")}
    merged = {**base, **ENV, "RFCSIM_SYSTEM": str(system_file), **(env or {})}
    return {k: v for k, v in merged.items() if v is not None}


def run_cli(system_file, *args, env=None, cwd=None):
    run = subprocess.run(
        [sys.executable, "-m", "quillfen", *args],
        env=cli_env(system_file, env),
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert SECRET not in run.stdout + run.stderr
    return run


class Whole(str):
    """Standard error is this text and nothing else."""


WRONG_PASSWORD = Whole("quillfen: LogonError: RFC_LOGON_FAILURE: Name or password is incorrect (repeat logon)\n")
NOT_A_PARAMETER = Whole("quillfen call: a parameter is NAME=VALUE, not 'VALUE'\n")

# (id, arguments, environment (None: unset), exit code, standard output holds, standard error holds
# ("": is empty; Whole: is))
CASES = [
    ("ping", ["ping"], {}, 0, "pong: SIM client 001, user DEVELOPER", ""),
    (
        "logon options win over the environment",
        ["ping", "--ashost", "localhost", "--sysnr", "00", "--user", "DEVELOPER"],
        {"SAP_ASHOST": "nohost", "SAP_USER": "NOBODY", "SAP_SYSNR": None},
        0,
        "pong: SIM",
        "",
    ),
    ("logon options before the command", ["--client", "001", "ping"], {}, 0, "client 001", ""),
    ("wrong password", ["ping"], {"SAP_PASSWD": "wrong"}, 1, "", WRONG_PASSWORD),
    (
        "missing password without a terminal",
        ["read", "SCARR"],
        {"SAP_PASSWD": None},
        1,
        "",
        Whole("quillfen read: the password is missing: set SAP_PASSWD, or run on a terminal to be asked for it\n"),
    ),
    ("no system given", ["ping"], {"SAP_ASHOST": None}, 2, "", "quillfen ping: no SAP system given"),
    (
        "no system number",
        ["ping"],
        {"SAP_SYSNR": None},
        2,
        "",
        Whole("quillfen ping: no system number given: --sysnr or SAP_SYSNR\n"),
    ),
    ("no user", ["ping"], {"SAP_USER": None}, 2, "", Whole("quillfen ping: no user given: --user or SAP_USER\n")),
    (
        "unknown table",
        ["read", "NOPE"],
        {},
        1,
        "",
        Whole("quillfen: AbapApplicationError: NOT_FOUND: Table NOPE is not active in the dictionary\n"),
    ),
    ("unknown field", ["read", "SCARR", "NOPE"], {}, 1, "", "quillfen: ValueError: "),
    (
        "ABAP message: class, key and the message's fields",
        ["call", "RFCSIM_MESSAGE"],
        {},
        1,
        "",
        "  ABAP message E001(BC) RFCSIM_MESSAGE\n",
    ),
    ("traceback with --debug", ["call", "RFCSIM_DUMP", "--debug"], {}, 1, "", "Traceback (most recent call last)"),
    ("no traceback without", ["call", "RFCSIM_DUMP"], {}, 1, "", "quillfen: AbapRuntimeError: "),
    ("call argument without =", ["call", "RFCSIM_SESSION_SET", "VALUE"], {}, 2, "", NOT_A_PARAMETER),
    ("unknown --out suffix", ["read", "SCARR", "--out", "scarr.txt"], {}, 2, "", "unknown suffix '.txt'"),
    ("--out in no folder", ["read", "SCARR", "--out", "no/scarr.csv"], {}, 2, "", "not a file in an existing folder"),
    ("unknown command", ["drop", "SCARR"], {}, 2, "", "invalid choice: 'drop'"),
    ("--max-rows 0", ["read", "SCARR", "--max-rows", "0"], {}, 2, "", "must be at least 1"),
    ("--part out of range", ["read", "SCARR", "--part", "2/2"], {}, 2, "", "not K/N with 0 <= K < N"),
    (
        "first rows, and how many were left out",
        ["read", "SFLIGHT", "--max-rows", "5", "--head", "2"],
        {},
        0,
        "(5 rows; 3 not shown)",
        "",
    ),
    ("a table that fits", ["read", "SCARR", "CARRID", "--where", "CARRID = 'LH'"], {}, 0, "LH\n(1 row)\n", ""),
    (
        "a warning is a line like an error's",
        ["read", "ZQF_WIDE", "--invalid", "null", "--head", "1"],
        {},
        0,
        "",
        "quillfen: DataWarning: left out 2 fields of ZQF_WIDE: RATIO (FLTP): ",
    ),
    ("version", ["--version"], {}, 0, f"quillfen {quillfen.__version__}\n", ""),
    ("describe of a function module that does not exist", ["describe", "Z_NOPE"], {}, 1, "", "FU_NOT_FOUND"),
    ("fields: numbers as numbers", ["fields", "SCARR", "--json"], {}, 0, '"LENG": 3\n', ""),
    (
        "--parallel over --max-parallel",
        ["read", "SCARR", "--parallel", "40"],
        {},
        2,
        "",
        Whole(
            "quillfen read: --parallel 40 is more than --max-parallel 16: every connection is a session on the SAP "
            "system; raise --max-parallel knowingly\n"
        ),
    ),
    ("--parallel up to --max-parallel", ["read", "SCARR", "--parallel", "20", "--max-parallel", "20"], {}, 0, "", ""),
    ("--part without --plan", ["read", "SCARR", "--part", "0/2"], {}, 2, "", "--part K/N and --plan FILE go together"),
    (
        "a communication failure in one line",
        ["ping", "--ashost", "nohost"],
        {},
        1,
        "",
        Whole("quillfen: CommunicationError: RFC_COMMUNICATION_FAILURE: partner 'nohost:3300' not reached\n"),
    ),
    ("--lossy text", ["read", "ZQF_WIDE", "GUID", "--lossy", "text", "--head", "1"], {}, 0, "0011223344556677", ""),
    ("a lossy field named", ["read", "ZQF_WIDE", "GUID"], {}, 1, "", "quillfen: ValueError: ZQF_WIDE.GUID (RAW 16)"),
    (
        "--currency external",
        ["read", "SFLIGHT", "PRICE", "--currency", "external", "--head", "1"],
        {},
        0,
        "422.940",
        "",
    ),
    ("call with text", ["call", "STFC_CONNECTION", "REQUTEXT=00123"], {}, 0, "ECHOTEXT = 00123\n", ""),
    ("fields", ["fields", "SCARR"], {}, 0, "CARRNAME   Airline name", ""),
    (
        "fields: LENG without its zeros",
        ["fields", "SCARR"],
        {},
        0,
        "CARRNAME   Airline name               CHAR      20\n",
        "",
    ),
]


@pytest.mark.parametrize(
    ("arguments", "env", "code", "stdout", "stderr"), [case[1:] for case in CASES], ids=[case[0] for case in CASES]
)
def test_command(system_file, tmp_path, arguments, env, code, stdout, stderr):
    run = run_cli(system_file, *arguments, env=env, cwd=tmp_path)
    assert run.returncode == code, run.stderr
    assert stdout in run.stdout
    if isinstance(stderr, Whole) or not stderr:
        assert run.stderr == stderr
    else:
        assert stderr in run.stderr
    assert list(tmp_path.iterdir()) == []  # no file left behind


def read_back(path, schema):
    if path.suffix == ".parquet":
        import pyarrow.parquet

        return pyarrow.parquet.read_table(path)
    if path.suffix == ".csv":
        import pyarrow.csv

        return pyarrow.csv.read_csv(path, convert_options=pyarrow.csv.ConvertOptions(column_types=schema))
    if path.suffix == ".jsonl":
        import pyarrow.json

        # Decimals and dates are JSON text: read as text, then converted.
        as_text = pa.schema(
            [
                f if pa.types.is_integer(f.type) or pa.types.is_floating(f.type) else f.with_type(pa.string())
                for f in schema
            ]
        )
        table = pyarrow.json.read_json(path, parse_options=pyarrow.json.ParseOptions(explicit_schema=as_text))
        return table.cast(schema)
    return pa.ipc.open_file(path).read_all()


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".arrow", ".feather", ".jsonl"])
def test_read_writes_each_format_as_read_table_reads(system_file, sim_system, tmp_path, suffix):
    target = tmp_path / f"sflight{suffix}"
    run = run_cli(system_file, "read", "SFLIGHT", "--batch-rows", "5", "--out", str(target))
    assert (run.returncode, run.stderr) == (0, "")
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**SECRET_LOGON))
    expected = caller.read_table("SFLIGHT").to_arrow()
    assert run.stdout == f"{target}: {expected.num_rows} rows, {expected.num_columns} columns\n"
    assert read_back(target, expected.schema).equals(expected)
    assert list(tmp_path.iterdir()) == [target]
    assert oct(target.stat().st_mode & 0o777) != oct(0o600)  # the temporary file's mode is not kept


def test_read_passes_fields_where_max_rows_and_parallel(system_file, sim_system, tmp_path):
    target = tmp_path / "lh.arrow"
    arguments = ["SFLIGHT", "CONNID", "PRICE", "--where", "CARRID = 'LH'", "--max-rows", "5", "--batch-rows", "2"]
    arguments += ["--parallel", "2", "--out", str(target)]
    assert run_cli(system_file, "read", *arguments).returncode == 0
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**SECRET_LOGON))
    expected = caller.read_table("SFLIGHT", ["CONNID", "PRICE"], "CARRID = 'LH'", max_rows=5).to_arrow()
    assert pa.ipc.open_file(target).read_all().equals(expected)


def test_json_output_parses(system_file, sim_system):
    described = run_cli(system_file, "describe", "STFC_STRUCTURE", "--json")
    assert described.returncode == 0
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**SECRET_LOGON))
    assert json.loads(described.stdout) == caller.describe_function("STFC_STRUCTURE")

    structure = {"RFCICHAR4": "ABCD", "RFCINT4": 7, "RFCFLOAT": 2.5, "RFCDATE": "20240101"}
    called = run_cli(system_file, "call", "STFC_STRUCTURE", "IMPORTSTRUCT=" + json.dumps(structure), "--json")
    assert called.returncode == 0, called.stderr
    # Values that parse as JSON arrive as what they parse to: a structure with numbers here.
    assert json.loads(called.stdout) == caller.invoke("STFC_STRUCTURE", IMPORTSTRUCT=structure)


READ_SLOWLY = [sys.executable, "-m", "quillfen", "read", "SFLIGHT", "--reader", "ZQF_SLOW_READ", "--batch-rows", "2"]
# (signal, exit code, standard error): Ctrl-C, and SIGTERM as schedulers and containers send it.
STOPS = [
    pytest.param(signal.SIGINT, 130, "\nquillfen: interrupted\n", id="SIGINT"),
    pytest.param(signal.SIGTERM, 143, "quillfen: terminated\n", id="SIGTERM"),
]


@pytest.mark.parametrize(("stop", "code", "said"), STOPS)
def test_ctrl_c_during_a_read_leaves_no_partial_file(system_file, tmp_path, stop, code, said):
    if signal.getsignal(stop) == signal.SIG_IGN:
        pytest.skip(f"{stop.name} is ignored here (a background job): the command line would inherit that")
    target = tmp_path / "sflight.parquet"
    target.write_bytes(b"an earlier file")
    reading = subprocess.Popen(
        [*READ_SLOWLY, "--out", str(target)],
        env=cli_env(system_file),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 60
        while not any(p.name.endswith(".part") for p in tmp_path.iterdir()):
            assert reading.poll() is None and time.monotonic() < deadline, "the read never started"
            time.sleep(0.02)
        time.sleep(0.5)  # inside a call of 0.4 s, or between two
        reading.send_signal(stop)
        stdout, stderr = reading.communicate(timeout=60)
    finally:
        reading.kill()
    assert (reading.returncode, stdout, stderr) == (code, "", said)
    assert list(tmp_path.iterdir()) == [target]
    assert target.read_bytes() == b"an earlier file"


def test_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "quillfen")
    run = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and "ping" in run.stdout and "read" in run.stdout


def test_password_is_never_an_option(system_file):
    assert "--passwd" not in run_cli(system_file, "--help").stdout
    run = run_cli(system_file, "ping", "--passwd", "x")
    assert run.returncode == 2 and "unrecognized arguments: --passwd" in run.stderr


def test_missing_password_is_asked_for_on_a_terminal_without_echo(system_file):
    pid, terminal = pty.fork()
    if pid == 0:  # the child, with the pseudo-terminal as its terminal
        env = cli_env(system_file, {"SAP_PASSWD": None})
        os.execve(sys.executable, [sys.executable, "-m", "quillfen", "ping"], env)
    seen = b""
    try:
        while b"Password of DEVELOPER: " not in seen:
            seen += os.read(terminal, 1024)
        os.write(terminal, SECRET.encode() + b"\n")
        with contextlib.suppress(OSError):  # EIO once the child has ended
            while chunk := os.read(terminal, 1024):
                seen += chunk
    finally:
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, seen
    assert b"pong: SIM" in seen
    assert SECRET.encode() not in seen


def test_a_closed_pipe_ends_quietly(system_file):
    # More rows than a pipe holds: the command line is still writing when its reader goes.
    reading = subprocess.Popen(
        [sys.executable, "-m", "quillfen", "read", "ZQF_LARGE", "--max-rows", "5000", "--head", "5000"],
        env=cli_env(system_file),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        assert reading.stdout.readline().startswith(b"MANDT")
        reading.stdout.close()  # as head does after its lines
        stderr = reading.stderr.read()
        reading.wait(timeout=60)
    finally:
        reading.kill()
        reading.stderr.close()
    assert (reading.returncode, stderr) == (141, b"")


# Each library message that names an option of read_table: (id, arguments, read_table's arguments,
# the error's class, the options it names, the command line's words for them).
NAMING_OPTIONS = [
    (
        "invalid",
        ["Z_DIRTY", "DAY"],
        {"fields": ["DAY"]},
        ValueError,
        [("invalid", "null")],
        "; --invalid null reads such",
    ),
    (
        "lossy",
        ["ZQF_WIDE", "GUID"],
        {"fields": ["GUID"]},
        ValueError,
        [("lossy", "text")],
        ", or with --lossy text as the text",
    ),
    (
        "currency in another table",
        ["ZQF_DOC_ITEM", "--currency", "external"],
        {"currency": "external"},
        ValueError,
        [("currency", "external"), ("currency", "internal")],
        "--currency external: ZQF_DOC_ITEM-AMOUNT takes its currency from ZQF_DOC_HEAD-WAERS, a field of another "
        "table; read the amount as stored (--currency internal)",
    ),
    # The reader's explanation of a runtime error, not SAP's text of it.
    (
        "runtime error",
        ["ZQF_WIDE", "DOCNR", "--reader", "Z_OLD_READER"],
        {"fields": ["DOCNR"], "reader": "Z_OLD_READER"},
        quillfen.AbapRuntimeError,
        [("reader", "Z_YOUR_COPY")],
        "read_table: Z_OLD_READER ended in the runtime error ASSIGN_BASE_WRONG_ALIGNMENT on the SAP system while "
        "reading ZQF_WIDE: some releases of it cannot read a table with FLTP fields (RATIO), whatever fields are "
        "chosen. The runtime error closed the connection (connect() opens a new one). Read it with a reader that "
        "can: a copy of RFC_READ_TABLE installed on the SAP system that reads such tables, --reader Z_YOUR_COPY. "
        "The SAP system said: ",
    ),
]


@pytest.mark.parametrize(
    ("arguments", "python", "error", "options", "words"),
    [c[1:] for c in NAMING_OPTIONS],
    ids=[c[0] for c in NAMING_OPTIONS],
)
def test_messages_name_the_command_lines_options(system_file, sim_system, arguments, python, error, options, words):
    run = run_cli(system_file, "read", *arguments)
    assert run.returncode == 1
    assert run.stderr.startswith(f"quillfen: {error.__name__}: ") and run.stderr.count("\n") == 1
    assert words in run.stderr
    assert '="' not in run.stderr
    # Python callers keep their own terms, and get the options as data.
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**SECRET_LOGON))
    table = arguments[0]
    with pytest.raises(error) as raised:
        caller.read_table(table, **python).to_pylist()
    assert raised.value.options == options
    for keyword, value in options:
        assert f'{keyword}="{value}"' in str(raised.value)


@pytest.mark.parametrize(
    ("arguments", "code", "words"),
    [
        (["--batch-rows", "2"], 0, "Read it in one batch (--batch-rows larger than the table)"),
        (["--part", "0/2", "--plan", "{plan}"], 1, "--part: Z_NOKEY cannot be read in parts: "),
    ],
    ids=["warning", "refusal"],
)
def test_texts_that_name_options_bare_name_the_command_lines(system_file, tmp_path, arguments, code, words):
    arguments = [a.format(plan=tmp_path / "plan.json") for a in arguments]
    run = run_cli(system_file, "read", "Z_NOKEY", *arguments)
    assert run.returncode == code
    assert words in run.stderr and run.stderr.count("\n") == 1
    assert "batch_rows" not in run.stderr and "plan_read" not in run.stderr


def test_each_data_warning_is_one_line_in_the_command_lines_terms(system_file, sim_system):
    run = run_cli(system_file, "read", "Z_DIRTY", "--invalid", "null", "--head", "1")
    assert run.returncode == 0
    lines = run.stderr.splitlines()
    assert len(lines) == 2 and all(line.startswith("quillfen: DataWarning: ") for line in lines)
    assert lines[1] == (
        "quillfen: DataWarning: 3 values of Z_DIRTY were no value of their type and became nulls (--invalid null): "
        "CPUTM 1, DAY 2"
    )
    assert "TableStream" not in run.stderr and '="' not in run.stderr
    # The same read in Python: its warnings name what Python offers.
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**SECRET_LOGON))
    with pytest.warns(quillfen.DataWarning) as seen:
        caller.read_table("Z_DIRTY", invalid="null").to_pylist()
    assert [str(w.message).count("TableStream.") for w in seen] == [1, 1]


# Exit codes: each command against each kind of failure. (arguments done, arguments naming
# something the system does not have (None: no such argument))
EXIT_COMMANDS = {
    "ping": (["ping"], None),
    "describe": (["describe", "STFC_CONNECTION"], ["describe", "Z_NOPE"]),
    "call": (["call", "STFC_CONNECTION", "REQUTEXT=x"], ["call", "Z_NOPE"]),
    "read": (["read", "SCARR"], ["read", "NOPE"]),
}
# kind: (environment, whether the arguments name what does not exist, exit code, standard error starts with)
EXIT_KINDS = {
    "done": ({}, False, 0, ""),
    "wrong password": ({"SAP_PASSWD": "wrong"}, False, 1, "quillfen: LogonError: RFC_LOGON_FAILURE: "),
    "no such host": ({"SAP_ASHOST": "nohost"}, False, 1, "quillfen: CommunicationError: RFC_COMMUNICATION_FAILURE: "),
    "no user": ({"SAP_USER": None}, False, 2, "quillfen {command}: no user given"),
    "no such name": ({}, True, 1, "quillfen: AbapApplicationError: "),
}


@pytest.mark.parametrize(
    ("command", "kind"),
    [(c, k) for c in EXIT_COMMANDS for k in EXIT_KINDS if EXIT_COMMANDS[c][EXIT_KINDS[k][1]] is not None],
)
def test_exit_codes(system_file, tmp_path, command, kind):
    env, missing, code, said = EXIT_KINDS[kind]
    arguments = EXIT_COMMANDS[command][missing]
    run = run_cli(system_file, *arguments, env=env, cwd=tmp_path)
    assert run.returncode == code, run.stderr
    assert run.stderr.startswith(said.format(command=command))
    assert run.stderr.count("\n") <= 2, "one or two lines"
    assert bool(run.stdout) == (code == 0)


READ_KEYS = [sys.executable, "-m", "quillfen", "read", "SFLIGHT", "CARRID", "CONNID", "FLDATE", "--batch-rows", "4"]


def test_workers_of_one_plan_read_disjoint_parts_that_cover_the_table(system_file, sim_system, tmp_path):
    plan = tmp_path / "plan.json"
    parts = 3
    workers = [
        subprocess.Popen(
            [*READ_KEYS, "--part", f"{k}/{parts}", "--plan", str(plan), "--out", str(tmp_path / f"part{k}.jsonl")],
            env=cli_env(system_file),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for k in range(parts)
    ]
    for worker in workers:
        _, stderr = worker.communicate(timeout=120)
        assert (worker.returncode, stderr) == (0, "")
    read = [[json.loads(line) for line in (tmp_path / f"part{k}.jsonl").read_text().splitlines()] for k in range(parts)]
    keys = [[(r["CARRID"], r["CONNID"], r["FLDATE"]) for r in rows] for rows in read]
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**SECRET_LOGON))
    whole = [(r["CARRID"], r["CONNID"], r["FLDATE"].isoformat()) for r in caller.read_table("SFLIGHT").to_pylist()]
    assert sorted(k for part in keys for k in part) == sorted(whole), "disjoint, and together the table"
    assert all(keys), "every part holds rows"
    # A plan of another table is refused, not read.
    run = run_cli(system_file, "read", "SCARR", "--part", "0/3", "--plan", str(plan))
    assert (run.returncode, run.stderr) == (2, f"quillfen read: --plan {plan}: not a plan of 3 parts of SCARR\n")


DEFAULT_TABLES = sorted(
    json.loads((ROOT / "rfcsim" / "systems" / "default.json").read_text(encoding="utf-8"))["tables"]
)
# The tables that RFC_READ_TABLE cannot read: it would end in a runtime error.
REFUSED = {"ZQF_NOTES": "quillfen: ValueError: read_table: ZQF_NOTES has the string fields SHORTTEXT (SSTR)"}


@pytest.mark.parametrize("table", DEFAULT_TABLES)
def test_every_table_of_the_default_system_reads_exactly_or_is_refused(system_file, sim_system, tmp_path, table):
    target = tmp_path / "t.parquet"
    run = run_cli(system_file, "read", table, "--out", str(target))
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen(**SECRET_LOGON))
    if table in REFUSED:
        assert run.returncode == 1 and run.stderr.startswith(REFUSED[table])
        assert run.stderr.rstrip().endswith("that reads such tables, --reader Z_YOUR_COPY")
        assert not target.exists()
        with pytest.raises(ValueError, match="RFC_READ_TABLE ends in a runtime error"):
            caller.read_table(table)
        return
    assert run.returncode == 0, run.stderr
    assert "Error" not in run.stderr, "warnings only: fields left out"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quillfen.DataWarning)
        expected = caller.read_table(table).to_arrow()
    assert expected.num_rows > 0
    # Parquet keeps a time of seconds as milliseconds.
    assert read_back(target, expected.schema).cast(expected.schema).equals(expected)
    if table == "SPFLI":
        # 10,000 km do not fit QUAN 9,4's nine places: found on the SAP system, exactly.
        distances = dict(
            zip(expected.column("CONNID").to_pylist(), expected.column("DISTANCE").to_pylist(), strict=True)
        )
        assert distances["0005"] == decimal.Decimal("10000.0000")
