"""`python -m quvo_client_linux` as a user runs it: `watch` on the relay of a running client (its
output, its filter, what it sends, how it ends), `query` and `find` on a published sample
database, each through pipes and in a real terminal (a tmux server of the test's own)."""

import asyncio
import contextlib
import datetime
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest
import pytest_asyncio

import quvo_client_linux as q
from client_harness import WAIT, refused_port, session
from gamepeer import GameServer
from shm_fixtures import ROOT, shm_db  # noqa: F401  (fixture)

sys.path.insert(0, str(ROOT / "tools" / "producer"))
import sample_db  # noqa: E402

PROGRAM = [sys.executable, "-m", "quvo_client_linux"]
SHELL_PROGRAM = shlex.join(PROGRAM)
# As a user's shell starts it: output to a pipe is buffered unless the program flushes it.
ENV = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
STAMPED = re.compile(r"(\d\d):(\d\d):(\d\d)\.(\d{3}) (.*)")


@pytest_asyncio.fixture
async def game():
    """A game server the client reaches over plain TCP (the relay does not depend on it)."""
    async with GameServer(transports=["tcp"]) as s:
        yield s


@contextlib.asynccontextmanager
async def relay(game, **options):
    """A client connected to `game` with its relay open: (running client, server's connection)."""
    async with session(game, ws_proxy=True, ws_proxy_port=0, **options) as (r, conn):
        yield r, conn


class Watch:
    """`watch` as a child process with pipes on every side."""

    def __init__(self, proc: asyncio.subprocess.Process):
        self.proc = proc

    async def connected(self) -> None:
        note = await asyncio.wait_for(self.proc.stderr.readline(), WAIT)
        assert b"connected to ws://127.0.0.1:" in note and b"token" not in note, note

    async def line(self) -> str:
        line = await asyncio.wait_for(self.proc.stdout.readline(), WAIT)
        assert line.endswith(b"\n"), f"watch ended: {line!r}"
        return line[:-1].decode()

    def type(self, data: bytes) -> None:
        self.proc.stdin.write(data)

    async def ended(self) -> tuple[int, str, str]:
        """(exit status, the rest of stdout, the rest of stderr) once it has ended by itself."""
        out, err = await asyncio.wait_for(self.proc.communicate(), 2 * WAIT)
        return self.proc.returncode, out.decode(), err.decode()


@contextlib.asynccontextmanager
async def watching(url: str, *options: str, connected: bool = True):
    proc = await asyncio.create_subprocess_exec(*PROGRAM, "watch", url, *options, stdin=subprocess.PIPE,
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    w = Watch(proc)
    try:
        if connected:
            await w.connected()
        yield w
    finally:
        if proc.returncode is None:
            proc.kill()
            await asyncio.wait_for(proc.wait(), WAIT)


def no_traceback(stderr: str) -> None:
    """Neither an exception's traceback nor the interpreter's word on one it ignored at exit."""
    assert "Traceback" not in stderr and "Exception ignored" not in stderr, stderr


# ---- watch: what it prints ----

SHOWN = [
    ("%xt%gam%1%0%{\"a\":[1,2]}%", "%xt%gam%1%0%{\"a\":[1,2]}%"),
    ("<msg t='sys'><body action='apiOK'/></msg>", "<msg t='sys'><body action='apiOK'/></msg>"),
    ("two\nlines\r\nand a tab\tkept", "two\\nlines\\r\\nand a tab\tkept"),
    ("\x1b[2J\x07 caf\u00e9 \U0001f600 \\n as typed", "\\x1b[2J\\x07 caf\u00e9 \U0001f600 \\n as typed"),
    ("\u0085\u2028", "\\x85\u2028"),
]


async def test_watch_prints_each_message_on_a_stamped_line_as_it_comes(game):
    async with relay(game) as (r, conn), watching(r.client.ws_proxy_url) as w:
        for sent, shown in SHOWN:
            before = datetime.datetime.now()
            await conn.send(sent)
            # Read while the watch still runs: each line is flushed as it is printed.
            m = STAMPED.fullmatch(await w.line())
            after = datetime.datetime.now()
            assert m and m.group(5) == shown
            h, mi, s, ms = map(int, m.groups()[:4])
            stamp = before.replace(hour=h, minute=mi, second=s, microsecond=ms * 1000)
            assert before - datetime.timedelta(milliseconds=1) <= stamp <= after


async def test_watch_json_carries_the_exact_text_and_unix_time(game):
    async with relay(game) as (r, conn), watching(r.client.ws_proxy_url, "--json") as w:
        for sent, _ in SHOWN:
            before = time.time()
            await conn.send(sent)
            record = json.loads(await w.line())
            assert record.keys() == {"t", "text"} and record["text"] == sent
            assert isinstance(record["t"], float) and before <= record["t"] <= time.time()


# (message from the game server, kept by --grep gam --grep MOV)
GREPPED = [
    ("%xt%gam%1%0%{}%", True),
    ("%xt%GAM%1%0%{}%", True),
    ("%xt%Mov%-1%", True),
    ("%xt%zone%gam%1%0%{}%", True),  # the status one field later: the command is the third field
    ("%xt%gam%", True),  # no status at all: still its second field
    ("%xt%gam", True),
    ("%xt%gamma%1%0%{}%", False),
    ("%xt%ga%1%0%{}%", False),
    ("%xt%zone%other%1%gam%", False),
    ("%xt%gam%x%y%", True),  # neither field an integer: the second field
    ("%xt%zone%gam%99999999999%", False),  # no integer status: zone is the command
    ("%xt%%gam%1%", True),  # an empty zone
    ("<msg t='sys' cmd='gam'/>", False),
    ("gam", False),
    ("%XT%gam%1%", False),
    ("", False),
]


async def test_grep_keeps_the_xt_messages_of_the_commands_named(game):
    async with relay(game) as (r, conn), watching(r.client.ws_proxy_url, "--grep", "gam", "--grep", "MOV") as w:
        await conn.send(*(text for text, _ in GREPPED), "%xt%mov%1%0%end%")
        kept = []
        while (line := STAMPED.fullmatch(await w.line()).group(5)) != "%xt%mov%1%0%end%":
            kept.append(line)
        assert kept == [text for text, keep in GREPPED if keep]


# ---- watch: what it sends ----

async def test_each_line_of_stdin_reaches_the_game_server_and_the_watch_outlives_its_end(game):
    async with relay(game) as (r, conn), watching(r.client.ws_proxy_url) as w:
        w.type("%xt%zone%one%1%{\"a\":\"\u00e9\"}%\n".encode())
        w.type(b"%xt%zone%two%1%\r\n\n\xff\xfe not text\n<msg t='sys'/>\nno end of line")
        assert await conn.recv() == "%xt%zone%one%1%{\"a\":\"\u00e9\"}%".encode()
        assert await conn.recv() == b"%xt%zone%two%1%"
        assert await conn.recv() == b"<msg t='sys'/>"
        note = await asyncio.wait_for(w.proc.stderr.readline(), WAIT)
        assert b"line 4 of standard input is not UTF-8 text" in note
        w.proc.stdin.close()
        assert await conn.recv() == b"no end of line"
        await conn.send("still watching")
        assert STAMPED.fullmatch(await w.line()).group(5) == "still watching"
        assert w.proc.returncode is None


# ---- watch: how it ends ----

CLIENT = """
import asyncio, sys
from quvo_client_linux import ClientCore

async def main():
    async with ClientCore(sys.argv[1], ws_proxy=True, ws_proxy_port=0) as client:
        assert await client.recv_lifecycle() == ("connected", None)
        print(client.ws_proxy_url, flush=True)
        await asyncio.sleep(60)

asyncio.run(main())
"""


@contextlib.asynccontextmanager
async def client_process(url: str):
    """A client with its relay in a process of its own: (the process, its relay's URL)."""
    proc = await asyncio.create_subprocess_exec(sys.executable, "-c", CLIENT, url, stdout=subprocess.PIPE)
    try:
        yield proc, (await asyncio.wait_for(proc.stdout.readline(), WAIT)).decode().strip()
    finally:
        if proc.returncode is None:
            proc.kill()
            await asyncio.wait_for(proc.wait(), WAIT)


async def test_a_client_that_shuts_down_ends_the_watch_with_status_0(game):
    async with relay(game) as (r, conn), watching(r.client.ws_proxy_url) as w:
        await conn.send("last")
        assert STAMPED.fullmatch(await w.line()).group(5) == "last"
        await r.stop()
        status, out, err = await w.ended()
    assert (status, out) == (0, "")
    assert "the relay closed the connection" in err
    no_traceback(err)


async def test_a_client_whose_process_ends_ends_the_watch_with_status_1(game):
    async with client_process(game.url) as (client, url), watching(url) as w:
        conn = await game.accept()
        await conn.send("seen")
        assert STAMPED.fullmatch(await w.line()).group(5) == "seen"
        client.kill()
        status, out, err = await w.ended()
    assert (status, out) == (1, "")
    assert "lost without a Close" in err
    no_traceback(err)


@pytest.mark.parametrize("where, reason", [
    ("wrong token", "HTTP 401 invalid or missing token"),
    ("no token", "HTTP 401 invalid or missing token"),
    ("closed port", "Connection refused"),
    ("not a URL", "not a relay URL"),
])
async def test_a_relay_it_cannot_use_ends_the_watch_with_status_1_and_the_reason(game, where, reason):
    async with relay(game) as (r, conn):
        url = r.client.ws_proxy_url
        base = url[: url.index("?")]
        with refused_port() as port:
            url = {"wrong token": base + "?token=wrong", "no token": base,
                   "closed port": f"ws://127.0.0.1:{port}/?token=x", "not a URL": "http://127.0.0.1/"}[where]
            async with watching(url, connected=False) as w:
                status, out, err = await w.ended()
    assert (status, out) == (1, "")
    assert reason in err and "token=" not in err.replace("?token=...", "")
    no_traceback(err)


@pytest.mark.parametrize("stdin", ["open", "ended"])
async def test_an_interrupt_ends_the_watch_quietly(game, stdin):
    async with relay(game) as (r, conn), watching(r.client.ws_proxy_url) as w:
        if stdin == "ended":
            w.proc.stdin.close()
        await conn.send("before")
        assert STAMPED.fullmatch(await w.line()).group(5) == "before"
        w.proc.send_signal(signal.SIGINT)
        status, out, err = await w.ended()
    assert (status, out) == (130, "")
    assert err == ""


async def test_a_reader_that_goes_away_ends_the_watch_quietly(game):
    async with relay(game) as (r, conn):
        # `watch URL | head -n 1`: head leaves after the first line, the next one has no reader.
        shell = await asyncio.create_subprocess_shell(
            f"{SHELL_PROGRAM} watch '{r.client.ws_proxy_url}' | head -n 1",
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        try:
            assert b"connected" in await asyncio.wait_for(shell.stderr.readline(), WAIT)
            await conn.send("first")
            assert (await asyncio.wait_for(shell.stdout.readline(), WAIT)).endswith(b" first\n")
            for _ in range(20):  # until the pipe's end is seen
                await conn.send("next")
                await asyncio.sleep(0.05)
            out, err = await asyncio.wait_for(shell.communicate(), WAIT)
        finally:
            if shell.returncode is None:
                shell.kill()
                await asyncio.wait_for(shell.wait(), WAIT)
    assert out == b"" and err == b""


# ---- query and find ----

RECORDS = 300


@pytest.fixture
def sample(shm_db):
    """The sample database, published: (its name, its records by collection)."""
    paths = sample_db.write(shm_db.workdir, RECORDS)
    sample_db.publish(shm_db.producer, shm_db.name, paths)
    records = {}
    for collection, path in paths.items():
        with open(path, encoding="utf-8") as f:
            records[collection] = json.load(f)
    return shm_db.name, records


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([*PROGRAM, *args], capture_output=True, text=True, timeout=2 * WAIT,
                          env={**ENV, "PYTHONIOENCODING": "utf-8"})


def json_lines(out: str) -> list:
    assert out == "" or out.endswith("\n")
    return [json.loads(line) for line in out.splitlines()]


# (command-line arguments after NAME, the same call to SHMClient)
QUERIES = [
    (["buildings"], lambda c: c.query("buildings")),
    (["buildings", '{"group": "Tower", "level": {"$gte": 25}}'],
     lambda c: c.query("buildings", '{"group": "Tower", "level": {"$gte": 25}}')),
    (["buildings", '{"group": "Farm"}', "--limit", "3", "--offset", "2"],
     lambda c: c.query("buildings", '{"group": "Farm"}', limit=3, offset=2)),
    (["buildings", "--limit", "0"], lambda c: c.query("buildings", limit=0)),
    (["units", '{"ranged": true}', "--select", "id", "kind", "--select", "speed", "--limit", "5"],
     lambda c: c.query("units", '{"ranged": true}', limit=5, select=["id", "kind", "speed"])),
    (["buildings", "--select", "cost.wood", "--offset", str(RECORDS - 2)],
     lambda c: c.query("buildings", offset=RECORDS - 2, select=["cost.wood"])),
    (["settings"], lambda c: c.query("settings")),
    (["buildings", '{"group": "Nowhere"}'], lambda c: c.query("buildings", '{"group": "Nowhere"}')),
]


@pytest.mark.parametrize("args, call", QUERIES)
async def test_query_prints_each_result_as_a_json_line(sample, args, call):
    name, _ = sample
    r = run("query", name, *args)
    assert (r.returncode, r.stderr) == (0, "")
    assert json_lines(r.stdout) == await asyncio.wait_for(call(q.SHMClient(name)), WAIT)


@pytest.mark.parametrize("collection, row", [("buildings", 0), ("buildings", RECORDS - 1), ("units", 7)])
def test_find_prints_the_record(sample, collection, row):
    name, records = sample
    record = records[collection][row]
    r = run("find", name, collection, str(record["id"]))
    assert (r.returncode, r.stderr) == (0, "")
    assert json_lines(r.stdout) == [record]


def test_find_prints_nothing_for_an_id_without_a_record(sample):
    name, _ = sample
    r = run("find", name, "units", "5")
    assert (r.returncode, r.stdout) == (0, "")
    assert "no record with id 5" in r.stderr


def test_output_keeps_its_text_whatever_the_terminal_encoding(sample):
    name, _ = sample
    r = subprocess.run([*PROGRAM, "query", name, "settings", '{"key": "season"}'], capture_output=True,
                       timeout=2 * WAIT, env={**ENV, "PYTHONIOENCODING": "latin-1"})
    assert r.returncode == 0
    assert r.stdout == b'{"key": "season", "value": "\\u03a9mega"}\n'


# (what is asked, the same call to SHMClient, whether the producer is the likely culprit)
FAILURES = [
    (["query", "{unpublished}", "buildings"], lambda c, n: q.SHMClient(n).query("buildings"), True),
    (["find", "{unpublished}", "units", "1"], lambda c, n: q.SHMClient(n).find_by_id("units", 1), True),
    (["query", "{generation 0}", "buildings"], lambda c, n: q.SHMClient(n).query("buildings"), True),
    (["query", "{name}", "buildings", '{"level": '], lambda c, n: c.query("buildings", '{"level": '), False),
    (["query", "{name}", "buildings", "[1]"], lambda c, n: c.query("buildings", "[1]"), False),
    (["query", "{name}", "nowhere"], lambda c, n: c.query("nowhere"), False),
    (["find", "{name}", "settings", "1"], lambda c, n: c.find_by_id("settings", 1), False),
    (["find", "{name}", "units", str(2**63)], lambda c, n: c.find_by_id("units", 2**63), False),
]


@pytest.mark.parametrize("args, call, producer_hint", FAILURES)
async def test_errors_exit_1_with_the_modules_text(sample, shm_db, args, call, producer_hint):
    name, _ = sample
    target = name
    if args[1] != "{name}":
        target = f"{name}_x"  # beside the sample, removed with it
        if args[1] == "{generation 0}":
            shm_db.write_raw(f"{target}_control", shm_db.control_block(0))
    with pytest.raises(Exception) as error:
        await asyncio.wait_for(call(q.SHMClient(name), target), WAIT)
    r = run(args[0], target, *args[2:])
    assert (r.returncode, r.stdout) == (1, "")
    assert str(error.value) in r.stderr
    assert ("check that the producer is running" in r.stderr) == producer_hint
    no_traceback(r.stderr)


@pytest.mark.parametrize("args", [["query", "db", "c", "--limit", "-1"], ["find", "db", "c", "seven"],
                                  ["watch"], []])
def test_a_malformed_command_line_is_a_usage_error(args):
    r = run(*args)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith("usage: python -m quvo_client_linux")


@pytest.mark.parametrize("args, mentions", [
    ([], ["watch", "query", "find"]),
    (["watch"], ["URL", "--json", "--grep"]),
    (["query"], ["NAME", "COLLECTION", "WHERE", "--limit", "--offset", "--select"]),
    (["find"], ["NAME", "COLLECTION", "ID"]),
])
def test_help_describes_the_program_and_each_command(args, mentions):
    r = run(*args, "--help")
    assert (r.returncode, r.stderr) == (0, "")
    assert all(word in r.stdout for word in mentions)


def test_a_query_cut_short_by_its_reader_ends_quietly(sample):
    name, _ = sample
    r = subprocess.run(f"{SHELL_PROGRAM} query {name} buildings | head -n 1", shell=True,
                       capture_output=True, text=True, timeout=2 * WAIT, env=ENV)
    assert r.stderr == ""
    assert len(json_lines(r.stdout)) == 1


# ---- in a terminal ----

PROMPT = "quvo-test$ "


class Terminal:
    """A tmux server of the test's own, one window running a shell command; the command's exit
    status shows in the window when it ends."""

    def __init__(self, socket_path: str):
        self.socket = socket_path

    def tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True, text=True,
                              timeout=WAIT, check=True, env=ENV).stdout

    def start(self, command: str) -> None:
        self.tmux("new-session", "-d", "-x", "200", "-y", "50", "-s", "t",
                  "bash", "-c", f"{command}; echo \"[exit $?]\"; exec sleep 600")

    def shell(self) -> None:
        """An interactive shell, with job control."""
        self.tmux("new-session", "-d", "-x", "200", "-y", "50", "-s", "t", "env", f"PS1={PROMPT}",
                  "bash", "--norc", "--noprofile", "-i")

    def type(self, line: str) -> None:
        self.tmux("send-keys", "-t", "t", "-l", line)
        self.tmux("send-keys", "-t", "t", "Enter")

    def screen(self) -> str:
        return self.tmux("capture-pane", "-p", "-J", "-t", "t")

    async def shows(self, text: str) -> str:
        deadline = time.monotonic() + WAIT
        while text not in (screen := self.screen()):
            assert time.monotonic() < deadline, f"{text!r} never showed:\n{screen}"
            await asyncio.sleep(0.05)
        return screen


@pytest.fixture
def terminal():
    if shutil.which("tmux") is None:
        pytest.skip("tmux is not installed (scripts/test.sh installs it)")
    with tempfile.TemporaryDirectory(prefix="quvo-tmux-") as home:  # a short path: a socket's is limited
        t = Terminal(os.path.join(home, "socket"))
        try:
            yield t
        finally:
            subprocess.run(["tmux", "-S", t.socket, "kill-server"], capture_output=True, timeout=WAIT)


async def test_watch_in_a_terminal_shows_messages_sends_typed_lines_and_stops_at_ctrl_c(game, terminal):
    async with relay(game) as (r, conn):
        terminal.start(f"{SHELL_PROGRAM} watch '{r.client.ws_proxy_url}' --grep gam")
        await terminal.shows("each line typed here is sent to the game server")
        await conn.send("%xt%mov%1%0%{}%", "%xt%gam%1%0%{\"tick\":1}%")
        screen = await terminal.shows("%xt%gam%1%0%{\"tick\":1}%")
        assert "%xt%mov%" not in screen
        terminal.type("%xt%zone%typed%1%{}%")
        assert await conn.recv() == b"%xt%zone%typed%1%{}%"
        terminal.tmux("send-keys", "-t", "t", "C-c")
        screen = await terminal.shows("[exit 130]")
    assert "Traceback" not in screen and "Error" not in screen


async def test_a_watch_in_the_background_of_a_shell_keeps_watching_and_reads_once_in_front(
        game, terminal, tmp_path):
    log = tmp_path / "watch.log"
    async with relay(game) as (r, conn):
        terminal.shell()
        terminal.type(f"{SHELL_PROGRAM} watch '{r.client.ws_proxy_url}' > {log} 2>&1 &")
        deadline = time.monotonic() + WAIT
        while "connected" not in (log.read_text() if log.exists() else ""):
            assert time.monotonic() < deadline, terminal.screen()
            await asyncio.sleep(0.05)
        # Not stopped by its read of the terminal: it still prints.
        await conn.send("in the background")
        while "in the background" not in log.read_text():
            assert time.monotonic() < deadline + WAIT, terminal.screen()
            await asyncio.sleep(0.05)
        terminal.type("fg")
        terminal.type("%xt%zone%in_front%1%")
        assert await conn.recv() == b"%xt%zone%in_front%1%"
        prompts = terminal.screen().count(PROMPT)
        terminal.tmux("send-keys", "-t", "t", "C-c")
        deadline = time.monotonic() + WAIT
        while terminal.screen().count(PROMPT) == prompts:  # the shell takes the terminal back
            assert time.monotonic() < deadline, terminal.screen()
            await asyncio.sleep(0.05)
        terminal.type("echo \"[exit $?]\"")
        screen = await terminal.shows("[exit 130]")
    assert "Stopped" not in screen and "Traceback" not in log.read_text()


async def test_query_and_find_in_a_terminal(sample, terminal):
    name, records = sample
    terminal.start(f"{SHELL_PROGRAM} find {name} buildings 3 && "
                   f"{SHELL_PROGRAM} query {name} buildings '{{\"id\": {{\"$lt\": 2}}}}' --select id name")
    screen = await terminal.shows("[exit 0]")
    lines = [line for line in screen.splitlines() if line.startswith("{")]
    assert [json.loads(line) for line in lines] == [
        records["buildings"][3], *({"id": b["id"], "name": b["name"]} for b in records["buildings"][:2])]
