"""What the loop's thread spends to take one event: a client's queue is filled first (the
consumer waits for the flood's reply), then drained, and only the drain is timed.

Usage:
    python bench/receive_drain.py [--events 200000] [--kind small|unit] [--how one|batch|wait]
                                  [--loop asyncio|uvloop] [--rounds 5]

`--how one` awaits recv_event() per event; `batch` awaits recv_event_batch(1000); `wait` passes
each receive through asyncio.wait() as a Future (a script waiting for whichever comes first).
Prints the thread CPU time and wall time per event of each round and their medians.

For instruction counts, which do not move with a noisy neighbour, run it under callgrind with
per-thread output twice, with two event counts, and divide the difference of the main thread's
totals by the difference of the counts:
    valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file=/tmp/cg.%p \\
        python bench/receive_drain.py --events 20000 --rounds 1
(the main thread's file is the one ending in -01).
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from gamepeer import server_process  # noqa: E402

from quvo_client_linux import ClientCore  # noqa: E402

COMMAND = {"small": "evt", "unit": "unit"}


async def drain_round(url: str, events: int, kind: str, how: str) -> tuple[float, float]:
    client = ClientCore(url, evt_qsize=events + 10)
    await client.set_handler_commands([COMMAND[kind]])
    runner = asyncio.ensure_future(client.run())
    assert (await asyncio.wait_for(client.recv_lifecycle(), 10))[0] == "connected"
    await client.send_rpc("flood", {"n": events, "kind": kind}, timeout=120)
    while client.stats()["events_queued"] < events:  # the reply may overtake the last reads
        await asyncio.sleep(0.01)
    cpu, wall = time.thread_time(), time.perf_counter()
    left = events
    if how == "one":
        recv = client.recv_event
        while left:
            await recv()
            left -= 1
    elif how == "batch":
        while left:
            left -= len(await client.recv_event_batch(1000))
    else:
        while left:
            done, _ = await asyncio.wait([client.recv_event()])
            done.pop().result()
            left -= 1
    cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
    await client.shutdown()
    await asyncio.wait_for(runner, 10)
    return cpu / events * 1e6, wall / events * 1e6


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--events", type=int, default=200_000)
    ap.add_argument("--kind", choices=sorted(COMMAND), default="small")
    ap.add_argument("--how", choices=["one", "batch", "wait"], default="one")
    ap.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args(argv)
    run = asyncio.run
    if args.loop == "uvloop":
        import uvloop

        run = uvloop.run
    cpus, walls = [], []
    with server_process("--flood", "--transports", "tcp") as urls:
        for i in range(args.rounds):
            cpu, wall = run(drain_round(urls["tcp"], args.events, args.kind, args.how))
            cpus.append(cpu)
            walls.append(wall)
            print(f"round {i + 1}: {cpu:.3f} us CPU, {wall:.3f} us wall per event", flush=True)
    print(f"median ({args.kind}, {args.how}, {args.loop}): loop thread {statistics.median(cpus):.3f} us CPU,"
          f" {statistics.median(walls):.3f} us wall per event")
    return 0


if __name__ == "__main__":
    sys.exit(main())
