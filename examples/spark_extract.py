"""Reads an SAP table into Spark through the data source "sap" and writes it as Parquet.

The driver plans the parts (plan_read); each Spark task logs on by itself and reads
its part as Arrow record batches. Logon values that are no secret come from the
environment (SAP_ASHOST, SAP_SYSNR, SAP_CLIENT, SAP_USER, or SAP_DEST) and go into the
read's options; the password never does: the Python workers read SAP_PASSWD from their
own environment (in local mode they inherit this process's; on a cluster, set it on the
executors, or use a destination of sapnwrfc.ini there).

    python examples/spark_extract.py --table SFLIGHT --parts 4 --output sflight.parquet

Against the simulated SAP system that a default build links, the workers find the
system through RFCSIM_SYSTEM when it is set. Needs the extra quillfen[spark].
"""

from __future__ import annotations

import argparse
import os
import sys
import time

from pyspark.sql import SparkSession

from quillfen.spark import SapTableSource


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
    parser.add_argument("--output", default="extract.parquet", help="a folder of Parquet files, as Spark writes")
    args = parser.parse_args()

    # The workers run this interpreter, with the module installed beside it.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = SparkSession.builder.master("local[2]").appName("quillfen spark_extract").getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    try:
        spark.dataSource.register(SapTableSource)
        read = spark.read.format("sap").option("table", args.table).option("parts", args.parts)
        for name, value in logon_options().items():
            read = read.option(name, value)
        if args.fields:
            read = read.option("fields", args.fields)
        if args.where:
            read = read.option("where", args.where)
        start = time.perf_counter()
        frame = read.load()
        frame.write.mode("overwrite").parquet(args.output)
        rows = spark.read.parquet(args.output).count()
        partitions = frame.rdd.getNumPartitions()
        seconds = time.perf_counter() - start
        print(f"{args.table}: {rows} rows in {partitions} partitions -> {args.output} ({seconds:.1f} s)")
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
