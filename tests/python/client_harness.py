"""A scriptable in-process game-server peer for the ClientCore end-to-end tests: a listener on
127.0.0.1 whose connections the test drives message by message, plus a client fixture that
always shuts its client down."""

import asyncio
import contextlib
import socket

from quvo_client_linux import ClientCore

WAIT = 5.0  # the bound on every single wait in these tests


def tcp_url(port: int) -> str:
    # The marker in the path selects the plain-TCP transport while the host stays 127.0.0.1.
    return f"tcp://127.0.0.1:{port}/x7q-"


class Conn:
    """One accepted connection: whole 0x00-terminated messages in and out."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.reader = reader
        self.writer = writer

    async def recv(self, timeout: float = WAIT) -> bytes:
        data = await asyncio.wait_for(self.reader.readuntil(b"\0"), timeout)
        return data[:-1]

    async def recv_text(self, timeout: float = WAIT) -> str:
        return (await self.recv(timeout)).decode()

    async def send(self, *messages: str | bytes) -> None:
        for m in messages:
            self.writer.write((m.encode() if isinstance(m, str) else m) + b"\0")
        await self.writer.drain()

    async def send_bytes(self, data: bytes) -> None:
        self.writer.write(data)
        await self.writer.drain()

    async def at_eof(self, timeout: float = WAIT) -> bool:
        """True once the client has closed its side (every byte still unread is skipped)."""
        async def drain():
            while await self.reader.read(65536):
                pass
        await asyncio.wait_for(drain(), timeout)
        return True

    def close(self) -> None:
        self.writer.close()


async def barrier(client: ClientCore, conn: Conn) -> None:
    """Returns once every message the server sent before it has been dispatched: inbound
    messages are dispatched in arrival order, so the reply to this call comes after them."""
    call = asyncio.ensure_future(client.send_rpc("barrier"))
    assert (await conn.recv()).endswith(b"%barrier%1%{}%")
    await conn.send("%xt%barrier%1%0%{}%")
    await asyncio.wait_for(call, WAIT)


class Peer:
    """A listener whose connections queue up for the test to take with accept()."""

    def __init__(self, limit: int = 1 << 24):
        self._accepted: asyncio.Queue[Conn] = asyncio.Queue()
        self._server: asyncio.Server | None = None
        self._conns: list[Conn] = []
        self._limit = limit
        self.port = 0

    async def __aenter__(self) -> "Peer":
        async def on_accept(reader, writer):
            conn = Conn(reader, writer)
            self._conns.append(conn)
            await self._accepted.put(conn)

        self._server = await asyncio.start_server(on_accept, "127.0.0.1", 0, limit=self._limit)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc) -> None:
        for c in self._conns:
            c.writer.close()
        self._server.close()
        with contextlib.suppress(Exception):
            await asyncio.wait_for(self._server.wait_closed(), 2)

    @property
    def url(self) -> str:
        return tcp_url(self.port)

    async def accept(self, timeout: float = WAIT) -> Conn:
        return await asyncio.wait_for(self._accepted.get(), timeout)

    def pending_accepts(self) -> int:
        return self._accepted.qsize()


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
async def session(**options):
    """A peer, a running client connected to it and the server side of that connection."""
    async with Peer() as peer:
        async with running(peer.url, **options) as r:
            conn = await peer.accept()
            assert await r.lifecycle() == ("connected", None)
            yield peer, r, conn
