"""SHMClient side by side with what a script would otherwise use, in one run, on the same records
published twice: by quvo_producer's own writer (maps with the same keys share a key vector) and by
the stock flexbuffers::Builder at its defaults (a key vector per map, as most producers write).
  selective scan  vs  a list comprehension over the records as dicts, and sqlite3 with json_extract
  find_by_id      vs  await loop.run_in_executor(None, rows.get, key) on a dict (p50 and p99)
  scan rate       in GB/s of record bytes, beside memchr passes over the same bytes (the ceiling;
                  built with the system C compiler, CC)
Usage: python bench/shm_compare.py [--records N] [--producer PATH]  (needs quvo_client_linux
importable and a built quvo_producer)."""
import argparse
import asyncio
import ctypes
import json
import mmap
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "producer"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import sample_db  # noqa: E402
import quvo_client_linux as q  # noqa: E402
from shm_fixtures import find_producer  # noqa: E402

ENCODERS = ("shared", "stock")

# Two fields of the thirteen, matching about 0.1% of the records (one in 1,110).
WHERE = {"level": 5, "zone": "z12"}
WHERE_TEXT = json.dumps(WHERE)


def record(i, rng):
    """The sample database's building with its nested object and its null-or-string traded for a
    float and a null-or-float: thirteen fields of ints, floats, strings, a bool, a null-or-float
    and a short list."""
    r = sample_db.building(i, rng)
    del r["cost"], r["owner"]
    r["speed"] = round(rng.uniform(0.5, 12.0), 3)
    r["bonus"] = None if i % 4 else round(rng.uniform(0, 1), 4)
    return r


def publish(producer, name, path, encoder):
    subprocess.run([producer, "--name", name, "--generation", "1", "--encoder", encoder,
                    "--collection", f"buildings={path}", "--index", "buildings=id"],
                   check=True, capture_output=True)


def data_vector(buf, collection):
    """(offset, length) of a collection's FlexBuffer bytes inside a QVDB document."""
    def u32(p):
        return int.from_bytes(buf[p:p + 4], "little")

    def field(table, fid):
        vtable = table - int.from_bytes(buf[table:table + 4], "little", signed=True)
        if 4 + 2 * fid + 2 > int.from_bytes(buf[vtable:vtable + 2], "little"):
            return None
        off = int.from_bytes(buf[vtable + 4 + 2 * fid:vtable + 6 + 2 * fid], "little")
        return table + off if off else None

    def deref(p):
        return p + u32(p)

    root = u32(0)
    colls = deref(field(root, 2))
    for i in range(u32(colls)):
        table = deref(colls + 4 + 4 * i)
        name = deref(field(table, 0))
        if bytes(buf[name + 4:name + 4 + u32(name)]).decode() == collection:
            data = deref(field(table, 1))
            return data + 4, u32(data)
    raise KeyError(collection)


# The ceiling: memchr over the bytes, restarting after each hit, in C so that the restarts cost
# next to nothing (every byte value occurs in these documents; the rarest one is sought).
MEMCHR_PASS = r"""
#include <string.h>
size_t memchr_pass(const unsigned char* p, size_t n, int c) {
  size_t hits = 0;
  const unsigned char* end = p + n;
  while (p < end) {
    const unsigned char* found = memchr(p, c, (size_t)(end - p));
    if (!found) break;
    ++hits;
    p = found + 1;
  }
  return hits;
}
"""


def build_memchr_pass(tmp):
    src, lib = os.path.join(tmp, "memchr_pass.c"), os.path.join(tmp, "memchr_pass.so")
    with open(src, "w") as f:
        f.write(MEMCHR_PASS)
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-o", lib, src], check=True)
    fn = ctypes.CDLL(lib).memchr_pass
    fn.restype = ctypes.c_size_t
    fn.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    return fn  # ctypes lets go of the GIL during the call, so threads run it in parallel


class Memchr:
    """memchr passes over a collection's bytes where the reader maps them (/dev/shm)."""

    def __init__(self, segment, collection, memchr_pass):
        self.file = open(f"/dev/shm/{segment}", "r+b")
        self.map = mmap.mmap(self.file.fileno(), 0)  # read and write, as the reader maps it; never written
        self.offset, self.length = data_vector(self.map, collection)
        self.base = ctypes.addressof(ctypes.c_char.from_buffer(self.map, self.offset))
        self.memchr_pass = memchr_pass
        sample = self.map[self.offset:self.offset + min(self.length, 1 << 22)]
        self.byte = min(range(256), key=sample.count)

    def scan(self, start, end):
        return self.memchr_pass(self.base + start, end - start, self.byte)

    def timed(self, threads, repeat):
        best = float("inf")
        with ThreadPoolExecutor(threads) as pool:
            for _ in range(repeat):
                cuts = [self.length * t // threads for t in range(threads + 1)]
                t0 = time.perf_counter()
                list(pool.map(self.scan, cuts[:-1], cuts[1:]))
                best = min(best, time.perf_counter() - t0)
        return best

    def close(self):
        self.map.close()
        self.file.close()


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * p))] * 1e6


async def lookups(clients, by_id, keys, loop):
    """find_by_id on each client and the executor look-up, alternating in rounds of 500 keys."""
    samples = {name: [] for name in [*clients, "executor"]}
    calls = {name: (lambda k, c=c: c.find_by_id("buildings", k)) for name, c in clients.items()}
    calls["executor"] = lambda k: loop.run_in_executor(None, by_id.get, k)
    for start in range(0, len(keys), 500):
        for name, call in calls.items():
            out = samples[name]
            for k in keys[start:start + 500]:
                t0 = time.perf_counter()
                await call(k)
                out.append(time.perf_counter() - t0)
    return samples


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--lookups", type=int, default=20_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--sqlite-repeat", type=int, default=2)
    ap.add_argument("--producer", default=find_producer())
    a = ap.parse_args()

    rng = random.Random(7)
    records = [record(i, rng) for i in range(a.records)]
    names = {enc: f"quvo_compare_{os.getpid()}_{enc}" for enc in ENCODERS}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "buildings.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(records, f)
        for enc, name in names.items():
            publish(a.producer, name, path, enc)
        with open(path, encoding="utf-8") as f:
            records = json.load(f)  # exactly what the producer read
    memchr = {}
    tmp = tempfile.TemporaryDirectory()
    try:
        memchr_pass = build_memchr_pass(tmp.name)
        clients = {enc: q.SHMClient(name) for enc, name in names.items()}
        for c in clients.values():
            await c.generation()  # map and verify once, outside the timings
        memchr = {enc: Memchr(f"{name}_1", "buildings", memchr_pass) for enc, name in names.items()}
        loop = asyncio.get_running_loop()
        by_id = {r["id"]: r for r in records}
        keys = [rng.randrange(a.records) for _ in range(a.lookups)]
        lat = await lookups(clients, by_id, keys, loop)

        db = sqlite3.connect(":memory:")
        db.execute("CREATE TABLE buildings (id INTEGER, data TEXT)")
        db.executemany("INSERT INTO buildings VALUES (?, ?)", ((r["id"], json.dumps(r)) for r in records))
        sql = ("SELECT data FROM buildings WHERE json_extract(data, '$.level') = ? "
               "AND json_extract(data, '$.zone') = ?")
        level, zone = WHERE["level"], WHERE["zone"]

        def listcomp():
            return [r for r in records if r.get("level") == level and r.get("zone") == zone]

        def sqlite_scan():
            return [json.loads(row[0]) for row in db.execute(sql, (level, zone))]

        scan_best = {enc: float("inf") for enc in ENCODERS}
        lc_best = sql_best = float("inf")
        results = {}
        for i in range(a.repeat):  # interleaved, so a noisy moment hits every contender alike
            for enc, c in clients.items():
                t0 = time.perf_counter()
                results[enc] = await c.query("buildings", WHERE_TEXT)
                scan_best[enc] = min(scan_best[enc], time.perf_counter() - t0)
            t0 = time.perf_counter()
            results["listcomp"] = listcomp()
            lc_best = min(lc_best, time.perf_counter() - t0)
            if i < a.sqlite_repeat:
                t0 = time.perf_counter()
                results["sqlite"] = sqlite_scan()
                sql_best = min(sql_best, time.perf_counter() - t0)
        assert all(r == results["listcomp"] for r in results.values()), "the scans disagree"
        ceiling = {enc: (m.timed(1, a.repeat), m.timed(2, a.repeat)) for enc, m in memchr.items()}

        ex50, ex99 = pct(lat["executor"], 0.5), pct(lat["executor"], 0.99)
        print(f"records: {a.records} of 13 fields; {WHERE_TEXT} matches {len(results['listcomp'])}, "
              f"returned whole; best of {a.repeat} (sqlite3 {a.sqlite_repeat}); {a.lookups} look-ups")
        print(f"list comprehension {lc_best * 1e3:.1f} ms   sqlite3 json_extract {sql_best * 1e3:.1f} ms   "
              f"run_in_executor(dict.get) p50 {ex50:.1f} us  p99 {ex99:.1f} us")
        print()
        print("| documents | record MB | scan ms | vs list comp. | vs sqlite3 | scan GB/s | memchr GB/s (1 / 2 threads) "
              "| find_by_id p50 / p99 us | vs executor p50 / p99 |")
        print("|---|---|---|---|---|---|---|---|---|")
        for enc in ENCODERS:
            size = memchr[enc].length
            t = scan_best[enc]
            m1, m2 = ceiling[enc]
            p50, p99 = pct(lat[enc], 0.5), pct(lat[enc], 0.99)
            label = "tools/producer (shared key vectors)" if enc == "shared" else "stock flexbuffers::Builder"
            print(f"| {label} | {size / 1e6:.0f} | {t * 1e3:.2f} | {lc_best / t:.1f}x | {sql_best / t:.1f}x "
                  f"| {size / t / 1e9:.2f} | {size / m1 / 1e9:.1f} / {size / m2 / 1e9:.1f} "
                  f"| {p50:.1f} / {p99:.1f} | {ex50 / p50:.2f}x / {ex99 / p99:.2f}x |")
    finally:
        for m in memchr.values():
            m.close()
        tmp.cleanup()
        for name in names.values():
            subprocess.run([a.producer, "--name", name, "--remove"], capture_output=True)


if __name__ == "__main__":
    asyncio.run(main())
