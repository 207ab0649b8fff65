"""The project's game-server peer and the pure-Python clients it is measured against.

Tests, the demo and the benchmarks put tools/ on sys.path and import from here:

    async with GameServer(["tcp", "ws"]) as server:      # one script, both transports
        server.on("getUnits", value={"units": []})
        server.on("buy", reject=114)
        client = ClientCore(server.url_for("ws"))
        conn = await server.accept()                     # drive a connection message by message
        assert await conn.recv() == b"%xt%%getUnits%1%{}%"

`python -m gamepeer --echo --flood` runs it as a process (`server_process()` starts one);
`gamepeer.baseline` holds the clients a user would otherwise write.
"""

from .cli import server_process
from .connection import WAIT, Connection
from .flood import FLOOD_COMMANDS, FLOOD_EVENTS, flood_rule
from .protocol import tcp_url, ws_frame, ws_url, xt
from .rules import NO_REPLY, Request, Rule
from .server import GameServer

__all__ = [
    "FLOOD_COMMANDS", "FLOOD_EVENTS", "NO_REPLY", "WAIT", "Connection", "GameServer", "Request", "Rule",
    "flood_rule", "server_process", "tcp_url", "ws_frame", "ws_url", "xt",
]
