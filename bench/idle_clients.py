"""Memory and CPU of many idle clients in one process, side by side with the lean pure-Python
asyncio client (tools/gamepeer/baseline.py), against one game-server process.

Usage:
    python bench/idle_clients.py [--clients 1000] [--idle 3] [--kinds core,lean] [--waiting]

Each kind runs in a fresh process: it connects N plain-TCP clients, each of which makes one RPC
(so every buffer has been used once), then sits idle. Printed per kind: resident memory growth
per client after connecting and after `--idle` seconds, and the process CPU time spent while
idle. With `--waiting` every client also has a receive waiting for its next event while idle, as
a script's consumer has (ClientCore's recv_event, the lean client's queue get). The goal for
ClientCore: at most 24 KiB per client and no measurable idle CPU.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import subprocess
import sys
import time
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
sys.path.insert(0, str(TOOLS))
from gamepeer import server_process  # noqa: E402

GOAL_KIB = 24.0


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def run_kind(kind: str, url: str, n: int, idle: float, waiting: bool) -> dict[str, float]:
    if kind == "core":
        from quvo_client_linux import ClientCore

        # The runtime and the module's own one-time state are not per client: build them first.
        warm = ClientCore(url)
        await warm.set_handler_commands(["x"])
    else:
        from gamepeer.baseline import LeanClient
    before = rss_kib()
    clients, runs = [], []
    for _ in range(n):
        if kind == "core":
            c = ClientCore(url, max_retries=0)
            runs.append(asyncio.ensure_future(c.run()))
        else:
            c = LeanClient()
            await c.start(url, ["x"])
        clients.append(c)
    if kind == "core":
        for c in clients:
            kind_, reason = await asyncio.wait_for(c.recv_lifecycle(), 30)
            assert kind_ == "connected", reason
    for c in clients:
        await c.send_rpc("echo", {"i": 1}) if kind == "core" else await c.rpc("echo", {"i": 1})
    consumers = [asyncio.ensure_future(c.recv_event() if kind == "core" else c.events.get())
                 for c in clients] if waiting else []
    await asyncio.sleep(0)
    connected = rss_kib()
    c0 = time.process_time()
    await asyncio.sleep(idle)
    idle_cpu = time.process_time() - c0
    after_idle = rss_kib()
    return {"kib_per_client_connected": (connected - before) / n,
            "kib_per_client_idle": (after_idle - before) / n,
            "idle_cpu_ms": idle_cpu * 1000}


def child(kind: str, url: str, n: int, idle: float, waiting: bool) -> None:
    print(json.dumps(asyncio.run(run_kind(kind, url, n, idle, waiting))))
    sys.stdout.flush()
    # Closing a thousand sessions in order is not what is measured: leave at once.
    import os

    os._exit(0)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--clients", type=int, default=1000)
    p.add_argument("--idle", type=float, default=3.0)
    p.add_argument("--kinds", default="core,lean")
    p.add_argument("--waiting", action="store_true", help="a receive waits on every client while idle")
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        child(args.child[0], args.child[1], args.clients, args.idle, args.waiting)
        return 0
    results = {}
    with server_process("--echo") as urls:
        for kind in args.kinds.split(","):
            out = subprocess.run([sys.executable, __file__, "--clients", str(args.clients), "--idle", str(args.idle),
                                  *(["--waiting"] if args.waiting else []), "--child", kind, urls["tcp"]],
                                 capture_output=True, text=True, timeout=300)
            if out.returncode != 0:
                print(out.stderr, file=sys.stderr)
                return 1
            results[kind] = json.loads(out.stdout.strip().splitlines()[-1])
    metrics = list(next(iter(results.values())))
    print(f"{'metric':<28}" + "".join(f"{k:>12}" for k in results))
    for m in metrics:
        print(f"{m:<28}" + "".join(f"{results[k][m]:>12.1f}" for k in results))
    if "core" in results:
        verdict = results["core"]["kib_per_client_idle"] <= GOAL_KIB
        print(f"core idle memory goal <= {GOAL_KIB:g} KiB per client: {'met' if verdict else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
