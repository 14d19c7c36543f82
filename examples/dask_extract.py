"""Reads an SAP table in parts on a Dask cluster and writes it to one Parquet file.

A part is plain, picklable values: the table, its fields, the condition, the part
(k, n) and the page size. Each worker process opens its own connection, with the
logon values from its environment (SAP_USER, SAP_PASSWD, SAP_ASHOST, SAP_SYSNR,
SAP_CLIENT), and reads only its pages k, k + n, k + 2n, ... The parts together
hold every row of the table exactly once; they are written to the file one after
the other, as they arrive in part order, so the driver holds one part at a time.

    python examples/dask_extract.py --table SFLIGHT --parts 4 --workers 2 --output sflight.parquet

Against the simulated SAP system that a default build links, the workers find the
system through RFCSIM_SYSTEM when it is set, as every process using the stand-in does.
Needs the extra quillfen[dask].
"""

from __future__ import annotations

import argparse
import os
import time
from typing import Any, Literal

import pyarrow as pa
import pyarrow.parquet as pq
from dask.distributed import Client, LocalCluster

import quillfen


def logon_from_environment() -> dict[str, str]:
    logon = {
        "user": os.environ.get("SAP_USER", "DEVELOPER"),
        "passwd": os.environ.get("SAP_PASSWD", "developer"),
        "ashost": os.environ.get("SAP_ASHOST", "localhost"),
        "sysnr": os.environ.get("SAP_SYSNR", "00"),
    }
    if "SAP_CLIENT" in os.environ:
        logon["client"] = os.environ["SAP_CLIENT"]
    return logon


Invalid = Literal["raise", "null"]


def read_part(
    table: str, fields: list[str] | None, where: str | None, part: tuple[int, int], batch_rows: int, invalid: Invalid
) -> Any:
    """Runs on a worker: one part of the table as a pyarrow.Table."""
    with quillfen.Quillfen(**logon_from_environment()) as connection:
        caller = quillfen.SapFunctionCaller(connection)
        return caller.read_table(table, fields, where, batch_rows=batch_rows, part=part, invalid=invalid).to_arrow()


def extract(
    client: Client,
    table: str,
    output: str,
    parts: int,
    fields: list[str] | None = None,
    where: str | None = None,
    batch_rows: int = 50_000,
    invalid: Invalid = "raise",
) -> int:
    """Reads the table in `parts` parts on the client's cluster into one Parquet file; returns the rows written.
    invalid="null" reads values that are no value of their type as nulls (read_table's `invalid`)."""
    futures = [
        client.submit(read_part, table, fields, where, (k, parts), batch_rows, invalid, pure=False)
        for k in range(parts)
    ]
    rows = 0
    writer: pq.ParquetWriter | None = None
    try:
        for future in futures:
            part: pa.Table = future.result()
            future.release()
            if writer is None:
                writer = pq.ParquetWriter(output, part.schema)
            writer.write_table(part)
            rows += part.num_rows
    finally:
        if writer is not None:
            writer.close()
        client.cancel(futures)
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", default="SFLIGHT")
    parser.add_argument("--fields", help="field names, separated by commas; default: every field")
    parser.add_argument("--where", help="an Open SQL condition")
    parser.add_argument("--parts", type=int, default=4)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--batch-rows", type=int, default=50_000)
    parser.add_argument("--output", default="extract.parquet")
    parser.add_argument(
        "--invalid", choices=["raise", "null"], default="raise", help="stored values that are no value of their type"
    )
    args = parser.parse_args()
    fields = args.fields.split(",") if args.fields else None

    start = time.perf_counter()
    with (
        LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        rows = extract(client, args.table, args.output, args.parts, fields, args.where, args.batch_rows, args.invalid)
    print(f"{args.table}: {rows} rows in {args.parts} parts -> {args.output} ({time.perf_counter() - start:.1f} s)")


if __name__ == "__main__":
    main()
