"""A small game server to try the client against: plain TCP on 127.0.0.1, messages ended by a
0x00 byte. Pure Python, no dependencies.

    python examples/demo_server.py --port 9339

It answers a few requests, rejects one, never answers another, pushes a "worldUpdate" event
with a sizeable JSON payload twice a second, and drops the first connection once after a few
seconds so that the client's reconnect can be seen. Connect with the URL it prints, e.g.:

    client = ClientCore("tcp://127.0.0.1:9339/x7q-", error_codes={114: "not enough gold"})
    client.set_handler_commands(["worldUpdate"])
    client.set_projection("worldUpdate", ["units.id", "units.pos", "tick"])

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
import json
import random
import time

PLAYER = {"name": "Ada", "level": 12, "gold": 340, "guild": None}
INVENTORY = {"items": [{"id": 1, "kind": "sword", "power": 7}, {"id": 2, "kind": "potion", "count": 3}]}


def xt(command: str, payload=None, status: int = 1, error_code: int = 0) -> bytes:
    body = "" if payload is None else json.dumps(payload, separators=(",", ":"))
    return f"%xt%{command}%{status}%{error_code}%{body}%".encode() + b"\0"


def world_update(tick: int, rng: random.Random) -> dict:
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
        self.connections = 0

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        number = self.connections
        peer = writer.get_extra_info("peername")
        print(f"[{number}] connected from {peer}", flush=True)
        pusher = asyncio.ensure_future(self.push_updates(writer))
        dropper = None
        if not self.dropped_once:
            self.dropped_once = True
            dropper = asyncio.ensure_future(self.drop_later(writer, number))
        try:
            while True:
                try:
                    data = await reader.readuntil(b"\0")
                except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
                    break
                text = data[:-1].decode("utf-8", errors="replace")
                print(f"[{number}] <- {text[:120]}", flush=True)
                answer = self.answer(text)
                if answer:
                    writer.write(answer)
                    await writer.drain()
        finally:
            pusher.cancel()
            if dropper:
                dropper.cancel()
            writer.close()
            print(f"[{number}] closed", flush=True)

    def answer(self, text: str) -> bytes | None:
        fields = text[1:].split("%") if text.startswith("%xt%") else []
        if len(fields) < 3:
            return None  # XML system messages and anything else: ignored
        command = fields[2]
        payload = None
        if len(fields) >= 5 and fields[3] == "1":
            with contextlib.suppress(ValueError):
                payload = json.loads("%".join(fields[4:])[:-1])
        match command.lower():
            case "pin" | "nch":
                return None  # keep-alives
            case "getplayer":
                return xt(command, PLAYER)
            case "getinventory":
                return xt(command, INVENTORY)
            case "buyitem":
                return xt(command, None, 1, 114)
            case "sleep":
                return None
            case _:
                return xt(command, payload if payload is not None else {})

    async def push_updates(self, writer: asyncio.StreamWriter) -> None:
        rng = random.Random(7)
        tick = 0
        with contextlib.suppress(ConnectionError):
            while not writer.is_closing():
                await asyncio.sleep(self.period)
                tick += 1
                writer.write(xt("worldUpdate", world_update(tick, rng)))
                await writer.drain()

    async def drop_later(self, writer: asyncio.StreamWriter, number: int) -> None:
        await asyncio.sleep(self.drop_after)
        print(f"[{number}] dropping the connection to show a reconnect", flush=True)
        writer.transport.abort()


async def main(port: int, drop_after: float, period: float) -> None:
    demo = Demo(drop_after, period)
    server = await asyncio.start_server(demo.handle, "127.0.0.1", port)
    bound = server.sockets[0].getsockname()[1]
    print(f"demo game server on tcp://127.0.0.1:{bound}/x7q-", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=9339)
    p.add_argument("--drop-after", type=float, default=5.0, help="seconds before the first connection is dropped")
    p.add_argument("--period", type=float, default=0.5, help="seconds between worldUpdate events")
    a = p.parse_args()
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(main(a.port, a.drop_after, a.period))
