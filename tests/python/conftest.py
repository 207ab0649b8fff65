"""Shared fixtures: every test talks to 127.0.0.1 only and every wait is bounded."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest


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
