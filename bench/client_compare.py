"""Side-by-side figures of ClientCore against a pure-Python baseline client, in one run and
against one game-server process (python -m gamepeer --echo --flood, both transports).

Usage:
    python bench/client_compare.py [--baseline protocol|picows|lean|buffering|websockets]
                                   [--clients core[,core_projected]] [--loop asyncio|uvloop]
                                   [--rounds 3] [--events 200000] [--rpcs 3000] [--workers N]
                                   [--transport tcp|ws] [--ws-deflate keep|reset|off] [--tls PKI_DIR]
                                   [--consume-after-reply]

Baselines (tools/gamepeer/baseline.py). By default the fastest client a user could write for the
transport: `protocol` over TCP (an asyncio.Protocol splitting each read with bytes.split, the
lean field cut, orjson, a deque with one Future wake-up) and `picows` over WebSocket (picows and
orjson, inflating permessage-deflate with zlib itself). Also `lean` (asyncio streams, 1 MiB
reads, json.loads, an asyncio.Queue), `buffering` (64 KiB reads re-joined into one growing
buffer) and `websockets` (the `websockets` package with the lean routing). ClientCore connects
over `--transport`; every client runs on the `--loop` event loop. `--clients core,ideal` adds
a client with no connection at all, whose events are made by Python's own displays as they
are taken: how far the floods could go for any client that hands out fresh objects.
With `--tls` the server's WebSocket side speaks TLS with PKI_DIR/server.pem and every client
connects to wss://localhost trusting PKI_DIR/ca.crt: the `websockets` client over Python's `ssl`,
ClientCore through `tls_ca_pem` (bench/wss_compare.sh makes the PKI).

Workloads, per round and client, the order alternating between rounds:
  - events_per_s: one request makes the server write N small %xt% events (three fields) back to
    back; timed from the request until the consumer, taking events as they arrive, has taken
    the N-th event (with --consume-after-reply, taking them only once the reply is in);
  - events_per_s_6_fields: the same with events of six mixed fields whose values change from
    event to event, each payload read whole by the consumer;
  - events_per_s_batch: the small events drained in batches of up to 1000 (ClientCore's
    recv_event_batch; the baselines wait for one event and take what else their queue holds);
  - events_per_s_6_fields_batch: the six-field events drained in the same way, each payload
    read whole;
  - events_per_s_20kB: N/50 events of ~20 kB JSON each (`core_projected` parses them through a
    projection keeping units.id, units.pos and tick);
  - rpc_p50_us, rpc_p99_us: sequential round trips;
  - rpc_per_s_after_floods: 100 calls in flight, right after the floods;
  - then on a fresh session: rpc_per_s_100_in_flight, and the process CPU time (all threads)
    per RPC and per small event, which stays meaningful on a busy machine.
The table shows the median of the rounds; ratios are relative to the baseline (for latencies
and CPU below 1 is better). `--clients core --baseline lean` with `--rounds 1` is a quick look.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from gamepeer import FLOOD_COMMANDS, server_process  # noqa: E402
from gamepeer.baseline import BASELINES, FASTEST, BenchClient  # noqa: E402

GOALS = {  # metric -> (the ratio to reach, whether higher is better); other metrics are shown
    "events_per_s": (3.0, True),
    "events_per_s_6_fields": (3.0, True),
    "events_per_s_batch": (5.0, True),
    "events_per_s_6_fields_batch": (5.0, True),
    "rpc_p50_us": (1.0, False),
    "rpc_p99_us": (1.0, False),
    "rpc_per_s_100_in_flight": (2.0, True),
}
LOWER_IS_BETTER = ("_us",)
CONSUME_AFTER_REPLY = False  # --consume-after-reply: the event floods time a drained backlog
BIG_PROJECTION = ["units.id", "units.pos", "tick"]
# A flood not taken whole by then failed: with --consume-after-reply a backlog beyond a client's
# queue bound (ClientCore's 64 MiB of message bytes) is dropped, and its consumer would wait on.
FLOOD_TIMEOUT = 120.0


class CoreClient:
    """The same calls through the extension."""

    project = False  # reduce the 20 kB event to BIG_PROJECTION while parsing
    transport = "tcp"

    tls_ca_pem: str | None = None  # the benchmark CA with --tls

    def __init__(self, evt_qsize: int = 1 << 20):
        from quvo_client_linux import ClientCore  # imported only when this client is chosen

        self._make = lambda url: ClientCore(url, evt_qsize=evt_qsize, rpc_qsize=1 << 16, tls_ca_pem=self.tls_ca_pem)

    async def start(self, url: str, handler_commands: list[str]) -> None:
        self.client = self._make(url)
        await self.client.set_handler_commands(handler_commands)
        if self.project:
            self.client.set_projection("big", BIG_PROJECTION)
        self.run = asyncio.ensure_future(self.client.run())
        kind, reason = await asyncio.wait_for(self.client.recv_lifecycle(), 10)
        if kind != "connected":
            raise RuntimeError(f"could not connect: {reason}")

    async def rpc(self, command: str, data: Any = None, timeout: float = 5.0) -> Any:
        return await self.client.send_rpc(command, data, timeout=timeout)

    def event_receivers(self) -> tuple[Callable[[], Any], Callable[[int], Any], int]:
        return self.client.recv_event, self.client.recv_event_batch, 4

    async def stop(self) -> None:
        await self.client.shutdown()
        await asyncio.wait_for(self.run, 10)


class ProjectingCoreClient(CoreClient):
    project = True


class IdealClient:
    """No connection and no parsing: each event is made when it is taken, by Python's own tuple,
    list and dict displays from values prepared in advance, and handed out by a coroutine (one
    event) or a list comprehension (a batch). What a script pays for fresh event objects with
    nothing in front of them: the ceiling of any client that hands out new objects per event,
    measured beside the others instead of assumed. Only the event floods are run for it."""

    transport = "tcp"  # never connects
    floods_only = True

    async def start(self, url: str, handler_commands: list[str]) -> None:
        # The values of the server's "unit" events, which cycle over 1000 of them.
        self._units = [(i, f"p{i % 97}", i * 7 % 1000, i * 13 % 1000, i % 150, i % 11 != 0) for i in range(1000)]
        self._next = 0
        self._kind = "small"

    def rpc(self, command: str, data: Any = None, timeout: float = 5.0) -> Any:
        if command == "flood":
            self._kind = data["kind"]
        done = asyncio.get_running_loop().create_future()
        done.set_result(data)
        return done

    def event_receivers(self) -> tuple[Callable[[], Any], Callable[[int], Any], int]:
        if self._kind == "unit":
            return self._unit, self._units_batch, 1
        return self._small, self._small_batch, 1

    async def _small(self) -> tuple[str, Any]:
        return ("evt", {"id": 1, "pos": [3, 4], "ok": True})

    async def _small_batch(self, max_count: int) -> list[tuple[str, Any]]:
        return [("evt", {"id": 1, "pos": [3, 4], "ok": True}) for _ in range(max_count)]

    async def _unit(self) -> tuple[str, Any]:
        i = self._next
        self._next = i + 1
        a, b, c, d, e, f = self._units[i % 1000]
        return ("unit", {"id": a, "owner": b, "x": c, "y": d, "hp": e, "alive": f})

    async def _units_batch(self, max_count: int) -> list[tuple[str, Any]]:
        i = self._next
        self._next = i + max_count
        units = self._units
        values = units if max_count == len(units) else [units[k % 1000] for k in range(i, i + max_count)]
        return [("unit", {"id": a, "owner": b, "x": c, "y": d, "hp": e, "alive": f}) for a, b, c, d, e, f in values]

    async def stop(self) -> None:
        pass


CLIENTS: dict[str, Callable[[], BenchClient]] = {**BASELINES, "core": CoreClient,
                                                 "core_projected": ProjectingCoreClient, "ideal": IdealClient}
REFERENCES = {*BASELINES, "ideal"}  # what ClientCore is measured against, not what it must beat


# ---- workloads ----

async def events_per_second(client: BenchClient, n: int, kind: str = "small") -> float:
    t0 = time.perf_counter()
    # The consumer takes events as they arrive, as a script does (the reply comes after the
    # N-th event). Waiting for the reply first would time a backlog instead: every event read
    # and queued before the first is taken, which costs a client that reads on the loop's
    # thread a queue of N, and spares one that reads on its own thread every hand-over.
    request = asyncio.ensure_future(client.rpc("flood", {"n": n, "kind": kind.removesuffix("_batch")},
                                                timeout=300.0))
    if CONSUME_AFTER_REPLY:
        await request
    recv, recv_many, at = client.event_receivers()
    async with asyncio.timeout(FLOOD_TIMEOUT):
        await consume(recv, recv_many, at, n, kind)
    elapsed = time.perf_counter() - t0
    await request
    return n / elapsed


async def consume(recv: Callable[[], Any], recv_many: Callable[[int], Any], at: int, n: int, kind: str) -> None:
    if kind == "unit":
        seen = 0
        for _ in range(n):
            p = (await recv())[at]
            seen += p["id"] + p["x"] + p["y"] + p["hp"] + p["alive"] + len(p["owner"])
    elif kind == "small_batch":
        taken = 0
        while taken < n:
            taken += len(await recv_many(1000))
    elif kind == "unit_batch":
        seen = taken = 0
        while taken < n:
            batch = await recv_many(1000)
            taken += len(batch)
            for event in batch:
                p = event[at]
                seen += p["id"] + p["x"] + p["y"] + p["hp"] + p["alive"] + len(p["owner"])
    else:
        for _ in range(n):
            await recv()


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


async def started(kind: str, urls: dict[str, str]) -> BenchClient:
    client = CLIENTS[kind]()
    await client.start(urls[client.transport], FLOOD_COMMANDS)
    return client


async def small_and_unit_floods(client: BenchClient, events: int) -> dict[str, float]:
    return {
        "events_per_s": await events_per_second(client, events),
        "events_per_s_batch": await events_per_second(client, events, "small_batch"),
        "events_per_s_6_fields": await events_per_second(client, events, "unit"),
        "events_per_s_6_fields_batch": await events_per_second(client, events, "unit_batch"),
    }


async def measure(kind: str, urls: dict[str, str], events: int, rpcs: int) -> dict[str, float]:
    client = await started(kind, urls)
    if getattr(client, "floods_only", False):
        return await small_and_unit_floods(client, events)
    try:
        await rpc_latencies_us(client, 200)  # warm-up
        p50, p99 = await rpc_latencies_us(client, rpcs)
        return {
            **await small_and_unit_floods(client, events),
            "events_per_s_20kB": await events_per_second(client, max(events // 50, 100), "big"),
            "rpc_p50_us": p50,
            "rpc_p99_us": p99,
            "rpc_per_s_after_floods": await rpc_throughput(client, rpcs * 4),
        }
    finally:
        await client.stop()


async def fresh_session(kind: str, urls: dict[str, str], events: int, rpcs: int) -> dict[str, float]:
    """RPC throughput on a session that has seen no flood (after a 20 kB flood the server and the
    allocators need a while to settle, which the combined run measures too), and the process CPU
    time (every thread: the interpreter's and the runtime's) per RPC and per event, which barely
    moves when other processes compete for the cores."""
    if getattr(CLIENTS[kind], "floods_only", False):
        return {}
    client = await started(kind, urls)
    try:
        await rpc_throughput(client, 500)  # warm-up
        c0, t0 = time.process_time(), time.perf_counter()
        await rpc_throughput(client, rpcs)
        c1, t1 = time.process_time(), time.perf_counter()
        await events_per_second(client, events)
        c2 = time.process_time()
        return {"rpc_per_s_100_in_flight": rpcs / (t1 - t0), "cpu_per_rpc_us": (c1 - c0) * 1e6 / rpcs,
                "cpu_per_event_us": (c2 - c1) * 1e6 / events}
    finally:
        await client.stop()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--baseline", choices=list(BASELINES), help="default: the fastest for --transport")
    p.add_argument("--loop", default="asyncio", choices=["asyncio", "uvloop"])
    p.add_argument("--clients", default="core", help="comma-separated, measured against the baseline: "
                   + ",".join(CLIENTS))
    p.add_argument("--transport", default="tcp", choices=["tcp", "ws"], help="the transport ClientCore uses")
    p.add_argument("--ws-deflate", default="keep", choices=["keep", "reset", "off"],
                   help="the server's permessage-deflate on its WebSocket side")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--events", type=int, default=200_000)
    p.add_argument("--rpcs", type=int, default=3_000)
    p.add_argument("--workers", type=int, help="init_runtime(worker_threads) before the first call")
    p.add_argument("--tls", metavar="PKI_DIR", help="wss:// with the certificates in PKI_DIR (see above)")
    p.add_argument("--consume-after-reply", action="store_true",
                   help="take a flood's events only after its reply, when all of them are queued")
    args = p.parse_args(argv)
    global CONSUME_AFTER_REPLY
    CONSUME_AFTER_REPLY = args.consume_after_reply
    if args.workers is not None:
        from quvo_client_linux import init_runtime

        init_runtime(args.workers)
    CoreClient.transport = args.transport
    args.baseline = args.baseline or FASTEST[args.transport]
    run = asyncio.run
    if args.loop == "uvloop":
        import uvloop

        run = uvloop.run

    kinds = [args.baseline] + [k for k in args.clients.split(",") if k and k != args.baseline]
    rounds: dict[str, list[dict[str, float]]] = {k: [] for k in kinds}
    server_args = ["--echo", "--flood", "--ws-deflate", args.ws_deflate]
    if args.tls:
        import functools
        import ssl

        server_args += ["--certfile", str(Path(args.tls) / "server.pem")]
        trusting = ssl.create_default_context(cafile=str(Path(args.tls) / "ca.crt"))
        for name in ("websockets", "picows"):
            CLIENTS[name] = functools.partial(CLIENTS[name], ssl=trusting)
        CoreClient.tls_ca_pem = (Path(args.tls) / "ca.crt").read_text()
    with server_process(*server_args) as urls:
        if args.tls:
            urls["ws"] = urls["ws"].replace("ws://127.0.0.1", "wss://localhost")
        for r in range(args.rounds):
            # Alternating the order spreads warm-up and background load over every client.
            for kind in kinds if r % 2 == 0 else kinds[::-1]:
                figures = run(measure(kind, urls, args.events, args.rpcs))
                figures.update(run(fresh_session(kind, urls, args.events, args.rpcs * 4)))
                rounds[kind].append(figures)
                print(f"round {r + 1} {kind:>14}: " +
                      "  ".join(f"{m}={v:.1f}" for m, v in figures.items()), file=sys.stderr)

    metrics = list(rounds[kinds[0]][0])
    # A client measured on the floods only (`ideal`) has no figure for the other metrics.
    median = {k: {m: statistics.median(x[m] for x in rounds[k]) for m in metrics if m in rounds[k][0]}
              for k in kinds}
    ref = kinds[0]
    print(f"{'metric':<26}{ref:>14}" + "".join(f"{k:>16}{'ratio':>8}" for k in kinds[1:]) + f"{'goal':>8}")
    for metric in metrics:
        line = f"{metric:<26}{median[ref][metric]:>14.1f}"
        goal, higher = GOALS.get(metric, (None, not metric.endswith(LOWER_IS_BETTER)))
        verdicts = []
        for k in kinds[1:]:
            if metric not in median[k]:
                line += f"{'-':>16}{'-':>8}"
                continue
            ratio = median[k][metric] / median[ref][metric]
            line += f"{median[k][metric]:>16.1f}{ratio:>8.2f}"
            if goal is not None and k not in REFERENCES:  # the goals are ClientCore's
                verdicts.append(ratio >= goal if higher else ratio <= goal)
        if goal is not None:
            line += f"{('>=' if higher else '<=') + format(goal, 'g'):>8}"
            line += "" if all(verdicts) else "  missed"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
