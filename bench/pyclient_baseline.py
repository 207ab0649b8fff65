"""What a user would otherwise write: a pure-Python asyncio game client (0x00-framed TCP,
json.loads, %xt% routing into an asyncio.Queue of events and RPC futures keyed by command),
measured on the workloads the extension is judged by, against a server in its own process.

Usage:
    python bench/pyclient_baseline.py [--clients py,core,core_projected] [--events 200000] [--rpcs 5000]

Workloads (the same for every client):
  - events/s: one request makes the server write N small %xt% events back to back; timed from
    the request until the client has handed the N-th event to the consumer;
  - the same with N/50 events of ~20 kB JSON each (`core_projected` parses them through a
    projection keeping units.id, units.pos and tick);
  - RPC latency: sequential round trips, p50 and p99 in microseconds;
  - RPC throughput: 100 calls in flight at all times, calls per second.

A client is anything with the `BenchClient` methods; `PyClient` is the baseline, `CoreClient`
runs the same calls through the extension's ClientCore when it is importable. Add others to
CLIENTS. The server is this file run as `python bench/pyclient_baseline.py serve --port 0`.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import re
import statistics
import subprocess
import sys
import time
from typing import Any, Callable, Protocol

EVENT_COMMANDS = ["evt", "big"]
EVENT = '%xt%evt%1%0%{"id":1,"pos":[3,4],"ok":true}%'  # a typical small event


def big_event() -> str:
    """A ~20 kB world update of which a script typically wants a few fields per unit."""
    units = [
        {"id": i, "owner": f"player{i % 17}", "pos": {"x": i * 7 % 1000, "y": i * 13 % 1000, "z": 0},
         "hp": i % 100, "effects": [{"kind": "burn", "left": 0.25}] * (i % 3),
         "path": [[i % 1000, (i * 3) % 1000]] * 4}
        for i in range(120)
    ]
    payload = {"tick": 1, "time": 1700000000.25, "weather": {"wind": 0.5, "rain": False}, "units": units}
    return f"%xt%big%1%0%{json.dumps(payload, separators=(',', ':'))}%"


BIG_PROJECTION = ["units.id", "units.pos", "tick"]


# ---------------------------------------------------------------------------------------------
# The benchmark server: asyncio.Protocol, so the server is never the slower side.


class BenchServerProtocol(asyncio.Protocol):
    """Echoes every %xt% request as a reply with the request's payload; a "flood" request
    {"n": N, "big": bool} first writes N copies of EVENT (or of the big event), then the reply."""

    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""

    def data_received(self, data):
        self.buffer += data
        *messages, self.buffer = self.buffer.split(b"\0")
        out = []
        for m in messages:
            fields = m.split(b"%")  # ["", "xt", header, command, "1", json..., ""]
            if len(fields) < 5 or fields[1] != b"xt":
                continue
            command = fields[3]
            payload = b"%".join(fields[5:-1]) if fields[4] == b"1" else b"{}"
            if command == b"flood":
                spec = json.loads(payload)
                n = spec["n"]
                event = (BIG if spec.get("big") else EVENT).encode() + b"\0"
                block = event * 4096
                full, rest = divmod(n, 4096)
                out.extend([block] * full)
                out.append(event * rest)
            out.append(b"%xt%" + command + b"%1%0%" + payload + b"%\0")
        if out:
            self.transport.write(b"".join(out))


BIG = big_event()


async def serve(port: int) -> None:
    loop = asyncio.get_running_loop()
    server = await loop.create_server(BenchServerProtocol, "127.0.0.1", port)
    print(f"listening on tcp://127.0.0.1:{server.sockets[0].getsockname()[1]}/x7q-", flush=True)
    async with server:
        await server.serve_forever()


@contextlib.contextmanager
def server_process():
    proc = subprocess.Popen([sys.executable, __file__, "serve", "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        port = int(re.search(r":(\d+)/", line).group(1))
        yield port
    finally:
        proc.terminate()
        proc.wait(10)


# ---------------------------------------------------------------------------------------------
# Clients.


class BenchClient(Protocol):
    async def start(self, port: int, handler_commands: list[str]) -> None: ...
    async def rpc(self, command: str, data: Any, timeout: float = 5.0) -> Any: ...
    async def recv_event(self) -> tuple[str, Any]: ...
    async def stop(self) -> None: ...


class PyClient:
    """The baseline: one reader task, 0x00 framing over asyncio streams, json.loads, events into
    a bounded asyncio.Queue (counted when dropped), replies to the oldest future of a command."""

    def __init__(self, evt_qsize: int = 1 << 20):
        self.events: asyncio.Queue = asyncio.Queue(evt_qsize)
        self.dropped_events = 0
        self.waiters: dict[str, list[asyncio.Future]] = {}
        self.handlers: set[str] = set()
        self.ok_error_codes = (0, 453)

    async def start(self, port: int, handler_commands: list[str]) -> None:
        self.handlers = {c.lower() for c in handler_commands}
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 24)
        self.task = asyncio.ensure_future(self._read())

    async def stop(self) -> None:
        self.task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self.task
        self.writer.close()

    async def rpc(self, command: str, data: Any = None, timeout: float = 5.0) -> Any:
        fut = asyncio.get_running_loop().create_future()
        self.waiters.setdefault(command.lower(), []).append(fut)
        self.writer.write(f"%xt%%{command}%1%{json.dumps(data or {}, separators=(',', ':'))}%".encode() + b"\0")
        await self.writer.drain()
        try:
            return await asyncio.wait_for(fut, timeout)
        finally:
            queue = self.waiters.get(command.lower())
            if queue and fut in queue:
                queue.remove(fut)

    async def recv_event(self) -> tuple[str, Any]:
        return await self.events.get()

    async def _read(self) -> None:
        buffer = b""
        while True:
            chunk = await self.reader.read(1 << 16)
            if not chunk:
                return
            buffer += chunk
            *messages, buffer = buffer.split(b"\0")
            for m in messages:
                self._dispatch(m.decode())

    def _dispatch(self, text: str) -> None:
        if not text.startswith("%xt%"):
            return
        f = text[1:].split("%", 7)
        if len(f) < 3:
            return
        if _is_int(f[2]):
            command, status, rest = f[1], int(f[2]), f[3:]
        elif len(f) > 3 and _is_int(f[3]):
            command, status, rest = f[2], int(f[3]), f[4:]
        else:
            return
        error_code = 0
        if rest and _is_int(rest[0]):
            error_code, rest = int(rest[0]), rest[1:]
        command = command.lower()
        waiters = self.waiters.get(command)
        waiter = None
        while waiters:
            candidate = waiters.pop(0)
            if not candidate.done():
                waiter = candidate
                break
        if waiter is None and command not in self.handlers:
            return
        if status != 1 or error_code not in self.ok_error_codes:
            if waiter is not None:
                waiter.set_result(("__rejected__", status, error_code))
            else:
                self._offer((command, None))
            return
        payload: Any = {}
        text_payload = "%".join(rest)
        if text_payload[:1] in ("{", "["):
            with contextlib.suppress(ValueError):
                payload, _ = _DECODER.raw_decode(text_payload)
        elif text_payload:
            with contextlib.suppress(ValueError):
                payload = json.loads(text_payload.split("%", 1)[0])
        if waiter is not None:
            waiter.set_result(payload)
        if command in self.handlers:
            self._offer((command, payload))

    def _offer(self, event) -> None:
        try:
            self.events.put_nowait(event)
        except asyncio.QueueFull:
            self.dropped_events += 1


_DECODER = json.JSONDecoder()


def _is_int(s: str) -> bool:
    body = s[1:] if s[:1] in ("+", "-") else s
    return body.isdigit() and body.isascii() and -(2**31) <= int(s) < 2**31


class CoreClient:
    """The same calls through the extension."""

    project = False  # reduce the big event to BIG_PROJECTION while parsing

    def __init__(self, evt_qsize: int = 1 << 20):
        from quvo_client_linux import ClientCore  # imported only when this client is chosen

        self._make = lambda url: ClientCore(url, evt_qsize=evt_qsize, rpc_qsize=1 << 16)

    async def start(self, port: int, handler_commands: list[str]) -> None:
        self.client = self._make(f"tcp://127.0.0.1:{port}/x7q-")
        await self.client.set_handler_commands(handler_commands)
        if self.project:
            self.client.set_projection("big", BIG_PROJECTION)
        self.run = asyncio.ensure_future(self.client.run())
        kind, reason = await asyncio.wait_for(self.client.recv_lifecycle(), 10)
        if kind != "connected":
            raise RuntimeError(f"could not connect: {reason}")

    async def rpc(self, command: str, data: Any = None, timeout: float = 5.0) -> Any:
        return await self.client.send_rpc(command, data, timeout=timeout)

    async def recv_event(self) -> tuple[str, Any]:
        command, _, _, _, payload = await self.client.recv_event()
        return command, payload

    async def stop(self) -> None:
        await self.client.shutdown()
        await asyncio.wait_for(self.run, 10)


class ProjectingCoreClient(CoreClient):
    project = True


CLIENTS: dict[str, Callable[[], BenchClient]] = {"py": PyClient, "core": CoreClient, "core_projected": ProjectingCoreClient}


# ---------------------------------------------------------------------------------------------
# Workloads.


async def events_per_second(client: BenchClient, n: int, big: bool = False) -> float:
    t0 = time.perf_counter()
    await client.rpc("flood", {"n": n, "big": big}, timeout=300.0)
    for _ in range(n):
        await client.recv_event()
    return n / (time.perf_counter() - t0)


async def rpc_latencies_us(client: BenchClient, n: int) -> tuple[float, float]:
    samples = []
    for i in range(n):
        t0 = time.perf_counter_ns()
        await client.rpc("echo", {"i": i})
        samples.append((time.perf_counter_ns() - t0) / 1000)
    samples.sort()
    return statistics.median(samples), samples[min(len(samples) - 1, int(len(samples) * 0.99))]


async def rpc_throughput(client: BenchClient, n: int, in_flight: int = 100) -> float:
    remaining = n

    async def worker():
        nonlocal remaining
        while remaining > 0:
            remaining -= 1
            await client.rpc("echo", {"k": remaining})

    t0 = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(in_flight)))
    return n / (time.perf_counter() - t0)


async def measure(kind: str, port: int, events: int, rpcs: int) -> dict[str, float]:
    client = CLIENTS[kind]()
    await client.start(port, EVENT_COMMANDS)
    try:
        await rpc_latencies_us(client, 200)  # warm-up
        p50, p99 = await rpc_latencies_us(client, rpcs)
        return {
            "events_per_s": await events_per_second(client, events),
            "events_per_s_20kB": await events_per_second(client, max(events // 50, 100), big=True),
            "rpc_p50_us": p50,
            "rpc_p99_us": p99,
            "rpc_per_s_100_in_flight": await rpc_throughput(client, rpcs * 4),
        }
    finally:
        await client.stop()


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description="Pure-Python client baseline (and the same workload on other clients).")
    p.add_argument("mode", nargs="?", default="bench", choices=["bench", "serve"])
    p.add_argument("--port", type=int, default=0, help="serve: port to listen on")
    p.add_argument("--clients", default="py", help="comma-separated, the first is the reference: " + ",".join(CLIENTS))
    p.add_argument("--events", type=int, default=200_000)
    p.add_argument("--rpcs", type=int, default=5_000)
    args = p.parse_args(argv)
    if args.mode == "serve":
        with contextlib.suppress(KeyboardInterrupt):
            asyncio.run(serve(args.port))
        return

    results = {}
    with server_process() as port:
        for kind in args.clients.split(","):
            results[kind] = asyncio.run(measure(kind, port, args.events, args.rpcs))
    names = list(results)
    # Each further client also gets its ratio to the first; for latencies lower is better.
    header = f"{'metric':<26}{names[0]:>16}" + "".join(f"{n:>16}{'ratio':>8}" for n in names[1:])
    print(header)
    for metric in next(iter(results.values())):
        ref = results[names[0]][metric]
        line = f"{metric:<26}{ref:>16.1f}"
        for n in names[1:]:
            v = results[n][metric]
            line += f"{v:>16.1f}{(v / ref if ref else float('nan')):>8.2f}"
        print(line)


if __name__ == "__main__":
    main()
