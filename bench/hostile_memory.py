"""What hostile peers make a ClientCore hold, measured in a client process of its own (resident
set from /proc, before and at its peak):

- pongs: a WebSocket server (python -m gamepeer.hostile pings N) that sends N Pings and never
  reads, so every Pong the client owes waits behind a write that cannot finish;
- stuck: local programs on the client's local endpoint that stop reading after the upgrade
  (python -m gamepeer.hostile stuck URL) while the game server floods events of a given size,
  against the same flood with nobody stuck; the table gives what each stuck program adds, and
  how long after the flood the last of them was cut off.

Usage:
    python bench/hostile_memory.py [pongs] [stuck] [--pings 100000,400000,1000000]
                                   [--events 20000] [--sizes 1024,65536] [--programs 20]
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from gamepeer import server_process  # noqa: E402
from gamepeer.hostile import hostile_process, read_line, tell  # noqa: E402

MIB = 1 << 20


def memory() -> dict[str, int]:
    """This process's resident set and its peak, in bytes."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line[:5]] = int(line.split()[1]) * 1024
    return out


# ---- the client process ----

async def pong_client(url: str) -> None:
    from quvo_client_linux import ClientCore

    client = ClientCore(url, max_retries=1)
    await client.set_handler_commands(["ready", "done"])
    run = asyncio.ensure_future(client.run())
    await asyncio.wait_for(client.recv_event(), 60)  # "ready": the Pings follow
    before = memory()
    started = time.monotonic()
    await asyncio.wait_for(client.recv_event(), 600)  # "done": every Ping was read
    after = memory()
    print(json.dumps({"before": before, "after": after, "seconds": time.monotonic() - started}), flush=True)
    await client.shutdown()
    await asyncio.wait_for(run, 10)


async def relaying_client(url: str) -> None:
    """A client with the local endpoint; on "flood N SIZE" from stdin it has the server flood and
    prints its memory once the flood's reply came (after every event of it). The events are no
    handler's, so that Python's own pace takes no part in the figures."""
    from quvo_client_linux import ClientCore

    client = ClientCore(url, ws_proxy=True, ws_proxy_port=0, max_retries=1)
    run = asyncio.ensure_future(client.run())
    assert (await asyncio.wait_for(client.recv_lifecycle(), 30))[0] == "connected"
    print(client.ws_proxy_url, flush=True)
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    _, n, size = line.split()
    before = memory()
    await client.send_rpc("flood", {"n": int(n), "size": int(size)}, timeout=600)
    after = memory()
    print(json.dumps({"before": before, "after": after}), flush=True)
    await loop.run_in_executor(None, sys.stdin.readline)
    await client.shutdown()
    await asyncio.wait_for(run, 10)


# ---- the measuring side ----

def client_process(role: str, url: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, __file__, "--client", role, url], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, bufsize=0)


def pongs(counts: list[int]) -> None:
    print("Pings to a client whose server never reads: client resident set before and after")
    print(f"  {'Pings':>9}  {'grew by':>10}  {'peak grew by':>12}  {'bytes per Ping':>14}")
    for count in counts:
        with hostile_process("pings", str(count)) as (_, line):
            proc = client_process("pong", line.split()[-1])
            got = json.loads(read_line(proc, 900) or "{}")
            proc.wait(30)
        grew = got["after"]["VmRSS"] - got["before"]["VmRSS"]
        peak = got["after"]["VmHWM"] - got["before"]["VmRSS"]
        print(f"  {count:>9,}  {grew / MIB:>7.1f} MiB  {peak / MIB:>9.1f} MiB  {grew / count:>14.1f}", flush=True)


def flood_with(url: str, events: int, size: int, stuck: int) -> tuple[dict, float | None]:
    """The client's memory for one flood with `stuck` programs that stop reading, and the seconds
    from the flood's end until the last of them was cut (None: not all were cut within 30 s)."""
    proc = client_process("relaying", url)
    try:
        endpoint_url = read_line(proc, 60)
        with contextlib.ExitStack() as programs:
            peers = [programs.enter_context(hostile_process("stuck", endpoint_url))[0] for _ in range(stuck)]
            tell(proc, f"flood {events} {size}")
            got = json.loads(read_line(proc, 900) or "{}")
            flooded = time.monotonic()
            last_cut: float | None = 0.0
            for peer in peers:
                if read_line(peer, max(0.0, flooded + 30 - time.monotonic())) != "cut":
                    last_cut = None
                    break
                last_cut = time.monotonic() - flooded
            return got, last_cut
    finally:
        tell(proc)
        proc.wait(30)


def stuck_programs(events: int, sizes: list[int], programs: int) -> None:
    print(f"Local programs that stop reading during a flood of {events:,} events: client peak resident set")
    print(f"  {'event':>9}  {'nobody stuck':>12}  {f'{programs} stuck':>12}  {'per program':>11}  {'all cut after':>13}")
    with server_process("--flood", "--transports", "tcp") as urls:
        for size in sizes:
            alone, _ = flood_with(urls["tcp"], events, size, 0)
            crowded, last_cut = flood_with(urls["tcp"], events, size, programs)
            base = alone["after"]["VmHWM"] - alone["before"]["VmRSS"]
            peak = crowded["after"]["VmHWM"] - crowded["before"]["VmRSS"]
            cut = "not all" if last_cut is None else f"{last_cut:.1f} s"
            print(f"  {size:>7,} B  {base / MIB:>8.1f} MiB  {peak / MIB:>8.1f} MiB  "
                  f"{(peak - base) / programs / MIB:>7.2f} MiB  {cut:>13}", flush=True)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("what", nargs="*", choices=["pongs", "stuck"], help="what to measure (default both)")
    p.add_argument("--pings", default="100000,400000,1000000")
    p.add_argument("--events", type=int, default=20000)
    p.add_argument("--sizes", default="1024,65536")
    p.add_argument("--programs", type=int, default=20)
    p.add_argument("--client", nargs=2, metavar=("ROLE", "URL"), help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.client:
        role, url = args.client
        asyncio.run(pong_client(url) if role == "pong" else relaying_client(url))
        return 0
    what = args.what or ["pongs", "stuck"]
    if "pongs" in what:
        pongs([int(n) for n in args.pings.split(",")])
    if "stuck" in what:
        stuck_programs(args.events, [int(n) for n in args.sizes.split(",")], args.programs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
