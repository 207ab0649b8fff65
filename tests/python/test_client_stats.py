"""stats(): a snapshot of a running client's health, counted where the traffic flows."""

import asyncio

import pytest

from client_harness import WAIT, barrier, session
from quvo_client_linux import ClientCore

KEYS = ["connected", "sessions", "session_seconds", "messages_in", "messages_out", "bytes_in", "bytes_out",
        "bytes_inflated", "events_queued", "raw_queued", "dropped_events", "dropped_raw", "rpcs_sent",
        "rpcs_answered", "rpc_timeouts", "rpc_p50_ms", "rpc_p99_ms"]


async def settled(client: ClientCore, done) -> dict:
    """The client's stats once `done` holds for them, or as they stand after WAIT seconds."""
    deadline = asyncio.get_running_loop().time() + WAIT
    while not done(stats := client.stats()) and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.001)
    return stats


def test_a_fresh_client_reports_nothing_yet():
    stats = ClientCore("ws://127.0.0.1:1/").stats()
    assert list(stats) == KEYS
    assert stats["connected"] is False and stats["session_seconds"] is None
    assert stats["rpc_p50_ms"] is None and stats["rpc_p99_ms"] is None
    assert all(stats[k] == 0 for k in KEYS if k not in ("connected", "session_seconds", "rpc_p50_ms", "rpc_p99_ms"))


async def test_stats_follow_sessions_messages_and_rpcs(server):
    async with session(server, evt_qsize=3) as (r, conn):
        c = r.client
        await c.set_handler_commands(["e"])
        answered = asyncio.ensure_future(c.send_rpc("ask"))
        assert (await conn.recv()).endswith(b"%ask%1%{}%")
        await conn.send('%xt%ask%1%0%{"v":1}%')
        assert await asyncio.wait_for(answered, WAIT) == {"v": 1}
        with pytest.raises(TimeoutError):
            await c.send_rpc("silent", timeout=0.05)
        assert (await conn.recv()).endswith(b"%silent%1%{}%")
        await conn.send(*[f"%xt%e%1%0%{i}%" for i in range(5)])  # 3 fit, 2 are dropped
        await barrier(c, conn)
        # A write is counted once it completes, which may be just after the reply it asked for.
        stats = await settled(c, lambda s: s["messages_out"] == 3)
        assert stats["connected"] is True and stats["sessions"] == 1
        assert 0 <= stats["session_seconds"] < 60
        assert stats["rpcs_sent"] == 3 and stats["rpcs_answered"] == 2 and stats["rpc_timeouts"] == 1
        assert 0 < stats["rpc_p50_ms"] <= stats["rpc_p99_ms"] < 5000
        assert stats["messages_in"] == 7  # the reply, five events and the barrier's reply
        assert stats["messages_out"] == 3
        assert stats["events_queued"] == 3 and stats["dropped_events"] == 2
        assert stats["bytes_in"] > 7 * 10 and stats["bytes_out"] > 3 * 10
        await conn.close()
        assert await r.lifecycle() == ("disconnected", "connection closed")
        assert await r.lifecycle() == ("connected", None)
        assert c.stats()["sessions"] == 2
