"""set_projection end to end: path rules and their errors, and payloads of events and RPC
replies reduced to the registered fields."""

import asyncio

import pytest

from client_harness import WAIT, session
from quvo_client_linux import ClientCore

UNITS = {"units": [{"id": 1, "pos": {"x": 1, "y": 2}, "hp": 3}, 5, {"id": 2, "hp": 4}], "time": 9}
UNITS_TEXT = '{"units":[{"id":1,"pos":{"x":1,"y":2},"hp":3},5,{"id":2,"hp":4}],"time":9}'

PROJECTIONS = [
    (["units.id", "units.pos.x"], UNITS_TEXT, {"units": [{"id": 1, "pos": {"x": 1}}, 5, {"id": 2}]}),
    (["units.pos.x", "units.id"], UNITS_TEXT, {"units": [{"id": 1, "pos": {"x": 1}}, 5, {"id": 2}]}),
    (["units"], UNITS_TEXT, {"units": UNITS["units"]}),
    (["units", "units.id"], UNITS_TEXT, {"units": UNITS["units"]}),
    (["units.id", "units"], UNITS_TEXT, {"units": UNITS["units"]}),
    (["  time\t", "\u3000units.hp "], UNITS_TEXT, {"time": 9, "units": [{"hp": 3}, 5, {"hp": 4}]}),
    (["a", "a.b."], '{"a":{"b":1,"c":2},"d":3}', {"a": {"b": 1, "c": 2}}),
    (["a. b"], '{"a":{" b":1,"b":2}}', {"a": {" b": 1}}),
    (["a.x"], '{"a":{"y":1},"b":2}', {"a": {}}),
    (["missing"], '{"a":1}', {}),
    (["id"], '[{"id":1,"n":2},{"n":3},7]', [{"id": 1}, {}, 7]),
    (["a.b"], '{"a":"scalar","b":1}', {"a": "scalar"}),
    (["a\\u0062"], '{"ab":1}', {}),
    (["ab"], '{"a\\u0062":1,"ab":2}', {"ab": 2}),
    (["a"], '{"a":1,"b":[1,2,{"deep":[]}]} trailing', {"a": 1}),
    (["a"], '{"a":1,"b":[1,2', {}),  # the skipped part must still be well-formed
    (["a"], '{"a":1,"b":tru}', {}),
    (["a"], "42", 42),  # only payloads that open with { or [ go through the projection
]


@pytest.mark.parametrize("fields, payload, expected", PROJECTIONS)
async def test_event_payloads_are_projected(server, fields, payload, expected):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["cmd"])
        assert r.client.set_projection("CMD", fields) is None
        await conn.send(f"%xt%Cmd%1%0%{payload}%")
        assert await asyncio.wait_for(r.client.recv_event(), WAIT) == ("cmd", 1, 0, "Unknown error code", expected)


async def test_rpc_replies_are_projected_and_removal_restores_the_whole_payload(server):
    async with session(server) as (r, conn):
        r.client.set_projection("get", ["units.id"])
        call = asyncio.ensure_future(r.client.send_rpc("GET"))
        await conn.recv()
        await conn.send(f"%xt%get%1%0%{UNITS_TEXT}%")
        assert await asyncio.wait_for(call, WAIT) == {"units": [{"id": 1}, 5, {"id": 2}]}

        assert r.client.set_projection("GET") is None
        assert r.client.set_projection("get", None) is None  # removing twice is harmless
        call = asyncio.ensure_future(r.client.send_rpc("get"))
        await conn.recv()
        await conn.send(f"%xt%get%1%0%{UNITS_TEXT}%")
        assert await asyncio.wait_for(call, WAIT) == UNITS


async def test_projection_is_per_command_and_survives_reconnects(server):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["a", "b"])
        r.client.set_projection("a", ["time"])
        r.client.set_projection("a", ["units.hp"])  # replaces the first
        await conn.close()
        conn = await server.accept()
        assert await r.lifecycle() == ("disconnected", "connection closed")
        assert await r.lifecycle() == ("connected", None)
        await conn.send(f"%xt%a%1%0%{UNITS_TEXT}%", f"%xt%b%1%0%{UNITS_TEXT}%")
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == {"units": [{"hp": 3}, 5, {"hp": 4}]}
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == UNITS


@pytest.mark.parametrize(
    "fields, message",
    [
        ([], "a projection needs at least one field"),
        (["  "], "empty field path"),
        (["ok", "\t\n"], "empty field path"),
        (["a."], "invalid field path 'a.'"),
        ([" .a "], "invalid field path '.a'"),
        (["a..b"], "invalid field path 'a..b'"),
        (["a.b."], "invalid field path 'a.b.'"),
        (["a.b.", "a"], "invalid field path 'a.b.'"),
        (["x", "a..b", ""], "invalid field path 'a..b'"),  # the first failing path decides
        ([".".join(["a"] * 129)], "field path deeper than 128 levels"),
        ([".".join(["a"] * 500_000)], "field path deeper than 128 levels"),
    ],
)
async def test_invalid_paths_raise_and_leave_the_table_unchanged(server, fields, message):
    async with session(server) as (r, conn):
        await r.client.set_handler_commands(["cmd"])
        r.client.set_projection("cmd", ["time"])
        with pytest.raises(ValueError) as info:
            r.client.set_projection("cmd", fields)
        assert info.value.args == (message,)
        await conn.send(f"%xt%cmd%1%0%{UNITS_TEXT}%")
        assert (await asyncio.wait_for(r.client.recv_event(), WAIT))[4] == {"time": 9}


@pytest.mark.parametrize(
    "args, exc, note",
    [(("cmd", "a"), TypeError, "fields"), (("cmd", ["a", 1]), TypeError, "fields"),
     ((b"cmd", ["a"]), TypeError, "command"), (("cmd", ["a\ud800"]), UnicodeEncodeError, None)],
)
def test_argument_errors(args, exc, note):
    client = ClientCore("tcp://127.0.0.1:1/x7q-")
    with pytest.raises(exc) as info:
        client.set_projection(*args)
    if note:
        assert info.value.__notes__ == [f"while processing '{note}'"]


def test_set_projection_needs_no_event_loop():
    client = ClientCore("tcp://127.0.0.1:1/x7q-")
    assert client.set_projection("a", ["b"]) is None
    assert client.set_projection("a") is None
