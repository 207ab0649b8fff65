"""A small game to try the client against: the project's game peer (tools/gamepeer) scripted to
answer a few requests, reject one, never answer another, push a "worldUpdate" event with a
sizeable JSON payload twice a second, and drop the first connection once after a few seconds so
that the client's reconnect can be seen. Plain TCP on 127.0.0.1; `--ws` adds a WebSocket listener.

    python examples/demo_server.py --port 9339

Connect with the URL it prints, e.g.:

    client = ClientCore("tcp://127.0.0.1:9339/x7q-", error_codes={114: "not enough gold"})
    client.set_projection("worldUpdate", ["units.id", "units.pos", "tick"])
    async with client:
        await client.set_handler_commands(["worldUpdate"])
        print(await client.recv_event())

Requests it knows (send_rpc command -> answer):
    getPlayer     {"name": ..., "level": ..., "gold": ...}
    getInventory  {"items": [...]}
    buyItem       rejected with error code 114
    sleep         never answered (the caller's time-out fires)
    anything else answered with its own payload
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import random
import sys
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from gamepeer import NO_REPLY, Connection, GameServer, xt  # noqa: E402

PLAYER = {"name": "Ada", "level": 12, "gold": 340, "guild": None}
INVENTORY = {"items": [{"id": 1, "kind": "sword", "power": 7}, {"id": 2, "kind": "potion", "count": 3}]}


def world_update(tick: int, rng: random.Random) -> dict[str, Any]:
    """About 25 kB of JSON, of which a script typically wants a handful of fields."""
    units = [
        {
            "id": i,
            "owner": f"player{i % 17}",
            "pos": {"x": rng.randint(0, 999), "y": rng.randint(0, 999), "z": 0},
            "hp": rng.randint(1, 100),
            "effects": [{"kind": "burn", "left": rng.random()} for _ in range(i % 3)],
            "path": [[rng.randint(0, 999), rng.randint(0, 999)] for _ in range(4)],
        }
        for i in range(120)
    ]
    return {"tick": tick, "time": time.time(), "weather": {"wind": rng.random(), "rain": False}, "units": units}


class Demo:
    def __init__(self, drop_after: float, period: float):
        self.drop_after = drop_after
        self.period = period
        self.dropped_once = False
        self.tasks: set[asyncio.Task[None]] = set()

    def script(self, server: GameServer) -> None:
        server.on("getPlayer", value=PLAYER)
        server.on("getInventory", value=INVENTORY)
        server.on("buyItem", reject=114)
        for silent in ("sleep", "pin", "nch"):  # "pin" and "nch" are the client's keep-alives
            server.on(silent, value=NO_REPLY)
        server.on_request = lambda r: print(f"[{r.conn.number}] <- {r.text[:120]}", flush=True)
        server.on_connect = self.connected

    def connected(self, conn: Connection) -> None:
        print(f"[{conn.number}] connected over {conn.transport}", flush=True)
        task = asyncio.ensure_future(self.play(conn))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def play(self, conn: Connection) -> None:
        rng = random.Random(7)
        drop_at = None
        if not self.dropped_once:
            self.dropped_once = True
            drop_at = time.monotonic() + self.drop_after
        tick = 0
        while not conn.closed.is_set():
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(conn.closed.wait(), self.period)
                break
            if drop_at is not None and time.monotonic() >= drop_at:
                print(f"[{conn.number}] dropping the connection to show a reconnect", flush=True)
                conn.abort()
                break
            tick += 1
            await conn.send(xt("worldUpdate", world_update(tick, rng)))
        await conn.closed.wait()
        print(f"[{conn.number}] closed", flush=True)


async def main(port: int, ws: bool, drop_after: float, period: float) -> None:
    server = GameServer(["tcp", "ws"] if ws else ["tcp"], port=port, echo=True, record=False)
    Demo(drop_after, period).script(server)
    async with server:
        print(f"demo game server on {' and '.join(server.urls)}", flush=True)
        await asyncio.Event().wait()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=9339)
    p.add_argument("--ws", action="store_true", help="listen for WebSocket too (on any free port)")
    p.add_argument("--drop-after", type=float, default=5.0, help="seconds before the first connection is dropped")
    p.add_argument("--period", type=float, default=0.5, help="seconds between worldUpdate events")
    a = p.parse_args()
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(main(a.port, a.ws, a.drop_after, a.period))
