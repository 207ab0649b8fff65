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
