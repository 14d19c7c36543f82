"""The same read of a table through read_table(parallel=4), the Spark data source
with 4 partitions and the Ray datasource with 4 read tasks, side by side.

A dictionary table of N generated flights (8 fields, the key CARRID, CONNID,
FLDATE) in a system file that every process loads (RFCSIM_SYSTEM): this one, Spark's
Python workers and Ray's. The runtimes start first (local[4], 4 CPUs; their start
is shown, not counted); then the ways take turns, `--runs` times each, and the
median is shown:

  read_table   caller.read_table(table, parallel=4).to_arrow() in this process
  spark        spark.read.format("sap") with parts 4, written to Spark's "noop"
               sink: every row read into Spark, on its executors
  ray          ray.data.read_datasource(SapTableDatasource(table, parts=4)).materialize():
               every block in Ray's object store

Each engine's overhead is its time over read_table's. Run it with `make bench`
(200,000 rows) or `--rows 1000000`. Needs the extras quillfen[spark] and
quillfen[ray] (and Java for Spark).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

from benchlib import LOGON, banner, default_system, flight_table, load_text, median, simulator, spread, take_turns

import quillfen

TABLE = "ZQF_FLIGHTS"
PARTS = 4
LOGON_OPTIONS = {"ashost": LOGON["ashost"], "sysnr": LOGON["sysnr"], "user": LOGON["user"]}


def write_system(rows: int) -> str:
    system = default_system()
    system["tables"][TABLE] = flight_table(rows, keyed=True)
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8", delete=False) as file:
        json.dump(system, file)
    return file.name


def start_spark() -> Any:
    from pyspark.sql import SparkSession

    from quillfen.spark import SapTableSource

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (
        SparkSession.builder.master(f"local[{PARTS}]")
        .appName("quillfen bench_engines")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.memory", "2g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    spark.dataSource.register(SapTableSource)
    return spark


def spark_read(spark: Any) -> Callable[[], object]:
    def read() -> None:
        frame = spark.read.format("sap").option("table", TABLE).option("parts", PARTS)
        for name, value in LOGON_OPTIONS.items():
            frame = frame.option(name, value)
        frame.load().write.format("noop").mode("overwrite").save()

    return read


def ray_read(ray: Any) -> Callable[[], object]:
    from quillfen.ray import SapTableDatasource

    def read() -> int:
        source = SapTableDatasource(TABLE, parts=PARTS, **LOGON_OPTIONS)
        rows: int = ray.data.read_datasource(source).materialize().count()
        return rows

    return read


def read_table_read(caller: quillfen.SapFunctionCaller) -> Callable[[], object]:
    return lambda: caller.read_table(TABLE, parallel=PARTS).to_arrow()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000, help="rows of the table (default 200000)")
    parser.add_argument("--runs", type=int, default=3, help="timed runs of each way; the median is shown (default 3)")
    parser.add_argument("--ways", default="read_table,spark,ray", help="comma-separated (default read_table,spark,ray)")
    args = parser.parse_args()
    ways = [way for way in args.ways.split(",") if way]
    banner("quillfen Spark and Ray benchmark")
    system_file = write_system(args.rows)
    os.environ["RFCSIM_SYSTEM"] = system_file
    # Every process that logs on reads the password from its environment, this one included.
    os.environ["SAP_PASSWD"] = LOGON["passwd"]
    sim = simulator()
    sim.load_file(system_file)
    connection = quillfen.Quillfen(**LOGON)
    works: dict[str, Callable[[], object]] = {}
    stops: list[Callable[[], None]] = []
    try:
        if "read_table" in ways:
            works["read_table"] = read_table_read(quillfen.SapFunctionCaller(connection))
        if "spark" in ways:
            start = time.perf_counter()
            spark = start_spark()
            stops.append(spark.stop)
            print(f"Spark session (local[{PARTS}]) started in {time.perf_counter() - start:.1f} s")
            works["spark"] = spark_read(spark)
        if "ray" in ways:
            import ray

            start = time.perf_counter()
            ray.init(num_cpus=PARTS, include_dashboard=False, log_to_driver=False)
            stops.append(ray.shutdown)
            print(f"Ray runtime ({PARTS} CPUs) started in {time.perf_counter() - start:.1f} s")
            works["ray"] = ray_read(ray)
        for work in works.values():  # the first run's one-time work (workers, imports)
            work()
        times = take_turns(works, args.runs)
    finally:
        for stop in reversed(stops):
            stop()
        connection.close_connection()
        os.unlink(system_file)
    print(f"median of {args.runs} runs taking turns; {args.rows:,} rows x 8 fields in {PARTS} parts")
    print(f"{'way':<11} {'s':>8} {'spread':>9} {'rows/s':>11} {'x read_table':>13}")
    base = median(times["read_table"]) if "read_table" in times else None
    for way, values in times.items():
        t = median(values)
        ratio = f"{t / base:>13.2f}" if base else f"{'-':>13}"
        print(f"{way:<11} {t:>8.3f} {spread(values):>9} {args.rows / t:>11,.0f} {ratio}")
    print(f"load average at end {load_text()}")


if __name__ == "__main__":
    main()
