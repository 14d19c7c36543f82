"""A server program that ABAP programs call: two function modules implemented in Python.

An administrator creates an RFC destination of type T in SM59 ("registered server
program") with the program ID this server registers under (SAP_PROGRAM_ID, default
QUILLFEN_PY). ABAP then calls, for example:

    CALL FUNCTION 'Z_PY_ADD' DESTINATION 'PY_DEST'
      EXPORTING a = 1 b = 2 IMPORTING result = result
      EXCEPTIONS negative = 1 system_failure = 2 MESSAGE msg communication_failure = 3 MESSAGE msg.

- Z_PY_ADD takes its interface from the SAP system (the repository connection).
- Z_PY_GREET is declared here, in the form describe_function returns, and tells
  who called it.

The logon of the repository connection comes from SAP_USER, SAP_PASSWD, SAP_ASHOST,
SAP_SYSNR and SAP_CLIENT, the gateway from SAP_GWHOST and SAP_GWSERV; the defaults are
the simulated system's. Ctrl-C stops it.
"""

from __future__ import annotations

import logging
import os

import quillfen

GREET = [
    {"name": "NAME", "parameter_type": "RFCTYPE_STRING", "direction": "IMPORT"},
    {"name": "GREETING", "parameter_type": "RFCTYPE_STRING", "direction": "EXPORT"},
    {"name": "CALLS", "parameter_type": "RFCTYPE_INT", "direction": "EXPORT"},
]


def make_server(repository: quillfen.Quillfen, program_id: str, gwhost: str, gwserv: str) -> quillfen.Server:
    server = quillfen.Server(program_id=program_id, gwhost=gwhost, gwserv=gwserv, repository=repository)
    greeted: dict[str, int] = {}

    @server.function("Z_PY_ADD")
    def add(A: str, B: str) -> dict[str, int]:
        if int(B) < 0:
            raise quillfen.AbapApplicationError("NEGATIVE", f"B is negative: {B}")
        return {"RESULT": int(A) + int(B)}

    @server.function("Z_PY_GREET", GREET)
    def greet(NAME: str, context: quillfen.CallContext) -> dict[str, object]:
        caller = f"{context.user} in client {context.client} of {context.sysid}"
        greeted[caller] = greeted.get(caller, 0) + 1
        return {"GREETING": f"Hello {NAME}, called by {caller}", "CALLS": greeted[caller]}

    return server


def main() -> None:
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    logon = {
        "user": os.environ.get("SAP_USER", "DEVELOPER"),
        "passwd": os.environ.get("SAP_PASSWD", "developer"),
        "ashost": os.environ.get("SAP_ASHOST", "localhost"),
        "sysnr": os.environ.get("SAP_SYSNR", "00"),
        "client": os.environ.get("SAP_CLIENT", "001"),
    }
    with quillfen.Quillfen(**logon) as repository:
        server = make_server(
            repository,
            program_id=os.environ.get("SAP_PROGRAM_ID", "QUILLFEN_PY"),
            gwhost=os.environ.get("SAP_GWHOST", "localhost"),
            gwserv=os.environ.get("SAP_GWSERV", "sapgw00"),
        )
        try:
            server.serve(workers=2)
        except KeyboardInterrupt:
            print("stopped")


if __name__ == "__main__":
    main()
