"""The Spark data source "sap" in a local Spark session (local[2]), one for the
module: read_table's schema and rows, in planned parts, with the password only
in the executors' environment."""

import os
import subprocess
import sys

import pytest

import quillfen
from conftest import LOGON, ROOT, SECRET
from engines import (
    BROKEN,
    BROKEN_ROW,
    FLIGHT_FIELDS,
    FLIGHT_ROWS,
    FLIGHTS,
    LOGON_OPTIONS,
    sorted_table,
    workers_environment,
)

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pyspark_sql = pytest.importorskip("pyspark.sql")
from quillfen.spark import SapTableSource  # noqa: E402  needs pyspark

pytestmark = pytest.mark.filterwarnings("ignore::quillfen.DataWarning")


@pytest.fixture(scope="module")
def spark(tmp_path_factory):
    with workers_environment(tmp_path_factory.mktemp("spark")) as system_file:
        python = os.environ.get("PYSPARK_PYTHON")
        os.environ["PYSPARK_PYTHON"] = sys.executable
        session = (
            pyspark_sql.SparkSession.builder.master("local[2]")
            .appName("quillfen-tests")
            .config("spark.executorEnv.SAP_PASSWD", SECRET)
            .config("spark.redaction.regex", "(?i)secret|password|passwd|token")
            .config("spark.ui.enabled", "false")
            .config("spark.sql.shuffle.partitions", "2")
            .config("spark.driver.memory", "1g")
            .getOrCreate()
        )
        session.sparkContext.setLogLevel("ERROR")
        session.dataSource.register(SapTableSource)
        try:
            yield session, system_file
        finally:
            session.stop()
            if python is None:
                os.environ.pop("PYSPARK_PYTHON", None)
            else:
                os.environ["PYSPARK_PYTHON"] = python


def reader(spark, table, **options):
    session, _ = spark
    read = session.read.format("sap").option("table", table)
    for name, value in {**LOGON_OPTIONS, **options}.items():
        read = read.option(name, value)
    return read


def single_read(sim, system_file, table, fields=None, where=None, **options):
    """The same rows through read_table in this process, against the same system."""
    sim.load_file(system_file)
    with quillfen.Quillfen(**LOGON) as connection:
        return quillfen.SapFunctionCaller(connection).read_table(table, fields, where, **options).to_arrow()


# What Spark makes of each of read_table's column types.
SPARK_TYPES = {
    "string": "string",
    "binary": "binary",
    "uint8": "smallint",
    "int16": "smallint",
    "int32": "int",
    "int64": "bigint",
    "double": "double",
    "date32[day]": "date",
    "time32[s]": "time(0)",
}


def spark_type_text(arrow_type):
    if arrow_type.startswith("decimal128"):
        return arrow_type.replace("decimal128", "decimal").replace(" ", "")
    return SPARK_TYPES[arrow_type]


def test_every_type_has_read_tables_schema_and_values(sim, spark):
    options = {"reader": "ZQF_READ_TABLE_WHOLE", "invalid": "null"}
    frame = reader(spark, "ZQF_WIDE", parts=3, **options).load()
    sim.load_file(spark[1])
    with quillfen.Quillfen(**LOGON) as connection:
        stream = quillfen.SapFunctionCaller(connection).read_table("ZQF_WIDE", **options)
        expected_schema = stream.schema
        expected = stream.to_arrow()
    assert {type_text for _, type_text in expected_schema} >= {*SPARK_TYPES, "decimal128(15, 2)"}
    assert [(f.name, f.dataType.simpleString()) for f in frame.schema] == [
        (name, spark_type_text(type_text)) for name, type_text in expected_schema
    ]
    got = frame.toArrow()
    assert sorted_table(got).equals(sorted_table(expected.cast(got.schema)))


@pytest.mark.parametrize(
    ("fields", "where", "parts"),
    [
        (None, None, 8),
        ("SEATSOCC,CARRID,PRICE", "SEATSMAX < 150", 3),
    ],
)
def test_a_read_in_parts_gives_read_tables_rows(sim, spark, fields, where, parts):
    options = {"parts": parts}
    if fields:
        options["fields"] = fields
    if where:
        options["where"] = where
    frame = reader(spark, FLIGHTS, **options).load()
    assert frame.rdd.getNumPartitions() == parts
    got = frame.toArrow()
    expected = single_read(sim, spark[1], FLIGHTS, fields and fields.split(","), where)
    assert got.column_names == expected.column_names
    assert got.num_rows == expected.num_rows == (FLIGHT_ROWS if where is None else 3000)
    assert sorted_table(got).equals(sorted_table(expected))


def test_a_failing_part_fails_the_read_with_quillfens_error(spark):
    with pytest.raises(Exception, match=r"ValueError: ZQF_BROKEN\.DAY, row \d+: '20240231' is not a DATS value"):
        reader(spark, BROKEN, parts=4).load().collect()
    # The same read with invalid="null": the other parts' rows are good.
    rows = reader(spark, BROKEN, parts=4, invalid="null").load().collect()
    assert len(rows) == 80
    assert [row["K"] for row in rows if row["DAY"] is None] == [f"{BROKEN_ROW:04d}"]


@pytest.mark.parametrize("name", ["passwd", "PASSWORD", "sap_passwd", "pwd", "mysapsso2", "x509cert"])
def test_a_secret_as_an_option_is_refused_and_not_shown(spark, name):
    with pytest.raises(Exception, match=r"never goes into one\. Set SAP_PASSWD") as raised:
        reader(spark, FLIGHTS, **{name: SECRET}).load()
    assert SECRET not in str(raised.value)


def test_the_password_comes_from_the_executors_environment(spark):
    # EXTRACT's password is only in spark.executorEnv.SAP_PASSWD: the reads above log on with it.
    assert "SAP_PASSWD" not in os.environ
    assert reader(spark, "SCARR").load().count() > 0
    # DEVELOPER's password is nowhere the executors look: the logon fails there, with the SAP system's error.
    with pytest.raises(Exception, match=r"LogonError: .*Name or password is incorrect"):
        reader(spark, "SCARR", user="DEVELOPER").load()


def test_a_destination_of_sapnwrfc_ini_on_the_workers(spark, tmp_path):
    ini = tmp_path / "sapnwrfc.ini"
    ini.write_text(f"DEST=EXTRACTOR\nASHOST={LOGON['ashost']}\nSYSNR={LOGON['sysnr']}\nUSER=EXTRACT\nPASSWD={SECRET}\n")
    session, _ = spark
    read = session.read.format("sap").option("table", "SCARR").option("dest", "EXTRACTOR")
    assert read.option("ini_path", str(tmp_path)).load().count() > 0
    with pytest.raises(Exception, match="Destination NOWHERE not found"):
        read.option("dest", "NOWHERE").option("ini_path", str(tmp_path)).load()


def test_the_example_reads_a_table_through_spark(spark, tmp_path):
    _, system_file = spark
    output = tmp_path / "flights.parquet"
    environment = {**os.environ, "RFCSIM_SYSTEM": str(system_file), "SAP_USER": "EXTRACT", "SAP_PASSWD": SECRET}
    environment.update({"SAP_ASHOST": LOGON["ashost"], "SAP_SYSNR": LOGON["sysnr"]})
    command = [sys.executable, str(ROOT / "examples" / "spark_extract.py"), "--table", FLIGHTS, "--parts", "4"]
    command += ["--where", "SEATSMAX < 150", "--output", str(output)]
    run = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert f"{FLIGHTS}: 3000 rows in 4 partitions" in run.stdout
    written = pq.read_table(output)
    assert written.num_rows == 3000
    assert written.column_names == [field["name"] for field in FLIGHT_FIELDS]
