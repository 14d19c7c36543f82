"""The command line: ``quillfen`` (console script) and ``python -m quillfen``.

Exit codes: 0 done; 1 an SAP or connection error, or a password that is missing with no
terminal to ask on; 2 a usage error; 130 Ctrl-C; 141 standard output closed (``| head``);
143 SIGTERM. An error is one or two lines on standard error, in the command line's terms;
``--debug`` shows the whole text and the traceback.
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import dataclasses
import datetime
import decimal
import getpass
import json
import os
import pathlib
import re
import signal
import sys
import tempfile
import threading
import traceback
import warnings
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any, Protocol

import quillfen
from quillfen._native import Quillfen, RfcError, SapFunctionCaller, TablePart, TableStream
from quillfen.luws import LuwStore

# Logon parameters given as options (--name) or as environment variables SAP_<NAME>; the
# option wins. Secrets are never options, where other users of the machine can see them:
# the password comes from SAP_PASSWD or a prompt, tickets and certificates from SAP_<NAME>.
LOGON_OPTIONS = (
    ("dest", "a destination of sapnwrfc.ini"),
    ("ashost", "application server"),
    ("sysnr", "system number"),
    ("client", "client"),
    ("user", "user"),
    ("lang", "logon language"),
    ("mshost", "message server, for a load-balanced logon"),
    ("msserv", "message server's service"),
    ("sysid", "system ID, for a load-balanced logon"),
    ("group", "logon group, for a load-balanced logon"),
    ("gwhost", "gateway host"),
    ("gwserv", "gateway service"),
    ("saprouter", "SAProuter string"),
    ("snc_mode", "1: Secure Network Communication"),
    ("snc_partnername", "the SAP system's SNC name"),
    ("snc_qop", "SNC quality of protection"),
    ("snc_myname", "own SNC name"),
    ("snc_lib", "SNC library"),
    ("trace", "RFC trace level"),
)
LOGON_SECRETS = ("passwd", "mysapsso2", "x509cert")

SUFFIXES = {".parquet": "parquet", ".csv": "csv", ".arrow": "arrow", ".feather": "arrow", ".jsonl": "jsonl"}
EXIT_OK, EXIT_ERROR, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_PIPE, EXIT_TERMINATED = 0, 1, 2, 130, 141, 143
SUPPRESS = argparse.SUPPRESS


class CliError(Exception):
    """A failure to report in one line, with its exit code."""

    def __init__(self, message: str, code: int = EXIT_ERROR) -> None:
        super().__init__(message)
        self.code = code


# ---- the parser ----


def build_parser() -> argparse.ArgumentParser:
    logon = logon_options()
    parser = argparse.ArgumentParser(
        prog="quillfen",
        parents=[logon],
        description="Call SAP function modules and read SAP tables over RFC. The password comes from SAP_PASSWD, "
        "or is asked for on a terminal; never from the command line.",
    )
    parser.add_argument("--version", action="version", version=f"quillfen {quillfen.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for add in SUBCOMMANDS:
        add(commands, logon)
    return parser


def logon_options() -> argparse.ArgumentParser:
    """The logon options, taken before and after the command; SUPPRESS keeps a command's parser
    from overwriting what was given before it."""
    logon = argparse.ArgumentParser(add_help=False)
    group = logon.add_argument_group("logon (options win over the environment variables SAP_<NAME>)")
    for name, text in LOGON_OPTIONS:
        group.add_argument("--" + name.replace("_", "-"), dest=name, metavar=name.upper(), help=text, default=SUPPRESS)
    logon.add_argument("--debug", action="store_true", default=SUPPRESS, help="show the traceback of an error")
    return logon


# Each subcommand: _add_<command>(subparsers, logon) adds its parser, whose handler
# (command_<command>) main() calls with the parsed arguments and standard output.
Subparsers = Any
Handler = Callable[[argparse.Namespace, IO[str]], int]


def _add_command(
    commands: Subparsers, logon: argparse.ArgumentParser, name: str, handler: Handler, **kwargs: Any
) -> Any:
    command = commands.add_parser(name, parents=[logon], **kwargs)
    command.set_defaults(handler=handler)
    return command


def _add_ping(commands: Subparsers, logon: argparse.ArgumentParser) -> None:
    _add_command(commands, logon, "ping", command_ping, help="open a connection and ping the SAP system")


def _add_describe(commands: Subparsers, logon: argparse.ArgumentParser) -> None:
    describe = _add_command(
        commands, logon, "describe", command_describe, help="a function module's parameters and fields"
    )
    describe.add_argument("function")
    describe.add_argument("--json", action="store_true", help="as JSON")


def _add_fields(commands: Subparsers, logon: argparse.ArgumentParser) -> None:
    fields = _add_command(commands, logon, "fields", command_fields, help="a table's fields from the dictionary")
    fields.add_argument("table")
    fields.add_argument("--json", action="store_true", help="as JSON")


def _add_call(commands: Subparsers, logon: argparse.ArgumentParser) -> None:
    call = _add_command(
        commands,
        logon,
        "call",
        command_call,
        help="call a function module",
        description="Call a function module. Each value is parsed as JSON when it parses (structures, tables, "
        "numbers), otherwise taken as text.",
    )
    call.add_argument("function")
    call.add_argument("parameters", nargs="*", metavar="NAME=VALUE")
    call.add_argument("--json", action="store_true", help="the result as JSON")


def _add_read(commands: Subparsers, logon: argparse.ArgumentParser) -> None:
    read = _add_command(
        commands,
        logon,
        "read",
        command_read,
        help="read a table into a file, or show its first rows",
        description="Read a table with RFC_READ_TABLE. With --out, the rows are written batch by batch to a "
        ".parquet, .csv, .arrow/.feather or .jsonl file; without, the first rows are shown.",
    )
    read.add_argument("table")
    read.add_argument("fields", nargs="*", metavar="FIELD", help="the fields, in order (default: all)")
    read.add_argument("--where", action="append", metavar="COND", help="an Open SQL condition (repeat to continue)")
    read.add_argument("--max-rows", type=positive_int, metavar="N")
    read.add_argument("--parallel", type=positive_int, default=1, metavar="N", help="connections reading at once")
    read.add_argument("--max-parallel", type=positive_int, default=16, metavar="N", help="the cap on --parallel")
    read.add_argument("--batch-rows", type=positive_int, default=50_000, metavar="N", help="rows per RFC call")
    read.add_argument("--part", type=part_of, metavar="K/N", help="only part K of N (0 <= K < N) of the plan in --plan")
    read.add_argument(
        "--plan",
        type=pathlib.Path,
        metavar="FILE",
        help="with --part: the N parts, planned by the first reader that finds no FILE, read by every other",
    )
    read.add_argument("--reader", default="RFC_READ_TABLE", help="a function module with RFC_READ_TABLE's interface")
    read.add_argument("--text", action="store_true", help="every column as text")
    _add_read_choices(read)
    read.add_argument("--out", type=pathlib.Path, metavar="FILE", help="the file to write, by its suffix")
    read.add_argument("--head", type=positive_int, default=20, metavar="N", help="rows shown without --out")


def _add_read_choices(read: argparse.ArgumentParser) -> None:
    read.add_argument(
        "--lossy",
        choices=["refuse", "text"],
        default="refuse",
        help="fields the reader cannot give whole: left out (or an error when named), or as the text that arrives",
    )
    read.add_argument(
        "--invalid", choices=["raise", "null"], default="raise", help="a value that is no value of its type"
    )
    read.add_argument(
        "--currency",
        choices=["internal", "external"],
        default="internal",
        help="amounts as stored, or in their currency's decimals",
    )


def _add_luws(commands: Subparsers, logon: argparse.ArgumentParser) -> None:
    luws = _add_command(
        commands,
        logon,
        "luws",
        command_luws,
        help="the LUWs of a store that SAP has not confirmed; --resend sends them",
        description="List the LUWs of a LuwStore file that are pending, submitted but not confirmed, or failed. "
        "With --resend, send them again, each with its own ID, and confirm them (this needs a logon).",
    )
    luws.add_argument("store", type=pathlib.Path, metavar="STORE", help="the store's file")
    luws.add_argument("--resend", action="store_true", help="send them again and confirm them")
    luws.add_argument("--include-failed", action="store_true", help="with --resend: the failed ones too")
    luws.add_argument("--json", action="store_true", help="as JSON")


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def part_of(text: str) -> tuple[int, int]:
    k, slash, n = text.partition("/")
    if not (slash and k.isdigit() and n.isdigit() and int(k) < int(n)):
        raise argparse.ArgumentTypeError(f"not K/N with 0 <= K < N: {text!r}")
    return int(k), int(n)


# ---- logon ----


def logon_parameters(args: argparse.Namespace, environ: dict[str, str]) -> dict[str, str]:
    given = {}
    for name, _ in LOGON_OPTIONS:
        value = getattr(args, name, None) or environ.get("SAP_" + name.upper())
        if value:
            given[name] = value
    for name in LOGON_SECRETS:
        if environ.get("SAP_" + name.upper()):
            given[name] = environ["SAP_" + name.upper()]
    # A destination may hold everything; SNC, a ticket or a certificate replace user and password.
    if "dest" in given:
        return given
    if "ashost" not in given and "mshost" not in given:
        raise CliError(
            "no SAP system given: --ashost and --sysnr, --mshost, or --dest (or SAP_ASHOST, ...)", EXIT_USAGE
        )
    if "ashost" in given and "sysnr" not in given:
        raise CliError("no system number given: --sysnr or SAP_SYSNR", EXIT_USAGE)
    if not ({"snc_mode", "mysapsso2", "x509cert"} & given.keys()):
        if "user" not in given:
            raise CliError("no user given: --user or SAP_USER", EXIT_USAGE)
        if "passwd" not in given:
            given["passwd"] = ask_password(given["user"])
    return given


def ask_password(user: str) -> str:
    if not sys.stdin.isatty():
        raise CliError("the password is missing: set SAP_PASSWD, or run on a terminal to be asked for it")
    return getpass.getpass(f"Password of {user}: ")


def connect(args: argparse.Namespace) -> Quillfen:
    return Quillfen(**logon_parameters(args, dict(os.environ)))


# ---- the commands ----


def command_ping(args: argparse.Namespace, out: IO[str]) -> int:
    with connect(args) as connection:
        if not connection.check_connection():
            raise CliError("the SAP system did not answer the ping")
        attributes = connection.attributes()
        out.write(
            f"pong: {attributes['sysid']} client {attributes['client']}, user {attributes['user']}, "
            f"host {attributes['partner_host']}, release {attributes['partner_rel']}\n"
        )
    return EXIT_OK


def command_describe(args: argparse.Namespace, out: IO[str]) -> int:
    with connect(args) as connection:
        # A function module that does not exist is an error (FU_NOT_FOUND), not one without parameters.
        parameters = SapFunctionCaller(connection).describe_function(args.function, must_exist=True)
    if args.json:
        json.dump(parameters, out, indent=2, ensure_ascii=False)
        out.write("\n")
        return EXIT_OK
    rows = []
    for p in parameters:
        optional = "optional" if p.get("optional") == "True" else ""
        kind = str(p["parameter_type"]).removeprefix("RFCTYPE_")
        rows.append([p["direction"], p["name"], kind, p["nucLength"], optional, p.get("parameter_text", "")])
        for f in p.get("fields", []):
            rows.extend(field_rows(f, "  "))
    write_table(out, ["DIRECTION", "NAME", "TYPE", "LENGTH", "", "TEXT"], rows)
    return EXIT_OK


def field_rows(field: dict[str, Any], indent: str) -> Iterator[list[Any]]:
    kind = str(field["type"]).removeprefix("RFCTYPE_")
    length = field["length"] + ("," + field["decimals"] if field.get("decimals", "0") != "0" else "")
    yield ["", indent + field["name"], kind, length, "", field.get("text", "")]
    for inner in field.get("fields", []):
        yield from field_rows(inner, indent + "  ")


# Columns of the dictionary that hold numbers, which it gives with their leading zeros (000003).
NUMBER_COLUMNS = frozenset({"LENG", "DECIMALS", "OUTPUTLEN", "INTLEN", "OFFSET", "POSITION"})


def command_fields(args: argparse.Namespace, out: IO[str]) -> int:
    with connect(args) as connection:
        fields = [as_numbers(f) for f in SapFunctionCaller(connection).get_table_metadata(args.table)]
    if args.json:
        json.dump(fields, out, indent=2, ensure_ascii=False)
        out.write("\n")
    else:
        columns = list(fields[0]) if fields else ["FIELDNAME"]
        write_table(out, columns, [[f.get(c, "") for c in columns] for f in fields])
    return EXIT_OK


def as_numbers(field: dict[str, str]) -> dict[str, Any]:
    return {k: int(v) if k in NUMBER_COLUMNS and v.isdigit() else v for k, v in field.items()}


def call_arguments(texts: Sequence[str]) -> dict[str, Any]:
    arguments = {}
    for text in texts:
        name, equals, value = text.partition("=")
        if not equals or not name:
            raise CliError(f"a parameter is NAME=VALUE, not {text!r}", EXIT_USAGE)
        try:
            arguments[name] = json.loads(value)
        except ValueError:
            arguments[name] = value
    return arguments


def command_call(args: argparse.Namespace, out: IO[str]) -> int:
    arguments = call_arguments(args.parameters)
    with connect(args) as connection:
        result = SapFunctionCaller(connection).invoke(args.function, **arguments)
    if args.json:
        json.dump(result, out, indent=2, ensure_ascii=False, default=json_value)
        out.write("\n")
        return EXIT_OK
    for name, value in result.items():
        if isinstance(value, list):
            out.write(f"{name}: {len(value)} rows\n")
            if value:
                columns = list(value[0])
                write_table(out, columns, [[row[c] for c in columns] for row in value], indent="  ")
        elif isinstance(value, dict):
            out.write(f"{name}:\n")
            for field, inner in value.items():
                out.write(f"  {field} = {text_of(inner)}\n")
        else:
            out.write(f"{name} = {text_of(value)}\n")
    return EXIT_OK


def command_read(args: argparse.Namespace, out: IO[str]) -> int:
    check_read_options(args)
    writer = None if args.out is None else writer_for(args.out)
    with connect(args) as connection:
        caller = SapFunctionCaller(connection)
        part = None if args.part is None else planned_part(caller, args)
        stream = caller.read_table(
            args.table,
            args.fields or None,
            args.where,
            max_rows=args.max_rows,
            batch_rows=args.batch_rows,
            typed=not args.text,
            reader=args.reader,
            progress=sys.stderr.isatty(),
            parallel=args.parallel,
            part=part,
            max_parallel=args.max_parallel,
            lossy=args.lossy,
            invalid=args.invalid,
            currency=args.currency,
        )
        if writer is None:
            return show_rows(stream, args.head, out)
        rows = write_atomically(args.out, lambda path: writer(path, stream))
    out.write(f"{args.out}: {rows} rows, {len(stream.schema)} columns\n")
    return EXIT_OK


def command_luws(args: argparse.Namespace, out: IO[str]) -> int:
    if not args.store.is_file():
        raise CliError(f"{args.store}: no such store")
    store = LuwStore(args.store)
    if args.resend:
        with connect(args) as connection:
            result = store.resend(SapFunctionCaller(connection), include_failed=args.include_failed)
        if args.json:
            out.write(json.dumps(dataclasses.asdict(result)) + "\n")
        else:
            out.write(f"sent {len(result.sent)}, failed {len(result.failed)}, still pending {len(result.pending)}\n")
        return EXIT_OK if not result.failed and not result.pending else EXIT_ERROR
    pending = store.pending()
    if args.json:
        out.write(json.dumps([dataclasses.asdict(luw) for luw in pending]) + "\n")
        return EXIT_OK
    rows = [
        [
            luw.id,
            luw.kind + (f" {luw.unit_type}" if luw.unit_type else ""),
            ",".join(luw.queues),
            ",".join(luw.functions),
            luw.state,
            luw.attempts,
            (luw.error or "").split("\n", 1)[0],
        ]
        for luw in pending
    ]
    write_table(out, ["ID", "KIND", "QUEUES", "FUNCTIONS", "STATE", "ATTEMPTS", "ERROR"], rows)
    return EXIT_OK


def check_read_options(args: argparse.Namespace) -> None:
    if args.parallel > args.max_parallel:
        raise CliError(
            f"--parallel {args.parallel} is more than --max-parallel {args.max_parallel}: every connection is a "
            "session on the SAP system; raise --max-parallel knowingly",
            EXIT_USAGE,
        )
    if (args.part is None) != (args.plan is None):
        raise CliError("--part K/N and --plan FILE go together: every reader of a part reads the one plan", EXIT_USAGE)


def planned_part(caller: SapFunctionCaller, args: argparse.Namespace) -> TablePart:
    """Part K of the plan in --plan: the first reader that finds no file plans the N parts and writes
    them there; every reader then reads its part of that one plan, so that the parts are disjoint and
    cover the table whatever order the SAP system returns rows in."""
    index: int = args.part[0]
    count: int = args.part[1]
    path: pathlib.Path = args.plan
    if not path.exists():
        parts = caller.plan_read(
            args.table, count, args.fields or None, args.where, reader=args.reader, batch_rows=args.batch_rows
        )
        write_plan(path, [part.__getstate__() for part in parts])
    plan = read_plan(path)
    if len(plan) != count or any(p.table != args.table for p in plan):
        raise CliError(f"--plan {path}: not a plan of {count} parts of {args.table}", EXIT_USAGE)
    return plan[index]


def write_plan(path: pathlib.Path, states: list[tuple[Any, ...]]) -> None:
    """Writes the plan beside its place and links it there: of readers that plan at once, the first
    to link wins, and the others read its plan."""
    descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".part")
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            json.dump(states, file)
        with contextlib.suppress(FileExistsError):
            os.link(temporary, path)
    finally:
        os.unlink(temporary)


def read_plan(path: pathlib.Path) -> list[TablePart]:
    try:
        states = json.loads(path.read_text(encoding="utf-8"))
        parts = []
        for state in states:
            part = TablePart.__new__(TablePart)
            part.__setstate__(tuple(state))
            parts.append(part)
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        raise CliError(f"--plan {path}: not a plan that quillfen wrote ({error})", EXIT_USAGE) from None
    return parts


def show_rows(stream: TableStream, head: int, out: IO[str]) -> int:
    columns = [name for name, _ in stream.schema]
    shown: list[list[Any]] = []
    total = 0
    for batch in stream.iter_batches():
        if len(shown) < head:
            shown.extend([row[c] for c in columns] for row in batch.to_pylist()[: head - len(shown)])
        total += len(batch)
    write_table(out, columns, shown)
    left = total - len(shown)
    counted = f"{total} row" if total == 1 else f"{total} rows"
    out.write(f"({counted}; {left} not shown)\n" if left else f"({counted})\n")
    return EXIT_OK


# ---- files ----

Writer = Callable[[str, TableStream], int]


class _BatchWriter(Protocol):
    def write_batch(self, batch: Any) -> None: ...
    def close(self) -> None: ...


def writer_for(path: pathlib.Path) -> Writer:
    if path.is_dir() or not path.parent.is_dir():
        raise CliError(f"--out {path}: not a file in an existing folder", EXIT_USAGE)
    kind = SUFFIXES.get(path.suffix.lower())
    if kind is None:
        known = ", ".join(SUFFIXES)
        raise CliError(f"--out {path}: unknown suffix {path.suffix!r}; known: {known}", EXIT_USAGE)
    if kind == "jsonl":
        return write_jsonl
    try:
        import pyarrow  # noqa: F401  checked before anything is read
    except ImportError:
        raise CliError(f"writing {path.suffix} files needs pyarrow: pip install pyarrow") from None

    def write(target: str, stream: TableStream) -> int:
        import pyarrow as pa

        schema = pa.schema(stream)
        arrow_writer: _BatchWriter
        if kind == "parquet":
            import pyarrow.parquet

            arrow_writer = pyarrow.parquet.ParquetWriter(target, schema)
        elif kind == "csv":
            import pyarrow.csv

            arrow_writer = pyarrow.csv.CSVWriter(target, schema)
        else:
            arrow_writer = pa.ipc.new_file(target, schema)
        rows = 0
        try:
            for batch in stream.iter_batches():
                arrow_writer.write_batch(pa.record_batch(batch))
                rows += len(batch)
        finally:
            arrow_writer.close()
        return rows

    return write


def write_jsonl(target: str, stream: TableStream) -> int:
    rows = 0
    with open(target, "w", encoding="utf-8") as file:
        for batch in stream.iter_batches():
            for row in batch.to_pylist():
                file.write(json.dumps(row, ensure_ascii=False, default=json_value) + "\n")
            rows += len(batch)
    return rows


def write_atomically(path: pathlib.Path, write: Callable[[str], int]) -> int:
    """Writes to a new file beside ``path`` and renames it at the end: an interrupted or failed write
    leaves nothing under the target's name (and an earlier file there as it was)."""
    folder = path.parent
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=f".{path.name}.", suffix=".part")
    os.close(descriptor)
    try:
        rows = write(temporary)
        os.chmod(temporary, 0o666 & ~current_umask())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    return rows


def current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# ---- text ----


def json_value(value: object) -> object:
    """What json cannot write itself: decimals exact, as text; dates and times in ISO form; bytes in base64."""
    if isinstance(value, decimal.Decimal):
        return str(value)
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(value).decode("ascii")
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def text_of(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, (bytes, bytearray)):
        return value.hex().upper()
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return str(value)


def write_table(out: IO[str], columns: Sequence[str], rows: Sequence[Sequence[Any]], indent: str = "") -> None:
    texts = [[text_of(v) for v in row] for row in rows]
    widths = [max([len(c), *(len(row[i]) for row in texts)]) for i, c in enumerate(columns)]
    for row in [list(columns), ["-" * w for w in widths], *texts]:
        out.write(indent + "  ".join(v.ljust(w) for v, w in zip(row, widths, strict=True)).rstrip() + "\n")


# What the library's texts name bare, without a value: read_table's keywords, and plan_read,
# which the command line calls only for --part.
BARE_NAMES = [
    (re.compile(r"\bbatch_rows\b"), "--batch-rows"),
    (re.compile(r"`where`"), "--where"),
    (re.compile(r"^plan_read:"), "--part:"),
]


def in_cli_terms(text: str, options: Sequence[tuple[str, str]]) -> str:
    """A library text that names read_table's options as Python writes them (invalid="null",
    batch_rows), in the command line's terms (--invalid null, --batch-rows)."""
    for keyword, value in options:
        text = text.replace(f'{keyword}="{value}"', f"--{keyword.replace('_', '-')} {value}")
    for name, option in BARE_NAMES:
        text = name.sub(option, text)
    return text


def first_line(text: str) -> str:
    return next((line.strip() for line in text.splitlines() if line.strip()), "")


def error_lines(error: BaseException) -> list[str]:
    """One or two lines: the class, the key and the first line of the message; the ABAP message's fields."""
    if isinstance(error, RfcError):
        # A refusal found before the call has no key: its text says it all. An error that the
        # library explains (it names options) is shown by its explanation, which names the key.
        options = getattr(error, "options", None)
        if options is not None:
            text = first_line(in_cli_terms(str(error), options))
        elif error.key:
            text = f"{error.key}: {first_line(error.message)}"
        else:
            text = first_line(str(error))
        lines = [f"quillfen: {type(error).__name__}: {text}"]
        if error.abap_msg_class:
            values = " ".join(
                v for v in (error.abap_msg_v1, error.abap_msg_v2, error.abap_msg_v3, error.abap_msg_v4) if v
            )
            lines.append(
                f"  ABAP message {error.abap_msg_type}{error.abap_msg_number}({error.abap_msg_class}) {values}".rstrip()
            )
        return lines
    text = in_cli_terms(str(error), getattr(error, "options", ()))
    return [f"quillfen: {type(error).__name__}: {first_line(text)}"]


def warning_line(message: Warning | str) -> str:
    """A DataWarning in one line, in the command line's terms."""
    left_out = getattr(message, "left_out", None)
    invalid = getattr(message, "invalid", None)
    table = getattr(message, "table", "")
    if left_out:
        fields = "; ".join(f"{field} ({kind}): {reason}" for field, kind, reason in left_out)
        return f"left out {counted(len(left_out), 'field')} of {table}: {fields}"
    if invalid:
        total = sum(invalid.values())
        counts = ", ".join(f"{field} {count}" for field, count in invalid.items())
        were = (
            "was no value of its type and became a null"
            if total == 1
            else "were no value of their type and became nulls"
        )
        return f"{counted(total, 'value')} of {table} {were} (--invalid null): {counts}"
    return first_line(in_cli_terms(str(message), getattr(message, "options", ())))


def counted(number: int, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


# ---- IDocs ----


def _add_idoc_type(commands: Subparsers, logon: argparse.ArgumentParser) -> None:
    idoc_type = _add_command(
        commands,
        logon,
        "idoc-type",
        command_idoc_type,
        help="an IDoc type's segment tree and fields",
        description="An IDoc type as the system describes it (IDOCTYPE_READ_COMPLETE): its segments as a tree, "
        "with their occurrences and hierarchy levels, and each segment's fields with their length and position "
        "in SDATA.",
    )
    idoc_type.add_argument("idoc_type", metavar="TYPE")
    idoc_type.add_argument("--extension", default="", metavar="CIMTYP", help="the type's extension")
    idoc_type.add_argument("--json", action="store_true", help="as JSON")


def command_idoc_type(args: argparse.Namespace, out: IO[str]) -> int:
    from quillfen.idoc import IDocType

    with connect(args) as connection:
        described = IDocType.read(connection, args.idoc_type, args.extension)
    if args.json:
        segments = [dataclasses.asdict(segment) for segment in described.segments]
        json.dump({"idoc_type": described.name, "segments": segments}, out, indent=2, ensure_ascii=False)
        out.write("\n")
        return EXIT_OK
    rows: list[list[Any]] = []
    for depth, segment in described.tree():
        indent = "  " * depth
        occurs = f"{segment.min}..{segment.max}"
        mandatory = "mandatory" if segment.mandatory else ""
        rows.append([indent + segment.name, mandatory, occurs, f"{segment.level:02d}", "", "", segment.text])
        for field in segment.fields:
            rows.append([indent + "  " + field.name, "", "", "", field.length, field.offset + 1, field.text])
    write_table(out, ["SEGMENT / FIELD", "", "OCCURS", "LEVEL", "LENGTH", "POSITION", "TEXT"], rows)
    return EXIT_OK


def _add_send_idoc(commands: Subparsers, logon: argparse.ArgumentParser) -> None:
    send_idoc = _add_command(
        commands,
        logon,
        "send-idoc",
        command_send_idoc,
        help="send the IDocs of an IDoc-XML file into SAP, exactly once",
        description="Send the IDocs of an IDoc-XML file into SAP as one tRFC LUW (IDOC_INBOUND_ASYNCHRONOUS), "
        "through a LuwStore file that keeps the LUW until SAP has confirmed it: after a failure, "
        "`quillfen luws STORE --resend` sends it again with its own ID. Their type is read from the system.",
    )
    send_idoc.add_argument("file", type=pathlib.Path, metavar="FILE.xml", help="the IDoc-XML file")
    send_idoc.add_argument("--store", type=pathlib.Path, required=True, metavar="STORE", help="the LuwStore file")


def command_send_idoc(args: argparse.Namespace, out: IO[str]) -> int:
    from quillfen.idoc import read_xml

    try:
        text = args.file.read_bytes()
    except OSError as error:
        raise CliError(f"{args.file}: {error.strerror}") from None
    store = LuwStore(args.store)
    with connect(args) as connection:
        caller = SapFunctionCaller(connection)
        docs = read_xml(text, caller=caller)
        tid = caller.send_idocs(docs, store=store)
    numbers = ", ".join(doc.control.DOCNUM for doc in docs)
    out.write(f"sent {counted(len(docs), 'IDoc')} ({numbers}) in LUW {tid}\n")
    return EXIT_OK


# ---- main ----

SUBCOMMANDS = (_add_ping, _add_describe, _add_fields, _add_call, _add_read, _add_luws, _add_idoc_type, _add_send_idoc)


class Terminated(BaseException):
    """SIGTERM, as schedulers and containers stop a program: it ends as Ctrl-C does."""


def on_sigterm(signal_number: int, frame: object) -> None:
    raise Terminated


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    # A warning (DataWarning: fields left out, values that became nulls) is a line like an error's.
    warnings.formatwarning = lambda message, category, *_: f"quillfen: {category.__name__}: {warning_line(message)}\n"
    if threading.current_thread() is not threading.main_thread():  # main() called by a program's thread
        return run_command(args)
    previous = signal.signal(signal.SIGTERM, on_sigterm)
    try:
        return run_command(args)
    finally:
        signal.signal(signal.SIGTERM, previous)


def run_command(args: argparse.Namespace) -> int:
    """Runs the command; every way it ends is an exit code and at most a few lines on standard error."""
    try:
        return int(args.handler(args, sys.stdout))
    except KeyboardInterrupt:
        sys.stderr.write("\nquillfen: interrupted\n")
        return EXIT_INTERRUPTED
    except Terminated:
        sys.stderr.write("quillfen: terminated\n")
        return EXIT_TERMINATED
    except BrokenPipeError:
        # The reader of standard output went away (| head): nothing more to say, to it or to anyone.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_PIPE
    except CliError as error:
        sys.stderr.write(f"quillfen {args.command}: {error}\n")
        return error.code
    except Exception as error:  # noqa: BLE001  every failure ends as one or two lines and exit 1
        if getattr(args, "debug", False):
            traceback.print_exc()
        sys.stderr.write("\n".join(error_lines(error)) + "\n")
        return EXIT_ERROR


def run() -> None:
    """The console script."""
    sys.exit(main())
