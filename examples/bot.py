"""A demo bot: the game client and the shared-memory database at work side by side.

    python examples/bot.py --url tcp://127.0.0.1:9339/x7q- [--db quvo_demo] [--seconds 12]
                           [--proxy-url-file PATH]

It connects to the demo game server, registers handler commands and a projection, makes RPCs
(a value, a rejection, a time-out), prints events and lifecycle notices, survives the server
dropping the connection, queries the database the producer published, and shuts down cleanly.
With --proxy-url-file it also opens its local proxy and writes the URL there, for
`python -m quvo_client_linux watch URL` to watch and steer the game through.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
from pathlib import Path
from typing import Any

from quvo_client_linux import ClientCore, SHMClient, init_runtime


def say(kind: str, text: str) -> None:
    # The time of day, so that the bot's lines and the watch's (another process) read in order.
    print(f"{datetime.datetime.now():%H:%M:%S.%f}"[:-3] + f"  {kind:<10} {text}", flush=True)


def short(value: Any, limit: int = 100) -> str:
    text = json.dumps(value, separators=(",", ":"))
    return text if len(text) <= limit else text[: limit - 3] + "..."


def reply_text(reply: Any) -> str:
    """A reply as a line: the payload, or what a rejection tuple says."""
    if isinstance(reply, tuple) and reply[:1] == ("__quvo_rpc_rejected__",):
        _, status, error_code, description = reply
        return f"rejected by the server: error {error_code} ({description}), status {status}"
    return short(reply)


async def watch_lifecycle(client: ClientCore, connected: asyncio.Event) -> None:
    async for kind, reason in client.lifecycle():  # ends after ("stopped", None)
        say("lifecycle", kind if reason is None else f"{kind}: {reason}")
        if kind == "connected":
            connected.set()
        elif kind == "disconnected":
            connected.clear()


async def watch_events(client: ClientCore) -> None:
    async for command, status, error_code, description, payload in client.events():
        units = payload.get("units", []) if isinstance(payload, dict) else []
        say("event", f"{command} tick={payload.get('tick')} units={len(units)} first={short(units[:1], 60)}"
                     f" (projected: only id and pos kept)")


async def rpcs(client: ClientCore, connected: asyncio.Event) -> None:
    await asyncio.wait_for(connected.wait(), 10)
    say("rpc", f"getPlayer -> {reply_text(await client.send_rpc('getPlayer', {'id': 7}))}")
    say("rpc", f"getInventory -> {reply_text(await client.send_rpc('getInventory'))}")
    say("rpc", f"buyItem -> {reply_text(await client.send_rpc('buyItem', {'item': 'dragon'}))}")
    try:
        await client.send_rpc("sleep", timeout=0.5)
    except TimeoutError as e:
        say("rpc", f"sleep -> TimeoutError: {e}")
    try:
        await client.send_rpc("x", {"bad": b"bytes"})
    except ValueError as e:
        say("rpc", f"bytes in a payload -> ValueError at the call: {e}")


async def database(name: str) -> None:
    db = SHMClient(name)
    say("db", f"generation {await db.generation()}, version {await db.version()!r}, "
              f"collections {await db.collections()}")
    say("db", f"buildings indexed by {await db.index_field('buildings')!r}")
    say("db", f"find_by_id(buildings, 42) -> {short(await db.find_by_id('buildings', 42))}")
    towers = await db.query("buildings", '{"group":"Tower","level":{"$gte":25}}', limit=3,
                            select=["id", "name", "level"])
    say("db", f"3 towers of level >= 25 -> {short(towers, 200)}")
    kinds = await db.query("units", '{"ranged":true}', limit=5, return_field="kind")
    say("db", f"kinds of the first 5 ranged units -> {kinds}")
    say("db", f"find_one(settings, key=season) -> {short(await db.find_one('settings', '{\"key\":\"season\"}'))}")
    try:
        await db.query("buildings", "{not json")
    except ValueError as e:
        say("db", f"bad where_clause -> ValueError: {e}")
    try:
        await db.find_by_id("nowhere", 1)
    except RuntimeError as e:
        say("db", f"unknown collection -> RuntimeError: {e}")


async def main(url: str, db_name: str | None, seconds: float, proxy_url_file: Path | None) -> None:
    init_runtime(worker_threads=2)
    client = ClientCore(url, error_codes={114: "not enough gold"}, connection_delay=0.5,
                        connection_max_delay=2.0, stable_after=1.0, origin="https://play.demo.example",
                        ws_proxy=proxy_url_file is not None, ws_proxy_port=0)
    say("client", repr(client))
    await client.set_handler_commands(["worldUpdate"])
    client.set_projection("worldUpdate", ["tick", "units.id", "units.pos"])

    connected = asyncio.Event()
    async with client:  # run() for the block: shut down and awaited on the way out
        lifecycle = asyncio.ensure_future(watch_lifecycle(client, connected))
        events = asyncio.ensure_future(watch_events(client))
        await asyncio.wait_for(connected.wait(), 10)
        if proxy_url_file is not None and client.ws_proxy_url is not None:
            say("proxy", f"local programs may watch and steer on {client.ws_proxy_url.split('?')[0]} (token required)")
            written = proxy_url_file.with_suffix(".part")  # renamed whole: no reader sees half a URL
            written.write_text(client.ws_proxy_url)
            written.replace(proxy_url_file)
        await rpcs(client, connected)
        if db_name:
            await database(db_name)

        say("client", f"running for {seconds:.0f} s: the server drops the connection once to show a reconnect")
        await asyncio.sleep(seconds)
        await asyncio.wait_for(connected.wait(), 10)
        say("rpc", f"after the reconnect: getPlayer -> {reply_text(await client.send_rpc('getPlayer'))}")
        say("stats", short(client.stats(), 300))

    await asyncio.wait_for(asyncio.gather(lifecycle, events), 10)  # both iterations end with the run
    say("client", f"stopped cleanly; connected={client.connected}, dropped_events={client.dropped_events}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--url", required=True)
    ap.add_argument("--db", default=None, help="shared-memory database name to query")
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--proxy-url-file", type=Path, default=None,
                    help="open the local proxy and write its URL (with the token) to this file")
    a = ap.parse_args()
    asyncio.run(main(a.url, a.db, a.seconds, a.proxy_url_file))
