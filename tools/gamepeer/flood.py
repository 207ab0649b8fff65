"""The benchmarks' flood: the events they receive by the hundred thousand, and the rule of the
"flood" command that makes a connection write them."""

from __future__ import annotations

import asyncio

from .protocol import xt
from .rules import Request, Rule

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


def sized_event(size: int) -> str:
    """An "evt" event of exactly `size` bytes (at least its frame's 24), padded in its payload."""
    head = xt("evt", {"pad": ""})
    return xt("evt", {"pad": "x" * max(0, size - len(head))})


# kind -> the cycle of texts a flood of that kind repeats
FLOOD_EVENTS: dict[str, list[str]] = {
    "small": [SMALL_EVENT],
    "unit": [unit_event(i) for i in range(1000)],
    "big": [world_event()],
}
FLOOD_COMMANDS = ["evt", "unit", "big"]  # the commands of those events


def flood_rule() -> Rule:
    """The benchmarks' "flood" command: {"n": N, "kind": "small" | "unit" | "big"} makes the
    server write N events of that kind back to back, then the reply (the request's payload);
    {"n": N, "size": S} writes N "evt" events of S bytes each instead, and "kind": "seq" N "seq"
    events numbered from 0, so that every one can be told apart. With "burst": B and
    "pause": P (seconds) it writes them B at a time with a pause between, so that a consumer
    keeping up finds its queue empty now and then."""

    async def flood(request: Request) -> str:
        spec = request.payload or {}
        if "size" in spec:
            events = [sized_event(int(spec["size"]))]
        elif spec.get("kind") == "seq":
            events = [xt("seq", {"n": i}) for i in range(int(spec.get("n", 0)))] or [xt("seq", {"n": 0})]
        else:
            events = FLOOD_EVENTS[spec.get("kind", "small")]
        count, burst = int(spec.get("n", 0)), int(spec.get("burst", 0))
        if burst <= 0:
            await request.conn.flood(events, count)
        for sent in range(0, count if burst > 0 else 0, max(burst, 1)):
            at = sent % len(events)  # the cycle goes on where the last burst left it
            await request.conn.flood(events[at:] + events[:at], min(burst, count - sent))
            await asyncio.sleep(float(spec.get("pause", 0)))
        return xt(request.command or "flood", raw=request.payload_text or "{}")

    return Rule(respond=flood)
