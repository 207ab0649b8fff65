"""Proxy tunnels end to end: RPCs over both transports through real proxies (pproxy, started
per test: HTTP CONNECT and SOCKS5, with and without authentication), the texts of
their refusals, TLS to HTTPS proxies that cannot be trusted (the built-in roots only), and a
small proxy of our own for the answers no real proxy gives."""

import asyncio
import contextlib
import re
import struct
import sys

import pytest

from client_harness import refused_port, running
from conftest import peer_options
from gamepeer import WAIT, GameServer, tcp_url, ws_url
from tls_peers import HANDSHAKE_FAILURES, failing_context, tls_server

PASSWORD = "s3cret-pw"


@contextlib.asynccontextmanager
async def pproxy(listen: str, auth: str | None = None):
    """A pproxy process listening on 127.0.0.1 (`listen`: "http" or "socks5"); yields its port."""
    uri = f"{listen}://127.0.0.1:0" + (f"#{auth}" if auth else "")
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-u", "-m", "pproxy", "-l", uri,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
    try:
        port = None
        while port is None:
            line = await asyncio.wait_for(proc.stdout.readline(), WAIT)
            if not line:
                raise RuntimeError("pproxy ended before serving")
            m = re.search(rb"127\.0\.0\.1:(\d+)", line)
            port = int(m.group(1)) if m else None
        yield port
    finally:
        proc.terminate()
        await asyncio.wait_for(proc.wait(), WAIT)


async def first_notice(url: str, proxy: str):
    """The notice that ends the first connection attempt through `proxy`."""
    async with running(url, proxy=proxy, max_retries=1) as r:
        return await r.lifecycle()


def target_url(server: GameServer, transport: str = "tcp") -> str:
    # A host name, not an address: the proxy (HTTP CONNECT, or SOCKS5 for every SOCKS scheme)
    # is the one that resolves it.
    return tcp_url(server.port, "localhost") if transport == "tcp" else ws_url(server.ws_port, "localhost")


@pytest.mark.parametrize("listen, scheme, auth", [
    ("http", "", None),  # "127.0.0.1:port" alone means an HTTP proxy
    ("http", "http://", None),
    ("http", "http://", f"user:{PASSWORD}"),
    ("socks5", "socks5://", None),
    ("socks5", "socks5h://", None),
    ("socks5", "socks://", None),
    ("socks5", "socks5://", f"user:{PASSWORD}"),
])
async def test_rpc_through_a_real_proxy(listen, scheme, auth, transport):
    async with GameServer(**peer_options(transport)) as server, pproxy(listen, auth) as port:
        server.on("ping", value={"pong": [1, 2]})
        proxy = f"  {scheme}{auth + '@' if auth else ''}127.0.0.1:{port}\t"
        async with running(target_url(server, transport), proxy=proxy) as r:
            assert await r.lifecycle() == ("connected", None)
            assert await asyncio.wait_for(r.client.send_rpc("ping", {"n": 1}), WAIT) == {"pong": [1, 2]}
            assert (await server.wait_for_request("ping")).payload == {"n": 1}


@pytest.mark.parametrize("listen, proxy, reason", [
    ("http", "http://127.0.0.1:{port}", "proxy connection failed: The HTTP code is not equal 200: 407"),
    ("http", "http://user:wrong@127.0.0.1:{port}", "proxy connection failed: The HTTP code is not equal 200: 407"),
    # This proxy hangs up on a wrong or missing SOCKS password instead of answering.
    ("socks5", "socks5://user:wrong@127.0.0.1:{port}", "proxy connection failed: IO error: unexpected end of file"),
    ("socks5", "socks5://127.0.0.1:{port}", "proxy connection failed: IO error: unexpected end of file"),
    ("socks5", "socks5://user@127.0.0.1:{port}",
     "proxy connection failed: Invalid auth values: password length should between 1 to 255"),
])
async def test_real_proxies_refusing_credentials(listen, proxy, reason):
    async with GameServer() as server, pproxy(listen, f"user:{PASSWORD}") as port:
        assert await first_notice(target_url(server), proxy.format(port=port)) == ("disconnected", reason)
        assert not server.connections


@pytest.mark.parametrize("proxy, reason", [
    ("ftp://127.0.0.1:21", "unsupported proxy scheme: ftp"),
    ("socks4://127.0.0.1:1080", "unsupported proxy scheme: socks4"),
    ("127.0.0.1:notaport", "invalid proxy: 127.0.0.1:notaport: invalid port number"),
    (f"http://user:{PASSWORD}@127.0.0.1:99999", "invalid proxy: http://user:***@127.0.0.1:99999: invalid port number"),
    (f"user:{PASSWORD}@:3128", "invalid proxy: user:***@:3128: empty host"),
    ("socks5://", "invalid proxy: proxy has no host: socks5://"),
])
async def test_unusable_proxy_texts(proxy, reason):
    assert await first_notice(tcp_url(1), proxy) == ("disconnected", reason)


async def test_unreachable_proxies():
    with refused_port() as port:
        for proxy, prefix in [(f"http://127.0.0.1:{port}", "I/O error: "),
                              (f"https://127.0.0.1:{port}", "I/O error: "),
                              (f"socks5://127.0.0.1:{port}", "proxy connection failed: Proxy server unreachable")]:
            kind, reason = await first_notice(tcp_url(1), proxy)
            assert kind == "disconnected" and reason.startswith(prefix), reason


# ---- a proxy of our own, for answers no real proxy gives ----

@contextlib.asynccontextmanager
async def scripted_proxy(answer):
    """A proxy on 127.0.0.1 whose every connection is handled by `answer(reader, writer)`."""
    async def handle(reader, writer):
        with contextlib.suppress(Exception):
            await answer(reader, writer)
        writer.close()
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    try:
        yield server.sockets[0].getsockname()[1]
    finally:
        server.close()


def http_answer(response: bytes):
    async def answer(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        writer.write(response)
        await writer.drain()
    return answer


@pytest.mark.parametrize("response, inner", [
    (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"q\"\r\n\r\n",
     "The HTTP code is not equal 200: 407"),
    (b"HTTP/1.1 503 Service Unavailable\r\n\r\n", "The HTTP code is not equal 200: 503"),
    (b"HTTP/1.1\r\n\r\n", "No HTTP code was found in the response"),
    (b"SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP parse error: invalid HTTP version"),
    (b"HTTP/1.1 2x0 OK\r\n\r\n", "HTTP parse error: invalid status code"),
    (b"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "HTTP parse error: invalid header name"),
    (b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(17)) + b"\r\n",
     "HTTP parse error: too many headers"),
    (b"HTTP/1.1 200 OK\r\nX-Pad: " + b"p" * 5000 + b"\r\n\r\n",
     "The maximum response header length is exceeded: 4096"),
    (b"HTTP/1.1 200 OK\r\n", "The end of file is reached"),
])
async def test_http_connect_answers(response, inner):
    async with scripted_proxy(http_answer(response)) as port:
        assert await first_notice(tcp_url(1), f"127.0.0.1:{port}") == (
            "disconnected", f"proxy connection failed: {inner}")


def socks_answer(method: bytes, reply: bytes):
    async def answer(reader, writer):
        n = (await reader.readexactly(2))[1]
        await reader.readexactly(n)
        writer.write(method)
        await writer.drain()
        head = await reader.readexactly(4)
        atyp = head[3]
        size = {1: 4, 4: 16}.get(atyp) or (await reader.readexactly(1))[0]
        await reader.readexactly(size + 2)
        writer.write(reply)
        await writer.drain()
    return answer


def reply(code: int, rsv: int = 0, atyp: int = 1) -> bytes:
    return bytes([5, code, rsv, atyp, 127, 0, 0, 1]) + struct.pack(">H", 80)


@pytest.mark.parametrize("method, answer, inner", [
    (b"\x05\x00", reply(1), "General SOCKS server failure"),
    (b"\x05\x00", reply(2), "Connection not allowed by ruleset"),
    (b"\x05\x00", reply(3), "Network unreachable"),
    (b"\x05\x00", reply(4), "Host unreachable"),
    (b"\x05\x00", reply(5), "Connection refused"),
    (b"\x05\x00", reply(6), "TTL expired"),
    (b"\x05\x00", reply(7), "Command not supported"),
    (b"\x05\x00", reply(8), "Address type not supported"),
    (b"\x05\x00", reply(9), "Unknown error"),
    (b"\x05\x00", reply(0, rsv=1), "Invalid reserved byte"),
    (b"\x05\x00", reply(0, atyp=7), "Unknown address type"),
    (b"\x05\x00", b"\x04\x00", "Invalid response version"),
    (b"\x05\x00", reply(0)[:6], "IO error: unexpected end of file"),
    (b"\x04\x00", b"", "Invalid response version"),
    (b"\x05\x02", b"", "Authorization required"),
    (b"\x05\xff", b"", "No acceptable auth methods"),
    (b"\x05\x01", b"", "Unknown auth method"),
])
async def test_socks5_answers(method, answer, inner):
    async with scripted_proxy(socks_answer(method, answer)) as port:
        assert await first_notice(tcp_url(1), f"socks5h://127.0.0.1:{port}") == (
            "disconnected", f"proxy connection failed: {inner}")


def socks_password_answer(answer_bytes: bytes):
    async def answer(reader, writer):
        n = (await reader.readexactly(2))[1]
        await reader.readexactly(n)
        writer.write(b"\x05\x02")
        await writer.drain()
        await reader.readexactly(1)
        await reader.readexactly((await reader.readexactly(1))[0])
        await reader.readexactly((await reader.readexactly(1))[0])
        writer.write(answer_bytes)
        await writer.drain()
    return answer


@pytest.mark.parametrize("answer, inner", [
    (b"\x01\x01", "Password auth failure, code: 1"),
    (b"\x01\xff", "Password auth failure, code: 255"),
    (b"\x05\x00", "Invalid response version"),
])
async def test_socks5_password_answers(answer, inner):
    async with scripted_proxy(socks_password_answer(answer)) as port:
        assert await first_notice(tcp_url(1), f"socks5://user:{PASSWORD}@127.0.0.1:{port}") == (
            "disconnected", f"proxy connection failed: {inner}")


# ---- HTTPS proxies: TLS that the built-in roots cannot vouch for ----

@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1_1 is deprecated:DeprecationWarning")
@pytest.mark.parametrize("kind", list(HANDSHAKE_FAILURES))
async def test_https_proxy_handshake_failures(kind):
    expected = f"TLS error: TLS handshake with proxy failed: {HANDSHAKE_FAILURES[kind]}"
    with tls_server(failing_context(kind)) as port:
        for host in ("localhost", "127.0.0.1"):
            assert await first_notice(tcp_url(1), f"https://user:{PASSWORD}@{host}:{port}") == ("disconnected", expected)
