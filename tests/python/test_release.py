"""The release build: the wheel this test run built, repaired by scripts/release.sh into a
manylinux wheel, installed alone into a fresh virtual environment and used there by a child
process: a client against the game peer and a query against a published database, running on
the libraries the wheel carries."""

import asyncio
import glob
import json
import os
import pathlib
import subprocess
import sys
import venv
import zipfile

import pytest

import quvo_client_linux
from gamepeer import GameServer
from shm_fixtures import BUILDINGS, ROOT, shm_db  # noqa: F401  (fixture)


def built_wheel() -> str | None:
    """WHEEL (scripts/test.sh exports the wheel it built), else the newest one in dist/."""
    found = sorted(glob.glob(str(ROOT / "dist" / "quvo_client_linux-*-linux_x86_64.whl")), key=os.path.getmtime)
    return os.environ.get("WHEEL") or (found[-1] if found else None)


@pytest.fixture(scope="module")
def release(tmp_path_factory):
    """(the repaired wheel, the python of a fresh venv holding only it)."""
    wheel = built_wheel()
    if wheel is None:
        pytest.skip("no wheel built: scripts/test.sh builds one and exports WHEEL")
    work = tmp_path_factory.mktemp("release")
    r = subprocess.run(["bash", str(ROOT / "scripts" / "release.sh"), wheel, str(work / "dist")],
                       env={**os.environ, "VENV": sys.prefix}, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    repaired = pathlib.Path(r.stdout.split()[-1])
    venv.create(work / "venv", with_pip=False, symlinks=True)
    python = work / "venv" / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-deps", "--no-index",
                    str(repaired)], check=True, capture_output=True, timeout=300)
    return repaired, python


def test_the_repaired_wheel_is_manylinux_and_carries_its_libraries(release):
    repaired, _ = release
    assert repaired.name.startswith("quvo_client_linux-") and "-cp312-abi3-manylinux_" in repaired.name
    names = zipfile.ZipFile(repaired).namelist()
    bundled = [n for n in names if n.startswith("quvo_client_linux.libs/")]
    for lib in ("simdjson", "libssl", "libcrypto"):
        assert any(lib in n for n in bundled), (lib, names)
    assert {"quvo_client_linux/__init__.pyi", "quvo_client_linux/py.typed",
            "quvo_client_linux/__main__.py"} <= set(names)


CHILD = """
import asyncio, importlib.metadata, json, pathlib, sys
import quvo_client_linux as q

async def main(url, db):
    client = q.ClientCore(url, connection_delay=0.01)
    run = asyncio.ensure_future(client.run())
    assert await asyncio.wait_for(client.recv_lifecycle(), 10) == ("connected", None)
    reply = await client.send_rpc("getUnits", {"n": 1}, timeout=10)
    rows = await q.SHMClient(db).query("buildings", '{"group":"Tower"}', select=["id"])
    await client.shutdown()
    await asyncio.wait_for(run, 10)
    libs = pathlib.Path(q.__file__).parent.parent / "quvo_client_linux.libs"
    maps = open("/proc/self/maps").read()
    print(json.dumps({"reply": reply, "rows": rows, "file": q.__file__, "version": q.__version__,
                      "metadata": importlib.metadata.version("quvo_client_linux"),
                      "unmapped": [p.name for p in libs.iterdir() if str(p) not in maps]}))

asyncio.run(main(*sys.argv[1:]))
"""


async def test_a_fresh_environment_runs_a_client_and_a_query_on_the_bundled_libraries(release, shm_db):
    _, python = release
    shm_db.publish({"buildings": BUILDINGS}, {"buildings": "id"})
    async with GameServer(["tcp"]) as server:
        server.on("getUnits", value={"units": [1, 2]})
        # Isolated mode and a bare environment: nothing of this test's environment leaks in.
        child = await asyncio.create_subprocess_exec(
            str(python), "-I", "-c", CHILD, server.url, shm_db.name, env={"PATH": "/usr/bin:/bin"},
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(child.communicate(), 60)
    assert child.returncode == 0, err.decode()
    got = json.loads(out)
    assert got["reply"] == {"units": [1, 2]}
    assert got["rows"] == [{"id": 1}, {"id": 7}, {"id": 7}]
    assert got["file"].startswith(str(python.parent.parent))
    assert got["version"] == got["metadata"] == quvo_client_linux.__version__
    assert got["unmapped"] == []  # every library the wheel carries is the one in use
