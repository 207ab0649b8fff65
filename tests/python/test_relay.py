"""The local WebSocket endpoint (the relay) end to end, with the `websockets` package as the local program (and
local programs in processes of their own that stop reading or read everything): who is let in,
what it sees of the game server, what it sends to it, and how it is let go."""

import asyncio
import contextlib
import ipaddress
import json
import socket
import time

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

from client_harness import WAIT, Running, barrier, refused_port, session
from gamepeer import ws_frame
from gamepeer.hostile import hostile_process, read_line, tell
from quvo_client_linux import ClientCore

REFUSAL = b"invalid or missing token"
NO_STATUS = 1005  # what a Close frame without a status code reads as


def base_of(url: str) -> str:
    """ws://127.0.0.1:{port} of an endpoint URL."""
    return url[: url.index("/", len("ws://"))]


@contextlib.asynccontextmanager
async def endpoint_only(**options):
    """A client whose game server refuses it, so only its local endpoint is of interest."""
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
    async with endpoint_only() as r:
        token = r.client.ws_proxy_token
        url = base_of(r.client.ws_proxy_url) + fill(path, token)
        async with watch(url, additional_headers={k: fill(v, token) for k, v in headers.items()}) as ws:
            await asyncio.wait_for(await ws.ping(), WAIT)


@pytest.mark.parametrize("path, headers", REFUSED)
async def test_anything_else_is_refused_with_401(path, headers):
    async with endpoint_only(ws_proxy_token="Tok-en_1.~") as r:
        token = r.client.ws_proxy_token
        url = base_of(r.client.ws_proxy_url) + fill(path, token)
        with pytest.raises(InvalidStatus) as info:
            async with watch(url, additional_headers={k: fill(v, token) for k, v in headers.items()}):
                pass
        assert info.value.response.status_code == 401
        assert info.value.response.body == REFUSAL


async def test_a_request_that_never_completes_is_dropped_after_10_seconds():
    async with endpoint_only() as r:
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
    async with endpoint_only() as r:
        port = int(base_of(r.client.ws_proxy_url).rsplit(":", 1)[1])
        others = local_addresses()
        assert others
        for address in sorted(others):
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
            with socket.socket(family) as s:
                s.settimeout(WAIT)
                target = socket.getaddrinfo(address, port, family, socket.SOCK_STREAM)[0][4]
                assert s.connect_ex(target) != 0, f"the local endpoint answers on {address}"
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
            # Pings are answered by the endpoint itself and never reach the game server.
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


async def test_a_program_that_never_reads_again_is_cut_and_nobody_else_waits(server):
    # Both programs are processes of their own: one stops reading after its upgrade, one reads
    # everything. The flood, 12 MB in bursts of 500 kB, takes the first far past what the system
    # buffers for it and the 1 MiB the broadcast may hold for it; each burst leaves the reader a
    # turn (on two shared cores, a flood with no pause can outrun any reader).
    count, burst = 6000, 250
    messages = [f"%xt%m%1%0%{i:04}{'x' * 2000}%" for i in range(100)]
    async with session(server, ws_proxy=True, ws_proxy_port=0, evt_qsize=count + 10) as (r, conn):
        url = r.client.ws_proxy_url
        with hostile_process("stuck", url) as (stuck, _), hostile_process("reader", url) as (reader, _):
            await r.client.set_handler_commands(["m"])
            for _ in range(count // burst):
                await conn.flood(messages, burst)
                await asyncio.sleep(0.02)
            await barrier(r.client, conn)
            # The session never waited: every event reached Python.
            assert r.client.dropped_events == 0
            for _ in range(count):
                assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[0] == "m"
            # Cut within a bounded time, though it never reads again: the reset shows on its
            # socket without a read.
            assert await asyncio.to_thread(read_line, stuck, 20.0) == "cut"
            # The reader got every message (the barrier's reply too) and is still connected.
            deadline = time.monotonic() + 20
            while True:
                tell(reader)
                record = json.loads(await asyncio.to_thread(read_line, reader, WAIT))
                if record["messages"] >= count + 1 or time.monotonic() > deadline:
                    break
                await asyncio.sleep(0.05)
            assert record == {"messages": count + 1, "bytes": record["bytes"], "close": None, "end": None}
            assert r.client.connected


MASK = b"\x1f\x2e\x3d\x4c"
# (what a program sends, the frames the endpoint answers with before it ends the connection)
PROGRAM_FRAMES = [
    ("close code 1005", ws_frame(8, b"\x03\xed", mask=MASK), [[8, "03ea"]]),
    ("close code 999", ws_frame(8, b"\x03\xe7bye", mask=MASK), [[8, "03ea"]]),
    ("close of one byte", ws_frame(8, b"\x03", mask=MASK), [[8, "03ea"]]),
    ("close reason not UTF-8", ws_frame(8, b"\x03\xe8\xff", mask=MASK), [[8, "03ef"]]),
    ("sound close", ws_frame(8, b"\x0f\xa0bye", mask=MASK), [[8, "0fa0"]]),
    ("RSV1 on a ping", ws_frame(9, b"x", rsv1=True, mask=MASK), []),
    ("RSV1 on a close", ws_frame(8, b"\x03\xe8", rsv1=True, mask=MASK), []),
]


@pytest.mark.parametrize("name, frames, answer", PROGRAM_FRAMES, ids=[c[0] for c in PROGRAM_FRAMES])
async def test_closes_and_control_frames_no_correct_program_sends(name, frames, answer):
    # The program is a process of its own; a Close is answered as the protocol asks, a frame it
    # forbids ends the connection without a word.
    async with endpoint_only() as r:
        with hostile_process("sends", r.client.ws_proxy_url, frames.hex()) as (program, _):
            report = json.loads(await asyncio.to_thread(read_line, program, 2 * WAIT))
    assert report == {"frames": answer, "end": "eof"}


async def test_shutdown_closes_every_local_program(server):
    async with session(server, ws_proxy=True, ws_proxy_port=0) as (r, conn):
        async with watch(r.client.ws_proxy_url) as a, watch(r.client.ws_proxy_url) as b:
            assert await r.stop() is None
            for ws in (a, b):
                await asyncio.wait_for(ws.wait_closed(), WAIT)
                assert ws.protocol.close_rcvd is not None and ws.protocol.close_rcvd.code == NO_STATUS
