"""Calls that wait for the SAP system, from several Python threads.

1. Throughput: a function module with --latency-ms of server time per call
   (default 200). --threads threads (default 4), each with its own connection,
   make --calls calls each (default 5), against one thread making the same
   threads x calls calls one after another. Calls per second of both and their
   ratio; the connections are opened before the clock starts.
2. Heartbeat: a thread that appends the time and sleeps --tick-ms (default 5),
   during one call of --long-ms of server time (default 2000) on the main
   thread, against the same heartbeat during time.sleep of the same length:
   the ticks, and the longest gap between two ticks.
3. Ctrl-C: SIGINT sent to the process --sigint-after seconds (default 0.5) into
   a call of 30 s of server time on the main thread; the time from the signal
   to the KeyboardInterrupt that ends the call (each of --runs tries on a new
   connection: a cancelled call closes its connection).

Each figure is the median of --runs runs (default 3); min and max are shown too.

    .venv/bin/python benchmarks/bench_threads.py --threads 4 --calls 5
"""

from __future__ import annotations

import argparse
import functools
import itertools
import os
import signal
import threading
import time
from collections.abc import Callable

from benchlib import banner, connect, default_system, load_text, median, simulator, spread, together

import quillfen

WAIT = "Z_BENCH_WAIT"
LONG_WAIT = "Z_BENCH_LONG_WAIT"
SLOW = "RFCSIM_SLOW"  # 30 s of server time in the built-in system


def load_system(latency_ms: int, long_ms: int) -> None:
    system = default_system()
    parameter = {"name": "TEXT", "direction": "IMPORT", "type": "CHAR", "length": 30, "optional": True}
    system["functions"][WAIT] = {"text": "Waits", "parameters": [parameter], "latency_ms": latency_ms}
    system["functions"][LONG_WAIT] = {"text": "Waits long", "parameters": [parameter], "latency_ms": long_ms}
    simulator().load(system)


# ---- throughput ----


def in_threads(callers: list[quillfen.SapFunctionCaller], calls: int) -> float:
    """Seconds until every thread made its calls, each on its own caller; all start at once."""

    def work(caller: quillfen.SapFunctionCaller, index: int) -> None:
        for i in range(calls):
            caller.call(WAIT, TEXT=f"{index}-{i}")

    return together([functools.partial(work, caller, i) for i, caller in enumerate(callers)])


def one_after_another(caller: quillfen.SapFunctionCaller, calls: int) -> float:
    start = time.perf_counter()
    for i in range(calls):
        caller.call(WAIT, TEXT=str(i))
    return time.perf_counter() - start


def throughput(threads: int, calls: int, runs: int) -> None:
    connections = [connect() for _ in range(threads)]
    callers = [caller for _, caller in connections]
    parallel: list[float] = []
    serial: list[float] = []
    for _ in range(runs):
        parallel.append(threads * calls / in_threads(callers, calls))
        serial.append(threads * calls / one_after_another(callers[0], threads * calls))
    for connection, _ in connections:
        connection.close_connection()
    ratios = [p / s for p, s in zip(parallel, serial, strict=True)]
    print(f"{'':<34} {'median':>8} {'min':>8} {'max':>8} {'spread':>9}")
    for name, values in (
        (f"{threads} threads x {calls} calls, calls/s", parallel),
        (f"1 thread x {threads * calls} calls, calls/s", serial),
        ("ratio", ratios),
    ):
        print(
            f"{name:<34} {median(values):>8.2f} {min(values):>8.2f} {max(values):>8.2f} {spread(values):>9}",
            flush=True,
        )


# ---- heartbeat ----


def heartbeat_during(wait: Callable[[], object], tick_s: float) -> tuple[int, float, float]:
    """Ticks, the longest gap between ticks and the seconds of wait(), with a heartbeat thread."""
    ticks: list[float] = []
    stop = threading.Event()

    def beat() -> None:
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(tick_s)

    thread = threading.Thread(target=beat)
    start = time.perf_counter()
    thread.start()
    wait()
    end = time.perf_counter()
    stop.set()
    thread.join()
    inside = [start, *(t for t in ticks if t <= end), end]
    gaps = [b - a for a, b in itertools.pairwise(inside)]
    return len(inside) - 2, max(gaps), end - start


def heartbeat(long_ms: int, tick_ms: float, runs: int) -> None:
    connection, caller = connect()
    tick_s = tick_ms / 1000
    rows: dict[str, list[tuple[int, float, float]]] = {"call": [], "sleep": []}
    for _ in range(runs):
        rows["call"].append(heartbeat_during(lambda: caller.call(LONG_WAIT, TEXT="x"), tick_s))
        rows["sleep"].append(heartbeat_during(lambda: time.sleep(long_ms / 1000), tick_s))
    connection.close_connection()
    print(f"{'during':<28} {'s':>6} {'ticks':>6} {'min':>6} {'max':>6} {'ticks/s':>8} {'longest gap ms':>15}")
    for name, label in (("call", f"a call of {long_ms} ms"), ("sleep", f"time.sleep({long_ms / 1000:g})")):
        ticks = [r[0] for r in rows[name]]
        seconds = median(r[2] for r in rows[name])
        print(
            f"{label:<28} {seconds:>6.2f} {median(ticks):>6.0f} {min(ticks):>6} {max(ticks):>6} "
            f"{median(ticks) / seconds:>8.1f} {max(r[1] for r in rows[name]) * 1000:>15.1f}",
            flush=True,
        )


# ---- Ctrl-C ----


def interrupt_after(seconds: float) -> float:
    """Seconds from a SIGINT sent `seconds` into a 30 s call to its KeyboardInterrupt."""
    connection, caller = connect()
    sent: list[float] = []

    def send() -> None:
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(seconds, send)
    timer.start()
    try:
        caller.call(SLOW)
    except KeyboardInterrupt:
        caught = time.perf_counter()
    else:
        raise SystemExit(f"{SLOW} ended without the KeyboardInterrupt")
    finally:
        timer.join()
    if connection.check_connection():
        raise SystemExit("the interrupted call left its connection open")
    return caught - sent[0]


def ctrl_c(after: float, runs: int) -> None:
    delays = [interrupt_after(after) for _ in range(runs)]
    print(
        f"SIGINT at {after:g} s into a 30 s call -> KeyboardInterrupt after: median "
        f"{median(delays) * 1000:.1f} ms, min {min(delays) * 1000:.1f} ms, max {max(delays) * 1000:.1f} ms",
        flush=True,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=4, help="threads, each with a connection (default 4)")
    parser.add_argument("--calls", type=int, default=5, help="calls per thread (default 5)")
    parser.add_argument("--latency-ms", type=int, default=200, help="server time per call (default 200)")
    parser.add_argument("--long-ms", type=int, default=2000, help="server time of the heartbeat's call (default 2000)")
    parser.add_argument("--tick-ms", type=float, default=5.0, help="heartbeat interval (default 5)")
    parser.add_argument("--sigint-after", type=float, default=0.5, help="seconds into the call (default 0.5)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each figure (default 3)")
    args = parser.parse_args()
    if min(args.threads, args.calls, args.latency_ms, args.long_ms, args.runs) < 1 or args.tick_ms <= 0:
        parser.error("every size must be positive")

    banner("quillfen threads benchmark")
    load_system(args.latency_ms, args.long_ms)
    print(f"throughput, {args.latency_ms} ms of server time per call, {args.runs} runs:")
    throughput(args.threads, args.calls, args.runs)
    print(f"heartbeat every {args.tick_ms:g} ms, {args.runs} runs:")
    heartbeat(args.long_ms, args.tick_ms, args.runs)
    ctrl_c(args.sigint_after, args.runs)
    simulator().reset()
    print(f"load average at end {load_text()}")


if __name__ == "__main__":
    main()
