"""Where an event flood's CPU goes, thread by thread: the event rate of each client and the CPU
time per event of the asyncio loop's thread and of every other thread of the process (for
ClientCore, the runtime's reader and workers), with the context switches per 1000 events.

Usage:
    python bench/event_threads.py [--clients lean,core] [--events 1000000] [--rounds 2]

Each client drains a flood of six-field events (the workload `events_per_s_6_fields` of
bench/client_compare.py) one event at a time (`unit`) and in batches of up to 1000 (`batch`),
against one server process. Per-thread CPU comes from /proc/self/task (clock ticks of 10 ms, so
flood at least a few hundred thousand events). The server's own CPU per event is shown too: a
figure near the client's means the run measured the server.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from client_compare import CLIENTS, events_per_second, started  # noqa: E402
from gamepeer import server_process  # noqa: E402  (client_compare put tools/ on sys.path)

TICK = os.sysconf("SC_CLK_TCK")


def thread_usage(pid: int | str = "self") -> dict[int, tuple[float, int]]:
    """tid -> (CPU seconds, context switches) of every thread of the process."""
    usage = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                switches = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except FileNotFoundError:  # the thread ended while we looked
            continue
        usage[int(tid)] = ((int(fields[11]) + int(fields[12])) / TICK, switches)
    return usage


def process_cpu(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


async def flood(kind: str, urls: dict[str, str], n: int, server_pid: int) -> dict[str, dict[str, float]]:
    client = await started(kind, urls)
    figures = {}
    try:
        await events_per_second(client, 10_000, "unit")  # warm-up
        for mode, workload in (("unit", "unit"), ("batch", "unit_batch")):
            before, server_before = thread_usage(), process_cpu(server_pid)
            t0 = time.perf_counter()
            rate = await events_per_second(client, n, workload)
            wall = time.perf_counter() - t0
            after, server_after = thread_usage(), process_cpu(server_pid)
            loop_tid = os.getpid()
            spent = {tid: (cpu - before.get(tid, (0.0, 0))[0], sw - before.get(tid, (0.0, 0))[1])
                     for tid, (cpu, sw) in after.items()}
            loop_cpu, loop_sw = spent.pop(loop_tid, (0.0, 0))
            figures[mode] = {
                "events_per_s": rate,
                "loop_us": loop_cpu * 1e6 / n,
                "others_us": sum(c for c, _ in spent.values()) * 1e6 / n,
                "server_us": (server_after - server_before) * 1e6 / n,
                "switches_per_1000": (loop_sw + sum(s for _, s in spent.values())) * 1000 / n,
                "wall_s": wall,
            }
    finally:
        await client.stop()
    return figures


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--clients", default="lean,core", help="comma-separated: " + ",".join(CLIENTS))
    p.add_argument("--events", type=int, default=1_000_000)
    p.add_argument("--rounds", type=int, default=2)
    args = p.parse_args(argv)
    kinds = [k for k in args.clients.split(",") if k]
    print(f"{'round':<6}{'client':<10}{'mode':<7}{'events/s':>11}{'loop us':>9}{'others us':>11}"
          f"{'server us':>11}{'switches/1000':>15}")
    with server_process("--echo", "--flood") as urls:
        # The server is this process's only child.
        server_pid = int(open(f"/proc/self/task/{os.getpid()}/children").read().split()[0])
        for r in range(args.rounds):
            for kind in kinds if r % 2 == 0 else kinds[::-1]:
                for mode, f in asyncio.run(flood(kind, urls, args.events, server_pid)).items():
                    print(f"{r + 1:<6}{kind:<10}{mode:<7}{f['events_per_s']:>11.0f}{f['loop_us']:>9.2f}"
                          f"{f['others_us']:>11.2f}{f['server_us']:>11.2f}{f['switches_per_1000']:>15.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
