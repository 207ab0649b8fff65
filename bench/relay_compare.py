"""Side-by-side figures of what the local endpoint costs the game session, in one run against one
game-server process (python -m gamepeer --echo --flood): events per second delivered to Python
by the same ClientCore with ws_proxy=False, with ws_proxy=True and nobody watching, and with
ws_proxy=True and four local programs watching.

Usage:
    python bench/relay_compare.py [--rounds 3] [--events 200000] [--burst 1000] [--watchers 4]

The watchers are one separate process (this script with --watch) holding one connection each:
a plain socket that makes the upgrade and counts the small-event frames it receives at C speed,
so the figure shows the endpoint's cost rather than a WebSocket library's. A round counts only when
every watcher received every event. The events come in floods of `--burst` back to back (one
request each, the consumer taking them all before the next): a watcher may fall behind by at
most the broadcast's 4096 messages before it is cut off, and on two shared cores a single
flood far larger than that outruns the watchers' turns on the runtime's threads. The table
shows the median of the rounds and each ratio to ws_proxy=False, with the goals (at least 0.95
with nobody watching, 0.75 with the watchers), and the client process's CPU time per event
(every thread: the interpreter's and the runtime's, the four watchers' writers included),
which moves far less than events/s when other processes compete for the cores.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import os
import selectors
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from client_compare import CoreClient, server_process  # noqa: E402
from gamepeer import FLOOD_COMMANDS, FLOOD_EVENTS  # noqa: E402

GOALS = {"nobody": 0.95, "watched": 0.75}
EVENT = FLOOD_EVENTS["small"][0].encode()
assert len(EVENT) < 126
EVENT_FRAME = bytes([0x81, len(EVENT)]) + EVENT  # as the endpoint writes each small event


# ---- the watcher process ----

def upgrade(url: str) -> socket.socket:
    """A connection to the local endpoint after a successful upgrade, blocking."""
    host_port, _, query = url[len("ws://"):].partition("/")
    host, port = host_port.rsplit(":", 1)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)  # room for a burst while this process waits its turn
    s.settimeout(10)
    s.connect((host, int(port)))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /{query} HTTP/1.1\r\nHost: {host_port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("the endpoint closed during the upgrade")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(head.split(b"\r\n")[0].decode())
    if head.index(b"\r\n\r\n") + 4 != len(head):
        raise ConnectionError("a frame arrived with the upgrade response")
    s.setblocking(False)
    return s


class Counter:
    """Counts the small-event frames of one server-to-client stream at C speed: every event is
    the same frame, whose bytes (an 0x81 header, then ASCII) cannot overlap themselves, so the
    count of the whole frame's bytes is the count of events. `closed`: the endpoint closed the
    connection (after its Close frame), as it does to a watcher that fell behind."""

    def __init__(self) -> None:
        self.carry = b""
        self.events = 0
        self.closed = False

    def feed(self, data: bytes) -> None:
        buf = self.carry + data
        self.events += buf.count(EVENT_FRAME)
        last = buf.rfind(EVENT_FRAME)
        rest = buf if last < 0 else buf[last + len(EVENT_FRAME):]
        self.carry = rest[-(len(EVENT_FRAME) - 1):]


def watch(url: str, count: int) -> None:
    """Holds `count` connections; prints "ready" once all are open, and the event counts of every
    one for each line read from stdin; ends at the end of stdin."""
    sel = selectors.DefaultSelector()
    counters = []
    for _ in range(count):
        s = upgrade(url)
        counters.append(Counter())
        sel.register(s, selectors.EVENT_READ, counters[-1])
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    print("ready", flush=True)
    while True:
        # Reading in big gulps keeps this process's share of the two cores small; the socket
        # buffers hold far more than arrives in the pause.
        time.sleep(0.001)
        for key, _ in sel.select():
            if key.data is None:
                if not sys.stdin.readline():
                    return
                print(" ".join(str(-1 - c.events if c.closed else c.events) for c in counters), flush=True)
                continue
            data = key.fileobj.recv(1 << 20)
            if data:
                key.data.feed(data)
            else:
                key.data.closed = True
                sel.unregister(key.fileobj)


class Watchers:
    def __init__(self, url: str, count: int) -> None:
        self.proc = subprocess.Popen([sys.executable, __file__, "--watch", url, "--watchers", str(count)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the watchers did not connect")

    def counts(self) -> list[int]:
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return [int(n) for n in self.proc.stdout.readline().split()]

    def stop(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(10)


# ---- the measuring side ----

class RelayingClient(CoreClient):
    def __init__(self, ws_proxy: bool) -> None:
        super().__init__()
        make = self._make
        self._make = lambda url: make(url) if not ws_proxy else self._relaying(url)

    @staticmethod
    def _relaying(url: str):
        from quvo_client_linux import ClientCore

        return ClientCore(url, evt_qsize=1 << 20, rpc_qsize=1 << 16, ws_proxy=True, ws_proxy_port=0)


async def events_per_second(client: CoreClient, events: int, burst: int) -> float:
    """Events/s the consumer takes from floods of `burst` events, one after the other."""
    t0 = time.perf_counter()
    for _ in range(events // burst):
        await client.rpc("flood", {"n": burst, "kind": "small"}, timeout=300.0)
        for _ in range(burst):
            await client.client.recv_event()
    return (events // burst) * burst / (time.perf_counter() - t0)


async def measure(setup: str, url: str, events: int, burst: int, watchers: int) -> tuple[float, float]:
    """Events/s, and the client process's CPU time (all its threads) per event in µs."""
    client = RelayingClient(ws_proxy=setup != "off")
    await client.start(url, FLOOD_COMMANDS)
    watching = None
    try:
        await events_per_second(client, min(events, 20_000), burst)  # warm-up
        if setup == "watched":
            watching = Watchers(client.client.ws_proxy_url, watchers)
        events = events // burst * burst
        cpu = time.process_time()
        rate = await events_per_second(client, events, burst)
        cpu_us = (time.process_time() - cpu) * 1e6 / events
        if watching is not None:
            deadline = time.monotonic() + 120
            while (counts := watching.counts()) != [events] * watchers:
                if time.monotonic() > deadline or any(c < 0 or c > events for c in counts):  # -1 - n: closed after n
                    raise RuntimeError(f"the watchers did not each receive {events} events: {counts}")
                await asyncio.sleep(0.05)
        return rate, cpu_us
    finally:
        await client.stop()
        if watching is not None:
            watching.stop()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--events", type=int, default=200_000)
    p.add_argument("--burst", type=int, default=1000, help="events per flood (the broadcast holds 4096)")
    p.add_argument("--watchers", type=int, default=4)
    p.add_argument("--watch", metavar="URL", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.watch:
        watch(args.watch, args.watchers)
        return 0

    setups = ["off", "nobody", "watched"]
    rates: dict[str, list[float]] = {s: [] for s in setups}
    cpus: dict[str, list[float]] = {s: [] for s in setups}
    with server_process("--echo", "--flood") as urls:
        for r in range(args.rounds):
            for setup in setups if r % 2 == 0 else setups[::-1]:
                rate, cpu = asyncio.run(measure(setup, urls["tcp"], args.events, args.burst, args.watchers))
                rates[setup].append(rate)
                cpus[setup].append(cpu)
    median = {s: statistics.median(v) for s, v in rates.items()}
    cpu = {s: statistics.median(v) for s, v in cpus.items()}
    print(f"events/s delivered to Python, median of {args.rounds} rounds of {args.events} events "
          f"in floods of {args.burst}")
    print(f"  ws_proxy=False                      {median['off']:>12,.0f}   client CPU {cpu['off']:.2f} µs/event")
    failed = False
    for setup, label, goal in [("nobody", "ws_proxy=True, nobody watching", GOALS["nobody"]),
                               ("watched", f"ws_proxy=True, {args.watchers} watchers", GOALS["watched"])]:
        ratio = median[setup] / median["off"]
        ok = ratio >= goal
        failed |= not ok
        print(f"  {label:<35} {median[setup]:>12,.0f}   client CPU {cpu[setup]:.2f} µs/event   "
              f"ratio {ratio:.3f} (goal >= {goal}) {'ok' if ok else 'MISSED'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
