"""The game server as a process of its own: `python -m gamepeer` with tools/ on the path, and
`server_process()`, which starts one and hands back its URLs."""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import re
import select
import subprocess
import sys
from pathlib import Path
from typing import Any, Iterator

from .flood import flood_rule
from .rules import NO_REPLY
from .server import GameServer

READY = "listening on"


def _parse_rule(text: str) -> tuple[str, dict[str, Any]]:
    """COMMAND=JSON, COMMAND=none or COMMAND=reject:N into the options of `GameServer.on`."""
    command, _, value = text.partition("=")
    if not command or not value:
        raise argparse.ArgumentTypeError(f"rule '{text}' is not COMMAND=JSON")
    if value == "none":
        return command, {"value": NO_REPLY}
    if value.startswith("reject:"):
        return command, {"reject": int(value[len("reject:"):])}
    return command, {"value": json.loads(value)}


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m gamepeer",
                                description="The scriptable game server on 127.0.0.1, plain TCP and WebSocket.")
    p.add_argument("--transports", default="tcp,ws", help="comma-separated: tcp, ws (default both)")
    p.add_argument("--port", type=int, default=0, help="plain-TCP port (0: any free port)")
    p.add_argument("--ws-port", type=int, default=0, help="WebSocket port (0: any free port)")
    p.add_argument("--echo", action="store_true", help="answer every %%xt%% request without a rule with its payload")
    p.add_argument("--flood", action="store_true",
                   help='the "flood" command {"n": N, "kind": "small|unit|big"} writes N events, then replies')
    p.add_argument("--rule", action="append", default=[], type=_parse_rule, metavar="CMD=JSON",
                   help="answer CMD with JSON; 'CMD=none' never answers, 'CMD=reject:N' rejects with code N")
    p.add_argument("--ws-deflate", choices=["keep", "reset", "off"], default="keep",
                   help="permessage-deflate with context takeover, without it, or not at all")
    p.add_argument("--ws-fragment", type=int, default=None, metavar="BYTES",
                   help="split every WebSocket message into frames of at most BYTES")
    p.add_argument("--certfile", metavar="PEM",
                   help="serve TLS (wss:// and TLS over TCP) with this certificate chain and key")
    p.add_argument("--verbose", action="store_true", help="print every message received")
    return p


async def _serve(args: argparse.Namespace) -> None:
    # Nothing reads a record in another process: keeping one would only grow.
    context = None
    if args.certfile:
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.certfile)
    server = GameServer(args.transports.split(","), port=args.port, ws_port=args.ws_port, echo=args.echo,
                        record=False, ws_deflate=None if args.ws_deflate == "off" else args.ws_deflate,
                        ws_fragment=args.ws_fragment, ssl=context)
    if args.flood:
        server.rules["flood"] = flood_rule()
    for command, options in args.rule:
        server.on(command, **options)
    if args.verbose:
        server.on_request = lambda r: print(f"[{r.conn.number}] {r.text}", flush=True)
    await server.start()
    print(f"{READY} {' '.join(server.urls)}", flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        await server.stop()


def main(argv: list[str] | None = None) -> None:
    args = _parser().parse_args(argv)
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(_serve(args))


@contextlib.contextmanager
def server_process(*args: str, timeout: float = 15.0) -> Iterator[dict[str, str]]:
    """Runs `python -m gamepeer ARGS...` and yields its URLs by transport ({"tcp": ..., "ws": ...});
    the process is stopped on exit."""
    tools = str(Path(__file__).resolve().parent.parent)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [tools, os.environ.get("PYTHONPATH")]))}
    proc = subprocess.Popen([sys.executable, "-m", "gamepeer", *args], stdout=subprocess.PIPE, text=True, env=env)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        line = proc.stdout.readline() if ready else ""
        if READY not in line:
            raise RuntimeError(f"the game server did not start: {line!r}")
        yield {m.group(1): m.group(0) for m in re.finditer(r"(tcp|ws)://\S+", line)}
    finally:
        proc.terminate()
        reap(proc, 10)


def reap(proc: subprocess.Popen, timeout: float) -> None:
    """Waits for a process told to end, kills it when it does not within `timeout` seconds,
    and closes its output."""
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()
