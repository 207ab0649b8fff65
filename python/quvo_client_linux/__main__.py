"""The module's command line: watch a client's relay, query a shared-memory database.

    python -m quvo_client_linux watch URL [--json] [--grep CMD]...
    python -m quvo_client_linux query NAME COLLECTION [WHERE] [--limit N] [--offset N] [--select FIELD...]
    python -m quvo_client_linux find NAME COLLECTION ID
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import errno
import io
import json
import os
import re
import signal
import sys
import threading
import time
from collections.abc import Iterable
from urllib.parse import urlsplit

PROG = "python -m quvo_client_linux"
OPEN_TIMEOUT = 10.0  # the relay answers at once; a port that never does is not a relay
CLOSE_TIMEOUT = 2.0


class Failure(Exception):
    """What ends a command with status 1: its text, and a line of advice when there is one."""

    def __init__(self, text: str, hint: str | None = None):
        super().__init__(text)
        self.hint = hint


class Output:
    """Standard output, a line at a time. Lines stay intact on any terminal: what its encoding
    cannot show is written as backslash escapes, and JSON keeps to ASCII there."""

    def __init__(self, flush_each_line: bool):
        self.flush_each_line = flush_each_line
        if isinstance(sys.stdout, io.TextIOWrapper):
            sys.stdout.reconfigure(errors="backslashreplace")
        self.ascii_json = (sys.stdout.encoding or "").lower().replace("-", "").replace("_", "") != "utf8"

    def json(self, value: object) -> None:
        self.line(json.dumps(value, ensure_ascii=self.ascii_json))

    def line(self, text: str) -> None:
        sys.stdout.write(text + "\n")
        if self.flush_each_line:
            sys.stdout.flush()


# ---- watch -----------------------------------------------------------------------------------

# Everything that would break a line or drive the terminal (a hostile server may send escape
# sequences); tabs are harmless and kept.
_ESCAPES = {c: f"\\x{c:02x}" for c in (*range(0x20), 0x7F, *range(0x80, 0xA0)) if c != 0x09}
_ESCAPES.update({0x0A: "\\n", 0x0D: "\\r"})
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
_INTEGER = re.compile(r"[+-]?[0-9]+")


def _is_integer_field(field: str | None) -> bool:
    return (field is not None and _INTEGER.fullmatch(field) is not None
            and -(2**31) <= int(field) < 2**31)


def command_of(text: str) -> str | None:
    """The lower-cased command of an %xt% message, read as the client reads it:
    %xt%CMD%status%... or, when the status comes one field later, %xt%ZONE%CMD%status%...;
    None for any other message."""
    if not text.startswith("%xt%"):
        return None
    parts = text.split("%", 5)  # "", "xt", then the fields that decide the layout

    def field(i: int) -> str | None:
        # A "%" at the very end of the text opens no field.
        if i + 1 >= len(parts) or (i + 2 == len(parts) and not parts[i + 1]):
            return None
        return parts[i + 1]

    first, second, third = field(1), field(2), field(3)
    if second is not None and not _is_integer_field(second) and _is_integer_field(third):
        first = second
    return None if first is None else first.translate(_ASCII_LOWER)


def stdin_lines(loop: asyncio.AbstractEventLoop) -> asyncio.Queue[bytes | None]:
    """The lines of standard input as they come (None at its end), read by a thread of their own
    so that a terminal, a pipe and a file all serve. The thread reads the descriptor itself:
    a thread blocked inside sys.stdin's buffer would hold its lock while the interpreter exits."""
    lines: asyncio.Queue[bytes | None] = asyncio.Queue()

    def put(item: bytes | None) -> bool:
        try:
            loop.call_soon_threadsafe(lines.put_nowait, item)
            return True
        except RuntimeError:  # the loop has closed: the program is ending
            return False

    def pump() -> None:
        pending = b""
        while True:
            try:
                chunk = os.read(0, 65536)
            except OSError as e:
                if e.errno in (errno.EIO, errno.EINTR):  # a terminal read from the background
                    time.sleep(0.5)
                    continue
                chunk = b""
            if not chunk:
                if pending:
                    put(pending)
                put(None)
                return
            *complete, pending = (pending + chunk).split(b"\n")
            for line in complete:
                if not put(line):
                    return

    threading.Thread(target=pump, name="stdin", daemon=True).start()
    return lines


async def send_typed_lines(ws, lines: asyncio.Queue[bytes | None]) -> None:
    from websockets.exceptions import ConnectionClosed

    number = 0
    while (line := await lines.get()) is not None:
        number += 1
        line = line.removesuffix(b"\r")
        if not line:
            continue
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            print(f"{PROG} watch: line {number} of standard input is not UTF-8 text; not sent",
                  file=sys.stderr, flush=True)
            continue
        try:
            await ws.send(text)
        except ConnectionClosed:
            return  # the reading side reports how it ended


def relay_address(url: str) -> str:
    """The URL without its query: the token stays out of what is printed."""
    try:
        parts = urlsplit(url)
        return f"{parts.scheme}://{parts.netloc}{parts.path or '/'}"
    except ValueError:
        return "the relay"


async def watch(url: str, as_json: bool, grep: list[str]) -> int:
    # Imported here: query and find run without it.
    from websockets.asyncio.client import connect
    from websockets.exceptions import ConnectionClosedError, InvalidHandshake, InvalidStatus, InvalidURI

    out = Output(flush_each_line=True)
    wanted = {c.translate(_ASCII_LOWER) for c in grep}
    where = relay_address(url)
    # Started in the background of an interactive shell, a watcher would be stopped by its first
    # read of the terminal; this way it reads once brought to the foreground.
    signal.signal(signal.SIGTTIN, signal.SIG_IGN)
    lines = stdin_lines(asyncio.get_running_loop())  # lines typed while connecting go out after
    try:
        # The relay is always on this machine: no proxy from the environment, no compression,
        # no size limit below the client's own. No pings either: a client whose process ends
        # closes the socket, and one that merely stalls is still there to watch.
        ws = await connect(url, open_timeout=OPEN_TIMEOUT, close_timeout=CLOSE_TIMEOUT, proxy=None,
                           compression=None, max_size=None, ping_interval=None)
    except InvalidURI as e:
        raise Failure(f"not a relay URL ({e.msg}): expected ws://127.0.0.1:PORT/?token=...") from None
    except InvalidStatus as e:
        response = e.response
        body = response.body.decode("utf-8", "replace").strip() if response.body else ""
        reason = body or response.reason_phrase
        raise Failure(f"the relay at {where} refused the connection: HTTP {response.status_code} {reason}",
                      "is the token the one in the client's ws_proxy_url?" if response.status_code == 401
                      else None) from None
    except (OSError, TimeoutError, InvalidHandshake) as e:
        text = os.strerror(e.errno) if isinstance(e, OSError) and e.errno else str(e) or type(e).__name__
        raise Failure(f"cannot connect to the relay at {where}: {text}",
                      "is the client running, with ws_proxy=True?") from None

    print(f"{PROG} watch: connected to {where}"
          + ("; each line typed here is sent to the game server" if sys.stdin.isatty() else ""),
          file=sys.stderr, flush=True)
    sender = asyncio.ensure_future(send_typed_lines(ws, lines))
    try:
        async for message in ws:
            text = message if isinstance(message, str) else message.decode("utf-8", "replace")
            if wanted and command_of(text) not in wanted:
                continue
            now = time.time()
            if as_json:
                out.json({"t": now, "text": text})
            else:
                stamp = datetime.datetime.fromtimestamp(now).strftime("%H:%M:%S.%f")[:-3]
                out.line(f"{stamp} {text.translate(_ESCAPES)}")
    except ConnectionClosedError:
        pass  # told apart below
    finally:
        sender.cancel()
        await ws.close()

    if ws.protocol.close_rcvd is not None:
        print(f"{PROG} watch: the relay closed the connection (the client stopped, or this watcher "
              f"fell too far behind)", file=sys.stderr, flush=True)
        return 0
    raise Failure(f"the connection to the relay at {where} was lost without a Close",
                  "did the client's process end?")


# ---- query and find --------------------------------------------------------------------------

def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {value}")
    return value


def _database_failure(name: str, error: Exception) -> Failure:
    text = str(error)
    notes = getattr(error, "__notes__", None)
    if notes:
        text += " (" + "; ".join(notes) + ")"
    unpublished = text.startswith("failed to open SHM control") or "has not been published" in text
    return Failure(text, f"check that the producer is running and publishes '{name}'" if unpublished else None)


async def query(name: str, collection: str, where: str | None, limit: int | None, offset: int,
                select: list[str] | None) -> int:
    from quvo_client_linux import SHMClient

    try:
        records: Iterable[object] = await SHMClient(name).query(collection, where, limit=limit, offset=offset,
                                                                select=select)
    except (RuntimeError, ValueError, TypeError, OverflowError) as e:
        raise _database_failure(name, e) from None
    out = Output(flush_each_line=False)
    for record in records:
        out.json(record)
    return 0


async def find(name: str, collection: str, record_id: int) -> int:
    from quvo_client_linux import SHMClient

    try:
        record = await SHMClient(name).find_by_id(collection, record_id)
    except (RuntimeError, ValueError, TypeError, OverflowError) as e:
        raise _database_failure(name, e) from None
    if record is None:
        print(f"{PROG} find: no record with id {record_id} in '{collection}'", file=sys.stderr)
    else:
        Output(flush_each_line=False).json(record)
    return 0


# ---- the program -----------------------------------------------------------------------------

def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Watch a client's traffic through its relay, or query a shared-memory database.",
        epilog=f"'{PROG} COMMAND --help' describes each command.")
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    w = commands.add_parser(
        "watch", help="print what a client's game server sends it; send what is typed",
        description="Connect to a client's relay (its ws_proxy_url) and print every message its game "
                    "server sends, one line each: the local time, then the text (line breaks and "
                    "control characters escaped). Each line read from standard input is sent to the "
                    "game server through the client (empty lines are skipped; while the client is "
                    "reconnecting what is sent is lost). Ends when the relay closes (status 0) or the "
                    "connection fails (status 1).")
    w.add_argument("url", metavar="URL", help="the client's ws_proxy_url: ws://127.0.0.1:PORT/?token=...")
    w.add_argument("--json", action="store_true",
                   help='print each message as the JSON object {"t": UNIX_TIME, "text": MESSAGE}')
    w.add_argument("--grep", action="append", default=[], metavar="CMD",
                   help="print only %%xt%% messages of this command (any case); may be repeated")

    q = commands.add_parser(
        "query", help="print the records of a collection that match a condition",
        description="Run SHMClient(NAME).query and print each result as one line of JSON.")
    q.add_argument("name", metavar="NAME", help="the database's shared-memory name")
    q.add_argument("collection", metavar="COLLECTION")
    q.add_argument("where", metavar="WHERE", nargs="?",
                   help='a JSON object of conditions, e.g. \'{"group": "Tower", "level": {"$gte": 25}}\'')
    q.add_argument("--limit", type=_non_negative, metavar="N", help="at most N results")
    q.add_argument("--offset", type=_non_negative, default=0, metavar="N", help="skip the first N results")
    q.add_argument("--select", action="extend", nargs="+", metavar="FIELD",
                   help="keep only these fields of each record (dotted paths reach inside)")

    f = commands.add_parser(
        "find", help="print the record with an id, through the collection's index",
        description="Run SHMClient(NAME).find_by_id and print the record as one line of JSON "
                    "(nothing when there is none).")
    f.add_argument("name", metavar="NAME", help="the database's shared-memory name")
    f.add_argument("collection", metavar="COLLECTION")
    f.add_argument("id", metavar="ID", type=int)
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.command == "watch":
        work = watch(args.url, args.json, args.grep)
    elif args.command == "query":
        work = query(args.name, args.collection, args.where, args.limit, args.offset, args.select)
    else:
        work = find(args.name, args.collection, args.id)
    try:
        return asyncio.run(work)
    except Failure as e:
        print(f"{PROG} {args.command}: {e}", file=sys.stderr)
        if e.hint:
            print(f"  ({e.hint})", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of our output has gone (`... | head`): nothing is left to say, and the
        # interpreter's final flush must not say it either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
