"""SAP tables as a Spark data source: ``spark.read.format("sap")``.

    from quillfen.spark import SapTableSource

    spark.dataSource.register(SapTableSource)
    df = (spark.read.format("sap")
          .option("table", "SFLIGHT").option("fields", "CARRID,CONNID,FLDATE,PRICE")
          .option("where", "CARRID = 'LH'").option("parts", 16)
          .option("dest", "PRD")
          .load())

Importing this module registers nothing: a data source is registered with a session,
and the module cannot know which one. The schema is read_table's (from the
dictionary, with the options lossy, invalid and currency); the parts are
plan_read's, one per Spark partition; each task logs on by itself and reads its
part as Arrow record batches. The password never goes into an option: it comes
from SAP_PASSWD in the environment of the Python workers (spark.executorEnv.SAP_PASSWD
for a cluster's executors), or from a destination of sapnwrfc.ini.
Needs the extra quillfen[spark] (PySpark 4.1 or later, and a Java runtime).
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import Any

import pyarrow as pa
from pyspark.sql.datasource import DataSource, DataSourceReader, InputPartition
from pyspark.sql.pandas.types import to_arrow_schema
from pyspark.sql.types import (
    BinaryType,
    DataType,
    DateType,
    DecimalType,
    DoubleType,
    IntegerType,
    LongType,
    ShortType,
    StringType,
    StructField,
    StructType,
    TimeType,
)

from quillfen import _distributed
from quillfen._native import TablePart

__all__ = ["SapTablePartition", "SapTableReader", "SapTableSource", "spark_schema"]


def spark_type(arrow_type: Any) -> DataType:
    """The Spark type of a read_table column: uint8 (INT1) widens to short, which Spark's byte cannot hold."""
    if pa.types.is_string(arrow_type):
        return StringType()
    if pa.types.is_binary(arrow_type):
        return BinaryType()
    if pa.types.is_uint8(arrow_type) or pa.types.is_int16(arrow_type):
        return ShortType()
    if pa.types.is_int32(arrow_type):
        return IntegerType()
    if pa.types.is_int64(arrow_type):
        return LongType()
    if pa.types.is_float64(arrow_type):
        return DoubleType()
    if pa.types.is_decimal(arrow_type):
        return DecimalType(arrow_type.precision, arrow_type.scale)
    if pa.types.is_date32(arrow_type):
        return DateType()
    if pa.types.is_time(arrow_type):
        return TimeType(0)
    raise TypeError(f"no Spark type for the Arrow type {arrow_type}")


def spark_schema(schema: Any) -> StructType:
    """A Spark schema of a pyarrow.Schema of read_table's columns."""
    return StructType([StructField(field.name, spark_type(field.type), nullable=True) for field in schema])


class SapTablePartition(InputPartition):
    """One planned part of the read (None: the whole selection)."""

    def __init__(self, part: TablePart | None) -> None:
        super().__init__(part)
        self.part = part


class SapTableReader(DataSourceReader):
    def __init__(self, spec: _distributed.ReadSpec, schema: StructType) -> None:
        self.spec = spec
        self.schema = schema

    def partitions(self) -> Sequence[SapTablePartition]:
        return [SapTablePartition(part) for part in _distributed.plan_parts(self.spec)]

    def read(self, partition: InputPartition) -> Iterator[Any]:
        if not isinstance(partition, SapTablePartition):
            raise TypeError(f"a partition of this reader is a SapTablePartition, not {type(partition).__name__}")
        # Spark's own Arrow form of the schema: INT1 as int16, times in nanoseconds.
        target = to_arrow_schema(self.schema)
        for batch in _distributed.read_part(self.spec, partition.part):
            yield batch.cast(target)


class SapTableSource(DataSource):
    """The data source "sap": a dictionary table of an SAP system, read in planned parts."""

    def __init__(self, options: dict[str, str]) -> None:
        super().__init__(options)
        self.spec = _distributed.read_spec(options, "Spark")

    @classmethod
    def name(cls) -> str:
        return "sap"

    def schema(self) -> StructType:
        return spark_schema(_distributed.arrow_schema(self.spec))

    def reader(self, schema: StructType) -> SapTableReader:
        return SapTableReader(self.spec, schema)
