"""The WebSocket side of the game server: text frames on a connection of the `websockets`
package, its permessage-deflate modes, and floods framed by hand."""

from __future__ import annotations

import asyncio
import contextlib
import zlib
from typing import Any, Awaitable, Sequence

from .connection import Connection, Server, abort_with_reset, utf8
from .protocol import ws_frame


class WsConnection(Connection):
    """Text frames over a WebSocket connection of the `websockets` package. Sends go through its
    sans-I/O protocol object, so a batch of messages leaves in one write and is compressed by the
    connection's own permessage-deflate context."""

    transport = "ws"

    def __init__(self, server: Server, number: int, ws: Any):
        super().__init__(server, number)
        self.ws = ws
        self._room = asyncio.Event()

    @property
    def request(self) -> Any:
        """The client's upgrade request (`path`, `headers` in the order received)."""
        return self.ws.request

    @property
    def deflate(self) -> str | None:
        """The negotiated permessage-deflate mode: "keep" or "reset" context, or None."""
        for ext in self.ws.protocol.extensions:
            if ext.name == "permessage-deflate":
                return "reset" if ext.local_no_context_takeover else "keep"
        return None

    async def ping(self, data: bytes = b"") -> Awaitable[float]:
        """Sends a Ping; the returned awaitable completes when the client's Pong arrives."""
        return await self.ws.ping(data)

    async def flood(self, messages: str | Sequence[str], count: int, batch: int = 4096) -> None:
        # The benchmarks measure the client, so the server must stay the faster side: frames are
        # built here rather than through the package's per-message machinery. Without kept
        # context a message's frame does not depend on what went before, so each distinct message
        # is framed (and compressed) once; with kept context every message goes through the
        # connection's own compressor, which later sends keep using.
        if self.server.ws_fragment:
            return await super().flood(messages, count, batch)
        cycle = [utf8(m) for m in ([messages] if isinstance(messages, str) else messages)]
        if self.deflate == "keep":
            encoder = self._deflate_extension().encoder
            frame = lambda data: ws_frame(  # noqa: E731
                0x1, (encoder.compress(data) + encoder.flush(zlib.Z_SYNC_FLUSH))[:-4], rsv1=True)
        else:
            frames = [self._standalone_frame(m) for m in cycle]
            frame = None
        sent = 0
        while sent < count:
            n = min(batch, count - sent)
            if frame is None:
                chunk = b"".join(frames[(sent + i) % len(frames)] for i in range(n))
            else:
                chunk = b"".join(frame(cycle[(sent + i) % len(cycle)]) for i in range(n))
            self._write(chunk)
            await self._drain()
            sent += n

    def _deflate_extension(self) -> Any:
        return next(ext for ext in self.ws.protocol.extensions if ext.name == "permessage-deflate")

    def _standalone_frame(self, data: bytes) -> bytes:
        if self.deflate is None:
            return ws_frame(0x1, data)
        deflater = zlib.compressobj(wbits=-15)
        # A sync flush ends in 00 00 ff ff, which the frame leaves out.
        return ws_frame(0x1, (deflater.compress(data) + deflater.flush(zlib.Z_SYNC_FLUSH))[:-4], rsv1=True)

    async def close(self, code: int | None = None, reason: str = "") -> None:
        self._room.set()
        await self.ws.close(1000 if code is None else code, reason)

    def abort(self) -> None:
        self._room.set()
        abort_with_reset(self.ws.transport)

    async def close_mid_frame(self, message: str | bytes) -> None:
        frame = ws_frame(0x1, utf8(message))
        await self.send_bytes(frame[: max(1, len(frame) // 2)])
        self._room.set()
        self.ws.transport.close()

    def _post(self, messages: Sequence[str | bytes], fragment: int | None = None) -> None:
        from websockets.protocol import State

        protocol = self.ws.protocol
        if protocol.state is not State.OPEN:
            return  # closing: what is sent now would never be read, as over TCP
        fragment = self.server.ws_fragment if fragment is None else fragment
        for m in messages:
            data = utf8(m)
            if not fragment or len(data) <= fragment:
                protocol.send_text(data)
                continue
            pieces = [data[i:i + fragment] for i in range(0, len(data), fragment)]
            protocol.send_text(pieces[0], fin=False)
            for piece in pieces[1:-1]:
                protocol.send_continuation(piece, fin=False)
            protocol.send_continuation(pieces[-1], fin=True)
        self._write(b"".join(protocol.data_to_send()))

    def _write(self, data: bytes) -> None:
        if data and not self.ws.transport.is_closing():
            self.ws.transport.write(data)

    async def _drain(self) -> None:
        with contextlib.suppress(ConnectionError):
            await self.ws.drain()

    async def _serve(self) -> None:
        """Reads the client's messages until it is gone; each is answered (and its answers
        drained) before the next is read."""
        from websockets.exceptions import ConnectionClosed

        try:
            while True:
                await self._wait_for_room()
                try:
                    message = await self.ws.recv()
                except ConnectionClosed:
                    break
                if isinstance(message, str):
                    texts, datas = [message], None
                else:
                    texts, datas = [message.decode("utf-8", errors="replace")], [message]
                stop = self.server._deliver(self, texts, datas)
                if stop is not None:
                    await stop[1]
                await self._drain()
        finally:
            self._ended()

    def _made_room(self) -> None:
        self._room.set()

    async def _wait_for_room(self) -> None:
        # Not reading lets the `websockets` buffer fill, which pauses reading the socket.
        limit = self.server.read_limit
        while limit is not None and self._inbox_bytes >= limit and not self.ws.transport.is_closing():
            self._room.clear()
            await self._room.wait()


def deflate_extensions(mode: str | None) -> list[Any]:
    from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory

    if mode is None:
        return []
    if mode not in ("keep", "reset"):
        raise ValueError(f"ws_deflate must be 'keep', 'reset' or None, not {mode!r}")
    # The full 32 KiB window, so that kept context reaches as far back as deflate allows.
    return [ServerPerMessageDeflateFactory(server_no_context_takeover=mode == "reset")]
