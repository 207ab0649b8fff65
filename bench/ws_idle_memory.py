"""Resident memory per idle WebSocket client with permessage-deflate negotiated: ClientCore
against a client on the `websockets` package, side by side in one run against one game-server
process (python -m gamepeer, WebSocket only).

Usage:
    python bench/ws_idle_memory.py [--clients 1000] [--deflate keep|reset|off] [--rounds 2]

Each measurement runs in a fresh process: it connects a few clients (so that imports, the
runtime's threads and the allocator's first arenas are paid for), reads its resident size,
connects `--clients` more, lets every one of them make one round trip (a compressed answer, so
the inflater has worked once), waits a moment and reads it again. The figure is the growth per
client in KiB; the goal is ClientCore <= the `websockets` client and never above 128 KiB.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import resource
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from gamepeer import server_process  # noqa: E402

WARM = 10
LIMIT_KIB = 128


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


async def core_clients(url: str, n: int) -> list:
    from quvo_client_linux import ClientCore

    clients = [ClientCore(url, connection_delay=0.2, max_retries=5) for _ in range(n)]
    runs = [asyncio.ensure_future(c.run()) for c in clients]
    for c in clients:
        kind, reason = await asyncio.wait_for(c.recv_lifecycle(), 60)
        if kind != "connected":
            raise RuntimeError(f"could not connect: {reason}")
    await asyncio.gather(*(asyncio.wait_for(c.send_rpc("echo", {"a": 1}), 60) for c in clients))
    return [clients, runs]


async def websockets_clients(url: str, n: int) -> list:
    import websockets.speedups  # noqa: F401
    from websockets.asyncio.client import connect

    conns = await asyncio.gather(*(connect(url, compression="deflate", max_size=None, ping_interval=None)
                                   for _ in range(n)))

    async def round_trip(ws):
        await ws.send('%xt%zone%echo%1%{"a":1}%')
        await ws.recv()

    await asyncio.gather(*(asyncio.wait_for(round_trip(ws), 60) for ws in conns))
    return conns


async def child(kind: str, url: str, n: int) -> float:
    make = core_clients if kind == "core" else websockets_clients
    keep = [await make(url, WARM)]
    await asyncio.sleep(0.5)
    before = rss_kib()
    keep.append(await make(url, n))
    await asyncio.sleep(1.0)
    return (rss_kib() - before) / n


def measure(kind: str, url: str, n: int) -> float:
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--url", url, "--clients", str(n)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"{kind} failed: {out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--clients", type=int, default=1000)
    p.add_argument("--deflate", choices=["keep", "reset", "off"], default="keep")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--url", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    # Every client is a socket on both sides.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * args.clients + 256)), hard))
    if args.child:
        print(json.dumps(asyncio.run(child(args.child, args.url, args.clients))))
        return 0

    kinds = ["websockets", "core"]
    per_client: dict[str, list[float]] = {k: [] for k in kinds}
    with server_process("--transports", "ws", "--echo", "--ws-deflate", args.deflate) as urls:
        for r in range(args.rounds):
            for kind in kinds if r % 2 == 0 else kinds[::-1]:
                per_client[kind].append(measure(kind, urls["ws"], args.clients))
                print(f"round {r + 1} {kind:>10}: {per_client[kind][-1]:.1f} KiB per client", file=sys.stderr)
    base, core = (statistics.median(per_client[k]) for k in kinds)
    print(f"{'KiB per idle client':<22}{'websockets':>12}{'core':>10}{'ratio':>8}")
    verdict = "" if core <= base and core <= LIMIT_KIB else "  missed"
    print(f"{'deflate ' + args.deflate:<22}{base:>12.1f}{core:>10.1f}{core / base:>8.2f}  goal <=1 and <={LIMIT_KIB}{verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
