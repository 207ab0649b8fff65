"""Writes a sample game database as JSON record files for quvo_producer, and optionally publishes
it: python3 sample_db.py OUT_DIR [--records N] [--publish NAME --producer PATH [--encoder stock]].

buildings and units are indexed by id; every record mixes integers, floats, strings, booleans,
nulls, lists and nested objects, like the producer's real tables."""
import argparse
import json
import os
import random
import subprocess

GROUPS = ["Tower", "Castle", "Wall", "Gate", "Farm", "Mine", "Barracks", "Market"]
KINDS = ["Archer", "Knight", "Spearman", "Scout", "Catapult", "Mage"]


def building(i, rng):
    return {
        "id": i,
        "name": f"{GROUPS[i % len(GROUPS)]} {i}",
        "group": GROUPS[i % len(GROUPS)],
        "level": i % 30 + 1,
        "hp": round(rng.uniform(100, 5000), 2),
        "cost": {"wood": rng.randrange(0, 1000), "stone": rng.randrange(0, 1000)},
        "tags": rng.sample(["defense", "economy", "military", "decor", "premium"], 2),
        "premium": i % 17 == 0,
        "owner": None if i % 5 else f"player{i % 97}",
        "size": rng.choice([1, 2, 3]),
        "build_time": rng.randrange(10, 86400),
        "description": f"A level {i % 30 + 1} building",
        "zone": f"z{i % 37}",
    }


def unit(i, rng):
    return {
        "id": 100000 + i,
        "name": f"{KINDS[i % len(KINDS)]} {i}",
        "kind": KINDS[i % len(KINDS)],
        "attack": rng.randrange(1, 500),
        "defense": rng.randrange(1, 500),
        "speed": round(rng.uniform(0.5, 12.0), 3),
        "ranged": i % 3 == 0,
        "upkeep": rng.randrange(0, 20),
    }


def write(out_dir, records, seed=7):
    rng = random.Random(seed)
    os.makedirs(out_dir, exist_ok=True)
    paths = {}
    for name, make, count in (("buildings", building, records), ("units", unit, max(records // 10, 1))):
        path = os.path.join(out_dir, f"{name}.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump([make(i, rng) for i in range(count)], f, ensure_ascii=False)
        paths[name] = path
    paths["settings"] = os.path.join(out_dir, "settings.json")
    with open(paths["settings"], "w", encoding="utf-8") as f:
        json.dump([{"key": "max_level", "value": 30}, {"key": "season", "value": "Ωmega"}], f,
                  ensure_ascii=False)
    return paths


def publish(producer, shm_name, paths, generation=None, game_version="1.0.0", encoder=None):
    args = [producer, "--name", shm_name, "--game-version", game_version]
    if encoder is not None:
        args += ["--encoder", encoder]
    if generation is not None:
        args += ["--generation", str(generation)]
    for name, path in paths.items():
        args += ["--collection", f"{name}={path}"]
    args += ["--index", "buildings=id", "--index", "units=id"]
    subprocess.run(args, check=True, capture_output=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out_dir")
    p.add_argument("--records", type=int, default=1000)
    p.add_argument("--publish", metavar="NAME")
    p.add_argument("--producer", default="quvo_producer")
    p.add_argument("--encoder", choices=["shared", "stock"])
    a = p.parse_args()
    paths = write(a.out_dir, a.records)
    if a.publish:
        publish(a.producer, a.publish, paths, encoder=a.encoder)
    print(json.dumps(paths))


if __name__ == "__main__":
    main()
