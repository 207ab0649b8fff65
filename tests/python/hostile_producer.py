"""A producer that breaks every rule a real one should keep, for the SHMClient robustness test:
python hostile_producer.py NAME PRODUCER WORKDIR ITERATIONS SEED.

It builds a few generations with quvo_producer, then loops: publishes properly, truncates the
segment readers have mapped (to zero or to half), rewrites it in place with another
generation's bytes or with junk, overwrites single bytes, truncates and re-creates the control
block, and republishes. Every record it ever publishes satisfies check == id * 7919 + gen, so a
reader can tell a record that was really published from one pieced together."""
import json
import mmap
import os
import random
import struct
import subprocess
import sys
import time

RECORDS = 1500
GENERATIONS = 6


def records(gen):
    return [{"id": i, "gen": gen, "check": i * 7919 + gen, "name": f"unit {i} of {gen}"} for i in range(RECORDS)]


def build_documents(producer, name, workdir):
    """The bytes of each generation's data segment, as quvo_producer writes them."""
    docs = []
    for gen in range(1, GENERATIONS + 1):
        path = os.path.join(workdir, f"hostile_{gen}.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(records(gen), f)
        scratch = f"{name}_build"
        subprocess.run([producer, "--name", scratch, "--generation", str(gen), "--collection", f"units={path}",
                        "--index", "units=id"], check=True, capture_output=True, timeout=60)
        with open(f"/dev/shm/{scratch}_{gen}", "rb") as f:
            docs.append(f.read())
        subprocess.run([producer, "--name", scratch, "--remove"], capture_output=True, timeout=60)
    return docs


def write_segment(segment, data, flags=os.O_CREAT | os.O_TRUNC):
    fd = os.open(f"/dev/shm/{segment}", os.O_RDWR | flags, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def control_block(gen):
    return b"QVECTL01" + struct.pack("<I", 1) + bytes(4) + struct.pack("<Q", gen)


def store_generation(name, gen):
    """One aligned 8-byte store into the control block, as a well-behaved producer publishes."""
    path = f"/dev/shm/{name}_control"
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        write_segment(f"{name}_control", control_block(gen))
        return
    try:
        if os.fstat(fd).st_size < 24:
            os.ftruncate(fd, 0)
            os.write(fd, control_block(gen))
            return
        with mmap.mmap(fd, 24) as m:
            struct.pack_into("<Q", m, 16, gen)
    finally:
        os.close(fd)


def main():
    name, producer, workdir, iterations, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    rng = random.Random(seed)
    docs = build_documents(producer, name, workdir)
    number = 1  # the generation number published in the control block
    write_segment(f"{name}_{number}", docs[0])
    store_generation(name, number)
    print("ready", flush=True)
    sys.stdin.readline()  # go: the reader is querying
    counts = {}
    for _ in range(iterations):
        current = f"{name}_{number}"
        action = rng.choice(["publish", "truncate", "truncate_half", "rewrite", "junk", "poke", "control"])
        counts[action] = counts.get(action, 0) + 1
        doc = rng.choice(docs)
        if action == "publish":
            number += 1
            write_segment(f"{name}_{number}", doc)
            store_generation(name, number)
            if rng.random() < 0.5:
                os.unlink(f"/dev/shm/{current}")
        elif action in ("truncate", "truncate_half"):
            size = os.path.getsize(f"/dev/shm/{current}")
            os.truncate(f"/dev/shm/{current}", 0 if action == "truncate" else size // 2)
            if rng.random() < 0.5:  # a restarting producer writing the same name again
                write_segment(current, doc)
        elif action == "rewrite":
            write_segment(current, doc)
        elif action == "junk":
            write_segment(current, bytes(rng.randrange(256) for _ in range(64)) * (len(doc) // 64))
        elif action == "poke":
            fd = os.open(f"/dev/shm/{current}", os.O_RDWR)
            try:
                size = os.fstat(fd).st_size
                if size:
                    os.pwrite(fd, bytes([rng.randrange(256)]), rng.randrange(min(size, 4096)))
            finally:
                os.close(fd)
        elif action == "control":
            os.truncate(f"/dev/shm/{name}_control", 0)
            if rng.random() < 0.5:
                os.unlink(f"/dev/shm/{name}_control")
            write_segment(f"{name}_control", control_block(number))
        time.sleep(rng.random() * 0.002)  # let the reader meet each state
    print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    main()
