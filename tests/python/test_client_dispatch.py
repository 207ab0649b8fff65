"""Inbound messages through a connected client: which become events and how, the raw mirror,
drop counting, and payloads that cannot be parsed."""

import asyncio
import json
import sys

import pytest

from client_harness import WAIT, barrier, session
from gamepeer import GameServer

UNKNOWN = "Unknown error code"
END = '%xt%abc%1%0%{"end":true}%'
END_EVENT = ("abc", 1, 0, UNKNOWN, {"end": True})

DISPATCH_TABLE = [
    ("%xt%abc%1%0%[1,2]%", ("abc", 1, 0, UNKNOWN, [1, 2])),
    ("%xt%ABC%1%0%[1,2]%", ("abc", 1, 0, UNKNOWN, [1, 2])),
    ("%xt%abc%1%[1,2]%", ("abc", 1, 0, UNKNOWN, [1, 2])),
    ("%xt%zone%abc%1%0%[1,2]%", ("abc", 1, 0, UNKNOWN, [1, 2])),
    ("%xt%abc%1%0%%", ("abc", 1, 0, UNKNOWN, {})),
    ("%xt%abc%1%0%", ("abc", 1, 0, UNKNOWN, {})),
    ("%xt%abc%1%0%123%", ("abc", 1, 0, UNKNOWN, 123)),
    ("%xt%abc%1%0% \"s\" %", ("abc", 1, 0, UNKNOWN, "s")),
    ("%xt%abc%1%0%word%", ("abc", 1, 0, UNKNOWN, {})),
    ('%xt%abc%1%0%{"a":1}garbage%x%', ("abc", 1, 0, UNKNOWN, {"a": 1})),
    ('%xt%abc%1%0%{"a":%', ("abc", 1, 0, UNKNOWN, {})),
    ("%xt%abc%1%453%%", ("abc", 1, 453, UNKNOWN, {})),
    ("%xt%abc%+1%0%[]%", ("abc", 1, 0, UNKNOWN, [])),
    ("%xt%abc%1%114%%", ("abc", 1, 114, UNKNOWN, None)),
    ("%xt%abc%0%0%[1]%", ("abc", 0, 0, UNKNOWN, None)),
    ("%xt%abc%1%2147483648%[1]%", ("abc", 1, 0, UNKNOWN, 2147483648)),  # too big for a code: payload
    ('%xt%abc%1%0%{"b":{"d":1.5,"c":null},"a":-7,"u":"\\u00e9"}%',
     ("abc", 1, 0, UNKNOWN, {"a": -7, "b": {"c": None, "d": 1.5}, "u": "\u00e9"})),
    ("%xt%abc%", None),
    ("%xt%abc%x%y%", None),
    ("%xt%abc% 1%0%[1]%", None),
    ("%xt%other%1%0%[1]%", None),
    ("%xt", None),
    ("xt%abc%1%0%[1]%", None),
    ("<msg t='sys'><body action='abc' r='0'></body></msg>", None),
    ('{"cmd":"abc"}', None),
]


@pytest.mark.parametrize("message, event", DISPATCH_TABLE)
async def test_dispatch_table(server, message, event):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        await conn.send(message, END)
        got = await asyncio.wait_for(r.client.recv_event(), WAIT)
        if event is not None:
            assert got == event
            got = await asyncio.wait_for(r.client.recv_event(), WAIT)
        assert got == END_EVENT
        assert r.client.dropped_events == 0


async def test_descriptions_come_from_error_codes(server):
    async with session(server, error_codes={0: "fine", 114: "busy"}, ok_error_codes=[0, 114]) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        await conn.send("%xt%abc%1%0%1%", "%xt%abc%1%114%2%", "%xt%abc%1%453%3%")
        got = [await asyncio.wait_for(r.client.recv_event(), WAIT) for _ in range(3)]
        assert got == [("abc", 1, 0, "fine", 1), ("abc", 1, 114, "busy", 2), ("abc", 1, 453, UNKNOWN, None)]


async def test_handler_commands_are_lower_cased_and_replaced_whole(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["Foo", "FOO", "bar"])
        await conn.send("%xt%FoO%1%0%1%", "%xt%BAR%1%0%2%")
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == ("foo", 1, 0, UNKNOWN, 1)
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == ("bar", 1, 0, UNKNOWN, 2)
        await r.client.set_handler_commands(["abc"])
        await conn.send("%xt%foo%1%0%3%", END)
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == END_EVENT
        with pytest.raises(TypeError):
            r.client.set_handler_commands("abc")
        await conn.send(END)
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == END_EVENT


async def test_rpc_reply_that_is_also_a_handler_command(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        ok = asyncio.ensure_future(r.client.send_rpc("abc"))
        await conn.recv()
        await conn.send('%xt%abc%1%0%{"v":1}%')
        assert await asyncio.wait_for(ok, WAIT) == {"v": 1}
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == ("abc", 1, 0, UNKNOWN, {"v": 1})
        # A rejection goes to the waiter only.
        rejected = asyncio.ensure_future(r.client.send_rpc("abc"))
        await conn.recv()
        await conn.send("%xt%abc%1%114%%", END)
        assert (await asyncio.wait_for(rejected, WAIT))[0] == "__quvo_rpc_rejected__"
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == END_EVENT


async def test_full_event_queue_drops_and_counts(server):
    async with session(server, evt_qsize=3) as (r, conn):
        await r.client.set_handler_commands(["e"])
        await conn.send(*[f"%xt%e%1%0%{i}%" for i in range(5)])
        await barrier(r.client, conn)
        assert r.client.dropped_events == 2
        got = [(await asyncio.wait_for(r.client.recv_event(), WAIT))[4] for _ in range(3)]
        assert got == [0, 1, 2]
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(r.client.recv_event(), 0.1)


BOMB_CLIENT = """
import asyncio, resource, sys
# Room for the client and one bomb at a time, far from room for the 30 the server sends.
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from quvo_client_linux import ClientCore

async def main():
    c = ClientCore(sys.argv[1])
    await c.set_handler_commands(["bomb"])
    run = asyncio.ensure_future(c.run())
    assert await c.recv_lifecycle() == ("connected", None)
    c.recv_raw()  # the raw mirror on as well: both queues are bounded in bytes
    print("ready", flush=True)
    await c.send_rpc("barrier", timeout=60)  # answered after the bombs
    peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
    print(c.connected, c.dropped_events, c.dropped_raw, peak // 1024, flush=True)
    first = await asyncio.wait_for(c.recv_event(), 5)
    print(first[0], len(first[4]["s"]), flush=True)
    await c.shutdown()
    print(await asyncio.wait_for(run, 10))

asyncio.run(main())
"""


async def test_compressed_bombs_are_dropped_not_held():
    # Each bomb is 48 KiB on the wire and 48 MiB inflated: held by the queues, 30 of them would
    # take the process past its address-space limit; held to their byte budget, they cannot.
    bomb = '%xt%bomb%1%0%{"s":"' + "a" * (48 << 20) + '"}%'
    async with GameServer(transports=["ws"], ws_deflate="reset") as server:
        proc = await asyncio.create_subprocess_exec(
            sys.executable, "-c", BOMB_CLIENT, server.url_for("ws"),
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        try:
            conn = await server.accept()
            assert (await asyncio.wait_for(proc.stdout.readline(), 30)) == b"ready\n"
            frame = conn._standalone_frame(bomb.encode())
            assert len(frame) < 100_000
            for _ in range(30):
                await conn.send_bytes(frame)
            assert (await conn.recv(30)).endswith(b"%barrier%1%{}%")
            await conn.send("%xt%barrier%1%0%{}%")
            out, err = await asyncio.wait_for(proc.communicate(), 60)
        finally:
            if proc.returncode is None:
                proc.kill()
                await proc.wait()
    assert proc.returncode == 0, err.decode()[-2000:]
    connected, dropped_events, dropped_raw, peak_mib = out.decode().split("\n")[0].split()
    assert connected == "True"
    assert int(dropped_events) >= 28 and int(dropped_raw) >= 28  # 64 MiB of text each: one bomb fits
    assert int(peak_mib) < 1024
    assert out.decode().split("\n")[1:3] == [f"bomb {48 << 20}", "None"]


async def test_raw_mirror_starts_with_the_first_recv_raw(server):
    async with session(server, evt_qsize=10) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        await conn.send("%xt%abc%1%0%1%", "<msg t='sys'/>", "before")
        await barrier(r.client, conn)
        assert r.client.dropped_raw == 0
        first = r.client.recv_raw()  # the first call switches the mirror on
        await conn.send("first")
        assert await asyncio.wait_for(first, WAIT) == "first"
        messages = [f"m{i}" for i in range(14)] + ["%xt%abc%1%0%[\u00e9]%", "<msg t='sys'/>"]
        await conn.send(*messages)
        await barrier(r.client, conn)  # its reply is mirrored too, but finds the queue full
        assert r.client.dropped_raw == len(messages) + 1 - 10
        raw = [await asyncio.wait_for(r.client.recv_raw(), WAIT) for _ in range(10)]
        assert raw == messages[:10]
        # Events are unaffected by the raw mirror.
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == 1


async def test_raw_mirror_keeps_xml_and_every_byte(server):
    async with session(server) as (r, conn):
        first = asyncio.ensure_future(r.client.recv_raw())
        texts = ["<msg t='sys'><body action='x' r='0'>\u00e9\U0001f600</body></msg>", "", "%xt%a%b%", " % \t"]
        await conn.send(*texts)
        got = [await asyncio.wait_for(first, WAIT)]
        got += [await asyncio.wait_for(r.client.recv_raw(), WAIT) for _ in texts[1:]]
        assert got == texts


@pytest.mark.parametrize("projected", [False, True])
@pytest.mark.parametrize("opener, closer", [("[", "]"), ('{"a":', "}")])
async def test_a_deeply_nested_payload_fails_like_a_malformed_one(server, opener, closer, projected):
    depth = 100_000
    payload = opener * depth + "1" + closer * depth
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["abc", "deep"])
        if projected:
            r.client.set_projection("deep", ["a.a"])
            r.client.set_projection("abc", ["a", "end"])
        call = asyncio.ensure_future(r.client.send_rpc("deep"))
        await conn.recv()
        await conn.send(f"%xt%deep%1%0%{payload}%", f"%xt%abc%1%0%{payload}%", END)
        assert await asyncio.wait_for(call, WAIT) == {}
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == ("deep", 1, 0, UNKNOWN, {})
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == ("abc", 1, 0, UNKNOWN, {})
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == END_EVENT


async def test_nesting_up_to_the_limit_is_kept(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        await conn.send("%xt%abc%1%0%" + "[" * 128 + "]" * 128 + "%", "%xt%abc%1%0%" + "[" * 129 + "]" * 129 + "%")
        value = (await asyncio.wait_for(r.client.recv_event(), WAIT))[4]
        depth = 0
        while isinstance(value, list) and value:
            value, depth = value[0], depth + 1
        assert depth == 127 and value == []
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == {}


async def test_large_messages_pass_whole(server):
    big = "x" * (3 << 20)
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        await conn.send(f'%xt%abc%1%0%{{"s":"{big}"}}%')
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == {"s": big}


def _lookalike_strings() -> list[str]:
    """Strings of every length around the short-string cache's limit that differ from each other
    in one byte only, at the start, the middle or the end, in ASCII and in multi-byte text."""
    out = set()
    for n in range(31):
        for fill in ("a", "\u00e9"):
            base = fill * n
            out.add(base)
            if n:
                out.update({"b" + base[1:], base[:-1] + "b", base[: n // 2] + "c" + base[n // 2 + 1:]})
    return sorted(out)


async def test_strings_that_differ_in_one_byte_stay_apart(server):
    # Keys and short values go through a cache of str objects: a look-alike must never be
    # handed out for another, whether first seen or met again.
    strings = _lookalike_strings()
    payload = json.dumps({s: [s, len(s)] for s in strings}, ensure_ascii=False)
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        await conn.send(f"%xt%abc%1%0%{payload}%", f"%xt%abc%1%0%{payload}%")
        for _ in range(2):
            got = (await asyncio.wait_for(r.client.recv_event(), WAIT))[4]
            assert got == json.loads(payload)
            assert all(value[0] == key for key, value in got.items())


def _lookalike_key_sets() -> list[list[str]]:
    """Key sets of the same key lengths (across the cache's word boundaries, up to its limit of
    24 bytes and past it) where each differs from the first in one byte of one key."""
    first = ["k" * n for n in (3, 4, 7, 8, 9, 16, 17, 24)]
    out = [first]
    for j, key in enumerate(first):
        for at in {0, len(key) // 2, len(key) - 1}:
            for c in ("b", "\u00e9"):
                out.append(first[:j] + [key[:at] + c + key[at + 1:]] + first[j + 1:])
    return out + [keys[:4] for keys in out] + [keys + ["x" * 25] for keys in out[:4]]


async def test_payloads_whose_key_sets_differ_in_one_byte_stay_apart(server):
    # Dicts of a few keys are copied from the last one seen with the same key bytes: a key set
    # that differs from it in one byte of one key must not take its shape.
    payloads = [json.dumps({k: [i, k] for i, k in enumerate(keys)}, ensure_ascii=False)
                for keys in _lookalike_key_sets()]
    sent = payloads + payloads[::-1] + payloads
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        await conn.send(*(f"%xt%abc%1%0%{p}%" for p in sent))
        for p in sent:
            got = (await asyncio.wait_for(r.client.recv_event(), WAIT))[4]
            assert got == json.loads(p)
            assert all(value[1] == key for key, value in got.items())


async def test_concurrent_receivers_each_get_a_different_event(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["abc"])
        first, second = asyncio.ensure_future(r.client.recv_event()), asyncio.ensure_future(r.client.recv_event())
        await conn.send("%xt%abc%1%0%1%")
        done, pending = await asyncio.wait({first, second}, timeout=WAIT, return_when=asyncio.FIRST_COMPLETED)
        assert [t.result()[4] for t in done] == [1]
        await asyncio.sleep(0.05)
        assert len(pending) == 1 and not next(iter(pending)).done()
        await conn.send("%xt%abc%1%0%2%")
        assert (await asyncio.wait_for(next(iter(pending)), WAIT))[4] == 2


# --- batch receive ---------------------------------------------------------------------------

async def test_event_batches_hold_up_to_max_count_in_order(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["e"])
        await conn.send(*[f"%xt%e%1%0%{i}%" for i in range(10)])
        await barrier(r.client, conn)
        first = await asyncio.wait_for(r.client.recv_event_batch(4), WAIT)
        assert first == [("e", 1, 0, UNKNOWN, i) for i in range(4)]  # recv_event's tuples
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == 4
        rest = await asyncio.wait_for(r.client.recv_event_batch(max_count=2**64 - 1), WAIT)
        assert [e[4] for e in rest] == list(range(5, 10))
        # Empty: waits, and comes back with what arrived, at least one.
        pending = r.client.recv_event_batch(100)
        await asyncio.sleep(0.05)
        assert not pending.done()
        await conn.send("%xt%e%1%0%10%", "%xt%e%1%0%11%")
        got = [e[4] for e in await asyncio.wait_for(pending, WAIT)]
        if got == [10]:
            got += [e[4] for e in await asyncio.wait_for(r.client.recv_event_batch(100), WAIT)]
        assert got == [10, 11]


async def test_raw_batches_switch_the_mirror_on(server):
    async with session(server) as (r, conn):
        await conn.send("unseen")
        await barrier(r.client, conn)
        pending = r.client.recv_raw_batch(3)
        await conn.send("a", "b", "c", "d")
        got = await asyncio.wait_for(pending, WAIT)
        while len(got) < 4:
            got += await asyncio.wait_for(r.client.recv_raw_batch(3), WAIT)
        assert got[:4] == ["a", "b", "c", "d"]


@pytest.mark.parametrize("method", ["recv_event_batch", "recv_raw_batch", "recv_event"])
async def test_cancelled_receives_lose_nothing(server, method):
    count = 3000
    async with session(server, evt_qsize=count + 10) as (r, conn):
        await r.client.set_handler_commands(["e"])
        if method == "recv_event":
            def receive(_max_count):
                return r.client.recv_event()
        else:
            receive = getattr(r.client, method)
        waiting = receive(50)  # cancelled while it waits on an empty queue
        await asyncio.sleep(0.01)
        waiting.cancel()
        sending = asyncio.ensure_future(conn.send(*[f"%xt%e%1%0%{i}%" for i in range(count)]))
        got, turn = [], 0
        while len(got) < count:
            turn += 1
            f = receive(1 + turn % 50)
            if turn % 3 == 0:
                f.cancel()  # before or after it resolved: either way nothing goes missing
            try:
                batch = await asyncio.wait_for(f, WAIT)
            except asyncio.CancelledError:
                continue
            if method == "recv_event":
                batch = [batch]
            got += [int(t.split("%")[5]) for t in batch] if method == "recv_raw_batch" else [e[4] for e in batch]
        await sending
        assert got == list(range(count))  # none lost, repeated or out of order
        assert r.client.dropped_events == 0 and r.client.dropped_raw == 0


@pytest.mark.parametrize(
    "value, exc",
    [(0, ValueError), (-1, OverflowError), (1.5, TypeError), ("3", TypeError), (None, TypeError)],
)
async def test_batch_max_count_must_be_a_positive_integer(value, exc):
    from quvo_client_linux import ClientCore

    c = ClientCore("tcp://x7q-host:1")
    for method in (c.recv_event_batch, c.recv_raw_batch):
        with pytest.raises(exc) as info:
            method(value)
        assert info.value.__notes__ == ["while processing 'max_count'"]
    with pytest.raises(TypeError):
        c.recv_event_batch()
