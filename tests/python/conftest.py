"""Shared fixtures: every test talks to 127.0.0.1 only and every wait is bounded."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest
import pytest_asyncio

from gamepeer import GameServer

# The transports the end-to-end tests run the client over, with the game peer's options for each.
PEER_OPTIONS = {
    "tcp": {"transports": ["tcp"]},
    "ws": {"transports": ["ws"], "ws_deflate": "keep"},
}
CLIENT_TRANSPORTS = [
    pytest.param("tcp"),
    pytest.param("ws"),
]


@pytest.fixture(params=CLIENT_TRANSPORTS)
def transport(request) -> str:
    """Each end-to-end test runs once per transport of the client."""
    return request.param


def peer_options(transport: str, **options) -> dict:
    return {**PEER_OPTIONS[transport], **options}


@pytest_asyncio.fixture
async def server(transport):
    """The game peer listening for `transport`, stopped after the test."""
    async with GameServer(**peer_options(transport)) as s:
        yield s


def run_script(source: str, timeout: float = 30.0, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs `source` in a fresh interpreter (the runtime is per process) with a time limit."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, **(env or {})},
    )


@pytest.fixture
def script():
    return run_script


async def bounded(aw, timeout: float = 5.0):
    """Awaits with a deadline: a hang is a failure, not a stall."""
    return await asyncio.wait_for(aw, timeout)


class Ticker:
    """A task that counts its turns of the loop: shows whether other tasks get to run."""

    def __init__(self):
        self.ticks = 0

    async def _run(self):
        while True:
            self.ticks += 1
            await asyncio.sleep(0)

    async def __aenter__(self):
        self._task = asyncio.ensure_future(self._run())
        await asyncio.sleep(0)
        self.start = self.ticks
        return self

    async def __aexit__(self, *exc):
        self._task.cancel()

    @property
    def turns(self) -> int:
        return self.ticks - self.start
