"""A first session with quillfen: connect, look at a table, read its rows.

Runs against the simulated SAP system that a default build links (rfcsim);
set SAP_USER, SAP_PASSWD, SAP_ASHOST and SAP_SYSNR to use another system.
"""

import os

import quillfen

LOGON = {
    "user": os.environ.get("SAP_USER", "DEVELOPER"),
    "passwd": os.environ.get("SAP_PASSWD", "developer"),
    "ashost": os.environ.get("SAP_ASHOST", "localhost"),
    "sysnr": os.environ.get("SAP_SYSNR", "00"),
}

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


def main() -> None:
    connection = quillfen.Quillfen(**LOGON)
    print("connected:", connection.check_connection())
    print("RFC library:", connection.get_library_info())
    caller = quillfen.SapFunctionCaller(connection)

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

    heading("Lufthansa flights in SFLIGHT (RFC_READ_TABLE)")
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
        except RuntimeError as error:
            print(f"{what}: {type(error).__name__}")
            for line in str(error).splitlines():
                print("    " + line)

    connection.close_connection()
    print()
    print("closed; connected:", connection.check_connection())


if __name__ == "__main__":
    main()
