"""The WebSocket transport end to end: the game peer (a `websockets` server) compressing in both
context modes, fragmenting, pinging and closing; hostile servers in processes of their own (a
Ping flood that never reads, Close frames and control frames no correct server sends) against a
client in another; a raw server of our own for the request on the wire and for the handshake
answers and frames no correct server sends; and TLS game servers that the built-in roots cannot
vouch for. What runs on both transports alike lives in the other files."""

import asyncio
import base64
import contextlib
import hashlib
import json
import subprocess
import sys
import zlib

import pytest
import trustme

from client_harness import FAST, Running, barrier, running, session
from gamepeer import WAIT, GameServer, ws_frame, xt
from gamepeer.hostile import hostile_process, read_line
from quvo_client_linux import ClientCore
from tls_peers import HANDSHAKE_FAILURES, failing_context, server_context, tls_server

UNKNOWN = "Unknown error code"


def event(payload):
    return ("ev", 1, 0, UNKNOWN, payload)


@pytest.mark.parametrize("deflate", ["keep", "reset", None])
@pytest.mark.parametrize("fragment", [None, 7])
async def test_events_whatever_the_framing(deflate, fragment):
    async with GameServer(["ws"], ws_deflate=deflate, ws_fragment=fragment) as server:
        async with session(server) as (r, conn):
            assert conn.deflate == deflate
            await r.client.set_handler_commands(["ev"])
            # Repeats let kept context refer back to earlier messages; the large one spans many
            # reads and, compressed, inflates well past its frame.
            payloads = [{"i": i, "text": "h\u00e9llo w\u00f6rld " * (i % 5)} for i in range(30)]
            payloads.append({"big": "".join(chr(0x61 + (i * i) % 26) for i in range(400_000))})
            await conn.send(*[xt("ev", p) for p in payloads])
            for p in payloads:
                assert await asyncio.wait_for(r.client.recv_event(), WAIT) == event(p)


async def test_ping_is_answered_on_a_quiet_session():
    # The server's own keep-alive gives up on a client whose Pong takes more than 2 s; the
    # client's next message of its own is a minute away.
    async with GameServer(["ws"], ws_ping_interval=0.2, ws_ping_timeout=2.0) as server:
        async with session(server) as (r, conn):
            for data in (b"abc", b""):
                pong = await conn.ping(data)
                await asyncio.wait_for(pong, WAIT)
            await asyncio.sleep(2.5)
            assert not conn.closed.is_set() and r.client.connected
            server.on("still", value={"here": True})
            assert await asyncio.wait_for(r.client.send_rpc("still"), WAIT) == {"here": True}


# Every code a Close may carry on the wire that the `websockets` server sends.
@pytest.mark.parametrize("code", [1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014,
                                  3000, 4321, 4999])
async def test_server_close_is_answered_with_its_code(code):
    async with GameServer(["ws"]) as server:
        async with session(server) as (r, conn):
            await conn.close(code, "bye")
            assert await r.lifecycle() == ("disconnected", "connection closed")
            # The code the server received back: 1006 would mean no Close reply came.
            assert conn.ws.close_code == code
            assert await r.lifecycle() == ("connected", None)  # and the client reconnects


async def test_server_closing_mid_frame_ends_the_session_quietly():
    async with GameServer(["ws"]) as server:
        async with session(server) as (r, conn):
            await r.client.set_handler_commands(["ev"])
            await conn.send(xt("ev", {"whole": 1}))
            await conn.close_mid_frame(xt("ev", {"half": 2}))
            assert await asyncio.wait_for(r.client.recv_event(), WAIT) == event({"whole": 1})
            assert await r.lifecycle() == ("disconnected", "connection closed")


# ---- hostile servers in processes of their own, the client in another ----

CLIENT = r"""
import asyncio, json, sys
import quvo_client_linux as q

def resident():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))

async def main(url, mode):
    client = q.ClientCore(url, max_retries=1)
    await client.set_handler_commands(["ready", "done"])
    run = asyncio.ensure_future(client.run())
    out = {"notices": [await asyncio.wait_for(client.recv_lifecycle(), 30)]}
    if mode == "pings":
        await asyncio.wait_for(client.recv_event(), 30)   # "ready": the Pings follow
        before = resident()
        await asyncio.wait_for(client.recv_event(), 120)  # "done": every Ping has been read
        out.update(grew=resident() - before, connected=client.connected)
    else:
        out["notices"].append(await asyncio.wait_for(client.recv_lifecycle(), 30))
    print(json.dumps(out))
    await client.shutdown()
    await asyncio.wait_for(run, 10)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


def client_in_a_process(url: str, mode: str = "notices", timeout: float = 150.0) -> dict:
    done = subprocess.run([sys.executable, "-c", CLIENT, url, mode], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


@pytest.mark.timeout(300)
def test_pongs_owed_to_a_server_that_never_reads_stay_one():
    # A million Pings of 125 bytes: a Pong for each would hold 131 MB once the writes back up.
    with hostile_process("pings", "1000000") as (_, line):
        got = client_in_a_process(line.split()[-1], "pings", timeout=280)
    assert got["notices"] == [["connected", None]]
    assert got["connected"]
    assert got["grew"] < 16 << 20, got


def close_frame(payload: bytes, rsv1: bool = False) -> bytes:
    return ws_frame(8, payload, rsv1=rsv1)


# (what the server sends, the client's frames the server receives back, the client's notice)
HOSTILE_FRAMES = [
    *[(f"close code {code}", close_frame(code.to_bytes(2, "big") + b"bye"), [[8, "03ea"]],
       f"websocket error: invalid close code {code}")
      for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535)],
    ("close of one byte", close_frame(b"\x03"), [[8, "03ea"]], "websocket error: close frame with a 1-byte payload"),
    ("close reason not UTF-8", close_frame(b"\x03\xe8\xff\xfe"), [[8, "03ef"]],
     "websocket error: close reason is not valid UTF-8"),
    ("close reason cut inside a character", close_frame(b"\x0f\xa0caf\xc3"), [[8, "03ef"]],
     "websocket error: close reason is not valid UTF-8"),
    ("sound close", close_frame(b"\x0f\xa0caf\xc3\xa9"), [[8, "0fa0"]], "connection closed"),
    # Every Ping gets its Pong while nothing holds the writer up, in order, before the Close's answer.
    ("ten pings, then a close", b"".join(ws_frame(9, b"ping %d" % i) for i in range(10)) + close_frame(b"\x03\xe8"),
     [[10, (b"ping %d" % i).hex()] for i in range(10)] + [[8, "03e8"]], "connection closed"),
    ("close without a code", close_frame(b""), [[8, ""]], "connection closed"),
    ("RSV1 on a ping", ws_frame(9, b"x", rsv1=True), [], "websocket error: RSV1 set on a control frame"),
    ("RSV1 on a pong", ws_frame(10, b"x", rsv1=True), [], "websocket error: RSV1 set on a control frame"),
    ("RSV1 on a close", close_frame(b"\x03\xe8", rsv1=True), [], "websocket error: RSV1 set on a control frame"),
]


@pytest.mark.parametrize("name, frames, replies, notice", HOSTILE_FRAMES, ids=[c[0] for c in HOSTILE_FRAMES])
def test_closes_and_control_frames_no_correct_server_sends(name, frames, replies, notice):
    with hostile_process("send", frames.hex()) as (server, line):
        got = client_in_a_process(line.split()[-1])
        report = json.loads(read_line(server, WAIT))
    assert got["notices"] == [["connected", None], ["disconnected", notice]]
    # Answered with the code that says what was wrong (or echoed when nothing was), then the
    # connection ends; a frame the protocol refuses ends it without a word.
    assert report["frames"] == replies
    assert report["end"] in ("eof", "reset") if not replies else report["end"] == "eof"


# ---- a raw server of our own ----

def accept_for(key: str) -> str:
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


@contextlib.asynccontextmanager
async def raw_server(answer: bytes, close: bool = False):
    """Answers every upgrade request with `answer` ("{accept}" becomes the right accept value),
    then keeps the connection open (or closes it). Yields (port, requests received)."""
    requests = []

    async def handle(reader, writer):
        with contextlib.suppress(Exception):
            request = (await reader.readuntil(b"\r\n\r\n")).decode()
            requests.append(request)
            key = next(line.split(": ", 1)[1] for line in request.split("\r\n") if line.startswith("Sec-WebSocket-Key:"))
            writer.write(answer.replace(b"{accept}", accept_for(key).encode()))
            await writer.drain()
            if not close:
                await reader.read()  # until the client goes
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    try:
        yield server.sockets[0].getsockname()[1], requests
    finally:
        server.close()


OK = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n"
DEFLATE = OK + b"Sec-WebSocket-Extensions: permessage-deflate\r\n"


def deflated(data: bytes) -> bytes:
    d = zlib.compressobj(wbits=-15)
    return (d.compress(data) + d.flush(zlib.Z_SYNC_FLUSH))[:-4]


HANDSHAKE_ANSWERS = [
    ("closes", b"", True, "connection closed during the handshake"),
    ("status 200", b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", False, "HTTP error: 200"),
    ("status 426", b"HTTP/1.1 426 Upgrade Required\r\n\r\n", False, "HTTP error: 426"),
    ("no upgrade", b"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", False,
     "handshake response has no 'Upgrade: websocket'"),
    ("upgrade of another kind", b"HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", False,
     "handshake response has no 'Upgrade: websocket'"),
    ("wrong accept", b"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAA\r\n\r\n", False,
     "handshake response has a wrong Sec-WebSocket-Accept"),
    ("no accept", b"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n", False,
     "handshake response has a wrong Sec-WebSocket-Accept"),
    ("too large", b"HTTP/1.1 101 OK\r\nX-Pad: " + b"p" * 16400, False, "handshake response is too large"),
    ("not UTF-8", b"HTTP/1.1 101 OK\r\nX: \xff\r\n\r\n", False, "handshake response is not UTF-8"),
    ("closes mid-answer", b"HTTP/1.1 101 Switching Protocols\r\nUpgr", True, "connection closed during the handshake"),
]


@pytest.mark.parametrize("name, answer, close, inner", HANDSHAKE_ANSWERS, ids=[c[0] for c in HANDSHAKE_ANSWERS])
async def test_handshake_answers(name, answer, close, inner):
    async with raw_server(answer, close) as (port, _):
        async with running(f"ws://127.0.0.1:{port}/", max_retries=1) as r:
            assert await r.lifecycle() == ("disconnected", f"websocket error: {inner}")


FRAMES = [
    ("rsv2", OK, b"\xa1\x00", "server frame has RSV2/RSV3 set"),
    ("rsv3", OK, ws_frame(1, b"x", rsv3=True), "server frame has RSV2/RSV3 set"),
    ("2^63 bytes announced", OK, b"\x81\x7f" + (1 << 63).to_bytes(8, "big"),
     "frame of 9223372036854775808 bytes is too large"),
    ("64 MiB + 1 announced", OK, b"\x81\x7f" + (67108865).to_bytes(8, "big"), "frame of 67108865 bytes is too large"),
    ("opcode 3", OK, ws_frame(3), "unknown opcode 0x3"),
    ("opcode 0xb", OK, ws_frame(0xB), "unknown opcode 0xb"),
    ("ping without FIN", OK, ws_frame(9, b"x", fin=False), "invalid control frame"),
    ("ping of 126 bytes", OK, ws_frame(9, b"x" * 126), "invalid control frame"),
    ("orphan continuation", OK, ws_frame(0, b"x"), "continuation frame without a message"),
    ("overlapping messages", OK, ws_frame(1, b"a", fin=False) + ws_frame(2, b"b"),
     "new message started before the previous one ended"),
    ("compressed without deflate", OK, ws_frame(1, deflated(b"x"), rsv1=True),
     "compressed frame without negotiated permessage-deflate"),
    ("RSV1 on a continuation", DEFLATE, ws_frame(1, b"a", fin=False) + ws_frame(0, b"b", rsv1=True),
     "RSV1 set on a continuation frame"),
    ("corrupt deflate", DEFLATE, ws_frame(1, b"\xff", rsv1=True), "could not inflate a message: invalid block type"),
    ("inflates past 64 MiB", DEFLATE, ws_frame(1, deflated(b"\0" * (67108864 + 1)), rsv1=True),
     "a message inflates to more than 67108864 bytes"),
]


@pytest.mark.parametrize("name, head, frames, inner", FRAMES, ids=[c[0] for c in FRAMES])
async def test_frames_no_correct_server_sends(name, head, frames, inner):
    async with raw_server(head + b"\r\n" + frames) as (port, _):
        async with running(f"ws://127.0.0.1:{port}/", max_retries=1) as r:
            assert await r.lifecycle() == ("connected", None)
            assert await r.lifecycle() == ("disconnected", f"websocket error: {inner}")


async def test_frames_that_came_with_the_answer_are_delivered_first():
    # In the same write as the 101: a text frame, then a binary one whose bad byte arrives
    # replaced (its payload is then no JSON, so the event carries an empty one).
    welcome = ws_frame(1, xt("ev", {"hi": 1}).encode()) + ws_frame(2, b"%xt%ev%1%0%\xff%")
    async with raw_server(OK + b"\r\n" + welcome) as (port, _):
        client = ClientCore(f"ws://127.0.0.1:{port}/", **FAST)
        await client.set_handler_commands(["ev"])  # before run(): the frames come at once
        r = Running(client)
        try:
            assert await r.lifecycle() == ("connected", None)
            assert await asyncio.wait_for(client.recv_event(), WAIT) == event({"hi": 1})
            assert await asyncio.wait_for(client.recv_event(), WAIT) == event({})
        finally:
            await r.stop()


CHROME = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36"
FIREFOX = "Mozilla/5.0 (X11; Linux x86_64; rv:122.0) Gecko/20100101 Firefox/122.0"


@pytest.mark.parametrize("url_path, ua, hints", [
    ("/game/socket?x=1&y=%20#frag", CHROME, [
        'sec-ch-ua: "Not A(Brand";v="99", "Google Chrome";v="121", "Chromium";v="121"',
        "sec-ch-ua-mobile: ?0", 'sec-ch-ua-platform: "Windows"']),
    ("", FIREFOX, []),
    ("/", "curl/8.0", ["sec-ch-ua-mobile: ?0", 'sec-ch-ua-platform: "Windows"']),
])
async def test_the_request_on_the_wire(url_path, ua, hints):
    async with raw_server(OK + b"\r\n") as (port, requests):
        async with running(f"ws://127.0.0.1:{port}{url_path}", user_agent=ua, origin="https://play.example") as r:
            assert await r.lifecycle() == ("connected", None)
        target = url_path.split("#")[0] or "/"
        lines = requests[0].split("\r\n")
        key = lines[-4].removeprefix("Sec-WebSocket-Key: ")
        assert len(base64.b64decode(key)) == 16
        assert lines == [
            f"GET {target} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: Upgrade", "Pragma: no-cache",
            "Cache-Control: no-cache", f"User-Agent: {ua}", "Upgrade: websocket", "Origin: https://play.example",
            "Sec-WebSocket-Version: 13", "Accept-Encoding: gzip, deflate, br", "Accept-Language: en-US,en;q=0.9",
            *hints, "Sec-Fetch-Dest: empty", "Sec-Fetch-Mode: websocket", "Sec-Fetch-Site: same-site",
            f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
            "", ""]


# ---- TLS game servers the built-in roots cannot vouch for ----

@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1_1 is deprecated:DeprecationWarning")
@pytest.mark.parametrize("kind", list(HANDSHAKE_FAILURES))
async def test_secure_game_server_handshake_failures(kind):
    expected = f"TLS error: TLS handshake with the game server failed: {HANDSHAKE_FAILURES[kind]}"
    with tls_server(failing_context(kind)) as port:
        for url in (f"wss://localhost:{port}/", f"https://127.0.0.1:{port}/game"):
            async with running(url, max_retries=1) as r:
                assert await r.lifecycle() == ("disconnected", expected)


# ---- TLS game servers trusted through tls_ca_pem ----

def pem_texts(ca: trustme.CA) -> dict[str, str]:
    """`ca`'s certificate alone, and among other certificates with text between the blocks, as a
    bundle file holds them."""
    own = ca.cert_pem.bytes().decode()
    other = trustme.CA().cert_pem.bytes().decode()
    return {"alone": own, "in a bundle": f"# Other CA\n{other}\n# Test CA\n{own}"}


@pytest.mark.parametrize("bundle", ["alone", "in a bundle"])
async def test_a_ca_given_as_pem_text_is_trusted_beside_the_builtin_roots(bundle):
    ca = trustme.CA()
    async with GameServer(["ws"], ssl=server_context(ca)) as server:
        for url in (f"wss://localhost:{server.ws_port}/", f"https://127.0.0.1:{server.ws_port}/game"):
            # The built-in roots alone refuse the server's certificate...
            async with running(url, max_retries=1) as r:
                assert await r.lifecycle() == (
                    "disconnected",
                    f"TLS error: TLS handshake with the game server failed: {HANDSHAKE_FAILURES['unknown issuer']}")
            # ...and with its CA given, the client connects and talks.
            async with ClientCore(url, tls_ca_pem=pem_texts(ca)[bundle], connection_delay=0.01) as client:
                await barrier(client, await server.accept())
