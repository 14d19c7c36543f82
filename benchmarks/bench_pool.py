"""quillfen.Pool: what a return costs, with and without reset_on_return.

A connection is taken and given back N times by one thread, with one call in between (so
that there is a session context to end): the median time per round, and what
reset_on_return=True (RfcResetServerContext, one round trip) adds to it. On the simulated
system the round trip is a function call in this process; on a real system it is one
network round trip to the application server, as long as a short RFC call takes there.

    .venv/bin/python benchmarks/bench_pool.py               # 2,000 rounds, 5 repeats
    .venv/bin/python benchmarks/bench_pool.py --rounds 10000

Needs the installed package (`make install`).
"""

from __future__ import annotations

import argparse
import time
from typing import Any

from benchlib import LOGON, banner, median, simulator

import quillfen


def seconds_per_round(reset_on_return: bool, rounds: int) -> float:
    logon: dict[str, Any] = dict(LOGON)  # logon keywords only, which mypy cannot tell from the pool's own
    with quillfen.Pool(size=1, reset_on_return=reset_on_return, **logon) as pool:
        started = time.perf_counter()
        for _ in range(rounds):
            with pool.connection() as connection:
                quillfen.SapFunctionCaller(connection).invoke("RFCSIM_SESSION_SET", VALUE="x")
        return (time.perf_counter() - started) / rounds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    simulator().reset()
    banner("quillfen.Pool: a return with and without reset_on_return")
    times = {}
    for reset in (False, True):
        times[reset] = median([seconds_per_round(reset, args.rounds) for _ in range(args.repeats)])
        print(f"reset_on_return={reset!s:5}  {times[reset] * 1e6:8.1f} µs per round (take, one call, give back)")
    print(f"the reset adds {(times[True] - times[False]) * 1e6:.1f} µs per return here: one round trip")


if __name__ == "__main__":
    main()
