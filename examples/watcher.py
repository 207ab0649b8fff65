"""A local watcher: another program on the same machine that sees what the bot's game server
sends and steers the game through the bot's connection, over the bot's local proxy.

    python examples/watcher.py --url-file PATH [--seconds 6]

It waits for the bot to write its `ws_proxy_url` (which carries the token) to PATH, connects,
prints every message it sees, and injects one message of its own, which the game server
receives as if the bot had sent it.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import time
from pathlib import Path

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

def say(text: str) -> None:
    # The time of day, as the bot prints it: the two programs' lines read in order.
    print(f"{datetime.datetime.now():%H:%M:%S.%f}"[:-3] + f"  {'watcher':<10} {text}", flush=True)


async def proxy_url(path: Path, timeout: float = 30.0) -> str:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and (url := path.read_text().strip()):
            return url
        await asyncio.sleep(0.05)
    raise TimeoutError(f"no local proxy URL in {path} after {timeout:.0f} s")


async def main(url_file: Path, seconds: float) -> None:
    url = await proxy_url(url_file)
    say(f"connecting to {url.split('?')[0]} with the bot's token")
    async with connect(url) as ws:
        say("connected: every message the game server sends the bot shows up here too")
        seen = 0
        deadline = time.monotonic() + seconds
        try:
            while (left := deadline - time.monotonic()) > 0:
                try:
                    message = await asyncio.wait_for(ws.recv(), left)
                except asyncio.TimeoutError:
                    break
                seen += 1
                text = message if isinstance(message, str) else message.decode(errors="replace")
                say(f"saw {text[:90]}{'...' if len(text) > 90 else ''}")
                if seen == 2:
                    injected = '%xt%zone%chat%-1%{"text":"hello from the watcher"}%'
                    await ws.send(injected)
                    say(f"injected {injected} (the server log shows it arriving)")
        except ConnectionClosed:
            say("the bot closed its local proxy (it is shutting down)")
        say(f"done after {seen} messages")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--url-file", type=Path, required=True)
    ap.add_argument("--seconds", type=float, default=6.0)
    a = ap.parse_args()
    asyncio.run(main(a.url_file, a.seconds))
