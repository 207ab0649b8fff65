"""The game peer itself, over both of its transports: rules, recording, pushes, floods, closed and
refused connections and the command line, driven by bare clients (asyncio streams for plain
TCP, the `websockets` package for WebSocket); then what the WebSocket side offers a client: the
browser-like upgrade on any path, both permessage-deflate modes, fragments, pings and endings."""

import asyncio
import base64
import hashlib
import os
import zlib

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

from gamepeer import FLOOD_EVENTS, NO_REPLY, WAIT, GameServer, server_process, ws_frame, xt


class Bare:
    """A bare client of one of the peer's transports: whole text messages in and out."""

    def __init__(self, transport, link):
        self.transport = transport
        self.link = link  # (reader, writer) for plain TCP, a websockets connection for WebSocket

    @classmethod
    async def connect(cls, transport, url):
        if transport == "tcp":
            host, port = url.split("//")[1].split("/")[0].split(":")
            return cls(transport, await asyncio.wait_for(asyncio.open_connection(host, int(port)), WAIT))
        return cls(transport, await asyncio.wait_for(connect(url, max_size=None), WAIT))

    async def send(self, *texts):
        if self.transport == "tcp":
            self.link[1].write(b"".join(t.encode() + b"\0" for t in texts))
            await self.link[1].drain()
        else:
            for t in texts:
                await self.link.send(t)

    async def recv(self, timeout=WAIT):
        if self.transport == "tcp":
            return (await asyncio.wait_for(self.link[0].readuntil(b"\0"), timeout))[:-1].decode()
        return await asyncio.wait_for(self.link.recv(), timeout)

    async def nothing_within(self, seconds):
        with pytest.raises(asyncio.TimeoutError):
            await self.recv(seconds)

    async def ended(self, timeout=WAIT):
        """True once the server has closed the connection."""
        if self.transport == "tcp":
            return await asyncio.wait_for(self.link[0].read(), timeout) == b""
        with pytest.raises(ConnectionClosed):
            await self.recv(timeout)
        return True

    async def close(self):
        if self.transport == "tcp":
            self.link[1].close()
        else:
            await self.link.close()


@pytest.fixture(params=["tcp", "ws"])
def side(request):
    """The peer's transport a test talks to."""
    return request.param


async def bare(server, side):
    return await Bare.connect(side, server.url_for(side))


@pytest.mark.parametrize(
    "options, request_text, answers",
    [
        ({"value": {"a": [1]}}, '%xt%h%getX%1%{}%', ['%xt%getX%1%0%{"a":[1]}%']),
        ({}, "%xt%h%getX%1%{}%", ["%xt%getX%1%0%{}%"]),
        ({"reject": 114}, "%xt%h%GETX%1%{}%", ["%xt%GETX%1%114%%"]),
        ({"reject": 5, "status": 0}, "%xt%h%getX%1%{}%", ["%xt%getX%0%5%%"]),
        ({"value": 1, "reply_command": "other"}, "%xt%h%getX%1%{}%", ["%xt%other%1%0%1%"]),
        ({"respond": lambda r: [xt("a", r.payload), xt("b", r.data)]}, '%xt%h%getX%1%{"k":2}%',
         ['%xt%a%1%0%{"k":2}%', '%xt%b%1%0%["1","{\\"k\\":2}"]%']),
    ],
)
async def test_rules_answer_requests(side, options, request_text, answers):
    async with GameServer() as server:
        server.on("getx", **options)
        c = await bare(server, side)
        await c.send(request_text)
        assert [await c.recv() for _ in answers] == answers
        await c.nothing_within(0.05)
        assert [r.text for r in server.received("GETX")] == [request_text]
        conn = await server.accept()
        assert conn.transport == side and await conn.recv_text() == request_text
        await c.close()


async def test_no_reply_delay_times_echo_coroutine_rules_and_closing(side):
    async with GameServer(echo=True) as server:
        server.on("silent", value=NO_REPLY)
        server.on("slow", value="late", delay=0.2)
        server.on("once", value=1, times=1)

        async def two_later(request):
            await asyncio.sleep(0.05)
            return [xt("two", 1), xt("two", 2)]

        server.on("two", respond=two_later)
        c = await bare(server, side)
        await c.send("%xt%h%silent%1%{}%", "%xt%h%slow%1%{}%", '%xt%h%fast%1%{"x":1}%', "%xt%h%once%1%{}%",
                     "%xt%h%two%1%{}%", "%xt%h%after%1%[]%")
        # The delayed answer does not hold back the ones after it; a coroutine rule does.
        got = [await c.recv() for _ in range(5)]
        assert got == ['%xt%fast%1%0%{"x":1}%', "%xt%once%1%0%1%", "%xt%two%1%0%1%", "%xt%two%1%0%2%",
                       "%xt%after%1%0%[]%"]
        assert await c.recv() == '%xt%slow%1%0%"late"%'
        await c.send("%xt%h%once%1%{}%")
        await c.nothing_within(0.1)
        req = await server.wait_for_request("fast")
        assert req.payload == {"x": 1} and req.command == "fast"
        server.on("bye", value="so long", close_after=True)
        await c.send("%xt%h%bye%1%{}%", "%xt%h%fast%1%{}%")
        assert await c.recv() == '%xt%bye%1%0%"so long"%'
        assert await c.ended()  # closed once answered: what came after is not answered


async def test_push_close_refuse_and_resume(side):
    async with GameServer() as server:
        a = await bare(server, side)
        b = await bare(server, side)
        first, second = await server.accept(), await server.accept()
        await server.push("%xt%evt%1%0%[1]%")
        assert await a.recv() == "%xt%evt%1%0%[1]%"
        assert await b.recv() == "%xt%evt%1%0%[1]%"

        await server.close_connections()
        assert await a.ended() and await b.ended()
        assert await first.at_eof() and await second.at_eof()
        with pytest.raises(EOFError):
            await first.recv()

        await server.refuse()
        with pytest.raises(OSError):
            await bare(server, side)
        await server.resume()
        c = await bare(server, side)
        conn = await server.accept()
        await c.send("<msg t='sys'/>")
        req = await server.wait_for(lambda r: r.conn is conn)
        assert req.text == "<msg t='sys'/>" and req.command is None
        assert server.pending_accepts() == 0
        await c.close()


async def test_abort_resets_the_connection(side):
    async with GameServer() as server:
        c = await bare(server, side)
        (await server.accept()).abort()
        if side == "tcp":
            with pytest.raises(ConnectionResetError):
                await asyncio.wait_for(c.link[0].read(), WAIT)
        else:
            with pytest.raises(ConnectionClosed) as info:
                await c.recv()
            assert info.value.rcvd is None and isinstance(info.value.__cause__, ConnectionResetError)


@pytest.mark.parametrize("side, deflate", [("tcp", None), ("ws", "keep"), ("ws", "reset"), ("ws", None)])
async def test_floods_arrive_whole_and_in_order(side, deflate):
    async with GameServer(ws_deflate=deflate) as server:
        c = await bare(server, side)
        conn = await server.accept()
        cycle = FLOOD_EVENTS["unit"][:7]
        await conn.flood(cycle, 3000, batch=256)
        await conn.send("end")
        got = [await c.recv() for _ in range(3001)]
        assert got == [cycle[i % 7] for i in range(3000)] + ["end"]
        await c.close()


async def test_runs_standalone_with_rules():
    with server_process("--rule", 'getx={"ok":true}', "--rule", "bad=reject:7", "--flood") as urls:
        for side in ("tcp", "ws"):
            c = await Bare.connect(side, urls[side])
            await c.send("%xt%%getx%1%{}%", "%xt%%bad%1%{}%", '%xt%%flood%1%{"n":3,"kind":"small"}%')
            assert [await c.recv() for _ in range(6)] == [
                '%xt%getx%1%0%{"ok":true}%', "%xt%bad%1%7%%", *FLOOD_EVENTS["small"] * 3,
                '%xt%flood%1%0%{"n":3,"kind":"small"}%']
            await c.close()


# ---- the WebSocket side, as the client will meet it ----

BROWSER_HEADERS = [  # the upgrade request of a desktop browser, in its order
    ("Connection", "Upgrade"), ("Pragma", "no-cache"), ("Cache-Control", "no-cache"),
    ("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/121.0.0.0 Safari/537.36"),
    ("Upgrade", "websocket"), ("Origin", "https://play.example"), ("Sec-WebSocket-Version", "13"),
    ("Accept-Encoding", "gzip, deflate, br"), ("Accept-Language", "en-US,en;q=0.9"),
    ("sec-ch-ua", '"Not A(Brand";v="99", "Google Chrome";v="121", "Chromium";v="121"'),
    ("sec-ch-ua-mobile", "?0"), ("sec-ch-ua-platform", '"Windows"'), ("Sec-Fetch-Dest", "empty"),
    ("Sec-Fetch-Mode", "websocket"), ("Sec-Fetch-Site", "same-site"),
]


async def read_frame(reader):
    """(fin, rsv1, opcode, payload) of one unmasked server frame."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n >= 126:
        n = int.from_bytes(await reader.readexactly(2 if n == 126 else 8), "big")
    return bool(b0 & 0x80), bool(b0 & 0x40), b0 & 0x0F, await reader.readexactly(n)


@pytest.mark.parametrize("deflate", ["keep", "reset", None])
async def test_a_browser_upgrade_on_any_path_gets_text_frames_in_the_deflate_mode_chosen(deflate):
    async with GameServer(["ws"], ws_deflate=deflate) as server:
        reader, writer = await asyncio.open_connection("127.0.0.1", server.ws_port)
        key = base64.b64encode(os.urandom(16)).decode()
        head = [f"Host: 127.0.0.1:{server.ws_port}", *(f"{k}: {v}" for k, v in BROWSER_HEADERS),
                f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"]
        writer.write(("GET /game/socket?x=1 HTTP/1.1\r\n" + "\r\n".join(head) + "\r\n\r\n").encode())
        response = (await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)).decode()
        status, *lines = response.split("\r\n")
        headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines if line)}
        assert status.startswith("HTTP/1.1 101")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        assert headers["sec-websocket-accept"] == accept.decode()
        offer = headers.get("sec-websocket-extensions", "")
        assert offer.startswith("permessage-deflate") == (deflate is not None)
        assert ("server_no_context_takeover" in offer) == (deflate == "reset")

        conn = await server.accept()
        assert conn.request.path == "/game/socket?x=1" and conn.deflate == deflate
        text = xt("unit", {"units": [{"id": i, "name": "archer"} for i in range(40)]})
        await conn.send(text, text)
        inflater = zlib.decompressobj(-15)
        sizes = []
        for _ in range(2):
            fin, rsv1, opcode, payload = await asyncio.wait_for(read_frame(reader), WAIT)
            assert (fin, rsv1, opcode) == (True, deflate is not None, 0x1)
            sizes.append(len(payload))
            if deflate:
                payload = inflater.decompress(payload + b"\x00\x00\xff\xff")
                if deflate == "reset":
                    inflater = zlib.decompressobj(-15)
            assert payload.decode() == text
        if deflate == "keep":
            assert sizes[1] < sizes[0] // 4  # the second refers back to the first
        elif deflate == "reset":
            assert sizes[1] == sizes[0]

        # The client's masked text frames arrive as messages.
        writer.write(ws_frame(0x1, "%xt%%hi%1%{}%".encode(), mask=b"\x01\x02\x03\x04"))
        assert await conn.recv() == b"%xt%%hi%1%{}%"
        writer.close()


async def test_fragments_pings_and_raw_frames():
    async with GameServer(["ws"], ws_fragment=4) as server:
        async with connect(server.url) as ws:
            conn = await server.accept()
            await conn.send("abcdefghij")  # the server-wide fragment size
            assert [f async for f in ws.recv_streaming()] == ["abcd", "efgh", "ij"]
            await conn.send("h\u00e9llo", fragment=2)  # split inside a character: still one message
            assert await ws.recv() == "h\u00e9llo"
            pong = await conn.ping(b"abc")
            assert await asyncio.wait_for(pong, WAIT) >= 0
            await conn.send_bytes(ws_frame(0x1, b"raw", fin=False) + ws_frame(0x0, b" frames"))
            assert await ws.recv() == "raw frames"


@pytest.mark.parametrize(
    "ending, code",
    [(lambda c: c.close(4001, "bye"), 4001), (lambda c: c.close(), 1000), (lambda c: c.close_mid_frame("x" * 50), None)],
)
async def test_endings_the_client_sees(ending, code):
    async with GameServer(["ws"]) as server:
        async with connect(server.url) as ws:
            conn = await server.accept()
            await ending(conn)
            with pytest.raises(ConnectionClosed) as info:
                await asyncio.wait_for(ws.recv(), WAIT)
            assert (info.value.rcvd.code if info.value.rcvd else None) == code
            assert await conn.at_eof()
