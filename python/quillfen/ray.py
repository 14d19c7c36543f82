"""SAP tables as a Ray dataset: ``ray.data.read_datasource(SapTableDatasource(...))``.

    from quillfen.ray import SapTableDatasource

    ds = ray.data.read_datasource(
        SapTableDatasource("SFLIGHT", ["CARRID", "CONNID", "PRICE"], "CARRID = 'LH'", parts=16, dest="PRD")
    )

The columns are read_table's (from the dictionary, with lossy, invalid and
currency); the read tasks are plan_read's parts, one each; each task logs on by
itself and yields its part as Arrow blocks, a page each. Logon as for the Spark
source: keywords for everything but secrets, the password from SAP_PASSWD in the
environment of Ray's workers (runtime_env={"env_vars": ...}) or from a
destination of sapnwrfc.ini. Needs the extra quillfen[ray].
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

import pyarrow as pa
from ray.data import DataContext, Datasource, ReadTask
from ray.data.block import BlockMetadata

from quillfen import _distributed
from quillfen._native import TablePart

__all__ = ["MAX_DEFAULT_PARTS", "SapTableDatasource"]

# Read tasks when parts is not given, as read_table's max_parallel caps its connections.
MAX_DEFAULT_PARTS = 16


class SapTableDatasource(Datasource):
    """A dictionary table of an SAP system for ray.data.read_datasource, read in `parts` planned parts.

    parts: the read tasks, each a connection (None: Ray's parallelism, at most MAX_DEFAULT_PARTS); options: read_table's
    batch_rows, reader, lossy, invalid and currency, and logon values but secrets (ashost, sysnr, client,
    user, dest, ..., ini_path)."""

    def __init__(
        self,
        table: str,
        fields: Iterable[str] | None = None,
        where: str | None = None,
        *,
        parts: int | None = None,
        **options: Any,
    ) -> None:
        super().__init__()  # type: ignore[no-untyped-call]
        given = {"table": table, "fields": None if fields is None else list(fields), "where": where, **options}
        self.parts = None if parts is None else _distributed.positive_int("parts", parts)
        self.spec = _distributed.read_spec(given, "Ray")
        self.schema = _distributed.arrow_schema(self.spec)

    def estimate_inmemory_data_size(self) -> int | None:
        """None: neither the dictionary nor the plan counts the rows (plan_read cuts ranges at a sample of keys)."""
        return None

    def get_read_tasks(
        self, parallelism: int, per_task_row_limit: int | None = None, data_context: DataContext | None = None
    ) -> list[ReadTask]:
        # Ray asks for hundreds of tasks when it knows no size; each is a logon and a connection to the system.
        spec = _distributed.with_parts(self.spec, self.parts or min(max(1, parallelism), MAX_DEFAULT_PARTS))
        planned = _distributed.plan_parts(spec)
        schema = self.schema
        return [
            ReadTask(
                read_function(spec, part),
                BlockMetadata(num_rows=None, size_bytes=None, exec_stats=None, input_files=None),
                schema=schema,
                per_task_row_limit=per_task_row_limit,
            )
            for part in planned
        ]

    def get_name(self) -> str:
        return f"SAP({self.spec.table})"


def read_function(spec: _distributed.ReadSpec, part: TablePart | None) -> Any:
    def read() -> Iterator[Any]:
        for batch in _distributed.read_part(spec, part):
            yield pa.Table.from_batches([batch])

    return read
