"""Proxy tunnels end to end: RPCs over both transports through real proxies (pproxy, started
per test: HTTP CONNECT and SOCKS5, with and without authentication), the texts of
their refusals, TLS to HTTPS proxies that cannot be trusted (the built-in roots only), and a
small proxy of our own for the answers no real proxy gives."""

import asyncio
import base64
import contextlib
import re
import struct
import sys

import pytest
import trustme

from client_harness import refused_port, running
from conftest import peer_options
from gamepeer import WAIT, GameServer, tcp_url, ws_url
from quvo_client_linux import ClientCore
from tls_peers import HANDSHAKE_FAILURES, failing_context, tls_server

PASSWORD = "s3cret-pw"


@contextlib.asynccontextmanager
async def pproxy(listen: str, auth: str | None = None, ssl_file: str | None = None):
    """A pproxy process listening on 127.0.0.1 (`listen`: "http", "http+ssl" with `ssl_file`, its
    certificate chain and key, or "socks5"); yields its port."""
    uri = f"{listen}://127.0.0.1:0" + (f"#{auth}" if auth else "")
    # pproxy switches to uvloop when it can import it, and fails with the uvloop of the suite.
    start = "import runpy, sys; sys.modules['uvloop'] = None; runpy.run_module('pproxy', run_name='__main__')"
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-u", "-c", start, "-l", uri, *(["--ssl", ssl_file] if ssl_file else []),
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
    """The notice that ends the first connection attempt through `proxy` (a proxy setting that
    cannot work also ends the run, with the same text)."""
    client = ClientCore(url, proxy=proxy, max_retries=1, connection_delay=0.01)
    runner = asyncio.ensure_future(client.run())
    try:
        return await asyncio.wait_for(client.recv_lifecycle(), WAIT)
    finally:
        await client.shutdown()
        with contextlib.suppress(ValueError):
            await asyncio.wait_for(runner, WAIT)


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


# Passwords are written as the proxy expects them: URL delimiters and "@" are theirs to hold.
DELIMITER_PASSWORDS = ["pa/ss", "pa?ss", "pa#ss", "pa\\ss", "p@ss", "/?#\\@:x"]


@pytest.mark.parametrize("password", DELIMITER_PASSWORDS)
@pytest.mark.parametrize("listen, scheme", [
    ("http", ""), ("http", "http://"), ("socks5", "socks://"), ("socks5", "socks5://"), ("socks5", "socks5h://"),
])
async def test_passwords_holding_url_delimiters_reach_a_real_proxy(listen, scheme, password):
    async with GameServer() as server, pproxy(listen, f"user:{password}") as port:
        server.on("ping", value={"pong": 1})
        async with running(target_url(server), proxy=f"{scheme}user:{password}@127.0.0.1:{port}") as r:
            assert await r.lifecycle() == ("connected", None)
            assert await asyncio.wait_for(r.client.send_rpc("ping"), WAIT) == {"pong": 1}


SCHEMES = ["", "http://", "https://", "socks://", "socks5://", "socks5h://"]


@pytest.mark.parametrize("password", [*DELIMITER_PASSWORDS, "pa://ss", "\u00e9t\u00e9", PASSWORD])
@pytest.mark.parametrize("scheme", SCHEMES)
async def test_no_notice_shows_any_part_of_a_password(scheme, password):
    """Every way a proxy text can fail, for every scheme: the notice shows the text with the
    password as ***, or no text at all."""
    with refused_port() as port:
        texts = {
            f"{scheme}user:{password}@127.0.0.1:99999": f"invalid proxy: {scheme}user:***@127.0.0.1:99999: "
                                                          "invalid port number",
            f"{scheme}user:{password}@": f"invalid proxy: {scheme}user:***@: empty host",
            f"{scheme}user:{password}@[::1": f"invalid proxy: {scheme}user:***@[::1: invalid IPv6 address",
            f"{scheme}user:{password}@127.0.0.1:{port}": None,  # refused: the reason is the system's
        }
        for text, expected in texts.items():
            kind, reason = await first_notice(tcp_url(1), text)
            assert kind == "disconnected"
            if expected is not None:
                assert reason == expected
            assert password not in reason.replace(f"{scheme}user:***@", ""), reason


async def test_a_password_reaches_a_proxy_that_refuses_it_and_is_not_shown():
    # A proxy of our own that records what it was given and refuses: the password arrives as
    # written, and the refusal's notice does not show it.
    got = []

    async def http_refusal(reader, writer):
        head = (await reader.readuntil(b"\r\n\r\n")).decode()
        got.append(next(base64.b64decode(line.split()[-1]).decode() for line in head.split("\r\n")
                        if line.lower().startswith("proxy-authorization:")))
        writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
        await writer.drain()

    for scheme, answer, inner in [("http://", http_refusal, "The HTTP code is not equal 200: 407"),
                                  ("socks5h://", socks_password_answer(b"\x01\x01", got),
                                   "Password auth failure, code: 1")]:
        for password in DELIMITER_PASSWORDS:
            got.clear()
            async with scripted_proxy(answer) as port:
                notice = await first_notice(tcp_url(1), f"{scheme}user:{password}@127.0.0.1:{port}")
            assert notice == ("disconnected", f"proxy connection failed: {inner}")
            assert got == [f"user:{password}"]


def test_a_password_with_a_lone_surrogate_is_hidden_in_the_encoding_error():
    for proxy, shown in [("http://user:p\udcffw@127.0.0.1:3128", "http://user:***@127.0.0.1:3128"),
                         ("user:s3cret@pro\udcffxy:3128", "user:***@pro\udcffxy:3128")]:
        with pytest.raises(UnicodeEncodeError) as info:
            ClientCore(tcp_url(1), proxy=proxy)
        error = info.value
        assert error.object == shown
        for text in (str(error), repr(error), *getattr(error, "__notes__", [])):
            assert "p\udcffw" not in text and "\\udcffw" not in text and "s3cret" not in text, text
        assert "while processing 'proxy'" in error.__notes__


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


def socks_password_answer(answer_bytes: bytes, got: list[str] | None = None):
    """Asks for a password and answers it with `answer_bytes`; `got` collects "user:password"."""
    async def answer(reader, writer):
        n = (await reader.readexactly(2))[1]
        await reader.readexactly(n)
        writer.write(b"\x05\x02")
        await writer.drain()
        await reader.readexactly(1)
        user = await reader.readexactly((await reader.readexactly(1))[0])
        password = await reader.readexactly((await reader.readexactly(1))[0])
        if got is not None:
            got.append(f"{user.decode()}:{password.decode()}")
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


# ---- HTTPS proxies: TLS that the built-in roots cannot vouch for, unless told ----

async def test_https_proxy_trusted_through_tls_ca_pem(transport, tmp_path):
    ca = trustme.CA()
    chain = tmp_path / "proxy.pem"
    ca.issue_cert("127.0.0.1", "localhost").private_key_and_cert_chain_pem.write_to_path(str(chain))
    async with GameServer(**peer_options(transport)) as server, pproxy("http+ssl", None, str(chain)) as port:
        server.on("ping", value={"pong": 1})
        proxy = f"https://localhost:{port}"
        assert (await first_notice(target_url(server, transport), proxy))[1].startswith(
            "TLS error: TLS handshake with proxy failed: certificate verify failed")
        async with ClientCore(target_url(server, transport), proxy=proxy, tls_ca_pem=ca.cert_pem.bytes().decode(),
                              connection_delay=0.01) as client:
            assert await asyncio.wait_for(client.send_rpc("ping"), WAIT) == {"pong": 1}


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1_1 is deprecated:DeprecationWarning")
@pytest.mark.parametrize("kind", list(HANDSHAKE_FAILURES))
async def test_https_proxy_handshake_failures(kind):
    expected = f"TLS error: TLS handshake with proxy failed: {HANDSHAKE_FAILURES[kind]}"
    with tls_server(failing_context(kind)) as port:
        for host in ("localhost", "127.0.0.1"):
            assert await first_notice(tcp_url(1), f"https://user:{PASSWORD}@{host}:{port}") == ("disconnected", expected)
