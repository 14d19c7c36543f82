"""The Ray datasource in a local Ray runtime (2 CPUs), one for the module:
read_table's schema and rows, a read task per planned part, with the password
only in the workers' environment."""

import os
import subprocess
import sys

import pytest

import quillfen
from conftest import LOGON, ROOT, SECRET
from engines import BROKEN, FLIGHT_ROWS, FLIGHTS, LOGON_OPTIONS, READER_USER, sorted_table, workers_environment

pa = pytest.importorskip("pyarrow")
ray = pytest.importorskip("ray")
from quillfen.ray import SapTableDatasource  # noqa: E402  needs ray

pytestmark = pytest.mark.filterwarnings("ignore::quillfen.DataWarning", "ignore::DeprecationWarning")


@pytest.fixture(scope="module")
def runtime(tmp_path_factory):
    with workers_environment(tmp_path_factory.mktemp("ray")) as system_file:
        ray.init(
            num_cpus=2,
            include_dashboard=False,
            log_to_driver=False,
            object_store_memory=256 * 1024 * 1024,
            runtime_env={"env_vars": {"SAP_PASSWD": SECRET}},
        )
        try:
            yield system_file
        finally:
            ray.shutdown()


@pytest.fixture
def driver(sim, runtime, monkeypatch):
    """This process as Ray's driver: the same system as the workers, and the password for planning."""
    sim.load_file(runtime)
    monkeypatch.setenv("SAP_PASSWD", SECRET)
    return runtime


def single_read(table, fields=None, where=None, **options):
    with quillfen.Quillfen(**LOGON) as connection:
        return quillfen.SapFunctionCaller(connection).read_table(table, fields, where, **options).to_arrow()


def read(source):
    return pa.concat_tables(ray.get(ray.data.read_datasource(source).to_arrow_refs()))


def test_every_type_has_read_tables_schema_and_values(driver):
    options = {"reader": "ZQF_READ_TABLE_WHOLE", "invalid": "null"}
    got = read(SapTableDatasource("ZQF_WIDE", parts=3, **options, **LOGON_OPTIONS))
    expected = single_read("ZQF_WIDE", **options)
    assert got.schema == expected.schema
    assert sorted_table(got).equals(sorted_table(expected))


@pytest.mark.parametrize(
    ("fields", "where", "parts"),
    [
        (None, None, 8),
        (["SEATSOCC", "CARRID", "PRICE"], "SEATSMAX < 150", 3),
    ],
)
def test_a_read_task_per_part_gives_read_tables_rows(driver, fields, where, parts):
    source = SapTableDatasource(FLIGHTS, fields, where, parts=parts, **LOGON_OPTIONS)
    assert len(source.get_read_tasks(64)) == parts
    got = read(source)
    expected = single_read(FLIGHTS, fields, where)
    assert got.column_names == expected.column_names
    assert got.num_rows == expected.num_rows == (FLIGHT_ROWS if where is None else 3000)
    assert sorted_table(got).equals(sorted_table(expected))


@pytest.mark.parametrize(("parts", "parallelism", "tasks"), [(None, 200, 16), (None, 3, 3), (5, 200, 5)])
def test_ray_asks_for_read_tasks_up_to_a_connection_each(driver, parts, parallelism, tasks):
    source = SapTableDatasource("SFLIGHT", parts=parts, **LOGON_OPTIONS)
    assert len(source.get_read_tasks(parallelism)) == tasks


def test_a_failing_part_fails_the_read_with_quillfens_error(driver):
    with pytest.raises(Exception, match=r"ValueError: ZQF_BROKEN\.DAY, row \d+: '20240231' is not a DATS value"):
        read(SapTableDatasource(BROKEN, parts=4, **LOGON_OPTIONS))


@pytest.mark.parametrize("name", ["passwd", "PASSWORD", "sap_passwd"])
def test_a_secret_as_a_keyword_is_refused_and_not_shown(driver, name):
    with pytest.raises(ValueError, match=r"never goes into one\. Set SAP_PASSWD") as raised:
        SapTableDatasource(FLIGHTS, **{name: SECRET}, **LOGON_OPTIONS)
    assert SECRET not in str(raised.value)


def test_the_workers_log_on_with_the_password_of_their_environment(driver, monkeypatch):
    # The reads above log on as EXTRACT, whose password the workers have only from runtime_env. Here this
    # process plans as DEVELOPER with DEVELOPER's password; the workers still have EXTRACT's, and their
    # logon as DEVELOPER fails with the SAP system's error.
    monkeypatch.setenv("SAP_PASSWD", "developer")
    source = SapTableDatasource("SCARR", parts=2, **{**LOGON_OPTIONS, "user": "DEVELOPER"})
    with pytest.raises(Exception, match=r"LogonError: .*Name or password is incorrect"):
        read(source)


def test_the_example_reads_a_table_through_ray(driver, tmp_path):
    output = tmp_path / "flights.parquet"
    environment = {**os.environ, "RFCSIM_SYSTEM": str(driver), "SAP_USER": READER_USER, "SAP_PASSWD": SECRET}
    environment.update({"SAP_ASHOST": LOGON["ashost"], "SAP_SYSNR": LOGON["sysnr"]})
    command = [sys.executable, str(ROOT / "examples" / "ray_extract.py"), "--table", FLIGHTS, "--parts", "4"]
    command += ["--where", "SEATSMAX < 150", "--output", str(output)]
    run = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert f"{FLIGHTS}: 3000 rows in 4 read tasks" in run.stdout
    written = pytest.importorskip("pyarrow.parquet").read_table(output)
    assert written.num_rows == 3000
