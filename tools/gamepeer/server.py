"""The scriptable game server: listeners on 127.0.0.1 for 0x00-framed TCP and for WebSocket (the
`websockets` package, text frames, permessage-deflate) that share one table of rules, one record
of what clients sent, and per-connection controls a test drives message by message."""

from __future__ import annotations

import asyncio
import contextlib
import inspect
import socket
import struct
import zlib
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Iterable, Sequence

from .protocol import FLOOD_EVENTS, Request, cut, tcp_url, ws_frame, ws_url, xt

WAIT = 5.0  # the default bound on every wait a test makes here
NO_REPLY = object()  # a rule value meaning "answer nothing"
WS_MAX_MESSAGE = 1 << 26  # what the client itself accepts; the default of 1 MiB would cut tests short
_EOF = None  # the inbox's end marker

Responder = Callable[[Request], "str | Iterable[str] | Awaitable[str | Iterable[str] | None] | None"]


@dataclass
class Rule:
    """How to answer one command (matched case-insensitively). Exactly one of `value`,
    `reject`, `respond` decides the answer; `value=NO_REPLY` answers nothing. `respond` may be
    a coroutine function: later messages of the connection wait until it has answered."""

    value: Any = None
    reject: int | None = None
    status: int | None = None  # default 1, for values and rejections alike
    respond: Responder | None = None
    reply_command: str | None = None  # the command of the answer; default the request's
    delay: float = 0.0
    times: int | None = None  # None: every time; n: the next n requests only
    close_after: bool = False  # close the connection once answered

    def answers(self, request: Request) -> "list[str] | Awaitable[list[str]]":
        """The answer messages, or an awaitable of them when `respond` is a coroutine function."""
        if self.respond is not None:
            out = self.respond(request)
            return _listed(out) if inspect.isawaitable(out) else _as_list(out)
        command = self.reply_command or request.command or ""
        status = 1 if self.status is None else self.status
        if self.reject is not None:
            return [xt(command, None, status, self.reject)]
        if self.value is NO_REPLY:
            return []
        return [xt(command, {} if self.value is None else self.value, status)]


def _as_list(out: "str | Iterable[str] | None") -> list[str]:
    return [] if out is None else [out] if isinstance(out, str) else list(out)


async def _listed(out: Awaitable[Any]) -> list[str]:
    return _as_list(await out)


def flood_rule() -> Rule:
    """The benchmarks' "flood" command: {"n": N, "kind": "small" | "unit" | "big"} makes the
    server write N events of that kind back to back, then the reply (the request's payload)."""

    async def flood(request: Request) -> str:
        spec = request.payload or {}
        await request.conn.flood(FLOOD_EVENTS[spec.get("kind", "small")], int(spec.get("n", 0)))
        return xt(request.command or "flood", raw=request.payload_text or "{}")

    return Rule(respond=flood)


class Connection:
    """One accepted client connection, whatever its transport. Messages the client sends queue
    up for `recv()` (and go through the server's rules); with the server's `read_limit`, reading
    from the socket pauses while that many bytes wait unread, so a client's writes back up."""

    transport = ""

    def __init__(self, server: "GameServer", number: int):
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


def _utf8(message: str | bytes) -> bytes:
    return message.encode() if isinstance(message, str) else message


def _reset(transport: asyncio.Transport) -> None:
    # A bare abort() closes the socket, which still ends with FIN; lingering for zero seconds
    # makes the kernel send RST, so the client meets a reset connection.
    sock = transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


class TcpConnection(Connection, asyncio.Protocol):
    """0x00-terminated UTF-8 messages over a plain TCP stream, answered as they arrive: the
    messages of one read are answered in one write before the loop turns. While a rule's answer
    must be awaited (a coroutine rule, a close), reading pauses and later messages wait for it."""

    transport = "tcp"

    def __init__(self, server: "GameServer"):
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
        _reset(self._transport)

    async def close_mid_frame(self, message: str | bytes) -> None:
        await self.send_bytes(_utf8(message))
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
        framed = [_utf8(m) + b"\0" for m in ([messages] if isinstance(messages, str) else messages)]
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
                    self._answering = asyncio.ensure_future(self._await_answer(later))
                    self.server._answers.add(self._answering)
                    self._answering.add_done_callback(self.server._answers.discard)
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
                self._transport.write(b"".join([_utf8(m) + b"\0" for m in messages]))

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


class WsConnection(Connection):
    """Text frames over a WebSocket connection of the `websockets` package. Sends go through its
    sans-I/O protocol object, so a batch of messages leaves in one write and is compressed by the
    connection's own permessage-deflate context."""

    transport = "ws"

    def __init__(self, server: "GameServer", number: int, ws: Any):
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
        cycle = [_utf8(m) for m in ([messages] if isinstance(messages, str) else messages)]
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
        _reset(self.ws.transport)

    async def close_mid_frame(self, message: str | bytes) -> None:
        frame = ws_frame(0x1, _utf8(message))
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
            data = _utf8(m)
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

    def _made_room(self) -> None:
        self._room.set()

    async def _wait_for_room(self) -> None:
        # Not reading lets the `websockets` buffer fill, which pauses reading the socket.
        limit = self.server.read_limit
        while limit is not None and self._inbox_bytes >= limit and not self.ws.transport.is_closing():
            self._room.clear()
            await self._room.wait()


def _deflate_extensions(mode: str | None) -> list[Any]:
    from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory

    if mode is None:
        return []
    if mode not in ("keep", "reset"):
        raise ValueError(f"ws_deflate must be 'keep', 'reset' or None, not {mode!r}")
    # The full 32 KiB window, so that kept context reaches as far back as deflate allows.
    return [ServerPerMessageDeflateFactory(server_no_context_takeover=mode == "reset")]


class GameServer:
    """Listens on 127.0.0.1, on ephemeral ports unless `port` / `ws_port` are given, for each of
    `transports` ("tcp", "ws"); `url` is the URL of the first. Options:

    - echo: answer every %xt% request that no rule covers with its own payload;
    - record: keep every message for `recv()`, `requests` and `wait_for` (off for benchmarks);
    - read_limit: bytes a connection may hold unread before the server stops reading it;
    - ws_deflate: "keep" (context takeover), "reset" (server_no_context_takeover) or None;
    - ws_fragment: split every WebSocket message into frames of at most this many bytes;
    - ws_ping_interval / ws_ping_timeout: the `websockets` keep-alive pings (off by default);
    - ssl: an `ssl.SSLContext` for both listeners.
    """

    def __init__(self, transports: Sequence[str] = ("tcp", "ws"), *, port: int = 0, ws_port: int = 0,
                 host: str = "127.0.0.1", echo: bool = False, record: bool = True, read_limit: int | None = None,
                 ws_deflate: str | None = "keep", ws_fragment: int | None = None,
                 ws_ping_interval: float | None = None, ws_ping_timeout: float | None = None, ssl: Any = None):
        unknown = set(transports) - {"tcp", "ws"}
        if not transports or unknown:
            raise ValueError(f"transports must be 'tcp' and/or 'ws', not {list(transports)}")
        self.transports = tuple(transports)
        self.host = host
        self.port = port
        self.ws_port = ws_port
        self.echo = echo
        self.record = record
        self.read_limit = read_limit
        self.ws_deflate = ws_deflate
        self.ws_fragment = ws_fragment
        self.ws_ping = (ws_ping_interval, ws_ping_timeout)
        self.ssl = ssl
        _deflate_extensions(ws_deflate)  # an unknown mode fails here, not at the first connection
        self.rules: dict[str, Rule] = {}
        self.connections: list[Connection] = []
        self.requests: list[Request] = []
        self.on_request: Callable[[Request], Any] | None = None  # called for every message
        self.on_connect: Callable[[Connection], Any] | None = None  # called for every new connection
        self._accepted: asyncio.Queue[Connection] = asyncio.Queue()
        self._changed = asyncio.Event()
        self._tcp: asyncio.Server | None = None
        self._ws: Any = None
        self._ws_servers: list[Any] = []
        self._answers: set[asyncio.Task] = set()  # answers that wait (delays, coroutine rules)

    # ---- life ----

    async def start(self) -> "GameServer":
        await self.resume()
        return self

    async def stop(self) -> None:
        for t in list(self._answers):
            t.cancel()
        await self.refuse()
        await self.close_connections()
        for s in self._ws_servers:
            with contextlib.suppress(Exception):
                await asyncio.wait_for(s.wait_closed(), 2)

    async def __aenter__(self) -> "GameServer":
        return await self.start()

    async def __aexit__(self, *exc: Any) -> None:
        await self.stop()

    @property
    def url(self) -> str:
        return self.url_for(self.transports[0])

    def url_for(self, transport: str) -> str:
        if transport not in self.transports:
            raise ValueError(f"this server does not listen for {transport!r}")
        return tcp_url(self.port, self.host) if transport == "tcp" else ws_url(self.ws_port, self.host)

    @property
    def urls(self) -> list[str]:
        return [self.url_for(t) for t in self.transports]

    async def refuse(self) -> None:
        """Stops listening: new connections are refused until `resume()`; open ones stay."""
        if self._tcp is not None:
            self._tcp.close()
            self._tcp = None
        if self._ws is not None:
            self._ws.close(close_connections=False)
            self._ws = None

    async def resume(self) -> None:
        """Listens (again, on the same ports)."""
        if "tcp" in self.transports and self._tcp is None:
            loop = asyncio.get_running_loop()
            self._tcp = await loop.create_server(lambda: TcpConnection(self), self.host, self.port, ssl=self.ssl)
            self.port = self._tcp.sockets[0].getsockname()[1]
        if "ws" in self.transports and self._ws is None:
            from websockets.asyncio.server import serve

            interval, timeout = self.ws_ping
            self._ws = await serve(
                self._serve_ws, self.host, self.ws_port, compression=None,
                extensions=_deflate_extensions(self.ws_deflate), max_size=WS_MAX_MESSAGE,
                ping_interval=interval, ping_timeout=timeout, close_timeout=2, ssl=self.ssl)
            self._ws_servers.append(self._ws)
            self.ws_port = self._ws.sockets[0].getsockname()[1]

    # ---- scripting ----

    def on(self, command: str, value: Any = None, **options: Any) -> Rule:
        """Adds (or replaces) the rule for `command`; see `Rule` for the options."""
        rule = Rule(value=value, **options)
        self.rules[command.lower()] = rule
        return rule

    def forget(self, command: str) -> None:
        self.rules.pop(command.lower(), None)

    async def push(self, *messages: str, conn: Connection | None = None) -> None:
        """Sends messages to one connection, or to every open one."""
        for c in [conn] if conn else self.live_connections():
            await c.send(*messages)

    def live_connections(self) -> list[Connection]:
        return [c for c in self.connections if not c.closed.is_set()]

    async def close_connections(self, abort: bool = False) -> None:
        live = self.live_connections()
        if abort:
            for c in live:
                c.abort()
        elif live:
            await asyncio.wait([asyncio.ensure_future(c.close()) for c in live], timeout=WAIT)

    # ---- observing ----

    async def accept(self, timeout: float = WAIT) -> Connection:
        """The next connection that no earlier `accept()` returned, once it exists."""
        return await asyncio.wait_for(self._accepted.get(), timeout)

    def pending_accepts(self) -> int:
        return self._accepted.qsize()

    def received(self, command: str | None = None) -> list[Request]:
        if command is None:
            return list(self.requests)
        return [r for r in self.requests if r.command is not None and r.command.lower() == command.lower()]

    async def wait_for(self, predicate: Callable[[Request], bool], timeout: float = WAIT, start: int = 0) -> Request:
        """The first request from index `start` on that satisfies `predicate`."""
        async def look() -> Request:
            seen = start
            while True:
                for r in self.requests[seen:]:
                    if predicate(r):
                        return r
                seen = len(self.requests)
                await self._changed.wait()
        return await asyncio.wait_for(look(), timeout)

    async def wait_for_request(self, command: str, timeout: float = WAIT, start: int = 0) -> Request:
        return await self.wait_for(lambda r: r.command is not None and r.command.lower() == command.lower(),
                                   timeout, start)

    # ---- internals ----

    def _opened(self, conn: Connection) -> None:
        self.connections.append(conn)
        self._accepted.put_nowait(conn)
        if self.on_connect is not None:
            self.on_connect(conn)

    def _notify(self) -> None:
        changed, self._changed = self._changed, asyncio.Event()
        changed.set()

    async def _serve_ws(self, ws: Any) -> None:
        from websockets.exceptions import ConnectionClosed

        conn = WsConnection(self, len(self.connections) + 1, ws)
        self._opened(conn)
        try:
            while True:
                await conn._wait_for_room()
                try:
                    message = await ws.recv()
                except ConnectionClosed:
                    break
                if isinstance(message, str):
                    texts, datas = [message], None
                else:
                    texts, datas = [message.decode("utf-8", errors="replace")], [message]
                stop = self._deliver(conn, texts, datas)
                if stop is not None:
                    await stop[1]
                await conn._drain()
        finally:
            conn._ended()

    def _deliver(self, conn: Connection, texts: list[str],
                 datas: list[bytes] | None) -> tuple[int, Awaitable[None]] | None:
        """Records messages of one connection (their texts and, when recording, their bytes)
        and answers them in order until one's answer must be awaited; then returns how many
        were taken and that awaitable. This is the benchmarks' hot path: a message nothing
        records or watches never becomes a Request unless a rule asks for it."""
        rules, echo = self.rules, self.echo
        watched = self.record or self.on_request is not None
        out: list[str] = []  # answers not written yet
        for i, text in enumerate(texts):
            request = None
            if watched:
                request = Request(conn, text)
                if self.record:
                    conn._accept_inbound(datas[i] if datas is not None else text.encode())
                    self.requests.append(request)
                    self._notify()
                if self.on_request is not None:
                    self.on_request(request)
                command, payload_text = request.command, request.payload_text
            else:
                command, payload_text = cut(text)
            if command is None:
                continue
            rule = rules.get(command.lower())
            if rule is None:
                if echo:
                    out.append(xt(command, raw=payload_text or "{}"))
                continue
            if out:
                conn._post(out)
                out = []
            later = self._apply(conn, request or Request(conn, text), rule)
            if later is not None:
                return i + 1, later
        if out:
            conn._post(out)
        return None

    def _apply(self, conn: Connection, request: Request, rule: Rule) -> Awaitable[None] | None:
        if rule.times is not None:
            if rule.times <= 0:
                return None
            rule.times -= 1
        if rule.delay > 0:
            # Later requests keep being read and answered meanwhile.
            task = asyncio.ensure_future(self._answer(conn, request, rule, rule.delay))
            self._answers.add(task)
            task.add_done_callback(self._answers.discard)
            return None
        answers = rule.answers(request)
        if isinstance(answers, list) and not rule.close_after:
            conn._post(answers)
            return None
        return self._answer(conn, request, rule, answers=answers)

    async def _answer(self, conn: Connection, request: Request, rule: Rule, delay: float = 0.0,
                      answers: "list[str] | Awaitable[list[str]] | None" = None) -> None:
        if delay:
            await asyncio.sleep(delay)
        if answers is None:
            answers = rule.answers(request)
        if not isinstance(answers, list):
            answers = await answers
        if answers:
            await conn.send(*answers)
        if rule.close_after:
            await conn.close()
