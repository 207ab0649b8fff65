"""SHMClient side by side with what a script would otherwise use, in one run:
  find_by_id p50  vs  await loop.run_in_executor(None, rows.get, key) on a dict
  selective scan  vs  sqlite3 in-memory JSON scan  and  a list comprehension over loaded dicts
Usage: python bench/shm_compare.py [--records N] [--producer PATH]  (needs quvo_client_linux
importable and a built quvo_producer)."""
import argparse
import asyncio
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "producer"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import sample_db  # noqa: E402
import quvo_client_linux as q  # noqa: E402
from shm_fixtures import find_producer  # noqa: E402

# Two fields of the thirteen, matching about 0.1% of the records (one in 1,110).
WHERE = {"level": 5, "zone": "z12"}
WHERE_TEXT = json.dumps(WHERE)


def p50_us(samples):
    return statistics.median(samples) * 1e6


async def time_each(make, keys):
    samples = []
    for k in keys:
        t = time.perf_counter()
        await make(k)
        samples.append(time.perf_counter() - t)
    return samples


async def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = await fn()
        times.append(time.perf_counter() - t)
    return min(times), result


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=200_000)
    ap.add_argument("--lookups", type=int, default=20_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--producer", default=find_producer())
    a = ap.parse_args()

    name = f"quvo_compare_{os.getpid()}"
    with tempfile.TemporaryDirectory() as tmp:
        paths = sample_db.write(tmp, a.records)
        sample_db.publish(a.producer, name, paths)
        with open(paths["buildings"], encoding="utf-8") as f:
            records = json.load(f)
    try:
        client = q.SHMClient(name)
        await client.generation()  # map and verify once, outside the timings
        loop = asyncio.get_running_loop()
        by_id = {r["id"]: r for r in records}
        rng = random.Random(1)
        keys = [rng.randrange(a.records) for _ in range(a.lookups)]

        shm_lookup = await time_each(lambda k: client.find_by_id("buildings", k), keys)
        dict_lookup = await time_each(lambda k: loop.run_in_executor(None, by_id.get, k), keys)

        db = sqlite3.connect(":memory:")
        db.execute("CREATE TABLE buildings (id INTEGER, data TEXT)")
        db.executemany("INSERT INTO buildings VALUES (?, ?)", ((r["id"], json.dumps(r)) for r in records))
        sql = ("SELECT data FROM buildings WHERE json_extract(data, '$.level') = ? "
               "AND json_extract(data, '$.zone') = ?")

        async def shm_scan():
            return await client.query("buildings", WHERE_TEXT)

        async def sqlite_scan():
            return [json.loads(row[0]) for row in db.execute(sql, (WHERE["level"], WHERE["zone"]))]

        async def listcomp_scan():
            return [r for r in records if r.get("level") == WHERE["level"] and r.get("zone") == WHERE["zone"]]

        t_shm, r_shm = await best_of(shm_scan, a.repeat)
        t_sql, r_sql = await best_of(sqlite_scan, a.repeat)
        t_lc, r_lc = await best_of(listcomp_scan, a.repeat)
        assert r_shm == r_lc == r_sql, "the three scans disagree"

        print(f"records: {a.records}, matches of {WHERE_TEXT}: {len(r_shm)}")
        print(f"find_by_id p50: {p50_us(shm_lookup):.1f} us   run_in_executor(dict.get) p50: "
              f"{p50_us(dict_lookup):.1f} us   ratio executor/shm: {p50_us(dict_lookup) / p50_us(shm_lookup):.2f}x")
        print(f"scan: shm {t_shm * 1e3:.2f} ms   sqlite3 JSON {t_sql * 1e3:.2f} ms ({t_sql / t_shm:.1f}x)   "
              f"list comprehension {t_lc * 1e3:.2f} ms ({t_lc / t_shm:.1f}x)")
    finally:
        subprocess.run([a.producer, "--name", name, "--remove"], capture_output=True)


if __name__ == "__main__":
    asyncio.run(main())
