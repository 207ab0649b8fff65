"""The plain-TCP side of the game server: 0x00-terminated messages on an asyncio.Protocol that
answers what one read brought in one write."""

from __future__ import annotations

import asyncio
from typing import Any, Awaitable, Sequence

from .connection import Connection, Server, abort_with_reset, utf8


class TcpConnection(Connection, asyncio.Protocol):
    """0x00-terminated UTF-8 messages over a plain TCP stream, answered as they arrive: the
    messages of one read are answered in one write before the loop turns. While a rule's answer
    must be awaited (a coroutine rule, a close), reading pauses and later messages wait for it."""

    transport = "tcp"

    def __init__(self, server: Server):
        super().__init__(server, 0)
        self._transport: asyncio.Transport | None = None
        self._tail = bytearray()  # an unfinished message, kept apart so a long one is not re-joined per read
        self._corked: list[str | bytes] | None = None
        self._backlog: list[tuple[list[str], list[bytes] | None]] = []  # read while an answer is awaited
        self._answering: asyncio.Task | None = None
        self._writable: asyncio.Future | None = None  # set while the transport's buffer is full

    async def close(self, code: int | None = None, reason: str = "") -> None:
        self._flush()
        self._transport.close()

    def abort(self) -> None:
        self._corked = None
        abort_with_reset(self._transport)

    async def close_mid_frame(self, message: str | bytes) -> None:
        await self.send_bytes(utf8(message))
        await self.close()

    # ---- asyncio.Protocol ----

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._transport = transport  # type: ignore[assignment]
        self.number = len(self.server.connections) + 1
        self.server._opened(self)

    def data_received(self, data: bytes) -> None:
        end = data.rfind(b"\0")
        if end < 0:
            self._tail += data
        else:
            complete = bytes(self._tail) + data[:end] if self._tail else data[:end]
            self._tail = bytearray(data[end + 1:])
            if self.server.record:  # the record keeps each message's bytes as they came
                datas = complete.split(b"\0")
                self._backlog.append(([m.decode("utf-8", errors="replace") for m in datas], datas))
            else:
                self._backlog.append((complete.decode("utf-8", errors="replace").split("\0"), None))
            if self._answering is None:
                self._answer_backlog()
        self._pace()

    def eof_received(self) -> bool:
        return False  # the client is done: close our side too

    def connection_lost(self, exc: Exception | None) -> None:
        if self._writable is not None and not self._writable.done():
            self._writable.set_result(None)
        if self._answering is not None:
            self._answering.cancel()
        self._ended()

    def pause_writing(self) -> None:
        self._writable = asyncio.get_running_loop().create_future()

    def resume_writing(self) -> None:
        if self._writable is not None and not self._writable.done():
            self._writable.set_result(None)
        self._writable = None

    async def flood(self, messages: str | Sequence[str], count: int, batch: int = 4096) -> None:
        """The same messages in the same order, framed once per flood: each write is whole
        cycles of `messages` (about `batch` of them), so the server spends next to nothing per
        message and stays far ahead of the clients it measures."""
        if count <= 0:
            return
        framed = [utf8(m) + b"\0" for m in ([messages] if isinstance(messages, str) else messages)]
        cycle = b"".join(framed)
        cycles = max(1, batch // len(framed))
        block, per_block = cycle * cycles, len(framed) * cycles
        sent = 0
        while count - sent >= per_block:
            self._write(block)
            await self._drain()
            sent += per_block
        rest = count - sent
        if rest:
            self._write(cycle * (rest // len(framed)) + b"".join(framed[: rest % len(framed)]))
            await self._drain()

    # ---- answering ----

    def _answer_backlog(self) -> None:
        """Answers what was read, in one write, up to a message whose answer must be awaited."""
        self._corked = []
        try:
            while self._backlog:
                texts, datas = self._backlog.pop(0)
                stop = self.server._deliver(self, texts, datas)
                if stop is not None:
                    done, later = stop
                    rest = (texts[done:], datas[done:] if datas is not None else None)
                    if rest[0]:
                        self._backlog.insert(0, rest)
                    self._answering = self.server._keep(self._await_answer(later))
                    break
        finally:
            self._flush()
            self._corked = None
            self._pace()

    async def _await_answer(self, later: Awaitable[None]) -> None:
        try:
            await later
        finally:
            self._answering = None
        if not self._transport.is_closing():
            self._answer_backlog()

    def _pace(self) -> None:
        """Reads while nothing is being awaited and fewer than `read_limit` bytes wait unread."""
        limit = self.server.read_limit
        full = limit is not None and self._inbox_bytes + len(self._tail) >= limit
        if self._transport.is_closing():
            return
        if self._answering is not None or full:
            self._transport.pause_reading()
        else:
            self._transport.resume_reading()

    def _made_room(self) -> None:
        self._pace()

    # ---- writing ----

    def _post(self, messages: Sequence[str | bytes], **options: Any) -> None:
        if options:
            raise TypeError(f"plain TCP sends take no options: {sorted(options)}")
        if self._corked is not None:
            self._corked.extend(messages)
        elif messages and not self._transport.is_closing():
            if all(isinstance(m, str) for m in messages):
                self._transport.write(("\0".join(messages) + "\0").encode())
            else:
                self._transport.write(b"".join([utf8(m) + b"\0" for m in messages]))

    def _write(self, data: bytes) -> None:
        self._flush()
        if not self._transport.is_closing():
            self._transport.write(data)

    def _flush(self) -> None:
        corked = self._corked
        if corked:
            self._corked = None
            self._post(corked)
            self._corked = []

    async def _drain(self) -> None:
        self._flush()
        if self._writable is not None:
            await self._writable
