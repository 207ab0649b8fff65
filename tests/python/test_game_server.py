"""The scriptable game server itself, driven by a bare asyncio client: rules, recording,
pushes, dropped and refused connections, and the standalone command line."""

import asyncio
import re
import subprocess
import sys
from pathlib import Path

import pytest

from game_server import NO_REPLY, GameServer, game_server, xt  # noqa: F401 (fixture)

WAIT = 5.0


class Client:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def connect(cls, port):
        return cls(*await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), WAIT))

    async def send(self, *texts):
        self.writer.write(b"".join(t.encode() + b"\0" for t in texts))
        await self.writer.drain()

    async def recv(self, timeout=WAIT):
        return (await asyncio.wait_for(self.reader.readuntil(b"\0"), timeout))[:-1].decode()

    async def nothing_within(self, seconds):
        with pytest.raises(asyncio.TimeoutError):
            await self.recv(seconds)

    def close(self):
        self.writer.close()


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
async def test_rules_answer_requests(options, request_text, answers):
    async with GameServer() as server:
        server.on("getx", **options)
        c = await Client.connect(server.port)
        await c.send(request_text)
        assert [await c.recv() for _ in answers] == answers
        await c.nothing_within(0.05)
        assert [r.text for r in server.received("GETX")] == [request_text]
        c.close()


async def test_no_reply_delay_times_and_echo(game_server):
    server = game_server
    server.echo = True
    server.on("silent", value=NO_REPLY)
    server.on("slow", value="late", delay=0.2)
    server.on("once", value=1, times=1)
    c = await Client.connect(server.port)
    await c.send("%xt%h%silent%1%{}%", "%xt%h%slow%1%{}%", '%xt%h%fast%1%{"x":1}%', "%xt%h%once%1%{}%")
    # The delayed answer does not hold back the ones after it.
    assert await c.recv() == '%xt%fast%1%0%{"x":1}%'
    assert await c.recv() == "%xt%once%1%0%1%"
    assert await c.recv() == '%xt%slow%1%0%"late"%'
    await c.send("%xt%h%once%1%{}%")
    await c.nothing_within(0.1)
    req = await server.wait_for_request("fast")
    assert req.payload == {"x": 1} and req.command == "fast"
    c.close()


async def test_push_close_refuse_and_accept_again():
    async with GameServer() as server:
        a = await Client.connect(server.port)
        b = await Client.connect(server.port)
        await server.wait_for_connection(2)
        await server.push("%xt%evt%1%0%[1]%")
        assert await a.recv() == "%xt%evt%1%0%[1]%"
        assert await b.recv() == "%xt%evt%1%0%[1]%"

        server.close_connections()
        assert await asyncio.wait_for(a.reader.read(), WAIT) == b""

        await server.refuse()
        with pytest.raises(OSError):
            await Client.connect(server.port)
        await server.accept()
        c = await Client.connect(server.port)
        conn = await server.wait_for_connection(3)
        await c.send("<msg t='sys'/>")
        req = await server.wait_for(lambda r: r.conn is conn)
        assert req.text == "<msg t='sys'/>" and req.command is None
        for x in (a, b, c):
            x.close()


async def test_runs_standalone_with_rules():
    script = Path(__file__).with_name("game_server.py")
    proc = subprocess.Popen(
        [sys.executable, str(script), "--port", "0", "--rule", 'getx={"ok":true}', "--rule", "bad=reject:7"],
        stdout=subprocess.PIPE, text=True,
    )
    try:
        line = await asyncio.wait_for(asyncio.to_thread(proc.stdout.readline), WAIT)
        port = int(re.search(r":(\d+)/", line).group(1))
        c = await Client.connect(port)
        await c.send("%xt%%getx%1%{}%", "%xt%%bad%1%{}%")
        assert await c.recv() == '%xt%getx%1%0%{"ok":true}%'
        assert await c.recv() == "%xt%bad%1%7%%"
        c.close()
    finally:
        proc.terminate()
        proc.wait(WAIT)
