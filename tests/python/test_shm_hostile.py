"""SHMClient against a producer that truncates, rewrites, pokes and republishes its segments in a
loop while another process queries: the reader never dies and never returns a record that was
not published as it stands. Both sides are child processes, so a crash fails the test."""

import json
import os
import subprocess
import sys

from shm_fixtures import ROOT, shm_db  # noqa: F401  (fixture)

READER = r"""
import asyncio, json, os, random, re, sys, time
import quvo_client_linux as q

async def main(name, done, seconds):
    client = q.SHMClient(name)
    rng = random.Random(3)
    stats = {"results": 0, "records": 0, "wrong": [], "errors": {}}

    def check(record):
        stats["records"] += 1
        ok = (isinstance(record, dict) and record.get("check") == record.get("id", -1) * 7919 + record.get("gen", -1)
              and record.get("name") == f"unit {record.get('id')} of {record.get('gen')}")
        if not ok and len(stats["wrong"]) < 5:
            stats["wrong"].append(repr(record)[:200])

    await client.generation()
    print("ready", flush=True)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not os.path.exists(done):
        lo = rng.randrange(1500)
        calls = [
            ("query", client.query("units", json.dumps({"id": {"$gte": lo, "$lt": lo + 40}}))),
            ("scan", client.query("units", json.dumps({"name": {"$contains": f"unit {lo} "}}))),
            ("find_by_id", client.find_by_id("units", lo)),
            ("find_one", client.find_one("units", json.dumps({"id": lo}))),
            ("collections", client.collections()),
        ]
        for kind, call in calls:
            try:
                got = await asyncio.wait_for(call, 10)
            except RuntimeError as e:
                key = re.sub(r"NAME_[0-9]+", "NAME_G", str(e).replace(name, "NAME")).split(":")[0]
                stats["errors"][key] = stats["errors"].get(key, 0) + 1
                continue
            stats["results"] += 1
            if kind in ("query", "scan"):
                for r in got:
                    check(r)
                    if kind == "query" and not lo <= r.get("id", -1) < lo + 40:
                        stats["wrong"].append("outside the range: " + repr(r)[:200])
            elif kind in ("find_by_id", "find_one") and got is not None:
                check(got)
                if got.get("id") != lo:
                    stats["wrong"].append("another id: " + repr(got)[:200])
    print(json.dumps(stats))

asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
"""


def test_reader_survives_a_producer_that_breaks_every_rule(shm_db):
    done = os.path.join(shm_db.workdir, "done")
    children = []

    def spawn(args):
        child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        children.append(child)
        return child

    try:
        producer = spawn([sys.executable, str(ROOT / "tests" / "python" / "hostile_producer.py"), shm_db.name,
                          shm_db.producer, shm_db.workdir, "4000", "11"])
        assert producer.stdout.readline().strip() == "ready"
        # With faulthandler on, as a careful user runs: a fault we repair must not reach it.
        reader = spawn([sys.executable, "-X", "faulthandler", "-c", READER, shm_db.name, done, "90"])
        assert reader.stdout.readline().strip() == "ready"
        producer.stdin.write("go\n")
        producer.stdin.flush()
        _, producer_err = producer.communicate(timeout=120)
        open(done, "w").close()
        reader_out, reader_err = reader.communicate(timeout=60)
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait(timeout=10)
    assert producer.returncode == 0, producer_err
    assert reader.returncode == 0, f"reader ended with {reader.returncode}: {reader_err[-2000:]}"
    assert "Fatal Python error" not in reader_err
    stats = json.loads(reader_out)
    assert stats["wrong"] == []
    assert stats["records"] > 0 and stats["results"] > 0
    # What went wrong is said; the producer's own breaches are among the reports.
    assert "SHM 'NAME_G' shrank while it was being read" in stats["errors"], stats["errors"]
    assert "SHM 'NAME_G' was rewritten after it was published" in stats["errors"], stats["errors"]
