"""The exception family: every error kind a script can meet is a ClientError carrying its kind's
name and, at the same time, the built-in exception the kind is raised as; the README lists every
kind of the one table the module is built from."""

import asyncio
import builtins
import pathlib
import pickle
import re

import pytest

import quvo_client_linux as q
from client_harness import WAIT, refused_port, url_of
from shm_fixtures import unique_name

ROOT = pathlib.Path(__file__).resolve().parents[2]
TCP_URL = "tcp://x7q-host:1"


async def already_running():
    with refused_port() as port:
        client = q.ClientCore(url_of("tcp", port), connection_delay=30.0)
        runner = asyncio.ensure_future(client.run())
        try:
            await client.run()
        finally:
            await client.shutdown()
            await asyncio.wait_for(runner, WAIT)


async def runtime_twice():
    await q.ClientCore(TCP_URL).set_handler_commands([])  # the runtime exists from here on
    q.init_runtime()


# (kind, raised as, message or None when it is the system's or a library's, how to meet it)
CASES = [
    ("NotConnected", ConnectionError, "client is not connected", lambda: q.ClientCore(TCP_URL).send("x")),
    ("UrlNoHost", ValueError, "URL has no host: data:x7q-", lambda: q.ClientCore("data:x7q-").run()),
    ("UrlParse", RuntimeError, "URL parse error: empty host", lambda: q.ClientCore("ws://").run()),
    ("InvalidProxy", ValueError, "invalid proxy: http://127.0.0.1:x: invalid port number",
     lambda: q.ClientCore("ws://127.0.0.1:1/", proxy="http://127.0.0.1:x").run()),
    ("UnsupportedProxyScheme", ValueError, "unsupported proxy scheme: ftp",
     lambda: q.ClientCore("ws://127.0.0.1:1/", proxy="ftp://127.0.0.1:21").run()),
    ("WebSocketFailed", ConnectionError, "websocket error: unsupported URL scheme: file",
     lambda: q.ClientCore("file:///x").run()),
    ("AlreadyRunning", RuntimeError, "client already running", already_running),
    ("InvalidOption", ValueError, "rpc_qsize and evt_qsize must be >= 1", lambda: q.ClientCore(TCP_URL, rpc_qsize=0)),
    ("InvalidArgument", ValueError, "max_count must be >= 1", lambda: q.ClientCore(TCP_URL).recv_event_batch(0)),
    ("InvalidArgument", ValueError, "worker_threads and max_blocking_threads must be <= 1024",
     lambda: q.init_runtime(1025)),
    ("InvalidFieldPath", ValueError, "invalid field path 'a..b'", lambda: q.ClientCore(TCP_URL).set_projection("c", ["a..b"])),
    ("InvalidJson", ValueError, "key must be a string, not int",
     lambda: q.ClientCore(TCP_URL).send_json_message("c", {1: 2})),
    ("InvalidWhereClause", ValueError, None, lambda: q.SHMClient(unique_name()).query("c", "{")),
    ("ShmFailed", RuntimeError, None, lambda: q.SHMClient(unique_name()).generation()),
    ("RuntimeAlreadyInitialized", RuntimeError, "lumra runtime already initialized", runtime_twice),
]


async def raised(make) -> BaseException:
    with pytest.raises(Exception) as info:
        result = make()
        if asyncio.iscoroutine(result) or isinstance(result, asyncio.Future):
            await asyncio.wait_for(result, WAIT)
    return info.value


@pytest.mark.parametrize("kind, builtin, message, make", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
async def test_every_kind_is_a_client_error_and_its_builtin_type(kind, builtin, message, make):
    e = await raised(make)
    assert isinstance(e, q.ClientError) and isinstance(e, builtin), type(e).__mro__
    assert type(e) is getattr(q, f"Client{builtin.__name__}")
    assert e.kind == kind
    assert len(e.args) == 1 and str(e) == e.args[0]
    if message is not None:
        assert e.args == (message,)
    # It survives a trip through pickle, kind and all (for multiprocessing and the like).
    copy = pickle.loads(pickle.dumps(e))
    assert (type(copy), copy.args, copy.kind) == (type(e), e.args, e.kind)


def test_the_family_in_the_module():
    assert q.ClientError.__bases__ == (Exception,)
    for name in q.__all__[4:]:
        cls = getattr(q, name)
        assert cls.__bases__ == (q.ClientError, getattr(builtins, name.removeprefix("Client")))
        assert cls.__module__ == "quvo_client_linux" and cls.__doc__


def kinds_of_the_table() -> list[tuple[str, str]]:
    """(kind, raised as) of every row of the one table both sides are built from."""
    text = (ROOT / "src" / "core" / "error_kinds.inc").read_text()
    return re.findall(r'^QUVO_ERROR_KIND\((\w+),\s*"(?:[^"\\]|\\.)*",\s*(\w+),', text, re.M)


def test_readme_lists_every_kind_with_its_type():
    readme = (ROOT / "README.md").read_text()
    listed = dict(re.findall(r"^\| `(\w+)` \| (\w+) \|", readme, re.M))
    table = kinds_of_the_table()
    assert len(table) > 16
    missing = [(kind, raised_as) for kind, raised_as in table if kind != "RpcTimeout" and listed.get(kind) != raised_as]
    assert not missing, missing
    assert "`RpcTimeout`" in readme
