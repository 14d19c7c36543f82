"""Reads an SAP table into a Ray dataset and writes it to one Parquet file.

The driver plans the parts (plan_read) when the dataset is made; each read task logs
on by itself and reads its part as Arrow blocks. Logon values that are no secret come
from the environment (SAP_ASHOST, SAP_SYSNR, SAP_CLIENT, SAP_USER, or SAP_DEST) and are
given to the datasource; the password is read from SAP_PASSWD by each process that
logs on: this one for the plan, and Ray's workers, which get it through the runtime
environment of this job (never through the datasource's arguments).

    python examples/ray_extract.py --table SFLIGHT --parts 4 --output sflight.parquet

Against the simulated SAP system that a default build links, the workers find the
system through RFCSIM_SYSTEM when it is set. Needs the extra quillfen[ray].
"""

from __future__ import annotations

import argparse
import os
import time

import pyarrow as pa
import pyarrow.parquet as pq
import ray

from quillfen.ray import SapTableDatasource


def logon_options() -> dict[str, str]:
    given = {name: os.environ.get(f"SAP_{name.upper()}") for name in ("dest", "client")}
    options = {name: value for name, value in given.items() if value}
    if "dest" not in options:
        options["ashost"] = os.environ.get("SAP_ASHOST", "localhost")
        options["sysnr"] = os.environ.get("SAP_SYSNR", "00")
        options["user"] = os.environ.get("SAP_USER", "DEVELOPER")
    return options


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", default="SFLIGHT")
    parser.add_argument("--fields", help="field names, separated by commas; default: every field")
    parser.add_argument("--where", help="an Open SQL condition")
    parser.add_argument("--parts", type=int, default=4)
    parser.add_argument("--output", default="extract.parquet")
    args = parser.parse_args()
    fields = args.fields.split(",") if args.fields else None

    # The workers' environment: what they need to find the system and to log on.
    passed_on = ("SAP_PASSWD", "RFCSIM_SYSTEM")
    env_vars = {name: os.environ[name] for name in passed_on if name in os.environ}
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, runtime_env={"env_vars": env_vars})
    try:
        start = time.perf_counter()
        source = SapTableDatasource(args.table, fields, args.where, parts=args.parts, **logon_options())
        tasks = len(source.get_read_tasks(args.parts))
        table = pa.concat_tables(ray.get(ray.data.read_datasource(source).to_arrow_refs()))
        pq.write_table(table, args.output)
        seconds = time.perf_counter() - start
        print(f"{args.table}: {table.num_rows} rows in {tasks} read tasks -> {args.output} ({seconds:.1f} s)")
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
