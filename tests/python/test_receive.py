"""Receives are asyncio Futures that take their item as late as their use allows: floods consumed
under time-outs and cancellations of every kind, awaited directly or used as Futures, lose nothing
and keep their order, on asyncio's loop and on uvloop; waiting receivers are served in the order
they started; a drain lets other tasks run; the async iterators end where they say; and every
asyncio helper made for Futures takes them."""

import asyncio
import contextlib
import random
import threading

import pytest
import uvloop

from client_harness import FAST, WAIT, barrier, refused_port, session, url_of
from gamepeer import server_process
from quvo_client_linux import ClientCore, Receive

UNKNOWN = "Unknown error code"
LOOPS = ["asyncio", "uvloop"]
FLOOD = 20_000
EXPECTED = [i % 1000 for i in range(FLOOD)]  # the unit flood's ids cycle through 0..999


def run_on(loop: str, main):
    return uvloop.run(main()) if loop == "uvloop" else asyncio.run(main())


@pytest.fixture(scope="module")
def flood_url():
    """A game server process that floods unit events on request."""
    with server_process("--echo", "--flood", "--transports", "tcp") as urls:
        yield urls["tcp"]


async def _awaited(aw):
    return await aw


def settle(f):
    """What a script does with a receive it used as a Future and gave up on: reads it if it is
    done, else cancels it, and reads it if the cancel came too late. None when nothing came."""
    if f.done():
        return None if f.cancelled() else f.result()
    return None if f.cancel() else f.result()


# Awaited directly: the item is taken only when the awaiting coroutine resumes.
DIRECT = ["wait_for", "timeout", "task_cancel", "task_group", "receive_cancel"]
# Used as a Future: it holds its item once it completes, and the script reads or cancels it.
AS_FUTURE = ["wait", "wait_first_completed", "as_completed", "gather", "shield", "callback"]
GIVE_UP = DIRECT + AS_FUTURE


async def give_up_somehow(rnd: random.Random, receive, style: str):
    """Receives with `receive()`, given up after a short random delay in the way `style` names.
    Returns the receive's result, or None when it was given up first."""
    loop = asyncio.get_running_loop()
    delay = rnd.choice([0, 0, 1e-5, 1e-4, 1e-3])
    if style in AS_FUTURE:
        f = receive()
        try:
            if style == "wait":
                await asyncio.wait([f], timeout=delay)
            elif style == "wait_first_completed":
                timer = asyncio.ensure_future(asyncio.sleep(delay))
                await asyncio.wait([f, timer], return_when=asyncio.FIRST_COMPLETED)
                timer.cancel()
            elif style == "as_completed":
                for first in asyncio.as_completed([f], timeout=delay):
                    await first
            elif style == "gather":
                await asyncio.wait_for(asyncio.gather(f), delay)
            elif style == "shield":
                await asyncio.wait_for(asyncio.shield(f), delay)
            else:
                called = loop.create_future()
                f.add_done_callback(lambda _: called.done() or called.set_result(None))
                await asyncio.wait_for(called, delay)
        except (TimeoutError, asyncio.CancelledError):
            pass
        return settle(f)
    try:
        if style == "wait_for":
            return await asyncio.wait_for(receive(), delay)
        if style == "timeout":
            async with asyncio.timeout(delay):
                return await receive()
        if style == "task_cancel":
            task = asyncio.create_task(_awaited(receive()))
            loop.call_later(delay, task.cancel)
            return await task
        if style == "task_group":
            async def fail_later():
                await asyncio.sleep(delay)
                raise LookupError

            task = None
            with contextlib.suppress(ExceptionGroup):
                async with asyncio.TaskGroup() as group:
                    task = group.create_task(_awaited(receive()))
                    group.create_task(fail_later())
            return task.result() if task.done() and not task.cancelled() else None
        aw = receive()  # receive_cancel: cancel() on the receive while it is awaited
        loop.call_later(delay, aw.cancel)
        return await aw
    except (TimeoutError, asyncio.CancelledError):
        return None


def ids_of(method: str, got) -> list[int]:
    items = got if method.endswith("_batch") else [got]
    if method.startswith("recv_raw"):
        return [int(t.split('"id":')[1].split(",")[0]) for t in items if t.startswith("%xt%unit%")]
    return [e[4]["id"] for e in items]


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("method", ["recv_event", "recv_raw", "recv_event_batch", "recv_raw_batch"])
def test_floods_survive_receives_given_up_in_every_way(flood_url, loop, method):
    async def main():
        client = ClientCore(flood_url, evt_qsize=FLOOD * 2)
        await client.set_handler_commands(["unit"])
        runner = asyncio.ensure_future(client.run())
        assert await asyncio.wait_for(client.recv_lifecycle(), WAIT) == ("connected", None)
        call = getattr(client, method)
        receive = (lambda: call(1 + rnd.randrange(7))) if method.endswith("_batch") else call
        rnd = random.Random(method + loop)
        receive().cancel()  # the first receive switches the raw mirror on
        # In bursts: the receives meet a queue that is full at times and empty at others.
        flood = asyncio.ensure_future(
            client.send_rpc("flood", {"n": FLOOD, "kind": "unit", "burst": 10, "pause": 0.001}, timeout=60))
        got: list[int] = []
        gave_up = 0
        async with asyncio.timeout(60):
            while len(got) < FLOOD:
                value = await give_up_somehow(rnd, receive, GIVE_UP[rnd.randrange(len(GIVE_UP))])
                if value is None:
                    gave_up += 1
                else:
                    got += ids_of(method, value)
        await flood
        await client.shutdown()
        await asyncio.wait_for(runner, WAIT)
        return got, gave_up, client.dropped_events + client.dropped_raw

    got, gave_up, dropped = run_on(loop, main)
    assert gave_up > 20  # the receives really were given up (how often depends on the machine)
    assert dropped == 0
    assert got == EXPECTED


@pytest.mark.parametrize("loop", LOOPS)
def test_concurrent_receivers_of_every_kind_share_a_flood_once_and_in_order(flood_url, loop):
    # Several tasks receive from one queue at once, each giving up in its own random ways: every
    # event reaches exactly one of them, and each sees its events in arrival order.
    n = 10_000

    async def main():
        client = ClientCore(flood_url, evt_qsize=n * 2)
        await client.set_handler_commands(["seq"])
        runner = asyncio.ensure_future(client.run())
        assert await asyncio.wait_for(client.recv_lifecycle(), WAIT) == ("connected", None)
        flood = asyncio.ensure_future(
            client.send_rpc("flood", {"n": n, "kind": "seq", "burst": 10, "pause": 0.001}, timeout=60))
        seen: list[list[int]] = [[] for _ in range(4)]

        async def consumer(i: int):
            rnd = random.Random(f"{loop}{i}")
            while sum(map(len, seen)) < n:
                event = await give_up_somehow(rnd, client.recv_event, GIVE_UP[rnd.randrange(len(GIVE_UP))])
                if event is not None:
                    seen[i].append(event[4]["n"])

        consumers = [asyncio.ensure_future(consumer(i)) for i in range(4)]
        async with asyncio.timeout(60):
            await flood
            while sum(map(len, seen)) < n:
                await asyncio.sleep(0.01)
        for c in consumers:
            c.cancel()
        await asyncio.gather(*consumers, return_exceptions=True)
        await client.shutdown()
        await asyncio.wait_for(runner, WAIT)
        return seen, client.dropped_events

    seen, dropped = run_on(loop, main)
    assert dropped == 0
    assert sorted(k for s in seen for k in s) == list(range(n))  # each event exactly once
    assert all(s == sorted(s) for s in seen)  # each receiver's in arrival order
    assert sum(1 for s in seen if s) > 1  # and they really shared the flood


@pytest.mark.parametrize("loop", LOOPS)
def test_lifecycle_notices_survive_receives_given_up(loop):
    attempts = 150

    async def main():
        with refused_port() as port:
            client = ClientCore(url_of("tcp", port), connection_delay=0.001, connection_max_delay=0.002,
                                max_retries=attempts)
            runner = asyncio.ensure_future(client.run())
            rnd = random.Random(loop)
            notices = []
            async with asyncio.timeout(60):
                while not notices or notices[-1] != ("stopped", None):
                    notice = await give_up_somehow(rnd, client.recv_lifecycle, GIVE_UP[rnd.randrange(len(GIVE_UP))])
                    if notice is not None:
                        notices.append(notice)
            await asyncio.wait_for(runner, WAIT)
            return notices

    notices = run_on(loop, main)
    assert [kind for kind, _ in notices] == ["disconnected"] * attempts + ["stopped"]


async def test_waiting_receivers_are_served_in_the_order_they_started(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["e"])
        waiting = [asyncio.ensure_future(r.client.recv_event()) for _ in range(4)]
        await asyncio.sleep(0.02)
        waiting[1].cancel()  # a receiver that gives up passes its turn on
        await conn.send(*[f"%xt%e%1%0%{i}%" for i in range(3)])
        done = await asyncio.wait_for(asyncio.gather(waiting[0], waiting[2], waiting[3]), WAIT)
        assert [e[4] for e in done] == [0, 1, 2]
        assert waiting[1].cancelled()


async def test_cancelled_batch_receives_keep_the_order(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["e"])
        for _ in range(20):
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(r.client.recv_event_batch(5), 0.001)
        await conn.send("%xt%e%1%0%1%", "%xt%e%1%0%2%")
        await barrier(r.client, conn)
        got = [e[4] for e in await asyncio.wait_for(r.client.recv_event_batch(5), WAIT)]
        assert got == [1, 2]


@pytest.mark.parametrize("loop", LOOPS)
def test_a_timer_keeps_its_schedule_while_a_flood_is_drained(flood_url, loop):
    # The reader on its own thread can keep the queue from ever running dry: a consumer that
    # always finds an item must still let the loop turn.
    async def main():
        client = ClientCore(flood_url, evt_qsize=1 << 20)
        await client.set_handler_commands(["unit"])
        runner = asyncio.ensure_future(client.run())
        assert await asyncio.wait_for(client.recv_lifecycle(), WAIT) == ("connected", None)
        n = 400_000
        flood = asyncio.ensure_future(client.send_rpc("flood", {"n": n, "kind": "unit"}, timeout=120))
        await client.recv_event()
        lateness = []

        async def timer():
            loop = asyncio.get_running_loop()
            while True:
                due = loop.time() + 0.005
                await asyncio.sleep(0.005)
                lateness.append(loop.time() - due)

        ticking = asyncio.ensure_future(timer())
        for _ in range(n - 1):
            await client.recv_event()
        ticking.cancel()
        await flood
        await client.shutdown()
        await asyncio.wait_for(runner, WAIT)
        return lateness

    lateness = run_on(loop, main)
    assert len(lateness) >= 20
    assert max(lateness) < 0.25, sorted(lateness)[-5:]


async def test_an_item_queued_already_comes_without_a_loop_turn(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["e"])
        await conn.send(*[f"%xt%e%1%0%{i}%" for i in range(100)])
        await barrier(r.client, conn)
        aw = r.client.recv_event()
        with pytest.raises(StopIteration) as stop:
            next(aw.__await__())  # one step: no Future to wait on
        assert stop.value.value == ("e", 1, 0, UNKNOWN, 0)
        assert aw.done() and not aw.cancel() and aw.result() == ("e", 1, 0, UNKNOWN, 0)
        assert await aw == ("e", 1, 0, UNKNOWN, 0)  # awaiting again gives the same result


# --- what scripts do with a receive -----------------------------------------------------------

async def _timeout(aw):
    async with asyncio.timeout(WAIT):
        return await aw


async def _wait(aw, **kw):
    done, _ = await asyncio.wait([aw], **kw)
    assert done == {aw}
    return aw.result()


async def _as_completed(aw):
    for first in asyncio.as_completed([aw], timeout=WAIT):
        return await first


async def _in_another_task(aw):
    return await asyncio.create_task(_awaited(aw))


async def _callback(aw):
    called = asyncio.get_running_loop().create_future()
    aw.add_done_callback(called.set_result)
    assert await called is aw
    return aw.result()


CALLERS = {
    "await": _awaited,
    "ensure_future": lambda aw: _awaited(asyncio.ensure_future(aw)),
    "wait_for": lambda aw: asyncio.wait_for(aw, WAIT),
    "timeout": _timeout,
    "gather": lambda aw: asyncio.gather(aw),
    "shield": lambda aw: asyncio.shield(aw),
    "wait_all_completed": _wait,
    "wait_first_completed": lambda aw: _wait(aw, return_when=asyncio.FIRST_COMPLETED),
    "wait_first_exception": lambda aw: _wait(aw, return_when=asyncio.FIRST_EXCEPTION),
    "wait_with_timeout": lambda aw: _wait(aw, timeout=WAIT),
    "as_completed": _as_completed,
    "another_task": _in_another_task,
    "callback": _callback,
}


@pytest.mark.parametrize("caller", CALLERS)
async def test_receives_work_with_every_asyncio_helper_for_futures(server, caller):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["e"])
        aw = r.client.recv_event()
        pending = asyncio.ensure_future(asyncio.wait_for(CALLERS[caller](aw), WAIT))
        await asyncio.sleep(0.01)  # waiting on an empty queue first
        await conn.send("%xt%e%1%0%7%")
        got = await pending
        assert (got[0] if caller == "gather" else got) == ("e", 1, 0, UNKNOWN, 7)
        assert aw.done() and aw.result() == ("e", 1, 0, UNKNOWN, 7)


async def test_a_receive_is_a_future_of_the_running_loop(server):
    async with session(server) as (r, conn):
        loop = asyncio.get_running_loop()
        for aw in (r.client.recv_event(), r.client.recv_raw(), r.client.recv_lifecycle(),
                   r.client.recv_event_batch(3), r.client.recv_raw_batch(3), anext(r.client.events())):
            assert isinstance(aw, Receive) and isinstance(aw, asyncio.Future)
            assert asyncio.isfuture(aw) and not asyncio.iscoroutine(aw)
            assert aw.get_loop() is loop and asyncio.ensure_future(aw) is aw
            assert not aw.done() and not aw.cancelled()
            with pytest.raises(TypeError):
                loop.create_task(aw)  # not a coroutine
            with pytest.raises(asyncio.InvalidStateError):
                aw.result()
            assert aw.cancel("enough") and aw.cancelled() and aw.done()
            assert not aw.cancel()  # and it stays cancelled
            with pytest.raises(asyncio.CancelledError, match="enough"):
                aw.exception()
            with pytest.raises(asyncio.CancelledError, match="enough"):
                await aw
        with pytest.raises(RuntimeError) as refused:
            r.client.recv_event().set_result(None)  # it completes itself, as a task does
        assert refused.value.kind == "SelfCompleting"


async def test_a_timed_out_receive_reports_cancelled_and_takes_nothing(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["e"])
        timed_out = r.client.recv_event()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(timed_out, 0.05)
        assert timed_out.cancelled()
        waited = r.client.recv_event()
        done, pending = await asyncio.wait([waited], timeout=0.05)
        assert pending == {waited} and waited.cancel() and waited.cancelled()
        called = []
        waited.add_done_callback(called.append)  # a done receive calls at once, on the loop
        await asyncio.sleep(0)
        assert called == [waited]
        await conn.send("%xt%e%1%0%1%")
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == 1


async def test_an_event_or_a_lifecycle_notice_whichever_comes_first(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["e"])
        event, notice = r.client.recv_event(), r.client.recv_lifecycle()
        await conn.send("%xt%e%1%0%5%")
        done, pending = await asyncio.wait([event, notice], timeout=WAIT, return_when=asyncio.FIRST_COMPLETED)
        assert done == {event} and pending == {notice} and event.result()[4] == 5
        await conn.close()  # the server goes away: the notice comes
        assert (await asyncio.wait_for(notice, WAIT))[0] == "disconnected"
        notice = r.client.recv_lifecycle()
        assert (await asyncio.wait_for(notice, WAIT)) == ("connected", None)


async def test_a_removed_callback_is_not_called_and_a_dropped_receive_gives_its_turn_up(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["e"])
        called = []
        f = r.client.recv_event()
        f.add_done_callback(called.append)
        f.add_done_callback(called.append)
        assert f.remove_done_callback(called.append) == 2
        assert not f.done()  # waits for its turn, held by nobody but this test
        del f  # dropped: it leaves the line without taking anything
        await conn.send("%xt%e%1%0%1%")
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == 1
        assert called == []


def test_a_receive_completes_on_the_loop_it_was_made_on(flood_url):
    # Made on one thread's loop and used as a Future there, it calls back on that thread; a task
    # of another thread's loop may not wait on it.
    async def main():
        client = ClientCore(flood_url)
        await client.set_handler_commands(["unit"])
        runner = asyncio.ensure_future(client.run())
        assert await asyncio.wait_for(client.recv_lifecycle(), WAIT) == ("connected", None)
        first, second = client.recv_event(), client.recv_event()
        threads = []
        first.add_done_callback(lambda _: threads.append(threading.get_ident()))
        elsewhere = []
        t = threading.Thread(target=lambda: elsewhere.append(run_elsewhere(second)))
        t.start()
        t.join(WAIT)
        await client.send_rpc("flood", {"n": 2, "kind": "unit"}, timeout=WAIT)
        done, _ = await asyncio.wait([first, second], timeout=WAIT)
        await client.shutdown()
        await asyncio.wait_for(runner, WAIT)
        return [f.result()[4]["id"] for f in (first, second)], threads, elsewhere

    def run_elsewhere(f):
        try:
            asyncio.run(_awaited(f))
        except RuntimeError as e:
            return f"RuntimeError {e.kind}"
        return "no error"

    ids, threads, elsewhere = asyncio.run(main())
    assert ids == [0, 1] and threads == [threading.get_ident()]
    assert elsewhere == ["RuntimeError ForeignLoop"]


async def test_a_receive_given_up_before_it_starts_takes_nothing(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["e"])
        await conn.send("%xt%e%1%0%1%")
        await barrier(r.client, conn)
        aw = r.client.recv_event()
        assert aw.cancel() and aw.done()
        with pytest.raises(asyncio.CancelledError):
            await aw
        r.client.recv_event()  # never used
        task = asyncio.create_task(_awaited(r.client.recv_event()))
        task.cancel()  # before its first step
        with pytest.raises(asyncio.CancelledError):
            await task
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == 1


# --- async iteration ---------------------------------------------------------------------------

@pytest.mark.parametrize("loop", LOOPS)
def test_events_iterate_until_the_client_stops_and_nothing_is_left(flood_url, loop):
    async def main():
        client = ClientCore(flood_url, evt_qsize=1 << 16)
        await client.set_handler_commands(["unit"])
        events = client.events()  # made before run(): waits for a run rather than ending
        raw = client.raw()
        runner = asyncio.ensure_future(client.run())
        assert await asyncio.wait_for(client.recv_lifecycle(), WAIT) == ("connected", None)
        await client.send_rpc("flood", {"n": 3000, "kind": "unit"}, timeout=60)
        rnd = random.Random(loop)
        got = []

        async def consume():
            it = aiter(events)
            while True:
                try:
                    # A time-out in the middle of iteration loses nothing either.
                    got.append((await asyncio.wait_for(anext(it), rnd.choice([0, 1e-4, 1])))[4]["id"])
                except TimeoutError:
                    continue
                except StopAsyncIteration:
                    return

        consuming = asyncio.ensure_future(consume())
        await asyncio.sleep(0.05)
        assert not consuming.done()  # the client still runs
        await client.shutdown()
        await asyncio.wait_for(consuming, WAIT)
        frames = [t async for t in raw]
        notices = [n async for n in client.lifecycle()]
        await asyncio.wait_for(runner, WAIT)
        return got, frames, notices

    got, frames, notices = run_on(loop, main)
    assert got == EXPECTED[:3000]
    assert sum(t.startswith("%xt%unit%") for t in frames) == 3000 and frames[-1].startswith("%xt%flood%")
    assert notices == [("disconnected", "connection closed"), ("stopped", None)]


async def test_lifecycle_iteration_ends_after_stopped():
    with refused_port() as port:
        client = ClientCore(url_of("tcp", port), **{**FAST, "max_retries": 3})
        runner = asyncio.ensure_future(client.run())
        notices = await asyncio.wait_for(_collect(client.lifecycle()), WAIT)
        assert [kind for kind, _ in notices] == ["disconnected"] * 3 + ["stopped"]
        assert await asyncio.wait_for(runner, WAIT) is None
        # A second run: a new iterator follows it to its own end.
        runner = asyncio.ensure_future(client.run())
        notices = await asyncio.wait_for(_collect(client.lifecycle()), WAIT)
        assert [kind for kind, _ in notices] == ["disconnected"] * 3 + ["stopped"]
        await asyncio.wait_for(runner, WAIT)
        # Stopped and drained: the queues' iterators end at once.
        assert await asyncio.wait_for(_collect(client.events()), WAIT) == []
        assert await asyncio.wait_for(_collect(client.lifecycle()), WAIT) == []


async def _collect(iterator):
    return [item async for item in iterator]
