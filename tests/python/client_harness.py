"""The client side of the end-to-end tests: a ClientCore running against the game peer (see
conftest's `server` fixture), the barrier that orders a test after everything the server sent,
and ports that refuse or stall connections."""

import asyncio
import contextlib
import socket

from gamepeer import WAIT, Connection, GameServer, tcp_url, ws_url
from quvo_client_linux import ClientCore


def url_of(transport: str, port: int) -> str:
    """The client URL of `transport` for a port on 127.0.0.1 that no peer serves."""
    return tcp_url(port) if transport == "tcp" else ws_url(port)


async def barrier(client: ClientCore, conn: Connection) -> None:
    """Returns once every message the server sent before it has been dispatched: inbound
    messages are dispatched in arrival order, so the reply to this call comes after them."""
    call = asyncio.ensure_future(client.send_rpc("barrier"))
    assert (await conn.recv()).endswith(b"%barrier%1%{}%")
    await conn.send("%xt%barrier%1%0%{}%")
    await asyncio.wait_for(call, WAIT)


@contextlib.contextmanager
def refused_port():
    """A port that refuses connections: bound (so nobody else takes it) but not listening."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    try:
        yield s.getsockname()[1]
    finally:
        s.close()


@contextlib.contextmanager
def stalled_port():
    """A port whose connect() hangs: a listener that never accepts, with its backlog filled."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(0)
    port = lst.getsockname()[1]
    fillers = []
    for _ in range(4):
        f = socket.socket()
        f.setblocking(False)
        with contextlib.suppress(BlockingIOError):
            f.connect_ex(("127.0.0.1", port))
        fillers.append(f)
    try:
        yield port
    finally:
        for f in fillers:
            f.close()
        lst.close()


class Running:
    """A ClientCore with run() in progress; `stop()` shuts it down and waits for run() to end."""

    def __init__(self, client: ClientCore):
        self.client = client
        self.task = asyncio.ensure_future(client.run())

    async def lifecycle(self, timeout: float = WAIT):
        return await asyncio.wait_for(self.client.recv_lifecycle(), timeout)

    async def stop(self, timeout: float = WAIT):
        await self.client.shutdown()
        return await asyncio.wait_for(self.task, timeout)


FAST = dict(connection_delay=0.01, connection_max_delay=0.05, max_retries=1000)


@contextlib.asynccontextmanager
async def running(url: str, **options):
    """Runs a client with quick reconnects (unless overridden) and always stops it."""
    client = ClientCore(url, **{**FAST, **options})
    r = Running(client)
    try:
        yield r
    finally:
        if not r.task.done():
            await client.shutdown()
            try:
                await asyncio.wait_for(r.task, WAIT)
            except asyncio.TimeoutError:
                r.task.cancel()
                raise


@contextlib.asynccontextmanager
async def session(server: GameServer, **options):
    """A running client connected to `server`, and the server's side of that connection."""
    async with running(server.url, **options) as r:
        conn = await server.accept()
        assert await r.lifecycle() == ("connected", None)
        yield r, conn
