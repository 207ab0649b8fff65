"""Hostile peers as processes of their own, for the tests and benchmarks that must outlive them:
a WebSocket game server that misbehaves after a correct upgrade, and local programs on a
client's local endpoint that stop reading or read everything.

    python -m gamepeer.hostile pings N          server: after the upgrade an "%xt%ready%" event,
                                                N Pings of 125 bytes, a "%xt%done%" event; it
                                                never reads a byte the client sends
    python -m gamepeer.hostile send HEX         server: after each upgrade the bytes HEX, then it
                                                reads the client's frames until the client ends
                                                the connection and prints them as a JSON line
    python -m gamepeer.hostile stuck URL        program: upgrades, then never reads again; prints
                                                "cut" once the endpoint has reset the connection
    python -m gamepeer.hostile reader URL       program: reads every frame; prints its record as a
                                                JSON line for every line on stdin
    python -m gamepeer.hostile sends URL HEX    program: after the upgrade the bytes HEX (frames
                                                it masks itself), then it reads the endpoint's frames
                                                until the endpoint ends the connection and prints
                                                them as a JSON line

Every process prints one first line: "listening on ws://127.0.0.1:PORT/" for a server, "ready"
for a program once its upgrade is done. It ends when its stdin ends. `hostile_process()` starts
one and hands back that line.
"""

from __future__ import annotations

import base64
import contextlib
import hashlib
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Iterator

from .cli import reap
from .protocol import ws_frame, xt

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PING_PAYLOAD = b"p" * 125  # the longest a control frame may carry


def accept_for(key: bytes) -> bytes:
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def read_head(sock: socket.socket) -> bytes:
    """An HTTP head, read a byte at a time so that nothing behind it is taken."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = sock.recv(1)
        if not byte:
            raise ConnectionError("closed during the upgrade")
        head += byte
    return head


def upgrade_server_side(sock: socket.socket) -> None:
    head = read_head(sock)
    key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept_for(key) + b"\r\n\r\n")


def client_frames(data: bytes) -> list[list]:
    """The frames a peer wrote (masked or not), as [opcode, payload hex]; a torn last frame as
    ["torn"]."""
    frames = []
    while data:
        if len(data) < 2:
            frames.append(["torn"])
            break
        opcode, n, at = data[0] & 0x0F, data[1] & 0x7F, 2
        if n == 126:
            n, at = int.from_bytes(data[2:4], "big"), 4
        elif n == 127:
            n, at = int.from_bytes(data[2:10], "big"), 10
        mask = data[at:at + 4] if data[1] & 0x80 else b"\0\0\0\0"
        at += 4 if data[1] & 0x80 else 0
        if len(data) < at + n:
            frames.append(["torn"])
            break
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(data[at:at + n]))
        frames.append([opcode, payload.hex()])
        data = data[at + n:]
    return frames


def serve(mode: str, arg: str) -> None:
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(f"listening on ws://127.0.0.1:{listener.getsockname()[1]}/", flush=True)
    held = []  # connections stay open until the process ends
    while True:
        sock, _ = listener.accept()
        held.append(sock)
        try:
            upgrade_server_side(sock)
            if mode == "pings":
                flood_pings(sock, int(arg))
            else:
                sock.sendall(bytes.fromhex(arg))
                print(json.dumps(record_until_end(sock)), flush=True)
        except OSError as e:  # the client went: the next connection gets the same treatment
            print(json.dumps({"error": str(e)}), flush=True)


def flood_pings(sock: socket.socket, count: int) -> None:
    sock.sendall(ws_frame(1, xt("ready").encode()))
    chunk = ws_frame(9, PING_PAYLOAD) * 4096
    sent = 0
    while sent < count:
        n = min(4096, count - sent)
        sock.sendall(chunk if n == 4096 else ws_frame(9, PING_PAYLOAD) * n)
        sent += n
    sock.sendall(ws_frame(1, xt("done").encode()))


def record_until_end(sock: socket.socket, limit: float = 20.0) -> dict:
    """What the peer writes until it ends the connection (or `limit` seconds pass)."""
    data, end = b"", "timeout"
    deadline = time.monotonic() + limit
    sock.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except TimeoutError:
            continue
        except ConnectionResetError:
            end = "reset"
            break
        if not chunk:
            end = "eof"
            break
        data += chunk
    return {"frames": client_frames(data), "end": end}


# ---- local programs ----

def upgrade_client_side(url: str, rcvbuf: int | None = None) -> socket.socket:
    host_port, _, query = url[len("ws://"):].partition("/")
    host, port = host_port.rsplit(":", 1)
    sock = socket.socket()
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.connect((host, int(port)))
    key = base64.b64encode(os.urandom(16))
    sock.sendall(b"GET /" + query.encode() + b" HTTP/1.1\r\nHost: " + host_port.encode() +
                 b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                 b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = read_head(sock)
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(head.split(b"\r\n")[0].decode())
    return sock


def stuck(url: str) -> None:
    """Never reads after the upgrade; watches for the reset without reading (POLLERR/POLLHUP)."""
    sock = upgrade_client_side(url, rcvbuf=4096)
    print("ready", flush=True)
    poller = select.poll()
    poller.register(sock, select.POLLERR | select.POLLHUP)
    poller.register(sys.stdin, select.POLLIN | select.POLLHUP)
    cut = False
    while True:
        for fd, events in poller.poll():
            if fd == sock.fileno() and not cut:
                cut = True
                print("cut", flush=True)
                poller.unregister(sock)
            elif fd != sock.fileno() and not sys.stdin.readline():
                return


class Reader:
    """Reads and parses every frame the endpoint sends, on a thread of its own."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.messages = 0
        self.bytes = 0
        self.close: str | None = None  # the Close payload's hex, once one came
        self.end: str | None = None
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        buf = b""
        self.sock.settimeout(None)
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError as e:
                self.end = type(e).__name__
                return
            if not chunk:
                self.end = "eof"
                return
            buf += chunk
            at = 0
            while len(buf) - at >= 2:
                n, head = buf[at + 1] & 0x7F, 2
                if n == 126:
                    if len(buf) - at < 4:
                        break
                    n, head = int.from_bytes(buf[at + 2:at + 4], "big"), 4
                elif n == 127:
                    if len(buf) - at < 10:
                        break
                    n, head = int.from_bytes(buf[at + 2:at + 10], "big"), 10
                if len(buf) - at < head + n:
                    break
                opcode = buf[at] & 0x0F
                with self.lock:
                    if opcode == 1:
                        self.messages += 1
                        self.bytes += n
                    elif opcode == 8:
                        self.close = buf[at + head:at + head + n].hex()
                at += head + n
            buf = buf[at:]

    def record(self) -> dict:
        with self.lock:
            return {"messages": self.messages, "bytes": self.bytes, "close": self.close, "end": self.end}


def sends(url: str, data: str) -> None:
    sock = upgrade_client_side(url)
    print("ready", flush=True)
    sock.sendall(bytes.fromhex(data))
    print(json.dumps(record_until_end(sock)), flush=True)
    for _ in sys.stdin:
        pass


def reader(url: str) -> None:
    r = Reader(upgrade_client_side(url))
    print("ready", flush=True)
    for _ in sys.stdin:
        print(json.dumps(r.record()), flush=True)


@contextlib.contextmanager
def hostile_process(*args: str, timeout: float = 15.0) -> Iterator[tuple[subprocess.Popen, str]]:
    """Runs `python -m gamepeer.hostile ARGS...`; yields the process and its first line. The
    process ends when its stdin is closed, and is killed if it does not."""
    tools = str(Path(__file__).resolve().parent.parent)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [tools, os.environ.get("PYTHONPATH")]))}
    # Unbuffered, so that a line the process printed is never held in a buffer select cannot see.
    proc = subprocess.Popen([sys.executable, "-m", "gamepeer.hostile", *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, bufsize=0, env=env)
    try:
        line = read_line(proc, timeout)
        if not line:
            raise RuntimeError(f"hostile peer {args} did not start")
        yield proc, line
    finally:
        with contextlib.suppress(OSError):
            proc.stdin.close()
        reap(proc, 5)


def read_line(proc: subprocess.Popen, timeout: float) -> str:
    """The next line the process prints, or "" when none comes within `timeout` seconds."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        byte = proc.stdout.read(1) if ready else b""
        if not byte:
            return ""
        line += byte
    return line.decode().strip()


def tell(proc: subprocess.Popen, line: str = "") -> None:
    """Writes a line to the process's stdin."""
    proc.stdin.write(line.encode() + b"\n")
    proc.stdin.flush()


def main(argv: list[str]) -> None:
    mode, arg = argv[0], argv[1]
    if mode in ("pings", "send"):
        threading.Thread(target=serve, args=(mode, arg), daemon=True).start()
        for _ in sys.stdin:  # runs until stdin ends
            pass
    elif mode == "stuck":
        stuck(arg)
    elif mode == "reader":
        reader(arg)
    elif mode == "sends":
        sends(arg, argv[2])
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main(sys.argv[1:])
