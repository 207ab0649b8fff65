"""SHMClient against real shared-memory segments published by quvo_producer: the surface,
snapshot errors, metadata, queries, find_by_id, generation switches and argument errors."""

import asyncio
import inspect
import json
import os
import sys

import pytest

import quvo_client_linux as q
from conftest import bounded
from shm_fixtures import BUILDINGS, ROOT, shm_db, shm_path, unique_name  # noqa: F401  (fixture)

sys.path.insert(0, str(ROOT / "tools" / "producer"))
import sample_db  # noqa: E402


@pytest.fixture
def buildings(shm_db):
    shm_db.publish({"buildings": BUILDINGS, "plain": [1, "x", None], "empty": []}, {"buildings": "id"})
    return q.SHMClient(shm_db.name)


# ---- surface --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "method, signature, doc",
    [
        ("generation", "()", None),
        ("collections", "()", None),
        ("version", "()", None),
        ("index_field", "(collection)", "Field the collection is indexed by, or None."),
        ("query", "(collection, where_clause=None, limit=None, offset=0, select=None, return_field=None)", None),
        ("find_one", "(collection, where_clause=None, select=None, return_field=None)", None),
        ("find_by_id", "(collection, id)", "O(log n) lookup through the producer's index. None if not found."),
    ],
)
def test_signatures_and_docs(method, signature, doc):
    fn = getattr(q.SHMClient, method)
    params = signature[1:-1]
    assert str(inspect.signature(fn)) == (f"(self, /, {params})" if params else "(self, /)")
    assert fn.__doc__
    if doc is not None:
        assert fn.__doc__ == doc
    assert str(inspect.signature(q.SHMClient)) == "(shm_name)"


def test_query_doc_names_the_documented_call():
    doc = q.SHMClient.query.__doc__
    assert """await client.query("buildings", '{"group":"Tower"}', 100)""" in doc
    assert "limit: at most this many (None: all)" in doc


def test_constructor_touches_no_shared_memory():
    q.SHMClient(unique_name())  # no producer: still fine
    with pytest.raises(TypeError):
        q.SHMClient(b"db")
    with pytest.raises(TypeError):
        q.SHMClient()


# ---- snapshot acquisition -------------------------------------------------------------------

async def test_missing_producer_raises_on_await():
    name = unique_name()
    client = q.SHMClient(name)
    with pytest.raises(RuntimeError) as e:
        await bounded(client.generation())
    assert str(e.value) == f"failed to open SHM control '{name}_control': Opening the shared memory failed, os error 2"
    assert e.type.__bases__ == (q.ClientError, RuntimeError) and e.value.kind == "ShmFailed"


async def test_nul_in_name_is_refused_not_truncated(shm_db):
    shm_db.publish({"c": [1]})
    client = q.SHMClient(shm_db.name + "\0x")
    with pytest.raises(RuntimeError, match="os error 22$"):
        await bounded(client.generation())


@pytest.mark.parametrize(
    "control, message",
    [
        (b"QVECTL01" + bytes(8), "SHM control '{c}' is too small"),
        (b"QVECTL99" + bytes(16), "SHM control '{c}' has invalid magic"),
        (b"QVECTL01" + (2).to_bytes(4, "little") + bytes(12), "unsupported SHM control version 2; expected 1"),
        (b"QVECTL01" + (1).to_bytes(4, "little") + bytes(12), "shared-memory database has not been published yet"),
        (b"QVECTL01" + (1).to_bytes(4, "little") + bytes(4) + (9).to_bytes(8, "little"),
         "database refreshed repeatedly while opening SHM; retry"),
    ],
)
async def test_control_block_errors(shm_db, control, message):
    shm_db.write_raw(f"{shm_db.name}_control", control)
    client = q.SHMClient(shm_db.name)
    with pytest.raises(RuntimeError) as e:
        await bounded(client.collections())
    assert str(e.value) == message.format(c=f"{shm_db.name}_control")


@pytest.mark.parametrize(
    "data, message",
    [
        (b"\x08\x00\x00\x00QVD", "SHM '{d}' is too small"),
        (b"\x08\x00\x00\x00NOPE" + bytes(16), "SHM '{d}' is not a QVDB FlatBuffer"),
        (b"\xff\xff\xff\x7fQVDB" + bytes(16), "invalid FlatBuffer in SHM '{d}': "),
    ],
)
async def test_corrupt_data_segment_errors(shm_db, data, message):
    shm_db.write_raw(f"{shm_db.name}_3", data)
    shm_db.write_raw(f"{shm_db.name}_control", shm_db.control_block(3))
    with pytest.raises(RuntimeError) as e:
        await bounded(q.SHMClient(shm_db.name).version())
    assert str(e.value).startswith(message.format(d=f"{shm_db.name}_3"))


async def test_generation_switch_and_shared_reader(shm_db):
    shm_db.publish({"c": [{"id": 1, "v": "old"}]}, {"c": "id"})
    a, b = q.SHMClient(shm_db.name), q.SHMClient(shm_db.name)
    assert await bounded(a.generation()) == 1
    assert await bounded(b.find_by_id("c", 1)) == {"id": 1, "v": "old"}
    shm_db.publish({"c": [{"id": 1, "v": "new"}]}, {"c": "id"})
    assert not shm_path(f"{shm_db.name}_1").exists()
    assert await bounded(b.generation()) == 2
    assert await bounded(a.find_by_id("c", 1)) == {"id": 1, "v": "new"}


async def test_read_only_segments(shm_db):
    shm_db.publish({"c": [{"id": 1}]}, {"c": "id"}, mode="0444")
    assert oct(os.stat(shm_path(f"{shm_db.name}_1")).st_mode & 0o777) == "0o444"
    assert await bounded(q.SHMClient(shm_db.name).find_by_id("c", 1)) == {"id": 1}


# ---- metadata and queries -------------------------------------------------------------------

async def test_metadata(buildings, shm_db):
    assert await bounded(buildings.collections()) == ["buildings", "empty", "plain"]
    assert await bounded(buildings.version()) == "1.0.0"
    assert await bounded(buildings.index_field("buildings")) == "id"
    assert await bounded(buildings.index_field("plain")) is None
    with pytest.raises(RuntimeError, match="^collection 'nope' does not exist$"):
        await bounded(buildings.index_field("nope"))


async def test_version_absent_is_empty(shm_db):
    shm_db.publish({"c": []}, game_version=None)
    assert await bounded(q.SHMClient(shm_db.name).version()) == ""


async def test_documented_query(buildings):
    rows = await bounded(buildings.query("buildings", '{"group":"Tower"}', 100))
    assert [r["name"] for r in rows] == ["Tower", "Wall", "Gate"]
    assert rows[0] == BUILDINGS[0]
    assert list(rows[0]) == sorted(BUILDINGS[0])  # dicts in key order
    assert len(await bounded(buildings.query("buildings"))) == len(BUILDINGS)


async def test_values_convert_to_python_types(buildings):
    row = await bounded(buildings.find_by_id("buildings", 4))
    assert row["big"] == 18446744073709551615 and type(row["big"]) is int
    assert row["neg"] == -5
    assert row["name"] == "\u00c9cole"
    keep = await bounded(buildings.find_by_id("buildings", 2))
    assert keep["hp"] == 9.5 and keep["flag"] is True


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(where_clause='{"id":7}', return_field="name"), ["Wall", "Gate"]),
        (dict(where_clause='{"id":" +7 "}', return_field="name"), ["Wall", "Gate"]),
        (dict(where_clause='{"id":7.0}', return_field="name"), ["Wall", "Gate"]),
        (dict(where_clause='{"level":{"$in":["5",7]}}', return_field="name"), ["Tower", "Wall"]),
        (dict(where_clause='{"hp":{"$gt":10}}', return_field="name"), ["Tower"]),
        (dict(where_clause='{"name":{"$contains":"\u00c9CO"}}', return_field="name"), ["\u00c9cole"]),
        (dict(where_clause='{"flag":{"$ne":true}}', return_field="name"), ["Tower", "Wall", "Gate", "\u00c9cole"]),
        (dict(where_clause='  {}  ', limit=2, offset=1, return_field="name"), ["Keep", "Wall"]),
        (dict(limit=0), []),
        (dict(offset=99), []),
        (dict(return_field="hp"), ["11", 9.5]),
        (dict(offset=1, return_field="hp"), [9.5]),
        (dict(where_clause='{"group":"Tower"}', select=["name", "hp"]),
         [{"hp": "11", "name": "Tower"}, {"name": "Wall"}, {"name": "Gate"}]),
        (dict(where_clause='{"id":2}', select=("level",), return_field="name"), ["Keep"]),
        (dict(where_clause='{"id":2}', select=[]), [{}]),
    ],
)
async def test_query_table(buildings, kwargs, expected):
    assert await bounded(buildings.query("buildings", **kwargs)) == expected


async def test_non_map_records(buildings):
    assert await bounded(buildings.query("plain")) == [1, "x", None]
    assert await bounded(buildings.query("plain", '{"a":{"$ne":1}}')) == []
    assert await bounded(buildings.query("plain", select=["a"])) == []


async def test_find_one_and_find_by_id(buildings):
    assert (await bounded(buildings.find_one("buildings", '{"group":"Tower"}')))["name"] == "Tower"
    assert await bounded(buildings.find_one("buildings", '{"group":"Nope"}')) is None
    assert await bounded(buildings.find_one("buildings", return_field="level")) == 5
    assert (await bounded(buildings.find_by_id("buildings", 7)))["name"] == "Wall"
    assert await bounded(buildings.find_by_id("buildings", 3)) is None
    assert await bounded(buildings.find_by_id(collection="buildings", id=-(2**63))) is None
    with pytest.raises(RuntimeError, match="^collection 'plain' has no index$"):
        await bounded(buildings.find_by_id("plain", 1))


async def test_short_strings_are_not_kept_for_good(buildings):
    """Short values come from a cache of str objects, not from interning: CPython 3.12 keeps every
    interned string until the process ends, so each distinct name a script read stayed."""
    record = await bounded(buildings.find_by_id("buildings", 4))
    assert sys.getrefcount(record["name"]) < 100  # an immortal object's count is in the billions


async def test_limit_zero_skips_collection_lookup_but_not_snapshot(buildings):
    assert await bounded(buildings.query("nope", limit=0)) == []
    with pytest.raises(RuntimeError, match="^collection 'nope' does not exist$"):
        await bounded(buildings.query("nope"))
    with pytest.raises(RuntimeError, match="failed to open SHM control"):
        await bounded(q.SHMClient(unique_name()).query("nope", limit=0))


async def test_many_concurrent_queries(buildings):
    results = await bounded(asyncio.gather(*(buildings.query("buildings", '{"group":"Tower"}', return_field="id")
                                             for _ in range(200))), 30)
    assert all(r == [1, 7, 7] for r in results)


# ---- argument errors, raised by the call itself -------------------------------------------------

@pytest.mark.parametrize("where", ["", "   ", "[]", '{"a":1} x', '{"a":', "null"])
async def test_malformed_where_clause_raises_from_the_call(where):
    client = q.SHMClient(unique_name())
    with pytest.raises(ValueError, match="^invalid where_clause JSON: "):
        client.query("c", where)  # no await: nothing was scheduled
    with pytest.raises(ValueError, match="^invalid where_clause JSON: "):
        client.find_one("c", where)


@pytest.mark.parametrize(
    "call, exc, parameter",
    [
        (lambda c: c.query("c", {"a": 1}), TypeError, "where_clause"),
        (lambda c: c.query(1), TypeError, "collection"),
        (lambda c: c.query("c", limit=-1), OverflowError, "limit"),
        (lambda c: c.query("c", limit=1.5), TypeError, "limit"),
        (lambda c: c.query("c", offset=-1), OverflowError, "offset"),
        (lambda c: c.query("c", select="name"), TypeError, "select"),
        (lambda c: c.query("c", select=[1]), TypeError, "select"),
        (lambda c: c.query("c", return_field=5), TypeError, "return_field"),
        (lambda c: c.find_by_id("c", 2**63), OverflowError, "id"),
        (lambda c: c.find_by_id("c", "1"), TypeError, "id"),
        (lambda c: c.index_field(None), TypeError, "collection"),
    ],
)
async def test_argument_errors(call, exc, parameter):
    with pytest.raises(exc) as e:
        call(q.SHMClient(unique_name()))
    assert f"while processing '{parameter}'" in getattr(e.value, "__notes__", [])


def test_no_running_loop_schedules_nothing():
    with pytest.raises(RuntimeError):
        q.SHMClient(unique_name()).generation()


# ---- the sample game database, against a plain Python filter ---------------------------------

def _plain_filter(records, field, op, operand):
    """The obviously right answer for the sample's value types."""
    numeric = (int, float)

    def same(v):  # strict equality: bools are not numbers, texts are not numbers
        if type(v) in numeric and type(operand) in numeric:
            return v == operand
        return type(v) is type(operand) and v == operand

    def keep(r):
        if field not in r:
            return op == "$ne"
        v = r[field]
        return {
            "$eq": lambda: same(v),
            "$ne": lambda: not same(v),
            "$gte": lambda: type(v) in numeric and v >= operand,
            "$contains": lambda: isinstance(v, str) and operand.lower() in v.lower(),
        }[op]()

    return [r for r in records if keep(r)]


@pytest.mark.parametrize(
    "field, op, operand",
    [
        ("group", "$eq", "Tower"),
        ("owner", "$eq", "player42"),
        ("owner", "$ne", None),
        ("premium", "$eq", True),
        ("level", "$gte", 28),
        ("hp", "$gte", 4900.5),
        ("name", "$contains", "TOWER 1"),
    ],
)
@pytest.mark.parametrize("encoder", ["shared", "stock"])
async def test_sample_database_matches_a_plain_filter(shm_db, field, op, operand, encoder):
    paths = sample_db.write(shm_db.workdir, 2000)
    sample_db.publish(shm_db.producer, shm_db.name, paths, encoder=encoder)
    with open(paths["buildings"], encoding="utf-8") as f:
        records = json.load(f)
    client = q.SHMClient(shm_db.name)
    where = json.dumps({field: {op: operand}})
    got = await bounded(client.query("buildings", where, return_field="id"))
    assert got == [r["id"] for r in _plain_filter(records, field, op, operand)]
    assert got, "the case should select something"
    assert await bounded(client.find_by_id("buildings", 1234)) == records[1234]


# ---- scans shared between threads -----------------------------------------------------------

@pytest.mark.parametrize("encoder, blocking", [("stock", 1), ("shared", 3)])
def test_large_scans_stay_within_the_blocking_thread_cap(shm_db, script, encoder, blocking):
    """Scans long enough to be shared between threads use the blocking pool's threads only: with
    one worker, at most 1 + max_blocking_threads threads of the runtime ever run, and the answers
    are those of a plain filter."""
    paths = sample_db.write(shm_db.workdir, 100_000)
    sample_db.publish(shm_db.producer, shm_db.name, paths, encoder=encoder)
    r = script(f"""
        import asyncio, json, os, threading
        import quvo_client_linux as q
        q.init_runtime(worker_threads=1, max_blocking_threads={blocking})

        def runtime_threads():
            n = 0
            for t in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{{t}}/comm") as f:
                        n += f.read().strip() == "quvo-rt"
                except OSError:
                    pass  # the thread ended meanwhile
            return n

        most, stop = 0, threading.Event()

        def watch():
            global most
            while not stop.is_set():
                most = max(most, runtime_threads())

        async def main():
            client = q.SHMClient({shm_db.name!r})
            await client.generation()
            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                results = await asyncio.gather(*(client.query("buildings", '{{"zone":"z3"}}', return_field="id")
                                                 for _ in range(6)))
            finally:
                stop.set()
                watcher.join()
            print(json.dumps({{"most": most, "results": results}}))

        asyncio.run(main())
    """, timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    with open(paths["buildings"], encoding="utf-8") as f:
        expected = [rec["id"] for rec in json.load(f) if rec["zone"] == "z3"]
    assert all(got == expected for got in out["results"])
    assert 2 <= out["most"] <= 1 + blocking, out["most"]
