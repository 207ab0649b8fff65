"""A client connection as tests and rules drive it, whatever its transport: the inbox of what the
client sent, whole-message sends and floods, and what each transport must provide."""

from __future__ import annotations

import asyncio
import socket
import struct
from typing import Any, Awaitable, Protocol, Sequence

WAIT = 5.0  # the default bound on every wait a test makes here
_EOF = None  # the inbox's end marker


class Server(Protocol):
    """What a connection uses of the server that accepted it: its settings, where the messages
    read go to be recorded and answered (`_deliver`), and who runs an answer that must be
    awaited until it ends or the server stops (`_keep`)."""

    connections: list[Connection]
    record: bool
    read_limit: int | None
    ws_fragment: int | None

    def _opened(self, conn: Connection) -> None: ...

    def _deliver(self, conn: Connection, texts: list[str],
                 datas: list[bytes] | None) -> tuple[int, Awaitable[None]] | None: ...

    def _keep(self, answer: Awaitable[None]) -> asyncio.Task: ...


class Connection:
    """One accepted client connection, whatever its transport. Messages the client sends queue
    up for `recv()` (and go through the server's rules); with the server's `read_limit`, reading
    from the socket pauses while that many bytes wait unread, so a client's writes back up."""

    transport = ""

    def __init__(self, server: Server, number: int):
        self.server = server
        self.number = number
        self.closed = asyncio.Event()
        self._inbox: asyncio.Queue[bytes | None] = asyncio.Queue()
        self._inbox_bytes = 0

    # ---- reading ----

    async def recv(self, timeout: float = WAIT) -> bytes:
        """The next whole message the client sent (its UTF-8 bytes); EOFError once it is gone."""
        message = await asyncio.wait_for(self._inbox.get(), timeout)
        if message is _EOF:
            self._inbox.put_nowait(_EOF)
            raise EOFError(f"connection {self.number} closed")
        self._inbox_bytes -= len(message)
        self._made_room()
        return message

    async def recv_text(self, timeout: float = WAIT) -> str:
        return (await self.recv(timeout)).decode()

    async def at_eof(self, timeout: float = WAIT) -> bool:
        """True once the client has closed the connection."""
        await asyncio.wait_for(self.closed.wait(), timeout)
        return True

    # ---- writing ----

    async def send(self, *messages: str | bytes, **options: Any) -> None:
        """Writes whole messages: each 0x00-terminated over TCP, each one text frame over
        WebSocket (`fragment=n` splits each into frames of at most n bytes)."""
        self._post(messages, **options)
        await self._drain()

    async def send_bytes(self, data: bytes) -> None:
        """Writes bytes exactly as given, past any framing: split, malformed or hostile input."""
        self._write(data)
        await self._drain()

    async def flood(self, messages: str | Sequence[str], count: int, batch: int = 4096) -> None:
        """Writes `count` messages, cycling through `messages`, as fast as the socket takes them."""
        cycle = [messages] if isinstance(messages, str) else list(messages)
        sent = 0
        while sent < count:
            n = min(batch, count - sent)
            self._post([cycle[(sent + i) % len(cycle)] for i in range(n)])
            await self._drain()
            sent += n

    async def close(self, code: int | None = None, reason: str = "") -> None:
        """Closes in an orderly way (over WebSocket with a Close frame of `code`, default 1000)."""
        raise NotImplementedError

    def abort(self) -> None:
        """Drops the connection without an orderly close (the client sees a reset)."""
        raise NotImplementedError

    async def close_mid_frame(self, message: str | bytes) -> None:
        """Writes the first part of one framed message, then closes the socket."""
        raise NotImplementedError

    # ---- for the server ----

    def _accept_inbound(self, data: bytes) -> None:
        self._inbox_bytes += len(data)
        self._inbox.put_nowait(data)

    def _ended(self) -> None:
        self._inbox.put_nowait(_EOF)
        self.closed.set()

    def _made_room(self) -> None:
        """`recv()` took a message: reading may go on."""
        raise NotImplementedError

    # ---- per transport ----

    def _post(self, messages: Sequence[str | bytes], **options: Any) -> None:
        """Writes whole messages without waiting for room (the caller drains)."""
        raise NotImplementedError

    def _write(self, data: bytes) -> None:
        raise NotImplementedError

    async def _drain(self) -> None:
        raise NotImplementedError


def utf8(message: str | bytes) -> bytes:
    return message.encode() if isinstance(message, str) else message


def abort_with_reset(transport: asyncio.Transport) -> None:
    # A bare abort() closes the socket, which still ends with FIN; lingering for zero seconds
    # makes the kernel send RST, so the client meets a reset connection.
    sock = transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()
