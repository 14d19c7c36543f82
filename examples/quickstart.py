"""A first session with quillfen: connect, call function modules, read a table.

Runs against the simulated SAP system that a default build links (rfcsim);
set SAP_USER, SAP_PASSWD, SAP_ASHOST and SAP_SYSNR (and SAP_CLIENT) to use
another system. Reading into a DataFrame needs the extra quillfen[arrow].
"""

import os

import quillfen

LOGON = {
    "user": os.environ.get("SAP_USER", "DEVELOPER"),
    "passwd": os.environ.get("SAP_PASSWD", "developer"),
    "ashost": os.environ.get("SAP_ASHOST", "localhost"),
    "sysnr": os.environ.get("SAP_SYSNR", "00"),
}
if "SAP_CLIENT" in os.environ:
    LOGON["client"] = os.environ["SAP_CLIENT"]

COLUMNS = ["CARRID", "CONNID", "FLDATE", "PRICE", "CURRENCY", "PLANETYPE", "SEATSMAX", "SEATSOCC"]


def heading(title: str) -> None:
    print()
    print(title)
    print("-" * len(title))


def print_table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows, strict=True)]
    for line in [header, ["-" * w for w in widths], *rows]:
        print("  ".join(str(cell).ljust(w) for cell, w in zip(line, widths, strict=True)).rstrip())


def split_work_area(work_area: str, fields: list[dict[str, str]]) -> list[str]:
    """Cuts one DATA line of RFC_READ_TABLE into its columns.

    OFFSET and LENGTH count UTF-16 code units, as SAP does, so the line is
    cut in that form: a character outside the BMP takes two of them.
    """
    units = work_area.encode("utf-16-le")
    columns = []
    for field in fields:
        start, length = int(field["OFFSET"]), int(field["LENGTH"])
        piece = units[2 * start : 2 * (start + length)]
        columns.append(piece.decode("utf-16-le", errors="replace").strip())
    return columns


def show_interfaces(caller: quillfen.SapFunctionCaller) -> None:
    heading("Fields of SFLIGHT")
    metadata = caller.get_table_metadata("SFLIGHT")
    print_table(
        ["FIELDNAME", "DATATYPE", "LENG", "FIELDTEXT"],
        [[f["FIELDNAME"], f["DATATYPE"], f["LENG"], f["FIELDTEXT"]] for f in metadata],
    )

    heading("Parameters of RFC_READ_TABLE")
    description = caller.get_function_description("RFC_READ_TABLE")
    print_table(
        ["name", "direction", "parameter_type", "optional"],
        [[p["name"], p["direction"], p["parameter_type"], p["optional"]] for p in description],
    )


def call_function_modules(caller: quillfen.SapFunctionCaller) -> None:
    heading("invoke: STFC_CONNECTION and RFC_SYSTEM_INFO")
    answer = caller.invoke("STFC_CONNECTION", REQUTEXT="Hello from quillfen")
    print("ECHOTEXT:", answer["ECHOTEXT"])
    print("RESPTEXT:", answer["RESPTEXT"])
    info = caller.invoke("RFC_SYSTEM_INFO")["RFCSI_EXPORT"]
    print_table(["field", "value"], [[name, value] for name, value in info.items() if value])


def read_with_rfc_read_table(caller: quillfen.SapFunctionCaller) -> None:
    heading("Lufthansa flights in SFLIGHT (call RFC_READ_TABLE, cut by hand)")
    result = caller.call(
        "RFC_READ_TABLE",
        QUERY_TABLE="SFLIGHT",
        DELIMITER="|",
        FIELDS=COLUMNS,
        OPTIONS=[{"TEXT": "CARRID = 'LH'"}],
    )
    fields = result["FIELDS"]
    rows = [split_work_area(line["WA"], fields) for line in result["DATA"]]
    print_table([f["FIELDNAME"] for f in fields], rows)
    print(f"({len(rows)} rows)")


def read_into_a_dataframe(caller: quillfen.SapFunctionCaller) -> None:
    heading("SFLIGHT into a pandas DataFrame (read_table)")
    try:
        import pandas
    except ImportError:
        print("(pandas is not installed: pip install quillfen[arrow])")
        return
    stream = caller.read_table("SFLIGHT", COLUMNS, where="CARRID IN ('LH', 'AA') AND SEATSOCC > 0")
    print("columns:", ", ".join(f"{name} {kind}" for name, kind in stream.schema))
    frame = stream.to_pandas()
    with pandas.option_context("display.width", 200, "display.max_columns", None):
        print(frame)
        print(frame.dtypes.to_string())


def show_failures(caller: quillfen.SapFunctionCaller) -> None:
    heading("What failures look like")
    attempts = {
        "unknown function module": lambda: caller.call("Z_DOES_NOT_EXIST"),
        "unknown table": lambda: caller.call("RFC_READ_TABLE", QUERY_TABLE="ZNO_SUCH_TABLE"),
        "wrong parameter name": lambda: caller.call("STFC_CONNECTION", REQUTXT="hello"),
        "wrong password": lambda: quillfen.Quillfen(**{**LOGON, "passwd": "not-the-password"}),
    }
    for what, attempt in attempts.items():
        try:
            attempt()
        except quillfen.RfcError as error:
            print(f"{what}: {type(error).__name__} (key {error.key or '-'})")
            for line in str(error).splitlines():
                print("    " + line)


def main() -> None:
    with quillfen.Quillfen(**LOGON) as connection:
        print(connection)
        print("RFC library:", connection.get_library_info())
        caller = quillfen.SapFunctionCaller(connection)
        show_interfaces(caller)
        call_function_modules(caller)
        read_with_rfc_read_table(caller)
        read_into_a_dataframe(caller)
        show_failures(caller)
    print()
    print("closed:", connection)


if __name__ == "__main__":
    main()
