"""The scriptable game server: listeners on 127.0.0.1 for 0x00-framed TCP and for WebSocket (the
`websockets` package, text frames, permessage-deflate) that share one table of rules, one record
of what clients sent, and per-connection controls a test drives message by message."""

from __future__ import annotations

import asyncio
import contextlib
from typing import Any, Awaitable, Callable, Sequence

from .connection import WAIT, Connection
from .protocol import cut, tcp_url, ws_url, xt
from .rules import Request, Rule
from .tcp_connection import TcpConnection
from .ws_connection import WsConnection, deflate_extensions

WS_MAX_MESSAGE = 1 << 26  # what the client itself accepts; the default of 1 MiB would cut tests short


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
        deflate_extensions(ws_deflate)  # an unknown mode fails here, not at the first connection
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
                extensions=deflate_extensions(self.ws_deflate), max_size=WS_MAX_MESSAGE,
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
        conn = WsConnection(self, len(self.connections) + 1, ws)
        self._opened(conn)
        await conn._serve()

    def _keep(self, answer: Awaitable[None]) -> asyncio.Task:
        """Runs an answer that waits (a delay, a coroutine rule) until it ends or the server stops."""
        task = asyncio.ensure_future(answer)
        self._answers.add(task)
        task.add_done_callback(self._answers.discard)
        return task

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
            later = rule.apply(conn, request or Request(conn, text), self._keep)
            if later is not None:
                return i + 1, later
        if out:
            conn._post(out)
        return None
