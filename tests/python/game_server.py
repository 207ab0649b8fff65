"""A scriptable game server on 127.0.0.1 speaking the plain-TCP protocol (UTF-8 messages each
ended by one 0x00 byte), for tests, demos and benchmarks. Pure Python and asyncio only.

It records every message it receives, answers %xt% requests through a table of rules (a value,
a rejection, nothing, after a delay), lets a test push messages, drop connections and refuse
new ones, and runs standalone:

    python tests/python/game_server.py --port 9339 [--echo] [--rule cmd=JSON ...]

In a test (or take the `game_server` fixture defined below):

    async with GameServer() as server:
        server.on("getUnits", value={"units": []})
        server.on("buy", reject=114)
        server.on("slow", value={}, delay=0.5)
        client = ClientCore(server.url)
        ...
        request = await server.wait_for_request("getUnits")
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable

WAIT = 5.0  # the default bound on every wait a test makes here
NO_REPLY = object()  # a rule value meaning "answer nothing"


def tcp_url(port: int, host: str = "127.0.0.1") -> str:
    # The marker in the path selects the client's plain-TCP transport.
    return f"tcp://{host}:{port}/x7q-"


def xt(command: str, payload: Any = None, status: int = 1, error_code: int = 0, *, raw: str | None = None) -> str:
    """A server %xt% message: "%xt%{command}%{status}%{error_code}%{payload}%". The payload is
    written as compact JSON unless `raw` gives its text."""
    body = raw if raw is not None else ("" if payload is None else json.dumps(payload, separators=(",", ":")))
    return f"%xt%{command}%{status}%{error_code}%{body}%"


@dataclass
class Request:
    """One message received from a client."""

    conn: "Connection"
    text: str
    fields: list[str] = field(default_factory=list)  # the %-separated fields after the leading "%"

    @property
    def is_xt(self) -> bool:
        return self.text.startswith("%xt%") and len(self.fields) >= 3

    @property
    def command(self) -> str | None:
        """The command of a client %xt% message ("%xt%{header}%{command}%..."), else None."""
        return self.fields[2] if self.is_xt else None

    @property
    def data(self) -> list[str]:
        """The fields after the command, without the empty one a closing "%" leaves."""
        rest = self.fields[3:] if self.is_xt else []
        return rest[:-1] if rest and rest[-1] == "" else rest

    @property
    def payload(self) -> Any:
        """The JSON payload of a "%xt%{header}%{command}%1%{json}%" message, else None."""
        if not self.is_xt or len(self.fields) < 5 or self.fields[3] != "1":
            return None
        text = "%".join(self.fields[4:])
        text = text[:-1] if text.endswith("%") else text
        try:
            return json.loads(text)
        except ValueError:
            return None


Responder = Callable[[Request], "str | Iterable[str] | None"]


@dataclass
class Rule:
    """How to answer one command (matched case-insensitively). Exactly one of `value`,
    `reject`, `respond` decides the answer; `value=NO_REPLY` answers nothing."""

    value: Any = None
    reject: int | None = None
    status: int | None = None  # defaults: 1 for values, 1 for rejections
    respond: Responder | None = None
    reply_command: str | None = None  # the command of the answer; default the request's
    delay: float = 0.0
    times: int | None = None  # None: every time; n: the next n requests only
    close_after: bool = False  # drop the connection once answered

    def answers(self, request: Request) -> list[str]:
        command = self.reply_command or request.command or ""
        if self.respond is not None:
            out = self.respond(request)
            if out is None:
                return []
            return [out] if isinstance(out, str) else list(out)
        if self.reject is not None:
            return [xt(command, None, 1 if self.status is None else self.status, self.reject)]
        if self.value is NO_REPLY:
            return []
        return [xt(command, {} if self.value is None else self.value, 1 if self.status is None else self.status)]


class Connection:
    """One accepted client connection."""

    def __init__(self, server: "GameServer", reader: asyncio.StreamReader, writer: asyncio.StreamWriter, number: int):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.number = number
        self.received: list[str] = []
        self.closed = asyncio.Event()

    async def send(self, *messages: str | bytes) -> None:
        """Writes whole messages (a 0x00 byte is appended to each)."""
        if self.writer.is_closing():
            return
        self.writer.write(b"".join((m.encode() if isinstance(m, str) else m) + b"\0" for m in messages))
        with contextlib.suppress(ConnectionError):
            await self.writer.drain()

    async def send_bytes(self, data: bytes) -> None:
        """Writes bytes as they are (no terminator): for split or malformed input."""
        self.writer.write(data)
        with contextlib.suppress(ConnectionError):
            await self.writer.drain()

    async def flood(self, message: str, count: int, batch: int = 4096) -> None:
        """Writes `count` copies of one message as fast as the socket takes them."""
        chunk = (message.encode() + b"\0") * min(batch, max(count, 1))
        full, rest = divmod(count, batch)
        for _ in range(full):
            self.writer.write(chunk)
            await self.writer.drain()
        if rest:
            self.writer.write((message.encode() + b"\0") * rest)
            await self.writer.drain()

    def close(self) -> None:
        self.writer.close()

    def abort(self) -> None:
        """Drops the connection without an orderly close (the client sees a reset)."""
        self.writer.transport.abort()


class GameServer:
    """Listens on 127.0.0.1 (an ephemeral port unless `port` is given)."""

    def __init__(self, port: int = 0, host: str = "127.0.0.1", echo: bool = False, limit: int = 1 << 24):
        self.host = host
        self.port = port
        self.echo = echo  # answer every %xt% request without a rule with its own payload
        self.rules: dict[str, Rule] = {}
        self.connections: list[Connection] = []
        self.requests: list[Request] = []
        self._limit = limit
        self._server: asyncio.Server | None = None
        self._arrived = asyncio.Condition()
        self._tasks: set[asyncio.Task] = set()
        self.on_request: Callable[[Request], Any] | None = None  # called for every message

    # ---- life ----

    async def start(self) -> "GameServer":
        self._server = await asyncio.start_server(self._on_accept, self.host, self.port, limit=self._limit)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        for t in list(self._tasks):
            t.cancel()
        for c in self.connections:
            c.close()
        await self.refuse()
        for t in list(self._tasks):
            with contextlib.suppress(BaseException):
                await asyncio.wait_for(t, 1)

    async def __aenter__(self) -> "GameServer":
        return await self.start()

    async def __aexit__(self, *exc) -> None:
        await self.stop()

    @property
    def url(self) -> str:
        return tcp_url(self.port, self.host)

    async def refuse(self) -> None:
        """Stops listening: new connections are refused until `accept()`; open ones stay."""
        if self._server is not None:
            self._server.close()
            with contextlib.suppress(Exception):
                await asyncio.wait_for(self._server.wait_closed(), 1)
            self._server = None

    async def accept(self) -> None:
        """Listens again, on the same port."""
        if self._server is None:
            self._server = await asyncio.start_server(
                self._on_accept, self.host, self.port, limit=self._limit, reuse_address=True
            )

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

    def close_connections(self, abort: bool = False) -> None:
        for c in self.live_connections():
            c.abort() if abort else c.close()

    # ---- observing ----

    def received(self, command: str | None = None) -> list[Request]:
        if command is None:
            return list(self.requests)
        return [r for r in self.requests if r.command is not None and r.command.lower() == command.lower()]

    async def wait_for(self, predicate: Callable[[Request], bool], timeout: float = WAIT, start: int = 0) -> Request:
        """The first request from index `start` on that satisfies `predicate`."""
        async def look() -> Request:
            async with self._arrived:
                while True:
                    for r in self.requests[start:]:
                        if predicate(r):
                            return r
                    await self._arrived.wait()
        return await asyncio.wait_for(look(), timeout)

    async def wait_for_request(self, command: str, timeout: float = WAIT, start: int = 0) -> Request:
        return await self.wait_for(lambda r: r.command is not None and r.command.lower() == command.lower(), timeout, start)

    async def wait_for_connection(self, count: int = 1, timeout: float = WAIT) -> Connection:
        """Returns the `count`-th connection ever accepted (1-based) once it exists."""
        async def look() -> Connection:
            async with self._arrived:
                await self._arrived.wait_for(lambda: len(self.connections) >= count)
                return self.connections[count - 1]
        return await asyncio.wait_for(look(), timeout)

    # ---- internals ----

    async def _on_accept(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        conn = Connection(self, reader, writer, len(self.connections) + 1)
        async with self._arrived:
            self.connections.append(conn)
            self._arrived.notify_all()
        try:
            while True:
                try:
                    data = await reader.readuntil(b"\0")
                except asyncio.IncompleteReadError:
                    break
                except (ConnectionError, asyncio.LimitOverrunError):
                    break
                await self._handle(conn, data[:-1].decode("utf-8", errors="replace"))
        finally:
            conn.closed.set()
            writer.close()

    async def _handle(self, conn: Connection, text: str) -> None:
        request = Request(conn, text, text[1:].split("%") if text.startswith("%") else [])
        conn.received.append(text)
        async with self._arrived:
            self.requests.append(request)
            self._arrived.notify_all()
        if self.on_request is not None:
            self.on_request(request)
        if request.command is None:
            return
        rule = self.rules.get(request.command.lower())
        if rule is None:
            if self.echo:
                payload = request.payload
                await conn.send(xt(request.command, {} if payload is None else payload))
            return
        if rule.times is not None:
            if rule.times <= 0:
                return
            rule.times -= 1
        answers = rule.answers(request)
        if rule.delay > 0:
            # Later requests keep being read and answered meanwhile.
            task = asyncio.ensure_future(self._answer_later(conn, answers, rule))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)
        else:
            await self._answer(conn, answers, rule)

    async def _answer_later(self, conn: Connection, answers: list[str], rule: Rule) -> None:
        await asyncio.sleep(rule.delay)
        await self._answer(conn, answers, rule)

    async def _answer(self, conn: Connection, answers: list[str], rule: Rule) -> None:
        if answers:
            await conn.send(*answers)
        if rule.close_after:
            conn.close()


@contextlib.asynccontextmanager
async def serving(**options: Any):
    """`async with serving(echo=True) as server:` for tests that prefer a function."""
    server = GameServer(**options)
    await server.start()
    try:
        yield server
    finally:
        await server.stop()


try:  # a ready-made fixture for pytest-asyncio suites: `from game_server import game_server`
    import pytest_asyncio

    HAVE_PYTEST_ASYNCIO = True
except ImportError:  # standalone use needs no test packages
    HAVE_PYTEST_ASYNCIO = False

if HAVE_PYTEST_ASYNCIO:

    @pytest_asyncio.fixture
    async def game_server():
        """A started GameServer on an ephemeral port, stopped after the test."""
        async with GameServer() as server:
            yield server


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


async def _main(args: argparse.Namespace) -> None:
    server = GameServer(port=args.port, echo=args.echo)
    for command, options in args.rule:
        server.on(command, **options)
    if args.verbose:
        server.on_request = lambda r: print(f"[{r.conn.number}] {r.text}", flush=True)
    await server.start()
    print(f"listening on {server.url}", flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        await server.stop()


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description="A scriptable plain-TCP game server on 127.0.0.1.")
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: any free port)")
    p.add_argument("--echo", action="store_true", help="answer every %%xt%% request with its own payload")
    p.add_argument("--rule", action="append", default=[], type=_parse_rule, metavar="CMD=JSON",
                   help="answer CMD with JSON; 'CMD=none' never answers, 'CMD=reject:N' rejects with code N")
    p.add_argument("--verbose", action="store_true", help="print every message received")
    args = p.parse_args(argv)
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(_main(args))


if __name__ == "__main__":
    main()
