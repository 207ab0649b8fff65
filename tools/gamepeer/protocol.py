"""The game server's texts as the peer and the baseline clients speak them: %xt% messages, the
URLs that select the client's transport, sample events for floods, and raw WebSocket frames for
input no well-behaved server library would write."""

from __future__ import annotations

import json
import struct
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .server import Connection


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


class Request:
    """One message received from a client, with the command of a client %xt% message (else
    None) and its JSON payload text (else None)."""

    __slots__ = ("conn", "text", "command", "payload_text")

    def __init__(self, conn: "Connection", text: str):
        self.conn = conn
        self.text = text
        self.command, self.payload_text = cut(text)

    def __repr__(self) -> str:
        return f"Request({self.text!r})"

    @property
    def fields(self) -> list[str]:
        """The %-separated fields after the leading "%"."""
        return self.text[1:].split("%") if self.text.startswith("%") else []

    @property
    def data(self) -> list[str]:
        """The fields after the command, without the empty one a closing "%" leaves."""
        rest = self.fields[3:] if self.command is not None else []
        return rest[:-1] if rest and rest[-1] == "" else rest

    @property
    def payload(self) -> Any:
        """The decoded JSON payload, else None."""
        try:
            return None if self.payload_text is None else json.loads(self.payload_text)
        except ValueError:
            return None


# ---- events for floods: what the benchmarks receive by the hundred thousand ----

SMALL_EVENT = '%xt%evt%1%0%{"id":1,"pos":[3,4],"ok":true}%'


def unit_event(i: int) -> str:
    """An event of six mixed fields whose values change from event to event, as a unit update."""
    return xt("unit", {"id": i, "owner": f"p{i % 97}", "x": i * 7 % 1000, "y": i * 13 % 1000,
                       "hp": i % 150, "alive": i % 11 != 0})


def world_event() -> str:
    """A ~20 kB world update of which a script typically wants a few fields per unit."""
    units = [
        {"id": i, "owner": f"player{i % 17}", "pos": {"x": i * 7 % 1000, "y": i * 13 % 1000, "z": 0},
         "hp": i % 100, "effects": [{"kind": "burn", "left": 0.25}] * (i % 3),
         "path": [[i % 1000, (i * 3) % 1000]] * 4}
        for i in range(120)
    ]
    return xt("big", {"tick": 1, "time": 1700000000.25, "weather": {"wind": 0.5, "rain": False}, "units": units})


# kind -> the cycle of texts a flood of that kind repeats
FLOOD_EVENTS: dict[str, list[str]] = {
    "small": [SMALL_EVENT],
    "unit": [unit_event(i) for i in range(1000)],
    "big": [world_event()],
}
FLOOD_COMMANDS = ["evt", "unit", "big"]  # the commands of those events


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
