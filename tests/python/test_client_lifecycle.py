"""run() end to end: lifecycle notices, reconnecting and retry budgets, stopping in every
state, the local proxy URL, and the transport errors that end a session."""

import asyncio
import math
import re
import socket
import time

import pytest

from client_harness import WAIT, Running, barrier, refused_port, running, session, stalled_port, url_of
from conftest import peer_options
from gamepeer import GameServer, tcp_url
from quvo_client_linux import ClientCore


async def no_notice(r: Running, within: float = 0.2) -> None:
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(r.client.recv_lifecycle(), within)


@pytest.mark.parametrize("max_retries, attempts", [(3, 3), (1, 1), (0, 1)])
async def test_refused_connections_use_up_the_retry_budget(transport, max_retries, attempts):
    with refused_port() as port:
        async with running(url_of(transport, port), max_retries=max_retries) as r:
            for _ in range(attempts):
                kind, reason = await r.lifecycle()
                assert kind == "disconnected" and reason.startswith("I/O error: "), reason
            assert await r.lifecycle() == ("stopped", None)
            assert await asyncio.wait_for(r.task, WAIT) is None
            assert not r.client.connected
            await no_notice(r)


@pytest.mark.parametrize("url, proxy, exc, message", [
    ("x7q-", None, RuntimeError, "URL parse error: relative URL without a base"),
    ("data:x7q-", None, ValueError, "URL has no host: data:x7q-"),
    ("ws://", None, RuntimeError, "URL parse error: empty host"),
    ("ws//host", None, RuntimeError, "URL parse error: relative URL without a base"),
    ("file:///x", None, ConnectionError, "websocket error: unsupported URL scheme: file"),
    ("ws://127.0.0.1:1/", "ftp://127.0.0.1:21", ValueError, "unsupported proxy scheme: ftp"),
    ("ws://127.0.0.1:1/", "http://user:pa/ss@127.0.0.1:x", ValueError,
     "invalid proxy: http://user:***@127.0.0.1:x: invalid port number"),
])
async def test_settings_that_can_never_work_end_the_run(url, proxy, exc, message):
    # With the default back-off a retry would come only seconds later: the run ends at once.
    client = ClientCore(url, proxy=proxy)
    runner = asyncio.ensure_future(client.run())
    notices = [await asyncio.wait_for(client.recv_lifecycle(), WAIT) for _ in range(2)]
    assert notices == [("disconnected", message), ("stopped", None)]
    with pytest.raises(exc) as info:
        await asyncio.wait_for(runner, WAIT)
    assert info.value.args == (message,)
    assert not client.connected


async def test_server_close_reconnects_and_connected_follows_the_session(server):
    async with session(server) as (r, conn):
        assert r.client.connected
        await conn.close()
        again = await server.accept()
        assert await r.lifecycle() == ("disconnected", "connection closed")
        assert await r.lifecycle() == ("connected", None)
        assert r.client.connected
        await barrier(r.client, again)
        assert await r.stop() is None
        assert await r.lifecycle() == ("disconnected", "connection closed")
        assert await r.lifecycle() == ("stopped", None)
        assert not r.client.connected
        assert await again.at_eof()  # shut down in an orderly way


@pytest.mark.parametrize("failed, next_notice", [(False, ("connected", None)), (True, ("stopped", None))])
async def test_disconnect_session_counts_only_failed_ends(server, failed, next_notice):
    # With a budget of one and a long stable_after, only a failed end spends the budget.
    async with session(server, max_retries=1, stable_after=60.0) as (r, conn):
        await r.client.disconnect_session(failed)
        assert await conn.at_eof()
        assert await r.lifecycle() == ("disconnected", "connection closed")
        assert await r.lifecycle() == next_notice
        if failed:
            assert await asyncio.wait_for(r.task, WAIT) is None
        else:
            await barrier(r.client, await server.accept())


async def test_stable_sessions_reset_the_budget(server):
    async with session(server, max_retries=1, stable_after=0.0) as (r, conn):
        for _ in range(3):
            await r.client.disconnect_session(True)
            assert await r.lifecycle() == ("disconnected", "connection closed")
            assert await r.lifecycle() == ("connected", None)
            conn = await server.accept()


async def test_requests_made_while_no_session_runs_are_discarded(server):
    client = ClientCore(server.url, connection_delay=0.01, max_retries=5)
    for _ in range(17):  # one more than the channel holds: the extra one is dropped silently
        await client.disconnect_session()
    await client.shutdown()  # nobody observes the stop yet: it changes nothing lasting
    r = Running(client)
    try:
        conn = await server.accept()
        assert await r.lifecycle() == ("connected", None)
        await barrier(client, conn)
        await no_notice(r)
        assert client.connected
    finally:
        assert await r.stop() is None


async def test_shutdown_during_backoff_ends_at_once():
    with refused_port() as port:
        async with running(tcp_url(port), connection_delay=30.0, max_retries=5) as r:
            assert (await r.lifecycle())[0] == "disconnected"
            t0 = time.monotonic()
            assert await r.stop() is None
            assert time.monotonic() - t0 < 1.0
            assert await r.lifecycle() == ("stopped", None)


async def test_shutdown_during_a_hanging_connect_ends_at_once(transport):
    with stalled_port() as port:
        async with running(url_of(transport, port), connection_delay=30.0) as r:
            await no_notice(r, 0.3)  # still connecting
            t0 = time.monotonic()
            assert await r.stop() is None
            assert time.monotonic() - t0 < 1.0
            assert await r.lifecycle() == ("stopped", None)


async def test_connect_timeout_bounds_each_attempt(transport):
    with stalled_port() as port:
        async with running(url_of(transport, port), connect_timeout=0.25, max_retries=2) as r:
            t0 = time.monotonic()
            for _ in range(2):
                notice = await r.lifecycle()
                assert notice == ("disconnected", "I/O error: connection attempt timed out after 0.25 s"), notice
            assert await r.lifecycle() == ("stopped", None)
            assert time.monotonic() - t0 >= 0.5


@pytest.mark.parametrize("delay, max_delay", [(1e300, math.inf), (math.inf, math.inf), (1e-9, math.inf)])
async def test_enormous_delays_never_overflow(delay, max_delay):
    with refused_port() as port:
        async with running(tcp_url(port), connection_delay=delay, connection_max_delay=max_delay,
                           max_retries=3) as r:
            assert (await r.lifecycle())[0] == "disconnected"
            if delay < 1:
                # Growing from a nanosecond stays tiny here, but every wait is at least 1 ms.
                assert (await r.lifecycle())[0] == "disconnected"
                assert (await r.lifecycle())[0] == "disconnected"
                assert await r.lifecycle() == ("stopped", None)
            else:
                await no_notice(r)
                assert await r.stop() is None
                assert await r.lifecycle() == ("stopped", None)


async def test_run_twice_is_refused_and_the_first_keeps_running(server):
    async with session(server) as (r, conn):
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(r.client.run(), WAIT)
        assert info.value.args == ("client already running",)
        assert r.client.connected and not r.task.done()
        await barrier(r.client, conn)
        await no_notice(r)


async def test_run_after_shutdown_stops_at_once_without_connecting(server):
    async with running(server.url) as r:
        await server.accept()
        assert await r.lifecycle() == ("connected", None)
        assert await r.stop() is None
        assert [await r.lifecycle(), await r.lifecycle()] == [("disconnected", "connection closed"), ("stopped", None)]
        assert await asyncio.wait_for(r.client.run(), WAIT) is None
        assert await r.lifecycle() == ("stopped", None)
        await asyncio.sleep(0.1)
        assert server.pending_accepts() == 0


async def test_cancelled_run_releases_the_client(server):
    client = ClientCore(server.url, connection_delay=0.01)
    task = asyncio.ensure_future(client.run())
    conn = await server.accept()
    assert await asyncio.wait_for(client.recv_lifecycle(), WAIT) == ("connected", None)
    task.cancel()
    assert await conn.at_eof()
    deadline = time.monotonic() + WAIT
    while client.connected and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert not client.connected
    r = Running(client)  # running again is allowed: the guard released the client
    await server.accept()
    assert await r.lifecycle() == ("connected", None)
    assert await r.stop() is None


async def test_ws_proxy_url_lives_while_run_is_active():
    client = ClientCore("tcp://127.0.0.1:1/x7q-", ws_proxy=True, ws_proxy_port=0, connection_delay=10.0)
    token = client.ws_proxy_token
    assert client.ws_proxy_url is None
    r = Running(client)
    assert (await r.lifecycle())[0] == "disconnected"
    m = re.fullmatch(r"ws://127\.0\.0\.1:(\d+)/\?token=(.*)", client.ws_proxy_url or "")
    assert m and m.group(2) == token and 0 < int(m.group(1)) < 65536
    with socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=WAIT):
        pass  # the listener accepts
    assert await r.stop() is None
    assert client.ws_proxy_url is None


async def test_ws_proxy_port_in_use_fails_run():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        client = ClientCore("tcp://127.0.0.1:1/x7q-", ws_proxy=True, ws_proxy_port=port)
        with pytest.raises(ConnectionError) as info:
            await asyncio.wait_for(client.run(), WAIT)
        assert info.value.args[0].startswith("I/O error: ")
        assert client.ws_proxy_url is None
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.recv_lifecycle(), 0.1)  # no notice for a bind failure


@pytest.mark.parametrize(
    "data, reason",
    [
        (b"ab\xffcd\0", "invalid UTF-8 packet: invalid utf-8 sequence of 1 bytes from index 2"),
        (b"ok\0\xc3\x28\0", "invalid UTF-8 packet: invalid utf-8 sequence of 1 bytes from index 0"),
        (b"abc\xe2\x82\0", "invalid UTF-8 packet: incomplete utf-8 byte sequence from index 3"),
        (b"\xed\xa0\x80\0", "invalid UTF-8 packet: invalid utf-8 sequence of 1 bytes from index 0"),
        (b"abc", "TCP connection closed with an incomplete packet"),
        (b"", "connection closed"),
    ],
)
async def test_plain_tcp_framing_errors_end_the_session_with_their_text(data, reason):
    async with GameServer(["tcp"]) as server, session(server) as (r, conn):
        await conn.send_bytes(data)
        await conn.close()
        assert await r.lifecycle() == ("disconnected", reason)
        assert await r.lifecycle() == ("connected", None)  # and it reconnects
        await server.accept()


ENDLESS_MESSAGE_SCRIPT = """
import asyncio, resource, socket, threading, quvo_client_linux as q
lst = socket.create_server(("127.0.0.1", 0))
def serve():
    conn, _ = lst.accept()
    chunk = b"x" * (1 << 20)
    try:
        for _ in range(200):  # 200 MB and never a terminator
            conn.sendall(chunk)
    except OSError:
        pass
    conn.close()
threading.Thread(target=serve, daemon=True).start()
async def main():
    c = q.ClientCore(f"tcp://127.0.0.1:{lst.getsockname()[1]}/x7q-", max_retries=0)
    task = asyncio.ensure_future(c.run())
    print(await c.recv_lifecycle())
    print(await c.recv_lifecycle())
    await c.shutdown()
    await task
asyncio.run(main())
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
"""


def test_endless_tcp_message_ends_the_session_at_the_ceiling(script):
    # In a child: a client that grew without bound would take the test run down with it.
    r = script(ENDLESS_MESSAGE_SCRIPT, timeout=60)
    assert r.returncode == 0, r.stderr
    connected, disconnected, peak_mib = r.stdout.split("\n")[:3]
    assert connected == "('connected', None)"
    assert disconnected == "('disconnected', 'TCP message larger than 67108864 bytes')"
    assert int(peak_mib) < 400  # the ceiling and one doubling, not the 200 MB sent


async def test_send_between_sessions_is_not_connected():
    with refused_port() as port:
        async with running(tcp_url(port), connection_delay=30.0) as r:
            assert (await r.lifecycle())[0] == "disconnected"
            with pytest.raises(ConnectionError) as info:
                await asyncio.wait_for(r.client.send("x"), WAIT)
            assert info.value.args == ("client is not connected",)


async def test_no_retry_budget_stops_after_any_session_end(server):
    async with session(server, max_retries=0) as (r, conn):
        await r.client.disconnect_session(False)  # a clean end, yet nothing is left to spend
        assert await r.lifecycle() == ("disconnected", "connection closed")
        assert await r.lifecycle() == ("stopped", None)
        assert await asyncio.wait_for(r.task, WAIT) is None


async def test_queued_items_outlive_the_run(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        first_raw = r.client.recv_raw()
        await conn.send("%xt%abc%1%0%1%", "%xt%abc%1%0%2%")
        assert await asyncio.wait_for(first_raw, WAIT) == "%xt%abc%1%0%1%"
        await barrier(r.client, conn)
        assert await r.stop() is None
    assert [(await asyncio.wait_for(r.client.recv_event(), WAIT))[4] for _ in range(2)] == [1, 2]
    assert await asyncio.wait_for(r.client.recv_raw(), WAIT) == "%xt%abc%1%0%2%"
    assert [await r.lifecycle(), await r.lifecycle()] == [("disconnected", "connection closed"), ("stopped", None)]


# --- async with ---------------------------------------------------------------------------------

async def test_async_with_runs_the_client_for_the_block(server):
    client = ClientCore(server.url, connection_delay=0.01)
    async with client as entered:
        # Entered once connected, with that notice still queued for the script.
        assert entered is client and client.connected
        conn = await server.accept()
        assert await asyncio.wait_for(client.recv_lifecycle(), WAIT) == ("connected", None)
        assert "running=True connected=True" in repr(client)
        with pytest.raises(RuntimeError, match="^client already running$"):
            async with client:
                pass
        await barrier(client, conn)
    # The exit stopped the run and waited for it.
    assert [await asyncio.wait_for(client.recv_lifecycle(), WAIT) for _ in range(2)] == [
        ("disconnected", "connection closed"), ("stopped", None)]
    assert "running=False connected=False" in repr(client)


async def test_async_with_that_cannot_connect_raises_why(transport):
    # A setting that can never work raises what run() raises; a budget that runs out names the
    # attempts and the last failure. Either way the notices stay queued and the block never runs.
    with refused_port() as port:
        cases = [
            (ClientCore("ws//host"), RuntimeError, "UrlParse", "URL parse error: relative URL without a base", 1),
            (ClientCore(url_of(transport, port), max_retries=2, connection_delay=0.01), ConnectionError,
             "RetriesExhausted", "gave up after 2 attempts: I/O error: Connection refused", 2),
        ]
        for client, exc, kind, message, disconnects in cases:
            with pytest.raises(exc) as info:
                async with client:
                    pytest.fail("the block ran")
            assert (info.value.kind, info.value.args) == (kind, (message,))
            notices = [await asyncio.wait_for(client.recv_lifecycle(), WAIT) for _ in range(disconnects + 1)]
            assert [n[0] for n in notices] == ["disconnected"] * disconnects + ["stopped"]
            assert not client.connected and "running=False" in repr(client)


@pytest.mark.parametrize("block_raises", [False, True])
async def test_a_budget_spent_inside_the_block_is_raised_on_exit_unless_the_block_raised(transport, block_raises):
    async with GameServer(**peer_options(transport)) as server:
        with pytest.raises(LookupError if block_raises else ConnectionError) as info:
            async with ClientCore(server.url, max_retries=2, connection_delay=0.01) as client:
                await server.accept()
                await server.stop()  # gone: its connection ends, and the one retry left is refused
                kinds = [(await asyncio.wait_for(client.recv_lifecycle(), WAIT))[0] for _ in range(4)]
                assert kinds == ["connected", "disconnected", "disconnected", "stopped"]
                if block_raises:
                    raise LookupError
    if not block_raises:
        assert (info.value.kind, info.value.args) == (
            "RetriesExhausted", ("gave up after 2 attempts: I/O error: Connection refused",))


async def test_async_with_ends_at_once_when_stopped_before_connecting(transport):
    # A stop while connecting (the entry given up, or shutdown()) ends the run: the entry raises
    # "client stopped", or the time-out around it, and no run is left behind.
    with stalled_port() as port:
        client = ClientCore(url_of(transport, port), connection_delay=0.01)
        entering = client.__aenter__()
        await client.__aexit__(None, None, None)  # before the run has even started on the runtime
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(entering, WAIT)
        assert (info.value.kind, info.value.args) == ("ClientStopped", ("client stopped",))

        client = ClientCore(url_of(transport, port), connection_delay=0.01)
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.3):
                async with client:
                    pytest.fail("the block ran")
        assert await asyncio.wait_for(client.recv_lifecycle(), WAIT) == ("stopped", None)
        deadline = time.monotonic() + WAIT
        while "running=True" in repr(client) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        assert "running=False" in repr(client)


ASYNC_WITH_SCRIPT = """
import asyncio, gc, socket, quvo_client_linux as q

async def attempt(client, block=None):
    try:
        async with client:
            if block:
                await block(client)
        print("left")
    except Exception as e:
        print(type(e).__name__, getattr(e, "kind", None), e)

async def main():
    await attempt(q.ClientCore("ws//host"))
    refusing = socket.socket()
    refusing.bind(("127.0.0.1", 0))
    await attempt(q.ClientCore(f"tcp://127.0.0.1:{refusing.getsockname()[1]}/x7q-", max_retries=2,
                               connection_delay=0.01))
    for raising in (False, True):
        writers = []
        server = await asyncio.start_server(lambda r, w: writers.append(w), "127.0.0.1", 0)
        url = f"tcp://127.0.0.1:{server.sockets[0].getsockname()[1]}/x7q-"

        async def server_goes_away(client):
            while not writers:  # the server's side of the connection, once it has seen it
                await asyncio.sleep(0.01)
            server.close()
            for w in writers:
                w.close()
            async for kind, _ in client.lifecycle():
                pass  # until ("stopped", None): the budget is spent
            if raising:
                raise LookupError("the block's own")

        await attempt(q.ClientCore(url, max_retries=1, connection_delay=0.01), server_goes_away)
    gc.collect()
    await asyncio.sleep(0.1)

asyncio.run(main())
gc.collect()
"""


def test_async_with_leaves_nothing_for_asyncio_to_report(script):
    # In a child: asyncio reports an exception nobody retrieved on stderr, when its Future goes.
    r = script(ASYNC_WITH_SCRIPT)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert r.stdout.splitlines() == [
        "ClientRuntimeError UrlParse URL parse error: relative URL without a base",
        "ClientConnectionError RetriesExhausted gave up after 2 attempts: I/O error: Connection refused",
        "ClientConnectionError RetriesExhausted gave up after 1 attempt: connection closed",
        "LookupError None the block's own",
    ]


async def test_shutdown_right_after_run_is_not_lost():
    client = ClientCore("ws://127.0.0.1:1/", connection_delay=0.01)
    runner = asyncio.ensure_future(client.run())
    await client.shutdown()  # before the run has started watching for it
    assert await asyncio.wait_for(runner, WAIT) is None


def test_repr_shows_url_transport_and_state_but_no_password():
    client = ClientCore("wss://user:pa55@play.example/ws", proxy="socks5://me:s/e?c#r\\et@127.0.0.1:1080")
    text = repr(client)
    assert text == ("<quvo_client_linux.ClientCore url='wss://user:***@play.example/ws' "
                    "proxy='socks5://me:***@127.0.0.1:1080' transport='websocket' running=False connected=False>")
