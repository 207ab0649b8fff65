"""What a user would otherwise write: pure-Python asyncio clients of the game server. Each sends
%xt% JSON requests, hands a reply to the oldest waiting RPC future of its command and queues the
handler commands' messages as (command, payload) events. The benchmarks measure ClientCore
against them, against one server process: by default against the fastest for each transport
(`FASTEST`: an asyncio.Protocol with orjson over TCP, picows with orjson over WebSocket)."""

from __future__ import annotations

import asyncio
import collections
import contextlib
import json
import zlib
from typing import Any, Awaitable, Callable, Protocol

REJECTED = "__rejected__"
OK_ERROR_CODES = (0, 453)
EVENT_QUEUE_SIZE = 1 << 20


class BenchClient(Protocol):
    transport: str  # which of the server's listeners it connects to: "tcp" or "ws"

    async def start(self, url: str, handler_commands: list[str]) -> None: ...
    async def rpc(self, command: str, data: Any = None, timeout: float = 5.0) -> Any: ...
    # What a consumer awaits for one event and for a batch of up to N, called directly as a
    # script would (no coroutine of the benchmark's around them), and where the payload sits
    # in each event they return.
    def event_receivers(self) -> tuple[Callable[[], Awaitable[tuple]], Callable[[int], Awaitable[list]], int]: ...
    async def stop(self) -> None: ...


def _request(command: str, data: Any) -> str:
    return f"%xt%%{command}%1%{json.dumps({} if data is None else data, separators=(',', ':'))}%"


class _Replies:
    """RPC futures by command and the handler commands, with the lean dispatch a user writes for
    this server's one reply layout: one `str.split("%", 5)`, the payload through `loads`.
    Subclasses keep the events (`_offer`) and write the requests (`_write`)."""

    def __init__(self, loads: Callable[[str], Any]) -> None:
        self._loads = loads
        self.dropped_events = 0
        self.waiters: dict[str, collections.deque[asyncio.Future]] = {}
        self.handlers: set[str] = set()

    async def rpc(self, command: str, data: Any = None, timeout: float = 5.0) -> Any:
        key = command.lower()
        fut = asyncio.get_running_loop().create_future()
        self.waiters.setdefault(key, collections.deque()).append(fut)
        written = self._write(_request(command, data))
        if written is not None:  # a stream's write waits for room
            await written
        try:
            return await asyncio.wait_for(fut, timeout)
        finally:
            queue = self.waiters.get(key)
            if queue and fut in queue:
                queue.remove(fut)

    def _take_waiter(self, command: str) -> asyncio.Future | None:
        waiters = self.waiters.get(command)
        while waiters:
            candidate = waiters.popleft()
            if not candidate.done():
                return candidate
        return None

    def _dispatch(self, text: str) -> None:
        parts = text.split("%", 5)
        if len(parts) < 6 or parts[1] != "xt":
            return
        _, _, command, status, error, payload = parts
        command = command.lower()
        # An event's command has no waiters: it is spared the call.
        waiter = self._take_waiter(command) if self.waiters.get(command) else None
        if waiter is None and command not in self.handlers:
            return
        if status != "1" or error not in ("0", "453"):
            rejection = (REJECTED, int(status), int(error))
            if waiter is not None:
                waiter.set_result(rejection)
            else:
                self._offer((command, None))
            return
        value = self._loads(payload[:-1]) if len(payload) > 1 else {}
        if waiter is not None:
            waiter.set_result(value)
        if command in self.handlers:
            self._offer((command, value))

    def _offer(self, event: tuple[str, Any]) -> None:
        raise NotImplementedError

    def _write(self, text: str) -> Awaitable[None] | None:
        raise NotImplementedError


class _Routing(_Replies):
    """The bounded asyncio.Queue of events and a reading task, shared by clients that differ in
    how they get message texts."""

    def __init__(self) -> None:
        super().__init__(json.loads)
        self.events: asyncio.Queue[tuple[str, Any]] = asyncio.Queue(EVENT_QUEUE_SIZE)

    def event_receivers(self) -> tuple[Callable[[], Awaitable[tuple]], Callable[[int], Awaitable[list]], int]:
        return self.events.get, self.recv_events, 1

    async def recv_events(self, max_count: int) -> list[tuple[str, Any]]:
        """Draining in batches as a user would by hand: wait for one, take what else is there."""
        out = [await self.events.get()]
        while len(out) < max_count and not self.events.empty():
            out.append(self.events.get_nowait())
        return out

    def _reading(self, handler_commands: list[str]) -> None:
        self.handlers = {c.lower() for c in handler_commands}
        self.task = asyncio.ensure_future(self._read())

    async def _stop_reading(self) -> None:
        self.task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self.task

    def _offer(self, event: tuple[str, Any]) -> None:
        try:
            self.events.put_nowait(event)
        except asyncio.QueueFull:
            self.dropped_events += 1

    async def _write(self, text: str) -> None:
        raise NotImplementedError

    async def _read(self) -> None:
        raise NotImplementedError


class _OverTcp(_Routing):
    """0x00-terminated messages over asyncio streams."""

    transport = "tcp"
    stream_limit = 1 << 16  # asyncio's default

    async def start(self, url: str, handler_commands: list[str]) -> None:
        authority = url.split("://", 1)[1].split("/", 1)[0]
        host, _, port = authority.rpartition(":")
        self.reader, self.writer = await asyncio.open_connection(host, int(port), limit=self.stream_limit)
        self._reading(handler_commands)

    async def stop(self) -> None:
        await self._stop_reading()
        self.writer.close()

    async def _write(self, text: str) -> None:
        self.writer.write(text.encode() + b"\0")
        await self.writer.drain()


class BufferingClient(_OverTcp):
    """The first baseline: 64 KiB reads joined onto one growing buffer that is split anew after
    every read, both %xt% layouts recognised field by field, JSON read with raw_decode."""

    stream_limit = 1 << 24

    async def _read(self) -> None:
        buffer = b""
        while True:
            chunk = await self.reader.read(1 << 16)
            if not chunk:
                return
            buffer += chunk
            *messages, buffer = buffer.split(b"\0")
            for m in messages:
                self._dispatch(m.decode())

    def _dispatch(self, text: str) -> None:
        if not text.startswith("%xt%"):
            return
        f = text[1:].split("%", 7)
        if len(f) < 3:
            return
        if _is_int(f[2]):
            command, status, rest = f[1], int(f[2]), f[3:]
        elif len(f) > 3 and _is_int(f[3]):
            command, status, rest = f[2], int(f[3]), f[4:]
        else:
            return
        error_code = 0
        if rest and _is_int(rest[0]):
            error_code, rest = int(rest[0]), rest[1:]
        command = command.lower()
        waiter = self._take_waiter(command)
        if waiter is None and command not in self.handlers:
            return
        if status != 1 or error_code not in OK_ERROR_CODES:
            if waiter is not None:
                waiter.set_result((REJECTED, status, error_code))
            else:
                self._offer((command, None))
            return
        payload: Any = {}
        text_payload = "%".join(rest)
        if text_payload[:1] in ("{", "["):
            with contextlib.suppress(ValueError):
                payload, _ = _DECODER.raw_decode(text_payload)
        elif text_payload:
            with contextlib.suppress(ValueError):
                payload = json.loads(text_payload.split("%", 1)[0])
        if waiter is not None:
            waiter.set_result(payload)
        if command in self.handlers:
            self._offer((command, payload))


_DECODER = json.JSONDecoder()


def _is_int(s: str) -> bool:
    body = s[1:] if s[:1] in ("+", "-") else s
    return body.isdigit() and body.isascii() and -(2**31) <= int(s) < 2**31


class LeanClient(_OverTcp):
    """The lean baseline: asyncio streams read up to 1 MiB at a time, `bytes.split(b"\\0")` with
    the unfinished tail kept aside, lean dispatch."""

    async def _read(self) -> None:
        tail = b""
        while True:
            chunk = await self.reader.read(1 << 20)
            if not chunk:
                return
            messages = chunk.split(b"\0")
            if len(messages) == 1:
                tail += chunk
                continue
            messages[0] = tail + messages[0]
            tail = messages.pop()
            for m in messages:
                self._dispatch(m.decode())


class WebsocketsClient(_Routing):
    """The client on the `websockets` package (C speed-ups, permessage-deflate, any `ssl`
    context for wss://), with lean dispatch of each text message."""

    transport = "ws"

    def __init__(self, ssl: Any = None) -> None:
        super().__init__()
        self.ssl = ssl

    async def start(self, url: str, handler_commands: list[str]) -> None:
        import websockets.speedups  # noqa: F401  (without its C part the baseline would be handicapped)
        from websockets.asyncio.client import connect

        options = {"ssl": self.ssl} if url.startswith("wss:") else {}
        self.ws = await connect(url, compression="deflate", max_size=None, ping_interval=None, **options)
        self._reading(handler_commands)

    async def stop(self) -> None:
        await self._stop_reading()
        await self.ws.close()

    async def _write(self, text: str) -> None:
        await self.ws.send(text)

    async def _read(self) -> None:
        async for message in self.ws:
            self._dispatch(message)


class _FastRouting(_Replies):
    """The fastest routing a user writes by hand: the lean dispatch with orjson, and the events
    in a `collections.deque` with one Future to wake a consumer that waits. The consumer takes
    its event once it resumes, so a cancelled receive loses nothing."""

    def __init__(self) -> None:
        import orjson

        super().__init__(orjson.loads)
        self.events: collections.deque[tuple[str, Any]] = collections.deque()
        self._waiter: asyncio.Future | None = None

    def event_receivers(self) -> tuple[Callable[[], Awaitable[tuple]], Callable[[int], Awaitable[list]], int]:
        return self.recv_event, self.recv_events, 1

    async def _wait(self) -> None:
        fut = self._waiter = asyncio.get_running_loop().create_future()
        try:
            await fut
        finally:
            self._waiter = None

    async def recv_event(self) -> tuple[str, Any]:
        while not self.events:
            await self._wait()
        return self.events.popleft()

    async def recv_events(self, max_count: int) -> list[tuple[str, Any]]:
        """Everything queued, up to max_count, at once."""
        while not self.events:
            await self._wait()
        events = self.events
        if len(events) <= max_count:
            out = list(events)
            events.clear()
            return out
        return [events.popleft() for _ in range(max_count)]

    def _offer(self, event: tuple[str, Any]) -> None:
        if len(self.events) >= EVENT_QUEUE_SIZE:
            self.dropped_events += 1
            return
        self.events.append(event)
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    def _write(self, text: str) -> None:
        raise NotImplementedError


class ProtocolClient(_FastRouting, asyncio.Protocol):
    """The fastest plain-TCP client in pure Python: an asyncio.Protocol whose data_received
    splits each read with `bytes.split(b"\0")` and keeps the unfinished tail, fast routing."""

    transport = "tcp"

    async def start(self, url: str, handler_commands: list[str]) -> None:
        self.handlers = {c.lower() for c in handler_commands}
        self._tail = b""
        authority = url.split("://", 1)[1].split("/", 1)[0]
        host, _, port = authority.rpartition(":")
        await asyncio.get_running_loop().create_connection(lambda: self, host, int(port))

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._transport = transport

    def data_received(self, data: bytes) -> None:
        messages = data.split(b"\0")
        if len(messages) == 1:
            self._tail += data
            return
        messages[0] = self._tail + messages[0]
        self._tail = messages.pop()
        for m in messages:
            self._dispatch(m.decode())

    async def stop(self) -> None:
        self._transport.close()

    def _write(self, text: str) -> None:
        self._transport.write(text.encode() + b"\0")


class PicowsClient(_FastRouting):
    """The fastest WebSocket client in pure Python: picows (Cython frames) with orjson, asking
    for permessage-deflate and inflating compressed messages with zlib itself."""

    transport = "ws"

    def __init__(self, ssl: Any = None) -> None:
        super().__init__()
        self.ssl = ssl

    async def start(self, url: str, handler_commands: list[str]) -> None:
        import picows

        self.handlers = {c.lower() for c in handler_commands}
        client = self

        class Listener(picows.WSListener):
            def on_ws_frame(self, transport: Any, frame: Any) -> None:
                client._on_frame(frame)

        options = {"ssl_context": self.ssl} if url.startswith("wss:") else {}
        self._ws, _ = await picows.ws_connect(
            Listener, url, max_frame_size=1 << 26,
            extra_headers={"Sec-WebSocket-Extensions": "permessage-deflate; client_max_window_bits"}, **options)
        accepted = self._ws.response.headers.get("sec-websocket-extensions", "")
        self._deflate = "permessage-deflate" in accepted
        self._reset = "server_no_context_takeover" in accepted
        self._inflater = zlib.decompressobj(-zlib.MAX_WBITS)
        self._text = picows.WSMsgType.TEXT
        self._continuation = picows.WSMsgType.CONTINUATION
        self._parts: list[bytes] = []
        self._compressed = False

    def _on_frame(self, frame: Any) -> None:
        kind = frame.msg_type
        if kind is self._text:
            if frame.fin and not frame.rsv1:
                self._dispatch(frame.get_payload_as_utf8_text())
                return
            self._compressed = frame.rsv1
            self._parts = [frame.get_payload_as_bytes()]
        elif kind is self._continuation:
            self._parts.append(frame.get_payload_as_bytes())
        else:
            return  # pings are answered by picows itself
        if not frame.fin:
            return
        data = b"".join(self._parts)
        self._parts = []
        if self._compressed:
            if self._reset:
                self._inflater = zlib.decompressobj(-zlib.MAX_WBITS)
            data = self._inflater.decompress(data + b"\x00\x00\xff\xff")
        self._dispatch(data.decode())

    async def stop(self) -> None:
        self._ws.disconnect()
        await self._ws.wait_disconnected()

    def _write(self, text: str) -> None:
        import picows

        self._ws.send(picows.WSMsgType.TEXT, text.encode())


BASELINES: dict[str, type] = {"buffering": BufferingClient, "lean": LeanClient, "websockets": WebsocketsClient,
                              "protocol": ProtocolClient, "picows": PicowsClient}
# The fastest client a user could write, for each transport: what ClientCore is measured against.
FASTEST = {"tcp": "protocol", "ws": "picows"}
