"""Resident memory of a client that runs for long: each event carries a string never seen before,
and the script reads it and lets it go. Memory must stay flat, whatever the strings.

Usage:
    python bench/string_memory.py [--events 1000000] [--clients core,protocol]

A server process floods `--events` events %xt%evt%1%0%{"name":"<12 unique characters>"}% over
plain TCP; each client (a process of its own, on this interpreter) takes them one at a time with
its receive call and keeps nothing. Printed per client: the resident memory after a warm-up of
50,000 events, after the flood, and the growth. Run it with each Python (3.12, where interned
strings are immortal, and 3.13).
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import os
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

TOOLS = str(Path(__file__).resolve().parents[1] / "tools")
WARM_UP = 50_000

ROUND = 10_000  # events per request: the flood keeps pace with the client, so nothing piles up

SERVER = textwrap.dedent("""
    import socket, sys
    n, per_round = int(sys.argv[1]), int(sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    sent = 0
    while sent < n and conn.recv(65536):  # each request asks for the next round
        chunk = [b'%%xt%%evt%%1%%0%%{"name":"u%011d"}%%\\0' % i for i in range(sent, min(n, sent + per_round))]
        conn.sendall(b"".join(chunk))
        sent += len(chunk)
    conn.recv(1)  # until the client goes
""")


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


async def run_client(kind: str, port: int, events: int) -> tuple[int, int]:
    url = f"tcp://127.0.0.1:{port}/x7q-"
    if kind == "core":
        from quvo_client_linux import ClientCore

        client = ClientCore(url)
        await client.set_handler_commands(["evt"])
        runner = asyncio.ensure_future(client.run())
        await client.recv_lifecycle()
        receive, request = client.recv_event, client.send
    else:
        sys.path.insert(0, TOOLS)
        from gamepeer.baseline import ProtocolClient

        client = ProtocolClient()
        await client.start(url, ["evt"])

        async def request(text: str) -> None:
            client._write(text)

        receive = client.recv_event
    before = 0
    for done in range(0, events, ROUND):
        if done == WARM_UP:
            gc.collect()
            before = rss_kib()
        await request("more")
        for _ in range(min(ROUND, events - done)):
            await receive()
    gc.collect()
    after = rss_kib()
    if kind == "core":
        assert client.dropped_events == 0
        await client.shutdown()
        await runner
    else:
        await client.stop()
    return before, after


def child(kind: str, events: int) -> None:
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(events), str(ROUND)], stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline())
        before, after = asyncio.run(run_client(kind, port, events))
        print(f"{kind:<10}{before / 1024:>12.1f}{after / 1024:>12.1f}{(after - before) / 1024:>12.1f}")
    finally:
        server.kill()
        server.wait()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--events", type=int, default=1_000_000)
    p.add_argument("--clients", default="core,protocol")
    p.add_argument("--child", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args.child, args.events)
        return 0
    print(f"Python {sys.version.split()[0]}, {args.events:,} events, each with a unique 12-character string")
    print(f"{'client':<10}{'MiB before':>12}{'MiB after':>12}{'growth':>12}")
    for kind in args.clients.split(","):
        subprocess.run([sys.executable, __file__, "--child", kind, "--events", str(args.events)], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
