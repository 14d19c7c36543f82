"""Call SAP function modules over RFC from Python, and read SAP tables into Arrow.

The classes, functions and exceptions of the native core (``quillfen._native``)
under their own names, and what is written in Python around them.
"""

from importlib import metadata as _metadata

from quillfen._native import *  # noqa: F403  every public name of the native core, whatever it adds
from quillfen.luws import LuwBlockedError as LuwBlockedError
from quillfen.luws import LuwStore as LuwStore
from quillfen.luws import LuwStoreError as LuwStoreError
from quillfen.luws import LuwWarning as LuwWarning
from quillfen.luws import PendingLuw as PendingLuw
from quillfen.luws import ResendResult as ResendResult
from quillfen.pool import Pool as Pool
from quillfen.pool import PoolClosedError as PoolClosedError
from quillfen.pool import PoolTimeoutError as PoolTimeoutError
from quillfen.server import AbapMessage as AbapMessage
from quillfen.server import CallContext as CallContext
from quillfen.server import FunctionStats as FunctionStats
from quillfen.server import LuwStats as LuwStats
from quillfen.server import Server as Server
from quillfen.server import ServerStats as ServerStats
from quillfen.server_luws import LuwReceiver as LuwReceiver

try:
    __version__ = _metadata.version("quillfen")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"
