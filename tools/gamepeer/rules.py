"""What the server answers: a client's message as a `Request` (its command and JSON payload) and
the `Rule` that answers a command."""

from __future__ import annotations

import asyncio
import inspect
import json
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Iterable

from .protocol import cut, xt

if TYPE_CHECKING:
    from .connection import Connection

NO_REPLY = object()  # a rule value meaning "answer nothing"


class Request:
    """One message received from a client, with the command of a client %xt% message (else
    None) and its JSON payload text (else None)."""

    __slots__ = ("conn", "text", "command", "payload_text")

    def __init__(self, conn: Connection, text: str):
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


Responder = Callable[[Request], "str | Iterable[str] | Awaitable[str | Iterable[str] | None] | None"]


@dataclass
class Rule:
    """How to answer one command (matched case-insensitively). Exactly one of `value`,
    `reject`, `respond` decides the answer; `value=NO_REPLY` answers nothing. `respond` may be
    a coroutine function: later messages of the connection wait until it has answered."""

    value: Any = None
    reject: int | None = None
    status: int | None = None  # default 1, for values and rejections alike
    respond: Responder | None = None
    reply_command: str | None = None  # the command of the answer; default the request's
    delay: float = 0.0
    times: int | None = None  # None: every time; n: the next n requests only
    close_after: bool = False  # close the connection once answered

    def answers(self, request: Request) -> "list[str] | Awaitable[list[str]]":
        """The answer messages, or an awaitable of them when `respond` is a coroutine function."""
        if self.respond is not None:
            out = self.respond(request)
            return _listed(out) if inspect.isawaitable(out) else _as_list(out)
        command = self.reply_command or request.command or ""
        status = 1 if self.status is None else self.status
        if self.reject is not None:
            return [xt(command, None, status, self.reject)]
        if self.value is NO_REPLY:
            return []
        return [xt(command, {} if self.value is None else self.value, status)]

    def apply(self, conn: Connection, request: Request,
              keep: Callable[[Awaitable[None]], Any]) -> Awaitable[None] | None:
        """Answers `request` on `conn`: written at once when the answer is at hand, else the
        awaitable that the connection's later messages must wait for. A delayed answer is
        handed to `keep` instead, so later requests keep being read and answered meanwhile."""
        if self.times is not None:
            if self.times <= 0:
                return None
            self.times -= 1
        if self.delay > 0:
            keep(self._answer(conn, request, self.delay))
            return None
        answers = self.answers(request)
        if isinstance(answers, list) and not self.close_after:
            conn._post(answers)
            return None
        return self._answer(conn, request, answers=answers)

    async def _answer(self, conn: Connection, request: Request, delay: float = 0.0,
                      answers: "list[str] | Awaitable[list[str]] | None" = None) -> None:
        if delay:
            await asyncio.sleep(delay)
        if answers is None:
            answers = self.answers(request)
        if not isinstance(answers, list):
            answers = await answers
        if answers:
            await conn.send(*answers)
        if self.close_after:
            await conn.close()


def _as_list(out: "str | Iterable[str] | None") -> list[str]:
    return [] if out is None else [out] if isinstance(out, str) else list(out)


async def _listed(out: Awaitable[Any]) -> list[str]:
    return _as_list(await out)
