"""send_rpc end to end: replies, rejections, the expected command, ordering of waiters,
time-outs, the waiter limit and a disconnect while waiting."""

import asyncio
import math
import time

import pytest

from client_harness import WAIT, barrier, session

REJECTED = "__quvo_rpc_rejected__"


async def test_value_reply_and_the_request_on_the_wire(server):
    async with session(server, server_header="S") as (r, conn):
        call = asyncio.ensure_future(r.client.send_rpc("GetUnits", {"b": 2, "a": 1}))
        assert await conn.recv() == b'%xt%S%GetUnits%1%{"a":1,"b":2}%'
        await conn.send('%xt%getunits%1%0%{"z":[1,2.5,"s",null,true],"y":{}}%')
        assert await asyncio.wait_for(call, WAIT) == {"y": {}, "z": [1, 2.5, "s", None, True]}


@pytest.mark.parametrize(
    "reply, result",
    [("%xt%abc%1%0%", {}), ("%xt%abc%1%0%%", {}), ("%xt%abc%1%453%{\"k\":1}%", {"k": 1}),
     ("%xt%zone%abc%1%0%{\"k\":1}%", {"k": 1}), ("%xt%abc%1%0%word%", {})],
)
async def test_reply_shapes(server, reply, result):
    async with session(server) as (r, conn):
        call = asyncio.ensure_future(r.client.send_rpc("abc"))
        assert await conn.recv() == b"%xt%%abc%1%{}%"
        await conn.send(reply)
        assert await asyncio.wait_for(call, WAIT) == result


@pytest.mark.parametrize(
    "error_codes, reply, result",
    [
        ({114: "no such unit"}, "%xt%abc%1%114%{}%", (REJECTED, 1, 114, "no such unit")),
        (None, "%xt%abc%1%114%{}%", (REJECTED, 1, 114, "Unknown error code")),
        ({0: "zero"}, "%xt%abc%0%0%[1]%", (REJECTED, 0, 0, "zero")),
        (None, "%xt%abc%-3%-2147483648%", (REJECTED, -3, -2147483648, "Unknown error code")),
    ],
)
async def test_rejections(server, error_codes, reply, result):
    async with session(server, error_codes=error_codes) as (r, conn):
        call = asyncio.ensure_future(r.client.send_rpc("abc"))
        await conn.recv()
        await conn.send(reply)
        assert await asyncio.wait_for(call, WAIT) == result


async def test_empty_ok_error_codes_rejects_every_reply(server):
    async with session(server, ok_error_codes=[]) as (r, conn):
        call = asyncio.ensure_future(r.client.send_rpc("abc"))
        await conn.recv()
        await conn.send("%xt%abc%1%0%{}%")
        assert await asyncio.wait_for(call, WAIT) == (REJECTED, 1, 0, "Unknown error code")


async def test_expect_waits_for_the_other_command_in_any_case(server):
    async with session(server) as (r, conn):
        call = asyncio.ensure_future(r.client.send_rpc("abc", expect="XYZ"))
        assert await conn.recv() == b"%xt%%abc%1%{}%"
        await conn.send('%xt%abc%1%0%{"from":"abc"}%')
        await asyncio.sleep(0.05)
        assert not call.done()
        await conn.send('%xt%xYz%1%0%{"from":"xyz"}%')
        assert await asyncio.wait_for(call, WAIT) == {"from": "xyz"}


async def test_waiters_of_one_command_are_answered_in_registration_order(server):
    async with session(server) as (r, conn):
        first = asyncio.ensure_future(r.client.send_rpc("abc", {"n": 1}))
        assert await conn.recv() == b'%xt%%abc%1%{"n":1}%'  # registered before it was sent
        second = asyncio.ensure_future(r.client.send_rpc("ABC", {"n": 2}))
        assert await conn.recv() == b'%xt%%ABC%1%{"n":2}%'
        await conn.send('%xt%abc%1%0%{"r":1}%', '%xt%abc%1%0%{"r":2}%')
        assert await asyncio.wait_for(asyncio.gather(first, second), WAIT) == [{"r": 1}, {"r": 2}]


async def test_timeout_text_and_type(server):
    async with session(server) as (r, conn):
        with pytest.raises(TimeoutError) as info:
            await asyncio.wait_for(r.client.send_rpc("Abc", expect="XyZ", timeout=0.05), WAIT)
        assert info.value.args == ("Timeout waiting for response 'xyz' after sending 'Abc'",)
        assert type(info.value) is TimeoutError  # as asyncio's own, not one of the module's kinds
        assert await conn.recv() == b"%xt%%Abc%1%{}%"
        # The timed-out waiter is gone: the late reply is dropped, not kept for the next call.
        await conn.send('%xt%xyz%1%0%{"late":1}%')
        await barrier(r.client, conn)
        call = asyncio.ensure_future(r.client.send_rpc("xyz"))
        await conn.recv()
        await conn.send('%xt%xyz%1%0%{"fresh":1}%')
        assert await asyncio.wait_for(call, WAIT) == {"fresh": 1}


@pytest.mark.parametrize("timeout", [0, -5.0, math.nan])
async def test_tiny_timeouts_wait_about_a_millisecond(server, timeout):
    async with session(server) as (r, _conn):
        t0 = time.monotonic()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(r.client.send_rpc("abc", timeout=timeout), WAIT)
        assert time.monotonic() - t0 < 1.0


@pytest.mark.parametrize("timeout", [math.inf, 1e300, 2.0**63])
async def test_enormous_timeouts_wait_until_cancelled(server, timeout):
    async with session(server) as (r, conn):
        call = asyncio.ensure_future(r.client.send_rpc("abc", timeout=timeout))
        await conn.recv()
        await asyncio.sleep(0.1)
        assert not call.done()
        call.cancel()
        # Cancellation reaches the runtime asynchronously; once it has, the client is unharmed
        # and the abandoned waiter takes no later reply.
        await asyncio.sleep(0.2)
        second = asyncio.ensure_future(r.client.send_rpc("abc", timeout=timeout))
        await conn.recv()
        await conn.send('%xt%abc%1%0%{"n":2}%')
        assert await asyncio.wait_for(second, WAIT) == {"n": 2}


async def test_rpc_queue_limit(server):
    async with session(server, rpc_qsize=1) as (r, conn):
        first = asyncio.ensure_future(r.client.send_rpc("abc"))
        await conn.recv()
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(r.client.send_rpc("other"), WAIT)
        assert info.value.args == ("RPC queue limit reached (1)",)
        # Sending without waiting is outside the limit.
        assert await asyncio.wait_for(r.client.send_rpc("abc", {"n": 0}, sync=False), WAIT) is True
        assert await conn.recv() == b'%xt%%abc%1%{"n":0}%'
        await conn.send("%xt%abc%1%0%{}%")
        assert await asyncio.wait_for(first, WAIT) == {}
        again = asyncio.ensure_future(r.client.send_rpc("abc"))
        await conn.recv()
        await conn.send('%xt%abc%1%0%{"ok":1}%')
        assert await asyncio.wait_for(again, WAIT) == {"ok": 1}


async def test_sync_false_sends_and_registers_nothing(server):
    async with session(server, rpc_qsize=1) as (r, conn):
        assert await asyncio.wait_for(r.client.send_rpc("abc", [1], "x", False), WAIT) is True
        assert await conn.recv() == b"%xt%%abc%1%[1]%"
        # Nothing waits for its reply, so it cannot count against a limit of one.
        await conn.send("%xt%x%1%0%{}%")
        await barrier(r.client, conn)


@pytest.mark.parametrize("how", ["server_closes", "disconnect_session", "shutdown"])
async def test_session_end_fails_waiting_calls_at_once(server, how):
    async with session(server) as (r, conn):
        calls = [asyncio.ensure_future(r.client.send_rpc("abc", timeout=30)) for _ in range(3)]
        for _ in calls:
            await conn.recv()
        t0 = time.monotonic()
        if how == "server_closes":
            await conn.close()
        elif how == "disconnect_session":
            await r.client.disconnect_session()
        else:
            await r.client.shutdown()
        results = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), WAIT)
        assert time.monotonic() - t0 < 2.0
        for res in results:
            assert isinstance(res, ConnectionError) and res.args == ("client is not connected",)


@pytest.mark.parametrize("reply, result", [('%xt%abc%1%0%{"k":1}%', {"k": 1}),
                                           ("%xt%abc%1%114%%", (REJECTED, 1, 114, "Unknown error code"))])
async def test_reply_to_a_just_cancelled_call_reaches_the_next_caller(server, reply, result):
    async with session(server) as (r, conn):
        first = asyncio.ensure_future(r.client.send_rpc("abc", timeout=math.inf))
        assert await conn.recv() == b"%xt%%abc%1%{}%"
        await conn.send(reply)
        # Freeze the loop while the reply reaches the first call's waiter; then cancel that call
        # and ask again in the same turn. The reply must go on to the new caller, not be lost.
        time.sleep(0.2)
        first.cancel()
        second = asyncio.ensure_future(r.client.send_rpc("abc", timeout=5.0))
        assert await asyncio.wait_for(second, WAIT) == result
        assert await conn.recv() == b"%xt%%abc%1%{}%"
