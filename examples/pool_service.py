"""A small HTTP service answering from a pool of SAP connections (standard library only).

    python examples/pool_service.py [--port 8000] [--size 4]

    GET /health          a ping through a pooled connection
    GET /flights/LH      the flights of one airline (SFLIGHT), as JSON rows

Each request borrows a connection for as long as it needs it, from a thread of its own;
with every connection lent, a request waits up to 5 s and then answers 503. The logon comes
from SAP_USER, SAP_PASSWD, SAP_ASHOST, SAP_SYSNR (and SAP_CLIENT); without them, the
simulated system. The airline code from the URL reaches the WHERE condition only after it
matched two or three letters and digits: what a client sends never writes the SQL.
"""

from __future__ import annotations

import argparse
import datetime
import decimal
import json
import os
import re
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import quillfen

AIRLINE = re.compile(r"/flights/([A-Z0-9]{2,3})")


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


def json_value(value: object) -> object:
    if isinstance(value, decimal.Decimal):
        return str(value)  # exact, as text
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def make_server(pool: quillfen.Pool, host: str = "127.0.0.1", port: int = 0) -> ThreadingHTTPServer:
    """A server (one thread per request) answering from the pool; port 0 takes a free one."""

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self) -> None:
            airline = AIRLINE.fullmatch(self.path)
            if self.path != "/health" and airline is None:
                self.answer(HTTPStatus.NOT_FOUND, {"error": "try /health or /flights/<airline code>"})
                return
            try:
                with pool.connection(timeout=5.0) as connection:
                    if airline is None:
                        self.answer(HTTPStatus.OK, {"alive": connection.check_connection()})
                        return
                    caller = quillfen.SapFunctionCaller(connection)
                    where = f"CARRID = '{airline.group(1)}'"
                    rows = caller.read_table("SFLIGHT", ["CARRID", "CONNID", "FLDATE", "PRICE"], where).to_pylist()
                self.answer(HTTPStatus.OK, rows)
            except quillfen.PoolTimeoutError:
                self.answer(HTTPStatus.SERVICE_UNAVAILABLE, {"error": "every SAP connection is busy; try again"})
            except quillfen.RfcError as error:
                self.answer(HTTPStatus.BAD_GATEWAY, {"error": type(error).__name__, "key": error.key})

        def answer(self, status: HTTPStatus, body: object) -> None:
            data = json.dumps(body, default=json_value).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, format: str, *args: object) -> None:
            pass  # quiet; a real service logs through logging

    return ThreadingHTTPServer((host, port), Handler)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--size", type=int, default=4, help="connections in the pool")
    args = parser.parse_args()
    logon = logon_from_environment()
    with quillfen.Pool(args.size, max_idle=300.0, reset_on_return=True, **logon) as pool:
        server = make_server(pool, port=args.port)
        print(f"serving on http://127.0.0.1:{server.server_address[1]}/flights/LH (Ctrl-C stops)")
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            server.server_close()


if __name__ == "__main__":
    main()
