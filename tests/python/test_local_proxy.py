"""The local WebSocket proxy end to end, with the `websockets` package as the local program: who
is let in, what it sees of the game server, what it sends to it, and how it is let go."""

import asyncio
import contextlib
import ipaddress
import socket
import time

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

from client_harness import WAIT, Running, barrier, refused_port, session
from quvo_client_linux import ClientCore

REFUSAL = b"invalid or missing token"
NO_STATUS = 1005  # what a Close frame without a status code reads as


def base_of(url: str) -> str:
    """ws://127.0.0.1:{port} of a proxy URL."""
    return url[: url.index("/", len("ws://"))]


@contextlib.asynccontextmanager
async def proxy_only(**options):
    """A client whose game server refuses it, so only its local proxy is of interest."""
    with refused_port() as port:
        client = ClientCore(f"tcp://127.0.0.1:{port}/x7q-", ws_proxy=True, ws_proxy_port=0,
                            connection_delay=30.0, **options)
        r = Running(client)
        assert (await r.lifecycle())[0] == "disconnected"
        try:
            yield r
        finally:
            await r.stop()


def watch(url: str, **options):
    """A local program's connection (without keep-alive pings of its own)."""
    return connect(url, open_timeout=WAIT, close_timeout=WAIT, ping_interval=None, **options)


async def received(ws, n: int) -> list[str]:
    return [await asyncio.wait_for(ws.recv(), WAIT) for _ in range(n)]


# ---- who is let in ----

T = "{T}"  # stands for the client's token in the table
ACCEPTED = [
    ("/?token={T}", {}),
    ("/?a=1&token={T}", {}),
    ("/some/path?token={T}&token=other", {}),
    ("/?token={T}&a=1", {}),
    ("/no-token-here", {"X-QUVO-TOKEN": T}),
    ("/?token=wrong", {"x-quvo-token": T}),
    ("/?token={T}", {"X-Quvo-Token": T}),
]
REFUSED = [
    ("/?token=wrong", {}),
    ("/", {}),
    ("/?tok={T}", {}),
    ("/?Token={T}", {}),
    ("/?xtoken={T}", {}),
    ("/?token=other&token={T}", {}),
    ("/?token={T}x", {}),
    ("/?token={T[:-1]}", {}),
    ("/?token=", {}),
    ("/?token={T}", {"X-QUVO-TOKEN": "wrong"}),
    ("/?token={T}", {"x-quvo-token": ""}),
]


def fill(template: str, token: str) -> str:
    return template.replace("{T[:-1]}", token[:-1]).replace("{T}", token)


@pytest.mark.parametrize("path, headers", ACCEPTED)
async def test_the_token_in_query_or_header_lets_in(path, headers):
    async with proxy_only() as r:
        token = r.client.ws_proxy_token
        url = base_of(r.client.ws_proxy_url) + fill(path, token)
        async with watch(url, additional_headers={k: fill(v, token) for k, v in headers.items()}) as ws:
            await asyncio.wait_for(await ws.ping(), WAIT)


@pytest.mark.parametrize("path, headers", REFUSED)
async def test_anything_else_is_refused_with_401(path, headers):
    async with proxy_only(ws_proxy_token="Tok-en_1.~") as r:
        token = r.client.ws_proxy_token
        url = base_of(r.client.ws_proxy_url) + fill(path, token)
        with pytest.raises(InvalidStatus) as info:
            async with watch(url, additional_headers={k: fill(v, token) for k, v in headers.items()}):
                pass
        assert info.value.response.status_code == 401
        assert info.value.response.body == REFUSAL


async def test_a_request_that_never_completes_is_dropped_after_10_seconds():
    async with proxy_only() as r:
        port = int(base_of(r.client.ws_proxy_url).rsplit(":", 1)[1])
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            writer.write(b"GET /?token=" + r.client.ws_proxy_token.encode())  # and nothing more
            started = time.monotonic()
            assert await asyncio.wait_for(reader.read(), 15.0) == b""
            assert 9.0 < time.monotonic() - started < 14.0
        finally:
            writer.close()


def local_addresses() -> set[str]:
    """Every address of this machine's interfaces, from the kernel's own tables."""
    found = {"127.0.0.2", "::1"}
    with contextlib.suppress(OSError), open("/proc/net/fib_trie") as f:
        lines = f.read().splitlines()
        for above, line in zip(lines, lines[1:]):
            if "/32 host LOCAL" in line:
                found.add(above.split()[-1])
    with contextlib.suppress(OSError), open("/proc/net/if_inet6") as f:
        for line in f:
            raw = line.split()[0]
            address = ipaddress.IPv6Address(int(raw, 16))
            scope = "%" + line.split()[-1] if address.is_link_local else ""
            found.add(str(address) + scope)
    found.discard("127.0.0.1")
    return found


async def test_the_listener_is_on_127_0_0_1_only():
    async with proxy_only() as r:
        port = int(base_of(r.client.ws_proxy_url).rsplit(":", 1)[1])
        others = local_addresses()
        assert others
        for address in sorted(others):
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
            with socket.socket(family) as s:
                s.settimeout(WAIT)
                target = socket.getaddrinfo(address, port, family, socket.SOCK_STREAM)[0][4]
                assert s.connect_ex(target) != 0, f"the local proxy answers on {address}"
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT):
            pass


# ---- the relay ----

async def test_local_programs_see_what_python_sees_in_its_order(server):
    async with session(server, ws_proxy=True, ws_proxy_port=0) as (r, conn):
        messages = [f"%xt%m%1%0%{i}%" for i in range(200)] + ["<msg t='sys'/>", "caf\u00e9 \U0001f600"]
        raw = r.client.recv_raw()  # switches the raw mirror on
        async with watch(r.client.ws_proxy_url) as a, watch(r.client.ws_proxy_url) as b:
            await conn.send(*messages)
            python_saw = [await asyncio.wait_for(raw, WAIT)] + [
                await asyncio.wait_for(r.client.recv_raw(), WAIT) for _ in messages[1:]]
            assert python_saw == messages
            assert await received(a, len(messages)) == messages
            assert await received(b, len(messages)) == messages


async def test_local_messages_reach_the_game_server_unchanged(server):
    async with session(server, ws_proxy=True, ws_proxy_port=0) as (r, conn):
        async with watch(r.client.ws_proxy_url) as ws:
            await ws.send(b"\xff\xfe not text")  # ignored
            await ws.send("%xt%zone%one%1%\u00e9%")
            await ws.send("%xt%zone%two%1%".encode())  # binary, but valid UTF-8 text
            await ws.send("<msg t='sys'/>")
            assert await conn.recv() == "%xt%zone%one%1%\u00e9%".encode()
            assert await conn.recv() == b"%xt%zone%two%1%"
            assert await conn.recv() == b"<msg t='sys'/>"
            # Pings are answered by the proxy itself and never reach the game server.
            await asyncio.wait_for(await ws.ping(b"p"), WAIT)
            await ws.send("after")
            assert await conn.recv() == b"after"


async def test_a_connection_outlives_a_reconnect_and_drops_what_is_sent_meanwhile(server):
    async with session(server, ws_proxy=True, ws_proxy_port=0, connection_delay=0.5) as (r, conn):
        async with watch(r.client.ws_proxy_url) as ws:
            await conn.send("first session")
            assert await received(ws, 1) == ["first session"]
            conn.abort()
            assert (await r.lifecycle())[0] == "disconnected"
            await ws.send("lost while down")
            second = await server.accept()
            assert await r.lifecycle() == ("connected", None)
            await ws.send("kept")
            assert await second.recv() == b"kept"
            await second.send("second session")
            assert await received(ws, 1) == ["second session"]


async def test_a_program_too_far_behind_is_closed_and_the_game_goes_on(server):
    count, size = 12000, 1000  # far more than the socket buffers between them hold
    async with session(server, ws_proxy=True, ws_proxy_port=0, evt_qsize=count + 10) as (r, conn):
        async with watch(r.client.ws_proxy_url, max_queue=1) as slow:  # stops reading when not read
            await r.client.set_handler_commands(["m"])
            await conn.flood([f"%xt%m%1%0%{i:05}{'x' * size}%" for i in range(100)], count)
            await barrier(r.client, conn)
            assert r.client.dropped_events == 0  # the session never waited for the slow reader
            got = 0
            with pytest.raises(ConnectionClosed):
                while True:
                    await asyncio.wait_for(slow.recv(), WAIT)
                    got += 1
            assert 0 < got < count
            assert slow.protocol.close_rcvd is not None and slow.protocol.close_rcvd.code == NO_STATUS
        # The session is untouched, and a new program is served as before.
        assert r.client.connected
        async with watch(r.client.ws_proxy_url) as fresh:
            await conn.send("after the cut")
            assert await received(fresh, 1) == ["after the cut"]


async def test_shutdown_closes_every_local_program(server):
    async with session(server, ws_proxy=True, ws_proxy_port=0) as (r, conn):
        async with watch(r.client.ws_proxy_url) as a, watch(r.client.ws_proxy_url) as b:
            assert await r.stop() is None
            for ws in (a, b):
                await asyncio.wait_for(ws.wait_closed(), WAIT)
                assert ws.protocol.close_rcvd is not None and ws.protocol.close_rcvd.code == NO_STATUS
