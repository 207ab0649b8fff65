"""Side-by-side figures of ClientCore against the pure-Python baseline client, in one run and
against one server process: inbound events per second under a flood of small %xt% events,
RPC round-trip latency (p50, p99) and RPC throughput with 100 calls in flight.

Usage:
    python bench/client_compare.py [--rounds 3] [--events 200000] [--rpcs 3000]
                                   [--clients py,core[,core_projected]] [--workers N]

Each round measures every client, alternating the order, against the same server process
(bench/pyclient_baseline.py serve: it floods on request and echoes every RPC), with the
workloads of bench/pyclient_baseline.py (its throughput figure, taken right after the floods,
is shown as rpc_per_s_after_floods), then on a fresh session: RPC throughput with 100 in
flight, and the process CPU time each client spends per RPC and per event (all threads),
which stays meaningful on a busy machine. The table shows the median of the rounds; ratios are
relative to the first client (for latencies below 1 is better). `--clients core` runs one
client alone, for profiling; `--workers N` calls init_runtime(N) first.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyclient_baseline as base  # noqa: E402  (the server, the clients and the workloads)

GOALS = {  # metric -> (the ratio to reach, whether higher is better); other metrics are shown
    "events_per_s": (2.0, True),
    "rpc_p50_us": (1.0, False),
    "rpc_p99_us": (1.0, False),
    "rpc_per_s_100_in_flight": (2.0, True),
}
LOWER_IS_BETTER = ("_us",)


async def fresh_session(kind: str, port: int, events: int, rpcs: int) -> dict[str, float]:
    """RPC throughput on a session that has seen no flood (after a 20 kB flood the server and the
    allocators need a while to settle, which the combined run measures too), and the process CPU
    time (every thread: the interpreter's and the runtime's) per RPC and per event, which barely
    moves when other processes compete for the cores."""
    client = base.CLIENTS[kind]()
    await client.start(port, base.EVENT_COMMANDS)
    try:
        await base.rpc_throughput(client, 500)  # warm-up
        c0, t0 = time.process_time(), time.perf_counter()
        await base.rpc_throughput(client, rpcs)
        c1, t1 = time.process_time(), time.perf_counter()
        await base.events_per_second(client, events)
        c2 = time.process_time()
        return {"rpc_per_s_100_in_flight": rpcs / (t1 - t0), "cpu_per_rpc_us": (c1 - c0) * 1e6 / rpcs,
                "cpu_per_event_us": (c2 - c1) * 1e6 / events}
    finally:
        await client.stop()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--events", type=int, default=200_000)
    p.add_argument("--rpcs", type=int, default=3_000)
    p.add_argument("--clients", default="py,core",
                   help="comma-separated, the first is the reference: " + ",".join(base.CLIENTS))
    p.add_argument("--workers", type=int, help="init_runtime(worker_threads) before the first call")
    args = p.parse_args(argv)
    if args.workers is not None:
        from quvo_client_linux import init_runtime

        init_runtime(args.workers)

    kinds = args.clients.split(",")
    rounds: dict[str, list[dict[str, float]]] = {k: [] for k in kinds}
    with base.server_process() as port:
        for r in range(args.rounds):
            # Alternating the order spreads warm-up and background load over every client.
            for kind in kinds if r % 2 == 0 else kinds[::-1]:
                figures = asyncio.run(base.measure(kind, port, args.events, args.rpcs))
                figures["rpc_per_s_after_floods"] = figures.pop("rpc_per_s_100_in_flight")
                figures.update(asyncio.run(fresh_session(kind, port, args.events, args.rpcs * 4)))
                rounds[kind].append(figures)
                print(f"round {r + 1} {kind:>14}: " +
                      "  ".join(f"{m}={v:.1f}" for m, v in rounds[kind][-1].items()), file=sys.stderr)

    metrics = list(rounds[kinds[0]][0])
    median = {k: {m: statistics.median(x[m] for x in rounds[k]) for m in metrics} for k in kinds}
    ref = kinds[0]
    print(f"{'metric':<26}{ref:>14}" + "".join(f"{k:>16}{'ratio':>8}" for k in kinds[1:]) + f"{'goal':>8}")
    for metric in metrics:
        line = f"{metric:<26}{median[ref][metric]:>14.1f}"
        goal, higher = GOALS.get(metric, (None, not metric.endswith(LOWER_IS_BETTER)))
        verdicts = []
        for k in kinds[1:]:
            ratio = median[k][metric] / median[ref][metric]
            line += f"{median[k][metric]:>16.1f}{ratio:>8.2f}"
            if goal is not None:
                verdicts.append(ratio >= goal if higher else ratio <= goal)
        if goal is not None:
            line += f"{('>=' if higher else '<=') + format(goal, 'g'):>8}"
            line += "" if all(verdicts) else "  missed"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
