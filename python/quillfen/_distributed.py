"""What the Spark and Ray sources share: their options, the logon of a worker, the
plan of a read in parts on the driver, and the read of one part into Arrow batches.

The driver plans the parts with plan_read(); each worker opens its own connection
and reads its part with read_table(part=...). Logon values come from the options
and the environment variables SAP_<NAME>, as for the command line; the password,
logon tickets and certificates only from the environment of the process that logs
on (SAP_PASSWD, SAP_MYSAPSSO2, SAP_X509CERT) or from a destination of sapnwrfc.ini:
an engine shows the options of a read in its query plans and its UI.
Needs pyarrow (both extras install it).
"""

from __future__ import annotations

import dataclasses
import os
import re
from collections.abc import Iterator, Mapping
from typing import Any

from quillfen._native import Quillfen, SapFunctionCaller, TablePart, set_ini_path
from quillfen.cli import LOGON_OPTIONS, LOGON_SECRETS

LOGON_NAMES = tuple(name for name, _ in LOGON_OPTIONS)
# An option whose name looks like a secret is refused, whatever its spelling.
SECRET_NAME = re.compile(r"pass|pwd|secret|token|ticket|sso|x509|cert", re.IGNORECASE)
CHOICES = {
    "lossy": ("refuse", "text"),
    "invalid": ("raise", "null"),
    "currency": ("internal", "external"),
}
READ_NAMES = ("table", "fields", "where", "parts", "batch_rows", "reader", *CHOICES)
# The folder of sapnwrfc.ini on the workers, for a destination (dest).
INI_NAME = "ini_path"


class SecretOptionError(ValueError):
    """A password, ticket or certificate given as an option of a read."""


@dataclasses.dataclass(frozen=True)
class ReadSpec:
    """A read as the options give it, and the logon values that are no secret. Picklable."""

    table: str
    fields: tuple[str, ...] | None = None
    where: str | None = None
    parts: int = 1
    batch_rows: int = 50_000
    reader: str = "RFC_READ_TABLE"
    lossy: str = "refuse"
    invalid: str = "raise"
    currency: str = "internal"
    logon: tuple[tuple[str, str], ...] = ()
    ini_path: str | None = None

    def read_options(self) -> dict[str, Any]:
        """read_table's and plan_read's keywords, but the part."""
        return {"batch_rows": self.batch_rows, "reader": self.reader}

    def typing_options(self) -> dict[str, Any]:
        return {"lossy": self.lossy, "invalid": self.invalid, "currency": self.currency}


def refuse_secrets(options: Mapping[str, Any], engine: str) -> None:
    for name in options:
        if SECRET_NAME.search(name):
            raise SecretOptionError(
                f"option {name!r} is refused: {engine} shows a read's options in its query plans and UI, so a "
                "password, ticket or certificate never goes into one. Set SAP_PASSWD (SAP_MYSAPSSO2, SAP_X509CERT) "
                "in the environment of the processes that read, or name a destination of sapnwrfc.ini with "
                f"option 'dest' (and '{INI_NAME}' for its folder)"
            )


def positive_int(name: str, value: Any) -> int:
    try:
        number = int(value)
    except (TypeError, ValueError):
        raise ValueError(f"option {name!r} takes a whole number, not {value!r}") from None
    if isinstance(value, bool) or number < 1:
        raise ValueError(f"option {name!r} takes a whole number from 1, not {value!r}")
    return number


def field_list(value: Any) -> tuple[str, ...] | None:
    if value is None:
        return None
    names = value.split(",") if isinstance(value, str) else list(value)
    fields = tuple(str(name).strip() for name in names if str(name).strip())
    return fields or None


def read_spec(options: Mapping[str, Any], engine: str) -> ReadSpec:
    """The read that the options describe; ValueError for an option it does not know or a value it refuses."""
    given = {str(name).lower(): value for name, value in options.items() if value is not None}
    refuse_secrets(given, engine)
    unknown = sorted(set(given) - set(READ_NAMES) - set(LOGON_NAMES) - {INI_NAME})
    if unknown:
        known = ", ".join((*READ_NAMES, *LOGON_NAMES, INI_NAME))
        raise ValueError(f"unknown option {', '.join(map(repr, unknown))}; the options are {known}")
    if not given.get("table"):
        raise ValueError("option 'table' is missing: the dictionary table to read")
    for name, choices in CHOICES.items():
        if name in given and given[name] not in choices:
            raise ValueError(f"option {name!r} must be one of {', '.join(choices)}, not {given[name]!r}")
    return ReadSpec(
        table=str(given["table"]),
        fields=field_list(given.get("fields")),
        where=str(given["where"]) if given.get("where") else None,
        parts=positive_int("parts", given.get("parts", 1)),
        batch_rows=positive_int("batch_rows", given.get("batch_rows", 50_000)),
        reader=str(given.get("reader", "RFC_READ_TABLE")),
        **{name: str(given.get(name, choices[0])) for name, choices in CHOICES.items()},
        logon=tuple((name, str(given[name])) for name in LOGON_NAMES if name in given),
        ini_path=str(given[INI_NAME]) if INI_NAME in given else None,
    )


def logon_parameters(spec: ReadSpec, environ: Mapping[str, str]) -> dict[str, str]:
    """The logon of the process that reads: the options' values, then SAP_<NAME> of its environment for the rest,
    and the secrets from there only."""
    given = dict(spec.logon)
    for name in LOGON_NAMES:
        if name not in given and environ.get("SAP_" + name.upper()):
            given[name] = environ["SAP_" + name.upper()]
    for name in LOGON_SECRETS:
        if environ.get("SAP_" + name.upper()):
            given[name] = environ["SAP_" + name.upper()]
    if "dest" in given:
        return given
    if "ashost" not in given and "mshost" not in given:
        raise ValueError("no SAP system given: options ashost and sysnr, mshost, or dest (or SAP_ASHOST, ...)")
    if not ({"snc_mode", "mysapsso2", "x509cert"} & given.keys()) and "passwd" not in given:
        raise ValueError(
            f"no password on this process ({os.uname().nodename}, pid {os.getpid()}): set SAP_PASSWD in the "
            "environment of the processes that read, or name a destination of sapnwrfc.ini that holds it (dest)"
        )
    return given


def with_parts(spec: ReadSpec, parts: int) -> ReadSpec:
    return dataclasses.replace(spec, parts=parts)


def connect(spec: ReadSpec) -> Quillfen:
    if spec.ini_path is not None:
        set_ini_path(spec.ini_path)
    return Quillfen(**logon_parameters(spec, os.environ))


def arrow_schema(spec: ReadSpec) -> Any:
    """The read's columns as read_table types them, as a pyarrow.Schema; reads no rows."""
    import pyarrow as pa

    with connect(spec) as connection:
        stream = SapFunctionCaller(connection).read_table(
            spec.table, spec.fields, spec.where, **spec.read_options(), **spec.typing_options()
        )
        return pa.schema(stream)


def plan_parts(spec: ReadSpec) -> list[TablePart | None]:
    """The parts of the read; one part is the whole selection (None), which also reads a table without a key."""
    if spec.parts == 1:
        return [None]
    with connect(spec) as connection:
        planned = SapFunctionCaller(connection).plan_read(
            spec.table, spec.parts, spec.fields, spec.where, **spec.read_options()
        )
    return [*planned]


def read_part(spec: ReadSpec, part: TablePart | None) -> Iterator[Any]:
    """One part's rows as pyarrow.RecordBatches, a page each, on a connection of its own that is closed at the end,
    also when the consumer stops early or the read fails."""
    import pyarrow as pa

    with connect(spec) as connection:
        stream = SapFunctionCaller(connection).read_table(
            spec.table, spec.fields, spec.where, part=part, **spec.read_options(), **spec.typing_options()
        )
        for batch in stream.iter_batches():
            yield pa.record_batch(batch)
