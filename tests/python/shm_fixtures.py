"""Real shared-memory databases for the SHMClient tests, published by the quvo_producer tool,
plus raw segments for the corrupt cases. Every segment is removed when its fixture ends."""

import glob
import itertools
import json
import os
import pathlib
import subprocess
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
_counter = itertools.count()


def find_producer() -> str | None:
    """QUVO_PRODUCER, else the most recently built quvo_producer under the source tree."""
    explicit = os.environ.get("QUVO_PRODUCER")
    if explicit:
        return explicit
    found = glob.glob(str(ROOT / "build*" / "quvo_producer")) + glob.glob(str(ROOT / "build" / "*" / "quvo_producer"))
    return max(found, key=os.path.getmtime) if found else None


def unique_name() -> str:
    return f"quvo_py_{os.getpid()}_{next(_counter)}"


def shm_path(segment: str) -> pathlib.Path:
    return pathlib.Path("/dev/shm") / segment


class ShmDatabase:
    """One shm_name: publish generations from Python lists of records, or write raw segments."""

    def __init__(self, producer: str, workdir: str):
        self.name = unique_name()
        self.producer = producer
        self.workdir = workdir

    def publish(self, collections: dict, indexes: dict | None = None, generation: int | None = None,
                game_version: str | None = "1.0.0", mode: str | None = None, keep_old: bool = False,
                encoder: str | None = None) -> None:
        args = [self.producer, "--name", self.name]
        if encoder is not None:
            args += ["--encoder", encoder]
        if generation is not None:
            args += ["--generation", str(generation)]
        if game_version is not None:
            args += ["--game-version", game_version]
        for coll, records in collections.items():
            path = os.path.join(self.workdir, f"{self.name}_{coll}.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(records, f, ensure_ascii=False)
            args += ["--collection", f"{coll}={path}"]
        for coll, field in (indexes or {}).items():
            args += ["--index", f"{coll}={field}"]
        if mode:
            args += ["--mode", mode]
        if keep_old:
            args.append("--keep-old")
        subprocess.run(args, check=True, capture_output=True, timeout=60)

    def write_raw(self, segment: str, data: bytes) -> None:
        """A segment with exactly these bytes (as another producer might leave it)."""
        shm_path(segment).write_bytes(data)

    def control_block(self, generation: int, magic: bytes = b"QVECTL01", version: int = 1) -> bytes:
        return magic + version.to_bytes(4, "little") + bytes(4) + generation.to_bytes(8, "little")

    def remove(self) -> None:
        subprocess.run([self.producer, "--name", self.name, "--remove"], capture_output=True, timeout=60)
        for leftover in glob.glob(str(shm_path(self.name + "_*"))):
            os.unlink(leftover)


@pytest.fixture
def shm_db():
    producer = find_producer()
    if producer is None:
        pytest.skip("quvo_producer not built (set QUVO_PRODUCER)")
    with tempfile.TemporaryDirectory() as workdir:
        db = ShmDatabase(producer, workdir)
        try:
            yield db
        finally:
            db.remove()


BUILDINGS = [
    {"id": 1, "name": "Tower", "group": "Tower", "level": 5, "hp": "11", "tags": ["a", "b"], "owner": None},
    {"id": 2, "name": "Keep", "group": "Castle", "level": 10, "hp": 9.5, "flag": True},
    {"id": 7, "name": "Wall", "group": "Tower", "level": "7"},
    {"id": 7, "name": "Gate", "group": "Tower", "level": 3},
    {"id": 4, "name": "\u00c9cole", "group": "School", "level": 2, "big": 18446744073709551615, "neg": -5},
]
