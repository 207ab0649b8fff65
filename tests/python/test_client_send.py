"""ClientCore's outbound path end to end: the exact bytes each send method puts on the wire,
conversion errors that send nothing, and back-pressure against a server that reads slowly."""

import asyncio
import math

import pytest

from client_harness import WAIT, running, session
from conftest import peer_options
from gamepeer import GameServer
from quvo_client_linux import ClientCore


SEND_CASES = [
    # (server_header, method, args, bytes on the wire without the 0x00)
    (None, "send", ("x",), b"x"),
    (None, "send", ("h\u00e9 %' <",), "h\u00e9 %' <".encode()),
    (None, "send", ("",), b""),
    (None, "send_message", (["xt", "Z", "c", "1", "a"],), b"%xt%Z%c%1%a%"),
    (None, "send_message", ([],), b"%%"),
    (None, "send_raw_message", ("x", []), b"%xt%%x%"),
    (None, "send_raw_message", ("c", ["1", "a"]), b"%xt%%c%1%a%"),
    ("Z", "send_raw_message", ("c", ("1", "a")), b"%xt%Z%c%1%a%"),
    ("Z", "send_raw_message", ("c", []), b"%xt%Z%c%"),
    (None, "send_json_message", ("x", {}), b"%xt%%x%1%{}%"),
    ("hdr", "send_json_message", ("x", {}), b"%xt%hdr%x%1%{}%"),
    (None, "send_json_message", ("x", {"b": 1, "a": [True, None, 1.5]}), b'%xt%%x%1%{"a":[true,null,1.5],"b":1}%'),
    (None, "send_json_message", ("x", math.nan), b"%xt%%x%1%null%"),
    (None, "send_json_message", ("x", [math.inf, -0.0, 1e16, 1e15, 2**64 - 1, -(2**63)]),
     b"%xt%%x%1%[null,-0.0,1e16,1000000000000000.0,18446744073709551615,-9223372036854775808]%"),
    (None, "send_json_message", ("x", {"q": 'a"\\\n\x01/\u00e9'}), b'%xt%%x%1%{"q":"a\\"\\\\\\n\\u0001/\xc3\xa9"}%'),
    (None, "send_json_message", ("x", ("t", frozenset())), b'%xt%%x%1%["t",[]]%'),
    (None, "send_xml_message", ("sys", "login", "0", "<x/>"), b"<msg t='sys'><body action='login' r='0'><x/></body></msg>"),
]


@pytest.mark.parametrize("server_header, method, args, wire", SEND_CASES)
async def test_wire_bytes(server, server_header, method, args, wire):
    async with session(server, server_header=server_header) as (r, conn):
        assert await asyncio.wait_for(getattr(r.client, method)(*args), WAIT) is None
        assert await conn.recv() == wire


@pytest.mark.parametrize(
    "data, message",
    [(2**70, "JSON number out of range"), (b"ab", None), (bytearray(b"ab"), None), ({1: "x"}, None),
     ({"a": [object()]}, "unsupported type object")],
)
async def test_unconvertible_json_raises_at_the_call_and_sends_nothing(server, data, message):
    async with session(server) as (r, conn):
        with pytest.raises(ValueError) as info:
            r.client.send_json_message("x", data)
        if message:
            assert str(info.value) == message
        with pytest.raises(ValueError):
            r.client.send_rpc("x", data)
        await asyncio.wait_for(r.client.send("next"), WAIT)
        assert await conn.recv() == b"next"


@pytest.mark.parametrize(
    "method, args",
    [("send", ("x",)), ("send_message", (["a"],)), ("send_raw_message", ("c", [])),
     ("send_json_message", ("c", {})), ("send_xml_message", ("a", "b", "c", "d")),
     ("send_rpc", ("c",)), ("send_rpc", ("c", None, None, False))],
)
async def test_sends_before_run_are_not_connected(method, args):
    client = ClientCore("tcp://127.0.0.1:1/x7q-")
    with pytest.raises(ConnectionError) as info:
        await asyncio.wait_for(getattr(client, method)(*args), WAIT)
    assert info.value.args == ("client is not connected",)


async def test_two_thousand_sends_against_a_slow_reader_all_complete_in_order(transport):
    # Large enough that the socket buffers cannot swallow them all: the senders must wait, and
    # those that wait for room still go out in the order of the calls.
    count, pad = 2000, "p" * 8000
    async with GameServer(**peer_options(transport, read_limit=1 << 16)) as server, running(server.url) as r:
        conn = await server.accept()  # the peer stops reading once 64 KiB wait unread
        assert await r.lifecycle() == ("connected", None)
        sends = [asyncio.ensure_future(r.client.send(f"{i:05d}{pad}")) for i in range(count)]
        await asyncio.sleep(0.3)
        assert sum(s.done() for s in sends) < count  # back-pressure: the senders wait
        received = [await conn.recv(timeout=WAIT) for _ in range(count)]
        assert await asyncio.wait_for(asyncio.gather(*sends), WAIT) == [None] * count
    assert [int(m[:5]) for m in received] == list(range(count))  # none lost, torn or reordered
    assert all(m[5:] == pad.encode() for m in received)


async def test_a_cancelled_send_still_waiting_for_room_is_never_written(transport):
    count, pad = 3000, "p" * 8000
    async with GameServer(**peer_options(transport, read_limit=1 << 16)) as server, running(server.url) as r:
        conn = await server.accept()
        assert await r.lifecycle() == ("connected", None)
        sends = [asyncio.ensure_future(r.client.send(f"{i:05d}{pad}")) for i in range(count)]
        await asyncio.sleep(0.3)
        unsent = [i for i, s in enumerate(sends) if not s.done()]
        # The last ones wait for room behind 1024 queued texts that will be written regardless.
        assert len(unsent) > 1024 + 50
        gone = set(unsent[-40:-30]) | {unsent[-1]}
        for i in gone:
            sends[i].cancel()
        received = [int((await conn.recv(timeout=WAIT))[:5]) for _ in range(count - len(gone))]
        results = await asyncio.wait_for(asyncio.gather(*sends, return_exceptions=True), WAIT)
        await asyncio.wait_for(r.client.send("last"), WAIT)
        assert await conn.recv() == b"last"  # nothing else came in between
    assert received == [i for i in range(count) if i not in gone]
    assert [i for i, res in enumerate(results) if isinstance(res, asyncio.CancelledError)] == sorted(gone)


async def test_sends_awaited_one_by_one_arrive_in_order(server):
    async with session(server) as (r, conn):
        for i in range(200):
            await asyncio.wait_for(r.client.send(str(i)), WAIT)
        assert [int(await conn.recv()) for _ in range(200)] == list(range(200))


async def test_a_send_pending_when_the_session_ends_fails_and_is_not_resent(transport):
    async with GameServer(**peer_options(transport, read_limit=1 << 16)) as server, running(server.url) as r:
        conn = await server.accept()
        assert await r.lifecycle() == ("connected", None)
        # The WebSocket peer reads every frame whole however large, and stops reading only once
        # its queue of unread frames is full: megabyte messages fill that queue first.
        fill = [asyncio.ensure_future(r.client.send("f" * 1_000_000)) for _ in range(32 if transport == "ws" else 0)]
        big = "b" * 16_000_000  # stays unwritten: the peer stops reading once 64 KiB wait
        first = asyncio.ensure_future(r.client.send(big))
        queued = [asyncio.ensure_future(r.client.send(f"q{i}")) for i in range(5)]
        await asyncio.sleep(0.2)
        await conn.close()
        results = await asyncio.wait_for(asyncio.gather(first, *queued, return_exceptions=True), WAIT)
        await asyncio.wait_for(asyncio.gather(*fill, return_exceptions=True), WAIT)
        for res in results:
            assert isinstance(res, (ConnectionError, RuntimeError)), res
            assert str(res) in ("outgoing queue closed", "client is not connected") or str(res).startswith(
                "transport send failed: "
            )
        again = await server.accept()
        assert (await r.lifecycle())[0] == "disconnected"  # end of stream or a failed write
        assert await r.lifecycle() == ("connected", None)
        await asyncio.wait_for(r.client.send("fresh"), WAIT)
        assert await again.recv() == b"fresh"  # nothing of the old session is replayed
