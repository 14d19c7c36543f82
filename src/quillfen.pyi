"""Call SAP function modules over RFC through the SAP NetWeaver RFC SDK.

Written from pybind11-stubgen's output for the binding (src/quillfen_pybind.cpp).
Where the binding takes ``*args, **kwargs`` and matches the arguments itself,
the real parameters are written out here; scripts/check_stubs.py compares the
rest with a fresh generation and probes those parameters against the module.
"""

from __future__ import annotations

import typing

class Quillfen:
    @typing.overload
    def __init__(self) -> None:
        """An unconnected object; connect() opens the connection."""

    @typing.overload
    def __init__(self, *, user: str, passwd: str, ashost: str, sysnr: str) -> None:
        """
        Connect to SAP using SAP NetWeaver RFC SDK with connection parameters
        """

    def check_connection(self) -> bool:
        """
        Ping the SAP system to check connection
        """

    def close_connection(self) -> None:
        """
        Close the SAP connection
        """

    def con(self) -> object:
        """
        Get the RFC connection handle (internal use)
        """

    def connect(self, user: str, passwd: str, ashost: str, sysnr: str) -> bool:
        """
        Connect to SAP using SAP NetWeaver RFC SDK
        """

    def get_library_info(self) -> dict[str, int]:
        """
        Get library information from SAP
        """

class SapFunctionCaller:
    def __init__(self, arg0: Quillfen, /) -> None: ...
    def call(self, func: str, **params: object) -> dict[str, list[dict[str, str]]]:
        """
        Call a function with parameters and return results as a map

        A list is a table: its dicts are rows of field name to value (for
        FIELDS, each element is one field name). Any other value is a scalar,
        sent as its text: None is empty, bytes pass unchanged, anything else is
        its str(). The result maps each table of the function to its rows.
        """

    def get_function_description(self, function_name: str) -> list[dict[str, str]]:
        """
        Get function metadata from SAP
        """

    def get_table_metadata(self, table_name: str) -> list[dict[str, str]]:
        """
        Get table metadata from SAP
        """
