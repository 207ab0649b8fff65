"""The game server's texts as the peer and the baseline clients speak them: %xt% messages, the
URLs that select the client's transport, and raw WebSocket frames for input no well-behaved
server library would write."""

from __future__ import annotations

import json
import struct
from typing import Any


def tcp_url(port: int, host: str = "127.0.0.1") -> str:
    # The marker in the path selects the client's plain-TCP transport while the host stays put.
    return f"tcp://{host}:{port}/x7q-"


def ws_url(port: int, host: str = "127.0.0.1", path: str = "/") -> str:
    return f"ws://{host}:{port}{path}"


def xt(command: str, payload: Any = None, status: int = 1, error_code: int = 0, *, raw: str | None = None) -> str:
    """A server %xt% message: "%xt%{command}%{status}%{error_code}%{payload}%". The payload is
    written as compact JSON unless `raw` gives its text."""
    body = raw if raw is not None else ("" if payload is None else json.dumps(payload, separators=(",", ":")))
    if status == 1 and error_code == 0:  # most answers: spare the number formatting
        return f"%xt%{command}%1%0%{body}%"
    return f"%xt%{command}%{status}%{error_code}%{body}%"


def cut(text: str) -> tuple[str | None, str | None]:
    """(command, JSON payload text) of a client %xt% message "%xt%{header}%{command}%1%{json}%";
    the command alone for other %xt% messages, (None, None) for any other text."""
    parts = text.split("%", 5)  # "", "xt", header, command, "1", payload and the closing "%"
    if len(parts) < 4 or parts[0] or parts[1] != "xt":
        return None, None
    if len(parts) < 6 or parts[4] != "1":
        return parts[3], None
    payload = parts[5]
    return parts[3], payload[:-1] if payload[-1:] == "%" else payload


# ---- raw WebSocket frames ----

def ws_frame(opcode: int, payload: bytes = b"", *, fin: bool = True, rsv1: bool = False, rsv2: bool = False,
             rsv3: bool = False, mask: bytes | None = None, length: int | None = None) -> bytes:
    """One frame as it goes on the wire, with any header bits set, masked when a 4-byte `mask`
    is given; `length` overrides the announced payload length (for lying frames)."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (0x40 if rsv1 else 0) | (0x20 if rsv2 else 0) | (0x10 if rsv3 else 0)
                  | opcode])
    m = 0x80 if mask is not None else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 1 << 16:
        head += bytes([m | 126]) + struct.pack("!H", n)
    else:
        head += bytes([m | 127]) + struct.pack("!Q", n)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload
