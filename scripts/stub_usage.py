"""What users write, checked with mypy --strict against the shipped stubs (make typecheck).

Never run: it only has to type-check.
"""

from __future__ import annotations

import datetime
import decimal

import quillfen


def uses() -> None:
    with quillfen.Quillfen(user=b"DEVELOPER", passwd=bytearray(b"developer"), ashost="localhost", sysnr="00") as c:
        c.connect("DEVELOPER", b"developer", "localhost", "00", client="800", lang="EN")
        c.timeout = 2.5
        c.timeout = None
        print(c.connected, c.attributes()["client"], repr(c))
        caller = quillfen.SapFunctionCaller(c)
        nobody = quillfen.SapFunctionCaller(None)
        rows: list[dict[str, str]] = caller.call("RFC_READ_TABLE", QUERY_TABLE="SCARR")["DATA"]
        result = caller.invoke("BAPI_X", DATE=datetime.date.today(), AMOUNT=decimal.Decimal("1.5"), RAW=b"\x00")
        parts: list[quillfen.TablePart] = caller.plan_read("SFLIGHT", 2, ["CARRID"], batch_rows=1000)
        print(parts[0].table, parts[0].index, parts[0].count)
        stream = caller.read_table("SFLIGHT", ["CARRID"], "CARRID = 'LH'", max_rows=10, progress=print, part=parts[0])
        for batch in stream.iter_batches():
            print(len(batch), batch.to_pylist())
        print(rows, result, nobody.describe_function("X"), stream.schema)
    try:
        quillfen.Quillfen(dest="SIM")
    except quillfen.LogonError as error:
        print(error.key, error.code_name, error.abap_msg_class)
    except quillfen.RfcError as error:
        print(error.operation)
