"""Side-by-side figures of ClientCore against the pure-Python baseline client, in one run and
against one server process: inbound events per second under a flood of small %xt% events,
RPC round-trip latency (p50, p99) and RPC throughput with 100 calls in flight.

Usage:
    python bench/client_compare.py [--rounds 3] [--events 200000] [--rpcs 3000] [--only core]

Each round measures both clients, alternating which goes first, against the same server
process (bench/pyclient_baseline.py serve: it floods on request and echoes every RPC). The
table shows the median of the rounds; ratios are ClientCore relative to the baseline (for
latencies below 1 is better). `--only core` runs one client, for profiling.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyclient_baseline as base  # noqa: E402  (the server, the clients and the workloads)

GOALS = {  # metric -> (the ratio to reach, whether higher is better)
    "events_per_s": (2.0, True),
    "rpc_p50_us": (1.0, False),
    "rpc_p99_us": (1.0, False),
    "rpc_per_s_100_in_flight": (2.0, True),
}
NAMES = {"py": "baseline", "core": "ClientCore"}


async def measure(kind: str, port: int, events: int, rpcs: int) -> dict[str, float]:
    client = base.CLIENTS[kind]()
    await client.start(port, [base.EVENT_COMMAND])
    try:
        await base.rpc_latencies_us(client, 200)  # warm-up: connections, caches, allocators
        await base.events_per_second(client, min(events, 20_000))
        p50, p99 = await base.rpc_latencies_us(client, rpcs)
        return {
            "events_per_s": await base.events_per_second(client, events),
            "rpc_p50_us": p50,
            "rpc_p99_us": p99,
            "rpc_per_s_100_in_flight": await base.rpc_throughput(client, rpcs * 4),
        }
    finally:
        await client.stop()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--events", type=int, default=200_000)
    p.add_argument("--rpcs", type=int, default=3_000)
    p.add_argument("--only", choices=list(NAMES), help="measure one client only (for profiling)")
    args = p.parse_args(argv)

    kinds = [args.only] if args.only else ["py", "core"]
    rounds: dict[str, list[dict[str, float]]] = {k: [] for k in kinds}
    with base.server_process() as port:
        for r in range(args.rounds):
            for kind in kinds if r % 2 == 0 else kinds[::-1]:
                rounds[kind].append(asyncio.run(measure(kind, port, args.events, args.rpcs)))
                print(f"round {r + 1} {NAMES[kind]:>10}: " +
                      "  ".join(f"{m}={v:.1f}" for m, v in rounds[kind][-1].items()), file=sys.stderr)

    median = {k: {m: statistics.median(x[m] for x in rounds[k]) for m in GOALS} for k in kinds}
    header = f"{'metric':<26}" + "".join(f"{NAMES[k]:>14}" for k in kinds)
    print(header + (f"{'ratio':>9}{'goal':>8}" if len(kinds) == 2 else ""))
    missed = 0
    for metric, (goal, higher) in GOALS.items():
        line = f"{metric:<26}" + "".join(f"{median[k][metric]:>14.1f}" for k in kinds)
        if len(kinds) == 2:
            ratio = median["core"][metric] / median["py"][metric]
            met = ratio >= goal if higher else ratio <= goal
            missed += not met
            line += f"{ratio:>9.2f}{('>=' if higher else '<=') + format(goal, 'g'):>8}{'' if met else '  missed'}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
