"""Calls per second that a quillfen.Server answers, with an empty handler.

ABAP programs are played by the stand-in's control call: --callers threads
(default: as many as the server has workers) each make calls of Z_PY_ADD at
the server's program ID, one after another, for --calls calls in all (default
2000). The handler returns nothing, so the figure is what a call costs the
server: the hand-over from the thread that listens to the thread that runs
handlers, the imports converted to Python, the handler called with the
interpreter lock, the answer back. Measured with --workers 1 and 4 (default);
each figure is the median of --runs runs (default 3), min and max shown.

Each caller makes its calls in ABAP sessions of --session-calls calls (default
1 and 100). A session holds its registration for all its calls and ends it
(RFC_CLOSED), so with one call per session every call costs a registration
too: the worker registers again after each.

    .venv/bin/python benchmarks/bench_server.py --workers 1,4 --session-calls 1,100 --calls 2000
"""

from __future__ import annotations

import argparse
import functools

from benchlib import banner, connect, load_text, median, simulator, spread, together

import quillfen

PROGRAM = "QUILLFEN_BENCH"


def calls_per_second(workers: int, callers: int, calls: int, session_calls: int) -> float:
    """One run: a server with `workers` registrations answers `calls` calls from `callers`
    threads, in ABAP sessions of `session_calls` calls each."""
    sim = simulator()
    connection, _ = connect()
    server = quillfen.Server(program_id=PROGRAM, gwhost="localhost", gwserv="sapgw00", repository=connection)
    server.function("Z_PY_ADD")(lambda A, B: None)
    server.start(workers)
    sim.wait_listening(PROGRAM, workers)
    errors: list[str] = []

    def call(count: int) -> None:
        while count > 0:
            in_session = min(count, session_calls)
            count -= in_session
            if in_session == 1:
                outcomes = [sim.call_server(PROGRAM, "Z_PY_ADD", {"A": "1", "B": "2"}, timeout=30)]
            else:
                with sim.open_session(PROGRAM) as session:
                    outcomes = [
                        session.call_server("Z_PY_ADD", {"A": "1", "B": "2"}, timeout=30) for _ in range(in_session)
                    ]
            errors.extend(str(outcome) for outcome in outcomes if "exports" not in outcome)

    shares = [calls // callers + (1 if i < calls % callers else 0) for i in range(callers)]
    seconds = together([functools.partial(call, share) for share in shares])
    server.stop()
    connection.close_connection()
    if errors:
        raise RuntimeError(f"{len(errors)} calls failed, the first: {errors[0]}")
    return calls / seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", default="1,4", help="worker counts, comma-separated (default 1,4)")
    parser.add_argument("--callers", type=int, default=0, help="ABAP caller threads (default: the workers)")
    parser.add_argument("--calls", type=int, default=2000, help="calls per run (default 2000)")
    parser.add_argument(
        "--session-calls", default="1,100", help="calls per ABAP session, comma-separated (default 1,100)"
    )
    parser.add_argument("--runs", type=int, default=3, help="runs per figure (default 3)")
    options = parser.parse_args()
    simulator().reset()
    banner("quillfen server benchmark")
    print(f"empty handler, {options.calls} calls per run, {options.runs} runs:")
    print(f"{'':52} {'median':>8} {'min':>8} {'max':>8} {'spread':>9}")
    for session_calls in (int(text) for text in options.session_calls.split(",")):
        for workers in (int(text) for text in options.workers.split(",")):
            callers = options.callers or workers
            rates = [calls_per_second(workers, callers, options.calls, session_calls) for _ in range(options.runs)]
            label = f"{session_calls} per session, {workers} workers, {callers} callers, calls/s"
            line = f"{median(rates):8.0f} {min(rates):8.0f} {max(rates):8.0f} {spread(rates):>9}"
            print(f"{label:52} {line}", flush=True)
    print(f"load average at end {load_text()}")


if __name__ == "__main__":
    main()
