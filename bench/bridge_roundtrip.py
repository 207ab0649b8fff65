"""Hand-off from the runtime's threads into the event loop, side by side with run_in_executor.

Usage: python bench/bridge_roundtrip.py [--n 100000]
Measures, in one run:
  - single round trips (p50/p99) of an awaitable the runtime resolves at once
    (`await client.set_handler_commands([...])`) vs `await loop.run_in_executor(None, f)`;
  - N of them awaited one after another;
  - a burst of 1000 awaited together with asyncio.gather (results ready together share
    wake-ups of the loop).
"""

import argparse
import asyncio
import statistics
import time

from quvo_client_linux import ClientCore


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * p))]


async def latencies(make, n):
    out = []
    for _ in range(n):
        t0 = time.perf_counter_ns()
        await make()
        out.append(time.perf_counter_ns() - t0)
    return out


async def loop_time(make, n):
    t0 = time.perf_counter()
    for _ in range(n):
        await make()
    return time.perf_counter() - t0


async def burst_time(make, n, rounds=20):
    t0 = time.perf_counter()
    for _ in range(rounds):
        await asyncio.gather(*(make() for _ in range(n)))
    return (time.perf_counter() - t0) / (rounds * n)


async def main(n):
    loop = asyncio.get_running_loop()
    client = ClientCore("tcp://x7q-bench:1")
    cmds = ["a"]

    def quvo():
        return client.set_handler_commands(cmds)

    def f():
        return None

    def executor():
        return loop.run_in_executor(None, f)

    for make in (quvo, executor):  # warm up threads and caches
        await latencies(make, 2000)

    rows = []
    for name, make in (("quvo set_handler_commands", quvo), ("run_in_executor(None, f)", executor)):
        lat = await latencies(make, 20000)
        total = await loop_time(make, n)
        burst = await burst_time(make, 1000)
        rows.append((name, pct(lat, 0.5) / 1000, pct(lat, 0.99) / 1000, total, burst * 1e6))

    print(f"{'awaitable':28} {'p50 us':>8} {'p99 us':>8} {f'{n} in loop s':>14} {'burst us/item':>14}")
    for name, p50, p99, total, burst in rows:
        print(f"{name:28} {p50:8.1f} {p99:8.1f} {total:14.3f} {burst:14.2f}")
    q, e = rows
    print(f"ratio executor/quvo: p50 {e[1] / q[1]:.2f}x, p99 {e[2] / q[2]:.2f}x, "
          f"loop {e[3] / q[3]:.2f}x, burst {e[4] / q[4]:.2f}x (>1 means quvo is faster)")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    asyncio.run(main(ap.parse_args().n))
