"""The module surface: names, signatures, the stub file, the runtime and the asyncio bridge."""

import asyncio
import importlib.metadata
import inspect
import os
import pathlib
import re
import subprocess
import sys
import threading
import tomllib

import pytest

import quvo_client_linux as q
from conftest import Ticker, bounded


def test_exports_in_order():
    assert q.__all__ == ["ClientCore", "SHMClient", "init_runtime", "ClientError", "ClientConnectionError",
                         "ClientValueError", "ClientRuntimeError", "ClientOSError"]
    assert q.ClientCore.__bases__ == (object,) and q.SHMClient.__bases__ == (object,)


def public_members():
    """Every public callable and property of the module, as (qualified name, object)."""
    yield "quvo_client_linux", q
    yield "init_runtime", q.init_runtime
    yield "ClientError", q.ClientError
    for cls in (q.ClientCore, q.SHMClient, q.Receive, q.ReceiveIterator):
        yield cls.__name__, cls
        for name, member in vars(cls).items():
            if not name.startswith("_") or name in ("__aenter__", "__aexit__"):
                yield f"{cls.__name__}.{name}", member


@pytest.mark.parametrize("name, obj", list(public_members()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_public_name_is_documented(name, obj):
    # A text of its own beyond the signature, and a signature help() and inspect can show.
    doc = inspect.getdoc(obj)
    assert doc and len(doc.strip()) > 20, f"{name} has no docstring"
    if callable(obj) and not isinstance(obj, type(q)) and name not in ("Receive", "ReceiveIterator", "ClientError"):
        inspect.signature(obj)


def test_docstrings_read_as_reference():
    # What the module is and does, not how it came to be; and only names a script can reach.
    for name, obj in public_members():
        doc = inspect.getdoc(obj) or ""
        assert not re.search(r"\b(now|used to|no longer|anymore|formerly)\b", doc, re.I), (name, doc)
        assert "extract" not in doc, (name, doc)


def test_stubs_match_the_module(tmp_path):
    # stubtest imports the installed module and compares every name, signature and default.
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quvo_client_linux"], capture_output=True,
                       text=True, timeout=300, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_examples_type_check_strictly(tmp_path):
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    tools = examples.parent / "tools"
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--follow-imports=silent",
                        str(examples)], capture_output=True, text=True, timeout=300, cwd=tmp_path,
                       env={**os.environ, "MYPYPATH": str(tools)})
    assert r.returncode == 0, r.stdout + r.stderr


def test_version_is_the_project_version():
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    version = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert q.__version__ == importlib.metadata.version("quvo_client_linux") == version


@pytest.mark.parametrize(
    "obj, params",
    [
        (q.ClientCore, ["url", "server_header", "username", "proxy", "user_agent", "origin", "error_codes",
                        "user_agents", "rpc_qsize", "evt_qsize", "connection_delay", "connection_max_delay",
                        "max_retries", "force_ws", "ws_proxy", "ws_proxy_port", "ws_proxy_token",
                        "stable_after", "ok_error_codes", "connect_timeout", "tls_ca_pem"]),
        (q.SHMClient, ["shm_name"]),
        (q.init_runtime, ["worker_threads", "max_blocking_threads"]),
        (q.ClientCore.send, ["self", "message"]),
        (q.ClientCore.send_message, ["self", "parts"]),
        (q.ClientCore.send_raw_message, ["self", "command", "data"]),
        (q.ClientCore.send_json_message, ["self", "command", "data"]),
        (q.ClientCore.send_xml_message, ["self", "t", "action", "r", "data"]),
        (q.ClientCore.send_rpc, ["self", "command", "data", "expect", "sync", "timeout"]),
        (q.ClientCore.run, ["self"]),
        (q.ClientCore.recv_event, ["self"]),
        (q.ClientCore.recv_raw, ["self"]),
        (q.ClientCore.recv_lifecycle, ["self"]),
        (q.ClientCore.set_handler_commands, ["self", "commands"]),
        (q.ClientCore.disconnect_session, ["self", "failed"]),
        (q.ClientCore.shutdown, ["self"]),
        (q.ClientCore.set_projection, ["self", "command", "fields"]),
    ],
)
def test_signatures(obj, params):
    assert list(inspect.signature(obj).parameters) == params


def test_defaults_visible_in_signatures():
    sig = inspect.signature(q.ClientCore)
    assert sig.parameters["rpc_qsize"].default == 20000
    assert sig.parameters["connection_max_delay"].default == 60.0
    assert sig.parameters["force_ws"].default is False
    assert inspect.signature(q.init_runtime).parameters["max_blocking_threads"].default == 16
    assert inspect.signature(q.ClientCore.send_rpc).parameters["timeout"].default == 5.0


def test_stub_and_marker_are_installed():
    pkg = pathlib.Path(q.__file__).parent
    assert (pkg / "__init__.pyi").is_file()
    assert (pkg / "py.typed").is_file()


def test_stub_checks_with_mypy(tmp_path):
    pytest.importorskip("mypy")
    sample = tmp_path / "sample.py"
    sample.write_text(
        "import asyncio\n"
        "import quvo_client_linux\n"
        "from quvo_client_linux import ClientCore, init_runtime\n"
        "async def main() -> None:\n"
        "    c = ClientCore('tcp://x7q-host:1', rpc_qsize=10)\n"
        "    reply = await c.send_rpc('cmd', {'a': 1}, timeout=1.0)\n"
        "    kind, reason = await c.recv_lifecycle()\n"
        "    n: int = c.dropped_events\n"
        "    t: str = c.transport\n"
        "    command, status, code, description, payload = await asyncio.wait_for(c.recv_event(), 1)\n"
        "    frames: asyncio.Future[list[str]] = asyncio.ensure_future(c.recv_raw_batch(10))\n"
        "    done, pending = await asyncio.wait([c.recv_event(), c.recv_lifecycle()], timeout=1)\n"
        "    async for event in c.events():\n"
        "        name: str = event[0]\n"
        "v: str = quvo_client_linux.__version__\n"
        "bad: int = ClientCore('x').transport\n"
    )
    r = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", str(sample)],
                       capture_output=True, text=True, timeout=120)
    # Exactly the one deliberate error: the stub gives every name its type.
    assert "sample.py:16: error: Incompatible types in assignment" in r.stdout, r.stdout
    assert r.stdout.count("error:") == 1, r.stdout


# --- the runtime (each case in a fresh process: the runtime is installed once per process) ---

def test_init_runtime_names_threads_and_is_once_only(script):
    r = script("""
        import asyncio, os, quvo_client_linux as q
        q.init_runtime(3, 0)
        names = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]
        print(names.count('quvo-rt'))
        try:
            q.init_runtime()
        except RuntimeError as e:
            print(e)
        async def main():
            c = q.ClientCore('tcp://x7q-host:1')
            await c.set_handler_commands(['a'])   # the first runtime keeps working
            print('ok')
        asyncio.run(main())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["3", "lumra runtime already initialized", "ok"]


def test_init_runtime_after_first_use_is_refused(script):
    r = script("""
        import asyncio, quvo_client_linux as q
        async def main():
            await q.ClientCore('tcp://x7q-host:1').shutdown()
        asyncio.run(main())
        try:
            q.init_runtime()
        except RuntimeError as e:
            print(e)
    """)
    assert r.stdout.strip() == "lumra runtime already initialized", r.stderr


@pytest.mark.parametrize(
    "call, exc, note",
    [
        ("q.init_runtime(-1)", OverflowError, "while processing 'worker_threads'"),
        ("q.init_runtime(2.5)", TypeError, "while processing 'worker_threads'"),
        ("q.init_runtime(1, '4')", TypeError, "while processing 'max_blocking_threads'"),
        ("q.init_runtime(max_blocking_threads=-3)", OverflowError, "while processing 'max_blocking_threads'"),
        ("q.init_runtime(1, 2, 3)", TypeError, None),
        ("q.init_runtime(bogus=1)", TypeError, None),
    ],
)
def test_init_runtime_argument_rules(call, exc, note):
    # Rejected calls never install a runtime, so these can share the test process.
    with pytest.raises(exc) as info:
        eval(call)
    if note:
        assert info.value.__notes__ == [note]


@pytest.mark.parametrize("args", [(2**63,), (1025,), (1, 1025), (1, 2**64 - 1)])
def test_init_runtime_refuses_absurd_thread_counts_before_starting_any(args):
    threads = threading.active_count(), len(os.listdir("/proc/self/task"))
    with pytest.raises(ValueError, match="must be <= 1024"):
        q.init_runtime(*args)
    assert (threading.active_count(), len(os.listdir("/proc/self/task"))) == threads


def test_awaitable_needs_a_running_loop():
    c = q.ClientCore("tcp://x7q-host:1")
    with pytest.raises(RuntimeError, match="no running event loop"):
        c.send("x")


async def test_control_effects_happen_before_the_loop_check():
    c = q.ClientCore("tcp://x7q-host:1")
    with pytest.raises(RuntimeError):
        # Called from a thread without a loop: the set is replaced all the same.
        await asyncio.to_thread(c.set_handler_commands, ["X"])
    await c.set_handler_commands(["y"])  # and works normally from the loop


async def test_awaitables_are_futures_of_the_running_loop():
    c = q.ClientCore("tcp://x7q-host:1")
    fut = c.set_handler_commands(["a"])
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    assert await bounded(fut) is None


async def test_client_errors_surface_with_their_types():
    c = q.ClientCore("tcp://x7q-host:1")
    with pytest.raises(ConnectionError) as info:
        await bounded(c.send("x"))
    assert info.value.args == ("client is not connected",)


async def test_cancelled_receive_consumes_nothing():
    c = q.ClientCore("tcp://x7q-host:1")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(c.recv_lifecycle(), 0.05)
    # A later run() pushes notices: the cancelled receive must not have eaten one.
    await c.shutdown()


async def test_draining_ready_results_lets_other_tasks_run():
    c = q.ClientCore("tcp://x7q-host:1")
    async with Ticker() as ticker:
        for _ in range(200):
            await c.set_handler_commands(["a"])
    assert ticker.turns >= 100


EXIT_SCRIPT = """
import asyncio, sys, quvo_client_linux as q
async def main():
    c = q.ClientCore('tcp://x7q-host:{port}', connection_delay=0.01)
    asyncio.ensure_future(c.run())
    asyncio.ensure_future(c.recv_event())
    await asyncio.sleep(0.05)
    {ending}
asyncio.run(main())
"""


@pytest.mark.parametrize("ending", ["sys.exit(7)", "import os; os._exit(7)", "raise SystemExit(7)"])
def test_exit_without_shutdown_is_prompt_and_quiet(ending, unused_tcp_port):
    for _ in range(20 if ending == "sys.exit(7)" else 3):
        r = subprocess.run(
            [sys.executable, "-c", EXIT_SCRIPT.format(port=unused_tcp_port, ending=ending)],
            capture_output=True, text=True, timeout=20,
        )
        assert r.returncode == 7, r.stderr
        assert r.stderr == ""


@pytest.fixture
def unused_tcp_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_event_loops_come_and_go_without_leaking(script):
    # Each loop gets its own wake-up descriptor; it must go away with the loop.
    r = script("""
        import asyncio, gc, os, time, quvo_client_linux as q
        c = q.ClientCore('tcp://x7q-host:1')
        async def once():
            await c.set_handler_commands(['a'])
            try:
                await asyncio.wait_for(c.recv_event(), 0.001)
            except asyncio.TimeoutError:
                pass
            try:
                await c.send('x')
            except ConnectionError:
                pass
        def fds():
            return len(os.listdir('/proc/self/fd'))
        asyncio.run(once())
        before = fds()
        for _ in range(100):
            asyncio.run(once())
        for _ in range(50):
            gc.collect()
            if fds() - before <= 2:
                break
            time.sleep(0.05)
        print(fds() - before)
    """)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) <= 2
